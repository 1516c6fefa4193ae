// PI hand-off block headers (PI standard, volume 3) for x86-64.
// Every HOB starts with the generic header; HobLength counts the whole HOB.
#pragma once
#include "UefiBaseType.h"

// Describes a hand-off block list that is walked in place: a reader takes HobType from the generic
// header, views the block as the matching record and steps on by HobLength until it meets the
// end-of-list type. Types without a record of their own here can still be stepped over by that
// length. The asserts fix each record's size, since producer and consumer share only these byte
// layouts.
constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
constexpr UINT16 EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
constexpr UINT16 EFI_HOB_TYPE_FV = 0x0005;
constexpr UINT16 EFI_HOB_TYPE_CPU = 0x0006;
constexpr UINT16 EFI_HOB_TYPE_MEMORY_POOL = 0x0007;
constexpr UINT16 EFI_HOB_TYPE_FV2 = 0x0009;
constexpr UINT16 EFI_HOB_TYPE_LOAD_PEIM_UNUSED = 0x000A;
constexpr UINT16 EFI_HOB_TYPE_UEFI_CAPSULE = 0x000B;
constexpr UINT16 EFI_HOB_TYPE_FV3 = 0x000C;
constexpr UINT16 EFI_HOB_TYPE_UNUSED = 0xFFFE;
constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

typedef struct {
  UINT16 HobType;
  // The next block starts at this block's address plus HobLength, so a walk must refuse values
  // below 8; zero would keep it on the same block forever.
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "EFI_HOB_GENERIC_HEADER size");

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56, "EFI_HOB_HANDOFF_INFO_TABLE size");

// A GUID extension HOB: the header, the name GUID, then the data.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  // The data starts at offset 24 and its size is HobLength - 24: a HobLength of 40 leaves 16
  // bytes. That can include padding, because blocks are sized in multiples of 8.
  EFI_GUID Name;
} EFI_HOB_GUID_TYPE;
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24 && __builtin_offsetof(EFI_HOB_GUID_TYPE, Name) == 8,
              "EFI_HOB_GUID_TYPE layout");

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
} EFI_HOB_FIRMWARE_VOLUME;
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME) == 24, "EFI_HOB_FIRMWARE_VOLUME size");

// The first 24 bytes match EFI_HOB_FIRMWARE_VOLUME, so BaseAddress and Length sit at the same
// offsets in all three volume records.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GUID FvName;
  EFI_GUID FileName;
} EFI_HOB_FIRMWARE_VOLUME2;
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME2) == 56, "EFI_HOB_FIRMWARE_VOLUME2 size");
static_assert(__builtin_offsetof(EFI_HOB_FIRMWARE_VOLUME2, BaseAddress) == 8 &&
                  __builtin_offsetof(EFI_HOB_FIRMWARE_VOLUME2, Length) == 16 &&
                  __builtin_offsetof(EFI_HOB_FIRMWARE_VOLUME2, FvName) == 24 &&
                  __builtin_offsetof(EFI_HOB_FIRMWARE_VOLUME2, FileName) == 40,
              "EFI_HOB_FIRMWARE_VOLUME2 offsets");

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT32 AuthenticationStatus;
  // One byte at offset 28; three padding bytes follow before FvName at 32. The two names below
  // have meaning only when this is TRUE.
  BOOLEAN ExtractedFv;
  EFI_GUID FvName;
  EFI_GUID FileName;
} EFI_HOB_FIRMWARE_VOLUME3;
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME3) == 64, "EFI_HOB_FIRMWARE_VOLUME3 size");
static_assert(__builtin_offsetof(EFI_HOB_FIRMWARE_VOLUME3, AuthenticationStatus) == 24 &&
                  __builtin_offsetof(EFI_HOB_FIRMWARE_VOLUME3, ExtractedFv) == 28 &&
                  __builtin_offsetof(EFI_HOB_FIRMWARE_VOLUME3, FvName) == 32 &&
                  __builtin_offsetof(EFI_HOB_FIRMWARE_VOLUME3, FileName) == 48,
              "EFI_HOB_FIRMWARE_VOLUME3 offsets");
