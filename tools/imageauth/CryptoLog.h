// A recording crypto service for the tool's boots: installs CryptoServiceProtocol on a new
// handle and passes every call on to the OpenSSL service, keeping what the driver asked and
// what it was answered, so the tool can say why the driver decided as it did.
// Caller guarantees: at most one log exists at a time (the members reach it through a static
// pointer, like the firmware's own services), and it outlives the boot's calls into it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Protocol/CryptoService.h"
#include "host/crypto/CryptoService.h"
#include "host/dxe/Platform.h"

namespace tool {

struct HASH_RANGE {
  bool InImage;     // Start is an offset in the image the log was told about
  uint64_t Start;   // the offset, or the address
  uint64_t Length;
};

struct HASH_CALL {
  EFI_GUID Algorithm;
  std::vector<HASH_RANGE> Ranges;
  EFI_STATUS Status;
  std::vector<uint8_t> Digest;  // as many bytes as the algorithm gives, when Status is success
};

struct SIGNATURE_CALL {
  uint8_t Operation;
  uint64_t SignatureOffset;  // in the image; UINT64_MAX when the bytes lie elsewhere
  uint64_t SignatureSize;
  std::vector<uint8_t> TrustedData;
  EFI_STATUS Status;
  uint8_t DigestIndex;  // CRYPTO_OP_DIGEST_ALGORITHM's answer
  uint64_t OutSize;     // CRYPTO_OP_CHECK_DBT: the signing time
};

class CryptoLog {
 public:
  explicit CryptoLog(host::Platform& Platform);
  ~CryptoLog();
  CryptoLog(const CryptoLog&) = delete;
  CryptoLog& operator=(const CryptoLog&) = delete;

  // Offsets of later calls are given relative to this image (until the next call).
  void SetImage(std::span<const uint8_t> Image);
  void Clear();

  const std::vector<HASH_CALL>& Hashes() const { return hashes_; }
  const std::vector<SIGNATURE_CALL>& Signatures() const { return signatures_; }
  host::CryptoService& Service() { return *service_; }

 private:
  static EFI_STATUS EFIAPI SignatureOperation(CRYPTO_SERVICE_PROTOCOL* This, const UINT8* Signature,
                                              UINTN SignatureSize, const UINT8* TrustedData, UINTN TrustedDataSize,
                                              VOID** Out, UINTN* OutSize, UINT8 Operation, UINT32 Options);
  static EFI_STATUS EFIAPI HashRanges(CRYPTO_SERVICE_PROTOCOL* This, const EFI_GUID* HashAlgorithm, UINTN RangeCount,
                                      const VOID* const* RangeStarts, const UINTN* RangeLengths, UINT8* Digest);
  HASH_RANGE Range(const void* Start, uint64_t Length) const;

  std::unique_ptr<host::CryptoService> service_;
  CRYPTO_SERVICE_PROTOCOL protocol_;
  EFI_HANDLE handle_ = nullptr;
  std::span<const uint8_t> image_;
  std::vector<HASH_CALL> hashes_;
  std::vector<SIGNATURE_CALL> signatures_;
};

}  // namespace tool
