// libFuzzer target for device paths as the origin rules and the deferral check meet them: a
// driver started afresh for every input on the fixed platform of OriginPlatform.h, one more
// volume whose device path comes from the input (so the region judgement walks a fuzzed
// path), then the image path from the input through ClassifyImageOrigin and FileAuthentication
// before and after End-of-DXE, so the classifiers and the deferred-image table see it too.
// Paths are handed over the way the DXE core hands them over, ended: the input is cut before
// the first node whose Length runs past it (after a header whose Length is below 4, where every
// walk stops) and an End Entire node follows, so a path that has none in the input runs to the
// end of the input. The volume path is cut at its first node of Type 0x7F, where the volume
// walks end.
// Checked against answers worked out here from the platform's own records (LocateDevicePath of
// the emulated platform, the devices' settings, the volumes' expected trust): the set of trusted
// volumes, the origin, the deferral answer (refused unless firmware, admitted after End-of-DXE),
// the deferred-image row and its path copy, and the pool: after start-up only the deferred
// table and the path copies it hands out may stay allocated.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "DriverState.h"
#include "Guids.h"
#include "OriginPlatform.h"
#include "Protocol/BlockIo.h"
#include "Protocol/BlockIo2.h"
#include "Protocol/FirmwareVolume2.h"
#include "Protocol/LoadFile.h"
#include "Protocol/PciIo.h"
#include "Protocol/Security.h"
#include "core/AuthHandlers.h"
#include "core/CoreTestAccess.h"
#include "core/Deferral.h"
#include "core/DriverEntry.h"
#include "host/devices/BlockDevice.h"
#include "host/devices/FirmwareVolume.h"
#include "host/devices/LoadFileDevice.h"
#include "host/devices/PciDevice.h"
#include "host/devices/RegionListData.h"
#include "host/dxe/HobList.h"
#include "host/dxe/Platform.h"
#include "lib/DevicePathUtil.h"
#include "origin/ImageOrigin.h"
#include "origin/OriginTestAccess.h"
#include "origin/VolumeTracking.h"

namespace {

using namespace originplatform;

void Require(bool Condition) {
  if (!Condition) __builtin_trap();
}

uint16_t U16(const uint8_t* Bytes) { return static_cast<uint16_t>(Bytes[0] | Bytes[1] << 8); }
uint64_t U64(const uint8_t* Bytes) {
  uint64_t Value = 0;
  for (int I = 7; I >= 0; I--) Value = Value << 8 | Bytes[I];
  return Value;
}

// The input cut as described above and ended. StopAtAnyEnd: cut at the first Type 0x7F node.
BYTES Ended(const uint8_t* Data, size_t Size, bool StopAtAnyEnd) {
  size_t Offset = 0;
  while (Size - Offset >= 4) {
    const uint8_t* Node = Data + Offset;
    const uint16_t Length = U16(Node + 2);
    if (Node[0] == 0x7F && (StopAtAnyEnd || Node[1] == 0xFF)) break;
    if (Length < 4) {
      Offset += 4;
      break;
    }
    if (Length > Size - Offset) break;
    Offset += Length;
  }
  BYTES Path(Data, Data + Offset);
  Path.insert(Path.end(), {0x7F, 0xFF, 0x04, 0x00});
  return Path;
}

struct NODE {
  size_t Offset;
  uint8_t Type, SubType;
  uint16_t Length;
};

// The nodes before the End Entire node; nullopt when one is shorter than its header.
std::optional<std::vector<NODE>> Nodes(const BYTES& Path) {
  std::vector<NODE> Out;
  for (size_t Offset = 0;;) {
    const uint8_t* Node = Path.data() + Offset;
    if (Node[0] == 0x7F && Node[1] == 0xFF) return Out;
    const uint16_t Length = U16(Node + 2);
    if (Length < 4) return std::nullopt;
    Out.push_back({Offset, Node[0], Node[1], Length});
    Offset += Length;
  }
}

struct REGION {
  EFI_GUID Name;
  uint64_t Base;
  uint32_t Size;
  bool Trusted;
};
const REGION REGIONS[] = {{TRUSTED, 0, 0, true},
                          {UNTRUSTED, 0, 0, false},
                          {Name(90), TRUSTED_BASE, RANGE, true},
                          {Name(91), UNTRUSTED_BASE, RANGE, false}};

// The platform of one input, with the trust and settings it was given.
struct BOOT {
  host::Platform Platform;
  std::vector<std::unique_ptr<host::FirmwareVolume>> Volumes;
  std::set<EFI_HANDLE> TrustedVolumes;
  std::vector<std::unique_ptr<host::PciDevice>> Pci;
  std::vector<std::unique_ptr<host::BlockDevice>> Blocks;
  std::vector<std::unique_ptr<host::LoadFileDevice>> LoadFiles;
  EFI_HANDLE Trusted = nullptr, Untrusted = nullptr;
  // Volumes without the volume protocol: never recorded, judged only as a parent.
  std::vector<EFI_HANDLE> Chain;
  std::vector<std::unique_ptr<host::FirmwareVolume>> ChainVolumes;

