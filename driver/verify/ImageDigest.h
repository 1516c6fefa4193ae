// The Authenticode digest of the image in VerifyImageState (SHA-1, SHA-224, SHA-256, SHA-384 or
// SHA-512, by DIGEST_INDEX), the choice of algorithm by a signature, and one-entry signature lists.
// ComputeImageDigest answers false for any layout it cannot hash within the buffer; the caller
// sets ImageBuffer, ImageBufferSize, PeHeaderOffset and PeHeader first and has checked the
// headers with ReadImageInfo.
// Caveats: the certificate table is taken to be the last CertSize bytes of the file; bytes
// between the headers and the first section, or between sections, are not hashed. Header
// fields are located from ImageBuffer + PeHeaderOffset (bounds-checked), not from PeHeader.
#pragma once
#include "Protocol/CryptoService.h"
#include "Uefi.h"
#include "verify/VerifyState.h"

// At most this many byte ranges make up one digest; an image needing more is not hashed.
constexpr UINT32 MAX_HASH_RANGES = 27;

typedef struct {
  UINT64 DigestSize;
  const EFI_GUID* HashAlgorithm;  // given to HashRanges
  const EFI_GUID* CertType;       // the signature type of a list holding this digest
} DIGEST_ALGORITHM;

inline constexpr DIGEST_ALGORITHM DIGEST_ALGORITHMS[DIGEST_INDEX_COUNT] = {
    {20, &EFI_HASH_ALGORITHM_SHA1_GUID, &EFI_CERT_SHA1_GUID},
    {32, &EFI_HASH_ALGORITHM_SHA256_GUID, &EFI_CERT_SHA256_GUID},
    {48, &EFI_HASH_ALGORITHM_SHA384_GUID, &EFI_CERT_SHA384_GUID},
    {64, &EFI_HASH_ALGORITHM_SHA512_GUID, &EFI_CERT_SHA512_GUID},
    {0, nullptr, nullptr},  // DIGEST_INDEX_NONE
    {28, &EFI_HASH_ALGORITHM_SHA224_GUID, &EFI_CERT_SHA224_GUID},
};

// Digest, DigestSize, DigestCertType and DigestIndex of VerifyImageState for Index; true when
// Digest holds the image's digest. DigestIndex is set even when the computation then fails.
[[nodiscard]] bool ComputeImageDigest(UINT32 Index);

// Makes Index the current digest as ComputeImageDigest would (DigestSize, DigestCertType and
// DigestIndex set, Digest zero) without hashing the image: the digest stays pending until
// EnsureImageDigest. A lookup that has to compare it computes it; one that does not, never does.
VOID DeferImageDigest(UINT32 Index);

// Makes Index the current digest with Digest (DigestSize bytes of that algorithm, computed earlier
// for this image), not pending.
VOID SetImageDigest(UINT32 Index, const UINT8* Digest);

// Whether the current digest was deferred and not computed since.
[[nodiscard]] bool ImageDigestPending();

// Computes the current digest when it is pending. False only when it was pending and could not be
// computed (it is then no longer pending and Digest is not meaningful).
[[nodiscard]] bool EnsureImageDigest();

// Asks the crypto service which algorithm the signature's content uses and computes that digest.
// The service's error unchanged; EFI_SECURITY_VIOLATION when the digest fails; EFI_UNSUPPORTED for
// an unknown algorithm or without a crypto service.
[[nodiscard]] EFI_STATUS SelectDigestFromSignature(const UINT8* Signature, UINTN SignatureSize);

// A pool EFI_SIGNATURE_LIST of one entry (all-zero owner) holding DataSize bytes of Data; the
// caller frees *List with FreePool. EFI_OUT_OF_RESOURCES when the pool is exhausted,
// EFI_INVALID_PARAMETER for null outputs or data too large for a list.
[[nodiscard]] EFI_STATUS BuildSignatureList(const VOID* Data, UINTN DataSize, const EFI_GUID* Type,
                                            EFI_SIGNATURE_LIST** List, UINTN* ListSize);
