// The image under verification, shared by the verification handler, the image digest and the
// signature database matching (one request at a time), and the read function the header reader
// is given for that image.
// ReadVerifyImage fails with EFI_INVALID_PARAMETER for any read not wholly inside the image; the
// caller sets ImageBuffer and ImageBufferSize before handing it to the reader.
#pragma once
#include "Uefi.h"

constexpr UINT64 MAX_DIGEST_SIZE = 64;

// The digest algorithm of DigestIndex, the row of DIGEST_ALGORITHMS (ImageDigest.h).
constexpr UINT32 DIGEST_INDEX_SHA1 = 0;
constexpr UINT32 DIGEST_INDEX_SHA256 = 1;
constexpr UINT32 DIGEST_INDEX_SHA384 = 2;
constexpr UINT32 DIGEST_INDEX_SHA512 = 3;
constexpr UINT32 DIGEST_INDEX_NONE = 4;
// SHA-224 is never chosen by a signature; the handler computes it only to look for it in "dbx".
constexpr UINT32 DIGEST_INDEX_SHA224 = 5;
constexpr UINT32 DIGEST_INDEX_COUNT = 6;

typedef struct {
  const UINT8* ImageBuffer;
  UINT64 ImageBufferSize;
  UINT32 PeHeaderOffset;  // e_lfanew, or 0 when the buffer does not start with "MZ"
  const UINT8* PeHeader;  // ImageBuffer + PeHeaderOffset
  UINT8 Digest[MAX_DIGEST_SIZE];
  UINT64 DigestSize;  // 20, 28, 32, 48 or 64; 0 when no digest has been computed
  EFI_GUID DigestCertType;
  UINT32 DigestIndex;  // DIGEST_INDEX last handed to ComputeImageDigest; DIGEST_INDEX_NONE
  UINT32 StatisticsOffset;
  UINT32 StatisticsSize;
} VERIFY_IMAGE_STATE;

extern VERIFY_IMAGE_STATE VerifyImageState;

// The IMAGE_READ_FUNCTION for the image under verification: ReadHandle is its buffer, whose
// length is VerifyImageState.ImageBufferSize. A read of 0 bytes must still start inside the image.
EFI_STATUS EFIAPI ReadVerifyImage(VOID* ReadHandle, UINT64 FileOffset, UINT64* ReadSize, VOID* Buffer);

// What both image read functions do: copies *ReadSize bytes at FileOffset of the ImageSize-byte
// image to Buffer (nothing when they are 0 or Buffer is that very place). EFI_INVALID_PARAMETER
// for a null argument or a read not wholly inside the image and below 4 GiB.
EFI_STATUS ReadImageBytes(const VOID* Image, UINT64 ImageSize, UINT64 FileOffset, UINT64* ReadSize, VOID* Buffer);
