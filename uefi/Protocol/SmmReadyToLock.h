// The DXE SMM ready-to-lock protocol (PI standard, volume 4): a protocol without members
// that the platform installs just before SMRAM is locked. Only its presence carries meaning.
#pragma once
#include "../UefiBaseType.h"

inline constexpr EFI_GUID EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID = {
    0x60FF8964, 0xE906, 0x41D0, {0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E}};
