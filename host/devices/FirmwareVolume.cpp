/*
 * Emulates a firmware volume for a driver under test: it serves file sections from memory through
 * EFI_FIRMWARE_VOLUME2_PROTOCOL and can give the address of a volume header through
 * EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL. The constructor builds the header and both protocol records
 * and installs the device path and block protocol, while the volume protocol waits for Install. A
 * protocol call finds its volume through the record around the interface pointer and logs its name
 * before doing anything else. Sections are looked up at call time, so a section changed after
 * Install shows in the next read.
 */
#include "host/devices/FirmwareVolume.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "Protocol/LoadedImage.h"
#include "host/dxe/PlatformState.h"

namespace host {

// The members the driver never calls: each records its name and answers EFI_UNSUPPORTED.
struct FirmwareVolumeStubs {
  static EFI_STATUS EFIAPI GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES*) {
    return Refuse(This, "GetVolumeAttributes");
  }
  static EFI_STATUS EFIAPI SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES*) {
    return Refuse(This, "SetVolumeAttributes");
  }
  static EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID*, VOID**, UINTN*,
                                    EFI_FV_FILETYPE*, EFI_FV_FILE_ATTRIBUTES*, UINT32*) {
    return Refuse(This, "ReadFile");
  }
  static EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, UINT32, EFI_FV_WRITE_POLICY,
                                     EFI_FV_WRITE_FILE_DATA*) {
    return Refuse(This, "WriteFile");
  }
  static EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, VOID*, EFI_FV_FILETYPE*, EFI_GUID*,
                                       EFI_FV_FILE_ATTRIBUTES*, UINTN*) {
    return Refuse(This, "GetNextFile");
  }
  static EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID*, UINTN*, VOID*) {
    return Refuse(This, "GetInfo");
  }
  static EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID*, UINTN, const VOID*) {
    return Refuse(This, "SetInfo");
  }
  static EFI_STATUS EFIAPI GetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_FVB_ATTRIBUTES_2*) {
    return Refuse(This, "GetAttributes");
  }
  static EFI_STATUS EFIAPI SetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_FVB_ATTRIBUTES_2*) {
    return Refuse(This, "SetAttributes");
  }
  static EFI_STATUS EFIAPI GetBlockSize(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA, UINTN*, UINTN*) {
    return Refuse(This, "GetBlockSize");
  }
  static EFI_STATUS EFIAPI Read(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA, UINTN, UINTN*, UINT8*) {
    return Refuse(This, "Read");
  }
  static EFI_STATUS EFIAPI Write(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA, UINTN, UINTN*, UINT8*) {
    return Refuse(This, "Write");
  }
  // Variadic, but the pairs are never read: nothing is erased.
  static EFI_STATUS EFIAPI EraseBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, ...) {
    return Refuse(This, "EraseBlocks");
  }

  // One body serves both protocols: the type of This picks the matching From overload. The logged
  // text is the member's bare name, which is what CallCount compares against.
  template <typename Protocol>
  static EFI_STATUS Refuse(const Protocol* This, const char* Member) {
    FirmwareVolume::From(This)->Record(Member);
    return EFI_UNSUPPORTED;
  }
};

// The interface pointer is taken as the address of its record, which holds only while Protocol
// stays the record's first member. The assertion checks standard layout, which the cast depends
// on, but not the member order. Owner is a non-const pointer, so a const This still leads to a
// volume that can log calls.
FirmwareVolume* FirmwareVolume::From(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This) {
  static_assert(std::is_standard_layout_v<Fv2Record>);
  return reinterpret_cast<const Fv2Record*>(This)->Owner;
}

FirmwareVolume* FirmwareVolume::From(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This) {
  static_assert(std::is_standard_layout_v<FvbRecord>);
  return reinterpret_cast<const FvbRecord*>(This)->Owner;
}

