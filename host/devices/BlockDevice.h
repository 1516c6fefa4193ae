// An emulated block device: a handle with a device path, a media record and
// EFI_BLOCK_IO_PROTOCOL, EFI_BLOCK_IO2_PROTOCOL or both over that record. No member moves
// data: each records its call and answers EFI_UNSUPPORTED; the driver reads only the media.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/BlockIo.h"
#include "Protocol/BlockIo2.h"
#include "host/dxe/Platform.h"

namespace host {

class BlockDevice {
 public:
  struct Options {
    std::vector<uint8_t> DevicePath;  // End node included
    bool Removable = false;
    bool BlockIo = true;
    bool BlockIo2 = false;
  };
  // Installs the device path and the chosen protocols at once.
  BlockDevice(Platform& Owner, Options Settings);
  BlockDevice(const BlockDevice&) = delete;
  BlockDevice& operator=(const BlockDevice&) = delete;

  EFI_HANDLE Handle() const { return Handle_; }
  EFI_BLOCK_IO_MEDIA& Media() { return Media_; }
  const std::vector<std::string>& Calls() const { return Calls_; }

 private:
  struct IoRecord {
    EFI_BLOCK_IO_PROTOCOL Protocol;
    BlockDevice* Owner;
  };
  struct Io2Record {
    EFI_BLOCK_IO2_PROTOCOL Protocol;
    BlockDevice* Owner;
  };
  friend struct BlockStubs;

  EFI_BLOCK_IO_MEDIA Media_;
  IoRecord Io_;
  Io2Record Io2_;
  EFI_HANDLE Handle_ = nullptr;
  std::vector<std::string> Calls_;
};

}  // namespace host
