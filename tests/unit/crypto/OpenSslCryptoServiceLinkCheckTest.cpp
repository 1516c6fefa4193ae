// One link of a chain where OpenSSL's answer alone does not tell what was found: an issuer under
// the right name with another key (RSA and EC), a certificate that names its signature algorithm
// twice and differently, the first of several doubts on one chain, a certificate of the same
// length as a chain certificate that is another, errors the caller left on OpenSSL's error queue,
// and the queue each question leaves behind.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Pkcs7Edit.h"
#include "SigningFixtures.h"

namespace {

using fixtures::BYTES;
using fixtures::Read;
using fixtures::Signature;

// A self-signed certificate under the subject of fixture Name, with Key (a fresh EC key when none).
fixtures::X509_OWNED NamedLike(const std::string& Name, EVP_PKEY* Key = nullptr) {
  return fixtures::SelfSignedNamedLike(Name, 4343, Key);
}

BYTES Der(X509* Certificate) { return fixtures::EncodeWith(i2d_X509, Certificate); }

// The first signature of Image with Certificate carried as well.
BYTES Carrying(const std::string& Image, X509* Certificate) {
  return fixtures::Edited(
      Image, [&](PKCS7* P7, PKCS7_SIGNER_INFO*) { fixtures::AddCertificate(P7, Certificate); }, "leaf", false);
}

// The first signature of Image with Certificate carried before all others.
BYTES CarryingFirst(const std::string& Image, X509* Certificate) {
  return fixtures::Edited(
      Image,
      [&](PKCS7* P7, PKCS7_SIGNER_INFO*) {
        fixtures::Require(X509_up_ref(Certificate) == 1 && sk_X509_insert(P7->d.sign->cert, Certificate, 0) > 0,
                          "carrying a certificate first");
      },
      "leaf", false);
}

// The first signature of osslsigncode-sha256.efi carrying the signer's certificate alone.
BYTES LeafOnly() {
  fixtures::X509_OWNED Leaf = fixtures::Certificate("leaf");
  return fixtures::Edited(
      "osslsigncode-sha256.efi",
      [&](PKCS7* P7, PKCS7_SIGNER_INFO*) {
        STACK_OF(X509)* Certificates = P7->d.sign->cert;
        for (int I = sk_X509_num(Certificates) - 1; I >= 0; I--) {
          if (X509_cmp(sk_X509_value(Certificates, I), Leaf.get()) != 0) X509_free(sk_X509_delete(Certificates, I));
        }
        fixtures::Require(sk_X509_num(Certificates) == 1, "the signer alone");
      },
      "leaf", false);
}

// Bytes with the last occurrence of From (which must exist) replaced by To, of the same length.
BYTES ReplaceLast(BYTES Bytes, const BYTES& From, const BYTES& To) {
  auto It = std::find_end(Bytes.begin(), Bytes.end(), From.begin(), From.end());
  fixtures::Require(It != Bytes.end() && From.size() == To.size(), "pattern to replace");
  std::copy(To.begin(), To.end(), It);
  return Bytes;
}

BYTES Text(const std::string& S) { return BYTES(S.begin(), S.end()); }

const BYTES SHA256_WITH_RSA = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
const BYTES SHA384_WITH_RSA = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C};

class LinkCheck : public fixtures::ServiceTest {
 protected:
  EFI_STATUS Db(const BYTES& Sig, const BYTES& Entry) {
    return Check(Sig, CRYPTO_OP_CHECK_DB, Entry, fixtures::ImageDigest(256));
  }
  EFI_STATUS Dbx(const BYTES& Sig, const BYTES& Entry) { return Check(Sig, CRYPTO_OP_CHECK_DBX, Entry, {}); }
  // The outcome list's certificates, or the status when there is none.
  std::vector<BYTES> Outcome(const BYTES& Sig, EFI_STATUS* Status) {
    VOID* List = nullptr;
    UINTN Size = 0;
    *Status = Op(Sig, CRYPTO_OP_AUDIT_OUTCOME_CERTS, nullptr, &List, &Size);
    std::vector<BYTES> Out;
    if (*Status != EFI_SUCCESS) {
      EXPECT_EQ(List, nullptr);
      return Out;
    }
    const auto* Bytes = static_cast<const uint8_t*>(List);
    for (size_t I = 0; I < Bytes[0]; I++) {
      CERT_ADDRESS_ITEM Item;
      std::memcpy(&Item, Bytes + CERT_ADDRESS_LIST_HEADER_SIZE + I * sizeof(Item), sizeof(Item));
      const auto* Cert = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(Item.Address));
      Out.emplace_back(Cert, Cert + Item.Length);
    }
    EXPECT_EQ(Platform.BootServices()->FreePool(List), EFI_SUCCESS);
    return Out;
  }
};

