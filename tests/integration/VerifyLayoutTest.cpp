// The handler over image layouts other than the small PE32+ application: a PE32 image (its
// security directory at another offset), a PE32+ image whose digest takes all 27 ranges, and
// a TE image, which the header reader accepts but which has no PE signature. The images and
// their Authenticode digests (osslsigncode extract-data) come from tests/fixtures/images.
#include <sstream>

#include "integration/VerifyScenario.h"

namespace {

using namespace verifyscenario;

Bytes ImageFixture(std::string_view Name) { return ReadFile(std::string(IMAGEAUTH_IMAGE_FIXTURES "/") += Name); }
// The digest osslsigncode extract-data gave for File, from oracles.txt.
Bytes OracleDigest(std::string_view File, std::string_view Algorithm) {
  Bytes Text = ImageFixture("oracles.txt");
  std::istringstream Lines(std::string(Text.begin(), Text.end()));
  std::string F, Tool, A, Hex;
  while (Lines >> F >> Tool >> A >> Hex) {
    if (F == File && Tool == "extract-data" && A == Algorithm) return FromHex(Hex);
  }
  throw std::runtime_error("no oracle digest");
}
Bytes SigningRoot() { return SignatureList(EFI_CERT_X509_GUID, {ReadFile(IMAGEAUTH_SIGNING_FIXTURES "/root.der")}); }

struct LAYOUT_ROW {
  const char* Name;
  const char* Image;
};
const LAYOUT_ROW LAYOUT_ROWS[] = {
    {"Pe32", "app32-sha256.efi"},
    {"TwentySevenRanges", "sections24-sha256.efi"},
};
class VerifyLayout : public VerifyScenario, public ::testing::WithParamInterface<LAYOUT_ROW> {};
void PrintTo(const LAYOUT_ROW& Row, std::ostream* Out) { *Out << Row.Name; }

TEST_P(VerifyLayout, AdmittedByItsRoot) {
  SetDb(SigningRoot());
  Boot();
  EXPECT_EQ(Verify(ImageFixture(GetParam().Image)), EFI_SUCCESS);
  EXPECT_TRUE(Records().empty());
}

// Refused without "db": the record's list is the peer's SHA-512 digest of the image.
TEST_P(VerifyLayout, RefusedWithThePeersDigest) {
  Boot();
  EXPECT_EQ(Verify(ImageFixture(GetParam().Image)), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(),
            std::vector{Refusal(ACTION_SIG_NOT_FOUND,
                                RecordList(EFI_CERT_SHA512_GUID, OracleDigest(GetParam().Image, "sha512")))});
}

// The peer's SHA-384 digest in "dbx" catches it after "db" accepted.
TEST_P(VerifyLayout, CaughtByItsSha384InDbx) {
  SetDb(SigningRoot());
  Bytes Sha384 = OracleDigest(GetParam().Image, "sha384");
  SetDbx(SignatureList(EFI_CERT_SHA384_GUID, {Sha384}));
  Boot();
  EXPECT_EQ(Verify(ImageFixture(GetParam().Image)), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_SIG_FOUND, RecordList(EFI_CERT_SHA384_GUID, Sha384))});
}
INSTANTIATE_TEST_SUITE_P(Images, VerifyLayout, ::testing::ValuesIn(LAYOUT_ROWS),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A TE image passes the header reader but has no PE signature: refused untested, no list.
class VerifyTe : public VerifyScenario {};
TEST_F(VerifyTe, TeImageIsRefusedUntested) {
  SetDb(SigningRoot());
  Boot();
  EXPECT_EQ(Verify(ImageFixture("aligned64.te")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_UNTESTED)});
  EXPECT_TRUE(Crypto().HashCalls().empty());
}

// An image the header reader refuses (a Machine it does not take) is refused untested, no list,
// nothing hashed; the same image as it was is admitted by its digest in "db".
TEST_F(VerifyTe, AnImageTheHeaderReaderRefusesIsRefusedUntested) {
  SetDb(Fixture("image-sha256.esl"));
  Boot();
  Bytes Image = Fixture("image.efi");
  PutU16(Image, PeOffset(Image) + 4, 0x1234);
  EXPECT_EQ(Verify(Image), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_UNTESTED)});
  EXPECT_TRUE(Crypto().HashCalls().empty());
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_SUCCESS);
}

// With 4 data directories the security entry is not one of them: the image is unsigned (action
// 0, its SHA-512 digest recorded), and its signature is never looked at. The optional header is
// cut to those 4 directories and the section table moved up behind it, so the 8 bytes where a
// fifth directory would lie are the first section's name.
class VerifyDataDirectories : public VerifyScenario {};
TEST_F(VerifyDataDirectories, FourDataDirectoriesMakeAnUnsignedImage) {
  SetDb(Fixture("root.esl"));
  Boot();
  Bytes Image = Fixture("sha256.efi");
  const size_t Pe = PeOffset(Image);
  const size_t Sections = GetU16(Image, Pe + 6);
  ASSERT_EQ(GetU16(Image, Pe + 20), 240u);
  std::memmove(&Image[Pe + 24 + 144], &Image[Pe + 24 + 240], Sections * 40);
  std::memset(&Image[Pe + 24 + 144 + Sections * 40], 0, 96);
  PutU16(Image, Pe + 20, 144);
  PutU32(Image, Pe + 132, 4);
  ASSERT_NE(GetU32(Image, Pe + 172), 0u) << "a non-zero Size where the fifth directory would be";
  EXPECT_EQ(Verify(Image), EFI_ACCESS_DENIED);
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0].Action, ACTION_UNTESTED);
  EXPECT_EQ(Records()[0].Signature.size(), 44u + 64u);
  EXPECT_TRUE(Crypto().CallsOf(CRYPTO_OP_DIGEST_ALGORITHM).empty());
}

// A PE image without a DOS header (its PE header at offset 0, moved there with its section
// table; the sections stay where they were) is hashed from offset 0: refused unsigned with its
// digest recorded, after a request for an image that has a DOS header.
TEST_F(VerifyDataDirectories, APeImageWithoutADosHeaderIsHashedFromOffsetZero) {
  SetDb(Fixture("root.esl"));
  Boot();
  Bytes Image = Fixture("image.efi");
  const size_t Pe = PeOffset(Image);
  const size_t Headers = 24 + GetU16(Image, Pe + 20) + GetU16(Image, Pe + 6) * 40;
  std::memmove(&Image[0], &Image[Pe], Headers);
  std::memset(&Image[Headers], 0, Pe);
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS) << "the control: an image with its DOS header";
  EXPECT_EQ(Verify(Image), EFI_ACCESS_DENIED);
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0].Action, ACTION_UNTESTED);
  EXPECT_EQ(Records()[0].Signature.size(), 44u + 64u) << "its SHA-512 digest, as for any unsigned image";
}

}  // namespace
