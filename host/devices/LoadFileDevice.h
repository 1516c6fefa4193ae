// An emulated load-file device: a handle with a device path and EFI_LOAD_FILE_PROTOCOL that
// hands out one file's bytes (EFI_BUFFER_TOO_SMALL with the size when the buffer is short).
// Every call is recorded with the BootPolicy it came with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/LoadFile.h"
#include "host/dxe/Platform.h"

namespace host {

class LoadFileDevice {
 public:
  // Installs the device path and the protocol at once.
  LoadFileDevice(Platform& Owner, std::vector<uint8_t> DevicePath, std::vector<uint8_t> File = {});
  LoadFileDevice(const LoadFileDevice&) = delete;
  LoadFileDevice& operator=(const LoadFileDevice&) = delete;

  EFI_HANDLE Handle() const { return Handle_; }
  const std::vector<std::string>& Calls() const { return Calls_; }

 private:
  struct LoadFileRecord {
    EFI_LOAD_FILE_PROTOCOL Protocol;
    LoadFileDevice* Owner;
  };
  static EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                    BOOLEAN BootPolicy, UINTN* BufferSize, VOID* Buffer);

  LoadFileRecord Record_;
  EFI_HANDLE Handle_ = nullptr;
  std::vector<uint8_t> File_;
  std::vector<std::string> Calls_;
};

}  // namespace host
