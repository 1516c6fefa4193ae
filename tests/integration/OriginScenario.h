// Whole boots around firmware origin trust: emulated volumes (with the "ROML" region list
// section, volume headers and parent handles), region lists as HOB or configuration table,
// and the driver started from one of the volumes. Every volume made here holds the file
// SERVED_FILE, whose PE32 section is ServedImage(): the bytes a firmware file of it really is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "Guids.h"
#include "Protocol/FirmwareVolume2.h"
#include "host/devices/FirmwareVolume.h"
#include "host/devices/RegionListData.h"
#include "host/dxe/DevicePathBuilder.h"
#include "host/dxe/HobList.h"
#include "integration/Scenario.h"

namespace originscenario {

inline EFI_GUID Name(uint32_t N) { return EFI_GUID{0xE0000000u | N, 0x4321, 0x8765, {8, 7, 6, 5, 4, 3, 2, 1}}; }
inline const EFI_GUID SERVED_FILE = Name(50);
inline host::Bytes ServedImage() {
  host::Bytes Image(64, 0);
  Image[0] = 'M';
  Image[1] = 'Z';
  return Image;
}

class OriginScenario : public Scenario {
 protected:
  host::FirmwareVolume& Volume(std::vector<uint8_t> Path, EFI_HANDLE Parent = nullptr) {
    host::FirmwareVolume::Options Settings;
    Settings.DevicePath = std::move(Path);
    Settings.ParentHandle = Parent;
    Volumes.push_back(std::make_unique<host::FirmwareVolume>(Platform, std::move(Settings)));
    Volumes.back()->AddSection(SERVED_FILE, EFI_SECTION_PE32, ServedImage());
    return *Volumes.back();
  }
  host::FirmwareVolume& Volume(const EFI_GUID& Name, EFI_HANDLE Parent = nullptr) {
    return Volume(host::DevicePathBuilder().FvVolume(Name).Build(), Parent);
  }
  // A volume holding the region list section with Records, installed at once.
  host::FirmwareVolume& SectionVolume(const EFI_GUID& Name, const std::vector<host::Bytes>& Records) {
    host::FirmwareVolume& V = Volume(Name);
    V.AddSection(host::REGION_LIST_FILE, EFI_SECTION_FREEFORM_SUBTYPE_GUID, host::RegionSection(Records));
    V.Install();
    return V;
  }
  // The HOB list: a hand-off table, then the region list HOB when Block is not empty, then
  // whatever More adds.
  void InstallHobs(const host::Bytes& Block, const std::function<void(host::HobListBuilder&)>& More = {}) {
    host::HobListBuilder Hobs;
    Hobs.Handoff();
    if (!Block.empty()) Hobs.Guid(host::REGION_LIST_BLOCK_GUID, std::span(Block).subspan(24));
    if (More) More(Hobs);
    HobList = static_cast<uint8_t*>(Platform.InstallHobList(Hobs));
  }
  const uint8_t* RegionHob() const { return HobList + sizeof(EFI_HOB_HANDOFF_INFO_TABLE); }
  const uint8_t* PublishedList() const {
    return static_cast<const uint8_t*>(Platform.FindConfigurationTable(host::REGION_LIST_BLOCK_GUID));
  }
  EFI_MEMORY_TYPE PoolTypeOf(const void* Buffer) const {
    for (const auto& B : Platform.LiveBuffers()) {
      if (B.Address == Buffer) return B.Type;
    }
    return EfiMaxMemoryType;
  }

  std::vector<std::unique_ptr<host::FirmwareVolume>> Volumes;
  uint8_t* HobList = nullptr;
};

}  // namespace originscenario
