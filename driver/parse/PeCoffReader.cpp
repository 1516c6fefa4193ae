// Implementation notes
// - Every byte comes through Context->ReadFile; a read that fails or delivers another count than
//   asked sets HEADER_ERROR_READ. To probe an offset is to read the one byte there: it proves the
//   file reaches that far, which is all the later users of these headers rely on.
// - Header fields are taken from one fixed 264-byte block (a PE32+ optional header with 16
//   directories), so every field position is a constant inside it. Directory entries are only
//   read once NumberOfRvaAndSizes says they exist.
// - File offsets are 64-bit sums of 32-bit fields and never wrap: a section or certificate table
//   ending beyond 4 GiB is malformed rather than a small offset. A TE section whose pointers lie
//   inside the stripped part of the original file (below StrippedSize - 40) is malformed too.
// - The debug directory walk reads one 28-byte entry at a time; its length is bounded by the read
//   function (the first entry past the end of the file fails the read).
// - No state, no allocation; the context may be half filled after an error.
#include "parse/PeCoffReader.h"

#include "lib/Cursor.h"

namespace {

constexpr UINT64 DOS_HEADER_SIZE = 64;
// The last four bytes of the 64-byte DOS header (60 to 63), so that one block read also delivers
// the PE header's offset.
constexpr UINT64 DOS_LFANEW_OFFSET = 0x3C;
constexpr UINT64 SECTION_HEADER_SIZE = 40;
constexpr UINT64 DEBUG_ENTRY_SIZE = 28;
constexpr UINT64 TE_HEADER_SIZE = 40;
// Inclusive limit: an end of exactly 0xFFFFFFFF passes, one byte more is malformed.
constexpr UINT64 MAX_FILE_END = 0xFFFFFFFF;
constexpr UINT32 MAX_DIRECTORIES = 16;

// Positions in the header block (PE signature at 0, file header at 4, optional header at 24).
constexpr UINT64 PE_MACHINE = 4;
constexpr UINT64 PE_NUMBER_OF_SECTIONS = 6;
constexpr UINT64 PE_SIZE_OF_OPTIONAL_HEADER = 20;
constexpr UINT64 PE_CHARACTERISTICS = 22;
constexpr UINT64 PE_OPTIONAL = EFI_IMAGE_NT_OPTIONAL_HEADER_OFFSET;
// PE32 has a 4-byte BaseOfData at 24 that PE32+ lacks, so its 4-byte base sits at 28 while the
// 8-byte PE32+ base starts at 24. Both end at 32, which is why the OPT_ positions from there on
// serve both layouts.
constexpr UINT64 OPT_IMAGE_BASE32 = 28;
constexpr UINT64 OPT_IMAGE_BASE64 = 24;
constexpr UINT64 OPT_SECTION_ALIGNMENT = 32;
constexpr UINT64 OPT_SIZE_OF_IMAGE = 56;
constexpr UINT64 OPT_SIZE_OF_HEADERS = 60;
constexpr UINT64 OPT_SUBSYSTEM = 68;
constexpr UINT64 OPT_DLL_CHARACTERISTICS = 70;

// TE header fields.
constexpr UINT64 TE_MACHINE = 2;
constexpr UINT64 TE_NUMBER_OF_SECTIONS = 4;
constexpr UINT64 TE_SUBSYSTEM = 5;
constexpr UINT64 TE_STRIPPED_SIZE = 6;
constexpr UINT64 TE_BASE_OF_CODE = 12;
constexpr UINT64 TE_IMAGE_BASE = 16;
constexpr UINT64 TE_DATA_DIRECTORY = 24;

// Positions that differ between PE32 and PE32+, counted from the start of the optional header. The
// shared header constants count from the PE signature, hence the subtraction of
// EFI_IMAGE_NT_OPTIONAL_HEADER_OFFSET in the tables below. FixedSize equals DataDirectory because
// the directories are the header's last part.
typedef struct {
  UINT32 FixedSize;            // optional header without its directories
  UINT32 NumberOfRvaAndSizes;  // position inside the optional header
  UINT32 DataDirectory;
  UINT32 SecurityDirectory;  // the certificate table's entry
} OPTIONAL_HEADER_LAYOUT;

constexpr OPTIONAL_HEADER_LAYOUT PE32_LAYOUT = {
    __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory),
    PE32_NUMBER_OF_RVA_AND_SIZES_OFFSET - EFI_IMAGE_NT_OPTIONAL_HEADER_OFFSET,
    __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory),
    PE32_SECURITY_DIRECTORY_OFFSET - EFI_IMAGE_NT_OPTIONAL_HEADER_OFFSET};
