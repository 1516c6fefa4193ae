/*
 * Builds little-endian byte images from region records. A record goes through RegionRecord first;
 * RegionSection and RegionBlock then wrap finished records behind their own headers and refuse a
 * record that is not 40 bytes. The PutU helpers write into buffers that already have their final
 * size.
 */
#include "host/devices/RegionListData.h"

#include <cstring>
#include <stdexcept>

namespace host {

void PutU16(Bytes& To, size_t Offset, uint16_t Value) {
  // at() throws std::out_of_range past the end, so the buffer must already cover the field. 0x1234
  // is stored as 34 12.
  for (size_t I = 0; I < 2; I++) To.at(Offset + I) = static_cast<uint8_t>(Value >> (8 * I));
}
void PutU32(Bytes& To, size_t Offset, uint32_t Value) {
  for (size_t I = 0; I < 4; I++) To.at(Offset + I) = static_cast<uint8_t>(Value >> (8 * I));
}
void PutU64(Bytes& To, size_t Offset, uint64_t Value) {
  for (size_t I = 0; I < 8; I++) To.at(Offset + I) = static_cast<uint8_t>(Value >> (8 * I));
}

Bytes RegionRecord(const EFI_GUID& Name, uint64_t Base, uint32_t Size, uint32_t Attributes) {
  Bytes Record(40, 0);
  PutU32(Record, 0, Name.Data1);
  PutU16(Record, 4, Name.Data2);
  PutU16(Record, 6, Name.Data3);
  std::memcpy(Record.data() + 8, Name.Data4, 8);
  PutU64(Record, 16, Base);
  PutU32(Record, 24, 0x11111111);  // carried, not interpreted
  PutU32(Record, 28, Size);
  PutU32(Record, 32, 0x22222222);  // carried, not interpreted
  PutU32(Record, 36, Attributes);
  return Record;
}

Bytes RegionSection(const std::vector<Bytes>& Records, uint32_t ListInfo) {
  Bytes Section(32, 0);
  for (size_t I = 0; I < 16; I++) Section[I] = static_cast<uint8_t>(0xA0 + I);  // sub-type GUID, not examined
  Section[16] = 'R';
  Section[17] = 'O';
  Section[18] = 'M';
  Section[19] = 'L';
  PutU32(Section, 20, ListInfo);
  PutU32(Section, 24, 40);
  PutU32(Section, 28, static_cast<uint32_t>(Records.size()));
  for (const Bytes& Record : Records) {
    if (Record.size() != 40) throw std::invalid_argument("region records are 40 bytes");
    Section.insert(Section.end(), Record.begin(), Record.end());
  }
  return Section;
}

Bytes RegionBlock(const std::vector<Bytes>& Records, uint32_t ListInfo) {
  const size_t Length = 40 + 48 * Records.size();
  // HobLength is a 16-bit field: 1364 records give 65512 bytes and fit, 1365 give 65560 and do
  // not.
  if (Length > 0xFFFF) throw std::invalid_argument("too many records for a HOB");
  Bytes Block(Length, 0);
  PutU16(Block, 0, 4);
  PutU16(Block, 2, static_cast<uint16_t>(Length));
  PutU32(Block, 8, REGION_LIST_BLOCK_GUID.Data1);
  PutU16(Block, 12, REGION_LIST_BLOCK_GUID.Data2);
  PutU16(Block, 14, REGION_LIST_BLOCK_GUID.Data3);
  std::memcpy(Block.data() + 16, REGION_LIST_BLOCK_GUID.Data4, 8);
  PutU32(Block, 24, ListInfo);
  PutU32(Block, 28, 40);
  PutU64(Block, 32, 48);
  for (size_t I = 0; I < Records.size(); I++) {
    if (Records[I].size() != 40) throw std::invalid_argument("region records are 40 bytes");
    // Offsets count from the start of the block. Entry 1 begins at 88 and its record at 96, after
    // the 4-byte offset and 4 zero bytes.
    const size_t Entry = 40 + 48 * I;
    PutU32(Block, Entry, static_cast<uint32_t>(Entry));
    std::memcpy(Block.data() + Entry + 8, Records[I].data(), 40);
  }
  return Block;
}

}  // namespace host
