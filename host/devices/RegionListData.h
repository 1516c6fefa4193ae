// Firmware region lists as the platform hands them over: 40-byte region records, the "ROML"
// freeform section data of the region list file, and the HOB-shaped block that is both the
// GUID extension HOB and the configuration table. Byte layouts are built field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "UefiBaseType.h"

namespace host {

inline constexpr EFI_GUID REGION_LIST_BLOCK_GUID = {
    0x00781CA1, 0x5DE3, 0x405F, {0xAB, 0xB8, 0x37, 0x9C, 0x3C, 0x07, 0x69, 0x84}};
inline constexpr EFI_GUID REGION_LIST_FILE = {
    0xC91C3C17, 0xFC74, 0x46E5, {0xBD, 0xBE, 0x6F, 0x48, 0x6A, 0x5A, 0x9F, 0x3C}};
constexpr uint32_t REGION_TRUSTED = 0x00000200;

using Bytes = std::vector<uint8_t>;

Bytes RegionRecord(const EFI_GUID& Name, uint64_t Base, uint32_t Size, uint32_t Attributes);
// Sub-type GUID, "ROML", ListInfo, RecordSize 40, RecordCount, the records back to back.
Bytes RegionSection(const std::vector<Bytes>& Records, uint32_t ListInfo = 0);
// HobType 4, HobLength 40 + 48 * count, the list GUID, ListInfo, RecordSize 40, stride 48,
// entries {offset, 0, record}. The GUID HOB's data is this block after its 24-byte header.
Bytes RegionBlock(const std::vector<Bytes>& Records, uint32_t ListInfo = 0);

void PutU16(Bytes& To, size_t Offset, uint16_t Value);
void PutU32(Bytes& To, size_t Offset, uint32_t Value);
void PutU64(Bytes& To, size_t Offset, uint64_t Value);

}  // namespace host
