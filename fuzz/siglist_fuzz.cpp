// libFuzzer target for signature lists as "db" and "dbx" hold them: the input is the variable's
// data, walked by ValidateSignatureLists, FindNamedAuthority for every named authority (and one
// row without a name), and the digest lookups of "db" and "dbx". Each call starts from module
// state as a fresh driver has it, on an emulated platform with the scratch arena.
// Independent answers come from a straightforward walk of the lists written here:
// - ValidateSignatureLists gives the same status and list count as the reference walk (the
//   count left alone where the walk fails on a list), with X.509 lists judged by CheckRsaKeySize;
// - FindNamedAuthority succeeds only where validation succeeds and an X.509 list's first entry
//   carries the authority's owner GUID, and fails with validation's status where that fails;
// - the image digest looked for is the last 32, 48 and 64 bytes of the input in turn (so a list
//   that ends with a digest entry holds it), each also with its first or last byte changed: a digest that a list
//   reached before any malformed one (sizes that do not add up, or a certificate-digest or RSA2048 list whose
//   entries are not of its one size) holds with the right type and size is found in "db" and caught in "dbx", a digest
//   "db" finds occurs in the data, and "dbx" catches whatever "db" finds.
// Every lookup gives back its pool and reads nothing outside the data (AddressSanitizer).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "DriverState.h"
#include "Guids.h"
#include "core/Globals.h"
#include "host/dxe/Platform.h"
#include "parse/ScratchArena.h"
#include "verify/NamedAuthority.h"
#include "verify/SignatureDatabase.h"
#include "verify/VerifyState.h"

