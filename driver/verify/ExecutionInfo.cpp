/*
 * Maintains a configuration table of variable-length image records by replacing it whole.
 * AddExecutionInfo walks the published table once, both to look for a repeat and to find where its
 * records end, then builds a larger copy with the new record last. The new table is installed
 * before the old one is freed, so the published pointer stays valid throughout. RecordCertificates
 * feeds it one temporary signature list per certificate.
 */
#include "verify/ExecutionInfo.h"

#include "Guids.h"
#include "Protocol/CryptoService.h"

#include "core/Globals.h"
#include "core/StartupServices.h"
#include "lib/Cursor.h"
#include "lib/DevicePathUtil.h"
#include "lib/Memory.h"
#include "lib/Pool.h"
#include "verify/ImageDigest.h"

namespace {

constexpr UINT64 TABLE_HEADER_SIZE = sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE);
constexpr UINT64 RECORD_HEADER_SIZE = sizeof(EFI_IMAGE_EXECUTION_INFO);
constexpr UINT64 LIST_HEADER_SIZE = sizeof(EFI_SIGNATURE_LIST);

// The size includes the terminator, so "ab" takes 6 bytes. A null name counts as an empty string
// of 2 bytes, which AddExecutionInfo fills with zeros.
UINT64 NameBytes(const CHAR16* Name) {
  if (Name == nullptr) {
    return sizeof(CHAR16);
  }
  UINT64 Length = 0;
  while (Name[Length] != 0) {
    Length++;
  }
  return (Length + 1) * sizeof(CHAR16);
}

// Whether Record already holds Name and, where the new record's list would start, a list with
// Signature's type, SignatureSize and first entry.
bool IsRepeat(const UINT8* Record, const CHAR16* Name, UINT64 NameSize, UINT64 PathSize,
              const EFI_SIGNATURE_LIST* Signature) {
  // Offset 4 is InfoSize, just after Action. Records follow each other without padding, so fields
  // are loaded bytewise rather than through a struct pointer.
  UINT64 InfoSize = LoadU32Le(Record + 4);
  UINT64 SignatureSize = Signature->SignatureSize;
  // The first size test keeps the name comparison inside the record, and the last one does the
  // same for the list header and first entry read below. As the terminator is compared too, "a"
  // does not match "ab".
  if (InfoSize <= NameSize + RECORD_HEADER_SIZE || MemoryCompare(Record + RECORD_HEADER_SIZE, Name, NameSize) != 0 ||
      InfoSize < SignatureSize + RECORD_HEADER_SIZE + LIST_HEADER_SIZE + PathSize + NameSize) {
    return false;
  }
  // PathSize belongs to the new record, since an old record does not store its own path's length.
  // A list that starts at another offset is therefore not recognised.
  const UINT8* Old = Record + RECORD_HEADER_SIZE + NameSize + PathSize;
  // SignatureSize sits at offset 24, after the 16-byte type and two 32-bit sizes. The entry
  // compared includes its owner GUID as well as its data.
  return MemoryCompare(Old, &Signature->SignatureType, sizeof(EFI_GUID)) == 0 &&
         LoadU32Le(Old + 24) == Signature->SignatureSize &&
         MemoryCompare(Old + LIST_HEADER_SIZE, reinterpret_cast<const UINT8*>(Signature) + LIST_HEADER_SIZE,
                       SignatureSize) == 0;
}

}  // namespace

