// EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL (PI standard, volume 3): block access to the
// storage of one firmware volume, its physical address and the handle of the volume it was
// extracted from. Every member in the standard's order.
#pragma once
#include "../PiFirmwareVolume.h"
#include "../UefiBaseType.h"

// Works below the file level: callers address a volume's storage by block number and byte offset,
// or get its base address and read the volume header there directly. Block numbers count from the
// start of the volume, not of the flash device. ParentHandle leads from an extracted volume to the
// one that contained it, so a caller can follow the chain outwards.
inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID = {
    0x8F644FA9, 0xE850, 0x4DB1, {0x9C, 0xE2, 0x0B, 0x44, 0x69, 0x8E, 0x8D, 0xA4}};

typedef struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_FVB_GET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                   EFI_FVB_ATTRIBUTES_2* Attributes);
typedef EFI_STATUS(EFIAPI* EFI_FVB_SET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                   EFI_FVB_ATTRIBUTES_2* Attributes);
// Applies to memory-mapped volumes only; others return an error, and Address must not be used
// then.
typedef EFI_STATUS(EFIAPI* EFI_FVB_GET_PHYSICAL_ADDRESS)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                         EFI_PHYSICAL_ADDRESS* Address);
// NumberOfBlocks counts the consecutive blocks from Lba on that share BlockSize, so adding it to
// Lba gives the start of the next run.
typedef EFI_STATUS(EFIAPI* EFI_FVB_GET_BLOCK_SIZE)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba,
                                                   UINTN* BlockSize, UINTN* NumberOfBlocks);
// *NumBytes is in and out. A read does not cross a block boundary: it stops at the end of the
// block and reports the shorter count.
typedef EFI_STATUS(EFIAPI* EFI_FVB_READ)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN Offset,
                                         UINTN* NumBytes, UINT8* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FVB_WRITE)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN Offset,
                                          UINTN* NumBytes, UINT8* Buffer);
// Takes (EFI_LBA, UINTN) pairs ended by EFI_LBA_LIST_TERMINATOR.
typedef EFI_STATUS(EFIAPI* EFI_FVB_ERASE_BLOCKS)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, ...);

// Must reach the variadic call as a 64-bit value. The arguments 2, 3 and this terminator, each 64
// bits wide, erase blocks 2, 3 and 4.
constexpr EFI_LBA EFI_LBA_LIST_TERMINATOR = 0xFFFFFFFFFFFFFFFFULL;

struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL {
  EFI_FVB_GET_ATTRIBUTES GetAttributes;
  EFI_FVB_SET_ATTRIBUTES SetAttributes;
  EFI_FVB_GET_PHYSICAL_ADDRESS GetPhysicalAddress;
  EFI_FVB_GET_BLOCK_SIZE GetBlockSize;
  EFI_FVB_READ Read;
  EFI_FVB_WRITE Write;
  EFI_FVB_ERASE_BLOCKS EraseBlocks;
  EFI_HANDLE ParentHandle;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL) == 64, "EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL size");
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, GetPhysicalAddress) == 16 &&
                  __builtin_offsetof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, EraseBlocks) == 48 &&
                  __builtin_offsetof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, ParentHandle) == 56,
              "EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL offsets");
