// Implementation notes
// - The certificate table is walked in 32-bit offsets from its file offset to its end; every
//   WIN_CERTIFICATE is read only after its 8 header bytes and its dwLength are known to lie
//   inside the table, which itself lies inside the file.
// - Each signature is checked against "dbx" first, then, while nothing has accepted the image,
//   against "db"; the "db" certificate that accepts it is judged against "dbx" as well. The digest
//   loop then checks the SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512 digests against "dbx"
//   always, and the last three against "db" while the image is still refused.
// - Once "dbx" has caught the image (a signature or a digest), nothing later accepts it: with
//   audit mode off the check stops there, with audit mode on it goes on recording but the
//   outcome stays a refusal, as it would be without audit mode.
// - A digest of the loop is computed only when a "dbx" or "db" list of its type and size, the
//   audit record of its step or a refusal's record reads it; the variable reads and allocations
//   happen in the same order either way. A refusal computes the digests no lookup needed, in loop
//   order, so it records what it would record had each been computed at its step.
// - A digest that cannot be computed refuses the image when something reads it: its "dbx" check
//   did not run. One nothing reads cannot change the answer, so an admitted image does not wait
//   for it. The loop recomputes a digest a signature asked for in vain, rather than judge a
//   zeroed one.
// - The signer statistics name the "db" entry that accepted a signature; an image admitted by
//   its digest (after a signature acceptance was withdrawn) publishes {0, 0}.
// - Audit mode records every certificate list and digest-loop step and admits in the end;
//   refusals are still recorded as refusals and statistics published only for a pass.
#include "verify/VerifyHandler.h"

#include "Guids.h"
#include "ImageAuthentication.h"
#include "PeImage.h"
#include "Protocol/CryptoService.h"

#include "core/Globals.h"
#include "lib/Cursor.h"
#include "lib/DevicePathText.h"
#include "lib/Memory.h"
#include "origin/ImageOrigin.h"
#include "parse/PeCoffReader.h"
#include "verify/ExecutionInfo.h"
#include "verify/ImageDigest.h"
#include "verify/NamedAuthority.h"
#include "verify/SignatureDatabase.h"
#include "verify/VerifySettings.h"
#include "verify/VerifyState.h"

UINT8 AuditModeFlag = 0;

