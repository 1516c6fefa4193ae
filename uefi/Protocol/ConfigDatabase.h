// The platform configuration database another driver provides: values by token number. Only
// GetBoolean (member 7) is used; members 1 to 6 are not, and keep their places only.
#pragma once
#include "../UefiBaseType.h"

inline constexpr EFI_GUID CONFIG_DATABASE_PROTOCOL_GUID = {
    0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};

// The boolean platform setting that asks for the disk of a non-firmware image to be measured.
constexpr UINTN CONFIG_TOKEN_MEASURE_DISK = 791;

typedef UINT64(EFIAPI* CONFIG_DATABASE_UNUSED)(UINTN TokenNumber);
typedef BOOLEAN(EFIAPI* CONFIG_DATABASE_GET_BOOLEAN)(UINTN TokenNumber);

typedef struct {
  CONFIG_DATABASE_UNUSED Unused[6];
  CONFIG_DATABASE_GET_BOOLEAN GetBoolean;
} CONFIG_DATABASE_PROTOCOL;
static_assert(sizeof(CONFIG_DATABASE_PROTOCOL) == 56 && __builtin_offsetof(CONFIG_DATABASE_PROTOCOL, GetBoolean) == 48,
              "CONFIG_DATABASE_PROTOCOL layout");
