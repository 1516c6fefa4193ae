// Implementation notes
// - One list format travels in three containers. The HOB-shaped block is read through a
//   cursor bounded by its own HobLength; the section through one bounded by the size that
//   ReadSection reported. Nothing outside those bounds is read, and nothing is written into
//   either container.
// - A block is rejected, as if its source were absent (so the next source is tried), when
//   HobLength < 40, RecordSize < 40, or EntryStride (the u64 at offset 32) < 8 + RecordSize.
//   With those limits every entry [40 + i * stride, + 8 + RecordSize) of the
//   (HobLength - 40) / stride entries lies inside HobLength.
// - A section is rejected (EFI_NOT_FOUND) when it is shorter than its 32-byte header, lacks
//   the "ROML" signature, has RecordSize other than 40, RecordCount above 1364 (the built
//   block would overflow the 16-bit HobLength) or fewer bytes than 32 + RecordCount * 40.
// - Records are copied as bytes; a block may carry records of any size from 40 on, so the
//   packed array is not necessarily aligned and is read with unaligned loads.
// - A well-formed block without entries gives an empty list; a HOB block is still published.
// - The list is built once and never freed; the block built from a section is not freed either.
#include "origin/RegionList.h"

#include "Protocol/FirmwareVolume2.h"
#include "Protocol/LoadedImage.h"
#include "core/Globals.h"
#include "core/StartupServices.h"
#include "lib/Memory.h"
#include "lib/Pool.h"
#include "origin/VolumeHandles.h"

static FIRMWARE_REGION_LIST RegionList = {nullptr, nullptr, 0};

// A block that passed the checks above, with its derived entry count.
typedef struct {
  const UINT8* Base;
  UINT16 Length;
  UINT32 RecordSize;
  UINT64 EntryStride;
  UINT64 Count;
} REGION_BLOCK_VIEW;

static bool OpenRegionBlock(const VOID* Block, REGION_BLOCK_VIEW* View) {
  if (Block == nullptr) {
    return false;
  }
  // The generic HOB header comes first; its HobLength bounds everything after it.
  const UINT16 Length = LoadU16Le(static_cast<const UINT8*>(Block) + 2);
  BYTE_CURSOR Fields = {};
  if (!CursorAt(Block, Length, REGION_BLOCK_RECORD_SIZE_OFFSET,
                REGION_BLOCK_HEADER_SIZE - REGION_BLOCK_RECORD_SIZE_OFFSET, &Fields)) {
    return false;
  }
  UINT32 RecordSize = 0;
  UINT64 EntryStride = 0;
  if (!CursorReadU32Le(&Fields, &RecordSize) || !CursorReadU64Le(&Fields, &EntryStride)) {
    return false;
  }
  if (RecordSize < sizeof(FIRMWARE_REGION_RECORD) ||
      EntryStride < static_cast<UINT64>(REGION_ENTRY_RECORD_OFFSET) + RecordSize) {
    return false;
  }
  View->Base = static_cast<const UINT8*>(Block);
  View->Length = Length;
  View->RecordSize = RecordSize;
  View->EntryStride = EntryStride;
  View->Count = (Length - REGION_BLOCK_HEADER_SIZE) / EntryStride;
  return true;
}

static bool PackRegionBlock(const REGION_BLOCK_VIEW* View) {
  if (View->Count == 0) {
    return true;  // a list without records: nothing to allocate, the list stays empty
  }
  UINT64 Bytes = 0;
  if (!CheckedMul(View->Count, View->RecordSize, &Bytes)) {
    return false;
  }
  UINT8* Array = static_cast<UINT8*>(PoolAllocate(Bytes));
  if (Array == nullptr) {
    return false;
  }
  UINT8* To = Array;
  for (UINT64 Index = 0; Index < View->Count; Index++) {
    BYTE_CURSOR Record = {};
    const UINT64 Offset = REGION_BLOCK_HEADER_SIZE + Index * View->EntryStride + REGION_ENTRY_RECORD_OFFSET;
    if (!CursorAt(View->Base, View->Length, Offset, View->RecordSize, &Record) ||
        !CursorReadBytes(&Record, To, View->RecordSize)) {
      gBootServices->FreePool(Array);  // unreachable with an opened view; kept as a guard
      return false;
    }
    To += View->RecordSize;
  }
  RegionList.RegionArray = Array;
  RegionList.RegionArrayEnd = To;
  RegionList.RegionRecordSize = View->RecordSize;
  return true;
}

