// Implementation notes
// - Every byte comes through Context->ReadFile; a read that fails or delivers another count than
//   asked sets HEADER_ERROR_READ. To probe an offset is to read the one byte there: it proves the
//   file reaches that far, which is all the later users of these headers rely on.
// - Header fields are taken from one fixed 264-byte block (the NT headers with a PE32+ optional
//   header and 16 directories), so every field is an offsetof on the PeImage.h structures, read
//   through the cursor's field reader. Directory entries are only read once NumberOfRvaAndSizes
//   says they exist.
// - File offsets are 64-bit sums of 32-bit fields and never wrap: a section or certificate table
//   ending beyond 4 GiB is malformed rather than a small offset. A TE section whose pointers lie
//   inside the stripped part of the original file (below StrippedSize - 40) is malformed too.
// - The debug directory walk reads one 28-byte entry at a time; its length is bounded by the read
//   function (the first entry past the end of the file fails the read).
// - No state, no allocation; the context may be half filled after an error.
#include "parse/PeCoffReader.h"

#include "lib/Cursor.h"

namespace {

constexpr UINT64 SECTION_HEADER_SIZE = sizeof(EFI_IMAGE_SECTION_HEADER);
constexpr UINT64 DEBUG_ENTRY_SIZE = sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY);
constexpr UINT64 TE_HEADER_SIZE = sizeof(EFI_TE_IMAGE_HEADER);
constexpr UINT64 MAX_FILE_END = 0xFFFFFFFF;

// Where the two optional-header layouts differ, as positions in the header block.
typedef struct {
  UINT32 FixedSize;            // optional header without its directories
  UINT32 NumberOfRvaAndSizes;  // positions in the header block
  UINT32 DataDirectory;
} OPTIONAL_HEADER_LAYOUT;

constexpr OPTIONAL_HEADER_LAYOUT PE32_LAYOUT = {
    __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory),
    __builtin_offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.NumberOfRvaAndSizes),
    __builtin_offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.DataDirectory)};
constexpr OPTIONAL_HEADER_LAYOUT PE32_PLUS_LAYOUT = {
    __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory),
    __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.NumberOfRvaAndSizes),
    __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory)};
static_assert(IMAGE_HEADER_BLOCK_SIZE == sizeof(EFI_IMAGE_NT_HEADERS64),
              "the header block holds every directory of either layout");
// The fields read through the PE32+ names lie at the same place in a PE32 header.
#define SAME_IN_BOTH_LAYOUTS(Member)                                    \
  (__builtin_offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.Member) == \
   __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.Member))
static_assert(SAME_IN_BOTH_LAYOUTS(Magic) && SAME_IN_BOTH_LAYOUTS(SectionAlignment) &&
                  SAME_IN_BOTH_LAYOUTS(SizeOfImage) && SAME_IN_BOTH_LAYOUTS(SizeOfHeaders) &&
                  SAME_IN_BOTH_LAYOUTS(Subsystem) && SAME_IN_BOTH_LAYOUTS(DllCharacteristics),
              "fields common to PE32 and PE32+");
#undef SAME_IN_BOTH_LAYOUTS

// The {VirtualAddress, Size} entry Index of a data directory array at Directories.
UINT32 DirectoryAddress(const BYTE_CURSOR* Block, UINT64 Directories, UINT32 Index) {
  return CursorFieldU32(Block, Directories + sizeof(EFI_IMAGE_DATA_DIRECTORY) * Index +
                                   __builtin_offsetof(EFI_IMAGE_DATA_DIRECTORY, VirtualAddress));
}
UINT32 DirectorySize(const BYTE_CURSOR* Block, UINT64 Directories, UINT32 Index) {
  return CursorFieldU32(Block, Directories + sizeof(EFI_IMAGE_DATA_DIRECTORY) * Index +
                                   __builtin_offsetof(EFI_IMAGE_DATA_DIRECTORY, Size));
}
constexpr UINT64 TE_DIRECTORIES = __builtin_offsetof(EFI_TE_IMAGE_HEADER, DataDirectory);

