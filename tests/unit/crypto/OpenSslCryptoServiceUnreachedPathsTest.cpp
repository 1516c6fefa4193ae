// Paths of the crypto service no other test reaches: a time-stamp signer without any extended
// key usage, a time-stamp attribute with two values or a value of another kind, a SignedData
// without content, a chain link whose check fails with an error, a signer key that cannot be
// read, RSA2048 entries against other keys and questions, malformed accepting certificates and
// digest algorithms, and the service running out of memory.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>

#include "Pkcs7Edit.h"
#include "SigningFixtures.h"

namespace {

using fixtures::By;
using fixtures::BYTES;
using fixtures::ModulusOf;
using fixtures::Read;
using fixtures::Signature;

const BYTES RSA_ENCRYPTION_OID = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

// Sig with the signer's certificate (leaf) changed, byte for byte where the signature carries it,
// to name an unknown key algorithm, so that its key cannot be read; the certificates lie
// outside what the signer signs.
BYTES WithUnreadableSignerKey(const BYTES& Sig) {
  const BYTES Leaf = Read("leaf.der");
  BYTES Unknown = RSA_ENCRYPTION_OID;
  Unknown.back() = 0x63;  // 1.2.840.113549.1.1.99
  const BYTES Patched = fixtures::Replace(Leaf, RSA_ENCRYPTION_OID, Unknown);
  const unsigned char* Cursor = Patched.data();
  fixtures::X509_OWNED Check(d2i_X509(nullptr, &Cursor, static_cast<long>(Patched.size())));
  fixtures::Require(Check != nullptr && X509_get0_pubkey(Check.get()) == nullptr, "a certificate with no readable key");
  ERR_clear_error();
  return fixtures::Replace(Sig, Leaf, Patched);
}

// Sig with one more unauthenticated attribute.
BYTES WithAttribute(const BYTES& Sig, const char* Oid, int Type, const BYTES& Value) {
  fixtures::PKCS7_OWNED P7 = fixtures::Decode(Sig);
  PKCS7_SIGNER_INFO* Info = fixtures::SignerOf(P7.get());
  X509_ATTRIBUTE* Attribute =
      X509_ATTRIBUTE_create_by_txt(nullptr, Oid, Type, Value.data(), static_cast<int>(Value.size()));
  fixtures::Require(Attribute != nullptr && sk_X509_ATTRIBUTE_push(Info->unauth_attr, Attribute) > 0, "attribute");
  return fixtures::EncodeWith(i2d_PKCS7, P7.get());
}

class UnreachedPaths : public fixtures::ServiceTest {
 protected:
  EFI_STATUS Dbt(const BYTES& Sig, UINTN* Time = nullptr) {
    UINTN Ignored = 0;
    return Check(Sig, CRYPTO_OP_CHECK_DBT, Read("tsaroot.der"), {}, Time ? Time : &Ignored);
  }
  EFI_STATUS Rsa(const BYTES& Sig, const BYTES& Modulus, UINT8 Operation = CRYPTO_OP_CHECK_DBX) {
    return OpTyped(Sig, Operation, CRYPTO_ENTRY_RSA2048, &Modulus);
  }
  // CRYPTO_OP_CHECK_DBX_ANCHOR as the driver asks it: Out holds the certificate's address.
  EFI_STATUS Anchor(const BYTES& Entry, VOID** Out, UINTN* OutSize) {
    return Op(Signature("osslsigncode-sha256.efi"), CRYPTO_OP_CHECK_DBX_ANCHOR, &Entry, Out, OutSize);
  }
};

// A token by a certificate with no extended-key-usage extension at all is no time stamp: the
// signer must name timeStamping. Its control by the time-stamping authority is accepted.
TEST_F(UnreachedPaths, ATimeStampSignerWithoutAnyExtendedKeyUsageIsRefused) {
  UINTN Time = 0;
  EXPECT_EQ(Dbt(fixtures::TimeStamped("osslsigncode-sha256.efi", {By("tsa")}), &Time), EFI_SUCCESS);
  EXPECT_EQ(Time, 1700003600u);
  EXPECT_EQ(Dbt(fixtures::TimeStamped("osslsigncode-sha256.efi", {By("tsaplain")})), EFI_SECURITY_VIOLATION);
  EXPECT_NE(Service.LastFailure().find("timeStamping"), std::string::npos) << Service.LastFailure();
  EXPECT_EQ(Dbt(fixtures::TimeStamped("osslsigncode-sha256.efi", {}, {By("tsaplain")})), EFI_SECURITY_VIOLATION);
}

// Inside a time-stamp chain too, an issuer must be a CA: a TSA issued by the TSA (cA FALSE) does
// not reach the time-stamping root, while the TSA itself does.
TEST_F(UnreachedPaths, ATimeStampAuthorityIssuedByANonCaIsNoTimeStamp) {
  fixtures::TOKEN Issued = By("tsaissued");
  Issued.Carried = {"tsa"};
  EXPECT_EQ(Dbt(fixtures::TimeStamped("osslsigncode-sha256.efi", {Issued})), EFI_SECURITY_VIOLATION);
  EXPECT_NE(Service.LastFailure().find("not a CA"), std::string::npos) << Service.LastFailure();
  EXPECT_EQ(Dbt(fixtures::TimeStamped("osslsigncode-sha256.efi", {By("tsa")})), EFI_SUCCESS);
}

// A time-stamp attribute must hold one value: a sound token beside a second value is malformed,
// and refuses the time stamp rather than accept the sound one.
TEST_F(UnreachedPaths, ATimeStampAttributeWithTwoValuesIsMalformed) {
  const BYTES Stamped = fixtures::TimeStamped("osslsigncode-sha256.efi", {By("tsa")});
  fixtures::PKCS7_OWNED P7 = fixtures::Decode(Stamped);
  PKCS7_SIGNER_INFO* Info = fixtures::SignerOf(P7.get());
  ASSERT_EQ(sk_X509_ATTRIBUTE_num(Info->unauth_attr), 1);
  X509_ATTRIBUTE* Attribute = sk_X509_ATTRIBUTE_value(Info->unauth_attr, 0);
  const BYTES Second = {0x30, 0x03, 0x02, 0x01, 0x01};
  ASSERT_EQ(X509_ATTRIBUTE_set1_data(Attribute, V_ASN1_SEQUENCE, Second.data(), static_cast<int>(Second.size())), 1);
  ASSERT_EQ(X509_ATTRIBUTE_count(Attribute), 2);
  const BYTES Twice = fixtures::EncodeWith(i2d_PKCS7, P7.get());
  EXPECT_EQ(Dbt(Stamped), EFI_SUCCESS);
  EXPECT_EQ(Dbt(Twice), EFI_SECURITY_VIOLATION);
  EXPECT_NE(Service.LastFailure().find("single"), std::string::npos) << Service.LastFailure();
}

// A detached SignedData (no SpcIndirectDataContent inside) vouches for no image digest.
TEST_F(UnreachedPaths, ADetachedSignedDataIsMalformed) {
  const BYTES Detached = fixtures::Edited(
      "osslsigncode-sha256.efi",
      [](PKCS7* P7, PKCS7_SIGNER_INFO*) {
        ASN1_TYPE_free(P7->d.sign->contents->d.other);
        P7->d.sign->contents->d.other = nullptr;
      },
      "leaf", false);
  UINT8 Index = 0xFF;
  EXPECT_EQ(DigestAlgorithm(Signature("osslsigncode-sha256.efi"), &Index), EFI_SUCCESS);
  EXPECT_EQ(DigestAlgorithm(Detached, &Index), EFI_SECURITY_VIOLATION);
  EXPECT_NE(Service.LastFailure().find("content"), std::string::npos) << Service.LastFailure();
  EXPECT_EQ(Check(Detached, CRYPTO_OP_CHECK_DB, Read("root.der"), fixtures::ImageDigest(256)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Check(Detached, CRYPTO_OP_CHECK_DBX, Read("other.der"), {}), EFI_SUCCESS);
}

// A certificate under the intermediate's name with an EC key: checking the leaf's RSA signature
// with it fails with an error (wrong key type), so the link is unknown: it neither accepts nor
// clears, while the real intermediate still leads to the root.
// A self-signed certificate under the intermediate's name with an EC key.
fixtures::X509_OWNED EcCertificateNamedLikeInter() { return fixtures::SelfSignedNamedLike("inter", 4242); }

TEST_F(UnreachedPaths, AChainLinkWhoseCheckFailsWithAnErrorIsUnknown) {
  fixtures::X509_OWNED Fake = EcCertificateNamedLikeInter();
  const BYTES FakeDer = fixtures::EncodeWith(i2d_X509, Fake.get());
  const BYTES Sig = fixtures::Edited(
      "osslsigncode-sha256.efi", [&](PKCS7* P7, PKCS7_SIGNER_INFO*) { fixtures::AddCertificate(P7, Fake.get()); },
      "leaf", false);
  const BYTES Digest = fixtures::ImageDigest(256);
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, FakeDer, Digest), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, FakeDer, {}), EFI_SUCCESS);
  EXPECT_NE(Service.LastUndecidable(), "");
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Read("root.der"), Digest), EFI_SUCCESS) << Service.LastFailure();
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Read("other.der"), {}), EFI_NOT_FOUND);
}

