// PE/COFF (PE32 and PE32+) and TE image layouts, as they lie in a file. Readers take these
// offsets through a bounded cursor; the structures document the layouts and fix them with
// static_asserts.
#pragma once
#include "UefiBaseType.h"

// Signatures are the values read little-endian, so the bytes appear in reverse: 4D 5A in the file
// reads as 0x5A4D. This one stands at offset 0.
constexpr UINT16 EFI_IMAGE_DOS_SIGNATURE = 0x5A4D;        // "MZ"
// Stands where e_lfanew points, and the offsets further down are counted from its first byte.
constexpr UINT32 EFI_IMAGE_NT_SIGNATURE = 0x00004550;     // "PE\0\0"
// A TE image starts with this at offset 0 in place of "MZ"; it has neither a DOS header nor a PE
// signature.
constexpr UINT16 EFI_TE_IMAGE_HEADER_SIGNATURE = 0x5A56;  // "VZ"
// The optional header's Magic decides between the 32-bit and 64-bit layouts. Read it before any
// field whose offset differs between them.
constexpr UINT16 EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B;
constexpr UINT16 EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;

// Values of the Machine field, which PE file headers and TE headers share. The machine does not
// select the optional header layout; Magic does.
constexpr UINT16 IMAGE_FILE_MACHINE_I386 = 0x014C;
constexpr UINT16 IMAGE_FILE_MACHINE_IA64 = 0x0200;
constexpr UINT16 IMAGE_FILE_MACHINE_EBC = 0x0EBC;
constexpr UINT16 IMAGE_FILE_MACHINE_X64 = 0x8664;
constexpr UINT16 IMAGE_FILE_MACHINE_ARMTHUMB_MIXED = 0x01C2;
constexpr UINT16 IMAGE_FILE_MACHINE_ARM64 = 0xAA64;
constexpr UINT16 IMAGE_FILE_MACHINE_RISCV64 = 0x5064;
constexpr UINT16 IMAGE_FILE_MACHINE_LOONGARCH64 = 0x6264;

// File header characteristics.
constexpr UINT16 EFI_IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
// Characteristics are bits that combine: 0x2022 is an executable image that handles large
// addresses and is a DLL.
constexpr UINT16 EFI_IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002;
constexpr UINT16 EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020;
constexpr UINT16 EFI_IMAGE_FILE_32BIT_MACHINE = 0x0100;
constexpr UINT16 EFI_IMAGE_FILE_DLL = 0x2000;

// Subsystem values are plain numbers, not bits, so compare them for equality. The field is 16 bits
// wide in the PE optional headers but 8 in the TE header.
constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;
constexpr UINT16 EFI_IMAGE_SUBSYSTEM_SAL_RUNTIME_DRIVER = 13;

// Bits of the optional header's DllCharacteristics, a field apart from the file header's
// Characteristics: 0x0020 means high-entropy addresses here and large-address awareness there.
constexpr UINT16 EFI_IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA = 0x0020;
constexpr UINT16 EFI_IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040;
constexpr UINT16 EFI_IMAGE_DLLCHARACTERISTICS_FORCE_INTEGRITY = 0x0080;
constexpr UINT16 EFI_IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100;

// Capacity of the DataDirectory arrays below. An image may declare fewer in NumberOfRvaAndSizes,
// so an index must be checked against that count before its entry is read.
constexpr UINT32 EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES = 16;
constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_EXPORT = 0;
constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_IMPORT = 1;
constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE = 2;
constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_EXCEPTION = 3;
// The certificate table. Unlike the other directories, its VirtualAddress is a file offset, since
// the certificates are not mapped with the image.
constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_SECURITY = 4;
constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_DEBUG = 6;

// Section flags are bits: 0x60000020 is code that can be executed and read.
constexpr UINT32 EFI_IMAGE_SCN_CNT_CODE = 0x00000020;
constexpr UINT32 EFI_IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040;
constexpr UINT32 EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
constexpr UINT32 EFI_IMAGE_SCN_MEM_DISCARDABLE = 0x02000000;
constexpr UINT32 EFI_IMAGE_SCN_MEM_EXECUTE = 0x20000000;
constexpr UINT32 EFI_IMAGE_SCN_MEM_READ = 0x40000000;
constexpr UINT32 EFI_IMAGE_SCN_MEM_WRITE = 0x80000000;