  // A volume with the block protocol; FV2 comes with Install (the notification judges it then).
  host::FirmwareVolume& AddVolume(BYTES Path, EFI_HANDLE Parent, bool Trust, bool Raw = false) {
    host::FirmwareVolume::Options Settings;
    Settings.DevicePath = std::move(Path);
    Settings.RawDevicePath = Raw;
    Settings.ParentHandle = Parent;
    Volumes.push_back(std::make_unique<host::FirmwareVolume>(Platform, std::move(Settings)));
    Volumes.back()->AddSection(originplatform::FILE, EFI_SECTION_PE32, originplatform::Image());
    Trust_.push_back(Trust);
    return *Volumes.back();
  }
  void Install(host::FirmwareVolume& Volume) {
    Volume.Install();
    for (size_t I = 0; I < Volumes.size(); I++)
      if (Volumes[I].get() == &Volume && Trust_[I]) TrustedVolumes.insert(Volume.Handle());
  }
  std::vector<bool> Trust_;
};

void SetUp(BOOT& Boot) {
  std::vector<host::Bytes> Records;
  for (const REGION& Region : REGIONS) {
    Records.push_back(host::RegionRecord(Region.Name, Region.Base, Region.Size, Region.Trusted ? 0x200 : 0));
  }
  const host::Bytes Block = host::RegionBlock(Records);

  host::FirmwareVolume& Trusted = Boot.AddVolume(host::DevicePathBuilder().FvVolume(TRUSTED).Build(), nullptr, true);
  host::FirmwareVolume& Untrusted =
      Boot.AddVolume(host::DevicePathBuilder().FvVolume(UNTRUSTED).Build(), nullptr, false);
  Boot.Trusted = Trusted.Handle();
  Boot.Untrusted = Untrusted.Handle();
  Boot.AddVolume(MemMap(TRUSTED_BASE + 0x1000).Build(), nullptr, true);
  Boot.AddVolume(MemMap(UNTRUSTED_BASE + 0x1000).Build(), Trusted.Handle(), false);  // region decides first
  Boot.AddVolume(host::DevicePathBuilder().FvVolume(CHILD).Build(), Trusted.Handle(), true);
  Boot.AddVolume(host::DevicePathBuilder().FvVolume(UNTRUSTED_CHILD).Build(), Untrusted.Handle(), false);
  host::FirmwareVolume& Extracted =
      Boot.AddVolume(host::DevicePathBuilder().FvVolume(EXTRACTED).Build(), nullptr, true);

  host::HobListBuilder Hobs;
  Hobs.Handoff()
      .Guid(host::REGION_LIST_BLOCK_GUID, std::span(Block).subspan(24))
      .Fv3(Extracted.Address(), Extracted.FvLength(), 0, true, TRUSTED, originplatform::FILE);

  // Implausible headers, each with the extracted-volume HOB that would make it trusted: the
  // HOB rules must not apply to them. Header lengths as the HOB gives them (FvLength below).
  const struct {
    bool WriteHeader;
    uint16_t HeaderLength;  // 0: as written
    uint64_t FvLength;      // 0: as written
  } Implausible[] = {{false, 0, 0},
                     {true, sizeof(EFI_FIRMWARE_VOLUME_HEADER) - 1, 0},
                     {true, 0x100, 0xFF},
                     {true, 0, ~uint64_t{0} - 0xFFF}};
  for (size_t I = 0; I < std::size(Implausible); I++) {
    host::FirmwareVolume::Options Settings;
    Settings.DevicePath = host::DevicePathBuilder().FvVolume(Name(static_cast<uint32_t>(30 + I))).Build();
    Settings.WriteHeader = Implausible[I].WriteHeader;
    Boot.Volumes.push_back(std::make_unique<host::FirmwareVolume>(Boot.Platform, std::move(Settings)));
    Boot.Trust_.push_back(false);
    host::FirmwareVolume& Volume = *Boot.Volumes.back();
    Volume.AddSection(originplatform::FILE, EFI_SECTION_PE32, originplatform::Image());
    uint64_t Length = Volume.FvLength();
    if (Implausible[I].HeaderLength != 0) Volume.Header()->HeaderLength = Implausible[I].HeaderLength;
    if (Implausible[I].FvLength != 0) Volume.Header()->FvLength = Length = Implausible[I].FvLength;
    Hobs.Fv3(Volume.Address(), Length, 0, true, TRUSTED, originplatform::FILE);
  }
  Boot.Platform.InstallHobList(Hobs);
  for (auto& Volume : Boot.Volumes) Boot.Install(*Volume);

  // The chain: created, never installed, so only a judgement through a parent reaches it.
  EFI_HANDLE Parent = Boot.Trusted;
  for (size_t I = 0; I < CHAIN_LENGTH; I++) {
    host::FirmwareVolume::Options Settings;
    Settings.DevicePath = host::DevicePathBuilder().FvVolume(ChainName(I)).Build();
    Settings.ParentHandle = Parent;
    Boot.ChainVolumes.push_back(std::make_unique<host::FirmwareVolume>(Boot.Platform, std::move(Settings)));
    Parent = Boot.ChainVolumes.back()->Handle();
    Boot.Chain.push_back(Parent);
  }

  Boot.Pci.push_back(std::make_unique<host::PciDevice>(Boot.Platform, PciPath(0x1F, 0).Build(), PCI_EMBEDDED_ROM));
  BYTES Rom(ROM_SIZE, 0xEE);
  const BYTES Served = originplatform::Image();
  std::copy(Served.begin(), Served.end(), Rom.begin() + ROM_IMAGE_FIRST);
  Boot.Pci.back()->SetRom(Rom);
  Boot.Pci.push_back(std::make_unique<host::PciDevice>(Boot.Platform, PciPath(0x1C, 0).Build(), 0));
  Boot.Pci.back()->SetRom(Rom);
  Boot.Pci.push_back(
      std::make_unique<host::PciDevice>(Boot.Platform, PciPath(0x1D, 0).Build(), PCI_EMBEDDED_ROM, EFI_DEVICE_ERROR));
  const struct {
    BYTES Path;
    bool Removable, BlockIo, BlockIo2;
  } BlockSettings[] = {
      {Sata().Build(), false, true, false}, {Usb().Build(), true, true, false}, {Nvme().Build(), true, false, true}};
  for (const auto& Setting : BlockSettings) {
    host::BlockDevice::Options Options;
    Options.DevicePath = Setting.Path;
    Options.Removable = Setting.Removable;
    Options.BlockIo = Setting.BlockIo;
    Options.BlockIo2 = Setting.BlockIo2;
    Boot.Blocks.push_back(std::make_unique<host::BlockDevice>(Boot.Platform, Options));
  }
  Boot.LoadFiles.push_back(std::make_unique<host::LoadFileDevice>(
      Boot.Platform, host::DevicePathBuilder().Vendor(4, FIRMWARE_VENDOR_MEDIA).Build()));
  Boot.LoadFiles.push_back(
      std::make_unique<host::LoadFileDevice>(Boot.Platform, host::DevicePathBuilder().Vendor(4, OTHER_VENDOR).Build()));
}

// The region rule for a volume path, then its parent: what the volume's trust must be. A
// listed untrusted region on any node decides; a parent must be trusted whatever the regions.
bool ExpectedVolumeTrust(const BYTES& Path, EFI_HANDLE Parent, const BOOT& Boot) {
  bool TrustedRegion = false;
  if (Path[0] != 0x7F) {
    bool WellFormed = true;
    for (size_t Offset = 0; Path[Offset] != 0x7F;) {
      const uint16_t Length = U16(&Path[Offset + 2]);
      if (Length < 4) {
        WellFormed = false;
        break;
      }
      Offset += Length;
    }
    for (size_t Offset = 0; WellFormed && Path[Offset] != 0x7F;) {
      const uint8_t* Node = &Path[Offset];
      const uint16_t Length = U16(Node + 2);
      const REGION* Found = nullptr;
      if (Node[0] == 4 && Node[1] == 7 && Length >= 20) {
        for (const REGION& R : REGIONS)
          if (!Found && std::memcmp(&R.Name, Node + 4, 16) == 0) Found = &R;
      } else if (Node[0] == 1 && Node[1] == 3 && Length >= 16) {
        const uint64_t Address = U64(Node + 8);
        for (const REGION& R : REGIONS)
          if (!Found && R.Base <= Address && Address - R.Base < R.Size) Found = &R;
      }
      if (Found != nullptr && !Found->Trusted) return false;
      TrustedRegion = TrustedRegion || Found != nullptr;
      Offset += Length;
    }
  }
  if (Parent != nullptr) {
    // A chain volume is trusted through its parents when the judgement, which counts this
    // volume and every chain volume down to the first, stays within 16 volumes at once.
    const auto InChain = std::find(Boot.Chain.begin(), Boot.Chain.end(), Parent);
    if (InChain != Boot.Chain.end()) return 1 + (InChain - Boot.Chain.begin()) + 1 <= 16;
    return Boot.TrustedVolumes.count(Parent) != 0;
  }
  return TrustedRegion;
}

// LocateDevicePath of the platform: the handle and the offset of the rest of the path.
std::optional<std::pair<EFI_HANDLE, size_t>> Locate(BOOT& Boot, const EFI_GUID& Protocol, const BYTES& Path) {
  auto* Remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(Path.data()));
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(
          Boot.Platform.BootServices()->LocateDevicePath(const_cast<EFI_GUID*>(&Protocol), &Remaining, &Handle))) {
    return std::nullopt;
  }
  return std::make_pair(Handle, static_cast<size_t>(reinterpret_cast<uint8_t*>(Remaining) - Path.data()));
}

