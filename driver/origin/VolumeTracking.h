// Trusted firmware volume tracking: from start-up until ReadyToBoot every volume that gets
// EFI_FIRMWARE_VOLUME2_PROTOCOL is judged once, and trusted ones are recorded in
// TrustedFvHandles. Failures mean "not trusted"; nothing is reported.
// Caveats: the volume header at a block protocol's physical address is read in place (its
// signature and length are checked first); HOBs and device paths are trusted to end with
// their end markers; a chain of parent or HOB links deeper than VOLUME_JUDGEMENT_DEPTH, or one
// that leads back to a volume under judgement, is not trusted. A recorded volume stays trusted
// only while its handle carries the EFI_FIRMWARE_VOLUME2_PROTOCOL interface it had when it was
// judged: a handle value the platform hands out again for another volume is judged afresh
// (before ReadyToBoot) or not trusted (after). A new interface at the very address of the old
// one, on the very same handle value, cannot be told apart. An earlier FvVol node whose name no
// region lists does not make a volume untrusted; only a listed region without the trusted bit
// does.
#pragma once
#include "Uefi.h"

// How many volumes may be under judgement at once along a parent or HOB chain.
constexpr UINTN VOLUME_JUDGEMENT_DEPTH = 16;

EFI_STATUS StartVolumeTracking();
VOID EFIAPI OnVolumeInstalled(EFI_EVENT Event, VOID* Context);
VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID* Context);
BOOLEAN IsTrustedVolume(EFI_HANDLE VolumeHandle);
// The firmware volume handle whose device path ends with FvVol(Name), or null.
EFI_HANDLE FindVolumeByName(const EFI_GUID* Name);
[[nodiscard]] EFI_STATUS GrowTrustedFvHandles();
// Membership in TrustedFvHandles: Handle is recorded with Volume, its FV2 interface.
bool IsTrustedFvHandle(EFI_HANDLE Handle, const VOID* Volume);
