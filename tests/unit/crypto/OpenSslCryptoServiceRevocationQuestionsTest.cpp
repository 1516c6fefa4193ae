// The revocation questions beyond the signer's own chain: entries typed by their list (never by
// their size), an RSA2048 entry against the signer's key, the "db" or "dbt" certificate that
// accepted (CRYPTO_OP_CHECK_DBX_ANCHOR), the chains of the time stamps
// (CRYPTO_OP_CHECK_DBX_TIME_STAMP), and issuers that may not issue (no CA).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <utility>
#include <vector>

#include "Pkcs7Edit.h"
#include "SigningFixtures.h"

namespace {

using fixtures::BYTES;
using fixtures::ModulusOf;
using fixtures::Read;
using fixtures::Signature;
using fixtures::TbsEntry;

class RevocationQuestions : public fixtures::ServiceTest {
 protected:
  // An entry question with the entry type given explicitly; About is the certificate of
  // CRYPTO_OP_CHECK_DBX_ANCHOR or the image digest of the others.
  EFI_STATUS Ask(const BYTES& Sig, UINT8 Operation, UINT8 Type, const BYTES& Entry, const BYTES& About) {
    VOID* Out = const_cast<uint8_t*>(About.data());
    UINTN OutSize = About.size();
    return OpTyped(Sig, Operation, Type, &Entry, &Out, &OutSize);
  }
};

// The layout comes from the type: the intermediate's SHA-256 certificate digest is caught as
// SHA-256, while the same bytes named as SHA-384 or as a certificate cannot be judged (caught,
// never matched by a guess); a 64-byte entry named SHA-256 is no SHA-256 entry.
TEST_F(RevocationQuestions, EntriesAreReadByTheirTypeNeverBySize) {
  const BYTES Sig = Signature("osslsigncode-sha256.efi");
  const BYTES Inter256 = TbsEntry("inter", 256);
  EXPECT_EQ(Ask(Sig, CRYPTO_OP_CHECK_DBX, CRYPTO_ENTRY_X509_SHA256, Inter256, {}), EFI_SUCCESS);
  EXPECT_EQ(Service.LastUndecidable(), "");
  EXPECT_EQ(Ask(Sig, CRYPTO_OP_CHECK_DBX, CRYPTO_ENTRY_X509_SHA256, TbsEntry("other", 256), {}), EFI_NOT_FOUND);
  for (UINT8 Wrong :
       {CRYPTO_ENTRY_X509, CRYPTO_ENTRY_X509_SHA384, CRYPTO_ENTRY_X509_SHA512, CRYPTO_ENTRY_RSA2048, UINT8{9}}) {
    EXPECT_EQ(Ask(Sig, CRYPTO_OP_CHECK_DBX, Wrong, Inter256, {}), EFI_SUCCESS) << int(Wrong);
    EXPECT_NE(Service.LastUndecidable(), "") << int(Wrong);
    EXPECT_NE(Ask(Sig, CRYPTO_OP_CHECK_DB, Wrong, Inter256, fixtures::ImageDigest(256)), EFI_SUCCESS) << int(Wrong);
  }
  // 64 bytes: a SHA-256 digest and 32 bytes where the 16-byte EFI_TIME should end it.
  BYTES Long = TbsEntry("other", 256);
  Long.resize(64, 0);
  EXPECT_EQ(Ask(Sig, CRYPTO_OP_CHECK_DBX, CRYPTO_ENTRY_X509_SHA256, Long, {}), EFI_SUCCESS);
  EXPECT_NE(Service.LastUndecidable(), "");
  // The same size named SHA-384 is a SHA-384 entry (of an unrelated digest).
  EXPECT_EQ(Ask(Sig, CRYPTO_OP_CHECK_DBX, CRYPTO_ENTRY_X509_SHA384, TbsEntry("other", 384), {}), EFI_NOT_FOUND);
}

// An RSA2048 "dbx" entry catches the signature whose signer has that modulus, and nothing else;
// it never accepts.
TEST_F(RevocationQuestions, AnRsa2048EntryCatchesTheSignersKey) {
  const BYTES Sig = Signature("osslsigncode-sha256.efi");
  EXPECT_EQ(Ask(Sig, CRYPTO_OP_CHECK_DBX, CRYPTO_ENTRY_RSA2048, ModulusOf("leaf"), {}), EFI_SUCCESS);
  EXPECT_EQ(Service.LastUndecidable(), "");
  EXPECT_EQ(Ask(Sig, CRYPTO_OP_CHECK_DBX, CRYPTO_ENTRY_RSA2048, ModulusOf("inter"), {}), EFI_NOT_FOUND);
  EXPECT_EQ(Ask(Sig, CRYPTO_OP_CHECK_DBX, CRYPTO_ENTRY_RSA2048, ModulusOf("other"), {}), EFI_NOT_FOUND);
  EXPECT_NE(Ask(Sig, CRYPTO_OP_CHECK_DB, CRYPTO_ENTRY_RSA2048, ModulusOf("leaf"), fixtures::ImageDigest(256)),
            EFI_SUCCESS);
  // An EC signer has no RSA modulus.
  EXPECT_EQ(Ask(Signature("ec-sha256.efi"), CRYPTO_OP_CHECK_DBX, CRYPTO_ENTRY_RSA2048, ModulusOf("leaf"), {}),
            EFI_NOT_FOUND);
  BYTES Short = ModulusOf("leaf");
  Short.pop_back();
  EXPECT_EQ(Ask(Sig, CRYPTO_OP_CHECK_DBX, CRYPTO_ENTRY_RSA2048, Short, {}), EFI_SUCCESS);
  EXPECT_NE(Service.LastUndecidable(), "");
}

// The accepting certificate is named by itself, by its TBSCertificate digest, or by the CA that
// issued it; not by a certificate it issued, nor by an unrelated one. One that does not parse is
// undecidable, so caught.
TEST_F(RevocationQuestions, TheAcceptingCertificateIsJudgedWithoutTheSignatureCarryingIt) {
  const BYTES Sig = Signature("osslsigncode-sha256.efi");  // leaf + inter, no root
  const BYTES Root = Read("root.der");
  const BYTES Inter = Read("inter.der");
  struct {
    const char* Why;
    UINT8 Type;
    BYTES Entry;
    const BYTES* Anchor;
    EFI_STATUS Expected;
  } const Rows[] = {
      {"the root itself", CRYPTO_ENTRY_X509, Root, &Root, EFI_SUCCESS},
      {"the root's SHA-256 digest", CRYPTO_ENTRY_X509_SHA256, TbsEntry("root", 256), &Root, EFI_SUCCESS},
      {"the root's SHA-384 digest", CRYPTO_ENTRY_X509_SHA384, TbsEntry("root", 384), &Root, EFI_SUCCESS},
      {"the root's SHA-512 digest", CRYPTO_ENTRY_X509_SHA512, TbsEntry("root", 512), &Root, EFI_SUCCESS},
      {"the root issued the intermediate", CRYPTO_ENTRY_X509, Root, &Inter, EFI_SUCCESS},
      {"the intermediate's digest", CRYPTO_ENTRY_X509_SHA256, TbsEntry("inter", 256), &Inter, EFI_SUCCESS},
      {"the intermediate did not issue the root", CRYPTO_ENTRY_X509, Inter, &Root, EFI_NOT_FOUND},
      {"an unrelated digest", CRYPTO_ENTRY_X509_SHA256, TbsEntry("other", 256), &Root, EFI_NOT_FOUND},
      {"an unrelated root", CRYPTO_ENTRY_X509, Read("other.der"), &Root, EFI_NOT_FOUND},
      {"an RSA2048 entry names only the signer", CRYPTO_ENTRY_RSA2048, ModulusOf("inter"), &Inter, EFI_NOT_FOUND},
  };
  for (const auto& Row : Rows) {
    EXPECT_EQ(Ask(Sig, CRYPTO_OP_CHECK_DBX_ANCHOR, Row.Type, Row.Entry, *Row.Anchor), Row.Expected) << Row.Why;
    EXPECT_EQ(Service.LastUndecidable(), "") << Row.Why;
  }
  // The signature's own question does not see the root's digest: that is why the anchor is asked.
  EXPECT_EQ(Ask(Sig, CRYPTO_OP_CHECK_DBX, CRYPTO_ENTRY_X509_SHA256, TbsEntry("root", 256), {}), EFI_NOT_FOUND);
  BYTES Cut(Root.begin(), Root.end() - 1);
  EXPECT_EQ(Ask(Sig, CRYPTO_OP_CHECK_DBX_ANCHOR, CRYPTO_ENTRY_X509_SHA256, TbsEntry("other", 256), Cut), EFI_SUCCESS);
  EXPECT_NE(Service.LastUndecidable(), "");
  EXPECT_EQ(Ask(Sig, CRYPTO_OP_CHECK_DBX_ANCHOR, CRYPTO_ENTRY_X509_SHA256, TbsEntry("other", 256), {}), EFI_SUCCESS);
}

// A time stamp's chain: its signer, its issuer (by certificate or digest) are named; the code
// signer's chain and unrelated certificates are not; a signature without time stamp has none.
TEST_F(RevocationQuestions, TheTimeStampChainIsAskedAboutApart) {
  const BYTES Stamped = Signature("timestamped.efi");
  struct {
    const char* Why;
    UINT8 Type;
    BYTES Entry;
    EFI_STATUS Expected;
  } const Rows[] = {
      {"the TSA", CRYPTO_ENTRY_X509, Read("tsa.der"), EFI_SUCCESS},
      {"the TSA's digest", CRYPTO_ENTRY_X509_SHA256, TbsEntry("tsa", 256), EFI_SUCCESS},
      {"the TSA's SHA-512 digest", CRYPTO_ENTRY_X509_SHA512, TbsEntry("tsa", 512), EFI_SUCCESS},
      {"the TSA root issued the TSA", CRYPTO_ENTRY_X509, Read("tsaroot.der"), EFI_SUCCESS},
      {"the code signer is no part of the time stamp's chain", CRYPTO_ENTRY_X509_SHA256, TbsEntry("leaf", 256),
       EFI_NOT_FOUND},
      {"the code signer's root neither", CRYPTO_ENTRY_X509, Read("root.der"), EFI_NOT_FOUND},
      {"an unrelated root", CRYPTO_ENTRY_X509, Read("other.der"), EFI_NOT_FOUND},
  };
  for (const auto& Row : Rows) {
    EXPECT_EQ(Ask(Stamped, CRYPTO_OP_CHECK_DBX_TIME_STAMP, Row.Type, Row.Entry, {}), Row.Expected) << Row.Why;
    EXPECT_EQ(Service.LastUndecidable(), "") << Row.Why;
  }
  // A TSA below an intermediate the token carries: the root is reached through it.
  const BYTES Deeper = Signature("tsa-intermediate.efi");
  EXPECT_EQ(Ask(Deeper, CRYPTO_OP_CHECK_DBX_TIME_STAMP, CRYPTO_ENTRY_X509, Read("tsaroot.der"), {}), EFI_SUCCESS);
  EXPECT_EQ(Service.LastUndecidable(), "");
  EXPECT_EQ(Ask(Deeper, CRYPTO_OP_CHECK_DBX_TIME_STAMP, CRYPTO_ENTRY_X509, Read("root.der"), {}), EFI_NOT_FOUND);
  EXPECT_EQ(
      Ask(Signature("osslsigncode-sha256.efi"), CRYPTO_OP_CHECK_DBX_TIME_STAMP, CRYPTO_ENTRY_X509, Read("tsa.der"), {}),
      EFI_NOT_FOUND);
}

// Path validation's rule on issuers: leafissued is signed by the code-signing leaf (cA FALSE), so
// nothing above the leaf accepts it and the leaf's link leaves "dbx" in doubt (caught); the
// signer itself in "db" still accepts, as a "db" leaf always does. Its control, issued the same
// way by the intermediate (a CA), reaches the root.
TEST_F(RevocationQuestions, AnIssuerThatIsNoCaCarriesNoTrust) {
  const BYTES Digest = fixtures::ImageDigest(256);
  const BYTES Sig = Signature("leaf-issued.efi");
  for (const char* Above : {"root.der", "inter.der", "leaf.der"}) {
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Read(Above), Digest), EFI_SECURITY_VIOLATION) << Above;
    EXPECT_NE(Service.LastUndecidable().find("not a CA"), std::string::npos) << Service.LastUndecidable();
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Read(Above), {}), EFI_SUCCESS) << Above;
  }
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Read("leafissued.der"), Digest), EFI_SUCCESS) << Service.LastFailure();
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Read("other.der"), {}), EFI_NOT_FOUND);
  // The leaf signing an image itself is fine.
  EXPECT_EQ(Check(Signature("osslsigncode-sha256.efi"), CRYPTO_OP_CHECK_DB, Read("leaf.der"), Digest), EFI_SUCCESS);
  EXPECT_EQ(Check(Signature("sha256-link.efi"), CRYPTO_OP_CHECK_DB, Read("root.der"), Digest), EFI_SUCCESS);
}

}  // namespace