namespace {

// The PE header bytes an image must have after e_lfanew: the NT headers of a PE32 image with
// all sixteen directories (every field read below lies inside them in either layout).
constexpr UINT64 PE_HEADER_BYTES = sizeof(EFI_IMAGE_NT_HEADERS32);

constexpr UINT32 WIN_CERTIFICATE_SIZE = sizeof(WIN_CERTIFICATE);
constexpr UINT32 WIN_CERTIFICATE_UEFI_GUID_SIZE = __builtin_offsetof(WIN_CERTIFICATE_UEFI_GUID, CertData);

constexpr CHAR16 DB_NAME[] = u"db";
constexpr CHAR16 DBX_NAME[] = u"dbx";

// The decision being built for one request.
typedef struct {
  EFI_STATUS Status;
  EFI_IMAGE_EXECUTION_ACTION Action;
  bool Caught;  // "dbx" caught a signature or a digest
  MATCH_KIND Kind;
  const CHAR16* Name;
  const EFI_DEVICE_PATH_PROTOCOL* DevicePath;
} REQUEST;

CRYPTO_SERVICE_PROTOCOL* Crypto() { return static_cast<CRYPTO_SERVICE_PROTOCOL*>(CryptoService); }

UINT8 PolicyFor(IMAGE_ORIGIN Origin) {
  switch (Origin) {
    case ORIGIN_OPTION_ROM:
      return SecureBootSetup.OptionRomPolicy;
    case ORIGIN_REMOVABLE:
      return SecureBootSetup.RemovableMediaPolicy;
    case ORIGIN_FIXED:
      return SecureBootSetup.FixedMediaPolicy;
    default:
      return POLICY_DENY_ON_FAILURE;
  }
}

// The certificate lists the crypto service reports for one signature, one record per certificate.
VOID AuditCertificates(const REQUEST* Request, const UINT8* Signature, UINTN SignatureSize, UINT8 Operation,
                       EFI_IMAGE_EXECUTION_ACTION Action) {
  CRYPTO_SERVICE_PROTOCOL* Service = Crypto();
  VOID* List = nullptr;
  UINTN ListSize = 0;
  (VOID) Service->SignatureOperation(Service, Signature, SignatureSize, nullptr, 0, &List, &ListSize, Operation,
                                     CRYPTO_OPTIONS_AUDIT_CERTS);
  if (List == nullptr) {
    return;
  }
  if (ListSize != 0) {
    RecordCertificates(static_cast<const UINT8*>(List), ListSize, Action, Request->Name, Request->DevicePath);
  }
  gBootServices->FreePool(List);
}

VOID VerifySignature(REQUEST* Request, const UINT8* Signature, UINTN SignatureSize) {
  if (EFI_ERROR(SelectDigestFromSignature(Signature, SignatureSize))) {
    // A digest that could not be computed here is not one the digest loop may skip.
    VerifyImageState.DigestIndex = DIGEST_INDEX_NONE;
    return;
  }
  if (IsSignatureInDatabase(Signature, SignatureSize, DBX_NAME, CRYPTO_OP_CHECK_DBX, &Request->Kind)) {
    bool DigestList = Request->Kind >= MATCH_KIND_SHA256 && Request->Kind <= MATCH_KIND_SHA512;
    Request->Action = DigestList ? EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND : EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
    Request->Status = EFI_ACCESS_DENIED;
    Request->Caught = true;
  } else if (EFI_ERROR(Request->Status) && !Request->Caught) {
    bool Revoked = false;
    if (IsSignatureAcceptedByDb(Signature, SignatureSize, &Request->Kind, &Revoked)) {
      Request->Status = EFI_SUCCESS;
    } else if (Revoked) {
      // "dbx" names the "db" certificate that accepted it: caught like a revoked signer.
      Request->Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
      Request->Status = EFI_ACCESS_DENIED;
      Request->Caught = true;
    }
  }
  if (AuditModeFlag == 1) {
    constexpr EFI_IMAGE_EXECUTION_ACTION FAILED = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED | EFI_IMAGE_EXECUTION_INITIALIZED;
    constexpr EFI_IMAGE_EXECUTION_ACTION PASSED = EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED | EFI_IMAGE_EXECUTION_INITIALIZED;
    AuditCertificates(Request, Signature, SignatureSize, CRYPTO_OP_AUDIT_FAILED_CERTS, FAILED);
    AuditCertificates(Request, Signature, SignatureSize, CRYPTO_OP_AUDIT_OUTCOME_CERTS,
                      Request->Status == EFI_SUCCESS ? PASSED : FAILED);
  }
  CRYPTO_SERVICE_PROTOCOL* Service = Crypto();
  (VOID)
      Service->SignatureOperation(Service, Signature, SignatureSize, nullptr, 0, nullptr, nullptr, CRYPTO_OP_DONE, 0);
}

enum class WALK_END { Finished, CaughtByDbx };

// Walks the certificate table [VirtualAddress, VirtualAddress + Size) and verifies each
// signature; *EndOffset is where the walk stopped.
WALK_END WalkCertificates(REQUEST* Request, UINT32 VirtualAddress, UINT32 Size, UINT32* EndOffset) {
  const UINT8* Image = VerifyImageState.ImageBuffer;
  UINT32 Offset = VirtualAddress;
  UINT32 End = VirtualAddress + Size;
  for (;;) {
    if (Offset < VirtualAddress || Offset >= End || End - Offset <= WIN_CERTIFICATE_SIZE) {
      break;
    }
    const UINT8* Entry = Image + Offset;
    UINT32 Length = LoadU32Le(Entry);
    UINT16 Type = LoadU16Le(Entry + __builtin_offsetof(WIN_CERTIFICATE, wCertificateType));
    if (Length > End - Offset) {
      break;
    }
    const UINT8* Signature = nullptr;
    UINTN SignatureSize = 0;
    if (Type == WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
      if (Length <= WIN_CERTIFICATE_SIZE) {
        break;
      }
      Signature = Entry + WIN_CERTIFICATE_SIZE;
      SignatureSize = Length - WIN_CERTIFICATE_SIZE;
    } else if (Type == WIN_CERT_TYPE_EFI_GUID) {
      if (Length <= WIN_CERTIFICATE_UEFI_GUID_SIZE) {
        break;
      }
      if (GuidEqual(reinterpret_cast<const EFI_GUID*>(Entry + WIN_CERTIFICATE_SIZE), &EFI_CERT_TYPE_PKCS7_GUID)) {
        Signature = Entry + WIN_CERTIFICATE_UEFI_GUID_SIZE;
        SignatureSize = Length - WIN_CERTIFICATE_UEFI_GUID_SIZE;
      }
    } else if (Length < WIN_CERTIFICATE_SIZE) {
      break;
    }
    if (Signature != nullptr) {
      VerifySignature(Request, Signature, SignatureSize);
    }
    UINT64 Next = static_cast<UINT64>(Offset) + ((static_cast<UINT64>(Length) + 7) & ~static_cast<UINT64>(7));
    if (Next > 0xFFFFFFFF) {
      Offset = 0xFFFFFFFF;
      break;
    }
    Offset = static_cast<UINT32>(Next);
    if (Request->Caught && AuditModeFlag != 1) {
      *EndOffset = Offset;
      return WALK_END::CaughtByDbx;
    }
  }
  *EndOffset = Offset;
  return WALK_END::Finished;
}

enum class LOOP_END { Done, CaughtByDbx, DigestFailed };

// The digests of the loop, in order. Every one is looked up in "dbx"; "db" admits by SHA-256,
// SHA-384 and SHA-512 only, and only those steps are audit records. A "dbx"-only step is taken
// when "dbx" holds (or may hold) a list of its digest type; a step taken whose digest cannot be
// computed refuses the image.
typedef struct {
  UINT32 Index;  // DIGEST_INDEX
  bool Db;
} DIGEST_STEP;
constexpr DIGEST_STEP DIGEST_STEPS[] = {
    {DIGEST_INDEX_SHA1, false},  {DIGEST_INDEX_SHA224, false}, {DIGEST_INDEX_SHA256, true},
    {DIGEST_INDEX_SHA384, true}, {DIGEST_INDEX_SHA512, true},
};
constexpr UINT32 DIGEST_STEP_COUNT = sizeof(DIGEST_STEPS) / sizeof(DIGEST_STEPS[0]);

// A step whose digest was deferred, with the action it started from: what the refusal records
// when that digest cannot be computed after all.
typedef struct {
  UINT32 Index;
  EFI_IMAGE_EXECUTION_ACTION Before;
  bool Hashed;
} DEFERRED_STEP;

typedef struct {
  DEFERRED_STEP Steps[DIGEST_STEP_COUNT];
  UINT32 Count;
} DEFERRED_STEPS;

// The current digest, computed or pending.
typedef struct {
  UINT32 Index;
  bool Pending;
  UINT8 Digest[MAX_DIGEST_SIZE];
} SAVED_DIGEST;

VOID Save(SAVED_DIGEST* Saved) {
  Saved->Index = VerifyImageState.DigestIndex;
  Saved->Pending = ImageDigestPending();
  MemoryCopy(Saved->Digest, VerifyImageState.Digest, sizeof(Saved->Digest));
}

VOID Restore(const SAVED_DIGEST* Saved) {
  if (Saved->Pending) {
    DeferImageDigest(Saved->Index);
  } else {
    SetImageDigest(Saved->Index, Saved->Digest);
  }
}

// A refusal records what it recorded when every digest was computed at its step: the digests no
// lookup needed are computed now, in loop order, the current one last and into the state. One
// that cannot be computed ends the loop as it would have at its step.
LOOP_END ComputeDeferred(REQUEST* Request, DEFERRED_STEPS* Deferred, LOOP_END End) {
  VERIFY_IMAGE_STATE* State = &VerifyImageState;
  for (UINT32 Step = 0; Step < Deferred->Count; Step++) {
    DEFERRED_STEP* Entry = &Deferred->Steps[Step];
    bool Computed = true;
    if (Entry->Index == State->DigestIndex) {
      Computed = EnsureImageDigest();
    } else if (!Entry->Hashed) {
      SAVED_DIGEST Current;
      Save(&Current);
      Computed = ComputeImageDigest(Entry->Index);
      Restore(&Current);
    }
    if (!Computed) {
      Request->Action = Entry->Before;
      return LOOP_END::DigestFailed;
    }
  }
  return End;
}

// Each step's digest is computed only when something reads it: a "dbx" or "db" list of its type
// and size, the audit record of the step, or the refusal's record (ComputeDeferred).
LOOP_END DigestLoop(REQUEST* Request) {
  DEFERRED_STEPS Deferred;
  Deferred.Count = 0;
  LOOP_END End = LOOP_END::Done;
  // The digest the last signature chose (DigestIndex is none when it failed): its step takes it
  // as it is rather than hash the image again.
  SAVED_DIGEST Signed;
  Save(&Signed);
  for (const DIGEST_STEP& Step : DIGEST_STEPS) {
    UINT32 Index = Step.Index;
    if (!Step.Db && !HasDigestList(DBX_NAME, DIGEST_ALGORITHMS[Index].CertType)) {
      continue;
    }
    EFI_IMAGE_EXECUTION_ACTION Before = Request->Action;
    bool Audited = AuditModeFlag == 1 && Step.Db;
    if (VerifyImageState.DigestIndex != Index) {
      if (Index == Signed.Index && !Signed.Pending) {
        SetImageDigest(Index, Signed.Digest);
      } else if (Audited) {
        if (!ComputeImageDigest(Index)) {
          return LOOP_END::DigestFailed;
        }
      } else {
        DeferImageDigest(Index);
        Deferred.Steps[Deferred.Count] = {Index, Before, false};
        Deferred.Count++;
      }
    }
    DIGEST_LOOKUP InDbx = LookUpImageDigest(DBX_NAME);
    DIGEST_LOOKUP InDb = DIGEST_LOOKUP::NotListed;
    if (InDbx == DIGEST_LOOKUP::NotListed && Step.Db && EFI_ERROR(Request->Status) && !Request->Caught) {
      InDb = LookUpImageDigest(DB_NAME);
    }
    if (InDbx == DIGEST_LOOKUP::NotComputed || InDb == DIGEST_LOOKUP::NotComputed) {
      return LOOP_END::DigestFailed;  // nothing has changed the action since the step began
    }
    if (InDbx == DIGEST_LOOKUP::Listed) {
      Request->Status = EFI_ACCESS_DENIED;
      Request->Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND | (Request->Action & EFI_IMAGE_EXECUTION_INITIALIZED);
      Request->Caught = true;
      if (AuditModeFlag != 1) {
        End = LOOP_END::CaughtByDbx;
        break;
      }
    } else if (InDb == DIGEST_LOOKUP::Listed) {
      Request->Status = EFI_SUCCESS;
      Request->Action = EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED | (Request->Action & EFI_IMAGE_EXECUTION_INITIALIZED);
      // Admitted by its digest, not by the "db" entry a withdrawn signature acceptance named.
      VerifyImageState.StatisticsOffset = 0;
      VerifyImageState.StatisticsSize = 0;
    }
    if (Audited) {
      EFI_SIGNATURE_LIST* List = nullptr;
      UINTN ListSize = 0;
      VERIFY_IMAGE_STATE* State = &VerifyImageState;
      if (!EFI_ERROR(BuildSignatureList(State->Digest, State->DigestSize, &State->DigestCertType, &List, &ListSize))) {
        // Once set, the bit stays on every later action of the request (kept above too, for a
        // step whose list could not be built).
        Request->Action |= EFI_IMAGE_EXECUTION_INITIALIZED;
        AddExecutionInfo(Request->Action, Request->Name, Request->DevicePath, List, ListSize);
        gBootServices->FreePool(List);
      }
    }
    if (Deferred.Count != 0 && Deferred.Steps[Deferred.Count - 1].Index == Index) {
      Deferred.Steps[Deferred.Count - 1].Hashed = !ImageDigestPending();
    }
  }
  if (EFI_ERROR(Request->Status)) {
    return ComputeDeferred(Request, &Deferred, End);
  }
  return End;
}

// Steps up to the record list: headers, certificate table, digests. Returns whether the refusal
// record (if any) carries the current digest.
bool RecordCarriesDigest(REQUEST* Request, VOID* FileBuffer, UINTN FileSize) {
  VERIFY_IMAGE_STATE* State = &VerifyImageState;
  State->ImageBuffer = static_cast<const UINT8*>(FileBuffer);
  State->ImageBufferSize = FileSize;
  State->PeHeaderOffset = 0;
  State->PeHeader = State->ImageBuffer;
  IMAGE_HEADER_CONTEXT Context;
  MemoryZero(&Context, sizeof(Context));
  Context.ReadHandle = FileBuffer;
  Context.ReadFile = ReadVerifyImage;
  if (EFI_ERROR(ReadImageInfo(&Context))) {
    return false;
  }
  BYTE_CURSOR Dos;
  if (!CursorAt(FileBuffer, FileSize, 0, sizeof(EFI_IMAGE_DOS_HEADER), &Dos)) {
    return false;  // unreachable: the header reader has read these bytes
  }
  if (CURSOR_FIELD(&Dos, EFI_IMAGE_DOS_HEADER, e_magic) == EFI_IMAGE_DOS_SIGNATURE) {
    State->PeHeaderOffset = CURSOR_FIELD(&Dos, EFI_IMAGE_DOS_HEADER, e_lfanew);
  }
  BYTE_CURSOR Pe;
  if (!CursorAt(FileBuffer, FileSize, State->PeHeaderOffset, PE_HEADER_BYTES, &Pe)) {
    return false;
  }
  State->PeHeader = Pe.Base;
  if (CURSOR_FIELD(&Pe, EFI_IMAGE_NT_HEADERS32, Signature) != EFI_IMAGE_NT_SIGNATURE) {
    return false;
  }

  // Machine 0x0200 lays a PE32 magic out as PE32+; any magic but PE32 is taken as PE32+.
  bool Pe32 = CURSOR_FIELD(&Pe, EFI_IMAGE_NT_HEADERS32, OptionalHeader.Magic) == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC &&
              CURSOR_FIELD(&Pe, EFI_IMAGE_NT_HEADERS32, FileHeader.Machine) != IMAGE_FILE_MACHINE_IA64;
  UINT32 NumberOfRvaAndSizes = Pe32 ? CURSOR_FIELD(&Pe, EFI_IMAGE_NT_HEADERS32, OptionalHeader.NumberOfRvaAndSizes)
                                    : CURSOR_FIELD(&Pe, EFI_IMAGE_NT_HEADERS64, OptionalHeader.NumberOfRvaAndSizes);
  constexpr UINT32 SECURITY = EFI_IMAGE_DIRECTORY_ENTRY_SECURITY;
  UINT32 VirtualAddress =
      Pe32 ? CURSOR_FIELD(&Pe, EFI_IMAGE_NT_HEADERS32, OptionalHeader.DataDirectory[SECURITY].VirtualAddress)
           : CURSOR_FIELD(&Pe, EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory[SECURITY].VirtualAddress);
  UINT32 Size = Pe32 ? CURSOR_FIELD(&Pe, EFI_IMAGE_NT_HEADERS32, OptionalHeader.DataDirectory[SECURITY].Size)
                     : CURSOR_FIELD(&Pe, EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory[SECURITY].Size);

  if (NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY && Size != 0) {
    Request->Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
    if (static_cast<UINT64>(VirtualAddress) + Size > FileSize) {
      return false;
    }
    UINT32 Offset = 0;
    if (WalkCertificates(Request, VirtualAddress, Size, &Offset) == WALK_END::CaughtByDbx) {
      return true;
    }
    if (!Request->Caught) {
      if (Offset == VirtualAddress + Size) {
        Request->Action = EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND;
      } else {
        Request->Status = EFI_ACCESS_DENIED;
      }
    }
  }

  LOOP_END End = DigestLoop(Request);
  if (End == LOOP_END::DigestFailed) {
    Request->Status = EFI_ACCESS_DENIED;
    return false;
  }
  return true;
}

}  // namespace