// The audit lists hand out the signer's chain only when it is whole as far as the signature
// goes: where the only certificate that might issue the next link cannot be checked, the chain
// might go on, and no list is given. Without that certificate the signer alone is the chain.
TEST_F(UnreachedPaths, AnAuditChainEndingAtALinkThatCannotBeCheckedIsRefused) {
  auto Without = [](bool WithFake) { return fixtures::WithoutTheIntermediate(WithFake); };
  for (UINT8 Operation : {CRYPTO_OP_AUDIT_OUTCOME_CERTS, CRYPTO_OP_AUDIT_FAILED_CERTS}) {
    VOID* List = nullptr;
    UINTN Size = 0;
    ASSERT_EQ(Op(Without(false), Operation, nullptr, &List, &Size), EFI_SUCCESS) << Service.LastFailure();
    ASSERT_NE(List, nullptr);
    EXPECT_EQ(static_cast<const UINT8*>(List)[0], 1u) << "the signer alone";
    EXPECT_EQ(Platform.BootServices()->FreePool(List), EFI_SUCCESS);
    List = nullptr;
    EXPECT_EQ(Op(Without(true), Operation, nullptr, &List, &Size), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(Service.LastRefusal().Kind, host::REFUSAL::LINK_UNCHECKED) << Service.LastFailure();
    EXPECT_EQ(List, nullptr);
  }
}

// A signer whose key cannot be read: an RSA2048 entry cannot be ruled out (caught, whatever the
// modulus), and the signer's key cannot be compared with a time-stamping authority's, so its time
// stamps are not believed. The same signature with the sound certificate is judged by its key.
TEST_F(UnreachedPaths, ASignerKeyThatCannotBeReadIsUndecidable) {
  const BYTES Sig = Signature("osslsigncode-sha256.efi");
  const BYTES Unreadable = WithUnreadableSignerKey(Sig);
  EXPECT_EQ(Rsa(Sig, ModulusOf("leaf")), EFI_SUCCESS);
  EXPECT_EQ(Service.LastUndecidable(), "");
  EXPECT_EQ(Rsa(Sig, ModulusOf("inter")), EFI_NOT_FOUND);
  EXPECT_EQ(Rsa(Unreadable, ModulusOf("inter")), EFI_SUCCESS);
  EXPECT_EQ(Service.LastUndecidable(), "the signer's key cannot be read");
  EXPECT_EQ(Check(Unreadable, CRYPTO_OP_CHECK_DBX, Read("other.der"), {}), EFI_NOT_FOUND) << "the chain is still read";

  const BYTES Stamped = fixtures::TimeStamped("osslsigncode-sha256.efi", {By("tsa")});
  UINTN Time = 0;
  EXPECT_EQ(Dbt(Stamped, &Time), EFI_SUCCESS);
  EXPECT_EQ(Time, 1700003600u);
  EXPECT_EQ(Dbt(WithUnreadableSignerKey(Stamped)), EFI_SECURITY_VIOLATION);
  EXPECT_NE(Service.LastFailure().find("cannot be compared"), std::string::npos) << Service.LastFailure();
}

// An RSA2048 entry is 256 bytes; a 4096-bit signer's modulus is none of them: neither all zeros
// (what an unfilled buffer holds), nor its first or last 256 bytes. Its certificate still catches.
TEST_F(UnreachedPaths, AnRsa2048EntryNeverMatchesALargerKey) {
  const BYTES Sig = Signature("two-entries.efi", 1);  // leaf2, RSA 4096
  const BYTES Modulus = ModulusOf("leaf2", 512);
  const BYTES Entries[] = {BYTES(256, 0), BYTES(Modulus.begin(), Modulus.begin() + 256),
                           BYTES(Modulus.end() - 256, Modulus.end())};
  for (const BYTES& Entry : Entries) {
    EXPECT_EQ(Rsa(Sig, Entry), EFI_NOT_FOUND);
    EXPECT_EQ(Service.LastUndecidable(), "");
  }
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Read("leaf2.der"), {}), EFI_SUCCESS);
}

