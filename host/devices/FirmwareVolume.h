// An emulated firmware volume: a handle with a device path, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL
// (physical address of a volume header in memory, parent handle) and, once Install() runs,
// EFI_FIRMWARE_VOLUME2_PROTOCOL whose ReadSection serves the sections added to it.
// ReadSection answers EFI_NOT_FOUND for a missing file or section and allocates the buffer from
// pool when *Buffer is null; a failing call may be set to leave a stale non-null *Buffer and a
// size behind (PI promises nothing about them on failure). Members the driver never calls
// answer EFI_UNSUPPORTED. Every call of every member is recorded by name. The device must
// outlive the boot's last call into it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PiFirmwareVolume.h"
#include "Protocol/FirmwareVolume2.h"
#include "Protocol/FirmwareVolumeBlock2.h"
#include "host/dxe/Platform.h"

namespace host {

class FirmwareVolume {
 public:
  struct Options {
    // The handle's device path, End node included; empty: the handle carries no device path.
    std::vector<uint8_t> DevicePath;
    // true: DevicePath is installed exactly as given, unchecked (for malformed paths).
    bool RawDevicePath = false;
    EFI_HANDLE ParentHandle = nullptr;
    uint64_t FvLength = 0x10000;
    // false: the memory at the physical address holds zeros instead of a volume header.
    bool WriteHeader = true;
    bool BlockProtocol = true;
    EFI_STATUS PhysicalAddressStatus = EFI_SUCCESS;
    // true: every failing ReadSection leaves StaleBuffer() in *Buffer and StaleSize in
    // *BufferSize, as a volume that wrote them before it found out it would fail.
    bool StaleOutputsOnFailure = false;
  };
  static constexpr size_t StaleSize = 64;

  // Creates the handle with the device path and the block protocol; FV2 comes with Install().
  FirmwareVolume(Platform& Owner, Options Settings);
  FirmwareVolume(const FirmwareVolume&) = delete;
  FirmwareVolume& operator=(const FirmwareVolume&) = delete;

  // ReadSection(File, Type, n) finds the n-th added section of Type (any type for
  // EFI_SECTION_ALL) in File.
  FirmwareVolume& AddSection(const EFI_GUID& File, EFI_SECTION_TYPE Type, std::vector<uint8_t> Data);
  // Replaces the first section of Type in File (instance 0) with Data, or adds it.
  FirmwareVolume& SetSection(const EFI_GUID& File, EFI_SECTION_TYPE Type, std::vector<uint8_t> Data);
  // Installs EFI_FIRMWARE_VOLUME2_PROTOCOL on the handle; notifications on it run as they would.
  void Install();
  bool Installed() const { return Installed_; }
  // Uninstalls every protocol of the volume (FV2 when installed, the block protocol, the device
  // path), so the platform frees its handle, as when a volume goes away. Handle() keeps the
  // old value.
  void Remove();
  // Every later ReadSection answers Status (EFI_SUCCESS: serve the sections again).
  void FailReadSection(EFI_STATUS Status) { ReadSectionStatus_ = Status; }
  // What a failing call leaves behind with StaleOutputsOnFailure: a host block of StaleSize
  // bytes of 0x5A, never pool; a caller that writes into it or frees it is caught.
  const uint8_t* StaleBuffer() const { return Stale_; }
  // ReadSection calls that came with a non-null *Buffer (a caller-supplied buffer).
  size_t CallerBufferReads() const { return CallerBufferReads_; }

  EFI_HANDLE Handle() const { return Handle_; }
  // Where the volume header lies (the block protocol's physical address).
  EFI_PHYSICAL_ADDRESS Address() const;
  uint64_t FvLength() const { return Settings_.FvLength; }
  // The header in memory, for named mutations (signature, length).
  EFI_FIRMWARE_VOLUME_HEADER* Header() { return Header_; }
  void SetParentHandle(EFI_HANDLE Parent) { Fvb_.Protocol.ParentHandle = Parent; }

  EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv2Protocol() { return &Fv2_.Protocol; }
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* BlockProtocol() { return &Fvb_.Protocol; }

  // Member calls in order ("ReadSection", "GetPhysicalAddress", ...).
  const std::vector<std::string>& Calls() const { return Calls_; }
  size_t CallCount(const std::string& Member) const;

 private:
  struct Fv2Record {
    EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;
    FirmwareVolume* Owner;
  };
  struct FvbRecord {
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL Protocol;
    FirmwareVolume* Owner;
  };
  struct Section {
    EFI_GUID File;
    EFI_SECTION_TYPE Type;
    std::vector<uint8_t> Data;
  };

  static FirmwareVolume* From(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This);
  static FirmwareVolume* From(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This);
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                       EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                       UINTN* BufferSize, UINT32* AuthenticationStatus);
  static EFI_STATUS EFIAPI GetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                              EFI_PHYSICAL_ADDRESS* Address);
  void Record(const char* Member) { Calls_.emplace_back(Member); }
  friend struct FirmwareVolumeStubs;

  Platform& Platform_;
  Options Settings_;
  EFI_HANDLE Handle_ = nullptr;
  EFI_FIRMWARE_VOLUME_HEADER* Header_ = nullptr;
  Fv2Record Fv2_;
  FvbRecord Fvb_;
  std::vector<Section> Sections_;
  std::vector<std::string> Calls_;
  bool Installed_ = false;
  EFI_STATUS ReadSectionStatus_ = EFI_SUCCESS;
  uint8_t* Stale_ = nullptr;
  size_t CallerBufferReads_ = 0;
};

}  // namespace host