constexpr OPTIONAL_HEADER_LAYOUT PE32_PLUS_LAYOUT = {
    __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory),
    PE32_PLUS_NUMBER_OF_RVA_AND_SIZES_OFFSET - EFI_IMAGE_NT_OPTIONAL_HEADER_OFFSET,
    __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory),
    PE32_PLUS_SECURITY_DIRECTORY_OFFSET - EFI_IMAGE_NT_OPTIONAL_HEADER_OFFSET};
static_assert(PE32_LAYOUT.NumberOfRvaAndSizes == 92 && PE32_PLUS_LAYOUT.DataDirectory == 112, "layouts");
// 24 + 112 + 8 * 16 = 264 for PE32+; PE32 ends 16 bytes earlier, at 248. Raising MAX_DIRECTORIES
// without enlarging the block would let directory reads run past it.
static_assert(PE_OPTIONAL + PE32_PLUS_LAYOUT.DataDirectory + 8 * MAX_DIRECTORIES == IMAGE_HEADER_BLOCK_SIZE,
              "the header block holds every directory of either layout");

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

// TableOffset is a file offset from SectionTableOffset, or TE_HEADER_SIZE for a TE image. The
// first 8 bytes of a raw section header are its name, which is not kept.
EFI_STATUS ReadSection(IMAGE_HEADER_CONTEXT* Context, UINT64 TableOffset, UINT32 Index, SECTION_FIELDS* Section) {
  UINT8 Raw[SECTION_HEADER_SIZE];
  // Index is at most 0xFFFF and TableOffset below 2^33: the sum cannot wrap.
  EFI_STATUS Status = ReadAt(Context, TableOffset + SECTION_HEADER_SIZE * Index, SECTION_HEADER_SIZE, Raw);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Section->VirtualSize = LoadU32Le(Raw + 8);
  Section->VirtualAddress = LoadU32Le(Raw + 12);
  Section->SizeOfRawData = LoadU32Le(Raw + 16);
  Section->PointerToRawData = LoadU32Le(Raw + 20);
  return EFI_SUCCESS;
}

// Half-open range over the virtual size, so a section with VirtualSize 0 contains nothing. The
// 64-bit sum keeps a section that reaches 4 GiB from wrapping to a small end.
bool SectionContains(const SECTION_FIELDS* Section, UINT32 Rva) {
  return Section->VirtualAddress <= Rva &&
         Rva < static_cast<UINT64>(Section->VirtualAddress) + static_cast<UINT64>(Section->VirtualSize);
}

// Null for an unknown magic. ReadPeHeader rejects that case, so code that runs after it uses the
// result unchecked; keep that order.
const OPTIONAL_HEADER_LAYOUT* LayoutOf(const UINT8* Block) {
  UINT16 Magic = LoadU16Le(Block + PE_OPTIONAL);
  if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    return &PE32_LAYOUT;
  }
  if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return &PE32_PLUS_LAYOUT;
  }
  return nullptr;
}