// Relocation types sit in the top 4 bits of a 16-bit entry, with the offset into the page in the
// low 12: 0xA010 is DIR64 at offset 0x010. ABSOLUTE entries are padding and change nothing.
constexpr UINT16 EFI_IMAGE_REL_BASED_ABSOLUTE = 0;
constexpr UINT16 EFI_IMAGE_REL_BASED_HIGH = 1;
constexpr UINT16 EFI_IMAGE_REL_BASED_LOW = 2;
constexpr UINT16 EFI_IMAGE_REL_BASED_HIGHLOW = 3;
constexpr UINT16 EFI_IMAGE_REL_BASED_DIR64 = 10;

// Goes with the Type field of a debug directory entry. The first four bytes of the data it points
// to then hold one of the signatures below, which tells the record's layout.
constexpr UINT32 EFI_IMAGE_DEBUG_TYPE_CODEVIEW = 2;
constexpr UINT32 CODEVIEW_SIGNATURE_NB10 = 0x3031424E;  // "NB10"
constexpr UINT32 CODEVIEW_SIGNATURE_RSDS = 0x53445352;  // "RSDS"
constexpr UINT32 CODEVIEW_SIGNATURE_MTOC = 0x434F544D;  // "MTOC"

typedef struct {
  UINT16 e_magic;
  UINT16 e_cblp;
  UINT16 e_cp;
  UINT16 e_crlc;
  UINT16 e_cparhdr;
  UINT16 e_minalloc;
  UINT16 e_maxalloc;
  UINT16 e_ss;
  UINT16 e_sp;
  UINT16 e_csum;
  UINT16 e_ip;
  UINT16 e_cs;
  UINT16 e_lfarlc;
  UINT16 e_ovno;
  UINT16 e_res[4];
  UINT16 e_oemid;
  UINT16 e_oeminfo;
  UINT16 e_res2[10];
  // File offset of the PE signature. It comes from the file, so it must be checked against the
  // file size before use.
  UINT32 e_lfanew;
} EFI_IMAGE_DOS_HEADER;
// The fields before e_lfanew take 28 + 8 + 4 + 20 = 60 bytes, which is 0x3C.
static_assert(sizeof(EFI_IMAGE_DOS_HEADER) == 64 && __builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew) == 0x3C,
              "EFI_IMAGE_DOS_HEADER layout");

typedef struct {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  // Locates the section table, which follows the optional header. With e_lfanew 0x80 and a size of
  // 240, the table starts at 0x80 + 24 + 240 = 0x188.
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
} EFI_IMAGE_FILE_HEADER;
static_assert(sizeof(EFI_IMAGE_FILE_HEADER) == 20 && __builtin_offsetof(EFI_IMAGE_FILE_HEADER, Machine) == 0 &&
                  __builtin_offsetof(EFI_IMAGE_FILE_HEADER, NumberOfSections) == 2 &&
                  __builtin_offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader) == 16 &&
                  __builtin_offsetof(EFI_IMAGE_FILE_HEADER, Characteristics) == 18,
              "EFI_IMAGE_FILE_HEADER layout");

typedef struct {
  UINT32 VirtualAddress;
  UINT32 Size;
} EFI_IMAGE_DATA_DIRECTORY;
static_assert(sizeof(EFI_IMAGE_DATA_DIRECTORY) == 8, "EFI_IMAGE_DATA_DIRECTORY size");

typedef struct {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  // Absent from PE32+, where the 64-bit ImageBase takes these four bytes as well. Both layouts
  // therefore agree again from SectionAlignment up to DllCharacteristics.
  UINT32 BaseOfData;
  UINT32 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  // Size of all headers with the section table, rounded up to FileAlignment.
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT32 SizeOfStackReserve;
  UINT32 SizeOfStackCommit;
  UINT32 SizeOfHeapReserve;
  UINT32 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
} EFI_IMAGE_OPTIONAL_HEADER32;
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER32) == 224, "EFI_IMAGE_OPTIONAL_HEADER32 size");
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase) == 28 &&
                  __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SectionAlignment) == 32 &&
                  __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage) == 56 &&
                  __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeaders) == 60 &&
                  __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, CheckSum) == 64 &&
                  __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, Subsystem) == 68 &&
                  __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DllCharacteristics) == 70 &&
                  __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes) == 92 &&
                  __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) == 96,
              "EFI_IMAGE_OPTIONAL_HEADER32 offsets");

