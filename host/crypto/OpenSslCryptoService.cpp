/*
 * Answers the image-authentication driver's signature questions and hashes byte ranges, using
 * OpenSSL for the cryptography. SignatureOperation hashes the signature bytes into a key, Judge
 * turns an entry question into a verdict, and Answer turns that verdict into the status and the
 * stored refusal. Parsed signatures, parsed entries and the result of the signature check are
 * cached between calls, so a series of questions about one signature parses and verifies it once.
 * An accepted "db" question is remembered under the key until CRYPTO_OP_DONE, which also moves the
 * parse to a short list that SignerOf searches. Exceptions become verdicts before they can reach
 * the protocol's caller.
 */
#include "host/crypto/OpenSslCryptoService.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "Guids.h"
#include "host/crypto/Authenticode.h"
#include "host/crypto/ServiceDoor.h"
#include "host/dxe/Platform.h"

namespace host {

namespace {

// Marks the operations for which Answer also notes why a question could not be decided; the other
// operations only report their failure.
bool IsEntryQuestion(UINT8 Operation) {
  return IsForbiddingQuestion(Operation) || Operation == CRYPTO_OP_CHECK_DB || Operation == CRYPTO_OP_CHECK_DBT;
}

// The entry layout the 32-bit value names; nothing for a value this service does not know.
std::optional<ENTRY_TYPE> EntryTypeOf(UINT32 Options) {
  // Only this one byte of the value selects the layout; the remaining bits are ignored.
  switch ((Options >> CRYPTO_ENTRY_TYPE_SHIFT) & 0xFF) {
    case CRYPTO_ENTRY_X509:
      return ENTRY_TYPE::CERTIFICATE;
    case CRYPTO_ENTRY_X509_SHA256:
      return ENTRY_TYPE::X509_SHA256;
    case CRYPTO_ENTRY_X509_SHA384:
      return ENTRY_TYPE::X509_SHA384;
    case CRYPTO_ENTRY_X509_SHA512:
      return ENTRY_TYPE::X509_SHA512;
    case CRYPTO_ENTRY_RSA2048:
      return ENTRY_TYPE::RSA2048;
    default:
      return std::nullopt;
  }
}

// SHA-256 of the bytes: the key under which signatures and entries are remembered.
std::array<uint8_t, 32> KeyOf(std::span<const uint8_t> Bytes) {
  // The array is exactly the 32 bytes SHA-256 writes, so the digest fills the key completely.
  std::array<uint8_t, 32> Key{};
  unsigned int Size = 0;
  if (EVP_Digest(Bytes.data(), Bytes.size(), Key.data(), &Size, EVP_sha256(), nullptr) != 1) {
    throw CryptoError(EFI_DEVICE_ERROR, REFUSAL::INTERNAL, "digest computation failed");
  }
  return Key;
}

// The returned descriptors belong to OpenSSL and are not freed. Null means the GUID is unknown,
// which HashRanges reports as EFI_UNSUPPORTED.
const EVP_MD* HashFor(const EFI_GUID& Guid) {
  if (Guid == EFI_HASH_ALGORITHM_SHA1_GUID) return EVP_sha1();
  if (Guid == EFI_HASH_ALGORITHM_SHA224_GUID) return EVP_sha224();
  if (Guid == EFI_HASH_ALGORITHM_SHA256_GUID) return EVP_sha256();
  if (Guid == EFI_HASH_ALGORITHM_SHA384_GUID) return EVP_sha384();
  if (Guid == EFI_HASH_ALGORITHM_SHA512_GUID) return EVP_sha512();
  return nullptr;
}

// CERT_ADDRESS_LIST in one pool buffer: count, items, then the DER certificates the items
// point at.
EFI_STATUS BuildCertificateList(EFI_BOOT_SERVICES* BootServices, const std::vector<X509*>& Chain, VOID** Out,
                                UINTN* OutSize) {
  // All certificates are encoded before the pool buffer is requested. Every step that can throw
  // therefore comes before the allocation succeeds, and no exception can leak the buffer.
  std::vector<std::vector<uint8_t>> Encoded;
  size_t Total = CERT_ADDRESS_LIST_HEADER_SIZE + Chain.size() * sizeof(CERT_ADDRESS_ITEM);
  for (X509* Certificate : Chain) {
    // With a null output i2d_X509 only reports the encoded size; the second call writes the bytes
    // and advances Cursor, which is why a separate pointer is passed instead of the vector's own.
    int Size = i2d_X509(Certificate, nullptr);
    if (Size <= 0) {
      throw CryptoError(EFI_SECURITY_VIOLATION, REFUSAL::MALFORMED, "chain certificate does not encode");
    }
    std::vector<uint8_t> Der(static_cast<size_t>(Size));
    unsigned char* Cursor = Der.data();
    i2d_X509(Certificate, &Cursor);
    Total += Der.size();
    Encoded.push_back(std::move(Der));
  }
  // The count is stored in a single byte, so 255 certificates are the most a list can name.
  if (Chain.empty() || Chain.size() > 0xFF) {
    throw CryptoError(EFI_SECURITY_VIOLATION, REFUSAL::MALFORMED, "chain does not fit a certificate address list");
  }
  VOID* Buffer = nullptr;
  if (BootServices->AllocatePool(EfiBootServicesData, Total, &Buffer) != EFI_SUCCESS || Buffer == nullptr) {
    throw CryptoError(EFI_OUT_OF_RESOURCES, REFUSAL::OUT_OF_RESOURCES, "pool allocation failed");
  }
  auto* Bytes = static_cast<uint8_t*>(Buffer);
  Bytes[0] = static_cast<uint8_t>(Chain.size());
  // Certificates follow the item table back to back. For two of 900 and 1100 bytes, the first
  // starts right after the two items, the second 900 bytes later, and Total is the header and
  // items plus 2000.
  size_t DataOffset = CERT_ADDRESS_LIST_HEADER_SIZE + Chain.size() * sizeof(CERT_ADDRESS_ITEM);
  for (size_t I = 0; I < Encoded.size(); I++) {
    // Items hold absolute addresses into this same buffer, so freeing the one buffer releases
    // everything, and a copy of it elsewhere would still point here.
    CERT_ADDRESS_ITEM Item{static_cast<UINT32>(Encoded[I].size()), reinterpret_cast<UINT64>(Bytes + DataOffset)};
    std::memcpy(Bytes + CERT_ADDRESS_LIST_HEADER_SIZE + I * sizeof(CERT_ADDRESS_ITEM), &Item, sizeof(Item));
    std::memcpy(Bytes + DataOffset, Encoded[I].data(), Encoded[I].size());
    DataOffset += Encoded[I].size();
  }
  *Out = Buffer;
  *OutSize = Total;
  return EFI_SUCCESS;
}

}  // namespace

CryptoService::CryptoService(EFI_BOOT_SERVICES* BootServices) : bootServices_(BootServices) {
  SERVICE_DOOR<CryptoService>::Open(&record_, this);
}

CryptoService::~CryptoService() {
  // Uninstall only from the boot it was installed into, if that boot is still running.
  if (handle_ != nullptr && Platform::Current() == platform_) {
    (void)platform_->UninstallProtocol(handle_, CRYPTO_SERVICE_PROTOCOL_GUID, &record_.Protocol);
  }
  record_.Owner = nullptr;
}

// The caller owns the returned service and must keep it while the protocol is in use, because the
// installed record is part of that object.
std::unique_ptr<CryptoService> InstallCryptoService(Platform& Platform) {
  auto Service = std::make_unique<CryptoService>(Platform.BootServices());
  EFI_HANDLE Handle = nullptr;
  if (Platform.InstallProtocol(Handle, CRYPTO_SERVICE_PROTOCOL_GUID, Service->Protocol()) != EFI_SUCCESS) {
    throw std::runtime_error("cannot install the crypto service protocol");
  }
  // Set only once the install has succeeded; the destructor relies on this pair to withdraw the
  // record.
  Service->platform_ = &Platform;
  Service->handle_ = Handle;
  return Service;
}

// Holds one parsed signature at a time. The reference stays valid until other bytes are parsed or
// Keep takes the parse away, so callers must not hold it across operations.
const AuthenticodeSignature& CryptoService::Parse(std::span<const uint8_t> Bytes, const KEY& Key) {
  if (cached_ && cachedKey_ == Key) {
    return *cached_;
  }
  // The old parse is dropped first, so if parsing throws, the slot is empty and no later call can
  // pick up a parse of other bytes.
  cached_.reset();
  Allocating();
  auto Parsed = std::make_unique<AuthenticodeSignature>(Bytes);
  cached_ = std::move(Parsed);
  cachedKey_ = Key;
  // A check result belongs to one parse; without this reset, a new signature would inherit the
  // outcome of the previous one.
  verified_ = false;
  return *cached_;
}

// The type is part of the key because the same bytes mean different things under different
// layouts. The reference is good until a later call empties the cache.
const TrustEntry& CryptoService::Entry(std::span<const uint8_t> Bytes, ENTRY_TYPE Type) {
  std::pair<ENTRY_TYPE, KEY> Key{Type, KeyOf(Bytes)};
  auto Found = entries_.find(Key);
  if (Found != entries_.end()) {
    return *Found->second;
  }
  Allocating();
  auto Parsed = std::make_unique<TrustEntry>(Bytes, Type);
  // A full cache is emptied as a whole rather than entry by entry. This happens after parsing, so
  // an entry that fails to parse costs nothing already cached.
  if (entries_.size() >= MAX_CACHED_ENTRIES) {
    entries_.clear();
  }
  return *entries_.emplace(Key, std::move(Parsed)).first->second;
}

// Op 0 ends the working parse; the parse of these very bytes moves to the kept ones. Keeping is
// best effort: without memory the parse is simply dropped.
void CryptoService::Keep(std::span<const uint8_t> Bytes, const KEY& Key) {
  // The working slot is emptied even when the key differs, so ending one signature also discards a
  // parse of another.
  std::unique_ptr<AuthenticodeSignature> Parsed = std::move(cached_);
  if (!Parsed || cachedKey_ != Key) return;
  try {
    // An earlier copy of the same bytes is removed first, so each signature appears once. New ones
    // go to the front, which makes the one popped from the back the oldest.
    std::erase_if(kept_, [&](const auto& Kept) { return std::ranges::equal(Kept.first, Bytes); });
    std::vector<uint8_t> Copy(Bytes.begin(), Bytes.end());
    kept_.emplace_front(std::move(Copy), std::move(Parsed));
    if (kept_.size() > MAX_KEPT_SIGNATURES) kept_.pop_back();
  } catch (const std::bad_alloc&) {
  }
}

// Finds only signatures that were parsed and then ended with CRYPTO_OP_DONE, and only while they
// are among the kept ones. The full bytes are compared, not a hash.
std::optional<std::vector<uint8_t>> CryptoService::SignerOf(std::span<const uint8_t> Signature) const {
  for (const auto& [Bytes, Parsed] : kept_) {
    if (!std::ranges::equal(Bytes, Signature)) continue;
    X509* Signer = nullptr;
    try {
      // A chain that ends at a link that cannot be checked gives no answer, not even its signer.
      const std::vector<X509*>& Chain = Parsed->SignerChain();
      if (Chain.empty()) return std::nullopt;
      Signer = Chain.front();
    } catch (const CryptoError&) {
      return std::nullopt;  // the error queue was cleared where it was thrown
    }
    const int Size = i2d_X509(Signer, nullptr);
    if (Size <= 0) {
      // OpenSSL's error queue outlives the call, so it is emptied here to keep a stale error from
      // surfacing later.
      ERR_clear_error();
      return std::nullopt;
    }
    std::vector<uint8_t> Der(static_cast<size_t>(Size));
    unsigned char* Cursor = Der.data();
    i2d_X509(Signer, &Cursor);
    return Der;
  }
  return std::nullopt;
}

// Countdown for simulating an allocation failure; 0 means off. Set to 3, the first two calls pass
// and the third throws, after which the counter is 0 and later calls pass again.
void CryptoService::Allocating() {
  if (allocationFault_ != 0 && --allocationFault_ == 0) {
    throw std::bad_alloc();
  }
}

// The signature check of the cached signature, made once per signature.
void CryptoService::Verify() {
  // Parse must have filled cached_ before this runs. A CryptoError is stored and thrown again on
  // each later call with the same status, kind and text. Other exceptions, such as running out of
  // memory, leave verified_ false, so the check is tried again next time.
  if (!verified_) {
    try {
      cached_->VerifySignature();
      verifyStatus_ = EFI_SUCCESS;
    } catch (const CryptoError& Error) {
      verifyStatus_ = Error.Status();
      verifyKind_ = Error.Kind();
      verifyFailure_ = Error.what();
    }
    verified_ = true;
  }
  if (verifyStatus_ != EFI_SUCCESS) {
    throw CryptoError(verifyStatus_, verifyKind_, verifyFailure_.c_str());
  }
}

EFI_STATUS CryptoService::SignatureOperation(const UINT8* Signature, UINTN SignatureSize, const UINT8* TrustedData,
                                             UINTN TrustedDataSize, VOID** Out, UINTN* OutSize, UINT8 Operation,
                                             UINT32 Options) {
  lastFailure_.clear();
  lastUndecidable_.clear();
  lastRefusal_ = {};
  // For bad arguments and unknown operations. The "dbx" questions do not use it, because their
  // failures must go through Answer to become a catch.
  auto Refuse = [this](EFI_STATUS Status, const char* Reason) {
    lastFailure_ = Reason;
    lastRefusal_ = {REFUSAL::INVALID_REQUEST, Reason, {}, false};
    return Status;
  };
  if (Signature == nullptr || SignatureSize == 0) {
    // Nothing to judge: for "dbx" that is as undecidable as an unreadable signature.
    return Answer(Operation, {ANSWER::UNDECIDABLE, EFI_INVALID_PARAMETER, REFUSAL::INVALID_REQUEST, "no signature"}, {},
                  OutSize);
  }
  std::span<const uint8_t> Bytes(Signature, SignatureSize);
  try {
    // The remembered acceptance is keyed on the exact bytes, so a second signature never
    // inherits the first one's.
    KEY Key = KeyOf(Bytes);

    switch (Operation) {
      case CRYPTO_OP_DONE:
        // Succeeds even when nothing was remembered for these bytes, so the caller can end a
        // signature without knowing whether it was accepted.
        accepted_.erase(Key);
        Keep(Bytes, Key);
        return EFI_SUCCESS;

      case CRYPTO_OP_DIGEST_ALGORITHM: {
        if (Out == nullptr || *Out == nullptr) {
          return Refuse(EFI_INVALID_PARAMETER, "no result byte");
        }
        *static_cast<UINT8*>(*Out) = Parse(Bytes, Key).DigestIndex();
        return EFI_SUCCESS;
      }

      case CRYPTO_OP_CHECK_DB:
      case CRYPTO_OP_CHECK_DBX:
      case CRYPTO_OP_CHECK_DBX_ANCHOR:
      case CRYPTO_OP_CHECK_DBX_TIME_STAMP:
      case CRYPTO_OP_CHECK_DBT: {
        // Judge reads the digest and its size through these pointers without checking them again
        // for this operation.
        if (Operation == CRYPTO_OP_CHECK_DB && (Out == nullptr || *Out == nullptr || OutSize == nullptr)) {
          return Refuse(EFI_INVALID_PARAMETER, "no image digest");
        }
        // On a match Answer writes the signing time through OutSize, so a null has to be refused
        // before judging.
        if (Operation == CRYPTO_OP_CHECK_DBT && OutSize == nullptr) {
          return Refuse(EFI_INVALID_PARAMETER, "no size variable");
        }
        std::optional<ENTRY_TYPE> Type = EntryTypeOf(Options);
        if (!Type) {
          return Answer(Operation,
                        {ANSWER::UNDECIDABLE, EFI_UNSUPPORTED, REFUSAL::INVALID_REQUEST, "unknown entry type"}, Key,
                        OutSize);
        }
        VERDICT Verdict = Judge(Bytes, Key, TrustedData, TrustedDataSize, *Type, Out, OutSize, Operation);
        return Answer(Operation, Verdict, Key, OutSize);
      }

      case CRYPTO_OP_AUDIT_OUTCOME_CERTS:
      case CRYPTO_OP_AUDIT_FAILED_CERTS: {
        if (Out == nullptr || OutSize == nullptr) {
          return Refuse(EFI_INVALID_PARAMETER, "no output variables");
        }
        // Only the failed-certificates question turns away an accepted signature; the outcome
        // question lists the chain either way. No refusal is stored here, since acceptance is not
        // one.
        if (Operation == CRYPTO_OP_AUDIT_FAILED_CERTS && accepted_.count(Key) != 0) {
          lastFailure_ = "signature was accepted";
          return EFI_NOT_FOUND;
        }
        const auto& Chain = Parse(Bytes, Key).SignerChain();
        Allocating();
        return BuildCertificateList(bootServices_, Chain, Out, OutSize);
      }

      default:
        return Refuse(EFI_UNSUPPORTED, "unknown operation");
    }
  } catch (const CryptoError& Error) {
    // The empty key passed below is harmless, because Answer uses the key only for a match.
    ERR_clear_error();
    return Answer(Operation, {ANSWER::UNDECIDABLE, Error.Status(), Error.Kind(), Error.what()}, {}, OutSize);
  } catch (const std::bad_alloc&) {
    ERR_clear_error();
    return Answer(Operation, {ANSWER::UNDECIDABLE, EFI_OUT_OF_RESOURCES, REFUSAL::OUT_OF_RESOURCES, "out of memory"},
                  {}, OutSize);
  } catch (...) {
    // Last stop for any other exception, so that none unwinds through the protocol's function
    // pointer into the calling driver.
    ERR_clear_error();
    return Answer(Operation, {ANSWER::UNDECIDABLE, EFI_DEVICE_ERROR, REFUSAL::INTERNAL, "internal error"}, {}, OutSize);
  }
}

// The entry's answer about the signature, whatever goes wrong on the way: nothing here throws.
VERDICT CryptoService::Judge(std::span<const uint8_t> Bytes, const KEY& Key, const UINT8* TrustedData,
                             UINTN TrustedDataSize, ENTRY_TYPE Type, VOID** Out, const UINTN* OutSize,
                             UINT8 Operation) {
  try {
    if (TrustedData == nullptr || TrustedDataSize == 0) {
      return {ANSWER::UNDECIDABLE, EFI_INVALID_PARAMETER, REFUSAL::INVALID_REQUEST, "no trusted data"};
    }
    const TrustEntry& Trusted = Entry({TrustedData, TrustedDataSize}, Type);
    // This question compares the entry with the certificate passed in Out and never parses the
    // signature, so it can be answered even when the signature is malformed.
    if (Operation == CRYPTO_OP_CHECK_DBX_ANCHOR) {
      if (Out == nullptr || *Out == nullptr || OutSize == nullptr) {
        return {ANSWER::UNDECIDABLE, EFI_INVALID_PARAMETER, REFUSAL::INVALID_REQUEST, "no accepting certificate"};
      }
      return AnchorNamedBy({static_cast<const uint8_t*>(*Out), *OutSize}, Trusted);
    }
    const AuthenticodeSignature& Parsed = Parse(Bytes, Key);
    if (Operation == CRYPTO_OP_CHECK_DBX) {
      // Being caught only ever refuses, so the signer's identity is enough: no signature
      // check needs to pass first.
      return Parsed.ChainReaches(Trusted);
    }
    // Like the signer question above, this runs before Verify, so the embedded signature check has
    // no say in a "dbx" time-stamp answer.
    if (Operation == CRYPTO_OP_CHECK_DBX_TIME_STAMP) {
      return Parsed.TimeStampChainsReach(Trusted);
    }
    // Only "db" and "dbt" questions get this far; the "dbx" ones have returned above and may use
    // such an entry.
    if (Type == ENTRY_TYPE::RSA2048) {
      return {ANSWER::NOT_MATCHED, EFI_UNSUPPORTED, REFUSAL::ENTRY_KIND, "an RSA2048 entry only forbids"};
    }
    if (Operation == CRYPTO_OP_CHECK_DBT) {
      return Parsed.TimeStampAcceptedBy(Trusted);
    }
    Parsed.DigestIndex();  // an unknown image digest algorithm is never accepted
    // The signed digest proves nothing until the signature over it holds, so this comes before the
    // comparison with the image digest.
    Verify();
    auto Expected = Parsed.ImageDigest();
    // Sizes are compared first, so memcmp never reads past the shorter buffer. A caller passing 20
    // bytes against a signed 32-byte digest is refused without looking at the content.
    if (*OutSize != Expected.size() || std::memcmp(*Out, Expected.data(), Expected.size()) != 0) {
      VERDICT Differs{ANSWER::NOT_MATCHED, EFI_SECURITY_VIOLATION, REFUSAL::DIGEST_MISMATCH,
                      "image digest differs from the signed digest"};
      // The digest the signature names travels with the verdict into the stored refusal, so a
      // caller can show what was expected.
      Differs.SignedDigest.assign(Expected.begin(), Expected.end());
      return Differs;
    }
    return Parsed.ChainReaches(Trusted);
  } catch (const CryptoError& Error) {
    ERR_clear_error();
    return {ANSWER::UNDECIDABLE, Error.Status(), Error.Kind(), Error.what()};
  } catch (const std::bad_alloc&) {
    ERR_clear_error();
    return {ANSWER::UNDECIDABLE, EFI_OUT_OF_RESOURCES, REFUSAL::OUT_OF_RESOURCES, "out of memory"};
  } catch (...) {
    ERR_clear_error();
    return {ANSWER::UNDECIDABLE, EFI_DEVICE_ERROR, REFUSAL::INTERNAL, "internal error"};
  }
}

// The status the driver reads. An undecidable answer refuses: "dbx" catches, "db" and "dbt"
// do not accept. Operations other than the three entry questions just report a failure.
EFI_STATUS CryptoService::Answer(UINT8 Operation, const VERDICT& Verdict, const KEY& Key, UINTN* OutSize) {
  lastFailure_.clear();
  lastUndecidable_.clear();
  lastRefusal_ = {};
  if (Verdict.Answer != ANSWER::MATCHED) {
    lastRefusal_ = {Verdict.Kind, Verdict.Reason, Verdict.SignedDigest, Verdict.Answer == ANSWER::UNDECIDABLE};
  }
  if (IsEntryQuestion(Operation) && Verdict.Answer == ANSWER::UNDECIDABLE) {
    lastUndecidable_ = Verdict.Reason;
    // A catch given for lack of an answer looks like a real match to the driver. The difference is
    // kept in lastUndecidable_ and in the refusal's flag, while lastFailure_ stays empty.
    if (IsForbiddingQuestion(Operation)) {
      return EFI_SUCCESS;
    }
  }
  if (Verdict.Answer != ANSWER::MATCHED) {
    lastFailure_ = Verdict.Reason;
    // A verdict that is no match must not return a success status, which the driver would read as
    // a match, so a non-error status is replaced.
    return EFI_ERROR(Verdict.Status) ? Verdict.Status : EFI_SECURITY_VIOLATION;
  }
  if (Operation == CRYPTO_OP_CHECK_DB) {
    // Lets CRYPTO_OP_AUDIT_FAILED_CERTS recognise the signature later. If the insertion runs out
    // of memory, SignatureOperation catches it and answers with EFI_OUT_OF_RESOURCES instead of
    // accepting.
    accepted_.insert(Key);
  } else if (Operation == CRYPTO_OP_CHECK_DBT) {
    *OutSize = static_cast<UINTN>(Verdict.Time);
  }
  return EFI_SUCCESS;
}

// Hashes the ranges in order as if they were one continuous message. Only lastFailure_ changes
// here; the refusal stored by the last SignatureOperation remains.
EFI_STATUS CryptoService::HashRanges(const EFI_GUID* HashAlgorithm, UINTN RangeCount, const VOID* const* RangeStarts,
                                     const UINTN* RangeLengths, UINT8* Digest) {
  lastFailure_.clear();
  // With a count of zero both arrays may be null, and the result is the hash of an empty message.
  if (HashAlgorithm == nullptr || Digest == nullptr ||
      (RangeCount != 0 && (RangeStarts == nullptr || RangeLengths == nullptr))) {
    lastFailure_ = "null argument";
    return EFI_INVALID_PARAMETER;
  }
  const EVP_MD* Md = HashFor(*HashAlgorithm);
  if (Md == nullptr) {
    lastFailure_ = "unknown hash algorithm";
    return EFI_UNSUPPORTED;
  }
  // All ranges are checked before hashing begins. A null start is accepted when its length is
  // zero.
  for (UINTN I = 0; I < RangeCount; I++) {
    if (RangeStarts[I] == nullptr && RangeLengths[I] != 0) {
      lastFailure_ = "null range";
      return EFI_INVALID_PARAMETER;
    }
  }
  std::unique_ptr<EVP_MD_CTX, OpenSslDeleter<EVP_MD_CTX_free>> Context(EVP_MD_CTX_new());
  bool Ok = Context && EVP_DigestInit_ex(Context.get(), Md, nullptr) == 1;
  // Ok carries the first failure forward: once a step fails, the remaining updates and the final
  // step are skipped.
  for (UINTN I = 0; Ok && I < RangeCount; I++) {
    Ok = RangeLengths[I] == 0 || EVP_DigestUpdate(Context.get(), RangeStarts[I], RangeLengths[I]) == 1;
  }
  UINT8 Result[EVP_MAX_MD_SIZE];
  unsigned int Size = 0;
  // The result goes to a local buffer first, so Digest is untouched on failure, and a hash longer
  // than the protocol's output size is never copied out.
  Ok = Ok && EVP_DigestFinal_ex(Context.get(), Result, &Size) == 1 && Size <= CRYPTO_HASH_OUTPUT_SIZE;
  if (!Ok) {
    ERR_clear_error();
    lastFailure_ = "digest computation failed";
    return EFI_DEVICE_ERROR;
  }
  // Writes only the algorithm's own length, 20 bytes for SHA-1 for example; any bytes of the
  // caller's buffer beyond that keep their old content.
  std::memcpy(Digest, Result, Size);
  return EFI_SUCCESS;
}

}  // namespace host
