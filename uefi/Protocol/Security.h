// The two security architectural protocols (PI standard, volume 2) and the deferred
// image load protocol (UEFI standard), each a record of one member.
#pragma once
#include "../DevicePath.h"
#include "../UefiBaseType.h"

// Defines the binary interface for checking and retrieving images: a GUID finds each protocol, a
// function type fixes its call, and a record holds the function pointer. The caller reads the
// pointer from the record and passes the same record back as This, so an implementation can
// recover its own state. One check works from a status and a path, the second from the file bytes
// in memory, and the third protocol hands out images by index.
inline constexpr EFI_GUID EFI_SECURITY_ARCH_PROTOCOL_GUID = {
    0xA46423E3, 0x4617, 0x49F1, {0xB9, 0xFF, 0xD1, 0xBF, 0xA9, 0x11, 0x58, 0x39}};
inline constexpr EFI_GUID EFI_SECURITY2_ARCH_PROTOCOL_GUID = {
    0x94AB2F58, 0x1438, 0x4EF1, {0x91, 0x52, 0x18, 0x94, 0x1A, 0x3A, 0x0E, 0x68}};
inline constexpr EFI_GUID EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID = {
    0x15853D7C, 0x3DDF, 0x43E0, {0xA1, 0xCB, 0xEB, 0xF8, 0x5B, 0x8F, 0x87, 0x2C}};

// Forward declarations let the function types below name the records as This before the structs,
// which contain those same function types, are complete.
typedef struct EFI_SECURITY_ARCH_PROTOCOL EFI_SECURITY_ARCH_PROTOCOL;
typedef struct EFI_SECURITY2_ARCH_PROTOCOL EFI_SECURITY2_ARCH_PROTOCOL;
typedef struct EFI_DEFERRED_IMAGE_LOAD_PROTOCOL EFI_DEFERRED_IMAGE_LOAD_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_SECURITY_FILE_AUTHENTICATION_STATE)(const EFI_SECURITY_ARCH_PROTOCOL* This,
                                                                   UINT32 AuthenticationStatus,
                                                                   const EFI_DEVICE_PATH_PROTOCOL* File);
// FileBuffer and FileSize describe bytes already in memory; DevicePath may be null when the image
// has no known origin.
typedef EFI_STATUS(EFIAPI* EFI_SECURITY2_FILE_AUTHENTICATION)(const EFI_SECURITY2_ARCH_PROTOCOL* This,
                                                              const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                              VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);
typedef EFI_STATUS(EFIAPI* EFI_DEFERRED_IMAGE_INFO)(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This, UINTN ImageIndex,
                                                    EFI_DEVICE_PATH_PROTOCOL** ImageDevicePath, VOID** Image,
                                                    UINTN* ImageSize, BOOLEAN* BootOption);

struct EFI_SECURITY_ARCH_PROTOCOL {
  EFI_SECURITY_FILE_AUTHENTICATION_STATE FileAuthenticationState;
};
struct EFI_SECURITY2_ARCH_PROTOCOL {
  EFI_SECURITY2_FILE_AUTHENTICATION FileAuthentication;
};
struct EFI_DEFERRED_IMAGE_LOAD_PROTOCOL {
  EFI_DEFERRED_IMAGE_INFO GetImageInfo;
};
// One 8-byte function pointer per record; a second member would make the size 16 and stop the
// build.
static_assert(sizeof(EFI_SECURITY_ARCH_PROTOCOL) == 8 && sizeof(EFI_SECURITY2_ARCH_PROTOCOL) == 8 &&
                  sizeof(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL) == 8,
              "one-member protocol records");
