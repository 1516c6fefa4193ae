// The Secure Boot check: an authentication handler (mask 0x80000001) that admits firmware images
// and, for every other origin, verifies the image's Authenticode signatures and digests against
// "db", "dbx" and "dbt". It returns EFI_SUCCESS, EFI_ACCESS_DENIED or EFI_SECURITY_VIOLATION
// (policy 3), never an internal error: whatever cannot be decided refuses, and every refusal is
// recorded in the image execution information table. In audit mode it records and admits.
// Caveats: one request at a time (VerifyImageState is module-wide); AuthenticationStatus and
// BootPolicy are not used.
#pragma once
#include "Uefi.h"

// 1 while the request under verification runs in audit mode: "AuditMode" is a boot-service and
// runtime variable (attributes exactly 6) holding 1. Read again for each request.
extern UINT8 AuditModeFlag;

EFI_STATUS EFIAPI VerifyImageHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                     VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);
