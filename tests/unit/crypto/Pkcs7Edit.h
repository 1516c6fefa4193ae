// Real signatures changed with OpenSSL and the fixture keys, the way an attacker or a careless
// tool would change them: attributes edited and signed again, SignerInfos repeated, time stamps
// (RFC 3161 tokens and PKCS#9 countersignatures) made by any certificate at any time. Every
// helper throws std::runtime_error when OpenSSL refuses, so a broken fixture fails its test.
#pragma once

#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "SigningFixtures.h"

namespace fixtures {

// Decodes a fixture image's signature, changes the OpenSSL structure in memory and encodes it to
// DER again. Edited runs a caller's change on it and normally signs the attributes anew, while
// TimeStamped attaches tokens and countersignatures as unauthenticated attributes, which the
// signer's signature does not cover. MakeToken and MakeCounterSignature build those stamps from a
// TOKEN description, with keys and certificates loaded by fixture name. OWNED ties each OpenSSL
// object to its free function, so it is released even when Require throws midway.
template <typename T, void (*Free)(T*)>
using OWNED = std::unique_ptr<T, decltype([](T* P) { Free(P); })>;
using X509_OWNED = OWNED<X509, X509_free>;
using KEY_OWNED = OWNED<EVP_PKEY, EVP_PKEY_free>;
using PKCS7_OWNED = OWNED<PKCS7, PKCS7_free>;

// Frees the stack together with the certificates in it, in the one-argument form that OWNED needs.
inline void FreeCertificates(STACK_OF(X509) * Certificates) { sk_X509_pop_free(Certificates, X509_free); }

inline void Require(bool Ok, const char* What) {
  if (!Ok) throw std::runtime_error(std::string("fixture edit failed: ") + What);
}

inline X509_OWNED Certificate(const std::string& Name) {  // NAME.crt
  FILE* File = std::fopen(Path(Name + ".crt").c_str(), "r");
  // A file that did not open becomes a null certificate, so both failures reach the one Require
  // below, after the file is closed.
  X509_OWNED Out(File ? PEM_read_X509(File, nullptr, nullptr, nullptr) : nullptr);
  if (File) std::fclose(File);
  Require(Out != nullptr, "reading a certificate");
  return Out;
}

// The big-endian RSA modulus of a fixture certificate in Size bytes (256: an EFI_CERT_RSA2048
// entry).
inline BYTES ModulusOf(const std::string& Name, int Size = 256) {
  BYTES Der = Read(Name + ".der");
  const unsigned char* Cursor = Der.data();
  X509_OWNED Parsed(d2i_X509(nullptr, &Cursor, static_cast<long>(Der.size())));
  Require(Parsed != nullptr, "reading a certificate");
  BIGNUM* N = nullptr;
  EVP_PKEY_get_bn_param(X509_get0_pubkey(Parsed.get()), OSSL_PKEY_PARAM_RSA_N, &N);
  BYTES Out(static_cast<size_t>(Size));
  int Written = N == nullptr ? -1 : BN_bn2binpad(N, Out.data(), Size);
  BN_free(N);
  Require(Written == Size, "an RSA modulus of that size");
  return Out;
}

inline KEY_OWNED Key(const std::string& Name) {  // NAME.key
  FILE* File = std::fopen(Path(Name + ".key").c_str(), "r");
  KEY_OWNED Out(File ? PEM_read_PrivateKey(File, nullptr, nullptr, nullptr) : nullptr);
  if (File) std::fclose(File);
  Require(Out != nullptr, "reading a key");
  return Out;
}

// A self-signed certificate under the subject of fixture Name, with serial number Serial and Key
// (a fresh P-256 key when none): one that names the fixture's certificate without its key.
inline X509_OWNED SelfSignedNamedLike(const std::string& Name, long Serial, EVP_PKEY* Key = nullptr) {
  X509_OWNED Named = Certificate(Name);
  KEY_OWNED EcKey(Key == nullptr ? EVP_EC_gen("P-256") : nullptr);
  EVP_PKEY* Signing = Key == nullptr ? EcKey.get() : Key;
  X509_OWNED Out(X509_new());
  Require(Signing != nullptr && Out, "a key and a certificate");
  X509_set_version(Out.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(Out.get()), Serial);
  X509_set_subject_name(Out.get(), X509_get_subject_name(Named.get()));
  X509_set_issuer_name(Out.get(), X509_get_subject_name(Named.get()));
  X509_gmtime_adj(X509_getm_notBefore(Out.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(Out.get()), 3600);
  X509_set_pubkey(Out.get(), Signing);
  Require(X509_sign(Out.get(), Signing, EVP_sha256()) > 0, "signing the certificate");
  return Out;
}

inline BYTES SignBytes(EVP_PKEY* SigningKey, const BYTES& Data) {  // SHA-256 with the key's algorithm
  OWNED<EVP_MD_CTX, EVP_MD_CTX_free> Context(EVP_MD_CTX_new());
  size_t Size = 0;
  // The call without an output buffer only asks for the largest possible size.
  Require(Context && EVP_DigestSignInit(Context.get(), nullptr, EVP_sha256(), nullptr, SigningKey) == 1 &&
              EVP_DigestSign(Context.get(), nullptr, &Size, Data.data(), Data.size()) == 1,
          "signing");
  BYTES Out(Size);
  Require(EVP_DigestSign(Context.get(), Out.data(), &Size, Data.data(), Data.size()) == 1, "signing");
  // An ECDSA signature is DER and varies in length, so it can be shorter than the size first
  // reported; the unused tail is cut off.
  Out.resize(Size);
  return Out;
}

inline BYTES Sha256(const BYTES& Data) {
  BYTES Out(32);
  Require(EVP_Digest(Data.data(), Data.size(), Out.data(), nullptr, EVP_sha256(), nullptr) == 1, "hashing");
  return Out;
}

inline PKCS7_OWNED Decode(BYTES Der) {
  // Drops whatever follows the outer DER element, such as the certificate table's alignment
  // padding. Der is taken by value so that the caller's copy stays whole.
  Der.resize(ElementLength(Der));
  const unsigned char* Cursor = Der.data();
  PKCS7_OWNED Out(d2i_PKCS7(nullptr, &Cursor, static_cast<long>(Der.size())));
  Require(Out != nullptr, "decoding a signature");
  return Out;
}

template <typename T>
BYTES EncodeWith(int (*I2d)(const T*, unsigned char**), const T* Object) {
  // A null pointer makes i2d allocate the output itself; it is copied and must then go back
  // through OPENSSL_free.
  unsigned char* Der = nullptr;
  int Size = I2d(Object, &Der);
  Require(Size > 0, "encoding");
  BYTES Out(Der, Der + Size);
  OPENSSL_free(Der);
  return Out;
}

// Returns the first SignerInfo, still owned by P7: it must not be freed, nor used after P7 is
// gone.
inline PKCS7_SIGNER_INFO* SignerOf(PKCS7* P7) { return sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(P7), 0); }

// Signs the SignerInfo's authenticated attributes again, over their DER SET OF (the order in
// which i2d writes them).
inline void Resign(PKCS7_SIGNER_INFO* Info, EVP_PKEY* SigningKey) {
  unsigned char* Der = nullptr;
  // Inside the SignerInfo the attributes carry an implicit [0] tag, but the signature is defined
  // over them with a SET OF tag, so they are encoded separately with this template.
  int Size = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(Info->auth_attr), &Der, ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
  Require(Size > 0, "encoding attributes");
  BYTES Attributes(Der, Der + Size);
  OPENSSL_free(Der);
  BYTES Value = SignBytes(SigningKey, Attributes);
  // Only the signature value is replaced. The algorithm identifiers stay, so SigningKey has to
  // suit them, and the digest is SHA-256.
  Require(ASN1_STRING_set(Info->enc_digest, Value.data(), static_cast<int>(Value.size())) == 1, "signature value");
}

inline X509_ATTRIBUTE* FindAttribute(STACK_OF(X509_ATTRIBUTE) * Attributes, int Nid) {
  for (int I = 0; I < sk_X509_ATTRIBUTE_num(Attributes); I++) {
    X509_ATTRIBUTE* Attribute = sk_X509_ATTRIBUTE_value(Attributes, I);
    if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(Attribute)) == Nid) return Attribute;
  }
  throw std::runtime_error("attribute not found");
}