// Needs IsTerse, and for PE also HeaderOffset, to be set already. The PE table follows the
// optional header at its declared size: HeaderOffset 128 with a 240-byte optional header gives 128
// + 24 + 240 = 392.
UINT64 SectionTableOffset(const IMAGE_HEADER_CONTEXT* Context, const UINT8* Block) {
  if (Context->IsTerse) {
    return TE_HEADER_SIZE;
  }
  return static_cast<UINT64>(Context->HeaderOffset) + PE_OPTIONAL + LoadU16Le(Block + PE_SIZE_OF_OPTIONAL_HEADER);
}

UINT32 SectionCount(const IMAGE_HEADER_CONTEXT* Context, const UINT8* Block) {
  return Context->IsTerse ? Block[TE_NUMBER_OF_SECTIONS] : LoadU16Le(Block + PE_NUMBER_OF_SECTIONS);
}

// The TE header of a block already known to be one: fills the context and checks the header.
EFI_STATUS ReadTeHeader(IMAGE_HEADER_CONTEXT* Context, const UINT8* Block) {
  Context->IsTerse = 1;
  Context->Machine = LoadU16Le(Block + TE_MACHINE);
  Context->Subsystem = Block[TE_SUBSYSTEM];
  // A TE header stores no image size; ReadTeDebugInfo later derives it from the last section.
  Context->ImageSize = 0;
  Context->SectionAlignment = 0;
  UINT16 StrippedSize = LoadU16Le(Block + TE_STRIPPED_SIZE);
  UINT32 BaseOfCode = LoadU32Le(Block + TE_BASE_OF_CODE);
  // Later code subtracts TE_HEADER_SIZE from StrippedSize in unsigned arithmetic and relies on
  // this check to keep the result above zero. It also makes SizeOfHeaders at least 41, so the
  // probe below cannot wrap.
  if (StrippedSize <= TE_HEADER_SIZE || BaseOfCode <= StrippedSize) {
    return Malformed(Context);
  }
  // Making a TE image replaces the first StrippedSize bytes with a 40-byte header, so an original
  // offset X now lies at X - StrippedSize + 40. With BaseOfCode 608 and StrippedSize 440 the
  // headers end at 208.
  Context->SizeOfHeaders = static_cast<UINT64>(BaseOfCode) - StrippedSize + TE_HEADER_SIZE;
  EFI_STATUS Status = Probe(Context, Context->SizeOfHeaders - 1);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Both directories, base relocation and debug, may be absent, but one that has a size must also
  // have an address.
  for (UINT32 Index = 0; Index < 2; Index++) {
    const UINT8* Directory = Block + TE_DATA_DIRECTORY + 8 * Index;
    if (LoadU32Le(Directory + 4) != 0 && LoadU32Le(Directory) == 0) {
      return Malformed(Context);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReadPeHeader(IMAGE_HEADER_CONTEXT* Context, const UINT8* Block) {
  // Must come before SectionTableOffset below, which picks the TE or PE rule by this field.
  Context->IsTerse = 0;
  Context->Machine = LoadU16Le(Block + PE_MACHINE);
  const OPTIONAL_HEADER_LAYOUT* Layout = LayoutOf(Block);
  if (Layout == nullptr) {
    Context->HeaderError = HEADER_ERROR_SIGNATURE;
    return EFI_UNSUPPORTED;
  }
  const UINT8* Optional = Block + PE_OPTIONAL;
  UINT32 NumberOfSections = LoadU16Le(Block + PE_NUMBER_OF_SECTIONS);
  UINT32 SizeOfOptionalHeader = LoadU16Le(Block + PE_SIZE_OF_OPTIONAL_HEADER);
  UINT32 NumberOfRvaAndSizes = LoadU32Le(Optional + Layout->NumberOfRvaAndSizes);
  UINT32 SizeOfImage = LoadU32Le(Optional + OPT_SIZE_OF_IMAGE);
  UINT32 SizeOfHeaders = LoadU32Le(Optional + OPT_SIZE_OF_HEADERS);
  UINT64 SectionTable = SectionTableOffset(Context, Block);

  // Also keeps 8 * NumberOfRvaAndSizes at 128 or less, so the product in the next check cannot
  // overflow and no directory lies outside the header block.
  if (NumberOfRvaAndSizes > MAX_DIRECTORIES) {
    return Malformed(Context);
  }
  // Unsigned 32-bit on purpose: a header shorter than its fixed part wraps and fails.
  if (static_cast<UINT32>(SizeOfOptionalHeader - Layout->FixedSize) != 8 * NumberOfRvaAndSizes) {
    return Malformed(Context);
  }
  // The first comparison guards the subtraction against wrapping; dividing avoids a product. The
  // image must have room for one header more than the table holds: with the table at 392 and 3
  // sections, SizeOfImage must be at least 392 + 160 = 552.
  if (SizeOfImage <= SectionTable || (SizeOfImage - SectionTable) / SECTION_HEADER_SIZE <= NumberOfSections) {
    return Malformed(Context);
  }
  // Here an exact fit is enough: the same 3 sections at 392 need SizeOfHeaders of 512 or more. The
  // whole table therefore lies inside the headers, and the headers end before the image does.
  if (SizeOfHeaders <= SectionTable || SizeOfHeaders >= SizeOfImage ||
      (SizeOfHeaders - SectionTable) / SECTION_HEADER_SIZE < NumberOfSections) {
    return Malformed(Context);
  }
  EFI_STATUS Status = Probe(Context, SizeOfHeaders - 1);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY) {
    // Unlike the other directories, the certificate table's VirtualAddress is a file offset, not
    // an RVA, so it is probed without a section lookup.
    const UINT8* Security = Optional + Layout->SecurityDirectory;
    UINT64 CertOffset = LoadU32Le(Security + __builtin_offsetof(EFI_IMAGE_DATA_DIRECTORY, VirtualAddress));
    UINT64 CertSize = LoadU32Le(Security + __builtin_offsetof(EFI_IMAGE_DATA_DIRECTORY, Size));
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
  // These fields are written only after the checks above have passed; a rejected PE header leaves
  // them as they were.
  Context->Subsystem = LoadU16Le(Optional + OPT_SUBSYSTEM);
  Context->ImageSize = SizeOfImage;
  Context->SectionAlignment = LoadU32Le(Optional + OPT_SECTION_ALIGNMENT);
  Context->SizeOfHeaders = SizeOfHeaders;
  Context->DllCharacteristics = LoadU16Le(Optional + OPT_DLL_CHARACTERISTICS);
  return EFI_SUCCESS;
}

// Runs after ReadTeHeader or ReadPeHeader, whose IsTerse and SizeOfHeaders it uses. TE section
// headers keep the addresses of the unstripped file, so both addresses are lowered by Stripped:
// StrippedSize 440 gives 400. For PE it is 0 and changes nothing.
EFI_STATUS CheckSections(IMAGE_HEADER_CONTEXT* Context, const UINT8* Block) {
  UINT64 TableOffset = SectionTableOffset(Context, Block);
  UINT32 Count = SectionCount(Context, Block);
  UINT64 Stripped = Context->IsTerse ? LoadU16Le(Block + TE_STRIPPED_SIZE) - TE_HEADER_SIZE : 0;
  for (UINT32 Index = 0; Index < Count; Index++) {
    SECTION_FIELDS Section;
    EFI_STATUS Status = ReadSection(Context, TableOffset, Index, &Section);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // Nothing in the file to check, as with uninitialised data; the pointer of such a section may
    // well be 0 and would fail the tests below.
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
    // Data that starts inside the headers, in memory or in the file, would overlay them. Starting
    // exactly at SizeOfHeaders is allowed.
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

// Having no debug information is a success: a missing directory, an RVA in no section or a zero
// size all return early. Only a failed read is an error.
EFI_STATUS ReadPeDebugInfo(IMAGE_HEADER_CONTEXT* Context, const UINT8* Block) {
  const OPTIONAL_HEADER_LAYOUT* Layout = LayoutOf(Block);
  const UINT8* Optional = Block + PE_OPTIONAL;
  // The directory at an index exists only when the count is greater than that index.
  if (LoadU32Le(Optional + Layout->NumberOfRvaAndSizes) <= EFI_IMAGE_DIRECTORY_ENTRY_DEBUG) {
    return EFI_SUCCESS;
  }
  const UINT8* Debug = Optional + Layout->DataDirectory + 8 * EFI_IMAGE_DIRECTORY_ENTRY_DEBUG;
  UINT32 DebugRva = LoadU32Le(Debug);
  UINT64 DebugSize = LoadU32Le(Debug + 4);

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
      // SectionContains has shown DebugRva to be at or above VirtualAddress, so the difference
      // cannot wrap. RVA 0x2010 in a section at 0x2000 with raw data at 0x800 gives file offset
      // 0x810.
      FileOffset = static_cast<UINT64>(Section.PointerToRawData) + (DebugRva - Section.VirtualAddress);
      Found = true;
    }
  }
  if (!Found || FileOffset == 0 || DebugSize == 0) {
    return EFI_SUCCESS;
  }
  for (UINT64 Index = 0; Index < DebugSize; Index += DEBUG_ENTRY_SIZE) {
    UINT8 Entry[DEBUG_ENTRY_SIZE];
    EFI_STATUS Status = ReadAt(Context, FileOffset + Index, DEBUG_ENTRY_SIZE, Entry);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINT32 Type = LoadU32Le(Entry + 12);
    UINT32 SizeOfData = LoadU32Le(Entry + 16);
    UINT32 AddressOfRawData = LoadU32Le(Entry + 20);
    UINT64 PointerToRawData = LoadU32Le(Entry + 24);
    if (Type == IMAGE_DEBUG_TYPE_CODEVIEW) {
      // The RVA of the directory entry itself, not of the CodeView data it points to. If the walk
      // goes on, a later CodeView entry replaces it.
      Context->DebugEntryRva = static_cast<UINT32>(DebugRva + Index);
      // Present in the file but not mapped: a loader that keeps it needs room past SizeOfImage.
      if (AddressOfRawData == 0 && PointerToRawData != 0) {
        Context->ImageSize += SizeOfData;
      }
      // The CodeView data starts right behind this entry yet inside the directory's size, so the
      // remaining bytes are data and must not be parsed as entries. For an entry at file offset
      // 0x810 that is data at 0x82C.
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

// Does two jobs in one pass over the sections: it finds the debug directory's file offset and
// takes ImageSize from the last section. The last header must therefore be read even when the
// directory is found early.
EFI_STATUS ReadTeDebugInfo(IMAGE_HEADER_CONTEXT* Context, const UINT8* Block) {
  const UINT8* Debug = Block + TE_DATA_DIRECTORY + 8 * EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG;
  UINT32 DebugRva = LoadU32Le(Debug);
  UINT64 DebugSize = LoadU32Le(Debug + 4);
  UINT64 Stripped = LoadU16Le(Block + TE_STRIPPED_SIZE) - TE_HEADER_SIZE;
  UINT32 Count = Block[TE_NUMBER_OF_SECTIONS];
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
      // Guards the subtraction below, which turns an offset in the original file into one in the
      // stripped file.
      if (Offset < Stripped) {
        return Malformed(Context);
      }
      FileOffset = Offset - Stripped;
      // Index is set one short because continue still runs the loop's increment: with 5 sections
      // and a match at 1, Index becomes 3, then 4. Not being last implies Count is at least 2, so
      // Count - 2 cannot wrap.
      if (!Last) {
        // Only the last header is needed from here on: it gives the end of the image.
        Index = Count - 2;
        continue;
      }
    }
    // A match in the last section falls through to here, so the size is set in that case too. A
    // section at 0x3000 of size 0x500 with 0x190 stripped gives 0x3370.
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
    UINT8 Entry[DEBUG_ENTRY_SIZE];
    EFI_STATUS Status = ReadAt(Context, FileOffset + Index, DEBUG_ENTRY_SIZE, Entry);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // The first CodeView entry ends the walk; the PE walk may continue to look for the extended
    // characteristics.
    if (LoadU32Le(Entry + 12) == IMAGE_DEBUG_TYPE_CODEVIEW) {
      Context->DebugEntryRva = static_cast<UINT32>(DebugRva + Index);
      break;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

// HeaderBuffer must hold IMAGE_HEADER_BLOCK_SIZE bytes and keeps the raw header block for the
// caller. The format's reader runs first, because CheckSections depends on the context fields it
// fills.
EFI_STATUS ReadImageHeaders(IMAGE_HEADER_CONTEXT* Context, UINT8* HeaderBuffer) {
  if (Context == nullptr || Context->ReadFile == nullptr || HeaderBuffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 Dos[DOS_HEADER_SIZE];
  EFI_STATUS Status = ReadAt(Context, 0, DOS_HEADER_SIZE, Dos);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Without a DOS signature the PE or TE header is expected at the start of the file.
  Context->HeaderOffset = LoadU16Le(Dos) == EFI_IMAGE_DOS_SIGNATURE ? LoadU32Le(Dos + DOS_LFANEW_OFFSET) : 0;
  // Reads the full block whatever the format, so the file must reach 264 bytes past HeaderOffset
  // even when its real header is shorter.
  Status = ReadAt(Context, Context->HeaderOffset, IMAGE_HEADER_BLOCK_SIZE, HeaderBuffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (LoadU16Le(HeaderBuffer) == EFI_TE_IMAGE_HEADER_SIGNATURE) {
    Status = ReadTeHeader(Context, HeaderBuffer);
  } else if (LoadU32Le(HeaderBuffer) == EFI_IMAGE_NT_SIGNATURE) {
    Status = ReadPeHeader(Context, HeaderBuffer);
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
  return CheckSections(Context, HeaderBuffer);
}

// Cleared before reading, HeaderError reflects this call alone. The remaining results are reset
// only once the headers are accepted, then filled from the same block, so the header is not read
// twice.
EFI_STATUS ReadImageInfo(IMAGE_HEADER_CONTEXT* Context) {
  if (Context == nullptr || Context->ReadFile == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Context->HeaderError = HEADER_ERROR_NONE;
  UINT8 Block[IMAGE_HEADER_BLOCK_SIZE];
  EFI_STATUS Status = ReadImageHeaders(Context, Block);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Context->LoadAddress = 0;
  Context->DebugEntryRva = 0;
  Context->CodeViewData = nullptr;
  Context->DebugFileName = nullptr;
  if (Context->IsTerse) {
    UINT64 Stripped = LoadU16Le(Block + TE_STRIPPED_SIZE) - TE_HEADER_SIZE;
    // The TE header stands at original offset StrippedSize - 40, so the address preferred for the
    // file's first byte is the linked base plus that: base 0x10000 with 0x190 stripped gives
    // 0x10190.
    Context->PreferredBase = LoadU64Le(Block + TE_IMAGE_BASE) + Stripped;
    const UINT8* Relocations = Block + TE_DATA_DIRECTORY + 8 * EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC;
    // TE has no characteristics field to carry a stripped flag, so an all-zero relocation
    // directory stands for it.
    Context->RelocsStripped = LoadU32Le(Relocations) == 0 && LoadU32Le(Relocations + 4) == 0;
    return ReadTeDebugInfo(Context, Block);
  }
  const UINT8* Optional = Block + PE_OPTIONAL;
  Context->PreferredBase =
      LayoutOf(Block) == &PE32_LAYOUT ? LoadU32Le(Optional + OPT_IMAGE_BASE32) : LoadU64Le(Optional + OPT_IMAGE_BASE64);
  Context->RelocsStripped = (LoadU16Le(Block + PE_CHARACTERISTICS) & EFI_IMAGE_FILE_RELOCS_STRIPPED) != 0;
  return ReadPeDebugInfo(Context, Block);
}