// An RSA2048 entry names the code signer's key only: asked about the time stamps it names none,
// not even the authority whose modulus it is, while that authority's certificate is caught.
TEST_F(UnreachedPaths, AnRsa2048EntryNamesNoTimeStampChain) {
  const BYTES Stamped = fixtures::TimeStamped("osslsigncode-sha256.efi", {By("tsa")});
  EXPECT_EQ(Rsa(Stamped, ModulusOf("tsa"), CRYPTO_OP_CHECK_DBX_TIME_STAMP), EFI_NOT_FOUND);
  EXPECT_EQ(Service.LastUndecidable(), "");
  EXPECT_EQ(Check(Stamped, CRYPTO_OP_CHECK_DBX_TIME_STAMP, Read("tsa.der"), {}), EFI_SUCCESS);
  EXPECT_EQ(Service.LastUndecidable(), "");
}

// The accepting certificate of CRYPTO_OP_CHECK_DBX_ANCHOR must be given whole: none, an empty
// one, one with a byte after it, or a size past what a certificate can have is undecidable, so
// caught, while the certificate itself is judged (not named by an unrelated entry).
TEST_F(UnreachedPaths, AnAcceptingCertificateNotGivenWholeIsCaught) {
  const BYTES Other = Read("other.der");
  BYTES Inter = Read("inter.der");
  VOID* Out = Inter.data();
  UINTN Size = Inter.size();
  EXPECT_EQ(Anchor(Other, &Out, &Size), EFI_NOT_FOUND);
  BYTES Longer = Inter;
  Longer.push_back(0);
  VOID* Null = nullptr;
  const char* NONE = "no accepting certificate";
  const char* UNPARSED = "the accepting certificate does not parse";
  const struct {
    const char* What;
    VOID** Out;
    VOID* Address;
    UINTN Size;
    const char* Why;
    bool WithSize = true;
  } Cases[] = {
      {"no Out", nullptr, nullptr, Inter.size(), NONE},
      {"Out holds no address", &Null, nullptr, Inter.size(), NONE},
      {"no size variable", &Out, Inter.data(), 0, NONE, false},
      {"size 0", &Out, Inter.data(), 0, NONE},
      {"a byte after the certificate", &Out, Longer.data(), Longer.size(), UNPARSED},
      {"a size past 2 GiB (never read)", &Out, Inter.data(), UINTN{0x80000000}, NONE},
  };
  for (const auto& Case : Cases) {
    Out = Case.Address;
    Size = Case.Size;
    EXPECT_EQ(Anchor(Other, Case.Out, Case.WithSize ? &Size : nullptr), EFI_SUCCESS) << Case.What;
    EXPECT_EQ(Service.LastUndecidable(), Case.Why) << Case.What;
  }
}

