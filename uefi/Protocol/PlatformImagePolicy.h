// The platform image policy service another driver provides: asked whether a device path is
// forbidden. Only QueryImagePolicy (member 2) is used; EFI_SUCCESS with Decision
// IMAGE_POLICY_FORBIDDEN forbids the path, every other answer lets it go on.
#pragma once
#include "../DevicePath.h"
#include "../UefiBaseType.h"

inline constexpr EFI_GUID PLATFORM_IMAGE_POLICY_PROTOCOL_GUID = {
    0x38D65EC3, 0x8F39, 0x4660, {0xB8, 0xA6, 0xF3, 0x6A, 0xA3, 0x92, 0x54, 0x75}};

constexpr UINT32 IMAGE_POLICY_ALLOWED = 0;
constexpr UINT32 IMAGE_POLICY_FORBIDDEN = 1;

typedef struct PLATFORM_IMAGE_POLICY_PROTOCOL PLATFORM_IMAGE_POLICY_PROTOCOL;

typedef EFI_STATUS(EFIAPI* PLATFORM_IMAGE_POLICY_QUERY)(const PLATFORM_IMAGE_POLICY_PROTOCOL* This,
                                                        const EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINT32* Decision);

struct PLATFORM_IMAGE_POLICY_PROTOCOL {
  UINT64 Revision;
  PLATFORM_IMAGE_POLICY_QUERY QueryImagePolicy;
};
static_assert(sizeof(PLATFORM_IMAGE_POLICY_PROTOCOL) == 16 &&
                  __builtin_offsetof(PLATFORM_IMAGE_POLICY_PROTOCOL, QueryImagePolicy) == 8,
              "PLATFORM_IMAGE_POLICY_PROTOCOL layout");
