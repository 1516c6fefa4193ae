// The crypto service another driver provides: Authenticode PKCS#7 questions and hashing of
// byte ranges. Every member returns an EFI_STATUS; an error status means "no" or "could not
// tell" and leaves the outputs meaningless. Each member takes the interface pointer first.
#pragma once
#include "../UefiBaseType.h"

inline constexpr EFI_GUID CRYPTO_SERVICE_PROTOCOL_GUID = {
    0x5F87BA17, 0x957D, 0x433D, {0x9E, 0x15, 0xC0, 0xE7, 0xC8, 0x79, 0x88, 0x99}};

typedef struct CRYPTO_SERVICE_PROTOCOL CRYPTO_SERVICE_PROTOCOL;

// Operations of SignatureOperation. Trusted data is one signature-database entry's bytes after
// its owner GUID; Out and OutSize point at the caller's variables.
constexpr UINT8 CRYPTO_OP_DONE = 0;                   // forget the signature; Out, OutSize NULL
constexpr UINT8 CRYPTO_OP_CHECK_DB = 1;               // *Out = image digest, *OutSize = its size
constexpr UINT8 CRYPTO_OP_DIGEST_ALGORITHM = 6;       // *Out = address of a one-byte DIGEST_INDEX
constexpr UINT8 CRYPTO_OP_CHECK_DBX = 12;             // as CRYPTO_OP_CHECK_DB
constexpr UINT8 CRYPTO_OP_CHECK_DBX_ANCHOR = 13;      // *Out = a DER certificate, *OutSize = its size
constexpr UINT8 CRYPTO_OP_CHECK_DBX_TIME_STAMP = 14;  // Out, OutSize as CRYPTO_OP_CHECK_DB
constexpr UINT8 CRYPTO_OP_CHECK_DBT = 16;             // as CRYPTO_OP_CHECK_DB; signing time to *OutSize
constexpr UINT8 CRYPTO_OP_AUDIT_OUTCOME_CERTS = 17;   // *Out = pool CERT_ADDRESS_LIST, *OutSize its size
constexpr UINT8 CRYPTO_OP_AUDIT_FAILED_CERTS = 18;    // as CRYPTO_OP_AUDIT_OUTCOME_CERTS
// The entry questions (1, 12, 13, 14, 16) answer EFI_SUCCESS for "the entry accepts" (1, 16) or
// "the entry forbids" (12, 13, 14); a question the service cannot decide answers as forbidding
// for 12, 13 and 14 and as not accepting for 1 and 16.
// - 12: the entry names the signer or a certificate on the signer's issuer paths inside the
//   signature (that certificate, its TBSCertificate digest, or the certificate that issued it);
//   an EFI_CERT_RSA2048 entry names the signer's own RSA modulus.
// - 13: the entry names the certificate at *Out (the "db" or "dbt" certificate that accepted the
//   signature or its time stamp, which the signature need not carry) the same way.
// - 14: the entry names a certificate on the signer paths of any time stamp the signature carries.

// The 32-bit value of the entry questions: CRYPTO_ENTRY_OPTIONS, with the type of the trusted
// data's list in bits 8 to 15 (CRYPTO_ENTRY_*). The service takes the entry's layout from this
// type alone, never from its size: a certificate-digest entry is exactly its digest and a 16-byte
// EFI_TIME, an RSA2048 entry a 256-byte big-endian modulus.
constexpr UINT32 CRYPTO_ENTRY_OPTIONS = 3;
constexpr UINT32 CRYPTO_ENTRY_TYPE_SHIFT = 8;
constexpr UINT8 CRYPTO_ENTRY_X509 = 0;  // a DER certificate (also when no type is given)
constexpr UINT8 CRYPTO_ENTRY_X509_SHA256 = 1;
constexpr UINT8 CRYPTO_ENTRY_X509_SHA384 = 2;
constexpr UINT8 CRYPTO_ENTRY_X509_SHA512 = 3;
constexpr UINT8 CRYPTO_ENTRY_RSA2048 = 4;
constexpr UINT32 CryptoEntryOptions(UINT8 EntryType) {
  return CRYPTO_ENTRY_OPTIONS | static_cast<UINT32>(EntryType) << CRYPTO_ENTRY_TYPE_SHIFT;
}

// The 32-bit value of the other questions; the interface fixes them and the caller relies on no
// meaning of them. The two audit lists take the entry questions' value without a list type.
constexpr UINT32 CRYPTO_OPTIONS_DIGEST_ALGORITHM = 1;                // CRYPTO_OP_DIGEST_ALGORITHM
constexpr UINT32 CRYPTO_OPTIONS_AUDIT_CERTS = CRYPTO_ENTRY_OPTIONS;  // CRYPTO_OP_AUDIT_*_CERTS

// Digest indexes returned by CRYPTO_OP_DIGEST_ALGORITHM.
constexpr UINT8 CRYPTO_DIGEST_SHA1 = 0;
constexpr UINT8 CRYPTO_DIGEST_SHA256 = 1;
constexpr UINT8 CRYPTO_DIGEST_SHA384 = 2;
constexpr UINT8 CRYPTO_DIGEST_SHA512 = 3;

// Size of the HashRanges output buffer (large enough for SHA-512).
constexpr UINTN CRYPTO_HASH_OUTPUT_SIZE = 64;

typedef EFI_STATUS(EFIAPI* CRYPTO_SIGNATURE_OPERATION)(CRYPTO_SERVICE_PROTOCOL* This, const UINT8* Signature,
                                                       UINTN SignatureSize, const UINT8* TrustedData,
                                                       UINTN TrustedDataSize, VOID** Out, UINTN* OutSize,
                                                       UINT8 Operation, UINT32 Options);

typedef EFI_STATUS(EFIAPI* CRYPTO_HASH_RANGES)(CRYPTO_SERVICE_PROTOCOL* This, const EFI_GUID* HashAlgorithm,
                                               UINTN RangeCount, const VOID* const* RangeStarts,
                                               const UINTN* RangeLengths, UINT8* Digest);

struct CRYPTO_SERVICE_PROTOCOL {
  VOID* Reserved;
  CRYPTO_SIGNATURE_OPERATION SignatureOperation;
  CRYPTO_HASH_RANGES HashRanges;
};
static_assert(sizeof(CRYPTO_SERVICE_PROTOCOL) == 24, "CRYPTO_SERVICE_PROTOCOL size");
static_assert(__builtin_offsetof(CRYPTO_SERVICE_PROTOCOL, SignatureOperation) == 8 &&
                  __builtin_offsetof(CRYPTO_SERVICE_PROTOCOL, HashRanges) == 16,
              "CRYPTO_SERVICE_PROTOCOL offsets");

// CERT_ADDRESS_LIST: one count byte, then that many packed items, each naming one DER
// certificate by length and address.
#pragma pack(push, 1)
typedef struct {
  UINT32 Length;
  UINT64 Address;
} CERT_ADDRESS_ITEM;
typedef struct {
  UINT8 Count;
  CERT_ADDRESS_ITEM Items[1];
} CERT_ADDRESS_LIST;
#pragma pack(pop)
static_assert(sizeof(CERT_ADDRESS_ITEM) == 12 && __builtin_offsetof(CERT_ADDRESS_ITEM, Address) == 4,
              "CERT_ADDRESS_ITEM layout");
static_assert(__builtin_offsetof(CERT_ADDRESS_LIST, Items) == 1, "CERT_ADDRESS_LIST layout");
constexpr UINTN CERT_ADDRESS_LIST_HEADER_SIZE = 1;