typedef struct {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT64 SizeOfStackReserve;
  UINT64 SizeOfStackCommit;
  UINT64 SizeOfHeapReserve;
  UINT64 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
} EFI_IMAGE_OPTIONAL_HEADER64;
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER64) == 240, "EFI_IMAGE_OPTIONAL_HEADER64 size");
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase) == 24 &&
                  __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SectionAlignment) == 32 &&
                  __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage) == 56 &&
                  __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeaders) == 60 &&
                  __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, CheckSum) == 64 &&
                  __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem) == 68 &&
                  __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DllCharacteristics) == 70 &&
                  __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108 &&
                  __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112,
              "EFI_IMAGE_OPTIONAL_HEADER64 offsets");

// The NT headers at e_lfanew: the PE signature, the file header and the optional header with all
// sixteen directories. Fields are named from here, so one offsetof covers the whole header.
typedef struct {
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER32 OptionalHeader;
} EFI_IMAGE_NT_HEADERS32;
typedef struct {
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER64 OptionalHeader;
} EFI_IMAGE_NT_HEADERS64;
static_assert(sizeof(EFI_IMAGE_NT_HEADERS32) == 248 && __builtin_offsetof(EFI_IMAGE_NT_HEADERS32, FileHeader) == 4 &&
                  __builtin_offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader) == 24,
              "EFI_IMAGE_NT_HEADERS32 layout");
static_assert(sizeof(EFI_IMAGE_NT_HEADERS64) == 264 && __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader) == 4 &&
                  __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader) == 24,
              "EFI_IMAGE_NT_HEADERS64 layout");

// Offsets inside the NT headers (signature, file header, optional header).
constexpr UINT32 EFI_IMAGE_NT_FILE_HEADER_OFFSET = __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader);
constexpr UINT32 EFI_IMAGE_NT_OPTIONAL_HEADER_OFFSET = __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader);

// Fields the Authenticode digest leaves out or bounds its ranges by, counted from the PE
// signature. SizeOfHeaders and CheckSum lie at the same place in both layouts; the directory
// count and the certificate table entry (directory 4) do not.
constexpr UINT32 PE_SIZE_OF_HEADERS_OFFSET =
    EFI_IMAGE_NT_OPTIONAL_HEADER_OFFSET + __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeaders);
// 24 + 64 = 88. The Authenticode digest skips these four bytes, as the checksum changes when a
// signature is added.
constexpr UINT32 PE_CHECKSUM_OFFSET =
    EFI_IMAGE_NT_OPTIONAL_HEADER_OFFSET + __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, CheckSum);
// 24 + 92 = 116 here, against 24 + 108 = 132 for PE32+. Using the wrong one reads an unrelated
// field as the directory count.
constexpr UINT32 PE32_NUMBER_OF_RVA_AND_SIZES_OFFSET =
    EFI_IMAGE_NT_OPTIONAL_HEADER_OFFSET + __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes);
constexpr UINT32 PE32_PLUS_NUMBER_OF_RVA_AND_SIZES_OFFSET =
    EFI_IMAGE_NT_OPTIONAL_HEADER_OFFSET + __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes);
// 24 + 96 + 8 * 4 = 152. The digest leaves out this 8-byte entry, and it exists only when the
// directory count is above 4.
constexpr UINT32 PE32_SECURITY_DIRECTORY_OFFSET = EFI_IMAGE_NT_OPTIONAL_HEADER_OFFSET +
                                                  __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) +
                                                  sizeof(EFI_IMAGE_DATA_DIRECTORY) * EFI_IMAGE_DIRECTORY_ENTRY_SECURITY;
// The same entry in PE32+: 24 + 112 + 32 = 168.
constexpr UINT32 PE32_PLUS_SECURITY_DIRECTORY_OFFSET =
    EFI_IMAGE_NT_OPTIONAL_HEADER_OFFSET + __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) +
    sizeof(EFI_IMAGE_DATA_DIRECTORY) * EFI_IMAGE_DIRECTORY_ENTRY_SECURITY;
// The two shared offsets are computed from the PE32 structure alone, so this is what lets them
// serve PE32+ too.
static_assert(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, CheckSum) ==
                      __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, CheckSum) &&
                  __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeaders) ==
                      __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeaders),
              "CheckSum and SizeOfHeaders lie alike in PE32 and PE32+");