// Whether the image presented is what the sources serve (input flag bit 3 clear).
bool ServedBytes = true;

IMAGE_ORIGIN ExpectedFvFile(BOOT& Boot, const BYTES& Path, const std::vector<NODE>& Nodes, size_t Index) {
  auto Found = Locate(Boot, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, Path);
  if (!Found) return ORIGIN_NONE;
  size_t File = Index + 1;
  while (File < Nodes.size() && Nodes[File].Type == 4 && Nodes[File].SubType == 7) File++;
  if (File >= Nodes.size() || Found->second != Nodes[File].Offset || Nodes[File].Type != 4 ||
      Nodes[File].SubType != 6 || File + 1 != Nodes.size()) {
    return ORIGIN_NONE;
  }
  // The file must be FILE, whose PE32 section every volume serves.
  const bool Served = ServedBytes && Nodes[File].Length >= 20 &&
                      std::memcmp(&Path[Nodes[File].Offset + 4], &originplatform::FILE, 16) == 0;
  return Boot.TrustedVolumes.count(Found->first) != 0 && Served ? ORIGIN_FIRMWARE : ORIGIN_NONE;
}

// Whether the embedded ROM holds the presented bytes in the range the node names.
bool RomHoldsImage(const BOOT& Boot, const BYTES& Path, const NODE& Node) {
  if (!ServedBytes || Node.Length < 24) return false;
  uint64_t First = U64(&Path[Node.Offset + 8]), Last = U64(&Path[Node.Offset + 16]);
  if (Node.Type == 1) {
    const uint64_t Rom = reinterpret_cast<uint64_t>(Boot.Pci[0]->RomImage());
    if (First < Rom || Last < Rom) return false;
    First -= Rom;
    Last -= Rom;
  }
  return First == ROM_IMAGE_FIRST && Last == ROM_IMAGE_FIRST + IMAGE_SIZE - 1;
}

