// The crypto service protocol on OpenSSL, as a platform's crypto driver provides it: answers
// the image-authentication driver's questions about Authenticode signatures and hashes byte
// ranges. An entry question (ops 1, 12, 13, 14, 16) is matched, not matched or undecidable
// (anything the service cannot parse or measure on a path it must judge, trusted data included);
// an undecidable one takes the refusing answer: EFI_SUCCESS ("caught") for the "dbx" questions
// 12, 13 and 14, an error for CRYPTO_OP_CHECK_DB and CRYPTO_OP_CHECK_DBT. The trusted data's
// layout comes from the entry type in the 32-bit value (CryptoEntryOptions); an unknown type is
// undecidable. The caller keeps the service alive
// while the protocol record is in use; InstallCryptoService puts one on a new handle of an
// emulated platform, and destroying it uninstalls it again.
//
// Error statuses: EFI_INVALID_PARAMETER (null or empty argument, unusable trusted data),
// EFI_UNSUPPORTED (unknown operation or hash GUID, digest algorithm other than SHA-1/2),
// EFI_SECURITY_VIOLATION (malformed or invalid signature or time stamp, image digest differs,
// entry reached only through a link that carries no trust), EFI_NOT_FOUND (the entry does not
// reach the signer or time stamp; no time stamp; an accepted signature for
// CRYPTO_OP_AUDIT_FAILED_CERTS), EFI_OUT_OF_RESOURCES (pool or memory).
// Caveats: the "dbx" questions and CRYPTO_OP_CHECK_DBT judge the signer (or the time stamp)
// without requiring the signature itself to verify, since a catch only ever refuses and "db"
// checks the signature anyway; an RSA2048 entry is only ever a "dbx" entry (the signer's
// modulus, exponent not compared); nested signatures inside a signature are not looked at; the
// low byte of the 32-bit value is not looked at.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Protocol/CryptoService.h"
#include "SystemTable.h"
#include "host/crypto/Refusal.h"

namespace host {

class Platform;
class AuthenticodeSignature;
class TrustEntry;
struct VERDICT;
enum class ENTRY_TYPE;

class CryptoService {
 public:
  explicit CryptoService(EFI_BOOT_SERVICES* BootServices);
  ~CryptoService();
  CryptoService(const CryptoService&) = delete;
  CryptoService& operator=(const CryptoService&) = delete;

  // The record to install or to call through.
  CRYPTO_SERVICE_PROTOCOL* Protocol() { return &record_.Protocol; }
  // The handle it was installed on by InstallCryptoService, or null.
  EFI_HANDLE Handle() const { return handle_; }

  // Why the last call on this service failed ("" after a success): for test diagnostics.
  const std::string& LastFailure() const { return lastFailure_; }
  // Why the last entry question was undecidable ("" when it was decided), whatever status
  // that gave: a "dbx" catch made for this reason answers EFI_SUCCESS.
  const std::string& LastUndecidable() const { return lastUndecidable_; }
  // Why the last SignatureOperation call was not a match, as data (Kind NONE after a match or
  // a call that asks nothing of an entry): what the recorder keeps for each call.
  const REFUSAL_FACTS& LastRefusal() const { return lastRefusal_; }
  // Signatures an op 1 call has accepted and no op 0 call has forgotten yet.
  size_t RememberedSignatures() const { return accepted_.size(); }
  // The signer certificate (DER) of exactly these signature bytes, read from the parse a
  // finished request left behind (op 0 keeps the last MAX_KEPT_SIGNATURES parses until the
  // service is destroyed); nothing for bytes no kept parse was made of, nor for a parse whose
  // issuer chain ends at a link that cannot be checked. For explaining a request afterwards: no
  // answer of the service is ever taken from a kept parse. Throws nothing but std::bad_alloc.
  std::optional<std::vector<uint8_t>> SignerOf(std::span<const uint8_t> Signature) const;
  static constexpr size_t MAX_KEPT_SIGNATURES = 8;
  // The Nth allocation the service makes from now (1 = the next: a parsed signature, a parsed
  // entry, an audit list) runs out of memory (std::bad_alloc); 0 disarms it.
  void FailAllocation(size_t Nth) { allocationFault_ = Nth; }

  struct RECORD {
    CRYPTO_SERVICE_PROTOCOL Protocol;  // first: the interface pointer is the record's address
    CryptoService* Owner;
  };

  EFI_STATUS SignatureOperation(const UINT8* Signature, UINTN SignatureSize, const UINT8* TrustedData,
                                UINTN TrustedDataSize, VOID** Out, UINTN* OutSize, UINT8 Operation, UINT32 Options);
  EFI_STATUS HashRanges(const EFI_GUID* HashAlgorithm, UINTN RangeCount, const VOID* const* RangeStarts,
                        const UINTN* RangeLengths, UINT8* Digest);

 private:
  using KEY = std::array<uint8_t, 32>;
  VERDICT Judge(std::span<const uint8_t> Bytes, const KEY& Key, const UINT8* TrustedData, UINTN TrustedDataSize,
                ENTRY_TYPE Type, VOID** Out, const UINTN* OutSize, UINT8 Operation);
  EFI_STATUS Answer(UINT8 Operation, const VERDICT& Verdict, const KEY& Key, UINTN* OutSize);
  const AuthenticodeSignature& Parse(std::span<const uint8_t> Bytes, const KEY& Key);
  void Verify();
  void Keep(std::span<const uint8_t> Bytes, const KEY& Key);
  const TrustEntry& Entry(std::span<const uint8_t> Bytes, ENTRY_TYPE Type);

  EFI_BOOT_SERVICES* bootServices_;
  RECORD record_;
  std::set<KEY> accepted_;
  // The driver asks several questions about one signature in a row (one per database entry):
  // the last signature parsed, and its signature check once made, are kept until op 0 or
  // until another signature comes.
  std::unique_ptr<AuthenticodeSignature> cached_;
  KEY cachedKey_{};
  bool verified_ = false;
  EFI_STATUS verifyStatus_ = EFI_SUCCESS;
  std::string verifyFailure_;
  REFUSAL verifyKind_ = REFUSAL::NONE;
  // The parses of finished requests with the bytes they were made of, newest first.
  std::deque<std::pair<std::vector<uint8_t>, std::unique_ptr<AuthenticodeSignature>>> kept_;
  // Database entries parsed so far (decoding a certificate costs far more than checking a
  // signature), keyed on their bytes; emptied when it reaches MAX_CACHED_ENTRIES.
  static constexpr size_t MAX_CACHED_ENTRIES = 256;
  std::map<std::pair<ENTRY_TYPE, KEY>, std::unique_ptr<TrustEntry>> entries_;
  std::string lastFailure_;
  std::string lastUndecidable_;
  REFUSAL_FACTS lastRefusal_;
  size_t allocationFault_ = 0;
  void Allocating();
  Platform* platform_ = nullptr;
  EFI_HANDLE handle_ = nullptr;

  friend std::unique_ptr<CryptoService> InstallCryptoService(Platform& Platform);
};

// A new service installed as CRYPTO_SERVICE_PROTOCOL_GUID on a new handle of Platform, its
// pool buffers from Platform's boot services. Throws std::runtime_error when the install
// fails. Keep the result alive as long as the boot may call the service.
std::unique_ptr<CryptoService> InstallCryptoService(Platform& Platform);

}  // namespace host
