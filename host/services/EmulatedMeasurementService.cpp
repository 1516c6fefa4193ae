#include "host/services/EmulatedMeasurementService.h"

#include <stdexcept>

namespace host {

namespace {

EmulatedMeasurementService* gCurrentMeasurement = nullptr;

}  // namespace

EmulatedMeasurementService::EmulatedMeasurementService(Platform& Owner, bool InstallNow)
    : protocol_{MeasureImage, ReservedMember, MeasureDisk},
      installation_(Owner, MEASUREMENT_SERVICE_PROTOCOL_GUID, &protocol_) {
  if (gCurrentMeasurement != nullptr) throw std::logic_error("a measurement service already exists");
  gCurrentMeasurement = this;
  if (InstallNow) {
    try {
      Install();
    } catch (...) {
      gCurrentMeasurement = nullptr;
      throw;
    }
  }
}

EmulatedMeasurementService::~EmulatedMeasurementService() { gCurrentMeasurement = nullptr; }

// No exception may travel back into the driver from any member.
EFI_STATUS EFIAPI EmulatedMeasurementService::MeasureImage(UINT32 Flags, EFI_PHYSICAL_ADDRESS ImageAddress,
                                                           UINT64 ImageSize, UINT64 PreferredBase, UINT16 Subsystem,
                                                           UINT32 Reserved,
                                                           const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  EmulatedMeasurementService* Service = gCurrentMeasurement;
  if (Service == nullptr) return EFI_NOT_READY;
  try {
    MEASURED_IMAGE Call;
    Call.Flags = Flags;
    Call.ImageAddress = ImageAddress;
    Call.ImageSize = ImageSize;
    Call.PreferredBase = PreferredBase;
    Call.Subsystem = Subsystem;
    Call.Reserved = Reserved;
    Call.Path = RecordPath(DevicePath);
    Call.CallMark = Service->installation_.Owner().Calls().size();
    Service->images_.push_back(Call);
    Service->calls_.emplace_back("MeasureImage");
  } catch (...) {
    return EFI_DEVICE_ERROR;
  }
  return Service->image_answer_;
}

EFI_STATUS EFIAPI EmulatedMeasurementService::ReservedMember() {
  EmulatedMeasurementService* Service = gCurrentMeasurement;
  if (Service == nullptr) return EFI_NOT_READY;
  try {
    Service->calls_.emplace_back("Reserved");
  } catch (...) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI EmulatedMeasurementService::MeasureDisk(const EFI_DEVICE_PATH_PROTOCOL* DiskDevicePath) {
  EmulatedMeasurementService* Service = gCurrentMeasurement;
  if (Service == nullptr) return EFI_NOT_READY;
  try {
    MEASURED_DISK Call;
    Call.Path = RecordPath(DiskDevicePath);
    Call.CallMark = Service->installation_.Owner().Calls().size();
    auto Found = Service->disk_answers_.find(Call.Path.Bytes);
    Call.Answer = Found != Service->disk_answers_.end() ? Found->second : Service->default_disk_answer_;
    Service->disks_.push_back(Call);
    Service->calls_.emplace_back("MeasureDisk");
    return Call.Answer;
  } catch (...) {
    return EFI_DEVICE_ERROR;
  }
}

}  // namespace host
