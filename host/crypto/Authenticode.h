// Authenticode PKCS#7 signatures judged the way platform firmware judges them, on OpenSSL 3:
// parsing, the signer's message digest and signature, the signer's issuer paths built from
// the certificates inside the signature, matching against one signature-database entry, and
// time stamps. Parsing and the signature check throw CryptoError (status and reason); the
// entry questions answer matched, not matched or undecidable and never throw half-way.
// Caveats: no validity periods or code-signing extended key usages are judged (firmware has no
// trusted clock), only the time-stamp signer's timeStamping usage and, for every certificate
// that issues another on a path, basicConstraints cA and keyUsage keyCertSign when present; no
// revocation lists; nested signatures (unauthenticated attribute 1.3.6.1.4.1.311.2.4.1) are not
// looked at; only SHA-1/256/384/512 digests are accepted.
#pragma once

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Uefi.h"
#include "host/crypto/Refusal.h"

namespace host {

class CryptoError : public std::runtime_error {
 public:
  CryptoError(EFI_STATUS Status, REFUSAL Kind, const char* Reason)
      : std::runtime_error(Reason), status_(Status), kind_(Kind) {}
  EFI_STATUS Status() const { return status_; }
  REFUSAL Kind() const { return kind_; }

 private:
  EFI_STATUS status_;
  REFUSAL kind_;
};

template <auto Free>
struct OpenSslDeleter {
  template <typename T>
  void operator()(T* Object) const {
    Free(Object);
  }
};
using PKCS7_PTR = std::unique_ptr<PKCS7, OpenSslDeleter<PKCS7_free>>;
using X509_PTR = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;

// What one database entry says about a signature. UNDECIDABLE is anything the service could not
// measure or parse on a path it had to judge: the caller turns it into the refusing answer of
// its question ("caught" for "dbx", "not accepted" for "db" and "dbt").
enum class ANSWER { MATCHED, NOT_MATCHED, UNDECIDABLE };

struct VERDICT {
  ANSWER Answer;
  EFI_STATUS Status;                       // EFI_SUCCESS when matched, else the status of the refusal
  REFUSAL Kind;                            // why it is not a match (NONE when matched)
  std::string Reason;                      // the same in a sentence ("" when matched)
  int64_t Time = 0;                        // time stamps: seconds since 1970 of the accepted time stamp
  std::vector<uint8_t> SignedDigest = {};  // DIGEST_MISMATCH: the image digest the signature vouches for
};

class IssuerGraph;

// The layout of one entry of "db", "dbx" or "dbt" (the bytes after the owner GUID), given by
// the entry's list type, never guessed from its size.
enum class ENTRY_TYPE { CERTIFICATE, X509_SHA256, X509_SHA384, X509_SHA512, RSA2048 };

// One entry: a DER certificate; a TBSCertificate digest of 32, 48 or 64 bytes followed by a
// 16-byte EFI_TIME; or a 256-byte RSA modulus.
class TrustEntry {
 public:
  // EFI_INVALID_PARAMETER when the bytes are not exactly what Type says.
  TrustEntry(std::span<const uint8_t> Bytes, ENTRY_TYPE Type);
  ENTRY_TYPE Type() const { return type_; }
  X509* Certificate() const { return certificate_.get(); }
  const EVP_MD* DigestAlgorithm() const { return digestMd_; }
  std::span<const uint8_t> Digest() const { return digest_; }  // the digest, or the RSA modulus

 private:
  ENTRY_TYPE type_;
  X509_PTR certificate_;
  const EVP_MD* digestMd_ = nullptr;
  std::vector<uint8_t> digest_;
};

// Whether Entry names the DER certificate Anchor (which need not be inside any signature): it
// is that certificate, its TBSCertificate digest, or the CA certificate that issued it.
// UNDECIDABLE when Anchor does not parse or cannot be measured.
VERDICT AnchorNamedBy(std::span<const uint8_t> Anchor, const TrustEntry& Entry);

class AuthenticodeSignature {
 public:
  // Parses a ContentInfo-wrapped or bare SignedData whose content is SpcIndirectDataContent,
  // with exactly one SignerInfo whose certificate is inside the signature. After the outer
  // element only certificate-table alignment is allowed: fewer than 8 zero bytes.
  // EFI_SECURITY_VIOLATION when malformed.
  explicit AuthenticodeSignature(std::span<const uint8_t> Bytes);
  ~AuthenticodeSignature();

