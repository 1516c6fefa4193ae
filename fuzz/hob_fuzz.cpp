// libFuzzer target for the HOB list the pre-DXE phase leaves: GetHobList and FindGuidHob over
// the input followed by an end-of-list HOB, published as the EFI_HOB_LIST_GUID table of an
// emulated platform. Each lookup is checked against a reference walk of the same bytes.
// The driver caches the list's address on first use, so one platform and one list block live
// for the whole process; each input is written to the start of the block and, under
// AddressSanitizer, everything after its end-of-list HOB is poisoned, so a read past the list
// is reported as if the block had exactly its size.
// The walk is bounded only by the end-of-list HOB and HOBs shorter than their header, as the
// pre-DXE phase guarantees; so the list handed over is the input up to the first HOB whose
// HobLength runs past the input or is not a multiple of 8 (every HOB is 8-byte aligned), or
// up to a header that ends the walk. Seeds: fuzz_seeds writes HobListBuilder lists to
// build/<preset>/fuzz/seeds/hob.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Guids.h"
#include "PiHob.h"
#include "core/Globals.h"
#include "core/StartupServices.h"
#include "host/dxe/Platform.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IMAGEAUTH_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define IMAGEAUTH_FUZZ_ASAN 1
#endif
#ifdef IMAGEAUTH_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(Address, Size) ((void)(Address), (void)(Size))
#define ASAN_UNPOISON_MEMORY_REGION(Address, Size) ((void)(Address), (void)(Size))
#endif

namespace {

constexpr size_t CAPACITY = 65536;  // inputs beyond it are cut (libFuzzer runs use -max_len)
constexpr uint8_t END_HOB[8] = {0xFF, 0xFF, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};
// Names the seeds use besides the trace hub's, and one that never occurs.
constexpr EFI_GUID SEED_VENDOR = {0x4F1E0C7B, 0x2A6D, 0x4E93, {0xA7, 0x15, 0x38, 0xC2, 0x9B, 0x0F, 0x64, 0xD1}};
constexpr EFI_GUID ABSENT = {0x0BADF00D, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};

void Require(bool Condition) {
  if (!Condition) __builtin_trap();
}

uint16_t U16(const uint8_t* Bytes) { return static_cast<uint16_t>(Bytes[0] | Bytes[1] << 8); }

uint8_t* List() {
  static uint8_t* Published = [] {
    auto* Platform = new host::Platform();  // lives as long as the process: the driver caches the list
    gBootServices = Platform->BootServices();
    gSystemTable = Platform->SystemTable();
    std::vector<uint8_t> Block(CAPACITY + sizeof(END_HOB), 0);
    auto* At = static_cast<uint8_t*>(Platform->InstallHobList(Block));
    Require(GetHobList() == At);
    return At;
  }();
  return Published;
}

// The bytes of the input handed over as the list, before its end-of-list HOB.
size_t ListPrefix(const uint8_t* Data, size_t Size) {
  size_t Offset = 0;
  while (Size - Offset >= sizeof(EFI_HOB_GENERIC_HEADER)) {
    uint16_t Type = U16(Data + Offset), Length = U16(Data + Offset + 2);
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST || Length < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return Offset + sizeof(EFI_HOB_GENERIC_HEADER);
    }
    if (Length > Size - Offset || Length % 8 != 0) return Offset;
    Offset += Length;
  }
  return Offset;
}

// Offset of the first GUID HOB named Name that the walk reaches, or -1.
long ReferenceFind(const uint8_t* Bytes, const EFI_GUID& Name) {
  for (size_t Offset = 0;;) {
    uint16_t Type = U16(Bytes + Offset), Length = U16(Bytes + Offset + 2);
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST || Length < sizeof(EFI_HOB_GENERIC_HEADER)) return -1;
    if (Type == EFI_HOB_TYPE_GUID_EXTENSION && Length >= sizeof(EFI_HOB_GUID_TYPE) &&
        std::memcmp(Bytes + Offset + sizeof(EFI_HOB_GENERIC_HEADER), &Name, sizeof(Name)) == 0) {
      return static_cast<long>(Offset);
    }
    Offset += Length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  uint8_t* Block = List();
  if (Size > CAPACITY) Size = CAPACITY;
  size_t Prefix = ListPrefix(Data, Size);
  ASAN_UNPOISON_MEMORY_REGION(Block, CAPACITY + sizeof(END_HOB));
  std::memcpy(Block, Data, Prefix);
  std::memcpy(Block + Prefix, END_HOB, sizeof(END_HOB));
  ASAN_POISON_MEMORY_REGION(Block + Prefix + sizeof(END_HOB), CAPACITY - Prefix);

  Require(GetHobList() == Block);
  // The names to look for: fixed ones and those of the first GUID HOBs of the input.
  std::vector<EFI_GUID> Names = {TRACE_HUB_HOB_GUID, SEED_VENDOR, ABSENT};
  for (size_t Offset = 0; Offset + sizeof(EFI_HOB_GUID_TYPE) <= Prefix && Names.size() < 8;) {
    uint16_t Type = U16(Block + Offset), Length = U16(Block + Offset + 2);
    if (Length < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    if (Type == EFI_HOB_TYPE_GUID_EXTENSION) {
      EFI_GUID Name;
      std::memcpy(&Name, Block + Offset + sizeof(EFI_HOB_GENERIC_HEADER), sizeof(Name));
      Names.push_back(Name);
    }
    Offset += Length;
  }
  for (const EFI_GUID& Name : Names) {
    const EFI_HOB_GUID_TYPE* Found = FindGuidHob(&Name);
    long Expected = ReferenceFind(Block, Name);
    Require(Expected < 0 ? Found == nullptr
                         : reinterpret_cast<const uint8_t*>(Found) == Block + static_cast<size_t>(Expected));
  }
  return 0;
}

#ifdef IMAGEAUTH_FUZZ_STANDALONE
#include "FuzzMain.h"
#endif