// Pins the derived offsets to literal numbers, so an edit to a structure that moves one of these
// fields stops the build.
static_assert(PE_SIZE_OF_HEADERS_OFFSET == 84 && PE_CHECKSUM_OFFSET == 88 &&
                  PE32_NUMBER_OF_RVA_AND_SIZES_OFFSET == 116 && PE32_PLUS_NUMBER_OF_RVA_AND_SIZES_OFFSET == 132 &&
                  PE32_SECURITY_DIRECTORY_OFFSET == 152 && PE32_PLUS_SECURITY_DIRECTORY_OFFSET == 168,
              "PE header field offsets");

constexpr UINT32 EFI_IMAGE_SIZEOF_SHORT_NAME = 8;
typedef struct {
  // Padded with zeros; a name of exactly eight characters has no NUL, so it must not be read as a
  // C string.
  UINT8 Name[EFI_IMAGE_SIZEOF_SHORT_NAME];
  // Size in memory. It may exceed SizeOfRawData, and the loader fills the rest with zeros.
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
} EFI_IMAGE_SECTION_HEADER;
static_assert(sizeof(EFI_IMAGE_SECTION_HEADER) == 40 &&
                  __builtin_offsetof(EFI_IMAGE_SECTION_HEADER, VirtualSize) == 8 &&
                  __builtin_offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress) == 12 &&
                  __builtin_offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData) == 16 &&
                  __builtin_offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData) == 20 &&
                  __builtin_offsetof(EFI_IMAGE_SECTION_HEADER, Characteristics) == 36,
              "EFI_IMAGE_SECTION_HEADER layout");

// Heads a block of 16-bit entries for one 4 KB page. SizeOfBlock counts this header too: a block
// of 12 bytes holds (12 - 8) / 2 = 2 entries.
typedef struct {
  UINT32 VirtualAddress;
  UINT32 SizeOfBlock;
} EFI_IMAGE_BASE_RELOCATION;
static_assert(sizeof(EFI_IMAGE_BASE_RELOCATION) == 8, "EFI_IMAGE_BASE_RELOCATION size");

typedef struct {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT32 Type;
  UINT32 SizeOfData;
  // Address of the debug data once loaded, while FileOffset gives its place in the file; a reader
  // of the raw file needs the latter.
  UINT32 RVA;
  UINT32 FileOffset;
} EFI_IMAGE_DEBUG_DIRECTORY_ENTRY;
static_assert(sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) == 28 &&
                  __builtin_offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type) == 12 &&
                  __builtin_offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData) == 16 &&
                  __builtin_offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, RVA) == 20 &&
                  __builtin_offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, FileOffset) == 24,
              "EFI_IMAGE_DEBUG_DIRECTORY_ENTRY layout");

// TE image header (PI standard): the PE headers replaced by one 40-byte record; the
// StrippedSize bytes of the original file before the section table are gone.
typedef struct {
  UINT16 Signature;
  UINT16 Machine;
  UINT8 NumberOfSections;
  UINT8 Subsystem;
  // Offsets and addresses in a TE image still count from the original file, so a file position is
  // the original offset - StrippedSize + 40: with 0x1B8 stripped, 0x400 becomes 0x270.
  UINT16 StrippedSize;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[2];  // base relocations, debug
} EFI_TE_IMAGE_HEADER;
static_assert(sizeof(EFI_TE_IMAGE_HEADER) == 40 && __builtin_offsetof(EFI_TE_IMAGE_HEADER, Machine) == 2 &&
                  __builtin_offsetof(EFI_TE_IMAGE_HEADER, NumberOfSections) == 4 &&
                  __builtin_offsetof(EFI_TE_IMAGE_HEADER, Subsystem) == 5 &&
                  __builtin_offsetof(EFI_TE_IMAGE_HEADER, StrippedSize) == 6 &&
                  __builtin_offsetof(EFI_TE_IMAGE_HEADER, BaseOfCode) == 12 &&
                  __builtin_offsetof(EFI_TE_IMAGE_HEADER, ImageBase) == 16 &&
                  __builtin_offsetof(EFI_TE_IMAGE_HEADER, DataDirectory) == 24,
              "EFI_TE_IMAGE_HEADER layout");
constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC = 0;
constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG = 1;
