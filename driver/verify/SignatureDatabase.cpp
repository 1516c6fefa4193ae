// Implementation notes
// - The variable's data is walked through one cursor; each list opens a child cursor over its
//   own SignatureListSize bytes, and each entry one over SignatureSize bytes inside the list's
//   body, so no read leaves the data whatever the size fields say.
// - A list is malformed when fewer than 28 bytes are left for its header, when SignatureListSize
//   is below 28 or more than the bytes left (a truncated or corrupted variable), when
//   SignatureHeaderSize is larger than SignatureListSize - 28, or SignatureSize below 16 (no room
//   for the owner GUID). In "dbx" a malformed list answers TRUE, as an unreadable "dbx" does;
//   elsewhere it ends the walk with no match.
// - Lists of a type a lookup does not examine are passed over; the walk goes on after them.
// - A certificate-digest entry in "dbx" too short for its digest and a 16-byte EFI_TIME cannot
//   be judged and revokes. The "dbt" answer is asked for at most once per call; a "dbt" match
//   that gives no signing time (an image digest list) leaves the revocation in force.
// - A "db" match records the accepting entry for the signer statistics; with NamedAuthorityMode 2
//   a match in a list holding a named authority records nothing.
#include "verify/SignatureDatabase.h"

#include "Guids.h"
#include "ImageAuthentication.h"
#include "Protocol/CryptoService.h"

#include "core/Globals.h"
#include "lib/Cursor.h"
#include "lib/Memory.h"
#include "lib/Pool.h"
#include "parse/NameText.h"
#include "verify/NamedAuthority.h"
#include "verify/VerifySettings.h"
#include "verify/VerifyState.h"

INT32 SigningTime = 0;

