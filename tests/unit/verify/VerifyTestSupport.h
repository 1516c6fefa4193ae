// Shared pieces of the verification unit tests: signature lists built byte by byte, a platform
// with the OpenSSL crypto service wired to the host-linked driver's globals, and the image digest
// of the signing fixtures in VerifyImageState.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Guids.h"
#include "ImageAuthentication.h"
#include "core/AuthHandlers.h"
#include "core/Globals.h"
#include "host/crypto/OpenSslCryptoService.h"
#include "host/dxe/Platform.h"
#include "parse/ScratchArena.h"
#include "unit/crypto/SigningFixtures.h"
#include "verify/ExecutionInfo.h"
#include "verify/ImageDigest.h"
#include "verify/SignatureDatabase.h"
#include "verify/VerifySettings.h"
#include "verify/VerifyState.h"

namespace verifytest {

using fixtures::BYTES;

inline constexpr EFI_GUID OWNER = {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};
inline constexpr EFI_GUID UNKNOWN_TYPE = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};

inline void PutLe32(BYTES& Bytes, size_t At, uint32_t Value) {
  for (int I = 0; I < 4; I++) Bytes.at(At + I) = static_cast<uint8_t>(Value >> (8 * I));
}
inline uint32_t GetLe32(const BYTES& Bytes, size_t At) { return fixtures::Le32(Bytes, At); }
inline void Append(BYTES& To, const BYTES& From) { To.insert(To.end(), From.begin(), From.end()); }
inline BYTES GuidBytes(const EFI_GUID& Guid) {
  const auto* B = reinterpret_cast<const uint8_t*>(&Guid);
  return BYTES(B, B + sizeof(Guid));
}

// One EFI_SIGNATURE_LIST of Type holding Entries (each the SignatureData of one entry, owner
// OWNER), all of the first entry's size unless SignatureSize is given; HeaderSize zero bytes of
// header.
inline BYTES List(const EFI_GUID& Type, const std::vector<BYTES>& Entries, uint32_t HeaderSize = 0,
                  uint32_t SignatureSize = 0) {
  if (SignatureSize == 0) SignatureSize = static_cast<uint32_t>(16 + (Entries.empty() ? 0 : Entries[0].size()));
  BYTES Out = GuidBytes(Type);
  Out.resize(28 + HeaderSize, 0);
  for (const BYTES& Data : Entries) {
    Append(Out, GuidBytes(OWNER));
    BYTES Padded = Data;
    Padded.resize(SignatureSize - 16, 0);
    Append(Out, Padded);
  }
  PutLe32(Out, 16, static_cast<uint32_t>(Out.size()));
  PutLe32(Out, 20, HeaderSize);
  PutLe32(Out, 24, SignatureSize);
  return Out;
}

inline BYTES Concat(std::initializer_list<BYTES> Parts) {
  BYTES Out;
  for (const BYTES& P : Parts) Append(Out, P);
  return Out;
}

// The 16-byte EFI_TIME a revocation entry ends with.
inline BYTES Time(uint16_t Year, uint8_t Month, uint8_t Day, uint8_t Hour = 0, uint8_t Minute = 0, uint8_t Second = 0) {
  return BYTES{static_cast<uint8_t>(Year),
               static_cast<uint8_t>(Year >> 8),
               Month,
               Day,
               Hour,
               Minute,
               Second,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               0};
}

// A certificate-digest entry of the fixture certificate Name: TBSCertificate hash + EFI_TIME.
inline BYTES RevocationEntry(const std::string& Name, int Bits, const BYTES& When) {
  return Concat({fixtures::Hex(Name + ".tbs.sha" + std::to_string(Bits) + ".hex"), When});
}

// One record of the published image execution information table, split into its parts.
struct RECORD {
  uint32_t Action;
  uint32_t InfoSize;
  std::u16string Name;  // without its NUL
  size_t NameSize;      // bytes, NUL included
  BYTES Path;
  BYTES Signature;
};