// A time stamp whose time is no valid ASN.1 time is refused for that, token or countersignature.
TEST_F(UnreachedPaths, ATimeStampWhoseTimeIsNoTimeIsRefused) {
  fixtures::TOKEN Token = By("tsa");
  Token.RawTime = "2023111X231320Z";
  fixtures::TOKEN Counter = By("tsa");
  Counter.RawTime = "23111X231320Z";
  for (const BYTES& Sig : {fixtures::TimeStamped("osslsigncode-sha256.efi", {Token}),
                           fixtures::TimeStamped("osslsigncode-sha256.efi", {}, {Counter})}) {
    EXPECT_EQ(Dbt(Sig), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(Service.LastFailure(), "time is not a valid ASN.1 time");
  }
}

// A ContentInfo that names SignedData but carries none is no signature.
TEST_F(UnreachedPaths, AContentInfoWithoutItsSignedDataIsRefused) {
  const BYTES Bare = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  UINT8 Index = 0xEE;
  EXPECT_EQ(DigestAlgorithm(Bare, &Index), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Service.LastRefusal().Kind, host::REFUSAL::CONTENT_TYPE) << Service.LastFailure();
  EXPECT_EQ(Index, 0xEE);
  EXPECT_EQ(Check(Bare, CRYPTO_OP_CHECK_DBX, Read("other.der"), {}), EFI_SUCCESS);
}

// The image digest's AlgorithmIdentifier inside SpcIndirectDataContent: without an OID it is
// malformed; with an OID that does not decode it names no algorithm the service knows.
TEST_F(UnreachedPaths, AnImageDigestAlgorithmThatIsNoOidIsRefused) {
  const BYTES Sha256Oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  auto Bent = [&](size_t At, uint8_t Byte) {
    return fixtures::Edited(
        "osslsigncode-sha256.efi",
        [&](PKCS7* P7, PKCS7_SIGNER_INFO*) {
          ASN1_STRING* Content = P7->d.sign->contents->d.other->value.sequence;
          auto* End = Content->data + Content->length;
          auto* Oid = std::find_end(Content->data, End, Sha256Oid.begin(), Sha256Oid.end());
          fixtures::Require(Oid != End, "DigestInfo algorithm");
          Oid[At] = Byte;
        },
        "leaf", false);
  };
  const struct {
    const char* What;
    BYTES Sig;
    EFI_STATUS Status;
    host::REFUSAL Kind;
  } Cases[] = {
      {"as signed", Signature("osslsigncode-sha256.efi"), EFI_SUCCESS, host::REFUSAL::NONE},
      {"an INTEGER where the OID stands", Bent(0, 0x02), EFI_SECURITY_VIOLATION, host::REFUSAL::MALFORMED},
      {"an OID whose first arc is not minimally encoded", Bent(2, 0x80), EFI_UNSUPPORTED,
       host::REFUSAL::UNSUPPORTED_ALGORITHM},
  };
  for (const auto& Case : Cases) {
    UINT8 Index = 0xEE;
    EXPECT_EQ(DigestAlgorithm(Case.Sig, &Index), Case.Status) << Case.What << ": " << Service.LastFailure();
    EXPECT_EQ(Service.LastRefusal().Kind, Case.Kind) << Case.What;
    EXPECT_EQ(Index, Case.Status == EFI_SUCCESS ? 1 : 0xEE) << Case.What;
  }
}

// An unauthenticated attribute whose type's dotted text is longer than any known one (and than
// the service's text buffer) is passed over like any other unknown attribute.
TEST_F(UnreachedPaths, AnAttributeWithAVeryLongTypeIsPassedOver) {
  std::string Oid = "1.3.6.1.4.1.311";
  while (Oid.size() < 200) Oid += ".1234567";
  const BYTES Stamped = fixtures::TimeStamped("osslsigncode-sha256.efi", {By("tsa")});
  UINTN Time = 0;
  EXPECT_EQ(Dbt(WithAttribute(Stamped, Oid.c_str(), V_ASN1_SEQUENCE, {0x30, 0x00}), &Time), EFI_SUCCESS)
      << Service.LastFailure();
  EXPECT_EQ(Time, 1700003600u);
}

// A time-stamp attribute whose one value is not a SEQUENCE is a broken time stamp, even when its
// bytes are a sound token: "dbt" does not accept and "dbx" cannot rule its chain out. The same
// token as a SEQUENCE is accepted.
TEST_F(UnreachedPaths, ATimeStampAttributeOfAnotherKindIsMalformed) {
  const BYTES Stamped = fixtures::TimeStamped("osslsigncode-sha256.efi", {By("tsa")});
  fixtures::PKCS7_OWNED P7 = fixtures::Decode(Stamped);
  PKCS7_SIGNER_INFO* Info = fixtures::SignerOf(P7.get());
  ASSERT_EQ(sk_X509_ATTRIBUTE_num(Info->unauth_attr), 1);
  X509_ATTRIBUTE* Token = sk_X509_ATTRIBUTE_value(Info->unauth_attr, 0);
  ASN1_STRING* Sequence = X509_ATTRIBUTE_get0_type(Token, 0)->value.sequence;
  const BYTES TokenBytes(Sequence->data, Sequence->data + Sequence->length);
  X509_ATTRIBUTE_free(sk_X509_ATTRIBUTE_pop(Info->unauth_attr));
  const BYTES Other = WithAttribute(fixtures::EncodeWith(i2d_PKCS7, P7.get()), fixtures::OID_RFC3161_TOKEN,
                                    V_ASN1_OCTET_STRING, TokenBytes);
  EXPECT_EQ(Dbt(Stamped), EFI_SUCCESS);
  EXPECT_EQ(Check(Stamped, CRYPTO_OP_CHECK_DBX_TIME_STAMP, Read("other.der"), {}), EFI_NOT_FOUND);
  EXPECT_EQ(Dbt(Other), EFI_SECURITY_VIOLATION);
  EXPECT_NE(Service.LastFailure().find("single SEQUENCE"), std::string::npos) << Service.LastFailure();
  EXPECT_EQ(Check(Other, CRYPTO_OP_CHECK_DBX_TIME_STAMP, Read("other.der"), {}), EFI_SUCCESS);
  EXPECT_NE(Service.LastUndecidable(), "");
}

// Of several broken time stamps the first one's fault is the one reported. The attributes are
// a SET OF, kept in the order of their encodings, so which comes first is read from the
// signature: a token and a countersignature, each broken its own way.
TEST_F(UnreachedPaths, TheFirstBrokenTimeStampIsTheOneReported) {
  fixtures::TOKEN Elsewhere = By("tsa");
  Elsewhere.CoverOtherValue = true;
  const struct {
    BYTES Sig;
    const char* Token;    // the token's fault
    const char* Counter;  // the countersignature's
  } Cases[] = {
      {fixtures::TimeStamped("osslsigncode-sha256.efi", {By("tsanoeku")}, {By("leaftsa")}), "timeStamping",
       "code signer's key"},
      {fixtures::TimeStamped("osslsigncode-sha256.efi", {Elsewhere}, {By("tsanoeku")}), "imprint", "timeStamping"},
  };
  for (const auto& Case : Cases) {
    fixtures::PKCS7_OWNED P7 = fixtures::Decode(Case.Sig);
    PKCS7_SIGNER_INFO* Info = fixtures::SignerOf(P7.get());
    ASSERT_EQ(sk_X509_ATTRIBUTE_num(Info->unauth_attr), 2);
    char First[64];
    OBJ_obj2txt(First, sizeof(First), X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(Info->unauth_attr, 0)), 1);
    const char* Expected = std::string(First) == fixtures::OID_RFC3161_TOKEN ? Case.Token : Case.Counter;
    EXPECT_EQ(Dbt(Case.Sig), EFI_SECURITY_VIOLATION);
    EXPECT_NE(Service.LastFailure().find(Expected), std::string::npos) << Service.LastFailure() << " / " << Expected;
  }
}

