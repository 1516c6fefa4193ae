#include "core/AuthHandlers.h"

#include "core/Deferral.h"
#include "core/Globals.h"
#include "lib/Memory.h"
#include "lib/Pool.h"
#include "origin/ImageOrigin.h"

SECURITY_HANDLER_TABLE SecurityHandlerTable = {nullptr, 0, 0, 0};
PENDING_AUTH_HANDLERS PendingAuthHandlers = {};

EFI_SECURITY_ARCH_PROTOCOL SecurityArchProtocol = {FileAuthenticationState};
EFI_SECURITY2_ARCH_PROTOCOL Security2ArchProtocol = {FileAuthentication};

static bool Eligible(UINT32 Mask, UINT32 Group, UINT32 Operation) {
  return (Mask & Group) != 0 && (Mask & Operation) != 0;
}

static EFI_STATUS InsertHandler(AUTH_HANDLER Handler, UINT32 Operations) {
  SECURITY_HANDLER_TABLE* Table = &SecurityHandlerTable;
  if (Table->HandlerCount == Table->HandlerCapacity) {
    UINT64 OldBytes = static_cast<UINT64>(Table->HandlerCapacity) * sizeof(AUTH_HANDLER_ENTRY);
    UINT64 NewBytes = (static_cast<UINT64>(Table->HandlerCapacity) + HANDLER_TABLE_STEP) * sizeof(AUTH_HANDLER_ENTRY);
    VOID* Grown = PoolResize(OldBytes, NewBytes, Table->Entries);
    if (Grown == nullptr) {
      // The old array is still ours and full: the table stays as it was.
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

static VOID AddPending(AUTH_HANDLER Handler, UINT32 Operations) {
  PENDING_AUTH_HANDLERS* Pending = &PendingAuthHandlers;
  if (Pending->RunCount != 0) {
    PENDING_AUTH_HANDLER* Last = &Pending->Runs[Pending->RunCount - 1];
    if (Last->Handler == Handler && Last->Operations == Operations && Last->Count != 0xFFFFFFFF) {
      Last->Count++;
      return;
    }
  }
  if (Pending->RunCount == PENDING_HANDLER_RUNS) {
    Pending->Lost = TRUE;
    return;
  }
  Pending->Runs[Pending->RunCount] = PENDING_AUTH_HANDLER{Handler, Operations, 1};
  Pending->RunCount++;
}

// Whether a handler still waiting for the table would be eligible for this request.
static bool PendingRefuses(UINT32 Group, UINT32 Operation) {
  const PENDING_AUTH_HANDLERS* Pending = &PendingAuthHandlers;
  if (Pending->Lost) {
    return true;
  }
  for (UINT32 Run = 0; Run < Pending->RunCount; Run++) {
    if (Eligible(Pending->Runs[Run].Operations, Group, Operation)) {
      return true;
    }
  }
  return false;
}

EFI_STATUS JoinPendingHandlers() {
  PENDING_AUTH_HANDLERS* Pending = &PendingAuthHandlers;
  while (Pending->RunCount != 0) {
    PENDING_AUTH_HANDLER* First = &Pending->Runs[0];
    while (First->Count != 0) {
      if (EFI_ERROR(InsertHandler(First->Handler, First->Operations))) {
        return EFI_OUT_OF_RESOURCES;
      }
      First->Count--;
    }
    for (UINT32 Run = 1; Run < Pending->RunCount; Run++) {
      Pending->Runs[Run - 1] = Pending->Runs[Run];
    }
    Pending->RunCount--;
  }
  return Pending->Lost ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS RegisterAuthHandler(AUTH_HANDLER Handler, UINT32 Operations) {
  // A new registration waits behind every older one still pending, so the table keeps the
  // order in which handlers were registered.
  (VOID) JoinPendingHandlers();
  if (PendingAuthHandlers.RunCount == 0 && !EFI_ERROR(InsertHandler(Handler, Operations))) {
    return EFI_SUCCESS;
  }
  AddPending(Handler, Operations);
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS RunAuthHandlers(UINT32 Operation, UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                           VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  if (DevicePath == nullptr && FileBuffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 Group = FileBuffer != nullptr ? OP_IMAGE_BUFFER_GROUP : OP_DEVICE_PATH_GROUP;
  // A handler the table could not take yet would have judged this request: refuse it rather
  // than let it through unjudged.
  if (EFI_ERROR(JoinPendingHandlers()) && PendingRefuses(Group, Operation)) {
    return EFI_ACCESS_DENIED;
  }
  // The count and the array are read afresh on every round: a notify function that runs during
  // a handler's boot-service calls may register a handler and so move the array.
  for (UINT32 Index = 0; Index < SecurityHandlerTable.HandlerCount; Index++) {
    const AUTH_HANDLER_ENTRY Entry = SecurityHandlerTable.Entries[Index];
    if (!Eligible(Entry.Operations, Group, Operation)) {
      continue;
    }
    const UINT32 CountBefore = SecurityHandlerTable.HandlerCount;
    const UINT32 MeasureBefore = SecurityHandlerTable.MeasureHandlerCount;
    EFI_STATUS Status = Entry.Handler(AuthenticationStatus, DevicePath, FileBuffer, FileSize, BootPolicy);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // A handler registered during the call that the table could not take is not in this pass.
    if (PendingRefuses(Group, Operation)) {
      return EFI_ACCESS_DENIED;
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