// The first signature of Image after Edit, its attributes signed again by SignerKey (the
// image's signer) unless Resigned is false.
inline BYTES Edited(const std::string& Image, const std::function<void(PKCS7*, PKCS7_SIGNER_INFO*)>& Edit,
                    const std::string& SignerKey = "leaf", bool Resigned = true) {
  PKCS7_OWNED P7 = Decode(Signature(Image));
  Edit(P7.get(), SignerOf(P7.get()));
  // The signer is looked up again because Edit may have changed the SignerInfos; only the first is
  // signed. Without this step the old signature value stays over whatever Edit did to the
  // attributes.
  if (Resigned) Resign(SignerOf(P7.get()), Key(SignerKey).get());
  return EncodeWith(i2d_PKCS7, P7.get());
}

inline void AddUnauthenticated(PKCS7_SIGNER_INFO* Info, const char* Oid, const BYTES& Sequence) {
  // The bytes must be a complete DER SEQUENCE, tag and length included, as they become the
  // attribute value unchanged.
  X509_ATTRIBUTE* Attribute =
      X509_ATTRIBUTE_create_by_txt(nullptr, Oid, V_ASN1_SEQUENCE, Sequence.data(), static_cast<int>(Sequence.size()));
  Require(Attribute != nullptr, "making an attribute");
  // The stack is absent until the first such attribute. A successful push hands it the attribute,
  // and a second call with the same Oid adds a second attribute rather than another value.
  if (Info->unauth_attr == nullptr) Info->unauth_attr = sk_X509_ATTRIBUTE_new_null();
  Require(sk_X509_ATTRIBUTE_push(Info->unauth_attr, Attribute) > 0, "adding an attribute");
}

