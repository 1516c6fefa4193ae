// Debian's signed shim, GRUB and kernel as they ship: admitted by a "db" holding the
// certificate their signature chains to, refused with that certificate or their SHA-256
// Authenticode digest in "dbx", and refused by an unrelated "db". The certificates are the
// ones the signatures carry (tests/fixtures/debian); the digests and the peers' answers come
// from osslsigncode, pesign and sbverify (tests/fixtures/secureboot/debian-oracles.sh).
#include <sstream>

#include "integration/VerifyScenario.h"

namespace {

using namespace verifyscenario;

inline Bytes OracleFile(std::string_view Name) { return ReadFile(std::string(IMAGEAUTH_DEBIAN_ORACLES "/") += Name); }
std::string Text(const Bytes& B) { return std::string(B.begin(), B.end()); }

// The certificate file (certs/<name>) whose subject CN is Subject, from certs/index.txt.
std::string CertificateNamed(std::string_view Subject) {
  std::istringstream Index(Text(DebianFixture("certs/index.txt")));
  for (std::string Line; std::getline(Index, Line);) {
    auto Tab = Line.find('\t');
    auto Tab2 = Line.find('\t', Tab + 1);
    if (Tab != std::string::npos && Line.substr(Tab + 1, Tab2 - Tab - 1) == Subject) return Line.substr(0, Tab);
  }
  throw std::runtime_error("no carried certificate named " + std::string(Subject));
}
// The exit status the peer tool gave for Image with that certificate as its only anchor.
int PeerAnswer(std::string_view Image, std::string_view Certificate, std::string_view Tool) {
  std::istringstream Peers(Text(OracleFile("peers.txt")));
  std::string I, C, T;
  int Status;
  while (Peers >> I >> C >> T >> Status) {
    if (I == Image && C == Certificate && T == Tool) return Status;
  }
  throw std::runtime_error("no peer answer");
}

struct REAL_ROW {
  const char* Name;
  const char* Image;
  const char* Anchor;  // subject CN of the certificate "db" holds
};
const REAL_ROW REAL_ROWS[] = {
    {"ShimByUefiCa2011", "shimx64", "Microsoft Corporation UEFI CA 2011"},
    {"ShimByUefiCa2023", "shimx64", "Microsoft UEFI CA 2023"},
    {"GrubBySigner", "grubx64", "Debian Secure Boot Signer 2022 - grub2"},
    {"KernelBySigner", "vmlinuz", "Debian Secure Boot Signer 2022 - linux"},
};

class VerifyRealWorld : public VerifyScenario, public ::testing::WithParamInterface<REAL_ROW> {
 protected:
  Bytes Image() const { return DebianFixture(std::string(GetParam().Image) + ".efi"); }
  std::string AnchorFile() const { return CertificateNamed(GetParam().Anchor); }
  Bytes AnchorList() const {
    return SignatureList(EFI_CERT_X509_GUID, {DebianFixture("certs/" + AnchorFile() + ".der")});
  }
  Bytes Sha256Record() const {
    return RecordList(EFI_CERT_SHA256_GUID, FromHex(Text(OracleFile(std::string(GetParam().Image) + ".sha256.hex"))));
  }
};
void PrintTo(const REAL_ROW& Row, std::ostream* Out) { *Out << Row.Name; }

TEST_P(VerifyRealWorld, AdmittedByTheCertificateItChainsTo) {
  SetDb(Join({Fixture("other.esl"), AnchorList()}));
  Boot();
  EXPECT_EQ(Verify(Image()), EFI_SUCCESS);
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(Statistics(),
            std::make_pair(static_cast<uint32_t>(Fixture("other.esl").size() + 28), GetU32(AnchorList(), 24)));
  // sbverify agrees. osslsigncode verify refuses every one of these: shim's table has two
  // entries, which it calls a corrupted table, and for GRUB and the kernel it insists on the
  // signer's issuer ("unable to get local issuer certificate") where firmware takes any
  // certificate of the chain, the signer's own included, as the anchor.
  EXPECT_EQ(PeerAnswer(GetParam().Image, AnchorFile(), "sbverify"), 0);
  EXPECT_NE(PeerAnswer(GetParam().Image, AnchorFile(), "osslsigncode"), 0);
}

TEST_P(VerifyRealWorld, RefusedWithThatCertificateInDbx) {
  SetDb(AnchorList());
  SetDbx(AnchorList());
  Boot();
  EXPECT_EQ(Verify(Image()), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_SIG_FAILED, Sha256Record())});
}

TEST_P(VerifyRealWorld, RefusedWithItsDigestInDbx) {
  SetDb(AnchorList());
  SetDbx(OracleFile(std::string(GetParam().Image) + "-sha256.esl"));
  Boot();
  EXPECT_EQ(Verify(Image()), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_SIG_FOUND, Sha256Record())});
}

TEST_P(VerifyRealWorld, RefusedByAnUnrelatedDb) {
  SetDb(Join({Fixture("root.esl"), Fixture("other.esl")}));
  Boot();
  EXPECT_EQ(Verify(Image()), EFI_ACCESS_DENIED);
  auto Got = Records();
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].Action, ACTION_SIG_NOT_FOUND);
  // The last digest computed: SHA-512, as the crypto service computed it for the driver.
  ASSERT_FALSE(Crypto().HashCalls().empty());
  EXPECT_EQ(Got[0].Signature, RecordList(EFI_CERT_SHA512_GUID, Crypto().HashCalls().back().Digest));
}
INSTANTIATE_TEST_SUITE_P(Debian, VerifyRealWorld, ::testing::ValuesIn(REAL_ROWS),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// shim's first entry chains to the 2011 CA: with that CA in "dbx" the walk stops there, even
// though "db" accepts the second entry's 2023 CA.
class VerifyShim : public VerifyScenario {};
TEST_F(VerifyShim, FirstEntryCaughtStopsBeforeTheAcceptedSecond) {
  SetDb(SignatureList(EFI_CERT_X509_GUID,
                      {DebianFixture("certs/" + CertificateNamed("Microsoft UEFI CA 2023") + ".der")}));
  SetDbx(SignatureList(EFI_CERT_X509_GUID,
                       {DebianFixture("certs/" + CertificateNamed("Microsoft Corporation UEFI CA 2011") + ".der")}));
  Boot();
  EXPECT_EQ(Verify(DebianFixture("shimx64.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Crypto().CallsOf(CRYPTO_OP_DIGEST_ALGORITHM).size(), 1u);
  EXPECT_TRUE(Crypto().CallsOf(CRYPTO_OP_CHECK_DB).empty());
}

}  // namespace