namespace {

constexpr UINT64 LIST_HEADER_SIZE = sizeof(EFI_SIGNATURE_LIST);
constexpr UINT64 OWNER_SIZE = sizeof(EFI_GUID);
// NamedAuthorityMode that keeps matches in a named authority's list out of the statistics.
constexpr UINT8 NAMED_AUTHORITY_MODE_HIDE = 2;

typedef struct {
  UINT64 Offset;  // of the list, from the start of the data
  EFI_GUID Type;
  UINT32 SignatureSize;
  UINT32 EntryCount;
  UINT64 FirstEntryOffset;  // from the start of the data
  BYTE_CURSOR Whole;        // the list, header included
  BYTE_CURSOR Entries;      // EntryCount * SignatureSize bytes after the list's header
} LIST_VIEW;

enum class LIST_STEP { Next, End, Malformed };

// The next list at the cursor (which moves past it), or why the walk ends there.
LIST_STEP NextList(BYTE_CURSOR* Walk, UINT64 DataSize, LIST_VIEW* List) {
  if (Walk->Remaining == 0) {
    return LIST_STEP::End;
  }
  BYTE_CURSOR Header = *Walk;
  EFI_GUID Type;
  UINT32 ListSize = 0;
  UINT32 HeaderSize = 0;
  UINT32 SignatureSize = 0;
  if (!CursorReadBytes(&Header, &Type, sizeof(Type)) || !CursorReadU32Le(&Header, &ListSize) ||
      !CursorReadU32Le(&Header, &HeaderSize) || !CursorReadU32Le(&Header, &SignatureSize)) {
    return LIST_STEP::Malformed;
  }
  if (ListSize < LIST_HEADER_SIZE || ListSize > Walk->Remaining) {
    return LIST_STEP::Malformed;
  }
  if (HeaderSize > ListSize - LIST_HEADER_SIZE || SignatureSize < OWNER_SIZE) {
    return LIST_STEP::Malformed;
  }
  List->Offset = DataSize - Walk->Remaining;
  List->Type = Type;
  List->SignatureSize = SignatureSize;
  UINT64 BodySize = ListSize - LIST_HEADER_SIZE - HeaderSize;
  List->EntryCount = static_cast<UINT32>(BodySize / SignatureSize);
  List->FirstEntryOffset = List->Offset + LIST_HEADER_SIZE + HeaderSize;
  if (!CursorChild(Walk, ListSize, &List->Whole)) {
    return LIST_STEP::Malformed;  // unreachable: ListSize was tested against Remaining
  }
  BYTE_CURSOR Body = List->Whole;
  if (!CursorSkip(&Body, LIST_HEADER_SIZE + HeaderSize) ||
      !CursorChild(&Body, static_cast<UINT64>(List->EntryCount) * SignatureSize, &List->Entries)) {
    return LIST_STEP::Malformed;  // unreachable: the sizes were tested above
  }
  return LIST_STEP::Next;
}

bool IsDbx(const CHAR16* Name) {
  static constexpr CHAR16 DBX[] = u"dbx";
  for (UINTN Index = 0;; Index++) {
    if (Name[Index] != DBX[Index]) {
      return false;
    }
    if (Name[Index] == 0) {
      return true;
    }
  }
}

// Reads the database for a lookup. False with *Answer set when the lookup ends here: TRUE for an
// unreadable "dbx", FALSE for anything else unreadable, missing or empty.
bool ReadForLookup(const CHAR16* Name, UINT8** Data, UINTN* DataSize, bool* Answer) {
  EFI_STATUS Status = ReadSignatureDatabase(Name, Data, DataSize);
  if (EFI_ERROR(Status)) {
    *Answer = Status != EFI_NOT_FOUND && IsDbx(Name);
    return false;
  }
  if (*Data == nullptr || *DataSize == 0) {
    if (*Data != nullptr) {
      gBootServices->FreePool(*Data);
      *Data = nullptr;
    }
    *Answer = false;
    return false;
  }
  return true;
}

MATCH_KIND KindOf(const EFI_GUID* Type) {
  const VERIFY_IMAGE_STATE* State = &VerifyImageState;
  if (GuidEqual(Type, &EFI_CERT_X509_GUID)) {
    return MATCH_KIND_X509;
  }
  if (GuidEqual(Type, &State->DigestCertType)) {
    switch (State->DigestSize) {
      case 32:
        return MATCH_KIND_SHA256;
      case 48:
        return MATCH_KIND_SHA384;
      case 64:
        return MATCH_KIND_SHA512;
      default:
        break;
    }
  }
  if (GuidEqual(Type, &EFI_CERT_X509_SHA256_GUID)) {
    return MATCH_KIND_X509_SHA256;
  }
  if (GuidEqual(Type, &EFI_CERT_X509_SHA384_GUID)) {
    return MATCH_KIND_X509_SHA384;
  }
  if (GuidEqual(Type, &EFI_CERT_X509_SHA512_GUID)) {
    return MATCH_KIND_X509_SHA512;
  }
  return MATCH_KIND_NONE;
}

// A "db" match inside a list that holds one of the named authorities is not reported.
VOID HideNamedAuthority(const BYTE_CURSOR* List) {
  for (const NAMED_AUTHORITY* Row = NamedAuthorityTable; Row->Name != nullptr; Row++) {
    if (FindNamedAuthority(Row, List->Base, List->Remaining) == EFI_SUCCESS) {
      VerifyImageState.StatisticsOffset = 0;
      VerifyImageState.StatisticsSize = 0;
      return;
    }
  }
}

UINT64 CertificateDigestSize(MATCH_KIND Kind) {
  return Kind == MATCH_KIND_X509_SHA256 ? 32 : Kind == MATCH_KIND_X509_SHA384 ? 48 : 64;
}

// The EFI_TIME after the certificate digest of a "dbx" entry, as seconds; false when the entry
// cannot hold it or it is not a valid time (both revoke).
bool RevocationTime(BYTE_CURSOR Entry, MATCH_KIND Kind, UINT64* Seconds) {
  EFI_TIME Time;
  if (!CursorSkip(&Entry, CertificateDigestSize(Kind)) || !CursorReadBytes(&Entry, &Time, sizeof(Time))) {
    return false;
  }
  return !EFI_ERROR(TimeToEpochSeconds(&Time, Seconds)) && *Seconds != 0;
}

}  // namespace

