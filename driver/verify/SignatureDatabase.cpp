// Implementation notes
// - The variable's data is walked through one cursor; each list opens a child cursor over its
//   own SignatureListSize bytes, and each entry one over SignatureSize bytes inside the list's
//   body, so no read leaves the data whatever the size fields say.
// - A list is malformed when fewer than 28 bytes are left for its header, when SignatureListSize
//   is below 28 or more than the bytes left (a truncated or corrupted variable), when
//   SignatureHeaderSize is larger than SignatureListSize - 28, SignatureSize below 16 (no room
//   for the owner GUID), or when a certificate-digest or RSA2048 list's SignatureSize is not the
//   exact size of its entries. A malformed list ends the walk with "cannot tell".
// - Every question answers LOOKUP (match, no match, cannot tell); only the public entry points
//   turn it into a boolean, by RefusingAnswer: "cannot tell" is a catch in "dbx" alone.
// - Lists of a type a lookup does not examine are passed over; the walk goes on after them.
// - "dbx" certificate and certificate-digest entries are asked about the signer's paths
//   (CRYPTO_OP_CHECK_DBX) and about the "db" certificate that accepted the signature
//   (CRYPTO_OP_CHECK_DBX_ANCHOR, a copy of that entry taken while "db" is read). A revocation
//   with a time gives way to a "dbt" time stamp from before it only when no such entry names the
//   time stamp's chain (CRYPTO_OP_CHECK_DBX_TIME_STAMP, and the accepting "dbt" certificate). The
//   "dbt" answer and the time-stamp question are asked at most once per lookup.
// - A digest lookup computes a pending image digest only when it reaches an entry of a list of the
//   digest's type and size: a database without such a list never needs the digest.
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
#include "verify/ImageDigest.h"
#include "verify/NamedAuthority.h"
#include "verify/VerifySettings.h"
#include "verify/VerifyState.h"

INT32 SigningTime = 0;