// A certificate under the issuer's name whose key did not sign the link issues nothing, for an
// RSA issuer (the RSA code reports the mismatch) and an EC one (it reports nothing of its own):
// "dbx" does not catch it and nothing doubtful is noted, "db" does not accept it, and carried in
// the signature it neither cuts the signer's chain short nor joins it. The real issuer does.
TEST_F(LinkCheck, AnIssuerUnderTheRightNameWithAnotherKeyIssuesNothing) {
  const fixtures::X509_OWNED EcImpostor = NamedLike("ecroot");
  const fixtures::X509_OWNED RsaImpostor = fixtures::Certificate("impostor");
  struct ROW {
    const char* Image;
    X509* Impostor;
    const char* Root;
    std::vector<const char*> Chain;
  } Rows[] = {
      {"osslsigncode-sha256.efi", RsaImpostor.get(), "root.der", {"leaf.der", "inter.der"}},
      {"ec-sha256.efi", EcImpostor.get(), "ecroot.der", {"ecleaf.der", "ecinter.der"}},
  };
  for (const ROW& Row : Rows) {
    SCOPED_TRACE(Row.Image);
    const BYTES Sig = Signature(Row.Image);
    const BYTES Impostor = Der(Row.Impostor);
    EXPECT_EQ(Dbx(Sig, Impostor), EFI_NOT_FOUND) << Service.LastFailure();
    EXPECT_EQ(Service.LastUndecidable(), "");
    EXPECT_EQ(Db(Sig, Impostor), EFI_NOT_FOUND) << Service.LastFailure();
    EXPECT_EQ(Dbx(Sig, Read(Row.Root)), EFI_SUCCESS);
    EXPECT_EQ(Service.LastUndecidable(), "");
    EXPECT_EQ(Db(Sig, Read(Row.Root)), EFI_SUCCESS) << Service.LastFailure();

    std::vector<BYTES> Chain;
    for (const char* Name : Row.Chain) Chain.push_back(Read(Name));
    EFI_STATUS Status = EFI_SUCCESS;
    EXPECT_EQ(Outcome(Sig, &Status), Chain);
    EXPECT_EQ(Status, EFI_SUCCESS);
    const BYTES WithImpostor = Carrying(Row.Image, Row.Impostor);
    EXPECT_EQ(Outcome(WithImpostor, &Status), Chain);
    EXPECT_EQ(Status, EFI_SUCCESS) << Service.LastFailure();
    EXPECT_EQ(Dbx(WithImpostor, Impostor), EFI_NOT_FOUND) << Service.LastFailure();
    EXPECT_EQ(Db(WithImpostor, Read(Row.Root)), EFI_SUCCESS) << Service.LastFailure();
  }
}

// A signer certificate whose outer signature algorithm (SHA-384) is not the one its
// TBSCertificate names (SHA-256): OpenSSL answers 0 with no reason, so whether the intermediate
// issued it cannot be checked. "dbx" catches through the root as doubtful, "db" does not accept,
// and an unrelated root is still not caught; the unedited signature is judged plainly.
TEST_F(LinkCheck, ASignerNamingTwoSignatureAlgorithmsCannotBeLinked) {
  const BYTES Leaf = Read("leaf.der");
  const BYTES Edited = ReplaceLast(Leaf, SHA256_WITH_RSA, SHA384_WITH_RSA);
  ASSERT_NE(std::search(Edited.begin(), Edited.end(), SHA256_WITH_RSA.begin(), SHA256_WITH_RSA.end()), Edited.end())
      << "the TBSCertificate still names SHA-256";
  const BYTES Sound = Signature("osslsigncode-sha256.efi");
  const BYTES Sig = fixtures::Replace(Sound, Leaf, Edited);

  EXPECT_EQ(Dbx(Sound, Read("root.der")), EFI_SUCCESS);
  EXPECT_EQ(Service.LastUndecidable(), "");
  EXPECT_EQ(Db(Sound, Read("root.der")), EFI_SUCCESS) << Service.LastFailure();

  EXPECT_EQ(Dbx(Sig, Read("root.der")), EFI_SUCCESS);
  EXPECT_NE(Service.LastUndecidable(), "");
  EXPECT_EQ(Db(Sig, Read("root.der")), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Service.LastRefusal().Kind, host::REFUSAL::LINK_UNCHECKED) << Service.LastFailure();
  EXPECT_EQ(Dbx(Sig, Read("other.der")), EFI_NOT_FOUND) << Service.LastFailure();
}

