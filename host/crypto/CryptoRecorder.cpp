/*
 * Sits between a caller of the crypto protocol and the wrapped service, copying what goes in
 * before each signature call and what comes out after it. A call enters through the installed
 * record, reaches SignatureOperation or HashRanges here, goes on to inner_, and ends as an entry
 * in one of two vectors. Injected hash faults and the audit size limit alter answers on the way
 * back, and the record shows the altered answer. EntryOffset is independent of that state and
 * locates asked-about bytes in a signature database. RecordedCryptoService ties service, recorder
 * and installed protocol into one lifetime.
 */
#include "host/crypto/CryptoRecorder.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "Guids.h"
#include "host/crypto/OpenSslCryptoService.h"
#include "host/crypto/ServiceDoor.h"
#include "host/dxe/Platform.h"

namespace host {

namespace {

// Gives 0 for a null or unlisted algorithm, which makes the recorded digest empty instead of
// copying a guessed number of bytes.
size_t DigestSizeOf(const EFI_GUID* Algorithm) {
  if (Algorithm == nullptr) return 0;
  if (*Algorithm == EFI_HASH_ALGORITHM_SHA1_GUID) return 20;
  if (*Algorithm == EFI_HASH_ALGORITHM_SHA224_GUID) return 28;
  if (*Algorithm == EFI_HASH_ALGORITHM_SHA256_GUID) return 32;
  if (*Algorithm == EFI_HASH_ALGORITHM_SHA384_GUID) return 48;
  if (*Algorithm == EFI_HASH_ALGORITHM_SHA512_GUID) return 64;
  return 0;
}

// A null pointer yields an empty vector whatever Size says, so optional arguments can be passed
// straight in.
std::vector<uint8_t> CopyOf(const UINT8* Bytes, UINTN Size) {
  return Bytes == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(Bytes, Bytes + Size);
}

// The caller must have checked that four bytes remain at Offset. Copying with memcpy allows
// offsets that are not aligned for a 32-bit read.
uint32_t ReadU32(std::span<const uint8_t> Bytes, size_t Offset) {
  uint32_t Value = 0;
  std::memcpy(&Value, Bytes.data() + Offset, sizeof(Value));
  return Value;
}

// The certificates a CERT_ADDRESS_LIST names, read as the driver reads it: at most Count
// items, each wholly inside the list.
std::vector<std::vector<uint8_t>> CertificatesIn(const uint8_t* List, UINTN Size) {
  std::vector<std::vector<uint8_t>> Certificates;
  // Checked before the count byte is read, so a list cut below its header yields no certificates.
  if (Size < CERT_ADDRESS_LIST_HEADER_SIZE) return Certificates;
  const size_t Count = List[0];
  for (size_t I = 0; I < Count; I++) {
    size_t At = CERT_ADDRESS_LIST_HEADER_SIZE + I * sizeof(CERT_ADDRESS_ITEM);
    // The count byte may promise more than Size holds, as after LimitAuditLists. With a count of 3
    // and room for the header, one item and one more byte, only the first certificate is returned.
    if (At > Size || Size - At < sizeof(CERT_ADDRESS_ITEM)) break;
    CERT_ADDRESS_ITEM Item;
    std::memcpy(&Item, List + At, sizeof(Item));
    const auto* Der = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(Item.Address));
    // The DER bytes are copied because the list holds only addresses, which stop being valid once
    // the caller frees the buffer.
    Certificates.push_back(CopyOf(Der, Item.Length));
  }
  return Certificates;
}

}  // namespace

CryptoRecorder::CryptoRecorder(CRYPTO_SERVICE_PROTOCOL* Inner) : inner_(Inner) {
  if (Inner == nullptr) {
    throw std::invalid_argument("no crypto service to record");
  }
  SERVICE_DOOR<CryptoRecorder>::Open(&record_, this);
}

// Returns copies, so the result stays usable after Clear or further calls.
std::vector<CryptoRecorder::SIGNATURE_CALL> CryptoRecorder::CallsOf(UINT8 Operation) const {
  std::vector<SIGNATURE_CALL> Found;
  for (const auto& Call : signatureCalls_) {
    if (Call.Operation == Operation) Found.push_back(Call);
  }
  return Found;
}

// Only the record is reset; hash faults and the audit limit stay in force until ClearFaults.
void CryptoRecorder::Clear() {
  signatureCalls_.clear();
  hashCalls_.clear();
  complete_ = true;
}

