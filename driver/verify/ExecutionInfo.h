// The image execution information table: one record per refusal (and, in audit mode, per check),
// appended to a grown copy of the published table, exact repeats skipped. Nothing is reported:
// a failed allocation, list conversion or table installation drops only the record concerned
// and leaves the published table as it was.
// Caveats: the repeat test compares Name and the signature list's first entry, never Action or
// the device path; records without a Name or a signature list are never repeats.
#pragma once
#include "ImageAuthentication.h"
#include "Uefi.h"

// Appends {Action, Name (or two zero bytes), DevicePath, Signature (SignatureBytes bytes, or
// nothing)}. A NULL DevicePath records nothing; an invalid one is recorded with no path bytes.
VOID AddExecutionInfo(EFI_IMAGE_EXECUTION_ACTION Action, const CHAR16* Name, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                      const EFI_SIGNATURE_LIST* Signature, UINTN SignatureBytes);

// One record per certificate of a CERT_ADDRESS_LIST of ListSize bytes, each as an X.509 list.
// The walk ends at the count, or at the first item not wholly inside the list.
VOID RecordCertificates(const UINT8* List, UINTN ListSize, EFI_IMAGE_EXECUTION_ACTION Action, const CHAR16* Name,
                        const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
