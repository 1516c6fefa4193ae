// An emulated PCI controller: a handle with a device path and EFI_PCI_IO_PROTOCOL whose
// Attributes member answers the Get operation from a setting, or fails with a set status, and
// whose RomImage and RomSize describe the device's ROM (none until SetRom).
// Every other member records its call and answers EFI_UNSUPPORTED. All calls are recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/PciIo.h"
#include "host/dxe/Platform.h"

namespace host {

class PciDevice {
 public:
  // Installs the device path and the protocol at once.
  PciDevice(Platform& Owner, std::vector<uint8_t> DevicePath, uint64_t Attributes,
            EFI_STATUS AttributesStatus = EFI_SUCCESS);
  PciDevice(const PciDevice&) = delete;
  PciDevice& operator=(const PciDevice&) = delete;

  void SetAttributes(uint64_t Attributes, EFI_STATUS Status = EFI_SUCCESS) {
    Attributes_ = Attributes;
    AttributesStatus_ = Status;
  }
  // The device's ROM image: RomImage points at a copy of Rom that lives as long as the device
  // (empty: no ROM, RomImage null and RomSize 0).
  void SetRom(std::vector<uint8_t> Rom);
  const uint8_t* RomImage() const { return Rom_.empty() ? nullptr : Rom_.data(); }
  EFI_HANDLE Handle() const { return Handle_; }
  EFI_PCI_IO_PROTOCOL* Protocol() { return &Record_.Protocol; }
  // Member calls in order ("Attributes(Get)", "Pci.Read", ...).
  const std::vector<std::string>& Calls() const { return Calls_; }

 private:
  struct PciRecord {
    EFI_PCI_IO_PROTOCOL Protocol;
    PciDevice* Owner;
  };
  friend struct PciStubs;
  static PciDevice* From(const EFI_PCI_IO_PROTOCOL* This);

  PciRecord Record_;
  EFI_HANDLE Handle_ = nullptr;
  uint64_t Attributes_;
  EFI_STATUS AttributesStatus_;
  std::vector<std::string> Calls_;
  std::vector<uint8_t> Rom_;
};

}  // namespace host