  // The DigestInfo algorithm of the SpcIndirectDataContent as 0 SHA-1 .. 3 SHA-512;
  // EFI_UNSUPPORTED for another algorithm, EFI_SECURITY_VIOLATION when the digest's length
  // does not fit it.
  uint8_t DigestIndex() const;
  // The image digest the signature vouches for.
  std::span<const uint8_t> ImageDigest() const { return imageDigest_; }

  // The messageDigest attribute covers the content and the signer's key verifies the
  // authenticated attributes; EFI_SECURITY_VIOLATION otherwise.
  void VerifySignature() const;

  // The signer's certificate and its issuers found inside the signature, signer first (at most
  // 16). EFI_SECURITY_VIOLATION when the chain ends at a link that cannot be checked: it might
  // go on, so it is no answer.
  const std::vector<X509*>& SignerChain() const;

  // Whether the entry is on an issuer path of the signer (any path, not only SignerChain's):
  // the entry certificate is on one or issued a certificate on one, or such a certificate's
  // TBSCertificate digest (as it stands in the signature, or re-encoded in DER) equals a
  // digest entry; an RSA2048 entry matches the signer's own RSA modulus. Links signed with MD5,
  // MD4 or MD2, and links whose issuer is not a CA (basicConstraints cA FALSE, or a keyUsage
  // without keyCertSign) carry no trust: an entry reached only through one (or through a link or
  // certificate that cannot be checked) is UNDECIDABLE.
  VERDICT ChainReaches(const TrustEntry& Entry) const;

  // Whether the entry names a certificate on the signer paths of any time stamp the signature
  // carries, judged as ChainReaches judges the signer's; UNDECIDABLE when a time stamp cannot
  // be opened. NOT_MATCHED when there is no time stamp.
  VERDICT TimeStampChainsReach(const TrustEntry& Entry) const;

  // Whether Entry accepts the signature's time stamp (RFC 3161 token or PKCS#9
  // countersignature): it covers this signature's value, its signer carries timeStamping, is
  // not and is not issued by the code signer's key, and chains to Entry. Every time stamp must
  // be sound; when several chain to Entry, Time is the latest. NOT_MATCHED (EFI_NOT_FOUND)
  // when there is none or none chains; UNDECIDABLE when any time stamp fails.
  VERDICT TimeStampAcceptedBy(const TrustEntry& Entry) const;

 private:
  // Asks Ask about every time stamp (RFC 3161 token or countersignature) whose signature over
  // this signature holds: MATCHED (the latest time) when one matches and none fails,
  // UNDECIDABLE when any fails, else NOT_MATCHED.
  VERDICT EachTimeStamp(
      const std::function<VERDICT(X509*, STACK_OF(X509) *, STACK_OF(X509) *, const ASN1_TIME*)>& Ask) const;

  PKCS7_PTR pkcs7_;
  PKCS7_SIGNER_INFO* signerInfo_ = nullptr;
  X509* signer_ = nullptr;
  std::vector<uint8_t> content_;  // SpcIndirectDataContent value, without tag and length
  std::vector<uint8_t> digestOid_;
  std::vector<uint8_t> imageDigest_;
  std::vector<X509*> chain_;
  bool chainCutShort_ = false;
  std::unique_ptr<IssuerGraph> paths_;  // every certificate on an issuer path from the signer
};

// TBSCertificate digests of a certificate, as "dbx" X509_SHA* entries hold them: over the
// TBSCertificate as the certificate was received (the bytes its issuer signed, BER included),
// and over its DER re-encoding. The two are equal for a DER certificate.
std::vector<uint8_t> TbsCertificateDigest(X509* Certificate, const EVP_MD* Md);
std::vector<uint8_t> DerTbsCertificateDigest(X509* Certificate, const EVP_MD* Md);
std::vector<uint8_t> TbsCertificateBytes(X509* Certificate);
std::vector<uint8_t> DerTbsCertificateBytes(X509* Certificate);

}  // namespace host
