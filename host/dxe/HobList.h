// Builds a PI hand-off block list the way the pre-DXE phase leaves it: each well-formed HOB is
// padded to a multiple of 8 bytes and its HobLength counts the padding; Build() ends the list
// with the end-of-list HOB unless one was added already (so HOBs may follow an explicit End).
// Raw() appends bytes exactly as given, for malformed lists (HobLength below 8, short GUID
// HOBs, ...). Platform::InstallHobList publishes the result as the EFI_HOB_LIST_GUID table.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "PiHob.h"

namespace host {

class HobListBuilder {
 public:
  // The phase hand-off information table that starts a real list; EfiEndOfHobList is filled in
  // when the list is installed.
  HobListBuilder& Handoff(uint32_t BootMode = 0);
  // A GUID extension HOB: header, Name, Data, padding.
  HobListBuilder& Guid(const EFI_GUID& Name, std::span<const uint8_t> Data = {});
  HobListBuilder& Fv(uint64_t BaseAddress, uint64_t Length);
  HobListBuilder& Fv2(uint64_t BaseAddress, uint64_t Length, const EFI_GUID& FvName, const EFI_GUID& FileName);
  HobListBuilder& Fv3(uint64_t BaseAddress, uint64_t Length, uint32_t AuthenticationStatus, bool ExtractedFv,
                      const EFI_GUID& FvName, const EFI_GUID& FileName);
  // A HOB of any type with Payload after the header, padded; HobLength counts it all.
  HobListBuilder& Hob(uint16_t Type, std::span<const uint8_t> Payload = {});
  // A header declaring HobType and HobLength as given, followed by Payload, nothing padded.
  HobListBuilder& Raw(uint16_t Type, uint16_t DeclaredLength, std::span<const uint8_t> Payload = {});
  // Bytes appended exactly as given.
  HobListBuilder& Raw(std::span<const uint8_t> Bytes);
  HobListBuilder& End();

  // The list, ended as described above.
  std::vector<uint8_t> Build() const;
  // Offset of the first end-of-list HOB in Build(), for the hand-off table's EfiEndOfHobList.
  size_t EndOffset() const;
  bool StartsWithHandoff() const { return HasHandoff_; }

 private:
  std::vector<uint8_t> Bytes_;
  bool HasEnd_ = false;
  size_t EndOffset_ = 0;
  bool HasHandoff_ = false;
};

}  // namespace host
