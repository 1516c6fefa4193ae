// Implementation notes
// - OpenSSL parses the PKCS#7 structures; the few DER walks done here (outer element extent,
//   SpcIndirectDataContent, TBSCertificate) go through host/crypto/Der.h and stay inside the
//   bytes OpenSSL handed out.
// - A bare SignedData is wrapped into a ContentInfo before d2i_PKCS7, so both forms take one
//   path. After the outer element only alignment padding (fewer than 8 zero bytes) may follow:
//   anything else would be unsigned payload riding along with a valid signature.
// - The signature check is done by hand rather than with PKCS7_verify, which would also judge
//   validity periods and purposes: messageDigest must equal the digest of the content value
//   (for SpcIndirectDataContent the SEQUENCE without its tag and length, for TSTInfo the
//   OCTET STRING's value), then the signer's key must verify the DER SET OF the authenticated
//   attributes in their received order (PKCS7_ATTR_VERIFY). No attribute type may appear twice;
//   contentType and messageDigest must be there, single-valued and right.
// - Issuer paths are built from the certificates carried by the signature (at most
//   MAX_CERTIFICATES, so no walk is ever cut short): a certificate is an issuer only when its
//   subject equals the issuer name AND its key verifies the certificate's signature, so trust
//   follows keys, never names. A link signed with MD5/MD4/MD2 is weak and one that cannot be
//   checked is unknown: trust ("db", "dbt") follows strong links only, while an entry reached
//   through a weak or unknown link is undecidable, which "dbx" counts as caught. The audit
//   lists give the one strong chain BuildChain finds.
// - A TBSCertificate digest entry matches the TBSCertificate as received (the bytes its issuer
//   signed, BER included) or its DER re-encoding (what tools that re-encode compute).
// - Entry questions answer matched / not matched / undecidable; a failure to measure one
//   certificate makes the answer undecidable unless another one matches, and never ends the
//   walk with "not matched".
// - Times are converted from the ASN.1 time with a proleptic Gregorian day count (no time zone,
//   no C library clock).
#include "host/crypto/Authenticode.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "host/crypto/Der.h"