EFI_STATUS CryptoRecorder::SignatureOperation(const UINT8* Signature, UINTN SignatureSize, const UINT8* TrustedData,
                                              UINTN TrustedDataSize, VOID** Out, UINTN* OutSize, UINT8 Operation,
                                              UINT32 Options) {
  // Everything the call is about is copied before it runs: the OutSize variable is rewritten
  // by time-stamp checks, and the caller may free the bytes right after.
  SIGNATURE_CALL Call{};
  bool Recorded = true;
  try {
    Call.Operation = Operation;
    Call.Signature = CopyOf(Signature, SignatureSize);
    Call.TrustedData = CopyOf(TrustedData, TrustedDataSize);
    Call.OutSizeIn = OutSize == nullptr ? 0 : *OutSize;
    Call.Options = Options;
    bool DatabaseCheck = Operation == CRYPTO_OP_CHECK_DB || Operation == CRYPTO_OP_CHECK_DBX ||
                         Operation == CRYPTO_OP_CHECK_DBX_TIME_STAMP || Operation == CRYPTO_OP_CHECK_DBT;
    // For these checks Out carries input, the image digest. A size above the largest hash output
    // is not taken for a digest, and nothing is read.
    if (DatabaseCheck && Out != nullptr && *Out != nullptr && OutSize != nullptr &&
        *OutSize <= CRYPTO_HASH_OUTPUT_SIZE) {
      Call.Digest = CopyOf(static_cast<const UINT8*>(*Out), *OutSize);
    }
    // Kept apart from the digest case because a certificate may be longer than any hash, so no
    // hash size limit applies.
    if (Operation == CRYPTO_OP_CHECK_DBX_ANCHOR && Out != nullptr && *Out != nullptr && OutSize != nullptr) {
      Call.Anchor = CopyOf(static_cast<const UINT8*>(*Out), *OutSize);
    }
  } catch (const std::bad_alloc&) {
    Recorded = false;
  }
  EFI_STATUS Status = inner_->SignatureOperation(inner_, Signature, SignatureSize, TrustedData, TrustedDataSize, Out,
                                                 OutSize, Operation, Options);
  Call.Status = Status;
  const bool Audit = Operation == CRYPTO_OP_AUDIT_FAILED_CERTS || Operation == CRYPTO_OP_AUDIT_OUTCOME_CERTS;
  // The limit only ever lowers the size: with a limit of 40, a size of 900 becomes 40 and a size
  // of 30 stays. It is applied before OutSizeOut and Certificates are filled, so the record
  // matches what the caller sees.
  if (Audit && auditLimit_.has_value() && !EFI_ERROR(Status) && OutSize != nullptr && *OutSize > *auditLimit_) {
    *OutSize = *auditLimit_;
  }
  Call.OutSizeOut = OutSize == nullptr ? 0 : *OutSize;
  if (Operation == CRYPTO_OP_DIGEST_ALGORITHM && !EFI_ERROR(Status) && Out != nullptr && *Out != nullptr) {
    Call.DigestIndex = *static_cast<const UINT8*>(*Out);
  }
  try {
    if (Recorded && Audit && !EFI_ERROR(Status) && Out != nullptr && *Out != nullptr && OutSize != nullptr) {
      Call.Certificates = CertificatesIn(static_cast<const uint8_t*>(*Out), *OutSize);
    }
    // Read right after the call, since the service resets its refusal at the start of the next
    // SignatureOperation.
    if (Recorded && refusals_ != nullptr) Call.Refusal = refusals_->LastRefusal();
    if (Recorded) signatureCalls_.push_back(std::move(Call));
  } catch (const std::bad_alloc&) {
    Recorded = false;
  }
  // Once a call is lost this stays false until Clear, even if later calls are recorded.
  complete_ = complete_ && Recorded;
  return Status;
}

