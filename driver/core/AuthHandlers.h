// The authentication handler registry and its dispatch, and the two security protocol members
// that feed it. A dispatch pass runs every eligible handler in table order and returns the
// first error unchanged; warnings are not passed on. Both a null path and a null buffer is
// EFI_INVALID_PARAMETER. Registration keeps every measurement handler behind all others.
// A handler may register another during its call: a plain one lands in front of the first
// measurement handler, a measurement one at the end, and the pass goes on behind the running
// entry wherever that now lies (so a new entry runs in this pass only when it landed behind).
// A registration the table cannot take (it cannot grow) is not dropped: it stays pending, in
// registration order, and joins before the next request is dispatched (or at the next
// registration, which waits behind it); while it cannot, every request a pending handler is
// eligible for is refused with EFI_ACCESS_DENIED, so a shortage never admits what the handler
// would have judged.
// Caveats: no duplicate check (the same handler twice gives two entries); the pending runs
// have a fixed capacity, and a registration that overflows them refuses every request for
// the rest of the boot.
#pragma once
#include "Protocol/Security.h"
#include "Uefi.h"

// Operation bits of a handler's mask and of a request's operation code.
constexpr UINT32 OP_VERIFY_IMAGE = 0x00000001;
constexpr UINT32 OP_DEFER_IMAGE_LOAD = 0x00000002;
constexpr UINT32 OP_MEASURE_IMAGE = 0x00000004;
constexpr UINT32 OP_CONNECT_POLICY = 0x00000008;
constexpr UINT32 OP_AUTHENTICATION_STATE = 0x00000010;
constexpr UINT32 OP_IMAGE_REQUIRED = 0x80000000;
// Handlers eligible for a request with an image buffer, and for one with a device path only.
constexpr UINT32 OP_IMAGE_BUFFER_GROUP = OP_VERIFY_IMAGE | OP_DEFER_IMAGE_LOAD | OP_MEASURE_IMAGE;
constexpr UINT32 OP_DEVICE_PATH_GROUP = OP_CONNECT_POLICY | OP_AUTHENTICATION_STATE;
// The operation codes of FileAuthentication and FileAuthenticationState.
constexpr UINT32 OP_FILE_AUTHENTICATION = 0x0F;
constexpr UINT32 OP_FILE_AUTHENTICATION_STATE = OP_AUTHENTICATION_STATE;
// The handler table grows by this many entries at a time.
constexpr UINT32 HANDLER_TABLE_STEP = 16;

// An error refuses the request; EFI_SUCCESS or a warning lets the pass go on.
typedef EFI_STATUS(EFIAPI* AUTH_HANDLER)(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                         VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

typedef struct {
  UINT32 Operations;
  AUTH_HANDLER Handler;
} AUTH_HANDLER_ENTRY;
static_assert(sizeof(AUTH_HANDLER_ENTRY) == 16, "AUTH_HANDLER_ENTRY is 16 bytes");

// Entries 0 .. HandlerCount - 1 are in use; boot-services pool, never freed.
typedef struct {
  AUTH_HANDLER_ENTRY* Entries;
  UINT32 HandlerCount;
  UINT32 HandlerCapacity;
  UINT32 MeasureHandlerCount;
} SECURITY_HANDLER_TABLE;

extern SECURITY_HANDLER_TABLE SecurityHandlerTable;

// Registrations waiting for room in the table, oldest first; consecutive registrations of the
// same handler with the same mask share one run.
typedef struct {
  AUTH_HANDLER Handler;
  UINT32 Operations;
  UINT32 Count;
} PENDING_AUTH_HANDLER;
constexpr UINT32 PENDING_HANDLER_RUNS = 8;
typedef struct {
  PENDING_AUTH_HANDLER Runs[PENDING_HANDLER_RUNS];
  UINT32 RunCount;
  BOOLEAN Lost;  // a registration found no room in the runs either: every request is refused
} PENDING_AUTH_HANDLERS;

extern PENDING_AUTH_HANDLERS PendingAuthHandlers;

// The interface records that start-up installs; they live for the life of the driver.
extern EFI_SECURITY_ARCH_PROTOCOL SecurityArchProtocol;
extern EFI_SECURITY2_ARCH_PROTOCOL Security2ArchProtocol;

// EFI_SUCCESS once the handler is in the table; EFI_OUT_OF_RESOURCES when it is left pending.
EFI_STATUS RegisterAuthHandler(AUTH_HANDLER Handler, UINT32 Operations);
// Moves pending registrations into the table, oldest first. EFI_SUCCESS when none is left.
[[nodiscard]] EFI_STATUS JoinPendingHandlers();
[[nodiscard]] EFI_STATUS RunAuthHandlers(UINT32 Operation, UINT32 AuthenticationStatus,
                                         const EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* FileBuffer, UINTN FileSize,
                                         BOOLEAN BootPolicy);

EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL* This, UINT32 AuthenticationStatus,
                                          const EFI_DEVICE_PATH_PROTOCOL* File);
EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL* This,
                                     const EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* FileBuffer, UINTN FileSize,
                                     BOOLEAN BootPolicy);
