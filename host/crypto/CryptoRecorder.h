// A crypto service protocol placed in front of another one: every SignatureOperation and
// HashRanges call is forwarded unchanged and recorded (operation, the bytes asked about, the
// answer), so tests and the tool can say which database entry decided and what was hashed.
// Failure: the recorder itself never fails a call; when recording runs out of memory the call
// is still forwarded and the record is marked incomplete (Complete() turns false). In front of
// this project's service it also keeps, per call, why the service refused (REFUSAL_FACTS).
// Caller guarantees: the wrapped protocol outlives the recorder; the recorder outlives every
// use of Protocol().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Protocol/CryptoService.h"
#include "Uefi.h"
#include "host/crypto/Refusal.h"

namespace host {

class Platform;
class CryptoService;

class CryptoRecorder {
 public:
  explicit CryptoRecorder(CRYPTO_SERVICE_PROTOCOL* Inner);
  CryptoRecorder(const CryptoRecorder&) = delete;
  CryptoRecorder& operator=(const CryptoRecorder&) = delete;

  // The record to install in place of the wrapped one.
  CRYPTO_SERVICE_PROTOCOL* Protocol() { return &record_.Protocol; }

  struct SIGNATURE_CALL {
    UINT8 Operation;
    std::vector<uint8_t> Signature;
    std::vector<uint8_t> TrustedData;  // empty when none was given
    UINTN OutSizeIn;                   // the OutSize variable before the call (0 when NULL)
    UINTN OutSizeOut;                  // and after it: the signing time for CRYPTO_OP_CHECK_DBT
    std::optional<UINT8> DigestIndex;  // the result byte of CRYPTO_OP_DIGEST_ALGORITHM
    std::vector<uint8_t> Digest;       // the image digest given to the database checks
    std::vector<uint8_t> Anchor;       // the certificate CRYPTO_OP_CHECK_DBX_ANCHOR asked about
    UINT32 Options;                    // the 32-bit value (the entry type of an entry question)
    // The certificates a CRYPTO_OP_AUDIT_* answer listed (DER, in list order).
    std::vector<std::vector<uint8_t>> Certificates;
    EFI_STATUS Status;
    // Why the service did not answer with a match, as it recorded it (ReadRefusalsFrom; Kind
    // NONE otherwise): the kind, its sentence, the signed digest of a digest mismatch, and
    // whether a "dbx" catch was given because the question could not be decided.
    REFUSAL_FACTS Refusal;
  };
  struct HASH_CALL {
    EFI_GUID Algorithm;
    UINTN RangeCount;
    uint64_t BytesHashed;
    std::vector<uint8_t> Digest;  // the output buffer's first bytes (the algorithm's size)
    EFI_STATUS Status;
  };
  // The service behind the wrapped protocol, asked after each call why it did not match.
  void ReadRefusalsFrom(const CryptoService* Service) { refusals_ = Service; }
  const std::vector<SIGNATURE_CALL>& SignatureCalls() const { return signatureCalls_; }
  const std::vector<HASH_CALL>& HashCalls() const { return hashCalls_; }
  // The calls of one operation, in order.
  std::vector<SIGNATURE_CALL> CallsOf(UINT8 Operation) const;
  bool Complete() const { return complete_; }
  void Clear();

  // From now on HashRanges with this algorithm answers Status without asking the wrapped
  // service (a crypto driver that cannot hash), until ClearFaults.
  void FailHashRanges(const EFI_GUID& Algorithm, EFI_STATUS Status);
  // From now on a successful CRYPTO_OP_AUDIT_* answer reports at most Size bytes in the
  // OutSize variable (the buffer is left as the service built it): a list cut short, whose
  // count byte promises more items than the size holds.
  void LimitAuditLists(UINTN Size) { auditLimit_ = Size; }
  void ClearFaults() {
    hashFaults_.clear();
    auditLimit_.reset();
  }

  // Where trusted data asked about lies in a signature database (a variable's content): the
  // offset of the EFI_SIGNATURE_DATA whose SignatureData are these bytes, found by walking the
  // lists as their size fields say; nothing when no entry holds them.
  static std::optional<uint32_t> EntryOffset(std::span<const uint8_t> Database, std::span<const uint8_t> TrustedData);

  struct RECORD {
    CRYPTO_SERVICE_PROTOCOL Protocol;  // first: the interface pointer is the record's address
    CryptoRecorder* Owner;
  };

  EFI_STATUS SignatureOperation(const UINT8* Signature, UINTN SignatureSize, const UINT8* TrustedData,
                                UINTN TrustedDataSize, VOID** Out, UINTN* OutSize, UINT8 Operation, UINT32 Options);
  EFI_STATUS HashRanges(const EFI_GUID* HashAlgorithm, UINTN RangeCount, const VOID* const* RangeStarts,
                        const UINTN* RangeLengths, UINT8* Digest);

 private:
  CRYPTO_SERVICE_PROTOCOL* inner_;
  RECORD record_;
  std::vector<SIGNATURE_CALL> signatureCalls_;
  std::vector<HASH_CALL> hashCalls_;
  bool complete_ = true;
  std::vector<std::pair<EFI_GUID, EFI_STATUS>> hashFaults_;
  std::optional<UINTN> auditLimit_;
  const CryptoService* refusals_ = nullptr;
};

// The OpenSSL crypto service with a recorder in front, the recorder's record installed as
// CRYPTO_SERVICE_PROTOCOL_GUID on a new handle of Platform (the service itself is not
// installed). Destroying it uninstalls the record. Throws std::runtime_error when the install
// fails.
class RecordedCryptoService {
 public:
  explicit RecordedCryptoService(Platform& Platform);
  ~RecordedCryptoService();
  RecordedCryptoService(const RecordedCryptoService&) = delete;
  RecordedCryptoService& operator=(const RecordedCryptoService&) = delete;

  CryptoRecorder& Recorder() { return *recorder_; }
  CryptoService& Service() { return *service_; }
  EFI_HANDLE Handle() const { return handle_; }

 private:
  Platform& platform_;
  std::unique_ptr<CryptoService> service_;
  std::unique_ptr<CryptoRecorder> recorder_;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace host
