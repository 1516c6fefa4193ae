// The firmware region list: loaded once at start-up from the configuration table, the GUID
// HOB or the "ROML" section of a firmware file (first source that has a well-formed list
// wins), republished as a configuration table when it came from the HOB, then read-only.
// Lookups answer null when nothing matches or the list is empty; loading reports nothing.
// Caveats: a configuration table or HOB is trusted to hold the HobLength bytes it declares;
// only the fields the lookups use are interpreted. Records may be unaligned: read them through
// the Region* accessors.
#pragma once
#include "Uefi.h"
#include "lib/Cursor.h"

// The GUID of the HOB and of the configuration table that carry the list.
inline constexpr EFI_GUID REGION_LIST_GUID = {
    0x00781CA1, 0x5DE3, 0x405F, {0xAB, 0xB8, 0x37, 0x9C, 0x3C, 0x07, 0x69, 0x84}};
// The firmware file whose freeform section holds the list in its "ROML" form.
inline constexpr EFI_GUID REGION_LIST_FILE_GUID = {
    0xC91C3C17, 0xFC74, 0x46E5, {0xBD, 0xBE, 0x6F, 0x48, 0x6A, 0x5A, 0x9F, 0x3C}};

constexpr UINT32 REGION_ATTR_TRUSTED = 0x00000200;
// "ROML" as a little-endian u32.
constexpr UINT32 REGION_SECTION_SIGNATURE = 0x4C4D4F52;

typedef struct {
  EFI_GUID Name;
  UINT64 Base;
  UINT32 Reserved1;
  UINT32 Size;
  UINT32 Reserved2;
  UINT32 Attributes;
} FIRMWARE_REGION_RECORD;
static_assert(sizeof(FIRMWARE_REGION_RECORD) == 40, "FIRMWARE_REGION_RECORD size");
static_assert(__builtin_offsetof(FIRMWARE_REGION_RECORD, Base) == 16 &&
                  __builtin_offsetof(FIRMWARE_REGION_RECORD, Size) == 28 &&
                  __builtin_offsetof(FIRMWARE_REGION_RECORD, Attributes) == 36,
              "FIRMWARE_REGION_RECORD offsets");

// The HOB-shaped container (REGION_LIST_BLOCK): a GUID extension HOB header, then ListInfo,
// RecordSize and the 64-bit EntryStride, then entries {u32 EntryOffset, u32 0, record}.
constexpr UINT32 REGION_BLOCK_HEADER_SIZE = 40;
constexpr UINT32 REGION_BLOCK_LIST_INFO_OFFSET = 24;
constexpr UINT32 REGION_BLOCK_RECORD_SIZE_OFFSET = 28;
constexpr UINT32 REGION_BLOCK_ENTRY_STRIDE_OFFSET = 32;
constexpr UINT32 REGION_BLOCK_ENTRY_STRIDE = 48;
constexpr UINT32 REGION_ENTRY_RECORD_OFFSET = 8;

// The section form (REGION_LIST_SECTION): sub-type GUID, "ROML", ListInfo, RecordSize,
// RecordCount, then the records back to back.
constexpr UINT32 REGION_SECTION_SIGNATURE_OFFSET = 16;
constexpr UINT32 REGION_SECTION_LIST_INFO_OFFSET = 20;
constexpr UINT32 REGION_SECTION_RECORD_SIZE_OFFSET = 24;
constexpr UINT32 REGION_SECTION_RECORD_COUNT_OFFSET = 28;
constexpr UINT32 REGION_SECTION_HEADER_SIZE = 32;
// The largest count whose built block length, 40 + 48 * count, fits the 16-bit HobLength.
constexpr UINT32 REGION_SECTION_MAX_RECORDS = 1364;

// The packed list: records back to back, RegionRecordSize bytes apart, in block order.
typedef struct {
  UINT8* RegionArray;  // null when there is no list
  UINT8* RegionArrayEnd;
  UINT32 RegionRecordSize;
} FIRMWARE_REGION_LIST;

VOID LoadFirmwareRegionList();
// A new HOB-shaped block (boot-services pool, never freed) built from the "ROML" section.
// EFI_NOT_FOUND for a missing or malformed section, EFI_OUT_OF_RESOURCES when no pool.
[[nodiscard]] EFI_STATUS BuildRegionBlockFromSection(VOID** Block);
// The section from the driver's own volume first, then from every other volume in handle
// order. The caller frees *Buffer with FreePool.
[[nodiscard]] EFI_STATUS ReadRegionSection(VOID** Buffer, UINTN* Size);
[[nodiscard]] EFI_STATUS ReadRegionSectionFromVolume(EFI_HANDLE VolumeHandle, VOID** Buffer, UINTN* Size);
// The device handle the driver image was loaded from, or null.
EFI_HANDLE GetOwnVolumeHandle();

const FIRMWARE_REGION_RECORD* FindRegionByName(const EFI_GUID* Name);
// The first region with Base <= Address < Base + Size; a region of size 0 holds nothing.
const FIRMWARE_REGION_RECORD* FindRegionByAddress(UINT64 Address);

inline UINT64 RegionBase(const FIRMWARE_REGION_RECORD* Record) {
  return LoadU64Le(reinterpret_cast<const UINT8*>(Record) + __builtin_offsetof(FIRMWARE_REGION_RECORD, Base));
}
inline UINT32 RegionSize(const FIRMWARE_REGION_RECORD* Record) {
  return LoadU32Le(reinterpret_cast<const UINT8*>(Record) + __builtin_offsetof(FIRMWARE_REGION_RECORD, Size));
}
inline UINT32 RegionAttributes(const FIRMWARE_REGION_RECORD* Record) {
  return LoadU32Le(reinterpret_cast<const UINT8*>(Record) + __builtin_offsetof(FIRMWARE_REGION_RECORD, Attributes));
}
