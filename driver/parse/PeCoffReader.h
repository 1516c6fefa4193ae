// Reads and validates the headers of a PE32, PE32+ or TE image without loading it, fetching every
// byte through the caller's read function. Fails with EFI_UNSUPPORTED (or the read function's own
// error) and a HEADER_ERROR_* code in the context; an unsupported Machine fails with HeaderError 0.
// The caller zero-fills the context and sets ReadFile and ReadHandle; the context is meaningless
// after an error.
// Caveats: only the headers, the section table and the debug directory are looked at; the
// certificate table, relocations and section contents are not.
#pragma once
#include "PeImage.h"

#include "Uefi.h"

// Copies *ReadSize bytes from FileOffset of the image behind ReadHandle into Buffer and leaves in
// *ReadSize the number delivered.
typedef EFI_STATUS(EFIAPI* IMAGE_READ_FUNCTION)(VOID* ReadHandle, UINT64 FileOffset, UINT64* ReadSize, VOID* Buffer);

constexpr UINT32 HEADER_ERROR_NONE = 0;
constexpr UINT32 HEADER_ERROR_READ = 1;
constexpr UINT32 HEADER_ERROR_SIGNATURE = 3;
constexpr UINT32 HEADER_ERROR_MALFORMED = 11;

// The PE header block: signature, file header and a PE32+ optional header with 16 directories.
constexpr UINT64 IMAGE_HEADER_BLOCK_SIZE = sizeof(EFI_IMAGE_NT_HEADERS64);

constexpr UINT32 IMAGE_DEBUG_TYPE_CODEVIEW = 2;
constexpr UINT32 IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS = 20;

typedef struct {
  UINT64 PreferredBase;
  UINT64 ImageSize;
  UINT64 LoadAddress;
  IMAGE_READ_FUNCTION ReadFile;
  VOID* ReadHandle;
  UINT32 SectionAlignment;
  UINT32 HeaderOffset;
  UINT32 DebugEntryRva;
  VOID* CodeViewData;
  VOID* DebugFileName;
  UINT64 SizeOfHeaders;
  UINT32 HeaderError;
  UINT16 Machine;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT32 ExtendedDllCharacteristics;
  UINT8 RelocsStripped;
  UINT8 IsTerse;
} IMAGE_HEADER_CONTEXT;

// Validates the headers and records the basic facts; HeaderBuffer receives the 264-byte header
// block at HeaderOffset. Used by ReadImageInfo.
[[nodiscard]] EFI_STATUS ReadImageHeaders(IMAGE_HEADER_CONTEXT* Context, UINT8* HeaderBuffer);

// ReadImageHeaders plus the preferred base, relocation state, CodeView debug entry and the image
// size correction for unmapped CodeView data. EFI_INVALID_PARAMETER for a null context or read
// function.
[[nodiscard]] EFI_STATUS ReadImageInfo(IMAGE_HEADER_CONTEXT* Context);
