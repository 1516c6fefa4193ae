#include "core/DriverEntry.h"

#include "Protocol/Security.h"
#include "core/AuthHandlers.h"
#include "core/Deferral.h"
#include "core/Globals.h"
#include "core/StartupServices.h"
#include "lib/Cursor.h"
#include "origin/RegionList.h"
#include "origin/VolumeTracking.h"
#include "parse/ScratchArena.h"
#include "trace/TraceHandle.h"
#include "verify/PolicyHandlers.h"
#include "verify/TriggerWatch.h"

// The trace hub HOB carries the base as a u32 at byte 44: a shorter HOB carries none.
static constexpr UINT16 TRACE_BASE_OFFSET = 44;
static constexpr UINT16 TRACE_HOB_MIN_LENGTH = TRACE_BASE_OFFSET + sizeof(UINT32);

// The handle that carries the two security protocols; null before step 11 creates it.
static EFI_HANDLE SecurityProtocolHandle = nullptr;

static UINT32 ReadTraceBase() {
  const EFI_HOB_GUID_TYPE* Hob = FindGuidHob(&TRACE_HUB_HOB_GUID);
  if (Hob == nullptr || HobLength(Hob) < TRACE_HOB_MIN_LENGTH) {
    return 0;
  }
  return LoadU32Le(reinterpret_cast<const UINT8*>(Hob) + TRACE_BASE_OFFSET);
}

static VOID InstallProtocols() {
  (VOID) gBootServices->InstallMultipleProtocolInterfaces(
      &SecurityProtocolHandle, const_cast<EFI_GUID*>(&EFI_SECURITY2_ARCH_PROTOCOL_GUID), &Security2ArchProtocol,
      const_cast<EFI_GUID*>(&EFI_SECURITY_ARCH_PROTOCOL_GUID), &SecurityArchProtocol, nullptr);
  EFI_HANDLE DeferredImageHandle = nullptr;
  (VOID) gBootServices->InstallMultipleProtocolInterfaces(&DeferredImageHandle,
                                                          const_cast<EFI_GUID*>(&EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID),
                                                          &DeferredImageLoadProtocol, nullptr);
}

static VOID ArmEndOfDxe() {
  EFI_EVENT Event = nullptr;
  (VOID) gBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxe, nullptr,
                                      &EFI_END_OF_DXE_EVENT_GROUP_GUID, &Event);
}

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  gImageHandle = ImageHandle;
  gSystemTable = SystemTable;
  gBootServices = SystemTable != nullptr ? SystemTable->BootServices : nullptr;
  gRuntimeServices = SystemTable != nullptr ? SystemTable->RuntimeServices : nullptr;
  if (gBootServices == nullptr) {
    // Nothing can be installed without boot services; there is nothing to undo either.
    return EFI_SUCCESS;
  }

  (VOID) GetHobList();
  gTraceBase = ReadTraceBase();
  (VOID) PrepareTraceHandle();
  CreateScratchArena();
  // The region list comes first: the first pass over existing volumes already judges by it.
  LoadFirmwareRegionList();
  (VOID) StartVolumeTracking();

  // The Secure Boot handler, registered later by the trigger, lands between these two.
  (VOID) RegisterAuthHandler(PlatformPolicyHandler, PLATFORM_POLICY_HANDLER_OPERATIONS);
  ArmSecureBootTrigger();
  (VOID) RegisterAuthHandler(MeasureImageHandler, MEASURE_IMAGE_HANDLER_OPERATIONS);

  InstallProtocols();
  ArmEndOfDxe();
  // Signalled at once: a ready-to-lock protocol that already exists closes the guard here. A
  // guard that cannot be armed keeps images from starting between End-of-DXE and the lock.
  ArmPreLockGuard();

  return EFI_SUCCESS;
}
