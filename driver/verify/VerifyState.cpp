/*
 * Holds the one shared record of the image being verified and serves reads from it that either
 * succeed whole or fail, never shortening *ReadSize.
 */
#include "verify/VerifyState.h"

#include "lib/Memory.h"

// DigestIndex starts at none because zero would mean SHA-1.
VERIFY_IMAGE_STATE VerifyImageState = {nullptr, 0, 0, nullptr, {}, 0, {}, DIGEST_INDEX_NONE, 0, 0};

// Image offsets are 32-bit quantities in PE/COFF: nothing past 4 GiB is ever a valid read.
static constexpr UINT64 MAX_READ_END = 0xFFFFFFFF;

EFI_STATUS ReadImageBytes(const VOID* Image, UINT64 ImageSize, UINT64 FileOffset, UINT64* ReadSize, VOID* Buffer) {
  if (Image == nullptr || ReadSize == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Count = *ReadSize;
  // The first test keeps the subtraction from wrapping: in a 100-byte image, offset 90 allows 10
  // bytes and refuses 11.
  if (FileOffset >= ImageSize || Count > ImageSize - FileOffset) {
    return EFI_INVALID_PARAMETER;
  }
  if (FileOffset > MAX_READ_END || Count > MAX_READ_END - FileOffset) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8* From = static_cast<const UINT8*>(Image) + FileOffset;
  if (Count != 0 && From != Buffer) {
    MemoryCopy(Buffer, From, Count);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadVerifyImage(VOID* ReadHandle, UINT64 FileOffset, UINT64* ReadSize, VOID* Buffer) {
  // A stale ImageBufferSize would bound this read by another image's length.
  return ReadImageBytes(ReadHandle, VerifyImageState.ImageBufferSize, FileOffset, ReadSize, Buffer);
}
