// Readable names for the GUIDs, statuses and memory types the tool prints. Unknown values print
// in their registry or hexadecimal form, so nothing is ever hidden behind a wrong name.
#pragma once

#include <string>

#include "Uefi.h"

namespace tool {

std::string GuidText(const EFI_GUID& Guid);  // "{7739F24C-93D7-11D4-9A3A-0090273FC14D}"
std::string GuidName(const EFI_GUID& Guid);  // a known name, or GuidText
std::string StatusName(EFI_STATUS Status);   // "EFI_ACCESS_DENIED", or "0x8000000000000123"
std::string MemoryTypeName(EFI_MEMORY_TYPE Type);
std::string Hex(unsigned long long Value, int Digits = 0);  // upper-case, "0x" prefix
// A certificate-digest entry's revocation time ("YYYY-MM-DD HH:MM:SS") in words: "revoked at any
// time" for the all-zero time (no time stamp predates it), else "revoked from TIME".
std::string RevokedWords(const std::string& Time);

}  // namespace tool

namespace tool {

// Text for a terminal: on a terminal, Text is broken at spaces to its width (continuation
// lines indented by Indent spaces); elsewhere (pipes, files) it is written as one line.
std::string Wrapped(const std::string& Text, size_t Indent);

}  // namespace tool
