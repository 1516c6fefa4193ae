// Access to the signing fixtures made by tests/fixtures/signing/make-fixtures.sh, and a
// crypto service on a fresh emulated platform whose pool must be empty when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/crypto/OpenSslCryptoService.h"
#include "host/dxe/Platform.h"
#include "host/loader/PeFile.h"

namespace fixtures {

using BYTES = std::vector<uint8_t>;

inline std::string Path(const std::string& Name) {
  const char* Override = std::getenv("IMAGEAUTH_SIGNING_FIXTURES");
  return std::string(Override != nullptr ? Override : IMAGEAUTH_SIGNING_FIXTURES) + "/" + Name;
}

inline BYTES ReadFile(const std::string& FullPath) {
  std::ifstream File(FullPath, std::ios::binary);
  if (!File) {
    throw std::runtime_error("missing fixture " + FullPath);
  }
  return BYTES(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

inline BYTES Read(const std::string& Name) { return ReadFile(Path(Name)); }

inline BYTES Hex(const std::string& Name) {
  BYTES Text = Read(Name);
  BYTES Out;
  auto Nibble = [](uint8_t C) { return C <= '9' ? C - '0' : (C | 0x20) - 'a' + 10; };
  for (size_t I = 0; I + 1 < Text.size() && Text[I] != '\n'; I += 2) {
    Out.push_back(static_cast<uint8_t>(Nibble(Text[I]) << 4 | Nibble(Text[I + 1])));
  }
  return Out;
}

// The image's Authenticode digest for Bits 1 (SHA-1), 256, 384 or 512, from the osslsigncode oracle.
inline BYTES ImageDigest(int Bits) { return Hex("image.sha" + std::to_string(Bits) + ".hex"); }

// A certificate digest entry as "dbx" holds it: TBSCertificate hash + EFI_TIME.
inline BYTES TbsEntry(const std::string& Certificate, int Bits) {
  BYTES Entry = Hex(Certificate + ".tbs.sha" + std::to_string(Bits) + ".hex");
  static constexpr uint8_t TIME[16] = {0xE7, 0x07, 11, 14, 22, 13, 20};  // 2023-11-14 22:13:20
  Entry.insert(Entry.end(), std::begin(TIME), std::end(TIME));
  return Entry;
}

inline uint32_t Le32(const BYTES& B, size_t At) {
  if (At > B.size() || B.size() - At < 4) throw std::runtime_error("read past the image");
  return B[At] | B[At + 1] << 8 | B[At + 2] << 16 | static_cast<uint32_t>(B[At + 3]) << 24;
}

// The PKCS#7 bytes of each certificate-table entry of a signed image, as the entry holds them
// (padding included): the bytes a verifier hands to the crypto service.
inline std::vector<BYTES> SignaturesOf(const BYTES& File, const std::string& Image) {
  const auto Layout = host::FindPeHeaders(File);
  if (!Layout) throw std::runtime_error("read past the image " + Image);
  const auto Table = host::ReadCertificateTable(File, *Layout);
  std::vector<BYTES> Out;
  for (const auto& Entry : Table.Entries) {
    if (Entry.Length <= 8) break;
    const auto Content = Entry.Content(File);
    Out.emplace_back(Content.begin(), Content.end());
  }
  if (!Table.Complete || Out.size() != Table.Entries.size()) {
    throw std::runtime_error("bad certificate table in " + Image);
  }
  return Out;
}

inline std::vector<BYTES> Signatures(const std::string& Image) { return SignaturesOf(Read(Image), Image); }

inline BYTES Signature(const std::string& Image, size_t Index = 0) { return Signatures(Image).at(Index); }

// The length of the DER element at the start of Bytes (the signature without padding).
inline size_t ElementLength(const BYTES& Bytes) {
  if (Bytes.size() < 2) return Bytes.size();
  if (!(Bytes[1] & 0x80)) return 2 + Bytes[1];
  size_t Count = Bytes[1] & 0x7F, Length = 0;
  for (size_t I = 0; I < Count; I++) Length = Length << 8 | Bytes[2 + I];
  return 2 + Count + Length;
}

// Replaces the first occurrence of From in Bytes (which must exist) by To.
inline BYTES Replace(BYTES Bytes, const BYTES& From, const BYTES& To) {
  auto It = std::search(Bytes.begin(), Bytes.end(), From.begin(), From.end());
  if (It == Bytes.end()) throw std::runtime_error("pattern not found");
  std::copy(To.begin(), To.end(), It);
  return Bytes;
}

// A crypto service on a fresh platform; every pool buffer it handed out must be freed by the
// end of the test.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : Service(Platform.BootServices()), Protocol(Service.Protocol()) {}
  void TearDown() override { EXPECT_EQ(Platform.LiveAllocations(), 0u) << Platform.LeakReport(); }

  // The entry type the driver would name for the test's entry: the certificate-digest entries the
  // tests make (TbsEntry) by their size, anything else as a certificate.
  static UINT8 EntryTypeOf(const BYTES* Trusted) {
    switch (Trusted == nullptr ? 0 : Trusted->size()) {
      case 32 + 16:
        return CRYPTO_ENTRY_X509_SHA256;
      case 48 + 16:
        return CRYPTO_ENTRY_X509_SHA384;
      case 64 + 16:
        return CRYPTO_ENTRY_X509_SHA512;
      default:
        return CRYPTO_ENTRY_X509;
    }
  }
  EFI_STATUS Op(const BYTES& Sig, UINT8 Operation, const BYTES* Trusted = nullptr, VOID** Out = nullptr,
                UINTN* OutSize = nullptr) {
    return OpTyped(Sig, Operation, EntryTypeOf(Trusted), Trusted, Out, OutSize);
  }
  EFI_STATUS OpTyped(const BYTES& Sig, UINT8 Operation, UINT8 EntryType, const BYTES* Trusted, VOID** Out = nullptr,
                     UINTN* OutSize = nullptr) {
    return Protocol->SignatureOperation(Protocol, Sig.data(), Sig.size(), Trusted ? Trusted->data() : nullptr,
                                        Trusted ? Trusted->size() : 0, Out, OutSize, Operation,
                                        CryptoEntryOptions(EntryType));
  }
  // Op 1/12/16 as the driver calls them: Out holds the digest address, OutSize its size.
  EFI_STATUS Check(const BYTES& Sig, UINT8 Operation, const BYTES& Entry, const BYTES& Digest,
                   UINTN* OutSizeAfter = nullptr) {
    VOID* Out = const_cast<uint8_t*>(Digest.data());
    UINTN OutSize = Digest.size();
    EFI_STATUS Status = Op(Sig, Operation, &Entry, &Out, &OutSize);
    if (OutSizeAfter != nullptr) *OutSizeAfter = OutSize;
    return Status;
  }
  EFI_STATUS DigestAlgorithm(const BYTES& Sig, UINT8* Index) {
    VOID* Out = Index;
    UINTN OutSize = 0;
    return Protocol->SignatureOperation(Protocol, Sig.data(), Sig.size(), nullptr, 0, &Out, &OutSize,
                                        CRYPTO_OP_DIGEST_ALGORITHM, 1);
  }
  EFI_STATUS Done(const BYTES& Sig) {
    return Protocol->SignatureOperation(Protocol, Sig.data(), Sig.size(), nullptr, 0, nullptr, nullptr, CRYPTO_OP_DONE,
                                        0);
  }

  host::Platform Platform;
  host::CryptoService Service;
  CRYPTO_SERVICE_PROTOCOL* Protocol;
};

}  // namespace fixtures