// The records store this and their own addresses go to the platform, so the object must stay where
// it is while its protocols are installed. Any failed install here throws.
FirmwareVolume::FirmwareVolume(Platform& Owner, Options Settings) : Platform_(Owner), Settings_(std::move(Settings)) {
  // A volume header with a two-entry block map ({blocks, 4 KiB}, {0, 0}), 72 bytes.
  std::vector<uint8_t> Memory(sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY), 0);
  // Without WriteHeader the 72 bytes stay zero, yet they still have an address to report.
  if (Settings_.WriteHeader) {
    EFI_FIRMWARE_VOLUME_HEADER Header;
    std::memset(&Header, 0, sizeof(Header));
    Header.FileSystemGuid = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
    Header.FvLength = Settings_.FvLength;
    Header.Signature = EFI_FVH_SIGNATURE;
    Header.Attributes = 0x0004FEFF;
    Header.HeaderLength = static_cast<UINT16>(Memory.size());
    Header.Revision = EFI_FVH_REVISION;
    // Whole 4 KiB blocks: an FvLength of 0x10000 gives 16.
    Header.BlockMap[0].NumBlocks = static_cast<UINT32>(Settings_.FvLength / 0x1000);
    Header.BlockMap[0].Length = 0x1000;
    // Copies the fixed header with its first map entry, 64 bytes; the 8 zero bytes left behind it
    // are the entry that ends the block map.
    std::memcpy(Memory.data(), &Header, sizeof(Header));
  }
  Header_ = static_cast<EFI_FIRMWARE_VOLUME_HEADER*>(Platform_.Keep(Memory));
  Stale_ = static_cast<uint8_t*>(Platform_.Keep(std::vector<uint8_t>(StaleSize, 0x5A)));

  // Clearing comes before the Owner and member assignments, which it would otherwise wipe.
  std::memset(&Fv2_, 0, sizeof(Fv2_));
  Fv2_.Owner = this;
  Fv2_.Protocol.GetVolumeAttributes = FirmwareVolumeStubs::GetVolumeAttributes;
  Fv2_.Protocol.SetVolumeAttributes = FirmwareVolumeStubs::SetVolumeAttributes;
  Fv2_.Protocol.ReadFile = FirmwareVolumeStubs::ReadFile;
  Fv2_.Protocol.ReadSection = ReadSection;
  Fv2_.Protocol.WriteFile = FirmwareVolumeStubs::WriteFile;
  Fv2_.Protocol.GetNextFile = FirmwareVolumeStubs::GetNextFile;
  Fv2_.Protocol.KeySize = 16;
  Fv2_.Protocol.ParentHandle = nullptr;
  Fv2_.Protocol.GetInfo = FirmwareVolumeStubs::GetInfo;
  Fv2_.Protocol.SetInfo = FirmwareVolumeStubs::SetInfo;

  std::memset(&Fvb_, 0, sizeof(Fvb_));
  Fvb_.Owner = this;
  Fvb_.Protocol.GetAttributes = FirmwareVolumeStubs::GetAttributes;
  Fvb_.Protocol.SetAttributes = FirmwareVolumeStubs::SetAttributes;
  Fvb_.Protocol.GetPhysicalAddress = GetPhysicalAddress;
  Fvb_.Protocol.GetBlockSize = FirmwareVolumeStubs::GetBlockSize;
  Fvb_.Protocol.Read = FirmwareVolumeStubs::Read;
  Fvb_.Protocol.Write = FirmwareVolumeStubs::Write;
  Fvb_.Protocol.EraseBlocks = FirmwareVolumeStubs::EraseBlocks;
  Fvb_.Protocol.ParentHandle = Settings_.ParentHandle;

  // RawDevicePath installs the bytes directly, even when empty, instead of going through
  // CreateDeviceHandle. Without it, an empty path means no device path is installed.
  if (Settings_.RawDevicePath) {
    const EFI_GUID PathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
    if (EFI_ERROR(Platform_.InstallProtocol(Handle_, PathGuid, Platform_.Keep(Settings_.DevicePath)))) {
      throw std::runtime_error("raw device path install refused");
    }
  } else if (!Settings_.DevicePath.empty()) {
    Handle_ = Platform_.CreateDeviceHandle(Settings_.DevicePath);
  }
  if (Settings_.BlockProtocol) {
    if (EFI_ERROR(Platform_.InstallProtocol(Handle_, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID, &Fvb_.Protocol))) {
      throw std::runtime_error("firmware volume block protocol install refused");
    }
  }
}

// Appends without looking for duplicates: repeated sections of one type in a file become instances
// 0, 1 and so on, in the order added.
FirmwareVolume& FirmwareVolume::AddSection(const EFI_GUID& File, EFI_SECTION_TYPE Type, std::vector<uint8_t> Data) {
  Sections_.push_back(Section{File, Type, std::move(Data)});
  return *this;
}

// Replaces the data of the first section with this file and type and leaves later instances alone;
// without a match it appends one.
FirmwareVolume& FirmwareVolume::SetSection(const EFI_GUID& File, EFI_SECTION_TYPE Type, std::vector<uint8_t> Data) {
  for (Section& Existing : Sections_) {
    if (Existing.File == File && Existing.Type == Type) {
      Existing.Data = std::move(Data);
      return *this;
    }
  }
  return AddSection(File, Type, std::move(Data));
}

void FirmwareVolume::Install() {
  if (Installed_) throw std::logic_error("firmware volume installed twice");
  if (EFI_ERROR(Platform_.InstallProtocol(Handle_, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &Fv2_.Protocol))) {
    throw std::runtime_error("firmware volume protocol install refused");
  }
  // Set only after a successful install, so Remove never uninstalls a volume protocol that was not
  // put there.
  Installed_ = true;
}

