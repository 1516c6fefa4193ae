// EFI_LOADED_IMAGE_PROTOCOL and the device path protocol GUID (UEFI standard).
#pragma once
#include "../SystemTable.h"

// Describes a loaded image to itself and to others: looked up on an image handle, the record tells
// where the image lies in memory, which device it came from and which options it was given. The
// device path GUID serves to get the full path of DeviceHandle, which FilePath then continues.
inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

typedef struct {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  VOID* Reserved;
  // In bytes, not characters; LoadOptions is untyped data, so its reader must stay within this
  // size.
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  VOID* ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  // Null when the image offers no unload function, so test it before a call.
  EFI_IMAGE_UNLOAD Unload;
} EFI_LOADED_IMAGE_PROTOCOL;
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96, "EFI_LOADED_IMAGE_PROTOCOL size");
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24 &&
                  __builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 32 &&
                  __builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48 &&
                  __builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64 &&
                  __builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 80 &&
                  __builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88,
              "EFI_LOADED_IMAGE_PROTOCOL offsets");
