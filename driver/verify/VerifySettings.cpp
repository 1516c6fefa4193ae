#include "verify/VerifySettings.h"

#include "Protocol/CryptoService.h"
#include "core/Globals.h"

SECURE_BOOT_SETUP SecureBootSetup = {
    {1, 1, 0}, 0, POLICY_DENY_ON_FAILURE, POLICY_DENY_ON_FAILURE, POLICY_DENY_ON_FAILURE};
UINT8 SecureBootEnabled = 1;
BOOLEAN SecureBootEnforced = FALSE;
VOID* CryptoService = nullptr;

static CHAR16 SECURE_BOOT_SETUP_NAME[] = u"SecureBootSetup";
static CHAR16 SECURE_BOOT_NAME[] = u"SecureBoot";
static CHAR16 AUDIT_MODE_NAME[] = u"AuditMode";

VOID ReadVerificationSettings() {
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
  UINT8 Enabled = 1;
  Size = sizeof(Enabled);
  EFI_STATUS Status = gRuntimeServices->GetVariable(SECURE_BOOT_NAME, const_cast<EFI_GUID*>(&EFI_GLOBAL_VARIABLE),
                                                    &Attributes, &Size, &Enabled);
  // Only a volatile boot-service and runtime "SecureBoot" may switch enforcement off, and only
  // before the boot has enforced it.
  if (EFI_ERROR(Status) || Attributes != (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS) ||
      SecureBootEnforced) {
    Enabled = 1;
  }
  SecureBootEnabled = Enabled;

  VOID* Interface = nullptr;
  Status = gBootServices->LocateProtocol(const_cast<EFI_GUID*>(&CRYPTO_SERVICE_PROTOCOL_GUID), nullptr, &Interface);
  CryptoService = EFI_ERROR(Status) ? nullptr : Interface;
}

UINT8 AuditModeForRequest() {
  UINT8 Value = 0;
  UINT32 Attributes = 0;
  UINTN Size = sizeof(Value);
  EFI_STATUS Status = gRuntimeServices->GetVariable(AUDIT_MODE_NAME, const_cast<EFI_GUID*>(&EFI_GLOBAL_VARIABLE),
                                                    &Attributes, &Size, &Value);
  // Audit mode admits every image, so only the firmware's own volatile variable holding exactly
  // 1 may switch it on, and never once the boot has enforced.
  bool On = !EFI_ERROR(Status) && Size == sizeof(Value) &&
            Attributes == (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS) && Value == 1;
  if (SecureBootEnforced) {
    return 0;
  }
  if (!On && SecureBootEnabled != 0) {
    SecureBootEnforced = TRUE;
  }
  return On ? 1 : 0;
}