static VOID PublishRegionBlock(const REGION_BLOCK_VIEW* View) {
  VOID* Copy = PoolAllocateCopy(EfiRuntimeServicesData, View->Length, View->Base);
  if (Copy == nullptr) {
    return;
  }
  // A copy that did not become a table would otherwise survive in runtime pool into the OS.
  if (EFI_ERROR(gBootServices->InstallConfigurationTable(const_cast<EFI_GUID*>(&REGION_LIST_GUID), Copy))) {
    gBootServices->FreePool(Copy);
  }
}

VOID LoadFirmwareRegionList() {
  REGION_BLOCK_VIEW View = {};
  bool FromHob = false;

  VOID* Table = nullptr;
  if (GetConfigurationTable(&REGION_LIST_GUID, &Table) == EFI_SUCCESS && OpenRegionBlock(Table, &View)) {
    // Published by an earlier phase or driver: used as it is, not installed again.
  } else if (OpenRegionBlock(FindGuidHob(&REGION_LIST_GUID), &View)) {
    FromHob = true;
  } else {
    VOID* Built = nullptr;
    if (BuildRegionBlockFromSection(&Built) != EFI_SUCCESS || !OpenRegionBlock(Built, &View)) {
      return;
    }
  }

  if (!PackRegionBlock(&View)) {
    return;
  }
  if (FromHob) {
    PublishRegionBlock(&View);
  }
}

// Checks the section's header and size; on success *Count is its RecordCount.
static bool CheckRegionSection(const VOID* Section, UINTN Size, UINT32* Count) {
  BYTE_CURSOR Header = {};
  if (!CursorAt(Section, Size, REGION_SECTION_SIGNATURE_OFFSET,
                REGION_SECTION_HEADER_SIZE - REGION_SECTION_SIGNATURE_OFFSET, &Header)) {
    return false;
  }
  UINT32 Signature = 0, ListInfo = 0, RecordSize = 0, RecordCount = 0;
  if (!CursorReadU32Le(&Header, &Signature) || !CursorReadU32Le(&Header, &ListInfo) ||
      !CursorReadU32Le(&Header, &RecordSize) || !CursorReadU32Le(&Header, &RecordCount)) {
    return false;
  }
  if (Signature != REGION_SECTION_SIGNATURE || RecordSize != sizeof(FIRMWARE_REGION_RECORD) ||
      RecordCount > REGION_SECTION_MAX_RECORDS) {
    return false;
  }
  BYTE_CURSOR Records = {};
  if (!CursorAt(Section, Size, REGION_SECTION_HEADER_SIZE, static_cast<UINT64>(RecordCount) * RecordSize, &Records)) {
    return false;
  }
  *Count = RecordCount;
  return true;
}