namespace {

constexpr UINT64 LIST_HEADER_SIZE = sizeof(EFI_SIGNATURE_LIST);
constexpr UINT64 OWNER_SIZE = sizeof(EFI_GUID);
// NamedAuthorityMode that keeps matches in a named authority's list out of the statistics.
constexpr UINT8 NAMED_AUTHORITY_MODE_HIDE = 2;

constexpr CHAR16 DBX_NAME[] = u"dbx";
constexpr CHAR16 DBT_NAME[] = u"dbt";

enum class LOOKUP { Match, NoMatch, CannotTell };

// The answer a lookup in Name gives when it cannot tell: the refusing one.
bool RefusingAnswer(const CHAR16* Name) {
  for (UINTN Index = 0;; Index++) {
    if (Name[Index] != DBX_NAME[Index]) {
      return false;
    }
    if (Name[Index] == 0) {
      return true;
    }
  }
}

bool Decided(LOOKUP Answer, const CHAR16* Name) {
  return Answer == LOOKUP::Match || (Answer == LOOKUP::CannotTell && RefusingAnswer(Name));
}

// The certificate entry of "db" or "dbt" that accepted, copied out of the variable's data.
typedef struct {
  UINT8* Data;
  UINTN Size;
  bool Lost;  // it accepted, but no copy could be made
} ANCHOR;

VOID ForgetAnchor(ANCHOR* Anchor) {
  if (Anchor->Data != nullptr) {
    gBootServices->FreePool(Anchor->Data);
  }
  Anchor->Data = nullptr;
  Anchor->Size = 0;
  Anchor->Lost = false;
}

VOID KeepAnchor(ANCHOR* Anchor, const BYTE_CURSOR* EntryData) {
  ForgetAnchor(Anchor);
  Anchor->Data = static_cast<UINT8*>(PoolAllocate(EntryData->Remaining));
  if (Anchor->Data == nullptr) {
    Anchor->Lost = true;
    return;
  }
  MemoryCopy(Anchor->Data, EntryData->Base, EntryData->Remaining);
  Anchor->Size = EntryData->Remaining;
}

// The exact SignatureSize of a list type whose entries have one size; 0 for any other type.
UINT64 RequiredSignatureSize(const EFI_GUID* Type) {
  if (GuidEqual(Type, &EFI_CERT_X509_SHA256_GUID)) {
    return OWNER_SIZE + sizeof(EFI_CERT_X509_SHA256);
  }
  if (GuidEqual(Type, &EFI_CERT_X509_SHA384_GUID)) {
    return OWNER_SIZE + sizeof(EFI_CERT_X509_SHA384);
  }
  if (GuidEqual(Type, &EFI_CERT_X509_SHA512_GUID)) {
    return OWNER_SIZE + sizeof(EFI_CERT_X509_SHA512);
  }
  if (GuidEqual(Type, &EFI_CERT_RSA2048_GUID)) {
    return OWNER_SIZE + EFI_CERT_RSA2048_SIZE;
  }
  return 0;
}

typedef struct {
  EFI_GUID Type;
  UINT32 SignatureSize;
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
  UINT64 Required = RequiredSignatureSize(&Type);
  if (Required != 0 && SignatureSize != Required) {
    return LIST_STEP::Malformed;
  }
  UINT64 Offset = DataSize - Walk->Remaining;
  List->Type = Type;
  List->SignatureSize = SignatureSize;
  UINT64 BodySize = ListSize - LIST_HEADER_SIZE - HeaderSize;
  UINT32 EntryCount = static_cast<UINT32>(BodySize / SignatureSize);
  List->FirstEntryOffset = Offset + LIST_HEADER_SIZE + HeaderSize;
  if (!CursorChild(Walk, ListSize, &List->Whole)) {
    return LIST_STEP::Malformed;  // unreachable: ListSize was tested against Remaining
  }
  BYTE_CURSOR Body = List->Whole;
  if (!CursorSkip(&Body, LIST_HEADER_SIZE + HeaderSize) ||
      !CursorChild(&Body, static_cast<UINT64>(EntryCount) * SignatureSize, &List->Entries)) {
    return LIST_STEP::Malformed;  // unreachable: the sizes were tested above
  }
  return LIST_STEP::Next;
}

// The variable's data for a lookup; false with *Answer set when the lookup ends here: cannot
// tell for an unreadable variable, no match for a missing or empty one.
bool Open(const CHAR16* Name, UINT8** Data, UINTN* DataSize, LOOKUP* Answer) {
  EFI_STATUS Status = ReadSignatureDatabase(Name, Data, DataSize);
  if (EFI_ERROR(Status)) {
    *Answer = Status == EFI_NOT_FOUND ? LOOKUP::NoMatch : LOOKUP::CannotTell;
    return false;
  }
  if (*Data == nullptr || *DataSize == 0) {
    if (*Data != nullptr) {
      gBootServices->FreePool(*Data);
      *Data = nullptr;
    }
    *Answer = LOOKUP::NoMatch;
    return false;
  }
  return true;
}

MATCH_KIND KindOf(const EFI_GUID* Type, UINT8 Operation) {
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
  if (Operation == CRYPTO_OP_CHECK_DBX && GuidEqual(Type, &EFI_CERT_RSA2048_GUID)) {
    return MATCH_KIND_RSA2048;
  }
  return MATCH_KIND_NONE;
}

bool IsImageDigestKind(MATCH_KIND Kind) { return Kind >= MATCH_KIND_SHA256 && Kind <= MATCH_KIND_SHA512; }
bool IsCertificateDigestKind(MATCH_KIND Kind) {
  return Kind >= MATCH_KIND_X509_SHA256 && Kind <= MATCH_KIND_X509_SHA512;
}
// Entries that name certificates: what a "db" or "dbt" anchor and a time stamp's chain are asked about.
bool NamesCertificates(MATCH_KIND Kind) { return Kind == MATCH_KIND_X509 || IsCertificateDigestKind(Kind); }

UINT32 EntryOptions(MATCH_KIND Kind) {
  switch (Kind) {
    case MATCH_KIND_X509_SHA256:
      return CryptoEntryOptions(CRYPTO_ENTRY_X509_SHA256);
    case MATCH_KIND_X509_SHA384:
      return CryptoEntryOptions(CRYPTO_ENTRY_X509_SHA384);
    case MATCH_KIND_X509_SHA512:
      return CryptoEntryOptions(CRYPTO_ENTRY_X509_SHA512);
    case MATCH_KIND_RSA2048:
      return CryptoEntryOptions(CRYPTO_ENTRY_RSA2048);
    default:
      return CryptoEntryOptions(CRYPTO_ENTRY_X509);
  }
}

// One entry question to the crypto service: match when it answers success, no match on an error.
// Without a service a "dbx" question cannot be told, and "db" and "dbt" accept nothing.
LOOKUP AskService(const UINT8* Signature, UINTN SignatureSize, const BYTE_CURSOR* EntryData, MATCH_KIND Kind,
                  UINT8 Operation, const VOID* About, UINTN AboutSize, UINTN* OutSizeAfter) {
  CRYPTO_SERVICE_PROTOCOL* Crypto = static_cast<CRYPTO_SERVICE_PROTOCOL*>(CryptoService);
  if (Crypto == nullptr || Crypto->SignatureOperation == nullptr) {
    bool Forbidding = Operation != CRYPTO_OP_CHECK_DB && Operation != CRYPTO_OP_CHECK_DBT;
    return Forbidding ? LOOKUP::CannotTell : LOOKUP::NoMatch;
  }
  VOID* Out = const_cast<VOID*>(About);
  UINTN OutSize = AboutSize;
  EFI_STATUS Status = Crypto->SignatureOperation(Crypto, Signature, SignatureSize, EntryData->Base,
                                                 EntryData->Remaining, &Out, &OutSize, Operation, EntryOptions(Kind));
  if (OutSizeAfter != nullptr) {
    *OutSizeAfter = OutSize;
  }
  return EFI_ERROR(Status) ? LOOKUP::NoMatch : LOOKUP::Match;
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

// Where the revocation time of a certificate-digest entry lies in its SignatureData.
UINT64 RevocationTimeOffset(MATCH_KIND Kind) {
  return Kind == MATCH_KIND_X509_SHA256   ? __builtin_offsetof(EFI_CERT_X509_SHA256, TimeOfRevocation)
         : Kind == MATCH_KIND_X509_SHA384 ? __builtin_offsetof(EFI_CERT_X509_SHA384, TimeOfRevocation)
                                          : __builtin_offsetof(EFI_CERT_X509_SHA512, TimeOfRevocation);
}

// The EFI_TIME after the certificate digest of a "dbx" entry, as seconds; false when it is not a
// valid time (which revokes).
bool RevocationTime(BYTE_CURSOR Entry, MATCH_KIND Kind, UINT64* Seconds) {
  EFI_TIME Time;
  if (!CursorSkip(&Entry, RevocationTimeOffset(Kind)) || !CursorReadBytes(&Entry, &Time, sizeof(Time))) {
    return false;
  }
  return !EFI_ERROR(TimeToEpochSeconds(&Time, Seconds)) && *Seconds != 0;
}

// What one lookup of a signature asks and keeps.
typedef struct {
  const UINT8* Signature;
  UINTN SignatureSize;
  UINT8 Operation;       // CRYPTO_OP_CHECK_DB, _DBX, _DBX_ANCHOR or _DBT
  const ANCHOR* Judged;  // CRYPTO_OP_CHECK_DBX_ANCHOR: the certificate asked about
  ANCHOR* Accepted;      // "db", "dbt": receives the certificate entry that accepted (may be NULL)
  MATCH_KIND* Kind;
} SIGNATURE_QUESTION;

LOOKUP LookupSignature(const CHAR16* Name, const SIGNATURE_QUESTION* Question);

// The "dbt" side of a certificate-digest revocation, asked once per "dbx" lookup.
typedef struct {
  bool Asked;
  bool Accepted;  // "dbt" accepted a time stamp that set a signing time
  ANCHOR Anchor;  // the "dbt" certificate entry that accepted it
  bool ChainAsked;
  bool ChainForbidden;  // a "dbx" entry names the time stamp's chain, or cannot be cleared
} TIME_STAMP_STATE;

// Whether an entry of the "dbx" data names the chain of the signature's time stamps or the "dbt"
// certificate that accepted one; anything undecidable counts as named.
bool TimeStampChainForbidden(const UINT8* Data, UINTN DataSize, const SIGNATURE_QUESTION* Question,
                             const ANCHOR* DbtAnchor) {
  if (DbtAnchor->Lost) {
    return true;
  }
  BYTE_CURSOR Walk = CursorInit(Data, DataSize);
  LIST_VIEW List;
  for (;;) {
    LIST_STEP Step = NextList(&Walk, DataSize, &List);
    if (Step != LIST_STEP::Next) {
      return Step == LIST_STEP::Malformed;
    }
    MATCH_KIND Kind = KindOf(&List.Type, CRYPTO_OP_CHECK_DBX);
    if (!NamesCertificates(Kind)) {
      continue;
    }
    BYTE_CURSOR Entries = List.Entries;
    BYTE_CURSOR Entry;
    while (CursorChild(&Entries, List.SignatureSize, &Entry)) {
      BYTE_CURSOR EntryData = Entry;
      (VOID) CursorSkip(&EntryData, OWNER_SIZE);
      const VERIFY_IMAGE_STATE* State = &VerifyImageState;
      if (AskService(Question->Signature, Question->SignatureSize, &EntryData, Kind, CRYPTO_OP_CHECK_DBX_TIME_STAMP,
                     State->Digest, State->DigestSize, nullptr) != LOOKUP::NoMatch) {
        return true;
      }
      if (DbtAnchor->Data != nullptr &&
          AskService(Question->Signature, Question->SignatureSize, &EntryData, Kind, CRYPTO_OP_CHECK_DBX_ANCHOR,
                     DbtAnchor->Data, DbtAnchor->Size, nullptr) != LOOKUP::NoMatch) {
        return true;
      }
    }
  }
}

// A "dbx" certificate-digest entry that named the signature (or its "db" certificate): whether
// its revocation holds, or gives way to a sound "dbt" time stamp from before it.
bool RevocationHolds(const UINT8* Data, UINTN DataSize, const SIGNATURE_QUESTION* Question,
                     const BYTE_CURSOR* EntryData, MATCH_KIND Kind, TIME_STAMP_STATE* Stamp) {
  UINT64 Revoked = 0;
  if (!RevocationTime(*EntryData, Kind, &Revoked)) {
    return true;
  }
  if (!Stamp->Asked) {
    Stamp->Asked = true;
    SIGNATURE_QUESTION Dbt = {Question->Signature, Question->SignatureSize, CRYPTO_OP_CHECK_DBT, nullptr,
                              &Stamp->Anchor,      Question->Kind};
    // A "dbt" match that set no signing time (an image digest list) is no time stamp.
    Stamp->Accepted = LookupSignature(DBT_NAME, &Dbt) == LOOKUP::Match && SigningTime != 0;
  }
  if (!Stamp->Accepted) {
    return true;
  }
  UINT64 Signed = static_cast<UINT64>(static_cast<INT64>(SigningTime));
  if (Signed >= Revoked) {
    return true;
  }
  if (!Stamp->ChainAsked) {
    Stamp->ChainAsked = true;
    Stamp->ChainForbidden = TimeStampChainForbidden(Data, DataSize, Question, &Stamp->Anchor);
  }
  return Stamp->ChainForbidden;
}

// One entry of a list of a kind the lookup examines.
LOOKUP JudgeEntry(const UINT8* Data, UINTN DataSize, const SIGNATURE_QUESTION* Question, const LIST_VIEW* List,
                  UINT32 Index, const BYTE_CURSOR* EntryData, MATCH_KIND Kind, TIME_STAMP_STATE* Stamp) {
  VERIFY_IMAGE_STATE* State = &VerifyImageState;
  UINT8 Operation = Question->Operation;
  if (IsImageDigestKind(Kind)) {
    if (Operation == CRYPTO_OP_CHECK_DBX_ANCHOR) {
      return LOOKUP::NoMatch;  // the image digest was judged with the signature
    }
    bool Same = EntryData->Remaining == State->DigestSize &&
                MemoryCompare(EntryData->Base, State->Digest, State->DigestSize) == 0;
    return Same ? LOOKUP::Match : LOOKUP::NoMatch;
  }
  LOOKUP Answer;
  UINTN OutSize = 0;
  if (Operation == CRYPTO_OP_CHECK_DBX_ANCHOR) {
    if (!NamesCertificates(Kind)) {
      return LOOKUP::NoMatch;
    }
    if (Question->Judged->Lost) {
      return LOOKUP::CannotTell;
    }
    Answer = AskService(Question->Signature, Question->SignatureSize, EntryData, Kind, Operation,
                        Question->Judged->Data, Question->Judged->Size, nullptr);
  } else {
    Answer = AskService(Question->Signature, Question->SignatureSize, EntryData, Kind, Operation, State->Digest,
                        State->DigestSize, &OutSize);
  }
  if (Answer != LOOKUP::Match) {
    return Answer;
  }
  if (Operation == CRYPTO_OP_CHECK_DB) {
    State->StatisticsOffset =
        static_cast<UINT32>(List->FirstEntryOffset + static_cast<UINT64>(Index) * List->SignatureSize);
    State->StatisticsSize = List->SignatureSize;
    if (SecureBootSetup.NamedAuthorityMode == NAMED_AUTHORITY_MODE_HIDE) {
      HideNamedAuthority(&List->Whole);
    }
  } else if (Operation == CRYPTO_OP_CHECK_DBT) {
    SigningTime = static_cast<INT32>(static_cast<UINT32>(OutSize));
  } else if (IsCertificateDigestKind(Kind) && !RevocationHolds(Data, DataSize, Question, EntryData, Kind, Stamp)) {
    return LOOKUP::NoMatch;  // time-stamped before the revocation
  }
  if (Question->Accepted != nullptr && Kind == MATCH_KIND_X509 &&
      (Operation == CRYPTO_OP_CHECK_DB || Operation == CRYPTO_OP_CHECK_DBT)) {
    KeepAnchor(Question->Accepted, EntryData);
  }
  return LOOKUP::Match;
}

LOOKUP LookupSignature(const CHAR16* Name, const SIGNATURE_QUESTION* Question) {
  SigningTime = 0;
  UINT8* Data = nullptr;
  UINTN DataSize = 0;
  LOOKUP Answer = LOOKUP::NoMatch;
  if (!Open(Name, &Data, &DataSize, &Answer)) {
    return Answer;
  }
  UINT8 KindOperation = Question->Operation == CRYPTO_OP_CHECK_DBX_ANCHOR ? CRYPTO_OP_CHECK_DBX : Question->Operation;
  TIME_STAMP_STATE Stamp = {false, false, {nullptr, 0, false}, false, false};
  MATCH_KIND LastKind = MATCH_KIND_NONE;
  BYTE_CURSOR Walk = CursorInit(Data, DataSize);
  LIST_VIEW List;
  while (Answer == LOOKUP::NoMatch) {
    LIST_STEP Step = NextList(&Walk, DataSize, &List);
    if (Step == LIST_STEP::Malformed) {
      LastKind = MATCH_KIND_NONE;
      Answer = LOOKUP::CannotTell;
      break;
    }
    if (Step == LIST_STEP::End) {
      break;
    }
    LastKind = KindOf(&List.Type, KindOperation);
    if (LastKind == MATCH_KIND_NONE) {
      continue;
    }
    BYTE_CURSOR Entries = List.Entries;
    BYTE_CURSOR Entry;
    for (UINT32 Index = 0; Answer == LOOKUP::NoMatch && CursorChild(&Entries, List.SignatureSize, &Entry); Index++) {
      BYTE_CURSOR EntryData = Entry;
      (VOID) CursorSkip(&EntryData, OWNER_SIZE);
      Answer = JudgeEntry(Data, DataSize, Question, &List, Index, &EntryData, LastKind, &Stamp);
    }
  }
  ForgetAnchor(&Stamp.Anchor);
  gBootServices->FreePool(Data);
  if (Question->Kind != nullptr) {
    *Question->Kind = LastKind;
  }
  return Answer;
}

// With AnyEntry false, the image digest (pending or not) is computed when the first entry it must
// be compared with is reached; *NotComputed (may be NULL) says it could not be, and the answer is
// then "cannot tell".
LOOKUP LookupDigest(const CHAR16* Name, const EFI_GUID* Type, const UINT8* Digest, UINT64 DigestSize, bool AnyEntry,
                    bool* NotComputed) {
  if (NotComputed != nullptr) {
    *NotComputed = false;
  }
  UINT8* Data = nullptr;
  UINTN DataSize = 0;
  LOOKUP Answer = LOOKUP::NoMatch;
  if (!Open(Name, &Data, &DataSize, &Answer)) {
    return Answer;
  }
  BYTE_CURSOR Walk = CursorInit(Data, DataSize);
  LIST_VIEW List;
  while (Answer == LOOKUP::NoMatch) {
    LIST_STEP Step = NextList(&Walk, DataSize, &List);
    if (Step != LIST_STEP::Next) {
      Answer = Step == LIST_STEP::Malformed ? LOOKUP::CannotTell : LOOKUP::NoMatch;
      break;
    }
    if (!GuidEqual(&List.Type, Type) || DigestSize == 0 || List.SignatureSize != DigestSize + OWNER_SIZE) {
      continue;
    }
    BYTE_CURSOR Entries = List.Entries;
    BYTE_CURSOR Entry;
    while (Answer == LOOKUP::NoMatch && CursorChild(&Entries, List.SignatureSize, &Entry)) {
      if (!AnyEntry && !EnsureImageDigest()) {
        if (NotComputed != nullptr) {
          *NotComputed = true;
        }
        Answer = LOOKUP::CannotTell;
      } else if (AnyEntry || MemoryCompare(Entry.Base + OWNER_SIZE, Digest, DigestSize) == 0) {
        Answer = LOOKUP::Match;
      }
    }
  }
  gBootServices->FreePool(Data);
  return Answer;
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
  const VERIFY_IMAGE_STATE* State = &VerifyImageState;
  return Decided(LookupDigest(Name, &State->DigestCertType, State->Digest, State->DigestSize, false, nullptr), Name);
}

DIGEST_LOOKUP LookUpImageDigest(const CHAR16* Name) {
  const VERIFY_IMAGE_STATE* State = &VerifyImageState;
  bool NotComputed = false;
  LOOKUP Answer = LookupDigest(Name, &State->DigestCertType, State->Digest, State->DigestSize, false, &NotComputed);
  if (NotComputed) {
    return DIGEST_LOOKUP::NotComputed;
  }
  return Decided(Answer, Name) ? DIGEST_LOOKUP::Listed : DIGEST_LOOKUP::NotListed;
}

bool HasDigestList(const CHAR16* Name, const EFI_GUID* Type) {
  UINT64 Size = 0;
  for (const DIGEST_ALGORITHM& Algorithm : DIGEST_ALGORITHMS) {
    if (Algorithm.CertType != nullptr && GuidEqual(Algorithm.CertType, Type)) {
      Size = Algorithm.DigestSize;
    }
  }
  return Decided(LookupDigest(Name, Type, nullptr, Size, true, nullptr), Name);
}

bool IsSignatureInDatabase(const UINT8* Signature, UINTN SignatureSize, const CHAR16* Name, UINT8 Operation,
                           MATCH_KIND* Kind) {
  SIGNATURE_QUESTION Question = {Signature, SignatureSize, Operation, nullptr, nullptr, Kind};
  return Decided(LookupSignature(Name, &Question), Name);
}

bool IsSignatureAcceptedByDb(const UINT8* Signature, UINTN SignatureSize, MATCH_KIND* Kind, bool* Revoked) {
  if (Revoked != nullptr) {
    *Revoked = false;
  }
  ANCHOR Anchor = {nullptr, 0, false};
  SIGNATURE_QUESTION Db = {Signature, SignatureSize, CRYPTO_OP_CHECK_DB, nullptr, &Anchor, Kind};
  if (LookupSignature(u"db", &Db) != LOOKUP::Match) {
    ForgetAnchor(&Anchor);
    return false;
  }
  bool Named = false;
  if (Anchor.Data != nullptr || Anchor.Lost) {
    SIGNATURE_QUESTION Dbx = {Signature, SignatureSize, CRYPTO_OP_CHECK_DBX_ANCHOR, &Anchor, nullptr, nullptr};
    Named = Decided(LookupSignature(DBX_NAME, &Dbx), DBX_NAME);
  }
  ForgetAnchor(&Anchor);
  if (Revoked != nullptr) {
    *Revoked = Named;
  }
  return !Named;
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
