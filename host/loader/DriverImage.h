// Starts one fresh copy of the driver for one boot, either the host-linked driver or the real
// ImageAuthDxe.efi mapped by a PE loader, behind one interface, so that a scenario is written
// once and run against both images.
// Failure: a file that is not an x86-64 boot-service driver, or whose relocations leave the
// image, throws ImageRefused (PeFile.h); starting the linked driver twice in one process, or
// any image twice, throws std::logic_error.
// Caller guarantees: the Platform passed to Start outlives every call into the driver, and
// the DriverImage outlives every pointer the driver handed out (protocols, notify functions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Protocol/LoadedImage.h"
#include "host/dxe/Platform.h"
#include "host/loader/PeFile.h"

namespace host {

enum class DriverKind { Linked, Efi };
const char* DriverKindName(DriverKind Kind);

class DriverImage {
 public:
  virtual ~DriverImage();
  DriverImage(const DriverImage&) = delete;
  DriverImage& operator=(const DriverImage&) = delete;

  DriverKind Kind() const { return kind_; }

  // Creates the image handle (with EFI_LOADED_IMAGE_PROTOCOL whose DeviceHandle is the volume
  // the driver came from), then calls the entry point with it and the platform's system
  // table. Returns the entry point's status. An image starts at most once.
  EFI_STATUS Start(Platform& Platform, EFI_HANDLE DeviceHandle = nullptr, EFI_DEVICE_PATH_PROTOCOL* FilePath = nullptr);

  bool Started() const { return started_; }
  // The platform handle the image was started with (it carries EFI_LOADED_IMAGE_PROTOCOL);
  // null before Start.
  EFI_HANDLE ImageHandle() const { return image_handle_; }
  // The mapped image (the whole SizeOfImage); null and 0 for the linked driver.
  const uint8_t* Base() const { return base_; }
  size_t Size() const { return size_; }

 protected:
  DriverImage(DriverKind Kind, uint8_t* Base, size_t Size, EFI_IMAGE_ENTRY_POINT Entry);
  // Called once, just before the entry point runs.
  virtual void BeforeStart() {}

 private:
  DriverKind kind_;
  uint8_t* base_;
  size_t size_;
  EFI_IMAGE_ENTRY_POINT entry_;
  bool started_ = false;
  EFI_HANDLE image_handle_ = nullptr;
};

// The driver library linked into this program. Its module state exists once per process, so
// only one linked driver may ever start in a process (CTest runs each test case on its own).
std::unique_ptr<DriverImage> LoadLinkedDriver();

// A fresh mapping of a PE32+ boot-service driver, relocated to a base the loader chooses.
std::unique_ptr<DriverImage> LoadEfiDriver(const std::vector<uint8_t>& File);
std::unique_ptr<DriverImage> LoadEfiDriverFile(const std::string& Path);

// The build's own ImageAuthDxe.efi (IMAGEAUTH_EFI in the environment overrides the path).
std::string BuiltDriverPath();
// A file the build made, by its path below the build folder ("bin/ImageAuthDxe.efi"); the
// environment variable IMAGEAUTH_BUILD_DIR names another build folder.
std::string BuiltFilePath(const std::string& Relative);

// The linked driver, or the build's ImageAuthDxe.efi.
std::unique_ptr<DriverImage> LoadDriver(DriverKind Kind);

std::vector<uint8_t> ReadFileBytes(const std::string& Path);

}  // namespace host