EFI_STATUS BuildRegionBlockFromSection(VOID** Block) {
  VOID* Section = nullptr;
  UINTN Size = 0;
  if (ReadRegionSection(&Section, &Size) != EFI_SUCCESS || Section == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINT32 Count = 0;
  if (!CheckRegionSection(Section, Size, &Count)) {
    gBootServices->FreePool(Section);
    return EFI_NOT_FOUND;
  }

  const UINT32 Length = REGION_BLOCK_HEADER_SIZE + REGION_BLOCK_ENTRY_STRIDE * Count;
  UINT8* Built = static_cast<UINT8*>(PoolAllocateZeroed(Length));
  if (Built == nullptr) {
    gBootServices->FreePool(Section);
    return EFI_OUT_OF_RESOURCES;
  }
  const UINT8* From = static_cast<const UINT8*>(Section);
  EFI_HOB_GUID_TYPE* Hob = reinterpret_cast<EFI_HOB_GUID_TYPE*>(Built);
  Hob->Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  Hob->Header.HobLength = static_cast<UINT16>(Length);
  Hob->Header.Reserved = 0;
  Hob->Name = REGION_LIST_GUID;
  MemoryCopy(Built + REGION_BLOCK_LIST_INFO_OFFSET, From + REGION_SECTION_LIST_INFO_OFFSET, sizeof(UINT32));
  MemoryCopy(Built + REGION_BLOCK_RECORD_SIZE_OFFSET, From + REGION_SECTION_RECORD_SIZE_OFFSET, sizeof(UINT32));
  const UINT64 Stride = REGION_BLOCK_ENTRY_STRIDE;
  MemoryCopy(Built + REGION_BLOCK_ENTRY_STRIDE_OFFSET, &Stride, sizeof(Stride));

  for (UINT32 Index = 0; Index < Count; Index++) {
    const UINT32 EntryOffset = REGION_BLOCK_HEADER_SIZE + REGION_BLOCK_ENTRY_STRIDE * Index;
    MemoryCopy(Built + EntryOffset, &EntryOffset, sizeof(EntryOffset));
    MemoryCopy(Built + EntryOffset + REGION_ENTRY_RECORD_OFFSET,
               From + REGION_SECTION_HEADER_SIZE + static_cast<UINT64>(Index) * sizeof(FIRMWARE_REGION_RECORD),
               sizeof(FIRMWARE_REGION_RECORD));
  }

  *Block = Built;
  gBootServices->FreePool(Section);
  return EFI_SUCCESS;
}

typedef struct {
  EFI_HANDLE Own;  // already tried
  VOID** Buffer;
  UINTN* Size;
} SECTION_SEARCH;

static bool ReadSectionOfVolume(EFI_HANDLE Volume, VOID* Context) {
  SECTION_SEARCH* Search = static_cast<SECTION_SEARCH*>(Context);
  return Volume != Search->Own && ReadRegionSectionFromVolume(Volume, Search->Buffer, Search->Size) == EFI_SUCCESS;
}

EFI_STATUS ReadRegionSection(VOID** Buffer, UINTN* Size) {
  EFI_HANDLE Own = GetOwnVolumeHandle();
  if (ReadRegionSectionFromVolume(Own, Buffer, Size) == EFI_SUCCESS) {
    return EFI_SUCCESS;
  }
  SECTION_SEARCH Search = {Own, Buffer, Size};
  return ForEachFirmwareVolume(ReadSectionOfVolume, &Search);
}

EFI_STATUS ReadRegionSectionFromVolume(EFI_HANDLE VolumeHandle, VOID** Buffer, UINTN* Size) {
  if (VolumeHandle == nullptr) {
    return EFI_NOT_FOUND;
  }
  VOID* Interface = nullptr;
  if (EFI_ERROR(gBootServices->HandleProtocol(VolumeHandle, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID),
                                              &Interface)) ||
      Interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  const EFI_FIRMWARE_VOLUME2_PROTOCOL* Volume = static_cast<const EFI_FIRMWARE_VOLUME2_PROTOCOL*>(Interface);
  *Buffer = nullptr;
  *Size = 0;
  UINT32 AuthenticationStatus = 0;
  return Volume->ReadSection(Volume, &REGION_LIST_FILE_GUID, EFI_SECTION_FREEFORM_SUBTYPE_GUID, 0, Buffer, Size,
                             &AuthenticationStatus);
}

EFI_HANDLE GetOwnVolumeHandle() {
  VOID* Interface = nullptr;
  if (gImageHandle == nullptr ||
      EFI_ERROR(gBootServices->HandleProtocol(gImageHandle, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID),
                                              &Interface)) ||
      Interface == nullptr) {
    return nullptr;
  }
  return static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(Interface)->DeviceHandle;
}

static bool RegionListEmpty() {
  return RegionList.RegionArray == nullptr || RegionList.RegionArray == RegionList.RegionArrayEnd;
}

const FIRMWARE_REGION_RECORD* FindRegionByName(const EFI_GUID* Name) {
  if (Name == nullptr || RegionListEmpty()) {
    return nullptr;
  }
  for (const UINT8* At = RegionList.RegionArray; At < RegionList.RegionArrayEnd; At += RegionList.RegionRecordSize) {
    if (MemoryCompare(At + __builtin_offsetof(FIRMWARE_REGION_RECORD, Name), Name, sizeof(EFI_GUID)) == 0) {
      return reinterpret_cast<const FIRMWARE_REGION_RECORD*>(At);
    }
  }
  return nullptr;
}

const FIRMWARE_REGION_RECORD* FindRegionByAddress(UINT64 Address) {
  if (RegionListEmpty()) {
    return nullptr;
  }
  for (const UINT8* At = RegionList.RegionArray; At < RegionList.RegionArrayEnd; At += RegionList.RegionRecordSize) {
    const FIRMWARE_REGION_RECORD* Record = reinterpret_cast<const FIRMWARE_REGION_RECORD*>(At);
    const UINT64 Base = RegionBase(Record);
    // Address - Base < Size is Base <= Address < Base + Size without the sum wrapping; a region
    // of size 0 holds no address, and the address one past a region is the next region's.
    if (Base <= Address && Address - Base < RegionSize(Record)) {
      return Record;
    }
  }
  return nullptr;
}
