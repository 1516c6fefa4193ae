// The crypto service protocol on OpenSSL, as a platform's crypto driver provides it: answers
// the image-authentication driver's questions about Authenticode signatures and hashes byte
// ranges. Bad arguments, malformed input and "no" answers are error statuses (listed below);
// nothing a signature holds makes it read outside the bytes it was given.
// The caller keeps the service alive while the protocol record is in use; pool buffers it
// hands out come from the boot services it was made with.
//
// Statuses: EFI_INVALID_PARAMETER (null or empty argument, unusable trusted data),
// EFI_UNSUPPORTED (unknown operation or hash GUID, digest algorithm other than SHA-1/2),
// EFI_SECURITY_VIOLATION (malformed or cryptographically invalid signature, image digest
// differs), EFI_NOT_FOUND (the entry does not reach the signer or time stamp; no time stamp;
// an accepted signature for CRYPTO_OP_AUDIT_FAILED_CERTS), EFI_OUT_OF_RESOURCES (pool).
// The 32-bit Options argument of SignatureOperation is accepted and ignored.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "Protocol/CryptoService.h"
#include "UefiSpec.h"

namespace host {

class Platform;

class CryptoService {
 public:
  explicit CryptoService(EFI_BOOT_SERVICES* BootServices);
  ~CryptoService();
  CryptoService(const CryptoService&) = delete;
  CryptoService& operator=(const CryptoService&) = delete;

  // The record to install or to call through.
  CRYPTO_SERVICE_PROTOCOL* Protocol() { return &record_.Protocol; }

  // Why the last call on this service failed ("" after a success): for test diagnostics.
  const std::string& LastFailure() const { return lastFailure_; }
  // Signatures an op 1 call has accepted and no op 0 call has forgotten yet.
  size_t RememberedSignatures() const { return accepted_.size(); }

  struct RECORD {
    CRYPTO_SERVICE_PROTOCOL Protocol;  // first: the interface pointer is the record's address
    CryptoService* Owner;
  };

  EFI_STATUS SignatureOperation(const UINT8* Signature, UINTN SignatureSize, const UINT8* TrustedData,
                                UINTN TrustedDataSize, VOID** Out, UINTN* OutSize, UINT8 Operation);
  EFI_STATUS HashRanges(const EFI_GUID* HashAlgorithm, UINTN RangeCount, const VOID* const* RangeStarts,
                        const UINTN* RangeLengths, UINT8* Digest);

 private:
  using KEY = std::array<uint8_t, 32>;
  EFI_BOOT_SERVICES* bootServices_;
  RECORD record_;
  std::set<KEY> accepted_;
  std::string lastFailure_;
};

}  // namespace host
