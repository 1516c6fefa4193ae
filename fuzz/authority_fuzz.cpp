// Fuzz entry for the "db" content the named-authority search reads: the input is the variable's
// data, validated as signature lists and searched for every row of the authority table. The
// walk must stay inside the input (AddressSanitizer), answer only the statuses it documents,
// agree with itself (a rejected buffer is rejected by the search with the same status), take no
// pool memory and leave the scratch arena reset. Seeds: the authority fixture lists.
#include <cstdint>

#include "core/Globals.h"
#include "host/dxe/Platform.h"
#include "parse/ScratchArena.h"
#include "verify/NamedAuthority.h"

namespace {

host::Platform* Boot() {
  static host::Platform* Platform = [] {
    auto* Created = new host::Platform();
    gBootServices = Created->BootServices();
    gSystemTable = Created->SystemTable();
    CreateScratchArena();
    if (ScratchArena == nullptr) __builtin_trap();
    ArenaReset();
    return Created;
  }();
  return Platform;
}

void Require(bool Condition) {
  if (!Condition) __builtin_trap();
}

bool ArenaIsReset() {
  return ScratchArena->HighWater == ScratchArena->DataStart &&
         ScratchArena->TopDescriptor == ScratchArena->BottomDescriptor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  host::Platform* Platform = Boot();
  const size_t Allocations = Platform->AllocationsMade();

  UINTN Count = ~UINTN{0};
  const EFI_STATUS Validated = ValidateSignatureLists(Data, Size, &Count);
  Require(Validated == EFI_SUCCESS || Validated == EFI_SECURITY_VIOLATION || Validated == EFI_INVALID_PARAMETER ||
          Validated == EFI_UNSUPPORTED);
  if (Validated == EFI_SUCCESS) {
    // Every accepted list holds at least 45 bytes.
    Require(Count >= 1 && Count <= Size / 45);
  }
  Require(ArenaIsReset());

  for (const NAMED_AUTHORITY* Row = NamedAuthorityTable; Row->Name != nullptr; Row++) {
    const EFI_STATUS Found = FindNamedAuthority(Row, Data, Size);
    if (Size == 0) {
      Require(Found == EFI_INVALID_PARAMETER);
    } else if (EFI_ERROR(Validated)) {
      Require(Found == Validated);
    } else {
      Require(Found == EFI_SUCCESS || Found == EFI_NOT_FOUND);
    }
    Require(ArenaIsReset());
  }
  Require(Platform->AllocationsMade() == Allocations);
  return 0;
}

#ifdef IMAGEAUTH_FUZZ_STANDALONE
#include "FuzzMain.h"
#endif
