// One boot of the driver for the tool's questions: the default platform with the chosen
// Secure Boot variables and databases, the recorded crypto service, devices for each image
// origin, the driver (linked, or a real .efi) started, End-of-DXE signalled and the trigger
// installed. Requests go through the protocols the driver installed; the crypto recorder holds
// each request's questions and answers.
// Failure: a driver file that cannot be started throws (host::ImageRefused); a second linked
// driver in one process throws std::logic_error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Uefi.h"
#include "host/crypto/CryptoRecorder.h"
#include "host/devices/BlockDevice.h"
#include "host/devices/LoadFileDevice.h"
#include "host/devices/PciDevice.h"
#include "host/dxe/Platform.h"
#include "host/loader/DriverImage.h"

namespace tool {

enum class ORIGIN_CHOICE { Firmware, OptionRom, Removable, Fixed, Network, None };
// "removable" -> Removable; std::nullopt for an unknown name.
std::optional<ORIGIN_CHOICE> OriginByName(const std::string& Name);
const char* OriginName(ORIGIN_CHOICE Origin);

// Where a run of a database variable's bytes came from: [Start, End) of its lists were read
// from File (a path, "-", an efivarfs variable file or a digest argument).
struct LIST_SOURCE {
  std::string File;
  uint64_t Start;
  uint64_t End;
};

struct BOOT_SETTINGS {
  bool Efi = false;
  std::string EfiFile;  // empty: the build's own ImageAuthDxe.efi
  // "SecureBoot": absent when not set; the value with its attributes otherwise.
  std::optional<uint8_t> SecureBoot = 1;
  uint32_t SecureBootAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  std::optional<uint8_t> AuditMode = 0;
  std::optional<std::vector<uint8_t>> Db, Dbx, Dbt;
  std::vector<LIST_SOURCE> DbSources, DbxSources, DbtSources;  // may be empty (no file names)
  uint8_t NamedAuthorityMode = 0;  // byte 3 of "SecureBootSetup"; the variable is set when not 0
  bool EndOfDxe = true;
  bool Trigger = true;
};

struct DEFERRED_ENTRY {
  std::string Path;  // device path text
  bool BootOption;
};

// Runs on the new platform before the driver starts (volumes, devices); the region records it
// returns are handed over as the firmware region list HOB.
using PLATFORM_SETUP = std::function<std::vector<std::vector<uint8_t>>(host::Platform&)>;

class DriverBoot {
 public:
  explicit DriverBoot(const BOOT_SETTINGS& Settings, const PLATFORM_SETUP& Setup = {});
  ~DriverBoot();
  DriverBoot(const DriverBoot&) = delete;
  DriverBoot& operator=(const DriverBoot&) = delete;

  host::Platform& Platform() { return *platform_; }
  host::CryptoRecorder& Crypto() { return crypto_->Recorder(); }
  host::CryptoService& Service() { return crypto_->Service(); }
  host::DriverImage& Driver() { return *driver_; }
  EFI_STATUS EntryStatus() const { return entryStatus_; }

  // A device path for an image from Origin, its device created on first use, End included.
  std::vector<uint8_t> PathFor(ORIGIN_CHOICE Origin, const std::string& FileName = "\\EFI\\BOOT\\BOOTX64.EFI");
  // FileAuthentication through EFI_SECURITY2_ARCH_PROTOCOL; the crypto log is cleared first and
  // then holds this request's calls. EFI_NOT_FOUND when the protocol is not installed.
  // Image is handed over in place: it must stay alive and unchanged as long as the boot (the
  // driver keeps a deferred image's buffer).
  EFI_STATUS Authenticate(std::span<const uint8_t> Image, std::span<const uint8_t> DevicePath, bool BootPolicy = false);

  // The linked driver's own Authenticode digest (DIGEST_INDEX 0..3) of Image: its header reader
  // and ComputeImageDigest, hashing through the crypto service, read in place. Empty when it
  // refuses the image.
  std::vector<uint8_t> DriverDigest(std::span<const uint8_t> Image, uint32_t Index);

  // Takes away the configuration tables the driver publishes about the requests it judged (the
  // execution records, the signer statistics), neither of which is there when the boot is set
  // up: the next request then finds, and leaves, what it would as the first request of a fresh
  // boot (no record it repeats is passed over, no earlier image's statistics stay). Throws
  // std::logic_error when either table was there after set-up (its contents could not be put
  // back).
  void ForgetEarlierRequests();

  // Installs SecureBootTriggerProtocol on a new handle (the driver then registers its checks).
  void InstallTrigger();
  // The deferred image list through EFI_DEFERRED_IMAGE_LOAD_PROTOCOL, index 0 up to the first error.
  std::vector<DEFERRED_ENTRY> DeferredImages();

  // Device path text as the driver's library writes it (AllowShortcuts as given).
  std::string PathText(std::span<const uint8_t> DevicePath, bool Shortcuts = true);

 private:
  std::unique_ptr<host::Platform> platform_;
  std::unique_ptr<host::RecordedCryptoService> crypto_;
  std::unique_ptr<host::DriverImage> driver_;
  EFI_STATUS entryStatus_ = EFI_NOT_STARTED;
  bool tablesAtSetUp_ = false;
  std::unique_ptr<host::BlockDevice> removable_, fixed_;
  std::unique_ptr<host::PciDevice> optionRom_;
  std::unique_ptr<host::LoadFileDevice> firmware_;
};

}  // namespace tool
