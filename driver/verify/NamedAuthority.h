// Named certificate authorities in "db" and the signer statistics table. The verification
// handler publishes which "db" entry accepted the last admitted image; with NamedAuthorityMode 2
// a match inside a list whose first certificate is one of the authorities below is not reported.
// ValidateSignatureLists answers EFI_SECURITY_VIOLATION for an empty, oversized or missing buffer
// and EFI_INVALID_PARAMETER for a malformed list; FindNamedAuthority answers EFI_SUCCESS or
// EFI_NOT_FOUND, or another error when its input is rejected.
// Caveats: an X.509 list is judged by its first entry only; the certificate parser's scratch
// arena is reset before and after each certificate, so no parse result outlives a call.
#pragma once
#include "Uefi.h"

// Configuration table {6683D10C-CF6E-4914-B5B4-AB8ED7370ED7}: 8 bytes of boot-services pool.
inline constexpr EFI_GUID SIGNER_STATISTICS_TABLE_GUID = {
    0x6683D10C, 0xCF6E, 0x4914, {0xB5, 0xB4, 0xAB, 0x8E, 0xD7, 0x37, 0x0E, 0xD7}};

typedef struct {
  UINT32 StatisticsOffset;  // offset of the accepting EFI_SIGNATURE_DATA in the "db" data
  UINT32 StatisticsSize;    // SignatureSize of that entry's list
} SIGNER_STATISTICS_TABLE;
static_assert(sizeof(SIGNER_STATISTICS_TABLE) == 8 && __builtin_offsetof(SIGNER_STATISTICS_TABLE, StatisticsSize) == 4,
              "SIGNER_STATISTICS_TABLE layout");

typedef struct {
  const CHAR8* Name;  // ASCII, NUL-terminated; NULL ends the table
  EFI_GUID Owner;
} NAMED_AUTHORITY;

// The largest buffer and the largest single list ValidateSignatureLists accepts.
constexpr UINTN MAX_SIGNATURE_LIST_BYTES = 0x50000;

// Ended by a row whose Name is NULL.
extern const NAMED_AUTHORITY NamedAuthorityTable[];

// The list types ValidateSignatureLists accepts.
constexpr UINTN ALLOWED_SIGNATURE_TYPE_COUNT = 9;
extern const EFI_GUID AllowedSignatureTypes[ALLOWED_SIGNATURE_TYPE_COUNT];

// Writes both values into the 8-byte table this driver installed, installing it first when it
// is not (or no longer) the table under the GUID; another driver's table there is not written
// into. A failed allocation or installation writes nothing.
VOID PublishSignerStatistics(UINT32 StatisticsOffset, UINT32 StatisticsSize);

// Count (may be NULL) receives the number of lists accepted when the walk ends at the end of
// the buffer or at a list that does not fit in what remains (0 when that is the first list);
// it is left alone on every other error.
[[nodiscard]] EFI_STATUS ValidateSignatureLists(const UINT8* Lists, UINTN Size, UINTN* Count);

// EFI_INVALID_PARAMETER when the certificate does not parse, EFI_UNSUPPORTED when its RSA
// modulus is missing or shorter than 2048 bits.
[[nodiscard]] EFI_STATUS CheckRsaKeySize(const UINT8* Certificate, UINTN CertificateSize);

[[nodiscard]] EFI_STATUS FindNamedAuthority(const NAMED_AUTHORITY* Row, const UINT8* Lists, UINTN Size);
