#include "verify/TriggerWatch.h"

#include "Protocol/SecureBootTrigger.h"
#include "core/AuthHandlers.h"
#include "core/Globals.h"
#include "origin/ImageOrigin.h"
#include "verify/VerifyHandler.h"
#include "verify/VerifySettings.h"

static constexpr UINT32 VERIFY_IMAGE_HANDLER_OPERATIONS = OP_VERIFY_IMAGE | OP_IMAGE_REQUIRED;

static VOID* TriggerRegistration = nullptr;
// The watch handler, registered only when start-up could not arm the notification or could not
// tell whether a trigger was there, is active until the trigger has been seen.
static BOOLEAN TriggerWatchActive = FALSE;

VOID EFIAPI LoadVerificationSettings(EFI_EVENT Event, VOID* Context) {
  (VOID) Event;
  (VOID) Context;

  ReadVerificationSettings();
  // The trigger has been seen: a watch standing in for the notification has nothing left to do.
  TriggerWatchActive = FALSE;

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
