// Builds device paths node by node for tests and host devices. Build() appends the End Entire
// node; Nodes() gives the nodes alone, so paths can be joined or cut into malformed ones.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "DevicePath.h"

namespace host {

class DevicePathBuilder {
 public:
  // A node with the given payload; Length counts the 4-byte header.
  DevicePathBuilder& Node(uint8_t Type, uint8_t SubType, std::span<const uint8_t> Payload = {});
  DevicePathBuilder& Pci(uint8_t Function, uint8_t Device);
  DevicePathBuilder& MemoryMapped(uint32_t MemoryType, uint64_t StartingAddress, uint64_t EndingAddress);
  DevicePathBuilder& FvVolume(const EFI_GUID& VolumeName);
  DevicePathBuilder& FvFile(const EFI_GUID& FileName);
  DevicePathBuilder& FilePath(std::u16string_view Path);
  // A GPT partition (MBR type 2, GUID signature type 2).
  DevicePathBuilder& HardDrive(uint32_t PartitionNumber, uint64_t PartitionStart, uint64_t PartitionSize,
                               const EFI_GUID& PartitionSignature);
  DevicePathBuilder& Vendor(uint8_t Type, const EFI_GUID& VendorGuid, std::span<const uint8_t> Data = {});
  DevicePathBuilder& EndInstance();
  DevicePathBuilder& Append(const DevicePathBuilder& Other);

  std::vector<uint8_t> Build() const;
  const std::vector<uint8_t>& Nodes() const { return Bytes_; }

 private:
  std::vector<uint8_t> Bytes_;
};

}  // namespace host