typedef struct {
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
} SECTION_FIELDS;

bool IsAcceptedMachine(UINT16 Machine) {
  return Machine == IMAGE_FILE_MACHINE_I386 || Machine == IMAGE_FILE_MACHINE_X64 || Machine == IMAGE_FILE_MACHINE_EBC ||
         Machine == IMAGE_FILE_MACHINE_ARM64;
}

// Delivered goes in as the wanted count and comes back as the actual one. The callback's own error
// is passed on only if it left the count at Size; a changed count gives EFI_UNSUPPORTED, whatever
// the status was.
EFI_STATUS ReadAt(IMAGE_HEADER_CONTEXT* Context, UINT64 Offset, UINT64 Size, VOID* Buffer) {
  UINT64 Delivered = Size;
  EFI_STATUS Status = Context->ReadFile(Context->ReadHandle, Offset, &Delivered, Buffer);
  if (!EFI_ERROR(Status) && Delivered == Size) {
    return EFI_SUCCESS;
  }
  Context->HeaderError = HEADER_ERROR_READ;
  if (EFI_ERROR(Status) && Delivered == Size) {
    return Status;
  }
  return EFI_UNSUPPORTED;
}

// Callers pass the last byte of a range (end - 1), so they must rule out an empty range first;
// otherwise the byte before it would be tested.
EFI_STATUS Probe(IMAGE_HEADER_CONTEXT* Context, UINT64 Offset) {
  UINT8 Byte;
  return ReadAt(Context, Offset, 1, &Byte);
}

EFI_STATUS Malformed(IMAGE_HEADER_CONTEXT* Context) {
  Context->HeaderError = HEADER_ERROR_MALFORMED;
  return EFI_UNSUPPORTED;
}

EFI_STATUS ReadSection(IMAGE_HEADER_CONTEXT* Context, UINT64 TableOffset, UINT32 Index, SECTION_FIELDS* Section) {
  UINT8 Raw[SECTION_HEADER_SIZE];
  // Index is at most 0xFFFF and TableOffset below 2^33: the sum cannot wrap.
  EFI_STATUS Status = ReadAt(Context, TableOffset + SECTION_HEADER_SIZE * Index, SECTION_HEADER_SIZE, Raw);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BYTE_CURSOR Header = CursorInit(Raw, sizeof(Raw));
  Section->VirtualSize = CURSOR_FIELD(&Header, EFI_IMAGE_SECTION_HEADER, VirtualSize);
  Section->VirtualAddress = CURSOR_FIELD(&Header, EFI_IMAGE_SECTION_HEADER, VirtualAddress);
  Section->SizeOfRawData = CURSOR_FIELD(&Header, EFI_IMAGE_SECTION_HEADER, SizeOfRawData);
  Section->PointerToRawData = CURSOR_FIELD(&Header, EFI_IMAGE_SECTION_HEADER, PointerToRawData);
  return EFI_SUCCESS;
}

// Half-open range over the virtual size, so a section with VirtualSize 0 contains nothing. The
// 64-bit sum keeps a section that reaches 4 GiB from wrapping to a small end.
bool SectionContains(const SECTION_FIELDS* Section, UINT32 Rva) {
  return Section->VirtualAddress <= Rva &&
         Rva < static_cast<UINT64>(Section->VirtualAddress) + static_cast<UINT64>(Section->VirtualSize);
}

const OPTIONAL_HEADER_LAYOUT* LayoutOf(const BYTE_CURSOR* Block) {
  UINT16 Magic = CURSOR_FIELD(Block, EFI_IMAGE_NT_HEADERS64, OptionalHeader.Magic);
  if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    return &PE32_LAYOUT;
  }
  if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return &PE32_PLUS_LAYOUT;
  }
  return nullptr;
}

UINT64 SectionTableOffset(const IMAGE_HEADER_CONTEXT* Context, const BYTE_CURSOR* Block) {
  if (Context->IsTerse) {
    return TE_HEADER_SIZE;
  }
  return static_cast<UINT64>(Context->HeaderOffset) + EFI_IMAGE_NT_OPTIONAL_HEADER_OFFSET +
         CURSOR_FIELD(Block, EFI_IMAGE_NT_HEADERS64, FileHeader.SizeOfOptionalHeader);
}