// The records of the table at Table (null: none). Throws when the table does not add up.
inline std::vector<RECORD> DecodeTable(const void* Table) {
  std::vector<RECORD> Out;
  if (Table == nullptr) return Out;
  const auto* Base = static_cast<const uint8_t*>(Table);
  uint64_t Count;
  std::memcpy(&Count, Base, 8);
  size_t At = 8;
  for (uint64_t I = 0; I < Count; I++) {
    RECORD R{};
    std::memcpy(&R.Action, Base + At, 4);
    std::memcpy(&R.InfoSize, Base + At + 4, 4);
    if (R.InfoSize < 10) throw std::runtime_error("record too short");
    const uint8_t* Record = Base + At;
    size_t Offset = 8;
    for (;;) {
      char16_t C;
      std::memcpy(&C, Record + Offset, 2);
      Offset += 2;
      if (C == 0) break;
      R.Name.push_back(C);
    }
    R.NameSize = Offset - 8;
    // The device path: nodes up to and including End Entire.
    size_t PathStart = Offset;
    while (Offset + 4 <= R.InfoSize) {
      uint16_t Length = static_cast<uint16_t>(Record[Offset + 2] | Record[Offset + 3] << 8);
      bool End = Record[Offset] == 0x7F && Record[Offset + 1] == 0xFF;
      if (Length < 4) break;
      Offset += Length;
      if (End) break;
    }
    if (Offset > R.InfoSize) throw std::runtime_error("path past the record");
    R.Path.assign(Record + PathStart, Record + Offset);
    R.Signature.assign(Record + Offset, Record + R.InfoSize);
    Out.push_back(R);
    At += R.InfoSize;
  }
  return Out;
}

// The host-linked driver's globals pointed at a fresh platform with the OpenSSL crypto service
// installed and the scratch arena created, and VerifyImageState holding the fixture image's
// SHA-256 digest. Every pool buffer
// the driver takes must be given back by the end of the test.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gImageHandle = nullptr;
    gSystemTable = Platform.SystemTable();
    gBootServices = Platform.BootServices();
    gRuntimeServices = Platform.RuntimeServices();
    Crypto = host::InstallCryptoService(Platform);
    CryptoService = Crypto->Protocol();
    SecureBootSetup = SECURE_BOOT_SETUP{{1, 1, 0}, 0, 4, 4, 4};
    SecureBootEnabled = 1;
    SecureBootEnforced = FALSE;
    SigningTime = 0;
    VerifyImageState = VERIFY_IMAGE_STATE{nullptr, 0, 0, nullptr, {}, 0, {}, DIGEST_INDEX_NONE, 0, 0};
    UseDigest(256);
    CreateScratchArena();  // as start-up step 5 leaves it; the named-authority check parses in it
    Mark = Platform.AllocationsMade();
  }
  void TearDown() override {
    ScratchArena = nullptr;  // the platform releases the pool
    EXPECT_EQ(Platform.LiveBuffersSince(Mark).size(), 0u) << Platform.LeakReportSince(Mark);
    EXPECT_EQ(Platform.FreeErrors(), 0u);
  }

  // VerifyImageState's digest: the fixture image's for Bits 1, 256, 384 or 512.
  void UseDigest(int Bits) {
    BYTES Digest = fixtures::ImageDigest(Bits);
    std::memset(VerifyImageState.Digest, 0, sizeof(VerifyImageState.Digest));
    std::memcpy(VerifyImageState.Digest, Digest.data(), Digest.size());
    VerifyImageState.DigestSize = Digest.size();
    const EFI_GUID* Types[] = {&EFI_CERT_SHA1_GUID, &EFI_CERT_SHA256_GUID, &EFI_CERT_SHA384_GUID,
                               &EFI_CERT_SHA512_GUID};
    VerifyImageState.DigestCertType = *Types[Bits == 1 ? 0 : Bits == 256 ? 1 : Bits == 384 ? 2 : 3];
  }

  std::vector<RECORD> Records() const {
    return DecodeTable(Platform.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID));
  }

  void SetDatabase(const char16_t* Name, const BYTES& Data) {
    Platform.SetVariable(Name, EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, Data);
  }
  void ClearDatabases() {
    for (const char16_t* Name : {u"db", u"dbx", u"dbt"})
      Platform.DeleteVariable(Name, EFI_IMAGE_SECURITY_DATABASE_GUID);
  }

  host::Platform Platform;
  std::unique_ptr<host::CryptoService> Crypto;
  size_t Mark = 0;
};

// A platform wired to the linked driver's globals, with the handler table and the registry's
// pending registrations as a freshly loaded driver has them (the table's pool died with the last
// case's platform).
class FreshRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSystemTable = Platform.SystemTable();
    gBootServices = Platform.BootServices();
    gRuntimeServices = Platform.RuntimeServices();
    SecurityHandlerTable = SECURITY_HANDLER_TABLE{nullptr, 0, 0, 0};
    PendingAuthHandlers = PENDING_AUTH_HANDLERS{};
  }
  host::Platform Platform;
};

}  // namespace verifytest