namespace host {

namespace {

constexpr size_t MAX_CHAIN_DEPTH = 16;
constexpr size_t MAX_CERTIFICATES = 64;  // per signature, time-stamp tokens included
constexpr size_t MAX_ALIGNMENT_PADDING = 7;

constexpr const char* OID_SIGNED_DATA = "1.2.840.113549.1.7.2";
constexpr const char* OID_SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* OID_TST_INFO = "1.2.840.113549.1.9.16.1.4";
constexpr const char* OID_CONTENT_TYPE = "1.2.840.113549.1.9.3";
constexpr const char* OID_MESSAGE_DIGEST = "1.2.840.113549.1.9.4";
constexpr const char* OID_SIGNING_TIME = "1.2.840.113549.1.9.5";
constexpr const char* OID_COUNTER_SIGNATURE = "1.2.840.113549.1.9.6";
constexpr const char* OID_RFC3161_TOKEN = "1.3.6.1.4.1.311.3.3.1";

struct DIGEST_ALGORITHM {
  const char* Oid;
  uint8_t Index;
  const EVP_MD* (*Md)();
};
constexpr DIGEST_ALGORITHM DIGEST_ALGORITHMS[] = {
    {"1.3.14.3.2.26", 0, EVP_sha1},
    {"2.16.840.1.101.3.4.2.1", 1, EVP_sha256},
    {"2.16.840.1.101.3.4.2.2", 2, EVP_sha384},
    {"2.16.840.1.101.3.4.2.3", 3, EVP_sha512},
};

using EVP_MD_CTX_PTR = std::unique_ptr<EVP_MD_CTX, OpenSslDeleter<EVP_MD_CTX_free>>;
using PKCS7_SIGNER_INFO_PTR = std::unique_ptr<PKCS7_SIGNER_INFO, OpenSslDeleter<PKCS7_SIGNER_INFO_free>>;
using TS_TST_INFO_PTR = std::unique_ptr<TS_TST_INFO, OpenSslDeleter<TS_TST_INFO_free>>;

[[noreturn]] void Fail(EFI_STATUS Status, REFUSAL Kind, const char* Reason) {
  ERR_clear_error();
  throw CryptoError(Status, Kind, Reason);
}
[[noreturn]] void Malformed(const char* Reason) { Fail(EFI_SECURITY_VIOLATION, REFUSAL::MALFORMED, Reason); }
// A content type other than the one Authenticode signs.
[[noreturn]] void WrongContent(const char* Reason) { Fail(EFI_SECURITY_VIOLATION, REFUSAL::CONTENT_TYPE, Reason); }

std::string OidText(const ASN1_OBJECT* Object) {
  if (Object == nullptr) {
    return {};
  }
  char Text[128];
  int Length = OBJ_obj2txt(Text, sizeof(Text), Object, 1);
  if (Length <= 0 || static_cast<size_t>(Length) >= sizeof(Text)) {
    return {};
  }
  return std::string(Text, static_cast<size_t>(Length));
}

const DIGEST_ALGORITHM* FindDigestAlgorithm(std::string_view Oid) {
  for (const auto& Algorithm : DIGEST_ALGORITHMS) {
    if (Oid == Algorithm.Oid) {
      return &Algorithm;
    }
  }
  return nullptr;
}

const EVP_MD* DigestOf(const X509_ALGOR* Algorithm) {
  const DIGEST_ALGORITHM* Found = Algorithm == nullptr ? nullptr : FindDigestAlgorithm(OidText(Algorithm->algorithm));
  if (Found == nullptr) {
    Fail(EFI_UNSUPPORTED, REFUSAL::UNSUPPORTED_ALGORITHM, "digest algorithm is not SHA-1, SHA-256, SHA-384 or SHA-512");
  }
  return Found->Md();
}

std::vector<uint8_t> Digest(const EVP_MD* Md, std::span<const uint8_t> Data) {
  std::vector<uint8_t> Out(EVP_MAX_MD_SIZE);
  unsigned int Size = 0;
  if (EVP_Digest(Data.data(), Data.size(), Out.data(), &Size, Md, nullptr) != 1) {
    Fail(EFI_DEVICE_ERROR, REFUSAL::INTERNAL, "digest computation failed");
  }
  Out.resize(Size);
  return Out;
}

std::span<const uint8_t> Bytes(const ASN1_STRING* String) {
  if (String == nullptr || String->data == nullptr || String->length <= 0) {
    return {};
  }
  return {String->data, static_cast<size_t>(String->length)};
}

void AppendLength(std::vector<uint8_t>& Out, size_t Length) {
  if (Length < 0x80) {
    Out.push_back(static_cast<uint8_t>(Length));
    return;
  }
  uint8_t Encoded[8];
  size_t Count = 0;
  for (size_t Rest = Length; Rest != 0; Rest >>= 8) {
    Encoded[Count++] = static_cast<uint8_t>(Rest);
  }
  Out.push_back(static_cast<uint8_t>(0x80 | Count));
  while (Count != 0) {
    Out.push_back(Encoded[--Count]);
  }
}

// ContentInfo { contentType signedData, content [0] EXPLICIT SignedData }.
std::vector<uint8_t> WrapSignedData(std::span<const uint8_t> SignedData) {
  static constexpr uint8_t SIGNED_DATA_OID[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  std::vector<uint8_t> Explicit{der::TAG_CONTEXT_0};
  AppendLength(Explicit, SignedData.size());
  Explicit.insert(Explicit.end(), SignedData.begin(), SignedData.end());
  std::vector<uint8_t> Body(std::begin(SIGNED_DATA_OID), std::end(SIGNED_DATA_OID));
  Body.insert(Body.end(), Explicit.begin(), Explicit.end());
  std::vector<uint8_t> Out{der::TAG_SEQUENCE};
  AppendLength(Out, Body.size());
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

// Parses one complete ContentInfo holding a SignedData.
PKCS7_PTR ParseSignedData(std::span<const uint8_t> ContentInfo) {
  if (ContentInfo.size() > static_cast<size_t>(INT32_MAX)) {
    Malformed("signature too large");
  }
  const unsigned char* Cursor = ContentInfo.data();
  PKCS7_PTR Pkcs7(d2i_PKCS7(nullptr, &Cursor, static_cast<long>(ContentInfo.size())));
  if (!Pkcs7 || Cursor != ContentInfo.data() + ContentInfo.size()) {
    Malformed("not a DER PKCS#7 ContentInfo");
  }
  if (OidText(Pkcs7->type) != OID_SIGNED_DATA || Pkcs7->d.sign == nullptr) {
    WrongContent("ContentInfo does not hold SignedData");
  }
  if (Pkcs7->d.sign->contents == nullptr) {
    Malformed("SignedData has no content");
  }
  return Pkcs7;
}

// The value octets of SignedData's content: what messageDigest covers.
std::vector<uint8_t> ContentValue(const PKCS7* Inner) {
  const ASN1_TYPE* Other = Inner->d.other;
  if (Other == nullptr) {
    Malformed("SignedData content is absent");
  }
  if (Other->type == V_ASN1_SEQUENCE) {
    auto Element = der::ReadElement(Bytes(Other->value.sequence));
    if (!Element || Element->Tag != der::TAG_SEQUENCE) {
      Malformed("content is not a DER SEQUENCE");
    }
    return {Element->Content.begin(), Element->Content.end()};
  }
  if (Other->type == V_ASN1_OCTET_STRING) {
    auto Value = Bytes(Other->value.octet_string);
    return {Value.begin(), Value.end()};
  }
  Malformed("content is neither a SEQUENCE nor an OCTET STRING");
}

// The single value of an attribute, or null when the attribute is absent.
const ASN1_TYPE* AttributeValue(const STACK_OF(X509_ATTRIBUTE) * Attributes, const char* Oid) {
  const ASN1_TYPE* Found = nullptr;
  for (int I = 0; I < sk_X509_ATTRIBUTE_num(Attributes); I++) {
    X509_ATTRIBUTE* Attribute = sk_X509_ATTRIBUTE_value(Attributes, I);
    if (OidText(X509_ATTRIBUTE_get0_object(Attribute)) != Oid) {
      continue;
    }
    if (Found != nullptr || X509_ATTRIBUTE_count(Attribute) != 1) {
      Malformed("attribute repeated or not single-valued");
    }
    Found = X509_ATTRIBUTE_get0_type(Attribute, 0);
  }
  return Found;
}

// Authenticated attributes are a set of attribute types: one type twice is malformed, whatever
// the type.
void RequireDistinctTypes(const STACK_OF(X509_ATTRIBUTE) * Attributes) {
  for (int I = 0; I < sk_X509_ATTRIBUTE_num(Attributes); I++) {
    const ASN1_OBJECT* Type = X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(Attributes, I));
    for (int J = 0; J < I; J++) {
      if (Type == nullptr || OBJ_cmp(Type, X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(Attributes, J))) == 0) {
        Malformed("authenticated attribute type repeated");
      }
    }
  }
}

X509* FindSigner(const PKCS7_SIGNER_INFO* Info, std::initializer_list<STACK_OF(X509) *> Pools) {
  const PKCS7_ISSUER_AND_SERIAL* Id = Info->issuer_and_serial;
  if (Id == nullptr || Id->issuer == nullptr || Id->serial == nullptr) {
    Malformed("SignerInfo has no issuer and serial number");
  }
  for (STACK_OF(X509) * Pool : Pools) {
    for (int I = 0; I < sk_X509_num(Pool); I++) {
      X509* Candidate = sk_X509_value(Pool, I);
      if (X509_NAME_cmp(X509_get_issuer_name(Candidate), Id->issuer) == 0 &&
          ASN1_INTEGER_cmp(X509_get0_serialNumber(Candidate), Id->serial) == 0) {
        return Candidate;
      }
    }
  }
  Malformed("signer certificate is not in the signature");
}

// Checks one SignerInfo over Content: its attributes, messageDigest, content type (when
// ContentTypeOid is given) and the signature value.
void VerifySignerInfo(PKCS7_SIGNER_INFO* Info, X509* Signer, std::span<const uint8_t> Content,
                      const char* ContentTypeOid) {
  const EVP_MD* Md = DigestOf(Info->digest_alg);
  if (Info->auth_attr == nullptr || sk_X509_ATTRIBUTE_num(Info->auth_attr) == 0) {
    Malformed("SignerInfo has no authenticated attributes");
  }
  RequireDistinctTypes(Info->auth_attr);
  const ASN1_TYPE* MessageDigest = AttributeValue(Info->auth_attr, OID_MESSAGE_DIGEST);
  if (MessageDigest == nullptr || MessageDigest->type != V_ASN1_OCTET_STRING) {
    Malformed("messageDigest attribute missing");
  }
  auto Given = Bytes(MessageDigest->value.octet_string);
  if (Given.size() != static_cast<size_t>(EVP_MD_get_size(Md))) {
    Malformed("messageDigest length does not fit its algorithm");
  }
  std::vector<uint8_t> Expected = Digest(Md, Content);
  if (!std::ranges::equal(Given, Expected)) {
    Fail(EFI_SECURITY_VIOLATION, REFUSAL::SIGNATURE_INVALID, "messageDigest does not match the signed content");
  }
  if (ContentTypeOid != nullptr) {
    const ASN1_TYPE* ContentType = AttributeValue(Info->auth_attr, OID_CONTENT_TYPE);
    if (ContentType == nullptr) {
      Malformed("contentType attribute missing");
    }
    if (ContentType->type != V_ASN1_OBJECT || OidText(ContentType->value.object) != ContentTypeOid) {
      WrongContent("contentType attribute differs from the content type");
    }
  }
  auto SignatureValue = Bytes(Info->enc_digest);
  EVP_PKEY* Key = X509_get0_pubkey(Signer);
  if (SignatureValue.empty() || Key == nullptr) {
    Malformed("no signature value or no signer key");
  }
  unsigned char* Attributes = nullptr;
  int AttributesSize =
      ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(Info->auth_attr), &Attributes, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  if (AttributesSize <= 0) {
    Malformed("authenticated attributes do not encode");
  }
  std::unique_ptr<unsigned char, decltype([](unsigned char* P) { OPENSSL_free(P); })> Owner(Attributes);
  EVP_MD_CTX_PTR Context(EVP_MD_CTX_new());
  if (!Context || EVP_DigestVerifyInit(Context.get(), nullptr, Md, nullptr, Key) != 1 ||
      EVP_DigestVerify(Context.get(), SignatureValue.data(), SignatureValue.size(), Attributes,
                       static_cast<size_t>(AttributesSize)) != 1) {
    Fail(EFI_SECURITY_VIOLATION, REFUSAL::SIGNATURE_INVALID, "signature value does not verify with the signer's key");
  }
}

// How Issuer stands to Subject. WEAK: the link verifies but was signed over MD5, MD4 or MD2
// (anyone able to make a collision could have made it). NOT_CA: it verifies, but the issuer may
// not issue certificates (basicConstraints cA FALSE, or a keyUsage without keyCertSign).
// UNKNOWN: it could not be checked.
enum class LINK { NONE, STRONG, WEAK, NOT_CA, UNKNOWN };

// Whether Issuer may issue other certificates, as path validation has it: a CA when it carries
// basicConstraints, keyCertSign when it carries keyUsage. Nothing when its extensions do not parse.
std::optional<bool> MayIssue(X509* Issuer) {
  uint32_t Flags = X509_get_extension_flags(Issuer);
  ERR_clear_error();
  if ((Flags & EXFLAG_INVALID) != 0) {
    return std::nullopt;
  }
  if ((Flags & EXFLAG_BCONS) != 0 && (Flags & EXFLAG_CA) == 0) {
    return false;
  }
  if ((Flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(Issuer) & KU_KEY_CERT_SIGN) == 0) {
    return false;
  }
  return true;
}

// What a signature check that answered 0 found, read from OpenSSL's error queue (which it
// empties): OpenSSL also answers 0 when it could not make the check at all (out of memory, a
// context it could not set up). An RSA mismatch is reported by the RSA code; an EC mismatch adds
// nothing to the ASN.1 code's own error, and neither does every failure to make the check.
enum class FAILED_CHECK { MISMATCH, NOT_MADE, UNCLEAR };
FAILED_CHECK WhyCheckFailed(EVP_PKEY* Key) {
  bool ByRsa = false;
  bool Other = false;
  for (unsigned long Error = ERR_get_error(); Error != 0; Error = ERR_get_error()) {
    const int Library = ERR_GET_LIB(Error);
    const int Reason = ERR_GET_REASON(Error);
    if (ERR_FATAL_ERROR(Error)) {
      Other = true;
    } else if (Library == ERR_LIB_RSA) {
      ByRsa = true;
    } else if (!(Library == ERR_LIB_ASN1 && Reason == ERR_R_EVP_LIB) &&
               !(Library == ERR_LIB_PROV && Reason == ERR_R_RSA_LIB)) {
      Other = true;
    }
  }
  const int KeyType = EVP_PKEY_get_base_id(Key);
  if (Other) {
    return FAILED_CHECK::NOT_MADE;
  }
  if (ByRsa) {
    return FAILED_CHECK::MISMATCH;
  }
  return KeyType == EVP_PKEY_RSA || KeyType == EVP_PKEY_RSA_PSS ? FAILED_CHECK::NOT_MADE : FAILED_CHECK::UNCLEAR;
}

// X509_verify, with 0 only for a signature that does not match and -1 for a check not made. An
// unclear 0 is checked once more: a mismatch answers the same again, with the same bare error.
int VerifyLink(X509* Subject, EVP_PKEY* Key) {
  for (int Attempt = 0;; Attempt++) {
    ERR_clear_error();
    int Verified = X509_verify(Subject, Key);
    if (Verified != 0) {
      ERR_clear_error();
      return Verified == 1 ? 1 : -1;
    }
    FAILED_CHECK Why = WhyCheckFailed(Key);
    if (Why == FAILED_CHECK::MISMATCH || (Why == FAILED_CHECK::UNCLEAR && Attempt == 1)) {
      return 0;
    }
    if (Why == FAILED_CHECK::NOT_MADE) {
      return -1;
    }
  }
}

LINK LinkBetween(X509* Issuer, X509* Subject) {
  int Names = X509_NAME_cmp(X509_get_subject_name(Issuer), X509_get_issuer_name(Subject));
  if (Names != 0) {
    ERR_clear_error();
    return Names == -2 ? LINK::UNKNOWN : LINK::NONE;  // -2: the names could not be compared
  }
  int DigestNid = NID_undef;
  EVP_PKEY* Key = X509_get0_pubkey(Issuer);
  if (Key == nullptr || X509_get_signature_info(Subject, &DigestNid, nullptr, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return LINK::UNKNOWN;
  }
  int Verified = VerifyLink(Subject, Key);
  if (Verified == 0) {
    return LINK::NONE;
  }
  if (Verified != 1) {
    return LINK::UNKNOWN;
  }
  bool Weak = DigestNid == NID_md5 || DigestNid == NID_md4 || DigestNid == NID_md2;
  if (Weak) {
    return LINK::WEAK;
  }
  // A self-signed certificate is its own root: only a certificate issuing another must be a CA.
  if (Issuer != Subject && X509_cmp(Issuer, Subject) != 0) {
    std::optional<bool> May = MayIssue(Issuer);
    if (!May) {
      return LINK::UNKNOWN;
    }
    if (!*May) {
      return LINK::NOT_CA;
    }
  }
  return LINK::STRONG;
}

// The same certificate: equal TBSCertificate and signature, whatever encoding of the outer
// SEQUENCE carried them. Nothing when either does not encode.
std::optional<bool> SameCertificate(X509* A, X509* B) {
  if (A == B) {
    return true;
  }
  unsigned char* EncodedA = nullptr;
  unsigned char* EncodedB = nullptr;
  int SizeA = i2d_X509(A, &EncodedA);
  int SizeB = i2d_X509(B, &EncodedB);
  std::optional<bool> Same;
  if (SizeA > 0 && SizeB > 0) {
    Same = SizeA == SizeB && std::memcmp(EncodedA, EncodedB, static_cast<size_t>(SizeA)) == 0;
  }
  OPENSSL_free(EncodedA);
  OPENSSL_free(EncodedB);
  ERR_clear_error();
  return Same;
}

REFUSAL KindOfLink(LINK Link) {
  return Link == LINK::WEAK     ? REFUSAL::WEAK_LINK_DIGEST
         : Link == LINK::NOT_CA ? REFUSAL::NOT_CA_ISSUER
                                : REFUSAL::LINK_UNCHECKED;
}

// The one strong chain from Leaf, for the audit lists. CutShort: it ends where a link could not
// be checked, so it might go on.
std::vector<X509*> BuildChain(X509* Leaf, std::initializer_list<STACK_OF(X509) *> Pools, bool* CutShort) {
  *CutShort = false;
  std::vector<X509*> Chain{Leaf};
  while (Chain.size() < MAX_CHAIN_DEPTH) {
    X509* Current = Chain.back();
    if (LinkBetween(Current, Current) == LINK::STRONG) {
      break;  // a self-signed root ends the chain
    }
    X509* Next = nullptr;
    bool Unchecked = false;
    for (STACK_OF(X509) * Pool : Pools) {
      for (int I = 0; I < sk_X509_num(Pool) && Next == nullptr; I++) {
        X509* Candidate = sk_X509_value(Pool, I);
        bool Seen = std::any_of(Chain.begin(), Chain.end(), [&](X509* C) { return X509_cmp(C, Candidate) == 0; });
        LINK Link = Seen ? LINK::NONE : LinkBetween(Candidate, Current);
        Unchecked = Unchecked || Link == LINK::UNKNOWN;
        if (Link == LINK::STRONG) {
          Next = Candidate;
        }
      }
    }
    if (Next == nullptr) {
      *CutShort = Unchecked;
      break;
    }
    Chain.push_back(Next);
  }
  return Chain;
}

}  // namespace

// Every certificate of the pools on some issuer path from a leaf, leaf first: the union of all
// chains. A cross-certificate (an issuer's name and key under another authority) opens a second
// path, and an entry on either path must be found, whichever one a chain builder would take.
// Each certificate is either reached through strong links only, or only with a weak or unknown
// link on the way.
class IssuerGraph {
 public:
  IssuerGraph(X509* Leaf, std::initializer_list<STACK_OF(X509) *> Pools) {
    nodes_.emplace_back(Leaf, true);
    for (STACK_OF(X509) * Pool : Pools) {
      for (int I = 0; I < sk_X509_num(Pool); I++) {
        candidates_.push_back(sk_X509_value(Pool, I));
      }
    }
    if (candidates_.size() > MAX_CERTIFICATES) {
      Malformed("too many certificates in the signature");
    }
    // Breadth first over every link that might hold, then strong reachability over the links
    // found: a certificate first met through a weak link may still be reached strongly later.
    std::vector<std::pair<size_t, size_t>> StrongLinks;  // subject node, issuer node
    for (size_t Next = 0; Next < nodes_.size(); Next++) {
      for (X509* Candidate : candidates_) {
        LINK Link = LinkBetween(Candidate, nodes_[Next].Certificate);
        if (Link == LINK::NONE) {
          continue;
        }
        size_t Issuer = IndexOf(Candidate);
        if (Issuer == nodes_.size()) {
          nodes_.emplace_back(Candidate, false);
          // The doubtful link of the path it was first found on, for the refusal's kind.
          nodes_[Issuer].Via = Link != LINK::STRONG ? Link : nodes_[Next].Via;
        }
        if (Link == LINK::STRONG) {
          StrongLinks.emplace_back(Next, Issuer);
        }
      }
    }
    for (bool Grew = true; Grew;) {
      Grew = false;
      for (auto [Subject, Issuer] : StrongLinks) {
        if (nodes_[Subject].Strong && !nodes_[Issuer].Strong) {
          nodes_[Issuer].Strong = Grew = true;
        }
      }
    }
  }

