/*
 * Encodes device path nodes into one growing byte vector. The typed methods lay out a payload and
 * hand it to Node, which puts the header in front and returns the builder for chaining. Build
 * works on a copy, so a builder can be extended after a path was taken from it.
 */
#include "host/dxe/DevicePathBuilder.h"

#include <cstring>
#include <stdexcept>

namespace host {

namespace {

void PutLe(std::vector<uint8_t>& Out, uint64_t Value, size_t Bytes) {
  for (size_t I = 0; I < Bytes; I++) {
    Out.push_back(static_cast<uint8_t>(Value >> (8 * I)));
  }
}

// Copies the GUID as it lies in memory, which is the device path encoding on a little-endian host.
void PutGuid(std::vector<uint8_t>& Out, const EFI_GUID& Guid) {
  const auto* Bytes = reinterpret_cast<const uint8_t*>(&Guid);
  Out.insert(Out.end(), Bytes, Bytes + sizeof(EFI_GUID));
}

}  // namespace

DevicePathBuilder& DevicePathBuilder::Node(uint8_t Type, uint8_t SubType, std::span<const uint8_t> Payload) {
  size_t Length = sizeof(EFI_DEVICE_PATH_PROTOCOL) + Payload.size();
  // Tested before the first push_back, so a refused node leaves the bytes built so far unchanged.
  if (Length > 0xFFFF) {
    throw std::length_error("a device path node holds at most 65535 bytes");
  }
  Bytes_.push_back(Type);
  Bytes_.push_back(SubType);
  PutLe(Bytes_, Length, 2);
  Bytes_.insert(Bytes_.end(), Payload.begin(), Payload.end());
  return *this;
}

DevicePathBuilder& DevicePathBuilder::Pci(uint8_t Function, uint8_t Device) {
  // The function number comes before the device number in a PCI node. With its 2-byte payload the
  // node has Length 6.
  const uint8_t Payload[] = {Function, Device};
  return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, Payload);
}

DevicePathBuilder& DevicePathBuilder::MemoryMapped(uint32_t MemoryType, uint64_t StartingAddress,
                                                   uint64_t EndingAddress) {
  std::vector<uint8_t> Payload;
  PutLe(Payload, MemoryType, 4);
  PutLe(Payload, StartingAddress, 8);
  PutLe(Payload, EndingAddress, 8);
  return Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, Payload);
}

DevicePathBuilder& DevicePathBuilder::HardDrive(uint32_t PartitionNumber, uint64_t PartitionStart,
                                                uint64_t PartitionSize, const EFI_GUID& PartitionSignature) {
  std::vector<uint8_t> Payload;
  PutLe(Payload, PartitionNumber, 4);
  PutLe(Payload, PartitionStart, 8);
  PutLe(Payload, PartitionSize, 8);
  PutGuid(Payload, PartitionSignature);
  // These two bytes complete a 38-byte payload (4 + 8 + 8 + 16 + 1 + 1), so the node has Length
  // 42.
  Payload.push_back(2);  // GPT
  Payload.push_back(2);  // GUID signature
  return Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, Payload);
}

DevicePathBuilder& DevicePathBuilder::FvVolume(const EFI_GUID& VolumeName) {
  std::vector<uint8_t> Payload;
  PutGuid(Payload, VolumeName);
  return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, Payload);
}

DevicePathBuilder& DevicePathBuilder::FvFile(const EFI_GUID& FileName) {
  std::vector<uint8_t> Payload;
  PutGuid(Payload, FileName);
  return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, Payload);
}

DevicePathBuilder& DevicePathBuilder::FilePath(std::u16string_view Path) {
  std::vector<uint8_t> Payload;
  for (char16_t C : Path) {
    PutLe(Payload, C, 2);
  }
  // The terminating null belongs to the payload: a two-character path takes 6 bytes and gives
  // Length 10.
  PutLe(Payload, 0, 2);
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Payload);
}

DevicePathBuilder& DevicePathBuilder::Vendor(uint8_t Type, const EFI_GUID& VendorGuid, std::span<const uint8_t> Data) {
  std::vector<uint8_t> Payload;
  PutGuid(Payload, VendorGuid);
  Payload.insert(Payload.end(), Data.begin(), Data.end());
  constexpr uint8_t MessagingVendorSubType = 10;
  // The vendor subtype depends on the node type; a Type that is neither media nor messaging gets
  // the hardware subtype.
  uint8_t SubType = Type == MEDIA_DEVICE_PATH       ? MEDIA_VENDOR_DP
                    : Type == MESSAGING_DEVICE_PATH ? MessagingVendorSubType
                                                    : HW_VENDOR_DP;
  return Node(Type, SubType, Payload);
}

DevicePathBuilder& DevicePathBuilder::EndInstance() {
  return Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE);
}

// Joins the nodes alone; no End Entire node comes along, so the result can still be extended.
DevicePathBuilder& DevicePathBuilder::Append(const DevicePathBuilder& Other) {
  Bytes_.insert(Bytes_.end(), Other.Bytes_.begin(), Other.Bytes_.end());
  return *this;
}

std::vector<uint8_t> DevicePathBuilder::Build() const {
  std::vector<uint8_t> Path = Bytes_;
  const uint8_t End[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  Path.insert(Path.end(), End, End + sizeof(End));
  return Path;
}

}  // namespace host
