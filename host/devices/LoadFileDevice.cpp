/*
 * Keeps one file's bytes in the device and copies them out on request; the static protocol
 * function finds the device through the owner pointer stored right behind the protocol structure.
 */
#include "host/devices/LoadFileDevice.h"

#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace host {

LoadFileDevice::LoadFileDevice(Platform& Owner, std::vector<uint8_t> DevicePath, std::vector<uint8_t> File)
    : File_(std::move(File)) {
  Record_.Protocol.LoadFile = LoadFile;
  Record_.Owner = this;
  Handle_ = Owner.CreateDeviceHandle(DevicePath);
  if (EFI_ERROR(Owner.InstallProtocol(Handle_, EFI_LOAD_FILE_PROTOCOL_GUID, &Record_.Protocol))) {
    throw std::runtime_error("load file protocol install refused");
  }
}

EFI_STATUS EFIAPI LoadFileDevice::LoadFile(EFI_LOAD_FILE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                           BOOLEAN BootPolicy, UINTN* BufferSize, VOID* Buffer) {
  static_assert(std::is_standard_layout_v<LoadFileRecord>);
  LoadFileDevice* Self = reinterpret_cast<LoadFileRecord*>(This)->Owner;
  Self->Calls_.emplace_back(BootPolicy ? "LoadFile(boot)" : "LoadFile");
  if (FilePath == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A null Buffer is a size query, whatever *BufferSize holds. An empty file follows the same
  // rule: null still answers EFI_BUFFER_TOO_SMALL with size 0, while any non-null buffer succeeds
  // with 0 bytes.
  if (Buffer == nullptr || *BufferSize < Self->File_.size()) {
    *BufferSize = Self->File_.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Self->File_.data(), Self->File_.size());
  *BufferSize = Self->File_.size();
  return EFI_SUCCESS;
}

}  // namespace host
