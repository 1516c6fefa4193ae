// libFuzzer target for the signature of an image as the crypto service reads it, with the
// "db"/"dbx" entry it is judged against: asked about in the driver's order (digest algorithm,
// "db", "dbx", "dbt", outcome and failure chains, done) on a fresh emulated platform and crypto
// service; the same bytes are then hashed through HashRanges cut into ranges taken from the
// input, against OpenSSL's one-shot digest.
// Input: byte 0 chooses the entry (modulo 4): 0 the signing fixtures' root certificate, 1 its
// intermediate, 2 a certificate and 3 a certificate digest entry (48, 64 or 80 bytes: a TBS
// digest and a revocation time) taken from the input as a u16 LE length and that many bytes;
// the rest is the PKCS#7 of one certificate-table entry. "dbt" is the time-stamping root; the
// image digest for "db" is the fixture image's, so the seeds (the fixture images' own
// signatures, written by fuzz_seeds to build/<preset>/fuzz/seeds/signature) reach acceptance.
// Every status must be one the service documents, never the "internal error" of an escaped
// exception; every chain list handed out must lie in one live pool block and is freed; the
// platform's pool must be empty at the end of each input. Whenever "db" accepts, OpenSSL must
// agree on its own: the signer's signature over the SpcIndirectDataContent value verified by
// PKCS7_signatureVerify, and
// the signer's chain built from the signature's certificates up to the trusted certificate
// (X509_verify_cert, any purpose, no clock, no certificate policy (CA flags, key usages), the trusted certificate may
// sit anywhere in the chain, the signer's own certificate included), or for a digest entry a certificate of the
// signature whose TBS digest it holds.
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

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
  BYTES Intermediate = Fixture("inter.der");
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

template <typename T, void (*Free)(T*)>
struct OWNED {
  T* Object;
  explicit OWNED(T* Made) : Object(Made) {}
  ~OWNED() {
    if (Object != nullptr) Free(Object);
  }
  OWNED(const OWNED&) = delete;
  OWNED& operator=(const OWNED&) = delete;
};
void FreeCerts(STACK_OF(X509) * Certs) { sk_X509_free(Certs); }

// Firmware judges keys, not certificate policy: the chain's links must verify, but CA flags,
// key usages, purposes, path lengths and critical extensions are not what it decides by.
int IgnorePolicy(int Ok, X509_STORE_CTX* Context) {
  switch (X509_STORE_CTX_get_error(Context)) {
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
    case X509_V_ERR_INVALID_EXTENSION:
      return 1;
    default:
      return Ok;
  }
}