EFI_STATUS EFIAPI VerifyImageHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                     VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  (VOID) AuthenticationStatus;
  (VOID) BootPolicy;
  VERIFY_IMAGE_STATE* State = &VerifyImageState;
  State->DigestIndex = DIGEST_INDEX_NONE;
  State->StatisticsOffset = 0;
  State->StatisticsSize = 0;
  State->DigestSize = 0;
  REQUEST Request = {EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_UNTESTED, false, MATCH_KIND_NONE, nullptr, DevicePath};

  IMAGE_ORIGIN Origin = ClassifyImageOrigin(DevicePath, FileBuffer, FileSize);
  if (Origin == ORIGIN_FIRMWARE) {
    return EFI_SUCCESS;
  }
  UINT8 Policy = PolicyFor(Origin);
  if (Policy == POLICY_ALWAYS) {
    return EFI_SUCCESS;
  }
  AuditModeFlag = AuditModeForRequest();
  if (SecureBootEnabled == 0 && AuditModeFlag == 0) {
    return EFI_SUCCESS;
  }

  CHAR16* Name = DevicePathToText(DevicePath, TRUE);
  Request.Name = Name;
  EFI_SIGNATURE_LIST* RecordList = nullptr;
  UINTN RecordListSize = 0;
  CRYPTO_SERVICE_PROTOCOL* Service = Crypto();
  if (Policy == POLICY_NEVER || Service == nullptr || Service->SignatureOperation == nullptr ||
      Service->HashRanges == nullptr || FileBuffer == nullptr) {
    Request.Action = EFI_IMAGE_EXECUTION_INITIALIZED;
  } else {
    if (Policy == POLICY_HALT || Policy == POLICY_HALT_UNASSIGNED) {
      for (;;) {
        SpinWaitHint();
      }
    }
    if (RecordCarriesDigest(&Request, FileBuffer, FileSize) && EFI_ERROR(Request.Status) && State->DigestSize != 0) {
      (VOID) BuildSignatureList(State->Digest, State->DigestSize, &State->DigestCertType, &RecordList, &RecordListSize);
    }
  }

  EFI_STATUS Status = Request.Status;
  if (EFI_ERROR(Status)) {
    AddExecutionInfo(Request.Action, Name, DevicePath, RecordList, RecordListSize);
    Status = Policy == POLICY_DEFER_ON_FAILURE ? EFI_SECURITY_VIOLATION : EFI_ACCESS_DENIED;
  } else {
    PublishSignerStatistics(State->StatisticsOffset, State->StatisticsSize);
  }

  if (RecordList != nullptr) {
    gBootServices->FreePool(RecordList);
  }
  if (Name != nullptr) {
    gBootServices->FreePool(Name);
  }
  return AuditModeFlag == 1 ? EFI_SUCCESS : Status;
}
