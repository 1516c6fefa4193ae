// libFuzzer target for the signature of an image as the crypto service reads it: the input is
// the PKCS#7 bytes of one certificate-table entry, asked about in the driver's order (digest
// algorithm, "db", "dbx", "dbt", outcome and failure chains, done) on a fresh emulated platform
// and crypto service; the same bytes are then hashed through HashRanges cut into ranges taken
// from the input, against OpenSSL's one-shot digest. Trusted data is fixed: the signing
// fixtures' root certificate ("db", "dbx") and time-stamping root ("dbt"); the image digest for
// "db" is the fixture image's, so the seeds (the fixture images' own signatures, written by
// fuzz_seeds to build/<preset>/fuzz/seeds/signature) reach acceptance.
// Every status must be one the service documents, never the "internal error" of an escaped
// exception; every chain list handed out must lie in one live pool block and is freed; the
// platform's pool must be empty at the end of each input.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Guids.h"
#include "host/crypto/OpenSslCryptoService.h"
#include "host/dxe/Platform.h"

namespace {

using BYTES = std::vector<uint8_t>;

void Require(bool Condition) {
  if (!Condition) __builtin_trap();
}

BYTES Fixture(const std::string& Name) {
  const char* Override = std::getenv("IMAGEAUTH_SIGNING_FIXTURES");
  std::ifstream In(std::string(Override != nullptr ? Override : IMAGEAUTH_SIGNING_FIXTURES) + "/" + Name,
                   std::ios::binary);
  Require(static_cast<bool>(In));
  return BYTES(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

BYTES Hex(const std::string& Name) {
  BYTES Text = Fixture(Name), Out;
  auto Nibble = [](uint8_t C) { return C <= '9' ? C - '0' : (C | 0x20) - 'a' + 10; };
  for (size_t I = 0; I + 1 < Text.size() && Text[I] != '\n'; I += 2)
    Out.push_back(static_cast<uint8_t>(Nibble(Text[I]) << 4 | Nibble(Text[I + 1])));
  return Out;
}

struct TRUST {
  BYTES Root = Fixture("root.der");
  BYTES TimeStampRoot = Fixture("tsaroot.der");
  BYTES Digests[4] = {Hex("image.sha1.hex"), Hex("image.sha256.hex"), Hex("image.sha384.hex"), Hex("image.sha512.hex")};
};

const TRUST& Trust() {
  static const TRUST* Loaded = new TRUST();
  return *Loaded;
}

bool Documented(EFI_STATUS Status) {
  return Status == EFI_SUCCESS || Status == EFI_INVALID_PARAMETER || Status == EFI_UNSUPPORTED ||
         Status == EFI_SECURITY_VIOLATION || Status == EFI_NOT_FOUND || Status == EFI_OUT_OF_RESOURCES;
}

// Op 17 or 18 as the driver calls it; a list handed out is checked and freed.
void AuditList(host::Platform& Platform, CRYPTO_SERVICE_PROTOCOL* Crypto, const uint8_t* Data, size_t Size,
               UINT8 Operation) {
  VOID* Out = nullptr;
  UINTN OutSize = 0;
  EFI_STATUS Status = Crypto->SignatureOperation(Crypto, Data, Size, nullptr, 0, &Out, &OutSize, Operation, 0);
  Require(Documented(Status));
  if (Status != EFI_SUCCESS) {
    Require(Out == nullptr);
    return;
  }
  Require(Out != nullptr && Platform.IsLivePool(Out));
  size_t Block = 0;
  for (const auto& Buffer : Platform.LiveBuffers())
    if (Buffer.Address == Out) Block = Buffer.Size;
  Require(OutSize >= CERT_ADDRESS_LIST_HEADER_SIZE && OutSize <= Block);
  const auto* Bytes = static_cast<const uint8_t*>(Out);
  const uintptr_t Begin = reinterpret_cast<uintptr_t>(Bytes), End = Begin + OutSize;
  size_t Count = Bytes[0];
  Require(CERT_ADDRESS_LIST_HEADER_SIZE + Count * sizeof(CERT_ADDRESS_ITEM) <= OutSize);
  for (size_t I = 0; I < Count; I++) {
    CERT_ADDRESS_ITEM Item;
    std::memcpy(&Item, Bytes + CERT_ADDRESS_LIST_HEADER_SIZE + I * sizeof(Item), sizeof(Item));
    const uint64_t Address = Item.Address, Length = Item.Length;
    Require(Address >= Begin + CERT_ADDRESS_LIST_HEADER_SIZE + Count * sizeof(Item) && Address <= End &&
            Length <= End - Address);
  }
  Require(Platform.BootServices()->FreePool(Out) == EFI_SUCCESS);
}

void Signature(host::Platform& Platform, CRYPTO_SERVICE_PROTOCOL* Crypto, const uint8_t* Data, size_t Size) {
  const TRUST& Trusted = Trust();
  UINT8 Index = 0xFF;
  VOID* Out = &Index;
  UINTN OutSize = 0;
  EFI_STATUS Status =
      Crypto->SignatureOperation(Crypto, Data, Size, nullptr, 0, &Out, &OutSize, CRYPTO_OP_DIGEST_ALGORITHM, 0);
  Require(Documented(Status) && (Status != EFI_SUCCESS || Index <= CRYPTO_DIGEST_SHA512));
  const BYTES& Digest = Trusted.Digests[Status == EFI_SUCCESS ? Index : CRYPTO_DIGEST_SHA256];

  const struct {
    UINT8 Operation;
    const BYTES* Entry;
  } Checks[] = {{CRYPTO_OP_CHECK_DB, &Trusted.Root},
                {CRYPTO_OP_CHECK_DBX, &Trusted.Root},
                {CRYPTO_OP_CHECK_DBT, &Trusted.TimeStampRoot}};
  for (const auto& Check : Checks) {
    Out = const_cast<uint8_t*>(Digest.data());
    OutSize = Digest.size();
    Status = Crypto->SignatureOperation(Crypto, Data, Size, Check.Entry->data(), Check.Entry->size(), &Out, &OutSize,
                                        Check.Operation, 0);
    Require(Documented(Status));
  }
  AuditList(Platform, Crypto, Data, Size, CRYPTO_OP_AUDIT_OUTCOME_CERTS);
  AuditList(Platform, Crypto, Data, Size, CRYPTO_OP_AUDIT_FAILED_CERTS);
  Status = Crypto->SignatureOperation(Crypto, Data, Size, nullptr, 0, nullptr, nullptr, CRYPTO_OP_DONE, 0);
  Require(Documented(Status));
}

// The input hashed in ranges whose lengths come from its own bytes (empty and null ranges
// included), for every algorithm, against the one-shot digest.
void Ranges(CRYPTO_SERVICE_PROTOCOL* Crypto, const uint8_t* Data, size_t Size) {
  std::vector<const VOID*> Starts;
  std::vector<UINTN> Lengths;
  size_t Offset = 0;
  for (size_t I = 0; Offset < Size && Starts.size() < 64; I++) {
    size_t Length = std::min<size_t>(Data[I % Size] % 4 == 0 ? 0 : Data[(I * 7) % Size] * 3 + 1, Size - Offset);
    Starts.push_back(Length == 0 && I % 3 == 0 ? nullptr : Data + Offset);
    Lengths.push_back(Length);
    Offset += Length;
  }
  if (Offset < Size) {
    Starts.push_back(Data + Offset);
    Lengths.push_back(Size - Offset);
  }
  const struct {
    const EFI_GUID* Guid;
    const EVP_MD* (*Md)();
  } Algorithms[] = {{&EFI_HASH_ALGORITHM_SHA1_GUID, EVP_sha1},
                    {&EFI_HASH_ALGORITHM_SHA256_GUID, EVP_sha256},
                    {&EFI_HASH_ALGORITHM_SHA384_GUID, EVP_sha384},
                    {&EFI_HASH_ALGORITHM_SHA512_GUID, EVP_sha512}};
  for (const auto& Algorithm : Algorithms) {
    UINT8 Digest[CRYPTO_HASH_OUTPUT_SIZE] = {};
    Require(Crypto->HashRanges(Crypto, Algorithm.Guid, Starts.size(), Starts.data(), Lengths.data(), Digest) ==
            EFI_SUCCESS);
    unsigned char Expected[EVP_MAX_MD_SIZE];
    unsigned int ExpectedSize = 0;
    Require(EVP_Digest(Data, Size, Expected, &ExpectedSize, Algorithm.Md(), nullptr) == 1);
    Require(std::memcmp(Digest, Expected, ExpectedSize) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  host::Platform Platform;
  {
    host::CryptoService Service(Platform.BootServices());
    if (Size != 0) Signature(Platform, Service.Protocol(), Data, Size);
    Ranges(Service.Protocol(), Data, Size);
  }
  Require(Platform.LiveAllocations() == 0 && Platform.FreeErrors() == 0);
  return 0;
}

#ifdef IMAGEAUTH_FUZZ_STANDALONE
#include "FuzzMain.h"
#endif
