// The arrival of the trigger protocol, which starts Secure Boot verification: each arrival reads
// the settings (VerifySettings.h) and then registers the verification handler. Start-up arms the
// notification on the trigger and looks the trigger up once, so one installed before the driver
// started counts too. While the notification cannot be armed, or that look-up cannot tell, a
// watch handler looks the trigger up for each request with an image that is not trusted firmware
// until the trigger is seen, and refuses the image when the look-up fails.
// Nothing here fails: a registration the handler table cannot take waits in the registry, which
// refuses meanwhile.
// Caveats: while the notification is not armed only the first trigger installation is seen.
#pragma once
#include "Uefi.h"

// Notify function of the trigger protocol event: reads the settings and registers
// VerifyImageHandler (0x80000001), once per call. Both arguments are ignored.
VOID EFIAPI LoadVerificationSettings(EFI_EVENT Event, VOID* Context);

// Start-up step 9: the notification on the trigger, then the look-up of a trigger already there.
VOID ArmSecureBootTrigger();

// The authentication handler (0x80000001) that stands in for the notification: see above.
EFI_STATUS EFIAPI WatchSecureBootTrigger(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                         VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);
