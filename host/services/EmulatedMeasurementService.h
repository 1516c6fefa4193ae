// A recording measurement service: keeps every MeasureImage call (all seven arguments, the path
// decoded) and every MeasureDisk call (the disk path decoded, with the Length left in its End
// node), in order. MeasureDisk answers what SetDiskAnswer chose for that disk path, else the
// default answer; MeasureImage answers SetImageAnswer's status.
// Installed at construction unless asked not to; Install and Uninstall work at any point.
// Caller guarantees: at most one exists at a time; it is destroyed before its platform.
// Caveats: the driver keeps the interface it found, so calls still arrive after Uninstall.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Protocol/MeasurementService.h"
#include "host/dxe/Platform.h"
#include "host/services/RecordedPath.h"
#include "host/services/ServiceInstallation.h"

namespace host {

struct MEASURED_IMAGE {
  uint32_t Flags = 0;
  uint64_t ImageAddress = 0;
  uint64_t ImageSize = 0;
  uint64_t PreferredBase = 0;
  uint16_t Subsystem = 0;
  uint32_t Reserved = 0;
  RECORDED_PATH Path;
  size_t CallMark = 0;  // platform service calls made before this one
};

struct MEASURED_DISK {
  RECORDED_PATH Path;
  EFI_STATUS Answer = EFI_SUCCESS;
  size_t CallMark = 0;
};

class EmulatedMeasurementService {
 public:
  explicit EmulatedMeasurementService(Platform& Owner, bool InstallNow = true);
  ~EmulatedMeasurementService();
  EmulatedMeasurementService(const EmulatedMeasurementService&) = delete;
  EmulatedMeasurementService& operator=(const EmulatedMeasurementService&) = delete;

  void Install() { installation_.Install(); }
  void Uninstall() { installation_.Uninstall(); }
  ServiceInstallation& Installation() { return installation_; }
  MEASUREMENT_SERVICE_PROTOCOL* Interface() { return &protocol_; }

  // DiskPath is a built path (End node included).
  void SetDiskAnswer(const std::vector<uint8_t>& DiskPath, EFI_STATUS Answer) { disk_answers_[DiskPath] = Answer; }
  void SetDefaultDiskAnswer(EFI_STATUS Answer) { default_disk_answer_ = Answer; }
  void SetImageAnswer(EFI_STATUS Answer) { image_answer_ = Answer; }

  const std::vector<MEASURED_IMAGE>& Images() const { return images_; }
  const std::vector<MEASURED_DISK>& Disks() const { return disks_; }
  // Member names in call order: "MeasureImage", "MeasureDisk", "Reserved".
  const std::vector<std::string>& Calls() const { return calls_; }

 private:
  static EFI_STATUS EFIAPI MeasureImage(UINT32 Flags, EFI_PHYSICAL_ADDRESS ImageAddress, UINT64 ImageSize,
                                        UINT64 PreferredBase, UINT16 Subsystem, UINT32 Reserved,
                                        const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
  static EFI_STATUS EFIAPI ReservedMember();
  static EFI_STATUS EFIAPI MeasureDisk(const EFI_DEVICE_PATH_PROTOCOL* DiskDevicePath);

  MEASUREMENT_SERVICE_PROTOCOL protocol_;
  ServiceInstallation installation_;
  std::map<std::vector<uint8_t>, EFI_STATUS> disk_answers_;
  EFI_STATUS default_disk_answer_ = EFI_SUCCESS;
  EFI_STATUS image_answer_ = EFI_SUCCESS;
  std::vector<MEASURED_IMAGE> images_;
  std::vector<MEASURED_DISK> disks_;
  std::vector<std::string> calls_;
};

}  // namespace host