IMAGE_ORIGIN ExpectedPciRom(BOOT& Boot, const BYTES& Path, const std::vector<NODE>& Nodes, size_t Index) {
  auto Found = Locate(Boot, EFI_PCI_IO_PROTOCOL_GUID, Path);
  if (!Found || Found->second != Nodes[Index].Offset || Index + 1 != Nodes.size()) return ORIGIN_NONE;
  for (size_t I = 0; I < Boot.Pci.size(); I++) {
    if (Boot.Pci[I]->Handle() != Found->first) continue;
    if (I == 2) return ORIGIN_NONE;  // its Attributes call fails
    return I == 0 && RomHoldsImage(Boot, Path, Nodes[Index]) ? ORIGIN_FIRMWARE : ORIGIN_OPTION_ROM;
  }
  __builtin_trap();
}

IMAGE_ORIGIN ExpectedOrigin(BOOT& Boot, const BYTES& Path) {
  const auto Walked = Nodes(Path);
  if (!Walked) return ORIGIN_NONE;
  const std::vector<NODE>& List = *Walked;
  for (size_t Index = 0; Index < List.size(); Index++) {
    const NODE& Node = List[Index];
    if (Node.Type == 4 && Node.SubType == 7) return ExpectedFvFile(Boot, Path, List, Index);
    if (Node.Type == 1 && Node.SubType == 3) {
      const IMAGE_ORIGIN Rom = ExpectedPciRom(Boot, Path, List, Index);
      return Rom != ORIGIN_NONE ? Rom : ExpectedFvFile(Boot, Path, List, Index);
    }
    if (Node.Type == 4 && Node.SubType == 8) return ExpectedPciRom(Boot, Path, List, Index);
    if (Node.Type == 4 && Node.SubType == 4) {
      auto Found = Locate(Boot, EFI_BLOCK_IO_PROTOCOL_GUID, Path);
      if (!Found) Found = Locate(Boot, EFI_BLOCK_IO2_PROTOCOL_GUID, Path);
      if (!Found) return ORIGIN_NONE;
      for (const auto& Device : Boot.Blocks)
        if (Device->Handle() == Found->first) return Device->Media().RemovableMedia ? ORIGIN_REMOVABLE : ORIGIN_FIXED;
      __builtin_trap();
    }
    if (Node.Type == 4 && Node.SubType == 3) {
      if (Index != 0 || Node.Length != 20 || std::memcmp(&Path[4], &FIRMWARE_VENDOR_MEDIA, 16) != 0) {
        return ORIGIN_NONE;
      }
      auto Found = Locate(Boot, EFI_LOAD_FILE_PROTOCOL_GUID, Path);
      if (!Found || Found->second != 20) return ORIGIN_NONE;
      size_t Next = 1;
      if (Next < List.size() && List[Next].Type == 4) {
        if (List[Next].SubType != 6) return ORIGIN_NONE;
        Next++;
      }
      return Next == List.size() ? ORIGIN_FIRMWARE : ORIGIN_NONE;
    }
    if (Node.Type == 3 && Node.SubType == 11) return ORIGIN_REMOVABLE;
  }
  return ORIGIN_NONE;
}