namespace {

using fixtures::KEY_OWNED;
using fixtures::X509_OWNED;

// A certificate for Subject's key, issued by Issuer (null: self-signed) with the given
// extensions (openssl configuration values by NID).
X509_OWNED Issue(const char* Name, EVP_PKEY* Key, X509* Issuer, EVP_PKEY* IssuerKey,
                 const std::vector<std::pair<int, const char*>>& Extensions) {
  X509_OWNED Out(X509_new());
  X509_set_version(Out.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(Out.get()), 7);
  X509_NAME* Subject = X509_get_subject_name(Out.get());
  X509_NAME_add_entry_by_txt(Subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(Name), -1, -1, 0);
  X509_set_issuer_name(Out.get(), Issuer ? X509_get_subject_name(Issuer) : Subject);
  X509_gmtime_adj(X509_getm_notBefore(Out.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(Out.get()), 3600);
  X509_set_pubkey(Out.get(), Key);
  X509V3_CTX Context;
  X509V3_set_ctx(&Context, Issuer ? Issuer : Out.get(), Out.get(), nullptr, nullptr, 0);
  for (auto [Nid, Value] : Extensions) {
    X509_EXTENSION* Extension = X509V3_EXT_conf_nid(nullptr, &Context, Nid, Value);
    if (Extension == nullptr || X509_add_ext(Out.get(), Extension, -1) != 1) throw std::runtime_error("extension");
    X509_EXTENSION_free(Extension);
  }
  if (X509_sign(Out.get(), IssuerKey ? IssuerKey : Key, EVP_sha256()) <= 0) throw std::runtime_error("sign");
  return Out;
}

// Each rule on its own: an issuer carrying basicConstraints must say cA TRUE, one carrying
// keyUsage must allow keyCertSign; one carrying neither issues. Asked as "does the issuer name
// the certificate it issued" (CRYPTO_OP_CHECK_DBX_ANCHOR): a link that carries no trust leaves
// the question in doubt instead of answering it.
TEST_F(RevocationQuestions, EachIssuerRuleHoldsOnItsOwn) {
  KEY_OWNED IssuerKey(EVP_RSA_gen(2048));
  KEY_OWNED SubjectKey(EVP_RSA_gen(2048));
  ASSERT_TRUE(IssuerKey && SubjectKey);
  const struct {
    const char* Why;
    std::vector<std::pair<int, const char*>> Extensions;
    bool Issues;
  } Rows[] = {
      {"cA TRUE and keyCertSign", {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "keyCertSign"}}, true},
      {"cA TRUE, no keyUsage", {{NID_basic_constraints, "critical,CA:TRUE"}}, true},
      {"keyCertSign, no basicConstraints", {{NID_key_usage, "keyCertSign,digitalSignature"}}, true},
      {"no extensions", {}, true},
      {"cA FALSE although keyCertSign", {{NID_basic_constraints, "CA:FALSE"}, {NID_key_usage, "keyCertSign"}}, false},
      {"cA TRUE but keyUsage without keyCertSign",
       {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "digitalSignature"}},
       false},
  };
  const BYTES Sig = Signature("osslsigncode-sha256.efi");
  for (const auto& Row : Rows) {
    X509_OWNED Issuer = Issue("imageauth Test Issuer", IssuerKey.get(), nullptr, nullptr, Row.Extensions);
    X509_OWNED Subject = Issue("imageauth Test Subject", SubjectKey.get(), Issuer.get(), IssuerKey.get(), {});
    const BYTES IssuerDer = fixtures::EncodeWith(i2d_X509, Issuer.get());
    const BYTES SubjectDer = fixtures::EncodeWith(i2d_X509, Subject.get());
    EXPECT_EQ(Ask(Sig, CRYPTO_OP_CHECK_DBX_ANCHOR, CRYPTO_ENTRY_X509, IssuerDer, SubjectDer), EFI_SUCCESS) << Row.Why;
    EXPECT_EQ(Service.LastUndecidable().empty(), Row.Issues) << Row.Why << ": " << Service.LastUndecidable();
    // The issuer itself, as the accepting certificate, is named by its own entry whatever it is.
    EXPECT_EQ(Ask(Sig, CRYPTO_OP_CHECK_DBX_ANCHOR, CRYPTO_ENTRY_X509, IssuerDer, IssuerDer), EFI_SUCCESS) << Row.Why;
    EXPECT_EQ(Service.LastUndecidable(), "") << Row.Why;
  }
}

}  // namespace