VOID AddExecutionInfo(EFI_IMAGE_EXECUTION_ACTION Action, const CHAR16* Name, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                      const EFI_SIGNATURE_LIST* Signature, UINTN SignatureBytes) {
  if (DevicePath == nullptr) {
    return;
  }
  if (Signature == nullptr) {
    SignatureBytes = 0;
  }
  UINT64 NameSize = NameBytes(Name);
  UINT64 PathSize = DevicePathSize(DevicePath);

  VOID* Found = nullptr;
  UINT8* OldTable = EFI_ERROR(GetConfigurationTable(&EFI_IMAGE_SECURITY_DATABASE_GUID, &Found))
                        ? nullptr
                        : static_cast<UINT8*>(Found);
  UINT64 OldCount = 0;
  // Serves as the walk's position, and after the loop as both the old table's size and the new
  // record's offset.
  UINT64 UsedSize = TABLE_HEADER_SIZE;
  // The repeat test reads the new list's header and first entry, when it holds them.
  bool TestRepeats = OldTable != nullptr && Name != nullptr && Signature != nullptr &&
                     SignatureBytes >= LIST_HEADER_SIZE &&
                     Signature->SignatureSize <= SignatureBytes - LIST_HEADER_SIZE;
  if (OldTable != nullptr) {
    OldCount = LoadU64Le(OldTable);
    for (UINT64 Index = 0; Index < OldCount; Index++) {
      const UINT8* Record = OldTable + UsedSize;
      if (TestRepeats && IsRepeat(Record, Name, NameSize, PathSize, Signature)) {
        return;
      }
      // InfoSize covers the whole record, header included, so adding it lands on the next one.
      UsedSize += LoadU32Le(Record + 4);
    }
  }

  UINT64 RecordSize = RECORD_HEADER_SIZE + NameSize + PathSize;
  UINT64 TableSize = 0;
  // InfoSize is a 32-bit field, so a longer record could not be stepped over. With no name, a
  // 30-byte path and no list, the size is 8 + 2 + 30 = 40.
  if (!CheckedAdd(RecordSize, SignatureBytes, &RecordSize) || RecordSize > 0xFFFFFFFF ||
      !CheckedAdd(UsedSize, RecordSize, &TableSize)) {
    return;
  }
  UINT8* Table = static_cast<UINT8*>(PoolAllocateRuntime(TableSize));
  if (Table == nullptr) {
    return;
  }
  if (OldTable != nullptr) {
    MemoryCopy(Table, OldTable, UsedSize);
  }
  EFI_IMAGE_EXECUTION_INFO_TABLE Header = {static_cast<UINTN>(OldCount + 1)};
  // Must follow the copy of the old table, which brings the old count with it.
  MemoryCopy(Table, &Header, sizeof(Header));

  UINT8* Record = Table + UsedSize;
  EFI_IMAGE_EXECUTION_INFO Info = {Action, static_cast<UINT32>(RecordSize)};
  MemoryCopy(Record, &Info, sizeof(Info));
  UINT8* At = Record + RECORD_HEADER_SIZE;
  if (Name != nullptr) {
    MemoryCopy(At, Name, NameSize);
  } else {
    MemoryZero(At, NameSize);
  }
  At += NameSize;
  MemoryCopy(At, DevicePath, PathSize);
  At += PathSize;
  if (SignatureBytes != 0) {
    MemoryCopy(At, Signature, SignatureBytes);
  }

  EFI_STATUS Status =
      gBootServices->InstallConfigurationTable(const_cast<EFI_GUID*>(&EFI_IMAGE_SECURITY_DATABASE_GUID), Table);
  if (EFI_ERROR(Status)) {
    // The old table is still the published one.
    gBootServices->FreePool(Table);
    return;
  }
  // Freed only now that the new table is published; any earlier and the configuration table would
  // point at released memory.
  if (OldTable != nullptr) {
    gBootServices->FreePool(OldTable);
  }
}

VOID RecordCertificates(const UINT8* List, UINTN ListSize, EFI_IMAGE_EXECUTION_ACTION Action, const CHAR16* Name,
                        const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  BYTE_CURSOR Items = CursorInit(List, ListSize);
  UINT8 Count = 0;
  // The list opens with a one-byte count, so it describes at most 255 certificates. An empty list
  // records nothing.
  if (!CursorReadU8(&Items, &Count)) {
    return;
  }
  for (UINT32 Index = 0; Index < Count; Index++) {
    UINT32 Length = 0;
    UINT64 Address = 0;
    BYTE_CURSOR Item;
    // Carving out the whole item moves Items to the next one, whatever becomes of this
    // certificate.
    if (!CursorChild(&Items, sizeof(CERT_ADDRESS_ITEM), &Item) || !CursorReadU32Le(&Item, &Length) ||
        !CursorReadU64Le(&Item, &Address)) {
      return;
    }
    EFI_SIGNATURE_LIST* Certificate = nullptr;
    UINTN CertificateSize = 0;
    if (EFI_ERROR(BuildSignatureList(reinterpret_cast<const VOID*>(static_cast<UINTN>(Address)), Length,
                                     &EFI_CERT_X509_GUID, &Certificate, &CertificateSize))) {
      // A certificate that cannot be wrapped is skipped, and the rest are still recorded.
      continue;
    }
    AddExecutionInfo(Action, Name, DevicePath, Certificate, CertificateSize);
    // AddExecutionInfo has copied the bytes into its own table, so the temporary list is released
    // whether or not a record was added.
    gBootServices->FreePool(Certificate);
  }
}
