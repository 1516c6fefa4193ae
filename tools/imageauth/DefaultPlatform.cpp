#include "tools/imageauth/DefaultPlatform.h"

#include <cstring>

namespace tool {

namespace {

// Appends one HOB of Length bytes (a multiple of 8) with Body after the generic header.
void AppendHob(std::vector<uint8_t>& List, uint16_t Type, uint16_t Length, const void* Body, size_t BodySize) {
  size_t At = List.size();
  List.resize(At + Length, 0);
  EFI_HOB_GENERIC_HEADER Header{Type, Length, 0};
  std::memcpy(List.data() + At, &Header, sizeof(Header));
  if (BodySize != 0) std::memcpy(List.data() + At + sizeof(Header), Body, BodySize);
}

}  // namespace

DefaultPlatform::DefaultPlatform(host::Platform& Platform) {
  std::vector<uint8_t> List;
  EFI_HOB_HANDOFF_INFO_TABLE Handoff{};
  Handoff.Version = 9;
  AppendHob(List, EFI_HOB_TYPE_HANDOFF, sizeof(Handoff), reinterpret_cast<uint8_t*>(&Handoff) + 8, sizeof(Handoff) - 8);
  // The trace hub HOB: name, then the base as a u32 at byte 44 of the HOB.
  uint8_t TraceBody[40] = {};
  std::memcpy(TraceBody, &TRACE_HUB_HOB_GUID, sizeof(EFI_GUID));
  uint32_t Base = DEFAULT_TRACE_BASE;
  std::memcpy(TraceBody + 44 - 8, &Base, sizeof(Base));
  AppendHob(List, EFI_HOB_TYPE_GUID_EXTENSION, 48, TraceBody, sizeof(TraceBody));
  AppendHob(List, EFI_HOB_TYPE_END_OF_HOB_LIST, 8, nullptr, 0);

  HobStorage_.assign(List.size() / 8, 0);
  std::memcpy(HobStorage_.data(), List.data(), List.size());
  Platform.InstallConfigurationTable(EFI_HOB_LIST_GUID, HobStorage_.data());

  constexpr uint32_t BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  Platform.SetVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, BS_RT, {1});
  Platform.SetVariable(u"SetupMode", EFI_GLOBAL_VARIABLE, BS_RT, {0});
  Platform.SetVariable(u"AuditMode", EFI_GLOBAL_VARIABLE, BS_RT, {0});
}

}  // namespace tool
