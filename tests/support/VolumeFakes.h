// Firmware-volume ReadSection answers that other drivers' volumes might give, for tests that
// replace one volume's ReadSection.
#pragma once

#include "Protocol/FirmwareVolume2.h"

namespace test_support {

// Says it holds the file and hands out no section, with SIZE as the section's size.
template <UINTN SIZE>
EFI_STATUS EFIAPI ServesNoSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                  EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer, UINTN* BufferSize,
                                  UINT32* AuthenticationStatus) {
  (void)This;
  (void)NameGuid;
  (void)SectionType;
  (void)SectionInstance;
  *Buffer = nullptr;
  *BufferSize = SIZE;
  *AuthenticationStatus = 0;
  return EFI_SUCCESS;
}

}  // namespace test_support
