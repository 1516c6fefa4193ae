#include "verify/VerifySettings.h"

#include "Protocol/CryptoService.h"
#include "core/AuthHandlers.h"
#include "core/Globals.h"
#include "verify/VerifyHandler.h"

SECURE_BOOT_SETUP SecureBootSetup = {
    {1, 1, 0}, 0, POLICY_DENY_ON_FAILURE, POLICY_DENY_ON_FAILURE, POLICY_DENY_ON_FAILURE};
UINT8 SecureBootEnabled = 1;
VOID* CryptoService = nullptr;
UINT32 PendingVerifyRegistrations = 0;

static CHAR16 SECURE_BOOT_SETUP_NAME[] = u"SecureBootSetup";
static CHAR16 SECURE_BOOT_NAME[] = u"SecureBoot";

VOID EFIAPI LoadVerificationSettings(EFI_EVENT Event, VOID* Context) {
  (VOID) Event;
  (VOID) Context;

  // A missing or longer variable leaves the record as it is; a shorter one overwrites only its
  // own bytes.
  UINTN Size = sizeof(SECURE_BOOT_SETUP);
  (VOID) gRuntimeServices->GetVariable(SECURE_BOOT_SETUP_NAME, const_cast<EFI_GUID*>(&SECURE_BOOT_SETUP_VARIABLE_GUID),
                                       nullptr, &Size, &SecureBootSetup);
  // Every non-firmware origin is held to deny-on-failure, whatever the variable says.
  SecureBootSetup.OptionRomPolicy = POLICY_DENY_ON_FAILURE;
  SecureBootSetup.RemovableMediaPolicy = POLICY_DENY_ON_FAILURE;
  SecureBootSetup.FixedMediaPolicy = POLICY_DENY_ON_FAILURE;

  UINT32 Attributes = 0;
  Size = sizeof(SecureBootEnabled);
  EFI_STATUS Status = gRuntimeServices->GetVariable(SECURE_BOOT_NAME, const_cast<EFI_GUID*>(&EFI_GLOBAL_VARIABLE),
                                                    &Attributes, &Size, &SecureBootEnabled);
  // Only a volatile boot-service and runtime "SecureBoot" may switch enforcement off.
  if (EFI_ERROR(Status) || Attributes != (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) {
    SecureBootEnabled = 1;
  }

  VOID* Interface = nullptr;
  Status = gBootServices->LocateProtocol(const_cast<EFI_GUID*>(&CRYPTO_SERVICE_PROTOCOL_GUID), nullptr, &Interface);
  CryptoService = EFI_ERROR(Status) ? nullptr : Interface;

  // Every installation of the trigger registers the handler again (the registry keeps both). A
  // registration the table cannot take is kept pending: dropping it would switch Secure Boot off.
  if (EFI_ERROR(RegisterAuthHandler(VerifyImageHandler, OP_VERIFY_IMAGE | OP_IMAGE_REQUIRED))) {
    PendingVerifyRegistrations++;
  }
}

EFI_STATUS RegisterPendingVerification() {
  while (PendingVerifyRegistrations != 0) {
    EFI_STATUS Status = RegisterAuthHandler(VerifyImageHandler, OP_VERIFY_IMAGE | OP_IMAGE_REQUIRED);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    PendingVerifyRegistrations--;
  }
  return EFI_SUCCESS;
}
