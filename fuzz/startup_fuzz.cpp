// libFuzzer target for the platform data start-up reads: a HOB list (GUID HOBs such as the
// region list and the trace hub HOB, FV2 and FV3 volume HOBs, anything else), a region list
// configuration table and the "ROML" region list section of a firmware volume, all from the
// input, through a whole start-up of a driver started afresh, then one request per volume.
// Input: byte 0 flags (bit 0: publish the table; bit 1: the section lies in the driver's own
// volume, else in another one; bit 2: a second volume carries a well-formed section too), u16
// LE length + the HOB bytes, u16 LE length + the table bytes, the rest the section data.
// The HOB list is a hand-off table made here, whose EfiEndOfHobList is the end of the input's
// HOB bytes, followed by those bytes as they are: no end-of-list HOB is added, so a list that
// lacks one, or has a HOB running past the end, must be walked no further than the table says.
// It lies in a heap block of exactly its size. A volume HOB's BaseAddress of 1 to 3 stands for
// the address of volume 1 to 3 (known only at run time).
// The table is handed over in a block of exactly its HobLength bytes (at least its 4-byte
// header): the table carries no other size. The section goes to ReadSection as it is.
// Checked: no read outside what was handed over (AddressSanitizer), every region the lookups
// return is a record that one of the three sources carries and answers the question asked; a
// region list published by the driver is a runtime-pool copy of the first region list HOB; a
// volume named by a trusted region is trusted, one whose only node names an untrusted region is
// not; each request is refused or admitted as the volume's recorded trust says, and leaves no
// pool behind but the deferred-image table's; nothing is freed twice.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "DriverState.h"
#include "Guids.h"
#include "PiHob.h"
#include "Protocol/Security.h"
#include "core/CoreTestAccess.h"
#include "core/Deferral.h"
#include "core/DriverEntry.h"
#include "host/devices/FirmwareVolume.h"
#include "host/devices/RegionListData.h"
#include "host/dxe/DevicePathBuilder.h"
#include "host/dxe/Platform.h"
#include "origin/RegionList.h"
#include "origin/VolumeTracking.h"