inline void AddCertificate(PKCS7* P7, X509* Certificate) {
  STACK_OF(X509)* Certificates = P7->d.sign->cert;
  for (int I = 0; I < sk_X509_num(Certificates); I++) {
    // Already carried, so nothing is added: two countersignatures by one signer bring its
    // certificate once. If there is no certificate stack yet, the count is -1 and the loop does
    // not run.
    if (X509_cmp(sk_X509_value(Certificates, I), Certificate) == 0) return;
  }
  // PKCS7_add_certificate takes its own reference, so the caller still frees its certificate.
  Require(PKCS7_add_certificate(P7, Certificate) == 1, "adding a certificate");
}

// The first signature of osslsigncode-sha256.efi without its intermediate, and with a
// self-signed certificate under the intermediate's name and an EC key when WithFake: a chain
// whose next link cannot be checked.
inline BYTES WithoutTheIntermediate(bool WithFake) {
  const X509_OWNED Inter = Certificate("inter");
  const X509_OWNED Fake = SelfSignedNamedLike("inter", 4242);
  X509* const Intermediate = Inter.get();
  X509* const Impostor = Fake.get();
  return Edited(
      "osslsigncode-sha256.efi",
      [Intermediate, Impostor, WithFake](PKCS7* P7, PKCS7_SIGNER_INFO*) {
        STACK_OF(X509)* Certificates = P7->d.sign->cert;
        for (int I = sk_X509_num(Certificates) - 1; I >= 0; I--) {
          if (X509_cmp(sk_X509_value(Certificates, I), Intermediate) == 0) X509_free(sk_X509_delete(Certificates, I));
        }
        if (WithFake) AddCertificate(P7, Impostor);
      },
      "leaf", false);
}

inline BYTES SignatureValue(PKCS7_SIGNER_INFO* Info) {
  return BYTES(Info->enc_digest->data, Info->enc_digest->data + Info->enc_digest->length);
}

