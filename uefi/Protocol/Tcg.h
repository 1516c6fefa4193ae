// EFI_TCG_PROTOCOL (TCG EFI protocol standard): only tested for presence; its presence
// asks for the disk of a non-firmware image to be measured. No member is used.
#pragma once
#include "../UefiBaseType.h"

inline constexpr EFI_GUID EFI_TCG_PROTOCOL_GUID = {
    0xF541796D, 0xA62E, 0x4954, {0xA7, 0x75, 0x95, 0x84, 0xF6, 0x1B, 0x9C, 0xDD}};