bool SamePath(const EFI_DEVICE_PATH_PROTOCOL* Copy, const BYTES& Path) {
  const UINTN Size = DevicePathSize(Copy);
  return Size == Path.size() && std::memcmp(Copy, Path.data(), Size) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  const size_t VolumeBytes = std::min<size_t>(Data[0], Size - 2);
  const uint8_t Flags = Data[1 + VolumeBytes];
  const BYTES VolumePath = Ended(Data + 1, VolumeBytes, true);
  const BYTES ImagePath = Ended(Data + 2 + VolumeBytes, Size - 2 - VolumeBytes, false);
  const BOOLEAN BootPolicy = (Flags & 4) != 0;
  ServedBytes = (Flags & 8) == 0;

  FreshDriverState();
  {
    BOOT Boot;
    SetUp(Boot);
    EFI_HANDLE Image = Boot.Platform.CreateImageHandle(nullptr);
    Require(DriverEntry(Image, Boot.Platform.SystemTable()) == EFI_SUCCESS);
    const size_t Mark = Boot.Platform.AllocationsMade();

    // The fuzzed volume, judged by the notification as it arrives.
    const EFI_HANDLE Parent = (Flags & 3) == 1               ? Boot.Trusted
                              : (Flags & 3) == 2             ? Boot.Untrusted
                              : (Flags & 3) == 0             ? nullptr
                              : (Flags & CHAIN_SHORTER) != 0 ? Boot.Chain[CHAIN_LENGTH - 2]
                                                             : Boot.Chain[CHAIN_LENGTH - 1];
    const bool Trust = ExpectedVolumeTrust(VolumePath, Parent, Boot);
    try {
      Boot.Install(Boot.AddVolume(VolumePath, Parent, Trust, true));
    } catch (const std::runtime_error&) {
      // the platform refused the handle: that volume does not exist
    }
    std::set<EFI_HANDLE> Recorded;
    for (UINTN I = 0; I < TrustedFvCount; I++) Recorded.insert(TrustedFvHandles[I].Handle);
    Require(Recorded == Boot.TrustedVolumes);
    const size_t AfterVolume = Boot.Platform.AllocationsMade();
    Require(Boot.Platform.LiveBuffersSince(Mark).size() <= 1);  // at most the grown handle array

    const auto* Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(ImagePath.data());
    BYTES Buffer = originplatform::Image();
    if (!ServedBytes) Buffer.back() ^= 0x01;
    const IMAGE_ORIGIN Origin = ClassifyImageOrigin(Path, Buffer.data(), Buffer.size());
    Require(Origin == ExpectedOrigin(Boot, ImagePath));
    Require(ClassifyImageOrigin(Path, nullptr, 0) != ORIGIN_FIRMWARE || Origin == ORIGIN_FIRMWARE);

    auto* Security2 =
        static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(Boot.Platform.LocateProtocol(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
    auto* Deferred = static_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL*>(
        Boot.Platform.LocateProtocol(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID));
    Require(Security2 != nullptr && Deferred != nullptr);
    const bool Recordable = DevicePathSize(Path) != 0;
    for (int Round = 0; Round < 2; Round++) {
      const EFI_STATUS Status =
          Security2->FileAuthentication(Security2, Path, Buffer.data(), Buffer.size(), BootPolicy);
      Require(Status == (Origin == ORIGIN_FIRMWARE ? EFI_SUCCESS : EFI_ACCESS_DENIED));
      Require(DeferredImageTable.DeferredCount == (Origin != ORIGIN_FIRMWARE && Recordable ? 1u : 0u));
    }
    std::set<void*> HandedOut;
    EFI_DEVICE_PATH_PROTOCOL* Listed = nullptr;
    VOID* ListedImage = Buffer.data();
    UINTN ListedSize = 1;
    BOOLEAN ListedPolicy = 2;
    EFI_STATUS Status = Deferred->GetImageInfo(Deferred, 0, &Listed, &ListedImage, &ListedSize, &ListedPolicy);
    if (DeferredImageTable.DeferredCount == 1) {
      Require(Status == EFI_SUCCESS && SamePath(Listed, ImagePath) && Listed != Path);
      Require(ListedImage == nullptr && ListedSize == 0 && ListedPolicy == BootPolicy);
      HandedOut.insert(Listed);
      Require(Deferred->GetImageInfo(Deferred, 1, &Listed, &ListedImage, &ListedSize, &ListedPolicy) == EFI_NOT_FOUND);
    } else {
      Require(Status == EFI_NOT_FOUND);
    }

    // After End-of-DXE the deferral lets every image through and its row goes at the next listing.
    Boot.Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    Require(Security2->FileAuthentication(Security2, Path, Buffer.data(), Buffer.size(), BootPolicy) == EFI_SUCCESS);
    Require(Deferred->GetImageInfo(Deferred, 0, &Listed, &ListedImage, &ListedSize, &ListedPolicy) == EFI_NOT_FOUND);

    for (const auto& Buffer : Boot.Platform.LiveBuffersSince(AfterVolume)) {
      Require(Buffer.Address == DeferredImageTable.Rows || HandedOut.count(Buffer.Address) != 0);
    }
    Require(Boot.Platform.FreeErrors() == 0);
  }
  return 0;
}

#ifdef IMAGEAUTH_FUZZ_STANDALONE
#include "FuzzMain.h"
#endif