  // Every certificate on any path, strongly reached or not, the leaf first.
  std::vector<X509*> Certificates() const {
    std::vector<X509*> Out;
    for (const NODE& Node : nodes_) {
      Out.push_back(Node.Certificate);
    }
    return Out;
  }

  VERDICT Reaches(const TrustEntry& Entry) const {
    if (Entry.Type() == ENTRY_TYPE::RSA2048) {
      return {ANSWER::NOT_MATCHED, EFI_NOT_FOUND, REFUSAL::CHAIN_NOT_FOUND,
              "an RSA2048 entry names only the signer's key"};
    }
    const char* Doubt = nullptr;  // why a match cannot be ruled out
    REFUSAL DoubtKind = REFUSAL::LINK_UNCHECKED;
    for (const NODE& Node : nodes_) {
      const char* Why = nullptr;
      REFUSAL WhyKind = REFUSAL::LINK_UNCHECKED;
      bool Match = false;
      try {
        if (Entry.Certificate() != nullptr) {
          std::optional<bool> Same = SameCertificate(Node.Certificate, Entry.Certificate());
          LINK Link = LinkBetween(Entry.Certificate(), Node.Certificate);
          Match = Same.value_or(false) || Link == LINK::STRONG;
          if (!Same) {
            Why = "a chain certificate does not encode";
            WhyKind = REFUSAL::MALFORMED;
          } else if (!Match && Link != LINK::NONE) {
            WhyKind = KindOfLink(Link);
            Why = Link == LINK::WEAK     ? "the entry issued a chain certificate over MD5, MD4 or MD2"
                  : Link == LINK::NOT_CA ? "the entry issued a chain certificate but is not a CA"
                                         : "whether the entry issued a chain certificate cannot be checked";
          }
        } else {
          // As received (what its issuer signed) and as DER (what tools that re-encode the
          // certificate hash): the two differ only for a certificate issued in BER.
          Node.Measure();
          for (const auto& Encoding : {Node.Received, Node.Der}) {
            Match =
                Match || (Encoding && std::ranges::equal(Digest(Entry.DigestAlgorithm(), *Encoding), Entry.Digest()));
          }
          if (!Match && (!Node.Received || !Node.Der)) {
            Why = "a chain certificate cannot be measured";
            WhyKind = REFUSAL::MALFORMED;
          }
        }
      } catch (const CryptoError&) {
        Why = "a chain certificate cannot be measured";
        WhyKind = REFUSAL::MALFORMED;
      }
      if (Match && Node.Strong) {
        return {ANSWER::MATCHED, EFI_SUCCESS, REFUSAL::NONE, ""};
      }
      if (Match) {
        Why =
            "the entry is reached only through a link signed over MD5, MD4 or MD2, one whose issuer is not a CA, or "
            "one "
            "that cannot be checked";
        WhyKind = KindOfLink(Node.Via);
      }
      if (Doubt == nullptr && Why != nullptr) {
        Doubt = Why;
        DoubtKind = WhyKind;
      }
    }
    if (Doubt != nullptr) {
      return {ANSWER::UNDECIDABLE, EFI_SECURITY_VIOLATION, DoubtKind, Doubt};
    }
    return {ANSWER::NOT_MATCHED, EFI_NOT_FOUND, REFUSAL::CHAIN_NOT_FOUND, "entry does not reach the signer"};
  }