struct TOKEN {
  std::string Signer = "tsa";        // NAME of its certificate and key
  std::vector<std::string> Carried;  // more certificates inside the token
  int64_t Time = 1700003600;         // genTime
  std::string SecondSigner;          // a second SignerInfo by this NAME, when not empty
  bool CoverOtherValue = false;      // imprint over another signature value
  std::string RawTime;               // when not empty: the time's text as it stands, unchecked
  BYTES RawTstInfo;                  // when not empty: the token's content instead of a TSTInfo
  bool TimeAsInteger = false;        // countersignatures: signingTime an INTEGER of Time
};

inline TOKEN By(const std::string& Signer, int64_t Time = 1700003600) {
  TOKEN Token;
  Token.Signer = Signer;
  Token.Time = Time;
  return Token;
}

// An RFC 3161 token (SignedData over TSTInfo, made with OpenSSL's CMS and TS code) whose
// imprint covers Value.
inline BYTES MakeToken(const BYTES& Value, const TOKEN& Token) {
  BYTES Covered = Value;
  if (Token.CoverOtherValue) Covered[0] ^= 1;
  BYTES Imprint = Sha256(Covered);
  OWNED<TS_TST_INFO, TS_TST_INFO_free> Info(TS_TST_INFO_new());
  OWNED<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free> MessageImprint(TS_MSG_IMPRINT_new());
  OWNED<X509_ALGOR, X509_ALGOR_free> Algorithm(X509_ALGOR_new());
  OWNED<ASN1_OBJECT, ASN1_OBJECT_free> Policy(OBJ_txt2obj("1.3.6.1.4.1.4146.2.3", 1));
  OWNED<ASN1_INTEGER, ASN1_INTEGER_free> Serial(ASN1_INTEGER_new());
  OWNED<ASN1_GENERALIZEDTIME, ASN1_GENERALIZEDTIME_free> Time(
      ASN1_GENERALIZEDTIME_set(nullptr, static_cast<time_t>(Token.Time)));
  Require(Info && MessageImprint && Algorithm && Policy && Serial && Time, "token parts");
  if (!Token.RawTime.empty()) {
    Require(ASN1_STRING_set(Time.get(), Token.RawTime.data(), static_cast<int>(Token.RawTime.size())) == 1, "time");
  }
  X509_ALGOR_set0(Algorithm.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
  Require(TS_MSG_IMPRINT_set_algo(MessageImprint.get(), Algorithm.get()) == 1 &&
              TS_MSG_IMPRINT_set_msg(MessageImprint.get(), Imprint.data(), static_cast<int>(Imprint.size())) == 1 &&
              ASN1_INTEGER_set(Serial.get(), 7) == 1 && TS_TST_INFO_set_version(Info.get(), 1) == 1 &&
              TS_TST_INFO_set_policy_id(Info.get(), Policy.get()) == 1 &&
              TS_TST_INFO_set_msg_imprint(Info.get(), MessageImprint.get()) == 1 &&
              TS_TST_INFO_set_serial(Info.get(), Serial.get()) == 1 &&
              TS_TST_INFO_set_time(Info.get(), Time.get()) == 1,
          "TSTInfo");
  BYTES TstInfo = Token.RawTstInfo.empty() ? EncodeWith(i2d_TS_TST_INFO, Info.get()) : Token.RawTstInfo;

  X509_OWNED Signer = Certificate(Token.Signer);
  KEY_OWNED SignerKey = Key(Token.Signer);
  OWNED<STACK_OF(X509), FreeCertificates> Carried(sk_X509_new_null());
  for (const std::string& Name : Token.Carried) sk_X509_push(Carried.get(), Certificate(Name).release());
  const unsigned Flags = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
  OWNED<CMS_ContentInfo, CMS_ContentInfo_free> Cms(CMS_sign(nullptr, nullptr, Carried.get(), nullptr, Flags));
  Require(Cms && CMS_set1_eContentType(Cms.get(), OBJ_nid2obj(NID_id_smime_ct_TSTInfo)) == 1, "token");
  Require(CMS_add1_signer(Cms.get(), Signer.get(), SignerKey.get(), EVP_sha256(), Flags) != nullptr, "token signer");
  if (!Token.SecondSigner.empty()) {
    Require(CMS_add1_signer(Cms.get(), Certificate(Token.SecondSigner).get(), Key(Token.SecondSigner).get(),
                            EVP_sha256(), Flags) != nullptr,
            "second token signer");
  }
  OWNED<BIO, BIO_free_all> Content(BIO_new_mem_buf(TstInfo.data(), static_cast<int>(TstInfo.size())));
  Require(CMS_final(Cms.get(), Content.get(), nullptr, CMS_BINARY) == 1, "token final");
  return EncodeWith(i2d_CMS_ContentInfo, Cms.get());
}

// A PKCS#9 countersignature (made with OpenSSL's PKCS7 code) by Token.Signer over Value, with
// signingTime Token.Time.
inline BYTES MakeCounterSignature(const BYTES& Value, const TOKEN& Token) {
  BYTES Covered = Value;
  if (Token.CoverOtherValue) Covered[0] ^= 1;
  BYTES Digest = Sha256(Covered);
  X509_OWNED Signer = Certificate(Token.Signer);
  KEY_OWNED SignerKey = Key(Token.Signer);
  OWNED<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free> Counter(PKCS7_SIGNER_INFO_new());
  Require(Counter && PKCS7_SIGNER_INFO_set(Counter.get(), Signer.get(), SignerKey.get(), EVP_sha256()) == 1,
          "countersignature");
  // signingTime as OpenSSL makes it (UTCTime from 1950 to 2049, GeneralizedTime outside), with
  // its type kept: the attribute's value is whatever the time is.
  ASN1_TIME* Time = ASN1_TIME_set(nullptr, static_cast<time_t>(Token.Time));
  Require(Time != nullptr, "signing time");
  if (!Token.RawTime.empty()) {
    Require(ASN1_STRING_set(Time, Token.RawTime.data(), static_cast<int>(Token.RawTime.size())) == 1, "time");
  }
  int TimeType = Time->type;
  void* TimeValue = Time;
  if (Token.TimeAsInteger) {
    ASN1_TIME_free(Time);
    ASN1_INTEGER* Integer = ASN1_INTEGER_new();
    Require(Integer && ASN1_INTEGER_set_int64(Integer, Token.Time) == 1, "integer time");
    TimeType = V_ASN1_INTEGER;
    TimeValue = Integer;
  }
  Require(PKCS7_add_signed_attribute(Counter.get(), NID_pkcs9_signingTime, TimeType, TimeValue) == 1 &&
              PKCS7_add1_attrib_digest(Counter.get(), Digest.data(), static_cast<int>(Digest.size())) == 1 &&
              PKCS7_SIGNER_INFO_sign(Counter.get()) == 1,
          "countersignature attributes");
  return EncodeWith(i2d_PKCS7_SIGNER_INFO, Counter.get());
}

constexpr const char* OID_RFC3161_TOKEN = "1.3.6.1.4.1.311.3.3.1";
constexpr const char* OID_COUNTER_SIGNATURE = "1.2.840.113549.1.9.6";

// Image's first signature with time stamps added: RFC 3161 tokens, then countersignatures,
// their signers' certificates added to the signature's own.
inline BYTES TimeStamped(const std::string& Image, const std::vector<TOKEN>& Tokens,
                         const std::vector<TOKEN>& CounterSignatures = {}) {
  PKCS7_OWNED P7 = Decode(Signature(Image));
  PKCS7_SIGNER_INFO* Info = SignerOf(P7.get());
  // Taken once for all stamps: adding unauthenticated attributes does not change the signature
  // value, so each stamp covers the same bytes and no new signing is needed.
  BYTES Value = SignatureValue(Info);
  for (const TOKEN& Token : Tokens) AddUnauthenticated(Info, OID_RFC3161_TOKEN, MakeToken(Value, Token));
  for (const TOKEN& Counter : CounterSignatures) {
    AddUnauthenticated(Info, OID_COUNTER_SIGNATURE, MakeCounterSignature(Value, Counter));
    AddCertificate(P7.get(), Certificate(Counter.Signer).get());
  }
  return EncodeWith(i2d_PKCS7, P7.get());
}

}  // namespace fixtures
