// The authentication handler registry and its dispatch, and the two security protocol members
// that feed it. A dispatch pass runs every eligible handler in table order and returns the
// first error unchanged; warnings are not passed on. Both a null path and a null buffer is
// EFI_INVALID_PARAMETER. Registration keeps every measurement handler behind all others.
// A handler may register another during its call: a plain one lands in front of the first
// measurement handler, a measurement one at the end, and the pass goes on behind the running
// entry wherever that now lies (so a new entry runs in this pass only when it landed behind).
// Caveats: no duplicate check (the same handler twice gives two entries); a registration that
// cannot grow the table is dropped with EFI_OUT_OF_RESOURCES and the table stays as it was.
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

// The interface records that start-up installs; they live for the life of the driver.
extern EFI_SECURITY_ARCH_PROTOCOL SecurityArchProtocol;
extern EFI_SECURITY2_ARCH_PROTOCOL Security2ArchProtocol;

EFI_STATUS RegisterAuthHandler(AUTH_HANDLER Handler, UINT32 Operations);
[[nodiscard]] EFI_STATUS RunAuthHandlers(UINT32 Operation, UINT32 AuthenticationStatus,
                                         const EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* FileBuffer, UINTN FileSize,
                                         BOOLEAN BootPolicy);

EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL* This, UINT32 AuthenticationStatus,
                                          const EFI_DEVICE_PATH_PROTOCOL* File);
EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL* This,
                                     const EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* FileBuffer, UINTN FileSize,
                                     BOOLEAN BootPolicy);