// OpenSSL's own answer to "does Entry accept this signature", as described above.
bool OpenSslAccepts(const uint8_t* Data, size_t Size, const BYTES& Entry) {
  const unsigned char* Cursor = Data;
  OWNED<PKCS7, PKCS7_free> Signature(d2i_PKCS7(nullptr, &Cursor, static_cast<long>(Size)));
  if (Signature.Object == nullptr || !PKCS7_type_is_signed(Signature.Object)) return false;
  PKCS7* Content = Signature.Object->d.sign->contents;
  if (Content == nullptr || Content->d.other == nullptr || Content->d.other->type != V_ASN1_SEQUENCE) return false;
  // Authenticode digests the SpcIndirectDataContent value, without its SEQUENCE header.
  const ASN1_STRING* Sequence = Content->d.other->value.sequence;
  const unsigned char* Inner = Sequence->data;
  long InnerLength = 0;
  int Tag = 0, Class = 0;
  if (ASN1_get_object(&Inner, &InnerLength, &Tag, &Class, Sequence->length) & 0x80) return false;
  // The signer's signature, digested with the signer's own algorithm (PKCS7_verify would also
  // insist on knowing every algorithm of the SignedData's digestAlgorithms set, which the
  // signer's check does not depend on).
  STACK_OF(PKCS7_SIGNER_INFO)* Infos = PKCS7_get_signer_info(Signature.Object);
  OWNED<STACK_OF(X509), FreeCerts> Signers(PKCS7_get0_signers(Signature.Object, nullptr, 0));
  if (Infos == nullptr || sk_PKCS7_SIGNER_INFO_num(Infos) != 1 || Signers.Object == nullptr ||
      sk_X509_num(Signers.Object) != 1) {
    return false;
  }
  PKCS7_SIGNER_INFO* Info = sk_PKCS7_SIGNER_INFO_value(Infos, 0);
  const EVP_MD* SignerMd = EVP_get_digestbyobj(Info->digest_alg->algorithm);
  if (SignerMd == nullptr) return false;
  OWNED<BIO, BIO_free_all> Digesting(BIO_new(BIO_f_md()));
  if (Digesting.Object == nullptr || BIO_set_md(Digesting.Object, SignerMd) != 1) return false;
  BIO* Source = BIO_new_mem_buf(Inner, static_cast<int>(InnerLength));
  if (Source == nullptr) return false;
  BIO_push(Digesting.Object, Source);
  char Sink[4096];
  while (BIO_read(Digesting.Object, Sink, sizeof(Sink)) > 0) {
  }
  if (PKCS7_signatureVerify(Digesting.Object, Signature.Object, Info, sk_X509_value(Signers.Object, 0)) != 1) {
    return false;
  }
  STACK_OF(X509)* Carried = Signature.Object->d.sign->cert;
  if (Entry.size() == 48 || Entry.size() == 64 || Entry.size() == 80) {
    const EVP_MD* Md = Entry.size() == 48 ? EVP_sha256() : Entry.size() == 64 ? EVP_sha384() : EVP_sha512();
    for (int I = 0; I < sk_X509_num(Carried); I++) {
      unsigned char* Tbs = nullptr;
      const int TbsLength = i2d_re_X509_tbs(sk_X509_value(Carried, I), &Tbs);
      unsigned char Digest[EVP_MAX_MD_SIZE];
      unsigned int DigestSize = 0;
      const bool Hashed =
          TbsLength > 0 && EVP_Digest(Tbs, static_cast<size_t>(TbsLength), Digest, &DigestSize, Md, nullptr) == 1;
      OPENSSL_free(Tbs);
      if (Hashed && std::memcmp(Digest, Entry.data(), DigestSize) == 0) return true;
    }
    return false;
  }
  const unsigned char* EntryCursor = Entry.data();
  OWNED<X509, X509_free> Anchor(d2i_X509(nullptr, &EntryCursor, static_cast<long>(Entry.size())));
  if (Anchor.Object == nullptr) return false;
  // The signer itself trusted: nothing above it needs to verify (OpenSSL would still check the
  // signer against an issuer it finds among the signature's certificates).
  if (X509_cmp(Anchor.Object, sk_X509_value(Signers.Object, 0)) == 0) return true;
  // Firmware trusts an entry for its name and its key, nothing else it carries: OpenSSL would also
  // match key identifiers and refuse an anchor whose extensions it cannot read. So the store gets
  // a certificate made of the entry's subject and key alone (an anchor's own signature is not
  // checked, so a throwaway key signs it).
  EVP_PKEY* AnchorKey = X509_get0_pubkey(Anchor.Object);
  OWNED<X509, X509_free> Fresh(X509_new());
  OWNED<EVP_PKEY, EVP_PKEY_free> Throwaway(EVP_EC_gen("P-256"));
  if (AnchorKey == nullptr || Fresh.Object == nullptr || Throwaway.Object == nullptr ||
      X509_set_version(Fresh.Object, X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(Fresh.Object), 1) != 1 ||
      X509_set_subject_name(Fresh.Object, X509_get_subject_name(Anchor.Object)) != 1 ||
      X509_set_issuer_name(Fresh.Object, X509_get_subject_name(Anchor.Object)) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(Fresh.Object), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(Fresh.Object), 0) == nullptr ||
      X509_set_pubkey(Fresh.Object, AnchorKey) != 1 || X509_sign(Fresh.Object, Throwaway.Object, EVP_sha256()) <= 0) {
    return false;
  }
  OWNED<X509_STORE, X509_STORE_free> Store(X509_STORE_new());
  OWNED<X509_STORE_CTX, X509_STORE_CTX_free> Context(X509_STORE_CTX_new());
  if (Store.Object == nullptr || Context.Object == nullptr || X509_STORE_add_cert(Store.Object, Fresh.Object) != 1 ||
      X509_STORE_CTX_init(Context.Object, Store.Object, sk_X509_value(Signers.Object, 0), Carried) != 1) {
    return false;
  }
  X509_STORE_CTX_set_flags(Context.Object, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  X509_STORE_CTX_set_purpose(Context.Object, X509_PURPOSE_ANY);
  X509_STORE_CTX_set_verify_cb(Context.Object, IgnorePolicy);
  return X509_verify_cert(Context.Object) == 1;
}

void Signature(host::Platform& Platform, CRYPTO_SERVICE_PROTOCOL* Crypto, const uint8_t* Data, size_t Size,
               const BYTES& Entry) {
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
  } Checks[] = {
      {CRYPTO_OP_CHECK_DB, &Entry}, {CRYPTO_OP_CHECK_DBX, &Entry}, {CRYPTO_OP_CHECK_DBT, &Trusted.TimeStampRoot}};
  for (const auto& Check : Checks) {
    Out = const_cast<uint8_t*>(Digest.data());
    OutSize = Digest.size();
    Status = Crypto->SignatureOperation(Crypto, Data, Size, Check.Entry->data(), Check.Entry->size(), &Out, &OutSize,
                                        Check.Operation, 0);
    Require(Documented(Status));
    if (Check.Operation == CRYPTO_OP_CHECK_DB && Status == EFI_SUCCESS) Require(OpenSslAccepts(Data, Size, Entry));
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
  if (Size == 0) return 0;
  const uint8_t Kind = Data[0] % 4;
  Data++;
  Size--;
  BYTES Entry = Kind == 0 ? Trust().Root : Trust().Intermediate;
  if (Kind >= 2) {
    const size_t Length = Size < 2 ? 0 : std::min<size_t>(Data[0] | Data[1] << 8, Size - 2);
    const size_t Taken = Size < 2 ? Size : 2 + Length;
    Entry.assign(Data + (Size < 2 ? Size : 2), Data + Taken);
    if (Kind == 3) Entry.resize(Entry.size() <= 48 ? 48 : Entry.size() <= 64 ? 64 : 80, 0);
    Data += Taken;
    Size -= Taken;
  }
  host::Platform Platform;
  {
    host::CryptoService Service(Platform.BootServices());
    if (Size != 0 && !Entry.empty()) Signature(Platform, Service.Protocol(), Data, Size, Entry);
    Ranges(Service.Protocol(), Data, Size);
  }
  Require(Platform.LiveAllocations() == 0 && Platform.FreeErrors() == 0);
  return 0;
}

#ifdef IMAGEAUTH_FUZZ_STANDALONE
#include "FuzzMain.h"
#endif
