// The Secure Boot settings read when the trigger protocol arrives: "SecureBootSetup" (per-origin
// load policies, named-authority mode), "SecureBoot", and the crypto service interface; then the
// verification handler is registered. Start-up arms the notification on the trigger and looks the
// trigger up once, so one installed before the driver started counts too. While the notification
// cannot be armed, or that look-up cannot tell, a watch handler looks the trigger up for each
// request with an image that is not trusted firmware until the trigger is seen, and refuses the
// image when the look-up fails.
// Once a request has been judged with Secure Boot enforcing, the settings only tighten for the
// rest of the boot: "SecureBoot" cannot switch enforcement off again and "AuditMode" is ignored.
// Nothing here fails: a missing or odd variable leaves the documented defaults, a missing crypto
// service leaves CryptoService null (the verification handler then refuses what it must verify).
// Caveats: while the notification is not armed only the first trigger installation is seen.
#pragma once
#include "Uefi.h"

// Vendor GUID of the "SecureBootSetup" variable.
inline constexpr EFI_GUID SECURE_BOOT_SETUP_VARIABLE_GUID = {
    0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};

// LOAD_POLICY values the handler distinguishes.
constexpr UINT8 POLICY_ALWAYS = 0;
constexpr UINT8 POLICY_NEVER = 1;
constexpr UINT8 POLICY_HALT = 2;  // the handler never returns: it spins for ever
constexpr UINT8 POLICY_DEFER_ON_FAILURE = 3;
constexpr UINT8 POLICY_DENY_ON_FAILURE = 4;
// A value no policy of its own is defined for: it halts like POLICY_HALT rather than verify.
constexpr UINT8 POLICY_HALT_UNASSIGNED = 5;

// The 7-byte content of "SecureBootSetup"; bytes 0 to 2 are read but not used.
typedef struct {
  UINT8 Reserved[3];
  UINT8 NamedAuthorityMode;
  UINT8 OptionRomPolicy;
  UINT8 RemovableMediaPolicy;
  UINT8 FixedMediaPolicy;
} SECURE_BOOT_SETUP;
static_assert(sizeof(SECURE_BOOT_SETUP) == 7 && __builtin_offsetof(SECURE_BOOT_SETUP, NamedAuthorityMode) == 3 &&
                  __builtin_offsetof(SECURE_BOOT_SETUP, FixedMediaPolicy) == 6,
              "SECURE_BOOT_SETUP layout");

extern SECURE_BOOT_SETUP SecureBootSetup;
// 1 unless "SecureBoot" is a boot-service and runtime variable (attributes exactly 6) saying 0,
// and 1 for good once SecureBootEnforced is set.
extern UINT8 SecureBootEnabled;
// Set when a request is judged with Secure Boot on and audit mode off; never cleared.
extern BOOLEAN SecureBootEnforced;
// The crypto service interface, or null when it was not found.
extern VOID* CryptoService;

// Notify function of the trigger protocol event: reads the settings and registers
// VerifyImageHandler (0x80000001), once per call. Both arguments are ignored.
VOID EFIAPI LoadVerificationSettings(EFI_EVENT Event, VOID* Context);

// Start-up step 9: the notification on the trigger, then the look-up of a trigger already there.
VOID ArmSecureBootTrigger();

// The authentication handler (0x80000001) that stands in for the notification: see above.
EFI_STATUS EFIAPI WatchSecureBootTrigger(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                         VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

// Audit mode for the request about to be judged: 1 only when "AuditMode" is a boot-service and
// runtime variable (attributes exactly 6) of one byte holding 1 and the boot has not enforced.
// Sets SecureBootEnforced when the request is judged with Secure Boot on and audit mode off.
UINT8 AuditModeForRequest();
