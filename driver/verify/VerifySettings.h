// The Secure Boot settings the verification handler judges by: "SecureBootSetup" (per-origin
// load policies, named-authority mode), "SecureBoot" and the crypto service interface, read
// each time the trigger protocol arrives (TriggerWatch.h says when), and "AuditMode", read for
// each request.
// Once a request has been judged with Secure Boot enforcing, the settings only tighten for the
// rest of the boot: "SecureBoot" cannot switch enforcement off again and "AuditMode" is ignored.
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
// 1 unless "SecureBoot" is a boot-service and runtime variable (attributes exactly 6) saying 0,
// and 1 for good once SecureBootEnforced is set.
extern UINT8 SecureBootEnabled;
// Set when a request is judged with Secure Boot on and audit mode off; never cleared.
extern BOOLEAN SecureBootEnforced;
// The crypto service interface, or null when it was not found.
extern VOID* CryptoService;

// Reads "SecureBootSetup" and "SecureBoot" into the records above and looks the crypto service
// up; LoadVerificationSettings (TriggerWatch.h) calls it at each arrival of the trigger.
VOID ReadVerificationSettings();

// Audit mode for the request about to be judged: 1 only when "AuditMode" is a boot-service and
// runtime variable (attributes exactly 6) of one byte holding 1 and the boot has not enforced.
// Sets SecureBootEnforced when the request is judged with Secure Boot on and audit mode off.
UINT8 AuditModeForRequest();
