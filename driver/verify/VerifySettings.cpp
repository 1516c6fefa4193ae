#include "verify/VerifySettings.h"

#include "Protocol/CryptoService.h"
#include "Protocol/SecureBootTrigger.h"
#include "core/AuthHandlers.h"
#include "core/Globals.h"
#include "origin/ImageOrigin.h"
#include "verify/VerifyHandler.h"

SECURE_BOOT_SETUP SecureBootSetup = {
    {1, 1, 0}, 0, POLICY_DENY_ON_FAILURE, POLICY_DENY_ON_FAILURE, POLICY_DENY_ON_FAILURE};
UINT8 SecureBootEnabled = 1;
BOOLEAN SecureBootEnforced = FALSE;
VOID* CryptoService = nullptr;

static CHAR16 SECURE_BOOT_SETUP_NAME[] = u"SecureBootSetup";
static CHAR16 SECURE_BOOT_NAME[] = u"SecureBoot";
static CHAR16 AUDIT_MODE_NAME[] = u"AuditMode";
static constexpr UINT32 VERIFY_IMAGE_HANDLER_OPERATIONS = OP_VERIFY_IMAGE | OP_IMAGE_REQUIRED;

static VOID* TriggerRegistration = nullptr;
// The watch handler, registered only when start-up could not arm the notification or could not
// tell whether a trigger was there, is active until the trigger has been seen.
static BOOLEAN TriggerWatchActive = FALSE;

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
  // The trigger has been seen: a watch standing in for the notification has nothing left to do.
  TriggerWatchActive = FALSE;

  VOID* Interface = nullptr;
  Status = gBootServices->LocateProtocol(const_cast<EFI_GUID*>(&CRYPTO_SERVICE_PROTOCOL_GUID), nullptr, &Interface);
  CryptoService = EFI_ERROR(Status) ? nullptr : Interface;

  // Every installation of the trigger registers the handler again (the registry keeps both). A
  // registration the table cannot take stays pending in the registry, which refuses meanwhile.
  (VOID) RegisterAuthHandler(VerifyImageHandler, VERIFY_IMAGE_HANDLER_OPERATIONS);
}

// The trigger is looked for at the requests from now on (start-up calls this once at most).
static VOID StartTriggerWatch() {
  TriggerWatchActive = TRUE;
  (VOID) RegisterAuthHandler(WatchSecureBootTrigger, VERIFY_IMAGE_HANDLER_OPERATIONS);
}

static EFI_STATUS LocateTrigger() {
  VOID* Interface = nullptr;
  return gBootServices->LocateProtocol(const_cast<EFI_GUID*>(&SECURE_BOOT_TRIGGER_PROTOCOL_GUID), nullptr, &Interface);
}

VOID ArmSecureBootTrigger() {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status =
      gBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LoadVerificationSettings, nullptr, &Event);
  if (EFI_ERROR(Status) || Event == nullptr) {
    StartTriggerWatch();
    return;
  }
  Status = gBootServices->RegisterProtocolNotify(const_cast<EFI_GUID*>(&SECURE_BOOT_TRIGGER_PROTOCOL_GUID), Event,
                                                 &TriggerRegistration);
  if (EFI_ERROR(Status)) {
    // Nothing would ever signal it.
    (VOID) gBootServices->CloseEvent(Event);
    StartTriggerWatch();
    return;
  }
  // The notification sees only later installations; a trigger installed before the driver
  // started is taken now, as its notification would have taken it.
  Status = LocateTrigger();
  if (Status == EFI_SUCCESS) {
    LoadVerificationSettings(nullptr, nullptr);
  } else if (Status != EFI_NOT_FOUND) {
    StartTriggerWatch();
  }
}

EFI_STATUS EFIAPI WatchSecureBootTrigger(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                         VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  (VOID) AuthenticationStatus;
  (VOID) BootPolicy;
  if (!TriggerWatchActive || ClassifyImageOrigin(DevicePath, FileBuffer, FileSize) == ORIGIN_FIRMWARE) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = LocateTrigger();
  if (Status == EFI_NOT_FOUND) {
    // No trigger yet: nothing is verified yet, as before any trigger arrives.
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    return EFI_ACCESS_DENIED;
  }
  // The verification handler lands behind this entry and judges this image in this pass.
  LoadVerificationSettings(nullptr, nullptr);
  return EFI_SUCCESS;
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
