// The Secure Boot settings read when the trigger protocol arrives: "SecureBootSetup" (per-origin
// load policies, named-authority mode), "SecureBoot", and the crypto service interface; then the
// verification handler is registered.
// Nothing here fails: a missing or odd variable leaves the documented defaults, a missing crypto
// service leaves CryptoService null (the verification handler then refuses what it must verify).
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
// 1 unless "SecureBoot" is a boot-service and runtime variable (attributes exactly 6) saying 0.
extern UINT8 SecureBootEnabled;
// The crypto service interface, or null when it was not found.
extern VOID* CryptoService;

// Notify function of the trigger protocol event: reads the settings and registers
// VerifyImageHandler (0x80000001), once per call. Both arguments are ignored.
VOID EFIAPI LoadVerificationSettings(EFI_EVENT Event, VOID* Context);

// Trigger installations whose verification handler the handler table could not take (it could
// not grow). Until they are registered, no image that is not trusted firmware may be admitted.
extern UINT32 PendingVerifyRegistrations;
// Registers the handler once for every pending trigger installation. EFI_SUCCESS when none is
// left; EFI_OUT_OF_RESOURCES while the table still cannot grow.
[[nodiscard]] EFI_STATUS RegisterPendingVerification();
