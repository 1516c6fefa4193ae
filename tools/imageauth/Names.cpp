/*
 * Turns the raw values of a boot into words for the reports, and fits long report lines to the
 * terminal. Names come from fixed tables searched from the front, and a value without an entry
 * falls back to its GUID text, its hexadecimal form or its number. The lookups keep no state
 * between calls. Wrapped alone depends on its surroundings: it asks for the width of standard
 * output on its first use and keeps the answer for the rest of the process.
 */
#include "tools/imageauth/Names.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "Protocol/BlockIo.h"
#include "Protocol/BlockIo2.h"
#include "Protocol/CryptoService.h"
#include "Protocol/FirmwareVolume2.h"
#include "Protocol/FirmwareVolumeBlock2.h"
#include "Protocol/LoadFile.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/PciIo.h"
#include "Protocol/SecureBootTrigger.h"
#include "Protocol/Security.h"
#include "Protocol/SmmReadyToLock.h"
#include "Protocol/StatusCode.h"
#include "host/dxe/Platform.h"

namespace tool {

std::string RevokedWords(const std::string& Time) {
  // The comparison is on text, so Time must be written exactly in the "YYYY-MM-DD HH:MM:SS" form
  // for the all-zero time to be recognised.
  return Time == "0000-00-00 00:00:00" ? "revoked at any time" : "revoked from " + Time;
}

namespace {

struct GUID_NAME {
  EFI_GUID Guid;
  const char* Name;
};

// GuidName returns the first match, so a GUID entered twice would show its earlier name.
const GUID_NAME KNOWN_GUIDS[] = {
    {EFI_SECURITY_ARCH_PROTOCOL_GUID, "EFI_SECURITY_ARCH_PROTOCOL"},
    {EFI_SECURITY2_ARCH_PROTOCOL_GUID, "EFI_SECURITY2_ARCH_PROTOCOL"},
    {EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID, "EFI_DEFERRED_IMAGE_LOAD_PROTOCOL"},
    {SECURE_BOOT_TRIGGER_PROTOCOL_GUID, "SecureBootTriggerProtocol"},
    {EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL"},
    {EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, "EFI_STATUS_CODE_RUNTIME_PROTOCOL"},
    {EFI_LOADED_IMAGE_PROTOCOL_GUID, "EFI_LOADED_IMAGE_PROTOCOL"},
    {EFI_DEVICE_PATH_PROTOCOL_GUID, "EFI_DEVICE_PATH_PROTOCOL"},
    {EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, "EFI_FIRMWARE_VOLUME2_PROTOCOL"},
    {EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID, "EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL"},
    {EFI_PCI_IO_PROTOCOL_GUID, "EFI_PCI_IO_PROTOCOL"},
    {EFI_BLOCK_IO_PROTOCOL_GUID, "EFI_BLOCK_IO_PROTOCOL"},
    {EFI_BLOCK_IO2_PROTOCOL_GUID, "EFI_BLOCK_IO2_PROTOCOL"},
    {EFI_LOAD_FILE_PROTOCOL_GUID, "EFI_LOAD_FILE_PROTOCOL"},
    {CRYPTO_SERVICE_PROTOCOL_GUID, "CryptoServiceProtocol"},
    {EFI_HOB_LIST_GUID, "HOB list"},
    {TRACE_HUB_HOB_GUID, "trace hub HOB"},
    {EFI_END_OF_DXE_EVENT_GROUP_GUID, "End-of-DXE event group"},
    {EFI_EVENT_GROUP_READY_TO_BOOT, "ReadyToBoot event group"},
    {EFI_GLOBAL_VARIABLE, "EFI_GLOBAL_VARIABLE"},
    {EFI_IMAGE_SECURITY_DATABASE_GUID, "EFI_IMAGE_SECURITY_DATABASE"},
};

}  // namespace

std::string GuidText(const EFI_GUID& Guid) { return "{" + host::GuidToString(Guid) + "}"; }

std::string GuidName(const EFI_GUID& Guid) {
  for (const GUID_NAME& Known : KNOWN_GUIDS) {
    if (Known.Guid == Guid) return Known.Name;
  }
  return GuidText(Guid);
}

std::string Hex(unsigned long long Value, int Digits) {
  char Text[24];
  // Digits is a minimum width filled with zeros: Hex(0x11, 8) gives "0x00000011", and 0 adds no
  // padding. The buffer holds the prefix, 16 digits and the terminator with room to spare.
  std::snprintf(Text, sizeof(Text), "0x%0*llX", Digits, Value);
  return Text;
}

std::string StatusName(EFI_STATUS Status) {
  struct STATUS_NAME {
    EFI_STATUS Status;
    const char* Name;
  };
  static const STATUS_NAME NAMES[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
  };
  for (const STATUS_NAME& Known : NAMES) {
    if (Known.Status == Status) return Known.Name;
  }
  // Sixteen digits show the full 64-bit status, with the high bit that marks an error.
  return Hex(Status, 16);
}

std::string MemoryTypeName(EFI_MEMORY_TYPE Type) {
  // Indexed by the enum's value, so the order must stay that of EFI_MEMORY_TYPE. Seven names cover
  // 0 to 6, and 7 prints as "memory type 7".
  static const char* const NAMES[] = {"EfiReservedMemoryType", "EfiLoaderCode",       "EfiLoaderData",
                                      "EfiBootServicesCode",   "EfiBootServicesData", "EfiRuntimeServicesCode",
                                      "EfiRuntimeServicesData"};
  auto Index = static_cast<size_t>(Type);
  return Index < sizeof(NAMES) / sizeof(NAMES[0]) ? NAMES[Index] : "memory type " + std::to_string(Index);
}

}  // namespace tool

namespace tool {

std::string Wrapped(const std::string& Text, size_t Indent) {
  // The terminal's width, asked once per process: a batch wraps thousands of lines.
  static const size_t Width = [] {
    winsize Size{};
    // Width 0 means no wrapping. It stands for output that is not a terminal, a failed size query,
    // or a terminal under 40 columns, where the indent would leave too little room.
    if (!isatty(STDOUT_FILENO) || ioctl(STDOUT_FILENO, TIOCGWINSZ, &Size) != 0 || Size.ws_col < 40) return size_t{0};
    return size_t{Size.ws_col};
  }();
  if (Width == 0) return Text;
  std::string Out;
  size_t Column = 0;
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find(' ', Start);
    if (End == std::string::npos) End = Text.size();
    const std::string Word = Text.substr(Start, End - Start);
    // The 1 is the space before the word. At width 80 and column 75 a word of 4 still fits (80),
    // while one of 5 moves to the next line. A word longer than the line is not split.
    if (Column != 0 && Column + 1 + Word.size() > Width) {
      Out += "\n" + std::string(Indent, ' ');
      Column = Indent;
    } else if (Column != 0 || Start != 0) {
      Out += ' ';
      // Leading spaces survive: each one ends an empty word, and from the second word on a space
      // is written even at column 0. The callers' indented first lines rely on this.
      Column++;
    }
    Out += Word;
    Column += Word.size();
    Start = End + 1;
  }
  return Out;
}

}  // namespace tool