 private:
  struct NODE {
    NODE(X509* Certificate, bool Strong) : Certificate(Certificate), Strong(Strong) {}
    // The two encodings are made on first use: only digest entries need them, and the DER one
    // copies the whole certificate (an encode and a full decode).
    void Measure() const {
      if (Measured) {
        return;
      }
      Measured = true;
      try {
        Received = TbsCertificateBytes(Certificate);
      } catch (const CryptoError&) {
      }
      try {
        Der = DerTbsCertificateBytes(Certificate);
      } catch (const CryptoError&) {
      }
    }
    X509* Certificate;
    bool Strong;
    LINK Via = LINK::STRONG;  // not Strong: a doubtful link on the path it was first found on
    mutable bool Measured = false;
    mutable std::optional<std::vector<uint8_t>> Received;  // TBSCertificate as received; none if unreadable
    mutable std::optional<std::vector<uint8_t>> Der;       // re-encoded in DER; none if it does not encode
  };
  size_t IndexOf(X509* Certificate) const {
    for (size_t I = 0; I < nodes_.size(); I++) {
      if (nodes_[I].Certificate == Certificate || X509_cmp(nodes_[I].Certificate, Certificate) == 0) {
        return I;
      }
    }
    return nodes_.size();
  }

  std::vector<NODE> nodes_;
  std::vector<X509*> candidates_;
};

namespace {

int64_t DaysFromCivil(int64_t Year, unsigned Month, unsigned Day) {
  Year -= Month <= 2;
  const int64_t Era = (Year >= 0 ? Year : Year - 399) / 400;
  const unsigned YearOfEra = static_cast<unsigned>(Year - Era * 400);
  const unsigned DayOfYear = (153 * (Month + (Month > 2 ? -3 : 9)) + 2) / 5 + Day - 1;
  const unsigned DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
  return Era * 146097 + static_cast<int64_t>(DayOfEra) - 719468;
}

int64_t EpochSeconds(const ASN1_TIME* Time) {
  std::tm Parts{};
  if (Time == nullptr || ASN1_TIME_to_tm(Time, &Parts) != 1) {
    Malformed("time is not a valid ASN.1 time");
  }
  int64_t Days = DaysFromCivil(Parts.tm_year + 1900LL, static_cast<unsigned>(Parts.tm_mon + 1),
                               static_cast<unsigned>(Parts.tm_mday));
  int64_t Seconds = Days * 86400 + Parts.tm_hour * 3600LL + Parts.tm_min * 60LL + Parts.tm_sec;
  if (Seconds < 0) {
    Malformed("time before 1970");
  }
  return Seconds;
}

// A time-stamp signer must be a time-stamping authority, and neither the code signer nor
// anything its key issued: a leaked signing key must not vouch for its own signing time.
void RequireTimeStampAuthority(X509* Signer, const IssuerGraph& Paths, X509* CodeSigner) {
  uint32_t Flags = X509_get_extension_flags(Signer);
  if ((Flags & EXFLAG_INVALID) != 0) {
    Malformed("time-stamp signer's extensions do not parse");
  }
  if ((Flags & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(Signer) & XKU_TIMESTAMP) == 0) {
    Fail(EFI_SECURITY_VIOLATION, REFUSAL::TIME_STAMP_INVALID,
         "time-stamp signer does not carry the timeStamping extended key usage");
  }
  EVP_PKEY* CodeKey = X509_get0_pubkey(CodeSigner);
  for (X509* Certificate : Paths.Certificates()) {
    EVP_PKEY* Key = X509_get0_pubkey(Certificate);
    int Equal = Key != nullptr && CodeKey != nullptr ? EVP_PKEY_eq(Key, CodeKey) : -2;
    ERR_clear_error();
    if (Equal == 1) {
      Fail(EFI_SECURITY_VIOLATION, REFUSAL::TIME_STAMP_INVALID,
           "time stamp made with the code signer's key or below it");
    }
    if (Equal == -2) {
      Malformed("time-stamp signer's key cannot be compared with the code signer's");
    }
  }
}

// What is asked about one time stamp once its signature over the code signature holds: its
// signer, the certificates its paths are built from (the token's own, then the signature's; the
// first may be null) and its time.
using TIME_STAMP_QUESTION =
    std::function<VERDICT(X509* Signer, STACK_OF(X509) * Inner, STACK_OF(X509) * Outer, const ASN1_TIME* Time)>;

// The time stamp's time once it is found sound, when its signer chains to Entry.
VERDICT TimeStampVerdict(X509* Signer, STACK_OF(X509) * Inner, STACK_OF(X509) * Outer, X509* CodeSigner,
                         const ASN1_TIME* Time, const TrustEntry& Entry) {
  int64_t Seconds = EpochSeconds(Time);
  IssuerGraph Paths(Signer, {Inner, Outer});
  RequireTimeStampAuthority(Signer, Paths, CodeSigner);
  VERDICT Verdict = Paths.Reaches(Entry);
  if (Verdict.Answer == ANSWER::NOT_MATCHED) {
    Verdict.Reason = "time stamp signer does not chain to the entry";
  }
  Verdict.Time = Seconds;
  return Verdict;
}

// An RFC 3161 token (a SignedData over TSTInfo) time-stamping SignatureValue.
VERDICT Rfc3161Token(std::span<const uint8_t> Encoded, std::span<const uint8_t> SignatureValue,
                     STACK_OF(X509) * OuterCertificates, const TIME_STAMP_QUESTION& Ask) {
  PKCS7_PTR Token = ParseSignedData(Encoded);
  PKCS7_SIGNED* Signed = Token->d.sign;
  if (OidText(Signed->contents->type) != OID_TST_INFO) {
    Malformed("time stamp token does not hold TSTInfo");
  }
  std::vector<uint8_t> TstInfoBytes = ContentValue(Signed->contents);
  if (sk_PKCS7_SIGNER_INFO_num(Signed->signer_info) != 1) {
    Malformed("time stamp token must have exactly one SignerInfo");
  }
  PKCS7_SIGNER_INFO* TokenInfo = sk_PKCS7_SIGNER_INFO_value(Signed->signer_info, 0);
  X509* TokenSigner = FindSigner(TokenInfo, {Signed->cert, OuterCertificates});
  VerifySignerInfo(TokenInfo, TokenSigner, TstInfoBytes, OID_TST_INFO);
  const unsigned char* Cursor = TstInfoBytes.data();
  TS_TST_INFO_PTR TstInfo(d2i_TS_TST_INFO(nullptr, &Cursor, static_cast<long>(TstInfoBytes.size())));
  TS_MSG_IMPRINT* Imprint = TstInfo ? TS_TST_INFO_get_msg_imprint(TstInfo.get()) : nullptr;
  if (Imprint == nullptr) {
    Malformed("TSTInfo is malformed");
  }
  std::vector<uint8_t> Expected = Digest(DigestOf(TS_MSG_IMPRINT_get_algo(Imprint)), SignatureValue);
  if (!std::ranges::equal(Bytes(TS_MSG_IMPRINT_get_msg(Imprint)), Expected)) {
    Fail(EFI_SECURITY_VIOLATION, REFUSAL::TIME_STAMP_INVALID, "time stamp imprint does not cover the signature value");
  }
  return Ask(TokenSigner, Signed->cert, OuterCertificates, TS_TST_INFO_get_time(TstInfo.get()));
}

// A PKCS#9 countersignature (a SignerInfo over SignatureValue, its signer among the outer
// certificates).
VERDICT CounterSignature(std::span<const uint8_t> Encoded, std::span<const uint8_t> SignatureValue,
                         STACK_OF(X509) * OuterCertificates, const TIME_STAMP_QUESTION& Ask) {
  if (Encoded.size() > static_cast<size_t>(INT32_MAX)) {
    Malformed("countersignature too large");
  }
  const unsigned char* Cursor = Encoded.data();
  PKCS7_SIGNER_INFO_PTR Counter(d2i_PKCS7_SIGNER_INFO(nullptr, &Cursor, static_cast<long>(Encoded.size())));
  if (!Counter) {
    Malformed("countersignature is malformed");
  }
  X509* CounterSigner = FindSigner(Counter.get(), {OuterCertificates});
  VerifySignerInfo(Counter.get(), CounterSigner, SignatureValue, nullptr);
  const ASN1_TYPE* SigningTime = AttributeValue(Counter->auth_attr, OID_SIGNING_TIME);
  if (SigningTime == nullptr || (SigningTime->type != V_ASN1_UTCTIME && SigningTime->type != V_ASN1_GENERALIZEDTIME)) {
    Malformed("countersignature has no signing time");
  }
  return Ask(CounterSigner, nullptr, OuterCertificates, SigningTime->value.utctime);
}

}  // namespace

std::vector<uint8_t> TbsCertificateBytes(X509* Certificate) {
  // i2d_X509 re-encodes the outer SEQUENCE but hands back the TBSCertificate exactly as it was
  // received (OpenSSL keeps that encoding, the one the issuer's signature covers).
  unsigned char* Encoded = nullptr;
  int Size = i2d_X509(Certificate, &Encoded);
  std::unique_ptr<unsigned char, decltype([](unsigned char* P) { OPENSSL_free(P); })> Owner(Encoded);
  if (Size <= 0) {
    Malformed("certificate does not encode");
  }
  auto Outer = der::ReadElement({Encoded, static_cast<size_t>(Size)});
  std::optional<der::ELEMENT> Tbs;
  if (Outer && Outer->Tag == der::TAG_SEQUENCE) {
    Tbs = der::Reader(Outer->Content).Next(der::TAG_SEQUENCE);
  }
  if (!Tbs) {
    Malformed("certificate has no TBSCertificate");
  }
  return {Tbs->Whole.begin(), Tbs->Whole.end()};
}

std::vector<uint8_t> DerTbsCertificateBytes(X509* Certificate) {
  // Re-encoding marks a certificate modified (its signature would then be checked over the new
  // bytes), so only a copy is re-encoded.
  X509_PTR Copy(X509_dup(Certificate));
  unsigned char* Encoded = nullptr;
  int Size = Copy ? i2d_re_X509_tbs(Copy.get(), &Encoded) : 0;
  std::unique_ptr<unsigned char, decltype([](unsigned char* P) { OPENSSL_free(P); })> Owner(Encoded);
  ERR_clear_error();
  if (Size <= 0) {
    Malformed("certificate does not re-encode");
  }
  return {Encoded, Encoded + Size};
}

std::vector<uint8_t> TbsCertificateDigest(X509* Certificate, const EVP_MD* Md) {
  return Digest(Md, TbsCertificateBytes(Certificate));
}

std::vector<uint8_t> DerTbsCertificateDigest(X509* Certificate, const EVP_MD* Md) {
  return Digest(Md, DerTbsCertificateBytes(Certificate));
}

TrustEntry::TrustEntry(std::span<const uint8_t> Bytes, ENTRY_TYPE Type) : type_(Type) {
  constexpr size_t TIME_SIZE = 16;
  constexpr size_t RSA2048_MODULUS_SIZE = 256;
  auto Unusable = [] {
    Fail(EFI_INVALID_PARAMETER, REFUSAL::ENTRY_UNUSABLE, "trusted data does not have the layout of its list type");
  };
  switch (Type) {
    case ENTRY_TYPE::X509_SHA256:
      digestMd_ = EVP_sha256();
      break;
    case ENTRY_TYPE::X509_SHA384:
      digestMd_ = EVP_sha384();
      break;
    case ENTRY_TYPE::X509_SHA512:
      digestMd_ = EVP_sha512();
      break;
    case ENTRY_TYPE::RSA2048:
      if (Bytes.size() != RSA2048_MODULUS_SIZE) {
        Unusable();
      }
      digest_.assign(Bytes.begin(), Bytes.end());
      return;
    case ENTRY_TYPE::CERTIFICATE:
      break;
  }
  if (digestMd_ != nullptr) {
    if (Bytes.size() != static_cast<size_t>(EVP_MD_get_size(digestMd_)) + TIME_SIZE) {
      Unusable();
    }
    digest_.assign(Bytes.begin(), Bytes.end() - TIME_SIZE);
    return;
  }
  if (Bytes.empty() || Bytes.size() > static_cast<size_t>(INT32_MAX)) {
    Unusable();
  }
  const unsigned char* Cursor = Bytes.data();
  certificate_.reset(d2i_X509(nullptr, &Cursor, static_cast<long>(Bytes.size())));
  ERR_clear_error();
  if (!certificate_) {
    Unusable();
  }
}

VERDICT AnchorNamedBy(std::span<const uint8_t> Anchor, const TrustEntry& Entry) {
  if (Anchor.empty() || Anchor.size() > static_cast<size_t>(INT32_MAX)) {
    return {ANSWER::UNDECIDABLE, EFI_INVALID_PARAMETER, REFUSAL::INVALID_REQUEST, "no accepting certificate"};
  }
  if (Entry.Type() == ENTRY_TYPE::RSA2048) {
    return {ANSWER::NOT_MATCHED, EFI_NOT_FOUND, REFUSAL::CHAIN_NOT_FOUND,
            "an RSA2048 entry names only the signer's key"};
  }
  const unsigned char* Cursor = Anchor.data();
  X509_PTR Certificate(d2i_X509(nullptr, &Cursor, static_cast<long>(Anchor.size())));
  ERR_clear_error();
  if (!Certificate || Cursor != Anchor.data() + Anchor.size()) {
    return {ANSWER::UNDECIDABLE, EFI_SECURITY_VIOLATION, REFUSAL::MALFORMED,
            "the accepting certificate does not parse"};
  }
  // A path of one certificate: the anchor itself, whoever issued it.
  return IssuerGraph(Certificate.get(), {}).Reaches(Entry);
}

AuthenticodeSignature::AuthenticodeSignature(std::span<const uint8_t> Input) {
  auto Outer = der::ReadElement(Input);
  if (!Outer || Outer->Tag != der::TAG_SEQUENCE) {
    Malformed("signature is not a DER SEQUENCE");
  }
  auto After = Input.subspan(Outer->Whole.size());
  if (After.size() > MAX_ALIGNMENT_PADDING || std::ranges::any_of(After, [](uint8_t Byte) { return Byte != 0; })) {
    Malformed("bytes after the signature are not alignment padding");
  }
  auto First = der::Reader(Outer->Content).Next();
  if (First && First->Tag == der::TAG_OID) {
    pkcs7_ = ParseSignedData(Outer->Whole);
  } else if (First && First->Tag == der::TAG_INTEGER) {
    pkcs7_ = ParseSignedData(WrapSignedData(Outer->Whole));  // bare SignedData starts with its version
  } else {
    Malformed("signature is neither a ContentInfo nor a SignedData");
  }
  PKCS7_SIGNED* Signed = pkcs7_->d.sign;

  if (OidText(Signed->contents->type) != OID_SPC_INDIRECT_DATA) {
    WrongContent("content type is not SpcIndirectDataContent");
  }
  content_ = ContentValue(Signed->contents);

  // SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
  //   messageDigest DigestInfo ::= SEQUENCE { AlgorithmIdentifier, OCTET STRING } }
  der::Reader Fields(content_);
  auto Data = Fields.Next(der::TAG_SEQUENCE);
  auto DigestInfo = Fields.Next(der::TAG_SEQUENCE);
  if (!Data || !DigestInfo) {
    Malformed("SpcIndirectDataContent is malformed");
  }
  der::Reader DigestFields(DigestInfo->Content);
  auto Algorithm = DigestFields.Next(der::TAG_SEQUENCE);
  auto Value = DigestFields.Next(der::TAG_OCTET_STRING);
  std::optional<der::ELEMENT> Oid;
  if (Algorithm) {
    Oid = der::Reader(Algorithm->Content).Next(der::TAG_OID);
  }
  if (!Value || !Oid) {
    Malformed("SpcIndirectDataContent DigestInfo is malformed");
  }
  digestOid_.assign(Oid->Whole.begin(), Oid->Whole.end());
  imageDigest_.assign(Value->Content.begin(), Value->Content.end());

  if (sk_PKCS7_SIGNER_INFO_num(Signed->signer_info) != 1) {
    Malformed("SignedData must have exactly one SignerInfo");
  }
  signerInfo_ = sk_PKCS7_SIGNER_INFO_value(Signed->signer_info, 0);
  signer_ = FindSigner(signerInfo_, {Signed->cert});
  paths_ = std::make_unique<IssuerGraph>(signer_, std::initializer_list<STACK_OF(X509)*>{Signed->cert});
  chain_ = BuildChain(signer_, {Signed->cert}, &chainCutShort_);
}

const std::vector<X509*>& AuthenticodeSignature::SignerChain() const {
  if (chainCutShort_) {
    Fail(EFI_SECURITY_VIOLATION, REFUSAL::LINK_UNCHECKED, "a link of the signer chain cannot be checked");
  }
  return chain_;
}

AuthenticodeSignature::~AuthenticodeSignature() = default;

uint8_t AuthenticodeSignature::DigestIndex() const {
  const unsigned char* Cursor = digestOid_.data();
  std::unique_ptr<ASN1_OBJECT, OpenSslDeleter<ASN1_OBJECT_free>> Object(
      d2i_ASN1_OBJECT(nullptr, &Cursor, static_cast<long>(digestOid_.size())));
  const DIGEST_ALGORITHM* Found = Object ? FindDigestAlgorithm(OidText(Object.get())) : nullptr;
  ERR_clear_error();
  if (Found == nullptr) {
    Fail(EFI_UNSUPPORTED, REFUSAL::UNSUPPORTED_ALGORITHM,
         "image digest algorithm is not SHA-1, SHA-256, SHA-384 or SHA-512");
  }
  if (imageDigest_.size() != static_cast<size_t>(EVP_MD_get_size(Found->Md()))) {
    Malformed("image digest length does not fit its algorithm");
  }
  return Found->Index;
}

void AuthenticodeSignature::VerifySignature() const {
  VerifySignerInfo(signerInfo_, signer_, content_, OID_SPC_INDIRECT_DATA);
}

VERDICT AuthenticodeSignature::ChainReaches(const TrustEntry& Entry) const {
  if (Entry.Type() != ENTRY_TYPE::RSA2048) {
    return paths_->Reaches(Entry);
  }
  // An RSA2048 entry is a bare 2048-bit modulus (public exponent implied): the signer's key.
  EVP_PKEY* Key = X509_get0_pubkey(signer_);
  if (Key == nullptr) {
    ERR_clear_error();
    return {ANSWER::UNDECIDABLE, EFI_SECURITY_VIOLATION, REFUSAL::MALFORMED, "the signer's key cannot be read"};
  }
  if (EVP_PKEY_get_base_id(Key) != EVP_PKEY_RSA) {
    return {ANSWER::NOT_MATCHED, EFI_NOT_FOUND, REFUSAL::CHAIN_NOT_FOUND, "the signer's key is not an RSA key"};
  }
  BIGNUM* Modulus = nullptr;
  if (EVP_PKEY_get_bn_param(Key, OSSL_PKEY_PARAM_RSA_N, &Modulus) != 1 || Modulus == nullptr) {
    ERR_clear_error();
    return {ANSWER::UNDECIDABLE, EFI_SECURITY_VIOLATION, REFUSAL::MALFORMED, "the signer's RSA modulus cannot be read"};
  }
  std::vector<uint8_t> Bytes(Entry.Digest().size());
  bool Fits = BN_num_bytes(Modulus) <= static_cast<int>(Bytes.size()) &&
              BN_bn2binpad(Modulus, Bytes.data(), static_cast<int>(Bytes.size())) == static_cast<int>(Bytes.size());
  BN_free(Modulus);
  ERR_clear_error();
  if (Fits && std::ranges::equal(Bytes, Entry.Digest())) {
    return {ANSWER::MATCHED, EFI_SUCCESS, REFUSAL::NONE, ""};
  }
  return {ANSWER::NOT_MATCHED, EFI_NOT_FOUND, REFUSAL::CHAIN_NOT_FOUND, "the entry is not the signer's RSA modulus"};
}

VERDICT AuthenticodeSignature::TimeStampAcceptedBy(const TrustEntry& Entry) const {
  X509* CodeSigner = signer_;
  return EachTimeStamp([&](X509* Signer, STACK_OF(X509) * Inner, STACK_OF(X509) * Outer, const ASN1_TIME* Time) {
    return TimeStampVerdict(Signer, Inner, Outer, CodeSigner, Time, Entry);
  });
}

VERDICT AuthenticodeSignature::TimeStampChainsReach(const TrustEntry& Entry) const {
  return EachTimeStamp([&](X509* Signer, STACK_OF(X509) * Inner, STACK_OF(X509) * Outer, const ASN1_TIME*) {
    VERDICT Verdict = IssuerGraph(Signer, {Inner, Outer}).Reaches(Entry);
    if (Verdict.Answer == ANSWER::NOT_MATCHED) {
      Verdict.Reason = "the entry does not reach the time stamp's signer";
    }
    return Verdict;
  });
}

VERDICT AuthenticodeSignature::EachTimeStamp(
    const std::function<VERDICT(X509*, STACK_OF(X509) *, STACK_OF(X509) *, const ASN1_TIME*)>& Ask) const {
  STACK_OF(X509)* OuterCertificates = pkcs7_->d.sign->cert;
  auto SignatureValue = Bytes(signerInfo_->enc_digest);
  std::optional<VERDICT> Accepted;
  std::optional<VERDICT> Refused;
  bool Any = false;

  // Every time stamp is judged before the answer is given: one that fails refuses, and when
  // several match the latest time is the one reported.
  for (int I = 0; I < sk_X509_ATTRIBUTE_num(signerInfo_->unauth_attr); I++) {
    X509_ATTRIBUTE* Attribute = sk_X509_ATTRIBUTE_value(signerInfo_->unauth_attr, I);
    std::string Oid = OidText(X509_ATTRIBUTE_get0_object(Attribute));
    if (Oid != OID_RFC3161_TOKEN && Oid != OID_COUNTER_SIGNATURE) {
      continue;
    }
    Any = true;
    VERDICT Verdict;
    try {
      const ASN1_TYPE* Value = X509_ATTRIBUTE_count(Attribute) == 1 ? X509_ATTRIBUTE_get0_type(Attribute, 0) : nullptr;
      if (Value == nullptr || Value->type != V_ASN1_SEQUENCE) {
        Malformed("time stamp attribute is not a single SEQUENCE");
      }
      auto Encoded = Bytes(Value->value.sequence);
      Verdict = Oid == OID_RFC3161_TOKEN ? Rfc3161Token(Encoded, SignatureValue, OuterCertificates, Ask)
                                         : CounterSignature(Encoded, SignatureValue, OuterCertificates, Ask);
    } catch (const CryptoError& Error) {
      Verdict = {ANSWER::UNDECIDABLE, Error.Status(), Error.Kind(), Error.what()};
    }
    if (Verdict.Answer == ANSWER::MATCHED) {
      if (!Accepted || Verdict.Time > Accepted->Time) {
        Accepted = Verdict;
      }
    } else if (Verdict.Answer == ANSWER::UNDECIDABLE && !Refused) {
      Refused = Verdict;
    }
  }
  if (!Any) {
    return {ANSWER::NOT_MATCHED, EFI_NOT_FOUND, REFUSAL::NO_TIME_STAMP, "signature carries no time stamp"};
  }
  if (Refused) {
    return *Refused;
  }
  if (Accepted) {
    return *Accepted;
  }
  return {ANSWER::NOT_MATCHED, EFI_NOT_FOUND, REFUSAL::CHAIN_NOT_FOUND,
          "time stamp signer does not chain to the entry"};
}

const char* RefusalName(REFUSAL Kind) {
  switch (Kind) {
    case REFUSAL::NONE:
      return "none";
    case REFUSAL::DIGEST_MISMATCH:
      return "digest mismatch";
    case REFUSAL::CHAIN_NOT_FOUND:
      return "chain not found";
    case REFUSAL::WEAK_LINK_DIGEST:
      return "weak link digest";
    case REFUSAL::NOT_CA_ISSUER:
      return "not a CA issuer";
    case REFUSAL::LINK_UNCHECKED:
      return "link not checkable";
    case REFUSAL::MALFORMED:
      return "malformed";
    case REFUSAL::CONTENT_TYPE:
      return "content type";
    case REFUSAL::SIGNATURE_INVALID:
      return "signature invalid";
    case REFUSAL::UNSUPPORTED_ALGORITHM:
      return "unsupported algorithm";
    case REFUSAL::NO_TIME_STAMP:
      return "no time stamp";
    case REFUSAL::TIME_STAMP_INVALID:
      return "time stamp invalid";
    case REFUSAL::ENTRY_UNUSABLE:
      return "entry unusable";
    case REFUSAL::ENTRY_KIND:
      return "entry kind";
    case REFUSAL::OUT_OF_RESOURCES:
      return "out of resources";
    case REFUSAL::INVALID_REQUEST:
      return "invalid request";
    case REFUSAL::INTERNAL:
      return "internal error";
  }
  return "internal error";
}

}  // namespace host
