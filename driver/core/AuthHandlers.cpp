#include "core/AuthHandlers.h"

#include "core/Deferral.h"
#include "core/Globals.h"
#include "lib/Memory.h"
#include "lib/Pool.h"
#include "origin/ImageOrigin.h"
#include "verify/VerifySettings.h"

SECURITY_HANDLER_TABLE SecurityHandlerTable = {nullptr, 0, 0, 0};

EFI_SECURITY_ARCH_PROTOCOL SecurityArchProtocol = {FileAuthenticationState};
EFI_SECURITY2_ARCH_PROTOCOL Security2ArchProtocol = {FileAuthentication};

EFI_STATUS RegisterAuthHandler(AUTH_HANDLER Handler, UINT32 Operations) {
  SECURITY_HANDLER_TABLE* Table = &SecurityHandlerTable;
  if (Table->HandlerCount == Table->HandlerCapacity) {
    UINT64 OldBytes = static_cast<UINT64>(Table->HandlerCapacity) * sizeof(AUTH_HANDLER_ENTRY);
    UINT64 NewBytes = (static_cast<UINT64>(Table->HandlerCapacity) + HANDLER_TABLE_STEP) * sizeof(AUTH_HANDLER_ENTRY);
    VOID* Grown = PoolResize(OldBytes, NewBytes, Table->Entries);
    if (Grown == nullptr) {
      // The old array is still ours and full: drop this registration, keep the table intact.
      return EFI_OUT_OF_RESOURCES;
    }
    Table->Entries = static_cast<AUTH_HANDLER_ENTRY*>(Grown);
    Table->HandlerCapacity += HANDLER_TABLE_STEP;
  }

  UINT32 Index;
  if ((Operations & OP_MEASURE_IMAGE) != 0) {
    Table->MeasureHandlerCount++;
    Index = Table->HandlerCount;
  } else {
    // Make room just in front of the first measurement handler.
    for (UINT32 From = Table->HandlerCount; From > Table->HandlerCount - Table->MeasureHandlerCount; From--) {
      Table->Entries[From] = Table->Entries[From - 1];
    }
    Index = Table->HandlerCount - Table->MeasureHandlerCount;
  }
  Table->Entries[Index].Operations = Operations;
  Table->Entries[Index].Handler = Handler;
  Table->HandlerCount++;
  return EFI_SUCCESS;
}

EFI_STATUS RunAuthHandlers(UINT32 Operation, UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                           VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  if (DevicePath == nullptr && FileBuffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 Group = FileBuffer != nullptr ? OP_IMAGE_BUFFER_GROUP : OP_DEVICE_PATH_GROUP;
  // The count and the array are read afresh on every round: a notify function that runs during
  // a handler's boot-service calls may register a handler and so move the array.
  for (UINT32 Index = 0; Index < SecurityHandlerTable.HandlerCount; Index++) {
    const AUTH_HANDLER_ENTRY Entry = SecurityHandlerTable.Entries[Index];
    if ((Entry.Operations & Group) == 0 || (Entry.Operations & Operation) == 0) {
      continue;
    }
    const UINT32 CountBefore = SecurityHandlerTable.HandlerCount;
    const UINT32 MeasureBefore = SecurityHandlerTable.MeasureHandlerCount;
    EFI_STATUS Status = Entry.Handler(AuthenticationStatus, DevicePath, FileBuffer, FileSize, BootPolicy);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // The running entry moves only when it is a measurement handler and plain handlers were
    // registered during its call: each went in front of the first measurement handler, so in
    // front of it, and pushed it up one place. Index follows it, so the pass goes on behind it
    // and the plain ones first run in the next pass. (Measurement handlers registered meanwhile
    // went to the end and move nothing; a running plain handler lies before the insertion point.)
    if ((Entry.Operations & OP_MEASURE_IMAGE) != 0) {
      const UINT32 PlainAdded = (SecurityHandlerTable.HandlerCount - CountBefore) -
                                (SecurityHandlerTable.MeasureHandlerCount - MeasureBefore);
      Index += PlainAdded;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL* This, UINT32 AuthenticationStatus,
                                          const EFI_DEVICE_PATH_PROTOCOL* File) {
  (VOID) This;
  return RunAuthHandlers(OP_FILE_AUTHENTICATION_STATE, AuthenticationStatus, File, nullptr, 0, FALSE);
}

static EFI_STATUS AuthenticateFile(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* FileBuffer, UINTN FileSize,
                                   BOOLEAN BootPolicy) {
  // Until End-of-DXE only trusted platform firmware may start: every other image, one whose
  // origin cannot be told included, goes through the deferral check before any handler runs.
  if (FileBuffer != nullptr && ClassifyImageOrigin(DevicePath, FileBuffer, FileSize) != ORIGIN_FIRMWARE) {
    EFI_STATUS Status = CheckDeferral(DevicePath, BootPolicy);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // A Secure Boot handler the table could not take when the trigger arrived joins it now; while
    // it cannot, the image it would have judged is refused rather than admitted unjudged.
    if (EFI_ERROR(RegisterPendingVerification())) {
      return EFI_ACCESS_DENIED;
    }
  }
  return RunAuthHandlers(OP_FILE_AUTHENTICATION, 0, DevicePath, FileBuffer, FileSize, BootPolicy);
}

EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL* This,
                                     const EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* FileBuffer, UINTN FileSize,
                                     BOOLEAN BootPolicy) {
  (VOID) This;
  // The handlers classify the image again; within one request they get the answer the first
  // classification found, so the firmware source is read once.
  OpenOriginScope();
  const EFI_STATUS Status = AuthenticateFile(DevicePath, FileBuffer, FileSize, BootPolicy);
  CloseOriginScope();
  return Status;
}
