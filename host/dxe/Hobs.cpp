/*
 * Assembles a hand-off block list in memory and publishes it as a configuration table. The typed
 * methods fill a PI structure, drop its leading header and pass the rest to Hob(), which writes
 * the header, pads the block and notes where the first end HOB lies. Raw() bypasses the padding.
 * InstallHobList then copies the finished bytes into storage the platform keeps, and patches the
 * end address when a hand-off table opens the list.
 */
#include <cstring>
#include <stdexcept>

#include "Guids.h"
#include "host/dxe/HobList.h"
#include "host/dxe/PlatformState.h"

namespace host {

namespace {

// The span only views Value, so it must not outlive it.
template <typename T>
std::span<const uint8_t> BytesOf(const T& Value) {
  return {reinterpret_cast<const uint8_t*>(&Value), sizeof(T)};
}

}  // namespace

HobListBuilder& HobListBuilder::Hob(uint16_t Type, std::span<const uint8_t> Payload) {
  // Rounds header plus payload up to 8 bytes: a 13-byte payload gives 8 + 13 + 7 = 28, masked down
  // to 24.
  size_t Length = (sizeof(EFI_HOB_GENERIC_HEADER) + Payload.size() + 7) & ~size_t{7};
  // 0xFFF8 is the largest multiple of 8 that HobLength, a 16-bit field, can hold; 65536 would be
  // cut to 0 by the cast below.
  if (Length > 0xFFF8) {
    throw std::length_error("a HOB holds at most 65528 bytes");
  }
  if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST && !HasEnd_) {
    HasEnd_ = true;
    EndOffset_ = Bytes_.size();
  }
  EFI_HOB_GENERIC_HEADER Header{Type, static_cast<uint16_t>(Length), 0};
  size_t Start = Bytes_.size();
  Bytes_.insert(Bytes_.end(), BytesOf(Header).begin(), BytesOf(Header).end());
  Bytes_.insert(Bytes_.end(), Payload.begin(), Payload.end());
  Bytes_.resize(Start + Length, 0);
  return *this;
}

HobListBuilder& HobListBuilder::Handoff(uint32_t BootMode) {
  EFI_HOB_HANDOFF_INFO_TABLE Table{};
  Table.Version = 0x0009;
  Table.BootMode = BootMode;
  // Only a table at offset 0 counts, because InstallHobList patches the start of the list.
  if (Bytes_.empty()) {
    HasHandoff_ = true;
  }
  auto Payload = BytesOf(Table).subspan(sizeof(EFI_HOB_GENERIC_HEADER));
  return Hob(EFI_HOB_TYPE_HANDOFF, Payload);
}

// Name precedes Data in the payload, so Data begins 24 bytes into the HOB.
HobListBuilder& HobListBuilder::Guid(const EFI_GUID& Name, std::span<const uint8_t> Data) {
  std::vector<uint8_t> Payload(BytesOf(Name).begin(), BytesOf(Name).end());
  Payload.insert(Payload.end(), Data.begin(), Data.end());
  return Hob(EFI_HOB_TYPE_GUID_EXTENSION, Payload);
}

HobListBuilder& HobListBuilder::Fv(uint64_t BaseAddress, uint64_t Length) {
  EFI_HOB_FIRMWARE_VOLUME Fv{};
  Fv.BaseAddress = BaseAddress;
  Fv.Length = Length;
  return Hob(EFI_HOB_TYPE_FV, BytesOf(Fv).subspan(sizeof(EFI_HOB_GENERIC_HEADER)));
}

HobListBuilder& HobListBuilder::Fv2(uint64_t BaseAddress, uint64_t Length, const EFI_GUID& FvName,
                                    const EFI_GUID& FileName) {
  EFI_HOB_FIRMWARE_VOLUME2 Fv{};
  Fv.BaseAddress = BaseAddress;
  Fv.Length = Length;
  Fv.FvName = FvName;
  Fv.FileName = FileName;
  return Hob(EFI_HOB_TYPE_FV2, BytesOf(Fv).subspan(sizeof(EFI_HOB_GENERIC_HEADER)));
}

HobListBuilder& HobListBuilder::Fv3(uint64_t BaseAddress, uint64_t Length, uint32_t AuthenticationStatus,
                                    bool ExtractedFv, const EFI_GUID& FvName, const EFI_GUID& FileName) {
  EFI_HOB_FIRMWARE_VOLUME3 Fv{};
  Fv.BaseAddress = BaseAddress;
  Fv.Length = Length;
  Fv.AuthenticationStatus = AuthenticationStatus;
  Fv.ExtractedFv = ExtractedFv ? 1 : 0;
  Fv.FvName = FvName;
  Fv.FileName = FileName;
  return Hob(EFI_HOB_TYPE_FV3, BytesOf(Fv).subspan(sizeof(EFI_HOB_GENERIC_HEADER)));
}

HobListBuilder& HobListBuilder::Raw(uint16_t Type, uint16_t DeclaredLength, std::span<const uint8_t> Payload) {
  if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST && !HasEnd_) {
    HasEnd_ = true;
    EndOffset_ = Bytes_.size();
  }
  EFI_HOB_GENERIC_HEADER Header{Type, DeclaredLength, 0};
  Bytes_.insert(Bytes_.end(), BytesOf(Header).begin(), BytesOf(Header).end());
  Bytes_.insert(Bytes_.end(), Payload.begin(), Payload.end());
  return *this;
}

// The bytes are not parsed, so an end or hand-off HOB inside them changes neither HasEnd_ nor
// HasHandoff_.
HobListBuilder& HobListBuilder::Raw(std::span<const uint8_t> Bytes) {
  Bytes_.insert(Bytes_.end(), Bytes.begin(), Bytes.end());
  return *this;
}

HobListBuilder& HobListBuilder::End() { return Hob(EFI_HOB_TYPE_END_OF_HOB_LIST); }

std::vector<uint8_t> HobListBuilder::Build() const {
  if (HasEnd_) {
    return Bytes_;
  }
  // Ending a copy leaves this builder open for more HOBs.
  HobListBuilder Ended = *this;
  Ended.End();
  return Ended.Bytes_;
}

// Without an explicit end, Build() appends one right after the current bytes, hence their size.
size_t HobListBuilder::EndOffset() const { return HasEnd_ ? EndOffset_ : Bytes_.size(); }

void* Platform::InstallHobList(const HobListBuilder& Hobs) {
  std::vector<uint8_t> Bytes = Hobs.Build();
  auto* List = static_cast<uint8_t*>(Keep(Bytes));
  if (Hobs.StartsWithHandoff()) {
    auto* Handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(List);
    // The field holds an absolute address, known only once Keep has placed the copy.
    Handoff->EfiEndOfHobList = reinterpret_cast<uintptr_t>(List + Hobs.EndOffset());
  }
  InstallConfigurationTable(EFI_HOB_LIST_GUID, List);
  return List;
}

void* Platform::InstallHobList(std::span<const uint8_t> Bytes) {
  void* List = Keep(Bytes);
  InstallConfigurationTable(EFI_HOB_LIST_GUID, List);
  return List;
}

}  // namespace host
