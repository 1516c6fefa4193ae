// One boot of the driver (linked, or a real .efi) in the default emulated platform, and what it
// showed: what the driver installed and armed, what it holds in pool, and how it answered a few
// requests, all read from what the platform saw, so both drivers give the same report. Only the
// linked driver's module state (trace, arena, handler table) and its notify functions' names
// come from the library itself (host/loader/LinkedDriver.h); for a .efi the notes say so.
// Printed as readable text or as JSON.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Uefi.h"

namespace tool {

struct HANDLE_PROTOCOLS {
  std::string Handle;  // "handle #N", numbered in creation order
  std::vector<std::string> Protocols;
};

struct ARMED_EVENT {
  std::string Type;     // "EVT_NOTIFY_SIGNAL", ...
  std::string Tpl;      // "TPL_CALLBACK", ...
  std::string Notify;   // the notify function, by its driver name when known
  std::string Trigger;  // "event group ...", "protocol ..." or "none"
  bool Closed = false;
};

struct CONFIGURATION_TABLE_ENTRY {
  std::string Guid;
  std::string Name;
  bool InstalledByDriver = false;
};

struct POOL_USE {
  std::string Type;
  size_t Buffers = 0;
  size_t Bytes = 0;
};

struct REQUEST_ANSWER {
  std::string Request;
  EFI_STATUS Status = EFI_SUCCESS;
  std::string Detail;
};

// Which driver image a boot starts: the driver linked into this program, or a real
// ImageAuthDxe.efi mapped by the PE loader (the build's own unless a file is named).
struct BOOT_OPTIONS {
  bool Efi = false;
  std::string EfiFile;
};

struct BOOT_REPORT {
  std::string Driver;  // "linked driver" or the .efi file started
  EFI_STATUS EntryStatus = EFI_SUCCESS;
  bool DriverStateShown = false;  // the linked driver's module state below was read (never a .efi's)
  std::vector<HANDLE_PROTOCOLS> Handles;
  std::vector<ARMED_EVENT> Events;
  std::vector<CONFIGURATION_TABLE_ENTRY> ConfigurationTables;
  std::vector<POOL_USE> Pool;
  uint32_t TraceBase = 0;
  uint64_t TraceChannelAddress = 0;
  bool ScratchArena = false;
  std::vector<std::string> Handlers;  // "mask 0x00000009" in table order
  std::string RequestPath;            // the device path every request carries, as text
  std::vector<REQUEST_ANSWER> Requests;
  std::vector<std::string> Notes;  // what the platform could not show
};

// Builds the default platform, starts the driver in it, then asks and records.
// Throws host::ImageRefused when the .efi is not an x86-64 boot-service driver, and
// std::runtime_error when it cannot be read.
BOOT_REPORT RunDefaultBoot(const BOOT_OPTIONS& Options = {});

void PrintBootReport(const BOOT_REPORT& Report, std::ostream& Out);
nlohmann::ordered_json BootReportJson(const BOOT_REPORT& Report);

}  // namespace tool