// A certificate carried both by a token and by the signature is one certificate of the time
// stamp's paths: the paths through it reach the root and name it.
TEST_F(UnreachedPaths, ACertificateCarriedTwiceIsOneCertificate) {
  fixtures::TOKEN Below = By("tsa2");
  Below.Carried = {"tsainter"};
  fixtures::PKCS7_OWNED P7 = fixtures::Decode(fixtures::TimeStamped("osslsigncode-sha256.efi", {Below}));
  fixtures::AddCertificate(P7.get(), fixtures::Certificate("tsainter").get());
  const BYTES Twice = fixtures::EncodeWith(i2d_PKCS7, P7.get());
  UINTN Time = 0;
  EXPECT_EQ(Dbt(Twice, &Time), EFI_SUCCESS) << Service.LastFailure();
  EXPECT_EQ(Time, 1700003600u);
  EXPECT_EQ(Check(Twice, CRYPTO_OP_CHECK_DBX_TIME_STAMP, Read("tsainter.der"), {}), EFI_SUCCESS);
  EXPECT_EQ(Service.LastUndecidable(), "");
  EXPECT_EQ(Check(Twice, CRYPTO_OP_CHECK_DBX_TIME_STAMP, Read("other.der"), {}), EFI_NOT_FOUND);
}