UINT32 SectionCount(const IMAGE_HEADER_CONTEXT* Context, const BYTE_CURSOR* Block) {
  return Context->IsTerse ? CURSOR_FIELD(Block, EFI_TE_IMAGE_HEADER, NumberOfSections)
                          : CURSOR_FIELD(Block, EFI_IMAGE_NT_HEADERS64, FileHeader.NumberOfSections);
}

// StrippedSize - 40 of a TE header already checked (StrippedSize > 40): how far the section
// pointers of the original file lie above those of the TE file.
UINT64 TeStripped(const BYTE_CURSOR* Block) {
  return CURSOR_FIELD(Block, EFI_TE_IMAGE_HEADER, StrippedSize) - TE_HEADER_SIZE;
}

// The TE header of a block already known to be one: fills the context and checks the header.
EFI_STATUS ReadTeHeader(IMAGE_HEADER_CONTEXT* Context, const BYTE_CURSOR* Block) {
  Context->IsTerse = 1;
  Context->Machine = CURSOR_FIELD(Block, EFI_TE_IMAGE_HEADER, Machine);
  Context->Subsystem = CURSOR_FIELD(Block, EFI_TE_IMAGE_HEADER, Subsystem);
  Context->ImageSize = 0;
  Context->SectionAlignment = 0;
  UINT16 StrippedSize = CURSOR_FIELD(Block, EFI_TE_IMAGE_HEADER, StrippedSize);
  UINT32 BaseOfCode = CURSOR_FIELD(Block, EFI_TE_IMAGE_HEADER, BaseOfCode);
  if (StrippedSize <= TE_HEADER_SIZE || BaseOfCode <= StrippedSize) {
    return Malformed(Context);
  }
  Context->SizeOfHeaders = static_cast<UINT64>(BaseOfCode) - StrippedSize + TE_HEADER_SIZE;
  EFI_STATUS Status = Probe(Context, Context->SizeOfHeaders - 1);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINT32 Index = 0; Index < 2; Index++) {
    if (DirectorySize(Block, TE_DIRECTORIES, Index) != 0 && DirectoryAddress(Block, TE_DIRECTORIES, Index) == 0) {
      return Malformed(Context);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReadPeHeader(IMAGE_HEADER_CONTEXT* Context, const BYTE_CURSOR* Block) {
  Context->IsTerse = 0;
  Context->Machine = CURSOR_FIELD(Block, EFI_IMAGE_NT_HEADERS64, FileHeader.Machine);
  const OPTIONAL_HEADER_LAYOUT* Layout = LayoutOf(Block);
  if (Layout == nullptr) {
    Context->HeaderError = HEADER_ERROR_SIGNATURE;
    return EFI_UNSUPPORTED;
  }
  UINT32 NumberOfSections = CURSOR_FIELD(Block, EFI_IMAGE_NT_HEADERS64, FileHeader.NumberOfSections);
  UINT32 SizeOfOptionalHeader = CURSOR_FIELD(Block, EFI_IMAGE_NT_HEADERS64, FileHeader.SizeOfOptionalHeader);
  UINT32 NumberOfRvaAndSizes = CursorFieldU32(Block, Layout->NumberOfRvaAndSizes);
  UINT32 SizeOfImage = CURSOR_FIELD(Block, EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfImage);
  UINT32 SizeOfHeaders = CURSOR_FIELD(Block, EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfHeaders);
  UINT64 SectionTable = SectionTableOffset(Context, Block);

  if (NumberOfRvaAndSizes > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES) {
    return Malformed(Context);
  }
  // Unsigned 32-bit on purpose: a header shorter than its fixed part wraps and fails.
  if (static_cast<UINT32>(SizeOfOptionalHeader - Layout->FixedSize) !=
      sizeof(EFI_IMAGE_DATA_DIRECTORY) * NumberOfRvaAndSizes) {
    return Malformed(Context);
  }
  if (SizeOfImage <= SectionTable || (SizeOfImage - SectionTable) / SECTION_HEADER_SIZE <= NumberOfSections) {
    return Malformed(Context);
  }
  if (SizeOfHeaders <= SectionTable || SizeOfHeaders >= SizeOfImage ||
      (SizeOfHeaders - SectionTable) / SECTION_HEADER_SIZE < NumberOfSections) {
    return Malformed(Context);
  }
  EFI_STATUS Status = Probe(Context, SizeOfHeaders - 1);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY) {
    UINT64 CertOffset = DirectoryAddress(Block, Layout->DataDirectory, EFI_IMAGE_DIRECTORY_ENTRY_SECURITY);
    UINT64 CertSize = DirectorySize(Block, Layout->DataDirectory, EFI_IMAGE_DIRECTORY_ENTRY_SECURITY);
    if (CertSize != 0) {
      if (CertOffset + CertSize > MAX_FILE_END) {
        return Malformed(Context);
      }
      Status = Probe(Context, CertOffset + CertSize - 1);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
  }
  Context->Subsystem = CURSOR_FIELD(Block, EFI_IMAGE_NT_HEADERS64, OptionalHeader.Subsystem);
  Context->ImageSize = SizeOfImage;
  Context->SectionAlignment = CURSOR_FIELD(Block, EFI_IMAGE_NT_HEADERS64, OptionalHeader.SectionAlignment);
  Context->SizeOfHeaders = SizeOfHeaders;
  Context->DllCharacteristics = CURSOR_FIELD(Block, EFI_IMAGE_NT_HEADERS64, OptionalHeader.DllCharacteristics);
  return EFI_SUCCESS;
}

EFI_STATUS CheckSections(IMAGE_HEADER_CONTEXT* Context, const BYTE_CURSOR* Block) {
  UINT64 TableOffset = SectionTableOffset(Context, Block);
  UINT32 Count = SectionCount(Context, Block);
  UINT64 Stripped = Context->IsTerse ? TeStripped(Block) : 0;
  for (UINT32 Index = 0; Index < Count; Index++) {
    SECTION_FIELDS Section;
    EFI_STATUS Status = ReadSection(Context, TableOffset, Index, &Section);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Section.SizeOfRawData == 0) {
      continue;
    }
    UINT64 VirtualAddress = Section.VirtualAddress;
    UINT64 PointerToRawData = Section.PointerToRawData;
    if (VirtualAddress < Stripped || PointerToRawData < Stripped) {
      return Malformed(Context);
    }
    VirtualAddress -= Stripped;
    PointerToRawData -= Stripped;
    if (VirtualAddress < Context->SizeOfHeaders || PointerToRawData < Context->SizeOfHeaders) {
      return Malformed(Context);
    }
    UINT64 End = PointerToRawData + Section.SizeOfRawData;
    if (End > MAX_FILE_END) {
      return Malformed(Context);
    }
    Status = Probe(Context, End - 1);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// The debug directory entry at FileOffset into *Entry (a cursor over the caller's Raw bytes).
EFI_STATUS ReadDebugEntry(IMAGE_HEADER_CONTEXT* Context, UINT64 FileOffset, UINT8 (&Raw)[DEBUG_ENTRY_SIZE],
                          BYTE_CURSOR* Entry) {
  EFI_STATUS Status = ReadAt(Context, FileOffset, DEBUG_ENTRY_SIZE, Raw);
  *Entry = CursorInit(Raw, sizeof(Raw));
  return Status;
}

EFI_STATUS ReadPeDebugInfo(IMAGE_HEADER_CONTEXT* Context, const BYTE_CURSOR* Block) {
  const OPTIONAL_HEADER_LAYOUT* Layout = LayoutOf(Block);
  if (CursorFieldU32(Block, Layout->NumberOfRvaAndSizes) <= EFI_IMAGE_DIRECTORY_ENTRY_DEBUG) {
    return EFI_SUCCESS;
  }
  UINT32 DebugRva = DirectoryAddress(Block, Layout->DataDirectory, EFI_IMAGE_DIRECTORY_ENTRY_DEBUG);
  UINT64 DebugSize = DirectorySize(Block, Layout->DataDirectory, EFI_IMAGE_DIRECTORY_ENTRY_DEBUG);

  UINT64 TableOffset = SectionTableOffset(Context, Block);
  UINT32 Count = SectionCount(Context, Block);
  UINT64 FileOffset = 0;
  bool Found = false;
  for (UINT32 Index = 0; Index < Count && !Found; Index++) {
    SECTION_FIELDS Section;
    EFI_STATUS Status = ReadSection(Context, TableOffset, Index, &Section);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (SectionContains(&Section, DebugRva)) {
      FileOffset = static_cast<UINT64>(Section.PointerToRawData) + (DebugRva - Section.VirtualAddress);
      Found = true;
    }
  }
  if (!Found || FileOffset == 0 || DebugSize == 0) {
    return EFI_SUCCESS;
  }
  for (UINT64 Index = 0; Index < DebugSize; Index += DEBUG_ENTRY_SIZE) {
    UINT8 Raw[DEBUG_ENTRY_SIZE];
    BYTE_CURSOR Entry;
    EFI_STATUS Status = ReadDebugEntry(Context, FileOffset + Index, Raw, &Entry);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINT32 Type = CURSOR_FIELD(&Entry, EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type);
    UINT32 SizeOfData = CURSOR_FIELD(&Entry, EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData);
    UINT32 AddressOfRawData = CURSOR_FIELD(&Entry, EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, RVA);
    UINT64 PointerToRawData = CURSOR_FIELD(&Entry, EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, FileOffset);
    if (Type == IMAGE_DEBUG_TYPE_CODEVIEW) {
      Context->DebugEntryRva = static_cast<UINT32>(DebugRva + Index);
      // Present in the file but not mapped: a loader that keeps it needs room past SizeOfImage.
      if (AddressOfRawData == 0 && PointerToRawData != 0) {
        Context->ImageSize += SizeOfData;
      }
      if (Index + DEBUG_ENTRY_SIZE < DebugSize && PointerToRawData == FileOffset + Index + DEBUG_ENTRY_SIZE) {
        return EFI_SUCCESS;
      }
    } else if (Type == IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS) {
      UINT8 Value[4];
      Status = ReadAt(Context, PointerToRawData, sizeof(Value), Value);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      Context->ExtendedDllCharacteristics = LoadU32Le(Value);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReadTeDebugInfo(IMAGE_HEADER_CONTEXT* Context, const BYTE_CURSOR* Block) {
  UINT32 DebugRva = DirectoryAddress(Block, TE_DIRECTORIES, EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG);
  UINT64 DebugSize = DirectorySize(Block, TE_DIRECTORIES, EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG);
  UINT64 Stripped = TeStripped(Block);
  UINT32 Count = CURSOR_FIELD(Block, EFI_TE_IMAGE_HEADER, NumberOfSections);
  UINT64 FileOffset = 0;
  for (UINT32 Index = 0; Index < Count; Index++) {
    SECTION_FIELDS Section;
    EFI_STATUS Status = ReadSection(Context, TE_HEADER_SIZE, Index, &Section);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    bool Last = Index + 1 == Count;
    if (SectionContains(&Section, DebugRva)) {
      UINT64 Offset = static_cast<UINT64>(Section.PointerToRawData) + (DebugRva - Section.VirtualAddress);
      if (Offset < Stripped) {
        return Malformed(Context);
      }
      FileOffset = Offset - Stripped;
      if (!Last) {
        // Only the last header is needed from here on: it gives the end of the image.
        Index = Count - 2;
        continue;
      }
    }
    if (Last) {
      UINT64 End = static_cast<UINT64>(Section.VirtualAddress) + Section.VirtualSize;
      if (End < Stripped) {
        return Malformed(Context);
      }
      Context->ImageSize = End - Stripped;
    }
  }
  if (FileOffset == 0 || DebugSize == 0) {
    return EFI_SUCCESS;
  }
  for (UINT64 Index = 0; Index < DebugSize; Index += DEBUG_ENTRY_SIZE) {
    UINT8 Raw[DEBUG_ENTRY_SIZE];
    BYTE_CURSOR Entry;
    EFI_STATUS Status = ReadDebugEntry(Context, FileOffset + Index, Raw, &Entry);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (CURSOR_FIELD(&Entry, EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type) == IMAGE_DEBUG_TYPE_CODEVIEW) {
      Context->DebugEntryRva = static_cast<UINT32>(DebugRva + Index);
      break;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ReadImageHeaders(IMAGE_HEADER_CONTEXT* Context, UINT8* HeaderBuffer) {
  if (Context == nullptr || Context->ReadFile == nullptr || HeaderBuffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 Raw[sizeof(EFI_IMAGE_DOS_HEADER)];
  EFI_STATUS Status = ReadAt(Context, 0, sizeof(Raw), Raw);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BYTE_CURSOR Dos = CursorInit(Raw, sizeof(Raw));
  Context->HeaderOffset = CURSOR_FIELD(&Dos, EFI_IMAGE_DOS_HEADER, e_magic) == EFI_IMAGE_DOS_SIGNATURE
                              ? CURSOR_FIELD(&Dos, EFI_IMAGE_DOS_HEADER, e_lfanew)
                              : 0;
  Status = ReadAt(Context, Context->HeaderOffset, IMAGE_HEADER_BLOCK_SIZE, HeaderBuffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BYTE_CURSOR Block = CursorInit(HeaderBuffer, IMAGE_HEADER_BLOCK_SIZE);
  if (CURSOR_FIELD(&Block, EFI_TE_IMAGE_HEADER, Signature) == EFI_TE_IMAGE_HEADER_SIGNATURE) {
    Status = ReadTeHeader(Context, &Block);
  } else if (CURSOR_FIELD(&Block, EFI_IMAGE_NT_HEADERS64, Signature) == EFI_IMAGE_NT_SIGNATURE) {
    Status = ReadPeHeader(Context, &Block);
  } else {
    Context->HeaderError = HEADER_ERROR_SIGNATURE;
    Status = EFI_UNSUPPORTED;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (!IsAcceptedMachine(Context->Machine)) {
    return EFI_UNSUPPORTED;
  }
  return CheckSections(Context, &Block);
}

EFI_STATUS ReadImageInfo(IMAGE_HEADER_CONTEXT* Context) {
  if (Context == nullptr || Context->ReadFile == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Context->HeaderError = HEADER_ERROR_NONE;
  UINT8 Raw[IMAGE_HEADER_BLOCK_SIZE];
  EFI_STATUS Status = ReadImageHeaders(Context, Raw);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BYTE_CURSOR Block = CursorInit(Raw, sizeof(Raw));
  Context->LoadAddress = 0;
  Context->DebugEntryRva = 0;
  Context->CodeViewData = nullptr;
  Context->DebugFileName = nullptr;
  if (Context->IsTerse) {
    Context->PreferredBase = CURSOR_FIELD(&Block, EFI_TE_IMAGE_HEADER, ImageBase) + TeStripped(&Block);
    Context->RelocsStripped = DirectoryAddress(&Block, TE_DIRECTORIES, EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC) == 0 &&
                              DirectorySize(&Block, TE_DIRECTORIES, EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC) == 0;
    return ReadTeDebugInfo(Context, &Block);
  }
  Context->PreferredBase = LayoutOf(&Block) == &PE32_LAYOUT
                               ? CURSOR_FIELD(&Block, EFI_IMAGE_NT_HEADERS32, OptionalHeader.ImageBase)
                               : CURSOR_FIELD(&Block, EFI_IMAGE_NT_HEADERS64, OptionalHeader.ImageBase);
  Context->RelocsStripped =
      (CURSOR_FIELD(&Block, EFI_IMAGE_NT_HEADERS64, FileHeader.Characteristics) & EFI_IMAGE_FILE_RELOCS_STRIPPED) != 0;
  return ReadPeDebugInfo(Context, &Block);
}
