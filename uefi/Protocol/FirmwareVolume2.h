// EFI_FIRMWARE_VOLUME2_PROTOCOL (PI standard, volume 3): file and section access to one
// firmware volume. Every member in the standard's order.
#pragma once
#include "../PiFirmwareVolume.h"
#include "../UefiBaseType.h"

// Gives access to a firmware volume by file name GUID rather than by address. A caller either
// names a file directly to ReadFile or ReadSection, or enumerates files with GetNextFile and
// passes the names it yields to those members. KeySize belongs to that enumeration: it tells how
// large a cursor the caller must supply.
inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};

typedef struct EFI_FIRMWARE_VOLUME2_PROTOCOL EFI_FIRMWARE_VOLUME2_PROTOCOL;

// WriteFile takes an array of these, one per file, with NumberOfFiles as its length.
typedef struct {
  EFI_GUID* NameGuid;
  // One byte at offset 8; the attributes are aligned to 12, which puts Buffer at 16.
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID* Buffer;
  UINT32 BufferSize;
} EFI_FV_WRITE_FILE_DATA;
static_assert(sizeof(EFI_FV_WRITE_FILE_DATA) == 32 && __builtin_offsetof(EFI_FV_WRITE_FILE_DATA, Buffer) == 16,
              "EFI_FV_WRITE_FILE_DATA layout");

typedef EFI_STATUS(EFIAPI* EFI_FV_GET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                  EFI_FV_ATTRIBUTES* FvAttributes);
// FvAttributes is in and out: the wanted settings go in and the resulting ones come back.
typedef EFI_STATUS(EFIAPI* EFI_FV_SET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                  EFI_FV_ATTRIBUTES* FvAttributes);
// A null Buffer argument asks for size, type and attributes only. A non-null Buffer whose *Buffer
// is null makes the member allocate from pool, and the caller frees the result.
typedef EFI_STATUS(EFIAPI* EFI_FV_READ_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                             VOID** Buffer, UINTN* BufferSize, EFI_FV_FILETYPE* FoundType,
                                             EFI_FV_FILE_ATTRIBUTES* FileAttributes, UINT32* AuthenticationStatus);
// With *Buffer null the member allocates the section data from pool (the caller frees it);
// otherwise *BufferSize is the room in *Buffer.
typedef EFI_STATUS(EFIAPI* EFI_FV_READ_SECTION)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                                UINTN* BufferSize, UINT32* AuthenticationStatus);
typedef EFI_STATUS(EFIAPI* EFI_FV_WRITE_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, UINT32 NumberOfFiles,
                                              EFI_FV_WRITE_POLICY WritePolicy, EFI_FV_WRITE_FILE_DATA* FileData);
// Key is a caller's buffer of KeySize bytes, zeroed before the first call and passed back
// unchanged afterwards. *FileType is a filter on input and the found type on output, so it must be
// set again before each call; EFI_FV_FILETYPE_ALL matches every type. EFI_NOT_FOUND ends the
// enumeration.
typedef EFI_STATUS(EFIAPI* EFI_FV_GET_NEXT_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, VOID* Key,
                                                 EFI_FV_FILETYPE* FileType, EFI_GUID* NameGuid,
                                                 EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size);
// *BufferSize is the room on input and the size of the information on output, so a call that fails
// for lack of room tells how much to allocate.
typedef EFI_STATUS(EFIAPI* EFI_FV_GET_INFO)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* InformationType,
                                            UINTN* BufferSize, VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FV_SET_INFO)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* InformationType,
                                            UINTN BufferSize, const VOID* Buffer);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_FV_GET_ATTRIBUTES GetVolumeAttributes;
  EFI_FV_SET_ATTRIBUTES SetVolumeAttributes;
  EFI_FV_READ_FILE ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_FV_WRITE_FILE WriteFile;
  EFI_FV_GET_NEXT_FILE GetNextFile;
  // Data between function pointers: four bytes at offset 48, then four of padding before
  // ParentHandle at 56.
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_FV_GET_INFO GetInfo;
  EFI_FV_SET_INFO SetInfo;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 80, "EFI_FIRMWARE_VOLUME2_PROTOCOL size");
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24 &&
                  __builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 48 &&
                  __builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56 &&
                  __builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, SetInfo) == 72,
              "EFI_FIRMWARE_VOLUME2_PROTOCOL offsets");