// Of several doubts on one chain the first met is the one reported: in md5-link.efi the
// intermediate issued the signer over MD5, and is itself on the chain only through that link.
// The root, which issued the intermediate soundly, is doubtful only for the weak link below it.
TEST_F(LinkCheck, TheFirstDoubtOfAChainIsTheOneReported) {
  const BYTES Sig = Signature("md5-link.efi");
  const std::string Weak = "the entry issued a chain certificate over MD5, MD4 or MD2";
  const std::string Beyond =
      "the entry is reached only through a link signed over MD5, MD4 or MD2, one whose issuer is not a CA, or one "
      "that cannot be checked";
  EXPECT_EQ(Dbx(Sig, Read("inter.der")), EFI_SUCCESS);
  EXPECT_EQ(Service.LastUndecidable(), Weak);
  EXPECT_EQ(Service.LastRefusal().Kind, host::REFUSAL::WEAK_LINK_DIGEST);
  EXPECT_EQ(Dbx(Sig, Read("root.der")), EFI_SUCCESS);
  EXPECT_EQ(Service.LastUndecidable(), Beyond);
  EXPECT_EQ(Dbx(Sig, Read("other.der")), EFI_NOT_FOUND);
  EXPECT_EQ(Service.LastUndecidable(), "");
}

// An entry of exactly the length of a chain certificate but with one letter of its name changed
// is another certificate: neither "db" nor "dbx" finds it, while the certificate itself is found.
TEST_F(LinkCheck, ACertificateOfTheSameLengthIsNotTheSameCertificate) {
  struct ROW {
    const char* Image;
    const char* Certificate;
    const char* Name;
  } Rows[] = {
      {"osslsigncode-sha256.efi", "inter.der", "Test Intermediate CA"},
      {"ec-sha256.efi", "ecinter.der", "Test EC Intermediate CA"},
  };
  for (const ROW& Row : Rows) {
    SCOPED_TRACE(Row.Certificate);
    const BYTES Sig = Signature(Row.Image);
    const BYTES Certificate = Read(Row.Certificate);
    std::string Renamed = Row.Name;
    Renamed.back() = 'B';
    const BYTES Other = fixtures::Replace(Certificate, Text(Row.Name), Text(Renamed));
    ASSERT_EQ(Other.size(), Certificate.size());
    ASSERT_NE(Other, Certificate);
    EXPECT_EQ(Db(Sig, Other), EFI_NOT_FOUND) << Service.LastFailure();
    EXPECT_EQ(Dbx(Sig, Other), EFI_NOT_FOUND) << Service.LastFailure();
    EXPECT_EQ(Service.LastUndecidable(), "");
    EXPECT_EQ(Db(Sig, Certificate), EFI_SUCCESS) << Service.LastFailure();
    EXPECT_EQ(Dbx(Sig, Certificate), EFI_SUCCESS);
  }
}

// The certificate-digest entry ("dbx" style, SHA-256) of a certificate's TBSCertificate.
BYTES TbsDigestEntry(X509* Certificate) {
  unsigned char* Tbs = nullptr;
  const int Size = i2d_re_X509_tbs(Certificate, &Tbs);
  fixtures::Require(Size > 0, "encoding a TBSCertificate");
  BYTES Entry = fixtures::Sha256(BYTES(Tbs, Tbs + Size));
  OPENSSL_free(Tbs);
  Entry.resize(Entry.size() + 16);  // the revocation time: zero
  return Entry;
}