namespace {

using BYTES = std::vector<uint8_t>;

void Require(bool Condition) {
  if (!Condition) __builtin_trap();
}

uint32_t U32(const uint8_t* Bytes) {
  return Bytes[0] | Bytes[1] << 8 | Bytes[2] << 16 | static_cast<uint32_t>(Bytes[3]) << 24;
}

bool AllowedType(const uint8_t* Type) {
  for (const EFI_GUID& Allowed : AllowedSignatureTypes)
    if (std::memcmp(&Allowed, Type, 16) == 0) return true;
  return false;
}

struct REFERENCE {
  EFI_STATUS Status;
  size_t Count;  // valid when CountWritten
  bool CountWritten;
  std::vector<size_t> Offsets;  // of the lists accepted
};

// The validation walk: lists back to back; a tail that cannot hold its list ends the walk.
REFERENCE Validate(const uint8_t* Data, size_t Size) {
  REFERENCE Out{EFI_SECURITY_VIOLATION, 0, false, {}};
  if (Size == 0 || Size > MAX_SIGNATURE_LIST_BYTES) return Out;
  for (size_t Offset = 0; Offset < Size;) {
    const size_t Remaining = Size - Offset;
    const uint8_t* List = Data + Offset;
    if (Remaining < 20 || U32(List + 16) > Remaining) {
      Out.Status = Out.Offsets.empty() ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
      Out.Count = Out.Offsets.size();
      Out.CountWritten = true;
      return Out;
    }
    const uint32_t ListSize = U32(List + 16);
    const uint32_t HeaderSize = ListSize >= 24 ? U32(List + 20) : 0;
    const uint32_t EntrySize = ListSize >= 28 ? U32(List + 24) : 0;
    if (!AllowedType(List) || ListSize < 45 || ListSize > MAX_SIGNATURE_LIST_BYTES || HeaderSize != 0 ||
        EntrySize < 16 || (ListSize - 28) % EntrySize != 0) {
      Out.Status = EFI_INVALID_PARAMETER;
      return Out;
    }
    if (std::memcmp(List, &EFI_CERT_X509_GUID, 16) == 0) {
      if (EntrySize > ListSize - 28) {
        Out.Status = EFI_INVALID_PARAMETER;
        return Out;
      }
      const EFI_STATUS Key = CheckRsaKeySize(List + 44, EntrySize - 16);
      if (EFI_ERROR(Key)) {
        Out.Status = Key;
        return Out;
      }
    }
    Out.Offsets.push_back(Offset);
    Offset += ListSize;
  }
  Out.Status = EFI_SUCCESS;
  Out.Count = Out.Offsets.size();
  Out.CountWritten = true;
  return Out;
}

// The one SignatureSize a certificate-digest or RSA2048 list may have (another makes the list
// malformed, as a cut list is); 0 for types whose entries may have any size.
uint32_t FixedEntrySize(const uint8_t* Type) {
  const struct {
    const EFI_GUID* Type;
    uint32_t Size;
  } FIXED[] = {{&EFI_CERT_X509_SHA256_GUID, 16 + 32 + 16},
               {&EFI_CERT_X509_SHA384_GUID, 16 + 48 + 16},
               {&EFI_CERT_X509_SHA512_GUID, 16 + 64 + 16},
               {&EFI_CERT_RSA2048_GUID, 16 + 256}};
  for (const auto& Fixed : FIXED)
    if (std::memcmp(Fixed.Type, Type, 16) == 0) return Fixed.Size;
  return 0;
}

// Whether a list of the digest's type, reached before any list that does not add up, holds it.
bool Listed(const uint8_t* Data, size_t Size, const EFI_GUID& Type, const uint8_t* Digest, size_t DigestSize) {
  for (size_t Offset = 0; Size - Offset >= 28;) {
    const uint8_t* List = Data + Offset;
    const uint32_t ListSize = U32(List + 16), HeaderSize = U32(List + 20), EntrySize = U32(List + 24);
    if (ListSize < 28 || ListSize > Size - Offset || HeaderSize > ListSize - 28 || EntrySize < 16 ||
        (ListSize - 28 - HeaderSize) % EntrySize != 0 ||
        (FixedEntrySize(List) != 0 && EntrySize != FixedEntrySize(List))) {
      return false;
    }
    if (std::memcmp(List, &Type, 16) == 0 && EntrySize == 16 + DigestSize) {
      for (size_t Entry = 28 + HeaderSize; Entry < ListSize; Entry += EntrySize)
        if (std::memcmp(List + Entry + 16, Digest, DigestSize) == 0) return true;
    }
    Offset += ListSize;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FreshDriverState();
  host::Platform Platform;
  gBootServices = Platform.BootServices();
  gRuntimeServices = Platform.RuntimeServices();
  gSystemTable = Platform.SystemTable();
  CreateScratchArena();
  Require(ScratchArena != nullptr);
  const size_t Live = Platform.LiveAllocations();
  BYTES Lists(Data, Data + Size);
  Lists.shrink_to_fit();

  // Validation and its count.
  constexpr UINTN UNTOUCHED = ~static_cast<UINTN>(0);
  UINTN Count = UNTOUCHED;
  const EFI_STATUS Status = ValidateSignatureLists(Lists.data(), Lists.size(), &Count);
  const REFERENCE Expected = Validate(Lists.data(), Lists.size());
  Require(Status == Expected.Status);
  Require(Expected.CountWritten ? Count == Expected.Count : Count == UNTOUCHED);

  // The named authorities, and a row that names no certificate.
  std::vector<NAMED_AUTHORITY> Rows;
  for (const NAMED_AUTHORITY* Row = NamedAuthorityTable; Row->Name != nullptr; Row++) Rows.push_back(*Row);
  Rows.push_back({nullptr, NamedAuthorityTable[0].Owner});
  for (const NAMED_AUTHORITY& Row : Rows) {
    const EFI_STATUS Found = FindNamedAuthority(&Row, Lists.data(), Lists.size());
    if (EFI_ERROR(Expected.Status)) {
      Require(Found == (Size == 0 ? EFI_INVALID_PARAMETER : Expected.Status));
      continue;
    }
    Require(Found == EFI_SUCCESS || Found == EFI_NOT_FOUND);
    if (Found == EFI_SUCCESS) {
      const bool Owned = std::any_of(Expected.Offsets.begin(), Expected.Offsets.end(), [&](size_t Offset) {
        return std::memcmp(Lists.data() + Offset, &EFI_CERT_X509_GUID, 16) == 0 &&
               std::memcmp(Lists.data() + Offset + 28, &Row.Owner, 16) == 0;
      });
      Require(Owned);
    }
  }

  // The digest lookups, with the input as "db" and as "dbx".
  Platform.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, Lists);
  Platform.SetVariable(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, Lists);
  const struct {
    size_t Size;
    const EFI_GUID* Type;
  } Digests[] = {{32, &EFI_CERT_SHA256_GUID}, {48, &EFI_CERT_SHA384_GUID}, {64, &EFI_CERT_SHA512_GUID}};
  // Each digest also with its first and its last byte changed: a near miss is never found.
  for (const auto& Digest : Digests) {
    for (int Variant = 0; Variant < 3 && Size >= Digest.Size; Variant++) {
      VERIFY_IMAGE_STATE& State = VerifyImageState;
      std::memcpy(State.Digest, Data + Size - Digest.Size, Digest.Size);
      if (Variant == 1) State.Digest[0] ^= 1;
      if (Variant == 2) State.Digest[Digest.Size - 1] ^= 0x80;
      State.DigestSize = Digest.Size;
      State.DigestCertType = *Digest.Type;
      const bool InDb = IsDigestInDatabase(u"db");
      const bool InDbx = IsDigestInDatabase(u"dbx");
      if (Listed(Lists.data(), Lists.size(), *Digest.Type, State.Digest, Digest.Size)) Require(InDb && InDbx);
      if (InDb) {
        Require(InDbx);
        Require(std::search(Lists.begin(), Lists.end(), State.Digest, State.Digest + Digest.Size) != Lists.end());
      }
    }
  }

  Require(Platform.LiveAllocations() == Live && Platform.FreeErrors() == 0);
  ScratchArena = nullptr;
  gBootServices = nullptr;
  gRuntimeServices = nullptr;
  gSystemTable = nullptr;
  return 0;
}

#ifdef IMAGEAUTH_FUZZ_STANDALONE
#include "FuzzMain.h"
#endif