EFI_STATUS CryptoRecorder::HashRanges(const EFI_GUID* HashAlgorithm, UINTN RangeCount, const VOID* const* RangeStarts,
                                      const UINTN* RangeLengths, UINT8* Digest) {
  HASH_CALL Call{};
  if (HashAlgorithm != nullptr) Call.Algorithm = *HashAlgorithm;
  Call.RangeCount = RangeCount;
  // Adds up the lengths asked for, so a call answered by an injected fault still shows its byte
  // count.
  for (UINTN I = 0; RangeLengths != nullptr && I < RangeCount; I++) {
    Call.BytesHashed += RangeLengths[I];
  }
  EFI_STATUS Status = EFI_SUCCESS;
  bool Faulted = false;
  // The loop does not stop at a match, so when one algorithm was given several faults the latest
  // added decides.
  for (const auto& [Algorithm, FaultStatus] : hashFaults_) {
    if (HashAlgorithm != nullptr && *HashAlgorithm == Algorithm) {
      Status = FaultStatus;
      Faulted = true;
    }
  }
  if (!Faulted) {
    Status = inner_->HashRanges(inner_, HashAlgorithm, RangeCount, RangeStarts, RangeLengths, Digest);
  }
  Call.Status = Status;
  try {
    if (!EFI_ERROR(Status) && Digest != nullptr) {
      Call.Digest = CopyOf(Digest, DigestSizeOf(HashAlgorithm));
    }
    hashCalls_.push_back(std::move(Call));
  } catch (const std::bad_alloc&) {
    complete_ = false;
  }
  return Status;
}

void CryptoRecorder::FailHashRanges(const EFI_GUID& Algorithm, EFI_STATUS Status) {
  hashFaults_.emplace_back(Algorithm, Status);
}

// Example: a list of 124 bytes with no extra header and 48-byte entries holds (124 - 28) / 48 = 2
// entries, at offsets 28 and 76. Empty trusted data never matches, since an entry must be larger
// than its owner GUID.
std::optional<uint32_t> CryptoRecorder::EntryOffset(std::span<const uint8_t> Database,
                                                    std::span<const uint8_t> TrustedData) {
  constexpr size_t LIST_HEADER = sizeof(EFI_SIGNATURE_LIST);
  constexpr size_t OWNER = sizeof(EFI_GUID);
  size_t Offset = 0;
  while (Database.size() - Offset >= LIST_HEADER) {
    uint32_t ListSize = ReadU32(Database, Offset + 16);
    uint32_t HeaderSize = ReadU32(Database, Offset + 20);
    uint32_t EntrySize = ReadU32(Database, Offset + 24);
    // A list whose sizes do not add up ends the search; nothing past it can be located.
    if (ListSize < LIST_HEADER || ListSize > Database.size() - Offset || HeaderSize > ListSize - LIST_HEADER ||
        EntrySize <= OWNER) {
      return std::nullopt;
    }
    if (EntrySize - OWNER == TrustedData.size()) {
      size_t Entries = (ListSize - LIST_HEADER - HeaderSize) / EntrySize;
      size_t First = Offset + LIST_HEADER + HeaderSize;
      for (size_t I = 0; I < Entries; I++) {
        size_t Entry = First + I * EntrySize;
        if (std::memcmp(Database.data() + Entry + OWNER, TrustedData.data(), TrustedData.size()) == 0) {
          return static_cast<uint32_t>(Entry);
        }
      }
    }
    // ListSize is at least the list header and at most the bytes left, so the walk always advances
    // and the subtraction in the loop condition cannot wrap.
    Offset += ListSize;
  }
  return std::nullopt;
}

// The service is built before the recorder that wraps its protocol, and members are destroyed in
// reverse, so the recorder never outlives what it points to.
RecordedCryptoService::RecordedCryptoService(Platform& Platform)
    : platform_(Platform),
      service_(std::make_unique<CryptoService>(Platform.BootServices())),
      recorder_(std::make_unique<CryptoRecorder>(service_->Protocol())) {
  recorder_->ReadRefusalsFrom(service_.get());
  if (Platform.InstallProtocol(handle_, CRYPTO_SERVICE_PROTOCOL_GUID, recorder_->Protocol()) != EFI_SUCCESS) {
    throw std::runtime_error("cannot install the recorded crypto service protocol");
  }
}

RecordedCryptoService::~RecordedCryptoService() {
  // The record lives inside recorder_, so it is withdrawn here, before the members are destroyed.
  // If another platform is current by now, the old one is left untouched.
  if (Platform::Current() == &platform_ && handle_ != nullptr) {
    (void)platform_.UninstallProtocol(handle_, CRYPTO_SERVICE_PROTOCOL_GUID, recorder_->Protocol());
  }
}

}  // namespace host
