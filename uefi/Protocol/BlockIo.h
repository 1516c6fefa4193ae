// EFI_BLOCK_IO_PROTOCOL and its media record (UEFI standard, media access): block
// access to one device. Every member in the standard's order.
#pragma once
#include "../UefiBaseType.h"

// Synchronous block access: a caller finds the interface by this GUID, reads the geometry and
// current MediaId through Media, then passes that id with a block address and byte count to the
// read and write members. The id ties a request to the medium the caller examined, so a request
// made after a medium swap fails instead of reaching the wrong disk.
inline constexpr EFI_GUID EFI_BLOCK_IO_PROTOCOL_GUID = {
    0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// Compare the protocol's Revision with these before reading the tail of the media record; an older
// driver's record may end earlier.
constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION2 = 0x00020001;
constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION3 = 0x0002001F;

// Revision 3 layout; the last three fields exist from revisions 2 and 3 on.
typedef struct {
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  // With caching on, a completed write may not be on the medium until FlushBlocks succeeds.
  BOOLEAN WriteCaching;
  // BufferSize in a transfer is in bytes and must be a multiple of this.
  UINT32 BlockSize;
  // 0 and 1 both mean that buffers need no alignment; otherwise it is a power of two.
  UINT32 IoAlign;
  // The last valid address, not a count: with BlockSize 512 and LastBlock 2047 the device holds
  // 2048 blocks, or 1 MiB.
  EFI_LBA LastBlock;
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  UINT32 OptimalTransferLengthGranularity;
} EFI_BLOCK_IO_MEDIA;
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48, "EFI_BLOCK_IO_MEDIA size");
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, RemovableMedia) == 4 &&
                  __builtin_offsetof(EFI_BLOCK_IO_MEDIA, WriteCaching) == 8 &&
                  __builtin_offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12 &&
                  __builtin_offsetof(EFI_BLOCK_IO_MEDIA, IoAlign) == 16 &&
                  __builtin_offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24 &&
                  __builtin_offsetof(EFI_BLOCK_IO_MEDIA, LowestAlignedLba) == 32 &&
                  __builtin_offsetof(EFI_BLOCK_IO_MEDIA, LogicalBlocksPerPhysicalBlock) == 40 &&
                  __builtin_offsetof(EFI_BLOCK_IO_MEDIA, OptimalTransferLengthGranularity) == 44,
              "EFI_BLOCK_IO_MEDIA offsets");

typedef struct EFI_BLOCK_IO_PROTOCOL EFI_BLOCK_IO_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_BLOCK_RESET)(EFI_BLOCK_IO_PROTOCOL* This, BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_READ)(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                           VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_WRITE)(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                            VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_FLUSH)(EFI_BLOCK_IO_PROTOCOL* This);

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA* Media;
  EFI_BLOCK_RESET Reset;
  EFI_BLOCK_READ ReadBlocks;
  EFI_BLOCK_WRITE WriteBlocks;
  EFI_BLOCK_FLUSH FlushBlocks;
};
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48 && __builtin_offsetof(EFI_BLOCK_IO_PROTOCOL, Media) == 8 &&
                  __builtin_offsetof(EFI_BLOCK_IO_PROTOCOL, FlushBlocks) == 40,
              "EFI_BLOCK_IO_PROTOCOL layout");
