// The Secure Boot trigger protocol: another driver installs it when the platform is ready for
// Secure Boot verification. Only the fact of its installation is used; it has no members here.
#pragma once
#include "../UefiBaseType.h"

inline constexpr EFI_GUID SECURE_BOOT_TRIGGER_PROTOCOL_GUID = {
    0x3AA83745, 0x9454, 0x4F7A, {0xA7, 0xC0, 0x90, 0xDB, 0xD0, 0x2F, 0xAB, 0x8E}};