EFI_STATUS ReadSignatureDatabase(const CHAR16* Name, UINT8** Data, UINTN* DataSize) {
  if (Name == nullptr || Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Data = nullptr;
  if (DataSize != nullptr) {
    *DataSize = 0;
  }
  CHAR16* VariableName = const_cast<CHAR16*>(Name);
  EFI_GUID* Vendor = const_cast<EFI_GUID*>(&EFI_IMAGE_SECURITY_DATABASE_GUID);
  UINTN Size = 0;
  EFI_STATUS Status = gRuntimeServices->GetVariable(VariableName, Vendor, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  UINT8* Buffer = static_cast<UINT8*>(PoolAllocate(Size));
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = gRuntimeServices->GetVariable(VariableName, Vendor, nullptr, &Size, Buffer);
  if (EFI_ERROR(Status)) {
    gBootServices->FreePool(Buffer);
    Buffer = nullptr;
  }
  *Data = Buffer;
  if (DataSize != nullptr) {
    *DataSize = Size;
  }
  return Status;
}

bool IsDigestInDatabase(const CHAR16* Name) {
  UINT8* Data = nullptr;
  UINTN DataSize = 0;
  bool Answer = false;
  if (!ReadForLookup(Name, &Data, &DataSize, &Answer)) {
    return Answer;
  }
  const VERIFY_IMAGE_STATE* State = &VerifyImageState;
  BYTE_CURSOR Walk = CursorInit(Data, DataSize);
  LIST_VIEW List;
  for (;;) {
    LIST_STEP Step = NextList(&Walk, DataSize, &List);
    if (Step != LIST_STEP::Next) {
      Answer = Step == LIST_STEP::Malformed && IsDbx(Name);
      break;
    }
    if (!GuidEqual(&List.Type, &State->DigestCertType) || State->DigestSize == 0 ||
        List.SignatureSize != State->DigestSize + OWNER_SIZE) {
      continue;
    }
    BYTE_CURSOR Entries = List.Entries;
    BYTE_CURSOR Entry;
    while (!Answer && CursorChild(&Entries, List.SignatureSize, &Entry)) {
      Answer = MemoryCompare(Entry.Base + OWNER_SIZE, State->Digest, State->DigestSize) == 0;
    }
    if (Answer) {
      break;
    }
  }
  gBootServices->FreePool(Data);
  return Answer;
}

bool IsSignatureInDatabase(const UINT8* Signature, UINTN SignatureSize, const CHAR16* Name, UINT8 Operation,
                           MATCH_KIND* Kind) {
  SigningTime = 0;
  UINT8* Data = nullptr;
  UINTN DataSize = 0;
  bool Answer = false;
  if (!ReadForLookup(Name, &Data, &DataSize, &Answer)) {
    return Answer;
  }
  VERIFY_IMAGE_STATE* State = &VerifyImageState;
  CRYPTO_SERVICE_PROTOCOL* Crypto = static_cast<CRYPTO_SERVICE_PROTOCOL*>(CryptoService);
  bool DbtAsked = false;
  bool DbtAccepted = false;
  MATCH_KIND LastKind = MATCH_KIND_NONE;
  BYTE_CURSOR Walk = CursorInit(Data, DataSize);
  LIST_VIEW List;
  while (!Answer) {
    LIST_STEP Step = NextList(&Walk, DataSize, &List);
    if (Step == LIST_STEP::Malformed) {
      LastKind = MATCH_KIND_NONE;
      Answer = IsDbx(Name);
      break;
    }
    if (Step == LIST_STEP::End) {
      break;
    }
    LastKind = KindOf(&List.Type);
    if (LastKind == MATCH_KIND_NONE) {
      continue;
    }
    BYTE_CURSOR Entries = List.Entries;
    BYTE_CURSOR Entry;
    for (UINT32 Index = 0; !Answer && CursorChild(&Entries, List.SignatureSize, &Entry); Index++) {
      BYTE_CURSOR EntryData = Entry;
      (VOID) CursorSkip(&EntryData, OWNER_SIZE);
      if (LastKind <= MATCH_KIND_SHA512) {
        Answer = EntryData.Remaining == State->DigestSize &&
                 MemoryCompare(EntryData.Base, State->Digest, State->DigestSize) == 0;
        continue;
      }
      if (Operation == CRYPTO_OP_CHECK_DBX && LastKind != MATCH_KIND_X509 &&
          EntryData.Remaining < CertificateDigestSize(LastKind) + sizeof(EFI_TIME)) {
        Answer = true;  // a revocation whose time cannot be read
        continue;
      }
      if (Crypto == nullptr || Crypto->SignatureOperation == nullptr) {
        continue;
      }
      VOID* Out = State->Digest;
      UINTN OutSize = State->DigestSize;
      EFI_STATUS Status = Crypto->SignatureOperation(Crypto, Signature, SignatureSize, EntryData.Base,
                                                     EntryData.Remaining, &Out, &OutSize, Operation, 3);
      if (EFI_ERROR(Status)) {
        continue;
      }
      if (Operation == CRYPTO_OP_CHECK_DB) {
        State->StatisticsOffset =
            static_cast<UINT32>(List.FirstEntryOffset + static_cast<UINT64>(Index) * List.SignatureSize);
        State->StatisticsSize = List.SignatureSize;
        if (SecureBootSetup.NamedAuthorityMode == NAMED_AUTHORITY_MODE_HIDE) {
          HideNamedAuthority(&List.Whole);
        }
        Answer = true;
      } else if (Operation == CRYPTO_OP_CHECK_DBT) {
        SigningTime = static_cast<INT32>(static_cast<UINT32>(OutSize));
        Answer = true;
      } else if (Operation == CRYPTO_OP_CHECK_DBX && LastKind != MATCH_KIND_X509) {
        UINT64 Revoked = 0;
        if (!RevocationTime(EntryData, LastKind, &Revoked)) {
          Answer = true;
          continue;
        }
        if (!DbtAsked) {
          DbtAccepted = IsSignatureInDatabase(Signature, SignatureSize, u"dbt", CRYPTO_OP_CHECK_DBT, Kind);
          DbtAsked = true;
        }
        // A "dbt" match that set no signing time (an image digest list) is no time stamp.
        UINT64 Signed = static_cast<UINT64>(static_cast<INT64>(SigningTime));
        Answer = !DbtAccepted || SigningTime == 0 || Signed >= Revoked;
      } else {
        Answer = true;
      }
    }
  }
  gBootServices->FreePool(Data);
  if (Kind != nullptr) {
    *Kind = LastKind;
  }
  return Answer;
}

EFI_STATUS TimeToEpochSeconds(const EFI_TIME* Time, UINT64* Seconds) {
  if (Seconds == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Seconds = 0;
  if (Time == nullptr || Time->Year < 1970 || Time->Month < 1 || Time->Month > 12 || Time->Day < 1 || Time->Day > 31 ||
      Time->Hour > 23 || Time->Minute > 59 || Time->Second > 60) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Total = 0;
  for (UINT32 Year = 1970; Year < Time->Year; Year++) {
    bool Leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
    Total += Leap ? 31622400 : 31536000;
  }
  UINT32 Year = Time->Year;
  bool Leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
  UINT64 Days = static_cast<UINT64>(DAYS_BEFORE_MONTH[Leap ? 1 : 0][Time->Month]) + Time->Day - 1;
  Total +=
      Days * 86400 + static_cast<UINT64>(Time->Hour) * 3600 + static_cast<UINT64>(Time->Minute) * 60 + Time->Second;
  *Seconds = Total;
  return EFI_SUCCESS;
}
