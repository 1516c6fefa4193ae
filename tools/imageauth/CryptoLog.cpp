/*
 * Stands between the driver and the real crypto service: both static entry points pass the call on
 * unchanged, then store its arguments, status and answer and return the real status. They reach
 * their object through one shared pointer, which the constructor sets and the destructor clears.
 * SetImage has to come before the calls whose ranges should be reported as image offsets, and
 * Clear separates the records of one request from the next.
 */
#include "tools/imageauth/CryptoLog.h"

#include <cstring>
#include <stdexcept>

#include "Guids.h"

namespace tool {

namespace {

CryptoLog* Current = nullptr;

// HashRanges is given no digest length, so the number of bytes to copy comes from the algorithm.
// An unknown GUID gives 0, which records an empty digest instead of reading a guessed length.
size_t DigestLength(const EFI_GUID& Algorithm) {
  if (Algorithm == EFI_HASH_ALGORITHM_SHA1_GUID) return 20;
  if (Algorithm == EFI_HASH_ALGORITHM_SHA256_GUID) return 32;
  if (Algorithm == EFI_HASH_ALGORITHM_SHA384_GUID) return 48;
  if (Algorithm == EFI_HASH_ALGORITHM_SHA512_GUID) return 64;
  return 0;
}

}  // namespace

CryptoLog::CryptoLog(host::Platform& Platform)
    : service_(std::make_unique<host::CryptoService>(Platform.BootServices())) {
  // Throwing here does not run this object's destructor, so Current still points at the log that
  // exists already.
  if (Current != nullptr) throw std::logic_error("a crypto log exists already");
  protocol_.Reserved = nullptr;
  protocol_.SignatureOperation = SignatureOperation;
  protocol_.HashRanges = HashRanges;
  if (EFI_ERROR(Platform.InstallProtocol(handle_, CRYPTO_SERVICE_PROTOCOL_GUID, &protocol_))) {
    throw std::runtime_error("the crypto service could not be installed");
  }
  // Set last, so a failed installation leaves Current null and another log can be constructed
  // later.
  Current = this;
}

CryptoLog::~CryptoLog() { Current = nullptr; }

// Range uses only the address and size of this view; the image bytes are never read here.
void CryptoLog::SetImage(std::span<const uint8_t> Image) { image_ = Image; }

void CryptoLog::Clear() {
  hashes_.clear();
  signatures_.clear();
}

// Subtracts instead of adding Start and Length, so a huge length cannot wrap around. With an image
// at 0x1000 of 0x200 bytes, start 0x1100 and length 0x100 give offset 0x100 in the image; length
// 0x101 exceeds the 0x100 bytes left, and the plain address is returned.
HASH_RANGE CryptoLog::Range(const void* Start, uint64_t Length) const {
  const auto Address = reinterpret_cast<uintptr_t>(Start);
  const auto Base = reinterpret_cast<uintptr_t>(image_.data());
  if (!image_.empty() && Address >= Base && Address - Base <= image_.size() && Length <= image_.size() - (Address - Base)) {
    return {true, Address - Base, Length};
  }
  return {false, Address, Length};
}

EFI_STATUS EFIAPI CryptoLog::SignatureOperation(CRYPTO_SERVICE_PROTOCOL* This, const UINT8* Signature,
                                                UINTN SignatureSize, const UINT8* TrustedData, UINTN TrustedDataSize,
                                                VOID** Out, UINTN* OutSize, UINT8 Operation, UINT32 Options) {
  CryptoLog* Log = Current;
  CRYPTO_SERVICE_PROTOCOL* Real = Log->service_->Protocol();
  (void)This;
  const EFI_STATUS Status =
      Real->SignatureOperation(Real, Signature, SignatureSize, TrustedData, TrustedDataSize, Out, OutSize, Operation,
                               Options);
  SIGNATURE_CALL Call{};
  Call.Operation = Operation;
  const HASH_RANGE Where = Log->Range(Signature, SignatureSize);
  Call.SignatureOffset = Where.InImage ? Where.Start : UINT64_MAX;
  Call.SignatureSize = SignatureSize;
  if (TrustedData != nullptr) Call.TrustedData.assign(TrustedData, TrustedData + TrustedDataSize);
  Call.Status = Status;
  // The answer is one byte behind Out, readable only after success. In other cases DigestIndex
  // stays 0, so it means something only together with Operation and Status.
  if (Operation == CRYPTO_OP_DIGEST_ALGORITHM && !EFI_ERROR(Status) && Out != nullptr && *Out != nullptr) {
    Call.DigestIndex = *static_cast<const UINT8*>(*Out);
  }
  if (OutSize != nullptr) Call.OutSize = *OutSize;
  Log->signatures_.push_back(std::move(Call));
  return Status;
}

EFI_STATUS EFIAPI CryptoLog::HashRanges(CRYPTO_SERVICE_PROTOCOL* This, const EFI_GUID* HashAlgorithm,
                                        UINTN RangeCount, const VOID* const* RangeStarts, const UINTN* RangeLengths,
                                        UINT8* Digest) {
  CryptoLog* Log = Current;
  CRYPTO_SERVICE_PROTOCOL* Real = Log->service_->Protocol();
  (void)This;
  const EFI_STATUS Status = Real->HashRanges(Real, HashAlgorithm, RangeCount, RangeStarts, RangeLengths, Digest);
  HASH_CALL Call{};
  if (HashAlgorithm != nullptr) Call.Algorithm = *HashAlgorithm;
  // Null arrays leave the recorded ranges empty, while the call itself is still recorded with its
  // status.
  for (UINTN Index = 0; RangeStarts != nullptr && RangeLengths != nullptr && Index < RangeCount; Index++) {
    Call.Ranges.push_back(Log->Range(RangeStarts[Index], RangeLengths[Index]));
  }
  Call.Status = Status;
  if (!EFI_ERROR(Status) && Digest != nullptr) Call.Digest.assign(Digest, Digest + DigestLength(Call.Algorithm));
  Log->hashes_.push_back(std::move(Call));
  return Status;
}

}  // namespace tool