// Out of memory inside the service: a "dbx" question catches, "db" and the audit lists fail with
// EFI_OUT_OF_RESOURCES, and nothing is left allocated; the next call works again.
TEST_F(UnreachedPaths, RunningOutOfMemoryInsideTheServiceFailsClosed) {
  const BYTES Sig = Signature("osslsigncode-sha256.efi");
  const BYTES Digest = fixtures::ImageDigest(256);
  Service.FailAllocation(1);
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Read("other.der"), {}), EFI_SUCCESS);
  EXPECT_EQ(Service.LastUndecidable(), "out of memory");
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Read("other.der"), {}), EFI_NOT_FOUND);
  Done(Sig);
  for (size_t Nth : {1u, 2u}) {
    Service.FailAllocation(Nth);
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Read("inter.der"), Digest), EFI_OUT_OF_RESOURCES) << Nth;
    Done(Sig);
  }
  VOID* List = nullptr;
  UINTN Size = 0;
  Service.FailAllocation(2);  // the signature, then the list
  EXPECT_EQ(Op(Sig, CRYPTO_OP_AUDIT_OUTCOME_CERTS, nullptr, &List, &Size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(List, nullptr);
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Read("inter.der"), Digest), EFI_SUCCESS);
  Done(Sig);
}

}  // namespace