// What a host program left on OpenSSL's error queue (a plain error and an out-of-memory one) is
// not taken for the service's own: every answer, from a service that reads the signature and the
// entry afresh, is the one given on an empty queue, a link whose key does not match included, also
// when it is the first one the service checks.
TEST_F(LinkCheck, ErrorsTheCallerLeftOnOpenSslsQueueChangeNoAnswer) {
  const BYTES Rsa = Signature("osslsigncode-sha256.efi");
  const BYTES Ec = Signature("ec-sha256.efi");
  const BYTES EcImpostor = Der(NamedLike("ecroot").get());
  // Under the intermediate's name with the impostor's RSA key, carried first: the first link the
  // service checks is one whose key does not match. A digest entry is read without OpenSSL.
  const fixtures::X509_OWNED FakeInter = NamedLike("inter", fixtures::Key("impostor").get());
  const BYTES FakeFirst = CarryingFirst("osslsigncode-sha256.efi", FakeInter.get());
  struct ROW {
    const char* What;
    const BYTES& Sig;
    UINT8 Operation;
    BYTES Entry;
    EFI_STATUS Expected;
  } Rows[] = {
      {"dbx, RSA key under the root's name", Rsa, CRYPTO_OP_CHECK_DBX, Read("impostor.der"), EFI_NOT_FOUND},
      {"db, RSA key under the root's name", Rsa, CRYPTO_OP_CHECK_DB, Read("impostor.der"), EFI_NOT_FOUND},
      {"dbx, EC key under the root's name", Ec, CRYPTO_OP_CHECK_DBX, EcImpostor, EFI_NOT_FOUND},
      {"db, EC key under the root's name", Ec, CRYPTO_OP_CHECK_DB, EcImpostor, EFI_NOT_FOUND},
      {"dbx, the RSA root", Rsa, CRYPTO_OP_CHECK_DBX, Read("root.der"), EFI_SUCCESS},
      {"db, the EC root", Ec, CRYPTO_OP_CHECK_DB, Read("ecroot.der"), EFI_SUCCESS},
      {"dbx, the digest of another key under the intermediate's name, carried first", FakeFirst, CRYPTO_OP_CHECK_DBX,
       TbsDigestEntry(FakeInter.get()), EFI_NOT_FOUND},
      {"dbx, the intermediate's digest, another key under its name carried first", FakeFirst, CRYPTO_OP_CHECK_DBX,
       fixtures::TbsEntry("inter", 256), EFI_SUCCESS},
  };
  for (const ROW& Row : Rows) {
    for (int Left : {0, 1, 2}) {
      SCOPED_TRACE(std::string(Row.What) + ", errors left: " + std::to_string(Left));
      host::CryptoService Fresh(Platform.BootServices());
      CRYPTO_SERVICE_PROTOCOL* P = Fresh.Protocol();
      const BYTES Digest = Row.Operation == CRYPTO_OP_CHECK_DB ? fixtures::ImageDigest(256) : BYTES{};
      VOID* Out = const_cast<uint8_t*>(Digest.data());
      UINTN OutSize = Digest.size();
      ERR_clear_error();
      if (Left >= 1) ERR_raise(ERR_LIB_USER, 1);
      if (Left >= 2) ERR_raise(ERR_LIB_USER, ERR_R_MALLOC_FAILURE);
      EXPECT_EQ(P->SignatureOperation(P, Row.Sig.data(), Row.Sig.size(), Row.Entry.data(), Row.Entry.size(), &Out,
                                      &OutSize, Row.Operation, CryptoEntryOptions(EntryTypeOf(&Row.Entry))),
                Row.Expected)
          << Fresh.LastFailure();
      EXPECT_EQ(Fresh.LastUndecidable(), "");
    }
  }
  ERR_clear_error();
}

// Each question leaves OpenSSL's error queue empty, also where a check reported errors on the way
// and the answer does not say so: a link whose check fails with an error, an issuer whose key
// cannot be read, an issuer whose extensions do not parse, each the last link the question looks at.
TEST_F(LinkCheck, EveryQuestionLeavesOpenSslsQueueEmpty) {
  const BYTES Alone = LeafOnly();
  const BYTES Inter = Read("inter.der");
  // The intermediate with an EC key: checking the signer's RSA signature fails with an error.
  fixtures::X509_OWNED EcInter = NamedLike("inter");
  // The intermediate with a key algorithm nobody knows (1.2.840.113549.1.1.99).
  const BYTES RsaEncryption = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  BYTES Unknown = RsaEncryption;
  Unknown.back() = 0x63;
  // The intermediate with its basicConstraints' cA an INTEGER: its extensions do not parse.
  const BYTES CaTrue = {0x30, 0x03, 0x01, 0x01, 0xFF};
  const BYTES CaInteger = {0x30, 0x03, 0x02, 0x01, 0xFF};
  struct ROW {
    const char* What;
    BYTES Entry;
    EFI_STATUS Expected;
    bool Doubtful;
  } Rows[] = {
      {"the intermediate", Inter, EFI_SUCCESS, false},
      {"an EC key under the intermediate's name", Der(EcInter.get()), EFI_SUCCESS, true},
      {"the intermediate with an unreadable key", fixtures::Replace(Inter, RsaEncryption, Unknown), EFI_SUCCESS, true},
      {"the intermediate with extensions that do not parse", ReplaceLast(Inter, CaTrue, CaInteger), EFI_SUCCESS, true},
      {"an unrelated root", Read("other.der"), EFI_NOT_FOUND, false},
  };
  for (const ROW& Row : Rows) {
    SCOPED_TRACE(Row.What);
    ERR_clear_error();
    EXPECT_EQ(Dbx(Alone, Row.Entry), Row.Expected) << Service.LastFailure();
    EXPECT_EQ(Service.LastUndecidable() != "", Row.Doubtful) << Service.LastUndecidable();
    EXPECT_EQ(ERR_peek_error(), 0u) << ERR_error_string(ERR_peek_error(), nullptr);
    Done(Alone);
  }
  ERR_clear_error();
}

}  // namespace
