// Implementation notes
// - Signature lists are read through one cursor over the caller's buffer (at most
//   MAX_SIGNATURE_LIST_BYTES); each list is a child cursor of exactly SignatureListSize bytes,
//   so nothing is read outside the list its header announces.
// - A list must hold at least one whole entry: SignatureListSize is 45 or more, and SignatureSize
//   is at least the 16 bytes of its owner GUID, so an entry's data length SignatureSize - 16
//   never wraps. With SignatureHeaderSize 0 the first entry's data starts at list offset 44.
// - A tail too short to carry even a SignatureListSize field is a list that does not fit.
// - Only the first entry of an X.509 list is parsed. The scratch arena is reset before and after
//   each parse, so no parse result lives past the call that made it.
// - Authority names are compared with their terminating NUL over at most 256 bytes; a subject
//   common name longer than the authority's name fails rather than being compared cut short.
#include "verify/NamedAuthority.h"

#include "ImageAuthentication.h"

#include "core/Globals.h"
#include "core/StartupServices.h"
#include "lib/Cursor.h"
#include "lib/Memory.h"
#include "lib/Pool.h"
#include "lib/PrintEngine.h"
#include "parse/NameText.h"
#include "parse/ScratchArena.h"
#include "parse/X509.h"

namespace {

// Owner GUID of the authorities' "db" entries.
constexpr EFI_GUID AUTHORITY_OWNER_GUID = {
    0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};

constexpr UINT64 LIST_HEADER_SIZE = sizeof(EFI_SIGNATURE_LIST);
constexpr UINT64 LIST_SIZE_END = __builtin_offsetof(EFI_SIGNATURE_LIST, SignatureListSize) + sizeof(UINT32);
constexpr UINT64 OWNER_SIZE = sizeof(EFI_GUID);
constexpr UINT32 MIN_LIST_SIZE = LIST_HEADER_SIZE + OWNER_SIZE + 1;
constexpr UINT64 MIN_RSA_MODULUS_BYTES = 256;
constexpr UINTN NAME_BUFFER_SIZE = 256;

typedef struct {
  EFI_GUID SignatureType;
  UINT32 SignatureListSize;
  UINT32 SignatureHeaderSize;
  UINT32 SignatureSize;
  BYTE_CURSOR List;  // the whole list, header included
} SIGNATURE_LIST_VIEW;

// Takes the next list off the front of Cursor. False, with Cursor unmoved, when what remains
// cannot hold the list (or not even its SignatureListSize field).
bool NextList(BYTE_CURSOR* Cursor, SIGNATURE_LIST_VIEW* View) {
  if (Cursor->Remaining < LIST_SIZE_END) {
    return false;
  }
  BYTE_CURSOR Fields = *Cursor;
  if (!CursorReadBytes(&Fields, &View->SignatureType, sizeof(EFI_GUID)) ||
      !CursorReadU32Le(&Fields, &View->SignatureListSize) ||
      !CursorChild(Cursor, View->SignatureListSize, &View->List)) {
    return false;
  }
  // A list shorter than its header reads the missing fields as 0; it is rejected by its size.
  Fields = View->List;
  View->SignatureHeaderSize = 0;
  View->SignatureSize = 0;
  if (CursorSkip(&Fields, LIST_SIZE_END)) {
    (VOID) CursorReadU32Le(&Fields, &View->SignatureHeaderSize);
    (VOID) CursorReadU32Le(&Fields, &View->SignatureSize);
  }
  return true;
}

bool IsAllowedType(const EFI_GUID* Type) {
  for (UINTN Index = 0; Index < ALLOWED_SIGNATURE_TYPE_COUNT; Index++) {
    if (GuidEqual(Type, &AllowedSignatureTypes[Index])) {
      return true;
    }
  }
  return false;
}

// The first entry of a list that passed CheckList: its owner and its data.
bool FirstEntry(const SIGNATURE_LIST_VIEW* View, EFI_GUID* Owner, BYTE_CURSOR* Data) {
  BYTE_CURSOR Entry;
  return CursorAt(View->List.Base, View->List.Remaining, LIST_HEADER_SIZE, View->SignatureSize, &Entry) &&
         CursorReadBytes(&Entry, Owner, sizeof(EFI_GUID)) && CursorChild(&Entry, Entry.Remaining, Data);
}

EFI_STATUS CheckList(const SIGNATURE_LIST_VIEW* View) {
  if (!IsAllowedType(&View->SignatureType) || View->SignatureListSize < MIN_LIST_SIZE ||
      View->SignatureListSize > MAX_SIGNATURE_LIST_BYTES || View->SignatureHeaderSize != 0 ||
      View->SignatureSize < OWNER_SIZE || (View->SignatureListSize - LIST_HEADER_SIZE) % View->SignatureSize != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (GuidEqual(&View->SignatureType, &EFI_CERT_X509_GUID)) {
    EFI_GUID Owner;
    BYTE_CURSOR Data;
    if (!FirstEntry(View, &Owner, &Data)) {
      return EFI_INVALID_PARAMETER;
    }
    return CheckRsaKeySize(Data.Base, Data.Remaining);
  }
  return EFI_SUCCESS;
}

// Characters before the first NUL, counting no further than Limit (Limit when there is none).
UINTN BoundedLength(const CHAR8* Text, UINTN Limit) {
  UINTN Length = 0;
  while (Length < Limit && Text[Length] != '\0') {
    Length++;
  }
  return Length;
}

// Writes the subject's first common name, or the whole subject when it has none, into the
// first NameLength bytes of Buffer. False when the common name does not fit.
bool WriteSubjectName(const CERT_NAME* Subject, CHAR8* Buffer, UINTN NameLength) {
  for (UINT64 Index = 0; Index < Subject->Count && Index < NAME_MAX_ATTRIBUTES; Index++) {
    const NAME_ATTRIBUTE* Attribute = &Subject->Entries[Index];
    if (Attribute->Code != NAME_ATTRIBUTE_COMMON_NAME) {
      continue;
    }
    if (Attribute->Text == nullptr || BoundedLength(Attribute->Text, NameLength) > NameLength - 1) {
      return false;
    }
    (VOID) FormatAscii(Buffer, NameLength, "%a", Attribute->Text);
    return true;
  }
  FormatName(Subject, Buffer, NameLength);
  return true;
}

// True when the certificate in Data names the authority Name (NameLength bytes with its NUL).
bool CertificateNames(const BYTE_CURSOR* Data, const CHAR8* Name, UINTN NameLength) {
  CHAR8 Buffer[NAME_BUFFER_SIZE];
  MemoryZero(Buffer, NameLength);
  ArenaReset();
  const PARSED_CERTIFICATE* Certificate = ParseCertificate(Data->Base, Data->Remaining);
  bool Written = Certificate != nullptr && WriteSubjectName(&Certificate->Subject, Buffer, NameLength);
  ArenaReset();
  return Written && MemoryCompare(Buffer, Name, NameLength) == 0;
}

}  // namespace

extern const NAMED_AUTHORITY NamedAuthorityTable[] = {
    {"Microsoft UEFI CA 2023", AUTHORITY_OWNER_GUID},
    {"Microsoft Corporation UEFI CA 2011", AUTHORITY_OWNER_GUID},
    {"Microsoft Option ROM UEFI CA 2023", AUTHORITY_OWNER_GUID},
    {nullptr, {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}},
};

extern const EFI_GUID AllowedSignatureTypes[ALLOWED_SIGNATURE_TYPE_COUNT] = {
    EFI_CERT_X509_SHA256_GUID,    EFI_CERT_X509_SHA384_GUID,  EFI_CERT_X509_SHA512_GUID,
    EFI_CERT_SHA256_GUID,         EFI_CERT_X509_GUID,         EFI_CERT_RSA2048_GUID,
    EFI_CERT_RSA2048_SHA256_GUID, EFI_CERT_RSA2048_SHA1_GUID, EFI_CERT_EXTERNAL_MANAGEMENT_GUID,
};

// The table this driver installed; a table another driver put under the same GUID is never
// written into.
static SIGNER_STATISTICS_TABLE* InstalledStatistics = nullptr;

VOID PublishSignerStatistics(UINT32 StatisticsOffset, UINT32 StatisticsSize) {
  VOID* Current = nullptr;
  (VOID) GetConfigurationTable(&SIGNER_STATISTICS_TABLE_GUID, &Current);
  SIGNER_STATISTICS_TABLE* Statistics = InstalledStatistics;
  if (Statistics == nullptr || Current != Statistics) {
    // None yet, or another table took its place: ours goes (back) in.
    const bool Fresh = Statistics == nullptr;
    if (Fresh) {
      Statistics = static_cast<SIGNER_STATISTICS_TABLE*>(PoolAllocate(sizeof(SIGNER_STATISTICS_TABLE)));
      if (Statistics == nullptr) {
        return;
      }
    }
    EFI_STATUS Status =
        gBootServices->InstallConfigurationTable(const_cast<EFI_GUID*>(&SIGNER_STATISTICS_TABLE_GUID), Statistics);
    if (EFI_ERROR(Status)) {
      if (Fresh) {
        (VOID) gBootServices->FreePool(Statistics);
      }
      return;
    }
    InstalledStatistics = Statistics;
  }
  Statistics->StatisticsOffset = StatisticsOffset;
  Statistics->StatisticsSize = StatisticsSize;
}

EFI_STATUS ValidateSignatureLists(const UINT8* Lists, UINTN Size, UINTN* Count) {
  if (Lists == nullptr || Size == 0 || Size > MAX_SIGNATURE_LIST_BYTES) {
    return EFI_SECURITY_VIOLATION;
  }
  EFI_STATUS Result = EFI_SECURITY_VIOLATION;
  UINTN Accepted = 0;
  BYTE_CURSOR Cursor = CursorInit(Lists, Size);
  while (Cursor.Remaining > 0) {
    SIGNATURE_LIST_VIEW View;
    if (!NextList(&Cursor, &View)) {
      // A first list that does not fit is a violation; a later one ends the walk.
      if (Count != nullptr) {
        *Count = Accepted;
      }
      return Result;
    }
    EFI_STATUS Status = CheckList(&View);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Accepted++;
    Result = EFI_SUCCESS;
  }
  if (Count != nullptr) {
    *Count = Accepted;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckRsaKeySize(const UINT8* Certificate, UINTN CertificateSize) {
  ArenaReset();
  EFI_STATUS Status = EFI_SUCCESS;
  const PARSED_CERTIFICATE* Parsed = ParseCertificate(Certificate, CertificateSize);
  const UINT8* Modulus = nullptr;
  UINT64 ModulusLength = 0;
  if (Parsed == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (GetRsaModulus(Parsed, &Modulus, &ModulusLength) != 0 || ModulusLength < MIN_RSA_MODULUS_BYTES) {
    Status = EFI_UNSUPPORTED;
  }
  ArenaReset();
  return Status;
}

EFI_STATUS FindNamedAuthority(const NAMED_AUTHORITY* Row, const UINT8* Lists, UINTN Size) {
  if (Size == 0 || Lists == nullptr || Row == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN NameLength = 0;
  if (Row->Name != nullptr) {
    UINTN Characters = BoundedLength(Row->Name, NAME_BUFFER_SIZE);
    if (Characters == NAME_BUFFER_SIZE) {
      return EFI_INVALID_PARAMETER;
    }
    NameLength = Characters + 1;
  }

  UINTN Count = 0;
  EFI_STATUS Status = ValidateSignatureLists(Lists, Size, &Count);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  EFI_STATUS Result = EFI_NOT_FOUND;
  BYTE_CURSOR Cursor = CursorInit(Lists, Size);
  for (UINTN Index = 0; Index < Count; Index++) {
    SIGNATURE_LIST_VIEW View;
    EFI_GUID Owner;
    BYTE_CURSOR Data;
    if (!NextList(&Cursor, &View) || !FirstEntry(&View, &Owner, &Data)) {
      return EFI_INVALID_PARAMETER;
    }
    if (!GuidEqual(&View.SignatureType, &EFI_CERT_X509_GUID) || !GuidEqual(&Owner, &Row->Owner)) {
      continue;
    }
    Result = EFI_SUCCESS;
    if (NameLength == 0) {
      continue;
    }
    if (CertificateNames(&Data, Row->Name, NameLength)) {
      return EFI_SUCCESS;
    }
    Result = EFI_NOT_FOUND;
  }
  return Result;
}
