// The platform-policy and measurement handlers: they only forward requests to other drivers'
// services (platform image policy, measurement, configuration database, TCG presence).
// Missing services make both handlers admit; only a buffer the header reader refuses makes the
// measurement handler fail a request, with the reader's status. Each service interface is
// looked up until found, then kept for the life of the driver.
#pragma once
#include "Protocol/ConfigDatabase.h"
#include "Protocol/MeasurementService.h"
#include "Uefi.h"
#include "core/AuthHandlers.h"

// The operation masks the two handlers are registered with.
constexpr UINT32 PLATFORM_POLICY_HANDLER_OPERATIONS = OP_VERIFY_IMAGE | OP_CONNECT_POLICY;
constexpr UINT32 MEASURE_IMAGE_HANDLER_OPERATIONS = OP_MEASURE_IMAGE | OP_IMAGE_REQUIRED;
static_assert(PLATFORM_POLICY_HANDLER_OPERATIONS == 0x00000009 && MEASURE_IMAGE_HANDLER_OPERATIONS == 0x80000004,
              "handler masks");

// EFI_SECURITY_VIOLATION only when the policy service answers EFI_SUCCESS with
// IMAGE_POLICY_FORBIDDEN; EFI_SUCCESS otherwise (a null path included).
EFI_STATUS EFIAPI PlatformPolicyHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                        VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

// Hands the image to the measurement service: a firmware application with a null path, a
// firmware driver not at all, any other image with its whole path, after its disk when the TCG
// protocol is present or the platform setting asks for it.
EFI_STATUS EFIAPI MeasureImageHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                      VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

// The configuration database interface, looked up on first use (and again while absent).
CONFIG_DATABASE_PROTOCOL* GetConfigDatabase();

// Measures the disk that holds the partition of DiskPath: each hard-drive node in turn becomes
// the path's end (its Length kept), until a block-I/O handle lies on the truncated path and
// Service measures it. Every node it did not stop at is written back; the node it stopped at
// stays an end node. TRUE when a disk was measured. DiskPath is a valid, writable path.
BOOLEAN MeasureDiskOfPath(const MEASUREMENT_SERVICE_PROTOCOL* Service, EFI_DEVICE_PATH_PROTOCOL* DiskPath);

// The size of the request's image, which ReadMeasureImage serves; the measurement handler sets
// it just before it reads the headers and resets it to 0 right after (0 refuses every read).
extern UINT64 MeasureImageSize;

// The IMAGE_READ_FUNCTION of the measurement handler: ReadHandle is the file buffer, whose
// length is MeasureImageSize. Reads outside it, and null arguments, are EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI ReadMeasureImage(VOID* ReadHandle, UINT64 FileOffset, UINT64* ReadSize, VOID* Buffer);