// Works before Install too, taking off whatever else the constructor installed. A refused
// uninstall throws at once and leaves the later protocols in place.
void FirmwareVolume::Remove() {
  if (Installed_ &&
      EFI_ERROR(Platform_.UninstallProtocol(Handle_, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &Fv2_.Protocol))) {
    throw std::runtime_error("firmware volume protocol uninstall refused");
  }
  Installed_ = false;
  if (Settings_.BlockProtocol &&
      EFI_ERROR(Platform_.UninstallProtocol(Handle_, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID, &Fvb_.Protocol))) {
    throw std::runtime_error("firmware volume block protocol uninstall refused");
  }
  const EFI_GUID PathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  // The path is looked up because its interface pointer is not stored, whichever way the
  // constructor installed it.
  if (void* Path = Platform_.FindProtocol(Handle_, PathGuid)) {
    if (EFI_ERROR(Platform_.UninstallProtocol(Handle_, PathGuid, Path))) {
      throw std::runtime_error("device path uninstall refused");
    }
  }
}

EFI_PHYSICAL_ADDRESS FirmwareVolume::Address() const { return reinterpret_cast<uintptr_t>(Header_); }

size_t FirmwareVolume::CallCount(const std::string& Member) const {
  return static_cast<size_t>(std::count(Calls_.begin(), Calls_.end(), Member));
}

EFI_STATUS EFIAPI FirmwareVolume::ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                              EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                              UINTN* BufferSize, UINT32* AuthenticationStatus) {
  FirmwareVolume* Self = From(This);
  Self->Record("ReadSection");
  if (NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Counts calls that bring their own buffer, including those that fail further down.
  if (*Buffer != nullptr) {
    Self->CallerBufferReads_++;
  }
  // A failure may leave its outputs written: *Buffer is then not the caller's any more.
  auto Fail = [Self, Buffer, BufferSize](EFI_STATUS Status) {
    // Stale_ holds StaleSize bytes of 0x5A, so a caller that uses the outputs despite the error
    // sees that pattern, not section data.
    if (Self->Settings_.StaleOutputsOnFailure) {
      *Buffer = Self->Stale_;
      *BufferSize = StaleSize;
    }
    return Status;
  };
  // Only an error status overrides the lookup; success or a warning lets it proceed.
  if (EFI_ERROR(Self->ReadSectionStatus_)) {
    return Fail(Self->ReadSectionStatus_);
  }
  bool FileFound = false;
  const Section* Found = nullptr;
  UINTN Instance = 0;
  for (const Section& Candidate : Self->Sections_) {
    if (!(Candidate.File == *NameGuid)) continue;
    FileFound = true;
    if (SectionType != EFI_SECTION_ALL && Candidate.Type != SectionType) continue;
    // Instance counts only sections that passed both filters. With PE32, UI, PE32 in one file,
    // PE32 instance 1 is the third section, while EFI_SECTION_ALL instance 1 is the UI section.
    if (Instance++ == SectionInstance) {
      Found = &Candidate;
      break;
    }
  }
  if (!FileFound || Found == nullptr) {
    return Fail(EFI_NOT_FOUND);
  }
  *AuthenticationStatus = 0;
  const UINTN Size = Found->Data.size();
  if (*Buffer == nullptr) {
    // The caller frees it with FreePool, so it comes from the platform's pool.
    VOID* Allocated = nullptr;
    if (EFI_ERROR(Self->Platform_.Internal().AllocatePool(EfiBootServicesData, Size, &Allocated))) {
      return Fail(EFI_OUT_OF_RESOURCES);
    }
    if (Size != 0) std::memcpy(Allocated, Found->Data.data(), Size);  // an empty section has no data
    *Buffer = Allocated;
    *BufferSize = Size;
    return EFI_SUCCESS;
  }
  // The capacity is saved before BufferSize is overwritten with the full size. With room for 4
  // bytes and a 10-byte section, 4 are copied, BufferSize becomes 10 and the result is a warning,
  // which EFI_ERROR does not catch.
  const UINTN Room = *BufferSize;
  if (std::min(Room, Size) != 0) std::memcpy(*Buffer, Found->Data.data(), std::min(Room, Size));
  *BufferSize = Size;
  return Room < Size ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FirmwareVolume::GetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                     EFI_PHYSICAL_ADDRESS* Address) {
  FirmwareVolume* Self = From(This);
  Self->Record("GetPhysicalAddress");
  if (Address == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A configured error is returned with Address left untouched; the call has been logged by then.
  if (EFI_ERROR(Self->Settings_.PhysicalAddressStatus)) {
    return Self->Settings_.PhysicalAddressStatus;
  }
  *Address = Self->Address();
  return EFI_SUCCESS;
}

}  // namespace host