namespace {

using BYTES = std::vector<uint8_t>;

void Require(bool Condition) {
  if (!Condition) __builtin_trap();
}

uint16_t U16(const uint8_t* Bytes) { return static_cast<uint16_t>(Bytes[0] | Bytes[1] << 8); }
uint64_t U64(const uint8_t* Bytes) {
  uint64_t Value = 0;
  for (int I = 7; I >= 0; I--) Value = Value << 8 | Bytes[I];
  return Value;
}

EFI_GUID Name(uint32_t N) { return EFI_GUID{0xE0000000u | N, 0x4321, 0x8765, {8, 7, 6, 5, 4, 3, 2, 1}}; }
const EFI_GUID FILE_NAME = Name(50);

// Takes a u16-prefixed part off the front of the input.
BYTES TakePart(const uint8_t*& Data, size_t& Size) {
  if (Size < 2) {
    Data += Size;
    Size = 0;
    return {};
  }
  const size_t Length = std::min<size_t>(U16(Data), Size - 2);
  BYTES Part(Data + 2, Data + 2 + Length);
  Data += 2 + Length;
  Size -= 2 + Length;
  return Part;
}

// The sources' bytes: a record a lookup returns must occur in one of them.
struct SOURCE {
  const uint8_t* Bytes;
  size_t Size;
};
void CollectRecords(const uint8_t* Bytes, size_t Size, std::vector<SOURCE>& Sources) {
  Sources.push_back({Bytes, Size});
}

bool Carried(const std::vector<SOURCE>& Sources, const FIRMWARE_REGION_RECORD* Record) {
  const auto* Wanted = reinterpret_cast<const uint8_t*>(Record);
  return std::any_of(Sources.begin(), Sources.end(), [Wanted](const SOURCE& S) {
    return std::search(S.Bytes, S.Bytes + S.Size, Wanted, Wanted + 40) != S.Bytes + S.Size;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  const uint8_t Flags = Data[0];
  Data++;
  Size--;
  BYTES Hobs = TakePart(Data, Size);
  BYTES Table = TakePart(Data, Size);
  BYTES Section(Data, Data + Size);

  FreshDriverState();
  {
    host::Platform Platform;
    std::vector<std::unique_ptr<host::FirmwareVolume>> Volumes;
    const EFI_GUID Names[] = {Name(1), Name(2), Name(3)};
    for (const EFI_GUID& VolumeName : Names) {
      host::FirmwareVolume::Options Settings;
      Settings.DevicePath = host::DevicePathBuilder().FvVolume(VolumeName).Build();
      Volumes.push_back(std::make_unique<host::FirmwareVolume>(Platform, std::move(Settings)));
    }
    host::FirmwareVolume::Options Mapped;
    Mapped.DevicePath = host::DevicePathBuilder().MemoryMapped(11, 0xFF000000, 0xFF0FFFFF).Build();
    Volumes.push_back(std::make_unique<host::FirmwareVolume>(Platform, std::move(Mapped)));
    // Every volume serves the image of the requests below as FILE_NAME's PE32 section.
    BYTES Served(64, 0);
    Served[0] = 'M';
    Served[1] = 'Z';
    for (auto& Volume : Volumes) Volume->AddSection(FILE_NAME, EFI_SECTION_PE32, Served);

    host::FirmwareVolume& SectionVolume = *Volumes[(Flags & 2) != 0 ? 0 : 1];
    SectionVolume.AddSection(host::REGION_LIST_FILE, EFI_SECTION_FREEFORM_SUBTYPE_GUID, Section);
    if ((Flags & 4) != 0) {
      Volumes[2]->AddSection(host::REGION_LIST_FILE, EFI_SECTION_FREEFORM_SUBTYPE_GUID,
                             host::RegionSection({host::RegionRecord(Name(3), 0, 0, 0x200)}));
    }

    // The HOB list: a hand-off table, the input's HOBs with volume numbers made addresses.
    const size_t Prefix = Hobs.size();
    for (size_t Offset = 0; Prefix - Offset >= 24;) {
      const uint16_t Type = U16(&Hobs[Offset]), Length = U16(&Hobs[Offset + 2]);
      if (Length < 8 || Length > Prefix - Offset) break;
      if ((Type == EFI_HOB_TYPE_FV2 || Type == EFI_HOB_TYPE_FV3) && Length >= 16) {
        const uint64_t Base = U64(&Hobs[Offset + 8]);
        if (Base >= 1 && Base <= 3) {
          const uint64_t Address = Volumes[Base - 1]->Address();
          for (int I = 0; I < 8; I++) Hobs[Offset + 8 + I] = static_cast<uint8_t>(Address >> (8 * I));
        }
      }
      Offset += Length;
    }
    const size_t ListSize = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + Prefix;
    std::unique_ptr<uint8_t[]> HobBlock(new uint8_t[ListSize]);
    EFI_HOB_HANDOFF_INFO_TABLE Handoff{};
    Handoff.Header.HobType = EFI_HOB_TYPE_HANDOFF;
    Handoff.Header.HobLength = sizeof(Handoff);
    Handoff.EfiEndOfHobList = reinterpret_cast<uintptr_t>(HobBlock.get()) + ListSize;
    std::memcpy(HobBlock.get(), &Handoff, sizeof(Handoff));
    if (Prefix != 0) std::memcpy(HobBlock.get() + sizeof(Handoff), Hobs.data(), Prefix);
    Require(Platform.InstallConfigurationTable(EFI_HOB_LIST_GUID, HobBlock.get()) == EFI_SUCCESS);
    const uint8_t* InputHobs = HobBlock.get() + sizeof(Handoff);

    std::unique_ptr<uint8_t[]> TableBlock;
    size_t TableSize = 0;
    if ((Flags & 1) != 0) {
      Table.resize(std::max<size_t>(Table.size(), 4), 0);
      TableSize = std::max<size_t>(4, U16(&Table[2]));
      Table.resize(TableSize, 0);
      TableBlock.reset(new uint8_t[TableSize]);
      std::memcpy(TableBlock.get(), Table.data(), TableSize);
      Require(Platform.InstallConfigurationTable(host::REGION_LIST_BLOCK_GUID, TableBlock.get()) == EFI_SUCCESS);
    }
    for (auto& Volume : Volumes) Volume->Install();

    EFI_HANDLE Image = Platform.CreateImageHandle(Volumes[0]->Handle());
    Require(DriverEntry(Image, Platform.SystemTable()) == EFI_SUCCESS);
    Require(Platform.FreeErrors() == 0);

    // What the sources carry, and the first region list HOB.
    std::vector<SOURCE> Records;
    if (TableBlock) CollectRecords(TableBlock.get(), TableSize, Records);
    const uint8_t* FirstListHob = nullptr;
    for (size_t Offset = 0; Prefix - Offset >= 8;) {
      const uint16_t Type = U16(InputHobs + Offset), Length = U16(InputHobs + Offset + 2);
      if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST || Length < 8 || Length > Prefix - Offset) break;
      if (Type == EFI_HOB_TYPE_GUID_EXTENSION && Length >= 24 &&
          std::memcmp(InputHobs + Offset + 8, &host::REGION_LIST_BLOCK_GUID, 16) == 0) {
        if (FirstListHob == nullptr) FirstListHob = InputHobs + Offset;
        CollectRecords(InputHobs + Offset, Length, Records);
      }
      Offset += Length;
    }
    CollectRecords(Section.data(), Section.size(), Records);
    const host::Bytes Second = host::RegionRecord(Name(3), 0, 0, 0x200);
    if ((Flags & 4) != 0) CollectRecords(Second.data(), Second.size(), Records);

    const void* Republished = Platform.FindConfigurationTable(host::REGION_LIST_BLOCK_GUID);
    if (!TableBlock && Republished != nullptr) {
      Require(FirstListHob != nullptr);
      const uint16_t Length = U16(FirstListHob + 2);
      Require(std::memcmp(Republished, FirstListHob, Length) == 0);
      bool Runtime = false;
      for (const auto& Buffer : Platform.LiveBuffers())
        if (Buffer.Address == Republished) Runtime = Buffer.Type == EfiRuntimeServicesData && Buffer.Size == Length;
      Require(Runtime);
    }

    // The lookups: names of the volumes and of what the sources carry, addresses around them.
    for (int N = 1; N <= 3; N++) {
      const EFI_GUID Wanted = Name(static_cast<uint32_t>(N));
      const FIRMWARE_REGION_RECORD* Region = FindRegionByName(&Wanted);
      if (Region != nullptr) {
        Require(Carried(Records, Region) && std::memcmp(Region, &Wanted, 16) == 0);
        host::FirmwareVolume& Named = *Volumes[static_cast<size_t>(N - 1)];
        const bool Trusted = IsTrustedFvHandle(Named.Handle(), Named.Fv2Protocol());
        if ((RegionAttributes(Region) & REGION_ATTR_TRUSTED) != 0)
          Require(Trusted);
        else
          Require(!Trusted);
      }
    }
    const uint64_t Addresses[] = {0, 0xFF000000, 0xFEFFFFFF, 0xFF100000, ~0ULL, Volumes[0]->Address()};
    for (uint64_t Address : Addresses) {
      const FIRMWARE_REGION_RECORD* Region = FindRegionByAddress(Address);
      if (Region != nullptr) {
        Require(Carried(Records, Region));
        const uint64_t Base = U64(reinterpret_cast<const uint8_t*>(Region) + 16);
        const uint32_t Length = static_cast<uint32_t>(U64(reinterpret_cast<const uint8_t*>(Region) + 28));
        Require(Base <= Address && Address - Base < Length);
      }
    }

    // One request per volume: a file of a trusted volume is firmware, any other is deferred.
    auto* Security2 =
        static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(Platform.LocateProtocol(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
    Require(Security2 != nullptr);
    const size_t Mark = Platform.AllocationsMade();
    for (size_t I = 0; I < Volumes.size(); I++) {
      BYTES Path = I < 3 ? host::DevicePathBuilder().FvVolume(Names[I]).FvFile(FILE_NAME).Build()
                         : host::DevicePathBuilder().MemoryMapped(11, 0xFF000000, 0xFF0FFFFF).FvFile(FILE_NAME).Build();
      BYTES Buffer = Served;
      const EFI_STATUS Status =
          Security2->FileAuthentication(Security2, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path.data()),
                                        Buffer.data(), Buffer.size(), FALSE);
      const bool Trusted = IsTrustedFvHandle(Volumes[I]->Handle(), Volumes[I]->Fv2Protocol());
      Require(Status == (Trusted ? EFI_SUCCESS : EFI_ACCESS_DENIED));
      // Other bytes on the same path are never firmware.
      Buffer.back() ^= 0x01;
      Require(Security2->FileAuthentication(Security2, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path.data()),
                                            Buffer.data(), Buffer.size(), FALSE) == EFI_ACCESS_DENIED);
    }
    for (const auto& Buffer : Platform.LiveBuffersSince(Mark)) {
      bool Deferred = Buffer.Address == DeferredImageTable.Rows;
      for (UINTN Row = 0; Row < DeferredImageTable.DeferredCount; Row++)
        Deferred = Deferred || Buffer.Address == DeferredImageTable.Rows[Row].ImagePath;
      Require(Deferred);
    }
    Require(Platform.FreeErrors() == 0);
  }
  return 0;
}

#ifdef IMAGEAUTH_FUZZ_STANDALONE
#include "FuzzMain.h"
#endif
