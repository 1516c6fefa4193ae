// The Authenticode digest: against the Authenticode tools on every fixture image (real OpenSSL
// hashing through the crypto service), and, with a recording HashRanges, the exact byte ranges
// for the edge cases of the range rules.
#include "verify/ImageDigest.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/crypto/OpenSslCryptoService.h"
#include "support/PeTestSupport.h"

namespace {

using pe_test::Bytes;
using pe_test::Get16;
using pe_test::Get32;
using pe_test::PeFields;
using pe_test::Put16;
using pe_test::Put32;
using Range = std::pair<uint64_t, uint64_t>;  // file offset, length

std::string Hex(const uint8_t* Data, size_t Size) {
  std::string Out;
  char Byte[3];
  for (size_t I = 0; I < Size; I++) {
    std::snprintf(Byte, sizeof(Byte), "%02x", Data[I]);
    Out += Byte;
  }
  return Out;
}

UINT32 IndexOf(const std::string& Algorithm) {
  if (Algorithm == "sha1") return DIGEST_INDEX_SHA1;
  if (Algorithm == "sha256") return DIGEST_INDEX_SHA256;
  if (Algorithm == "sha384") return DIGEST_INDEX_SHA384;
  if (Algorithm == "sha512") return DIGEST_INDEX_SHA512;
  return DIGEST_INDEX_NONE;
}

// The signature of the first certificate table entry (a WIN_CERTIFICATE with PKCS_SIGNED_DATA).
Bytes FirstSignature(const Bytes& Image) {
  PeFields F(Image);
  uint32_t Offset = Get32(Image, F.Directory(4));
  uint32_t Length = Get32(Image, Offset);
  return Bytes(Image.begin() + Offset + 8, Image.begin() + Offset + Length);
}

class DigestTest : public ::testing::Test, public pe_test::ImageTest {
 protected:
  // The digest with the real crypto service, or "" when ComputeImageDigest refuses.
  std::string Digest(const Bytes& Image, UINT32 Index) {
    CryptoService = Real_.Protocol();
    Use(Image);
    if (!ComputeImageDigest(Index)) return "";
    return Hex(VerifyImageState.Digest, VerifyImageState.DigestSize);
  }
  host::CryptoService Real_{Platform().BootServices()};
};

// --- Differential: the tools ---------------------------------------------------------------

struct ORACLE {
  std::string File, Tool, Algorithm, Digest;
};

std::vector<ORACLE> LoadOracles() {
  std::ifstream In(pe_test::FixtureDir() + "/oracles.txt");
  std::vector<ORACLE> Rows;
  ORACLE Row;
  while (In >> Row.File >> Row.Tool >> Row.Algorithm >> Row.Digest) Rows.push_back(Row);
  return Rows;
}

std::vector<std::string> EfiFixtures() {
  std::vector<std::string> Names;
  if (DIR* Dir = opendir(pe_test::FixtureDir().c_str())) {
    while (dirent* Entry = readdir(Dir)) {
      std::string Name = Entry->d_name;
      if (Name.size() > 4 && Name.substr(Name.size() - 4) == ".efi") Names.push_back(Name);
    }
    closedir(Dir);
  }
  return Names;
}

// Which tool is trusted for what:
//  - pesign -h hashes the file exactly as it is: trusted for every file and algorithm.
//  - osslsigncode verify: "Current" is the digest the signature carries (what the signer
//    hashed), "Calculated" its own; both trusted on the files it accepts (it writes no line for
//    the two-entry tables it rejects).
//  - hash-to-efi-sig-list and osslsigncode extract-data zero-pad a file whose size is not a
//    multiple of 8 before hashing. Trusted for sizes that are multiples of 8; for the others
//    their answer must be our digest of the padded file (and differ from the file's own).
//  - hash-to-efi-sig-list exits 0 with an all-zero digest when it fails: never trusted.
//  - osslsigncode ignores a certificate table that does not end the file and hashes the file
//    as unsigned (the table included); the rule here (and pesign, hash-to-efi-sig-list) takes
//    the table to be the last CertSize bytes of the file. For a file with bytes after its
//    table, osslsigncode's answer must be our digest of the file with an empty security entry.
TEST_F(DigestTest, EqualsTheAuthenticodeToolsOnEveryFixtureImage) {
  std::vector<ORACLE> Oracles = LoadOracles();
  ASSERT_GE(Oracles.size(), 150u) << "oracles.txt from make-images.sh";
  std::map<std::string, int> TrustedAgreements;
  std::map<std::string, std::string> SignatureAlgorithm;
  std::map<std::string, bool> EfitoolsAgrees;
  for (const ORACLE& O : Oracles) {
    SCOPED_TRACE(O.File + " " + O.Tool + " " + O.Algorithm);
    Bytes Image = pe_test::Load(O.File);
    UINT32 Index = IndexOf(O.Algorithm);
    ASSERT_NE(Index, DIGEST_INDEX_NONE);
    std::string Ours = Digest(Image, Index);
    ASSERT_FALSE(Ours.empty());
    bool PadsFirst = O.Tool == "hash-to-esl" || O.Tool == "extract-data";
    if (O.Tool == "hash-to-esl" && O.Digest.find_first_not_of('0') == std::string::npos) {
      ADD_FAILURE() << "hash-to-efi-sig-list gave no digest";
      continue;
    }
    bool Osslsigncode = O.Tool == "extract-data" || O.Tool.rfind("verify-", 0) == 0;
    PeFields F(Image);
    uint64_t TableStart = Get32(Image, F.Directory(4)), TableSize = Get32(Image, F.Directory(4) + 4);
    if (Osslsigncode && TableSize != 0 && TableStart + TableSize < Image.size()) {
      Bytes Unsigned = Image;
      Put32(Unsigned, F.Directory(4) + 4, 0);
      EXPECT_EQ(Digest(Unsigned, Index), O.Digest) << "the tool hashed the table as data";
      EXPECT_NE(Ours, O.Digest);
      continue;
    }
    if (PadsFirst && Image.size() % 8 != 0) {
      Bytes Padded = Image;
      Padded.resize((Image.size() + 7) / 8 * 8, 0);
      EXPECT_EQ(Digest(Padded, Index), O.Digest) << "the tool hashed the zero-padded file";
      EXPECT_NE(Ours, O.Digest);
      if (O.Tool == "hash-to-esl") EfitoolsAgrees[O.File] = Digest(Padded, Index) == O.Digest;
      continue;
    }
    EXPECT_EQ(Ours, O.Digest);
    if (O.Tool == "hash-to-esl") EfitoolsAgrees[O.File] = Ours == O.Digest;
    TrustedAgreements[O.File]++;
    if (O.Tool == "verify-signed") SignatureAlgorithm[O.File] = O.Algorithm;
  }
  std::vector<std::string> Files = EfiFixtures();
  ASSERT_GE(Files.size(), 20u);
  for (const std::string& File : Files) {
    EXPECT_GE(TrustedAgreements[File], 2) << File;
    EXPECT_TRUE(EfitoolsAgrees[File]) << File << ": hash-to-efi-sig-list must have a list for every image";
    // osslsigncode verify refuses only two-entry tables and tables that do not end the file.
    Bytes Image = pe_test::Load(File);
    PeFields F(Image);
    uint64_t TableStart = Get32(Image, F.Directory(4)), TableSize = Get32(Image, F.Directory(4) + 4);
    bool Signed = TableSize != 0;
    bool VerifyRefuses = File == "signing-two-entries.efi" || TableStart + TableSize != Image.size();
    if (Signed && !VerifyRefuses) {
      EXPECT_FALSE(SignatureAlgorithm[File].empty()) << File << ": osslsigncode verify must report its digest";
    }
  }
  // The signatures made with each algorithm were compared in that algorithm.
  EXPECT_EQ(SignatureAlgorithm["app64-sha1.efi"], "sha1");
  EXPECT_EQ(SignatureAlgorithm["app64-sha384.efi"], "sha384");
  EXPECT_EQ(SignatureAlgorithm["app64-sha512.efi"], "sha512");
  EXPECT_EQ(SignatureAlgorithm["sections24-sha256.efi"], "sha256");
  EXPECT_EQ(SignatureAlgorithm["driver64-sbsign.efi"], "sha256");
}

TEST_F(DigestTest, SignatureChoosesItsAlgorithmThroughTheCryptoService) {
  std::map<std::string, std::string> Carried;
  for (const ORACLE& O : LoadOracles())
    if (O.Tool == "verify-signed") Carried[O.File] = O.Digest;
  struct {
    const char* File;
    UINT32 Index;
    UINT64 Size;
    const EFI_GUID* Type;
  } Rows[] = {
      {"app64-sha1.efi", DIGEST_INDEX_SHA1, 20, &EFI_CERT_SHA1_GUID},
      {"app64-sha256.efi", DIGEST_INDEX_SHA256, 32, &EFI_CERT_SHA256_GUID},
      {"app64-sha384.efi", DIGEST_INDEX_SHA384, 48, &EFI_CERT_SHA384_GUID},
      {"app64-sha512.efi", DIGEST_INDEX_SHA512, 64, &EFI_CERT_SHA512_GUID},
  };
  CryptoService = Real_.Protocol();
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.File);
    Bytes Image = pe_test::Load(Row.File);
    Bytes Signature = FirstSignature(Image);
    Use(Image);
    ASSERT_EQ(SelectDigestFromSignature(Signature.data(), Signature.size()), EFI_SUCCESS) << Real_.LastFailure();
    EXPECT_EQ(VerifyImageState.DigestIndex, Row.Index);
    EXPECT_EQ(VerifyImageState.DigestSize, Row.Size);
    EXPECT_TRUE(VerifyImageState.DigestCertType == *Row.Type);
    EXPECT_EQ(Hex(VerifyImageState.Digest, Row.Size), Carried[Row.File]);
  }
}

// --- Ranges: a recording HashRanges --------------------------------------------------------

struct RECORDER {
  std::vector<Range> Ranges;
  int HashCalls = 0;
  EFI_STATUS HashResult = EFI_SUCCESS;
  const EFI_GUID* Algorithm = nullptr;
  // SignatureOperation
  int SignatureCalls = 0;
  UINT8 Operation = 0xFF;
  UINT32 Options = 0;
  bool NoTrustedData = false;
  UINTN OutSizeIn = 99;
  EFI_STATUS SignatureResult = EFI_SUCCESS;
  UINT8 AlgorithmByte = 0;
};
RECORDER* gRecorder = nullptr;

EFI_STATUS EFIAPI RecordHashRanges(CRYPTO_SERVICE_PROTOCOL*, const EFI_GUID* Algorithm, UINTN Count,
                                   const VOID* const* Starts, const UINTN* Lengths, UINT8* Digest) {
  RECORDER* R = gRecorder;
  R->HashCalls++;
  R->Algorithm = Algorithm;
  R->Ranges.clear();
  for (UINTN I = 0; I < Count; I++)
    R->Ranges.push_back({static_cast<const uint8_t*>(Starts[I]) - VerifyImageState.ImageBuffer, Lengths[I]});
  Digest[0] = 0xD1;
  return R->HashResult;
}

EFI_STATUS EFIAPI RecordSignatureOperation(CRYPTO_SERVICE_PROTOCOL*, const UINT8*, UINTN, const UINT8* Trusted,
                                           UINTN TrustedSize, VOID** Out, UINTN* OutSize, UINT8 Operation,
                                           UINT32 Options) {
  RECORDER* R = gRecorder;
  R->SignatureCalls++;
  R->Operation = Operation;
  R->Options = Options;
  R->NoTrustedData = Trusted == nullptr && TrustedSize == 0;
  R->OutSizeIn = *OutSize;
  *static_cast<UINT8*>(*Out) = R->AlgorithmByte;
  return R->SignatureResult;
}

class RangeTest : public DigestTest {
 protected:
  RangeTest() {
    gRecorder = &Recorder_;
    CryptoService = &Protocol_;
  }
  ~RangeTest() override { gRecorder = nullptr; }
  // The ranges ComputeImageDigest hands to HashRanges, or nothing when it refuses.
  bool Ranges(const Bytes& Image, std::vector<Range>* Out, UINT32 Index = DIGEST_INDEX_SHA256) {
    CryptoService = &Protocol_;
    Recorder_.Ranges.clear();
    Recorder_.HashCalls = 0;
    Use(Image);
    bool Result = ComputeImageDigest(Index);
    *Out = Recorder_.Ranges;
    return Result;
  }
  // The header ranges of the Authenticode rule: all but CheckSum and the certificate entry.
  static std::vector<Range> HeaderRanges(const Bytes& Image) {
    PeFields F(Image);
    size_t CheckSum = F.CheckSum(), Security = F.SecurityDirectory(), Headers = Get32(Image, F.SizeOfHeaders());
    return {{0, CheckSum}, {CheckSum + 4, Security - CheckSum - 4}, {Security + 8, Headers - Security - 8}};
  }
  static Range SectionRange(const Bytes& Image, uint32_t Index) {
    size_t S = PeFields(Image).Section(Index);
    return {Get32(Image, S + PeFields::PointerToRawData), Get32(Image, S + PeFields::SizeOfRawData)};
  }
  RECORDER Recorder_;
  CRYPTO_SERVICE_PROTOCOL Protocol_{nullptr, RecordSignatureOperation, RecordHashRanges};
};

TEST_F(RangeTest, TwentySevenRangesHashAndATwentyEighthFails) {
  for (const char* Name : {"sections24.efi", "sections24-sha256.efi"}) {
    SCOPED_TRACE(Name);
    Bytes Image = pe_test::Load(Name);
    std::vector<Range> Got;
    ASSERT_TRUE(Ranges(Image, &Got));
    ASSERT_EQ(Got.size(), 27u);
    EXPECT_EQ(Recorder_.HashCalls, 1);
    EXPECT_EQ(Recorder_.Algorithm, &EFI_HASH_ALGORITHM_SHA256_GUID);
    std::vector<Range> Header = HeaderRanges(Image);
    EXPECT_EQ(std::vector<Range>(Got.begin(), Got.begin() + 3), Header);
    // lld lays sections out in table order, so sorted order is table order here.
    for (uint32_t I = 0; I < 24; I++) EXPECT_EQ(Got[3 + I], SectionRange(Image, I)) << "section " << I;
  }
  Bytes Trailing = pe_test::Load("sections24.efi");
  Trailing.insert(Trailing.end(), 8, 0x5A);
  std::vector<Range> Got;
  EXPECT_FALSE(Ranges(Trailing, &Got));
  EXPECT_EQ(Recorder_.HashCalls, 0);
  EXPECT_EQ(VerifyImageState.DigestIndex, DIGEST_INDEX_SHA256) << "a failed digest still counts as started";
  EXPECT_EQ(VerifyImageState.DigestSize, 32u);
}

// The room for section ranges is what the header ranges leave: 25 sections with raw data fit
// beside two header ranges (no security entry), not beside three. The 25th section covers the
// signed image's certificate table, so no trailing range is needed in either case.
TEST_F(RangeTest, SectionRoomDependsOnTheHeaderRanges) {
  auto WithTwentyFifthSection = [](Bytes Image, uint32_t Directories) {
    PeFields Before(Image);
    uint32_t TableStart = Get32(Image, Before.Directory(4)), TableSize = Get32(Image, Before.Directory(4) + 4);
    if (Directories < 16) pe_test::KeepDirectories(Image, Directories);
    PeFields F(Image);
    size_t Added = F.Section(F.Sections);
    EXPECT_LE(Added + 40, Get32(Image, F.SizeOfHeaders())) << "room for one more section header";
    Put32(Image, Added + PeFields::SizeOfRawData, TableSize);
    Put32(Image, Added + PeFields::PointerToRawData, TableStart);
    Put16(Image, F.NumberOfSections(), F.Sections + 1);
    return Image;
  };
  Bytes Signed = pe_test::Load("sections24-sha256.efi");
  std::vector<Range> Got;
  Bytes TwoHeaderRanges = WithTwentyFifthSection(Signed, 4);
  ASSERT_TRUE(Ranges(TwoHeaderRanges, &Got));
  ASSERT_EQ(Got.size(), 27u);
  PeFields F(Signed);
  EXPECT_EQ(Got.back(), Range(Get32(Signed, F.Directory(4)), Get32(Signed, F.Directory(4) + 4)));
  for (uint32_t I = 0; I < 24; I++) EXPECT_EQ(Got[2 + I], SectionRange(TwoHeaderRanges, I)) << "section " << I;

  EXPECT_FALSE(Ranges(WithTwentyFifthSection(Signed, 16), &Got));
  EXPECT_EQ(Recorder_.HashCalls, 0);
}

TEST_F(RangeTest, SectionsSortByPointerToRawDataAndEqualKeysKeepFileOrder) {
  Bytes Image = pe_test::Load("app64.efi");  // .text 0x400, .rdata 0x600, .data 0x800, .reloc
  PeFields F(Image);
  ASSERT_EQ(F.Sections, 4u);
  Range Text = SectionRange(Image, 0), Rdata = SectionRange(Image, 1), Data = SectionRange(Image, 2);
  ASSERT_LT(Rdata.first, Data.first);
  // .text moves onto .data's raw data, shortened so the two ranges differ: it now sorts after
  // .rdata, and before .data (file order).
  Text.second /= 2;
  Put32(Image, F.Section(0) + PeFields::PointerToRawData, static_cast<uint32_t>(Data.first));
  Put32(Image, F.Section(0) + PeFields::SizeOfRawData, static_cast<uint32_t>(Text.second));
  std::vector<Range> Got;
  ASSERT_TRUE(Ranges(Image, &Got));
  // The bytes no longer covered by .text count as trailing data: an eighth range.
  ASSERT_EQ(Got.size(), 8u);
  EXPECT_EQ(Got[3], Rdata);
  EXPECT_EQ(Got[4], Range(Data.first, Text.second));
  EXPECT_EQ(Got[5], Data);
  EXPECT_EQ(Got[6], SectionRange(Image, 3));
}

TEST_F(RangeTest, ZeroSizeSectionAddsNoRange) {
  Bytes Image = pe_test::Load("driver64.efi");  // .text, .rdata, .data (no raw data), .reloc
  PeFields F(Image);
  ASSERT_EQ(F.Sections, 4u);
  ASSERT_EQ(SectionRange(Image, 2).second, 0u);
  std::vector<Range> Got;
  ASSERT_TRUE(Ranges(Image, &Got));
  std::vector<Range> Expected = HeaderRanges(Image);
  for (uint32_t I : {0u, 1u, 3u}) Expected.push_back(SectionRange(Image, I));
  EXPECT_EQ(Got, Expected);
}

TEST_F(RangeTest, TrailingDataIsHashedUpToTheCertificateTable) {
  Bytes Image = pe_test::Load("app64-trail16-sha256.efi");
  PeFields F(Image);
  uint64_t SectionsEnd = Get32(Image, F.SizeOfHeaders());
  for (uint32_t I = 0; I < F.Sections; I++) SectionsEnd += SectionRange(Image, I).second;
  uint32_t CertSize = Get32(Image, F.Directory(4) + 4);
  ASSERT_EQ(Image.size() - CertSize, SectionsEnd + 16);
  std::vector<Range> Got;
  ASSERT_TRUE(Ranges(Image, &Got));
  ASSERT_EQ(Got.size(), 3u + 4u + 1u);
  EXPECT_EQ(Got.back(), Range(SectionsEnd, 16));

  // A certificate table larger than what follows the hashed bytes cannot be at the end.
  Bytes TooLarge = Image;
  Put32(TooLarge, F.Directory(4) + 4, static_cast<uint32_t>(Image.size() - SectionsEnd + 1));
  EXPECT_FALSE(Ranges(TooLarge, &Got));
  EXPECT_EQ(Recorder_.HashCalls, 0);
  // Exactly the rest: no trailing range at all.
  Bytes Exact = Image;
  Put32(Exact, F.Directory(4) + 4, static_cast<uint32_t>(Image.size() - SectionsEnd));
  ASSERT_TRUE(Ranges(Exact, &Got));
  EXPECT_EQ(Got.size(), 7u);
  // An image without trailing bytes gets no trailing range whatever CertSize says.
  Bytes Plain = pe_test::Load("app64.efi");
  Put32(Plain, PeFields(Plain).Directory(4) + 4, 0x100000);
  ASSERT_TRUE(Ranges(Plain, &Got));
  EXPECT_EQ(Got.size(), 7u);
}

TEST_F(RangeTest, WithoutASecurityEntryTheWholeRestIsHashed) {
  Bytes Image = pe_test::Load("app64-trail16-sha256.efi");
  pe_test::KeepDirectories(Image, 4);
  PeFields F(Image);
  uint64_t SectionsEnd = Get32(Image, F.SizeOfHeaders());
  for (uint32_t I = 0; I < F.Sections; I++) SectionsEnd += SectionRange(Image, I).second;
  std::vector<Range> Got;
  ASSERT_TRUE(Ranges(Image, &Got));
  ASSERT_EQ(Got.size(), 2u + 4u + 1u);
  size_t CheckSum = F.CheckSum();
  EXPECT_EQ(Got[0], Range(0, CheckSum));
  EXPECT_EQ(Got[1], Range(CheckSum + 4, Get32(Image, F.SizeOfHeaders()) - CheckSum - 4));
  EXPECT_EQ(Got.back(), Range(SectionsEnd, Image.size() - SectionsEnd)) << "the signature is data here";
}

TEST_F(RangeTest, PeLayoutFollowsMagicExceptForMachine0x0200) {
  Bytes Image = pe_test::Load("app64.efi");
  PeFields F(Image);
  std::vector<Range> Plus, Got;
  ASSERT_TRUE(Ranges(Image, &Plus));
  Bytes Ia64 = Image;
  Put16(Ia64, F.Optional, 0x10B);
  Put16(Ia64, F.Machine(), 0x0200);
  ASSERT_TRUE(Ranges(Ia64, &Got));
  EXPECT_EQ(Got, Plus) << "PE32 magic on machine 0x0200 keeps the PE32+ positions";
  Bytes Pe32 = Image;
  Put16(Pe32, F.Optional, 0x10B);
  Put32(Pe32, F.Nt + PE32_NUMBER_OF_RVA_AND_SIZES_OFFSET, 16);
  ASSERT_TRUE(Ranges(Pe32, &Got));
  EXPECT_EQ(Got[1].first + Got[1].second, F.Nt + PE32_SECURITY_DIRECTORY_OFFSET) << "PE32 security entry";
  Bytes Unknown = Image;
  Put16(Unknown, F.Optional, 0x10C);
  EXPECT_FALSE(Ranges(Unknown, &Got));
}

TEST_F(RangeTest, RefusalsNeverHashOutOfBounds) {
  struct {
    const char* Name;
    std::function<void(Bytes&)> Mutate;
  } Rows[] = {
      // 0xFFFFFF00 + 0x200 is 0x100 in 32 bits.
      {"section end wraps in 32 bits",
       [](Bytes& B) { Put32(B, PeFields(B).Section(0) + PeFields::PointerToRawData, 0xFFFFFF00); }},
      {"section past the end",
       [](Bytes& B) {
         PeFields F(B);
         Put32(B, F.Section(2) + PeFields::SizeOfRawData, 0x400);
       }},
      {"sections hash more bytes than the file has",
       [](Bytes& B) {
         PeFields F(B);
         for (uint32_t I = 0; I < F.Sections; I++) Put32(B, F.Section(I) + PeFields::PointerToRawData, 0x400);
         Put32(B, F.Section(0) + PeFields::SizeOfRawData, 0x600);
       }},
      {"section table larger than the file", [](Bytes& B) { Put16(B, PeFields(B).NumberOfSections(), 0xFFFF); }},
      {"section headers run past the end", [](Bytes& B) { Put16(B, PeFields(B).NumberOfSections(), 60); }},
      {"SizeOfHeaders past the end", [](Bytes& B) { Put32(B, PeFields(B).SizeOfHeaders(), 0x10000); }},
      // No section adds to the bytes hashed, so only SizeOfHeaders itself can tell.
      {"SizeOfHeaders past the end, no section with raw data",
       [](Bytes& B) {
         PeFields F(B);
         for (uint32_t I = 0; I < F.Sections; I++) Put32(B, F.Section(I) + PeFields::SizeOfRawData, 0);
         Put32(B, F.SizeOfHeaders(), static_cast<uint32_t>(B.size() + 1));
       }},
      {"SizeOfHeaders inside the security entry", [](Bytes& B) { Put32(B, PeFields(B).SizeOfHeaders(), 0x100); }},
      {"SizeOfHeaders at the end of CheckSum, no security entry",
       [](Bytes& B) {
         PeFields F(B);
         Put32(B, F.NumberOfRvaAndSizes(), 4);
         Put32(B, F.SizeOfHeaders(), static_cast<uint32_t>(F.CheckSum() + 4));
       }},
      // The second section header is cut short; the first has no raw data.
      {"a section header cut by the end of the file",
       [](Bytes& B) {
         PeFields F(B);
         Put32(B, F.Section(0) + PeFields::SizeOfRawData, 0);
         Put16(B, F.NumberOfSections(), 2);
         B.resize(F.Section(1) + 20);
         Put32(B, F.SizeOfHeaders(), static_cast<uint32_t>(B.size()));
       }},
      {"PE header past the end", [](Bytes& B) { Put32(B, 0x3C, static_cast<uint32_t>(B.size() - 100)); }},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    Bytes Image = pe_test::Load("app64.efi");
    Row.Mutate(Image);
    Image.shrink_to_fit();
    std::vector<Range> Got;
    EXPECT_FALSE(Ranges(Image, &Got));
    EXPECT_EQ(Recorder_.HashCalls, 0);
  }
}

// 65535 section headers with raw data: the first that finds no room left refuses, before any
// more is sorted (an image of 2.6 MB hashes nothing and takes no time).
TEST_F(RangeTest, TheMostSectionsAreRefusedAtTheFirstWithoutRoom) {
  Bytes Image = pe_test::Load("app64.efi");
  PeFields F(Image);
  Image.resize(F.SectionTable);
  for (uint32_t I = 0; I < 0xFFFF; I++) {
    Bytes Header(40, 0);
    Put32(Header, PeFields::SizeOfRawData, 1);
    Put32(Header, PeFields::PointerToRawData, 0x400 + I);
    Image.insert(Image.end(), Header.begin(), Header.end());
  }
  Put16(Image, F.NumberOfSections(), 0xFFFF);
  std::vector<Range> Got;
  EXPECT_FALSE(Ranges(Image, &Got));
  EXPECT_EQ(Recorder_.HashCalls, 0);
}

// DeferImageDigest takes an index of the table only; any other clears the pending digest and
// leaves the current one's size and type. A digest set before is never left behind.
TEST_F(RangeTest, DeferringTakesOnlyAnIndexOfTheTable) {
  Bytes Image = pe_test::Load("app64.efi");
  Use(Image);
  const UINT8 Earlier[64] = {0xEE, 0xEE, 0xEE};
  for (UINT32 Index : {DIGEST_INDEX_NONE, DIGEST_INDEX_COUNT, DIGEST_INDEX_COUNT + 1}) {
    SCOPED_TRACE(Index);
    SetImageDigest(DIGEST_INDEX_SHA512, Earlier);
    DeferImageDigest(DIGEST_INDEX_SHA384);
    EXPECT_TRUE(ImageDigestPending());
    EXPECT_EQ(VerifyImageState.DigestIndex, DIGEST_INDEX_SHA384);
    EXPECT_EQ(VerifyImageState.DigestSize, 48u);
    EXPECT_EQ(Bytes(VerifyImageState.Digest, VerifyImageState.Digest + 64), Bytes(64, 0)) << "no earlier digest";
    DeferImageDigest(Index);
    EXPECT_FALSE(ImageDigestPending()) << "the pending digest is dropped";
    EXPECT_EQ(VerifyImageState.DigestIndex, DIGEST_INDEX_SHA384);
    SetImageDigest(DIGEST_INDEX_SHA512, Earlier);
    DeferImageDigest(Index);
    EXPECT_FALSE(ImageDigestPending());
    EXPECT_EQ(VerifyImageState.DigestIndex, DIGEST_INDEX_SHA512);
    EXPECT_EQ(VerifyImageState.DigestSize, 64u);
    EXPECT_EQ(Bytes(VerifyImageState.Digest, VerifyImageState.Digest + 64), Bytes(64, 0));
    EXPECT_TRUE(EnsureImageDigest()) << "nothing pending to compute";
    EXPECT_EQ(Recorder_.HashCalls, 0);
  }
}

// The digest reads no header byte after the PE32+ certificate table entry: app64's headers cut
// right after it (with four directories, no sections and SizeOfHeaders at the end of the file)
// still hash, one byte fewer does not.
TEST_F(RangeTest, HeadersNeedOnlyTheBytesUpToTheCertificateTableEntry) {
  Bytes Image = pe_test::Load("app64.efi");
  PeFields F(Image);
  Image.resize(F.Nt + 176);
  Put32(Image, F.NumberOfRvaAndSizes(), 4);
  Put16(Image, F.NumberOfSections(), 0);
  Put32(Image, F.SizeOfHeaders(), static_cast<uint32_t>(Image.size()));
  Image.shrink_to_fit();
  std::vector<Range> Got;
  ASSERT_TRUE(Ranges(Image, &Got));
  EXPECT_EQ(Got, (std::vector<Range>{{0, F.CheckSum()}, {F.CheckSum() + 4, Image.size() - F.CheckSum() - 4}}));
  Bytes Short(Image.begin(), Image.end() - 1);
  Put32(Short, F.SizeOfHeaders(), static_cast<uint32_t>(Short.size()));
  Short.shrink_to_fit();
  EXPECT_FALSE(Ranges(Short, &Got));
  EXPECT_EQ(Recorder_.HashCalls, 0);
}

TEST_F(RangeTest, IndexAndHashFailures) {
  Bytes Image = pe_test::Load("app64.efi");
  std::vector<Range> Got;
  ASSERT_TRUE(Ranges(Image, &Got, DIGEST_INDEX_SHA384));
  EXPECT_EQ(Recorder_.Algorithm, &EFI_HASH_ALGORITHM_SHA384_GUID);
  EXPECT_EQ(VerifyImageState.Digest[0], 0xD1);
  EXPECT_FALSE(Ranges(Image, &Got, DIGEST_INDEX_NONE));
  EXPECT_EQ(Recorder_.HashCalls, 0);
  EXPECT_EQ(VerifyImageState.DigestIndex, DIGEST_INDEX_SHA384) << "index 4 changes nothing but the digest";
  EXPECT_EQ(VerifyImageState.DigestSize, 48u);
  EXPECT_EQ(VerifyImageState.Digest[0], 0);
  EXPECT_FALSE(Ranges(Image, &Got, DIGEST_INDEX_COUNT));
  EXPECT_EQ(Recorder_.HashCalls, 0);
  EXPECT_EQ(VerifyImageState.DigestIndex, DIGEST_INDEX_SHA384) << "an index past the table changes nothing either";
  EXPECT_EQ(VerifyImageState.DigestSize, 48u);
  Recorder_.HashResult = EFI_DEVICE_ERROR;
  EXPECT_FALSE(Ranges(Image, &Got, DIGEST_INDEX_SHA1));
  EXPECT_EQ(Recorder_.HashCalls, 1);
  CryptoService = nullptr;
  Use(Image);
  EXPECT_FALSE(ComputeImageDigest(DIGEST_INDEX_SHA256));
}

TEST_F(RangeTest, SelectDigestFromSignatureMapsTheServicesAnswer) {
  Bytes Image = pe_test::Load("app64.efi");
  const UINT8 Signature[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  struct {
    const char* Name;
    EFI_STATUS Service;
    UINT8 Byte;
    EFI_STATUS Hash;
    EFI_STATUS Expected;
    int HashCalls;
  } Rows[] = {
      {"SHA-384", EFI_SUCCESS, 2, EFI_SUCCESS, EFI_SUCCESS, 1},
      {"a warning passes through", 4 /* EFI_WARN_BUFFER_TOO_SMALL */, 0, EFI_SUCCESS, 4, 1},
      {"service error unchanged", EFI_SECURITY_VIOLATION, 1, EFI_SUCCESS, EFI_SECURITY_VIOLATION, 0},
      {"unknown algorithm", EFI_SUCCESS, 4, EFI_SUCCESS, EFI_UNSUPPORTED, 0},
      {"digest fails", EFI_SUCCESS, 3, EFI_DEVICE_ERROR, EFI_SECURITY_VIOLATION, 1},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    Recorder_ = RECORDER{};
    Recorder_.SignatureResult = Row.Service;
    Recorder_.AlgorithmByte = Row.Byte;
    Recorder_.HashResult = Row.Hash;
    Use(Image);
    EXPECT_EQ(SelectDigestFromSignature(Signature, sizeof(Signature)), Row.Expected);
    EXPECT_EQ(Recorder_.SignatureCalls, 1);
    EXPECT_EQ(Recorder_.Operation, CRYPTO_OP_DIGEST_ALGORITHM);
    EXPECT_EQ(Recorder_.Options, 1u);
    EXPECT_TRUE(Recorder_.NoTrustedData);
    EXPECT_EQ(Recorder_.OutSizeIn, 0u);
    EXPECT_EQ(Recorder_.HashCalls, Row.HashCalls);
  }
  CryptoService = nullptr;
  EXPECT_EQ(SelectDigestFromSignature(Signature, sizeof(Signature)), EFI_UNSUPPORTED);
}

// Indexes outside the algorithm table name no digest: nothing is computed or deferred, and a
// digest handed in under such an index is not taken.
TEST_F(RangeTest, IndexesOutsideTheTableNameNoDigest) {
  Bytes Image = pe_test::Load("app64.efi");
  std::vector<Range> Got;
  ASSERT_TRUE(Ranges(Image, &Got, DIGEST_INDEX_SHA384));
  for (UINT32 Index : {DIGEST_INDEX_COUNT, DIGEST_INDEX_COUNT + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(Index);
    EXPECT_FALSE(Ranges(Image, &Got, Index));
    EXPECT_EQ(Recorder_.HashCalls, 0);
    EXPECT_EQ(VerifyImageState.DigestIndex, DIGEST_INDEX_SHA384);
    EXPECT_EQ(VerifyImageState.DigestSize, 48u);
  }
  const UINT8 Handed[MAX_DIGEST_SIZE] = {0xAA, 0xBB, 0xCC};
  for (UINT32 Index : {DIGEST_INDEX_NONE, DIGEST_INDEX_COUNT}) {
    SCOPED_TRACE(Index);
    DeferImageDigest(DIGEST_INDEX_SHA256);
    DeferImageDigest(Index);
    EXPECT_FALSE(ImageDigestPending()) << "nothing left to compute";
    SetImageDigest(Index, Handed);
    EXPECT_FALSE(ImageDigestPending());
    EXPECT_EQ(VerifyImageState.Digest[0], 0) << "the digest handed in is not taken";
    EXPECT_EQ(VerifyImageState.DigestIndex, DIGEST_INDEX_SHA256);
  }
  SetImageDigest(DIGEST_INDEX_SHA1, Handed);
  EXPECT_FALSE(ImageDigestPending());
  EXPECT_EQ(VerifyImageState.DigestSize, 20u);
  EXPECT_EQ(VerifyImageState.Digest[2], 0xCC) << "the control: a table index takes it";
  DeferImageDigest(DIGEST_INDEX_SHA224);
  EXPECT_TRUE(ImageDigestPending());
  EXPECT_EQ(VerifyImageState.DigestSize, 28u);
}

// A service without the member a step needs answers like no service: no digest, no algorithm.
TEST_F(RangeTest, AServiceWithoutTheMemberAStepNeedsGivesNothing) {
  Bytes Image = pe_test::Load("app64.efi");
  const UINT8 Signature[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  std::vector<Range> Got;
  Protocol_.HashRanges = nullptr;
  EXPECT_FALSE(Ranges(Image, &Got, DIGEST_INDEX_SHA256));
  Protocol_.HashRanges = RecordHashRanges;
  Protocol_.SignatureOperation = nullptr;
  Recorder_.AlgorithmByte = 1;
  Use(Image);
  EXPECT_EQ(SelectDigestFromSignature(Signature, sizeof(Signature)), EFI_UNSUPPORTED);
  EXPECT_EQ(Recorder_.SignatureCalls, 0);
  EXPECT_EQ(Recorder_.HashCalls, 0);
  Protocol_.SignatureOperation = RecordSignatureOperation;
  EXPECT_EQ(SelectDigestFromSignature(Signature, sizeof(Signature)), EFI_SUCCESS) << "the control";
  EXPECT_EQ(Recorder_.HashCalls, 1);
}

TEST_F(DigestTest, BuildSignatureListMakesOneEntryList) {
  uint8_t Data[48];
  for (size_t I = 0; I < sizeof(Data); I++) Data[I] = static_cast<uint8_t>(I + 1);
  EFI_SIGNATURE_LIST* List = reinterpret_cast<EFI_SIGNATURE_LIST*>(1);
  UINTN Size = 0;
  ASSERT_EQ(BuildSignatureList(Data, sizeof(Data), &EFI_CERT_SHA384_GUID, &List, &Size), EFI_SUCCESS);
  ASSERT_NE(List, nullptr);
  EXPECT_EQ(Size, 92u);
  EXPECT_TRUE(List->SignatureType == EFI_CERT_SHA384_GUID);
  EXPECT_EQ(List->SignatureListSize, 92u);
  EXPECT_EQ(List->SignatureHeaderSize, 0u);
  EXPECT_EQ(List->SignatureSize, 64u);
  const uint8_t* Raw = reinterpret_cast<const uint8_t*>(List);
  EXPECT_EQ(Bytes(Raw + 28, Raw + 44), Bytes(16, 0)) << "all-zero owner";
  EXPECT_EQ(Bytes(Raw + 44, Raw + 92), Bytes(Data, Data + 48));
  EXPECT_TRUE(Platform().IsLivePool(List));
  gBootServices->FreePool(List);

  ASSERT_EQ(BuildSignatureList(nullptr, 0, &EFI_CERT_SHA256_GUID, &List, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 44u);
  EXPECT_EQ(List->SignatureSize, 16u);
  gBootServices->FreePool(List);

  Platform().FailAllocation(1);
  EXPECT_EQ(BuildSignatureList(Data, sizeof(Data), &EFI_CERT_SHA256_GUID, &List, &Size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(List, nullptr);
  EXPECT_EQ(BuildSignatureList(Data, 0xFFFFFFFF, &EFI_CERT_SHA256_GUID, &List, &Size), EFI_INVALID_PARAMETER)
      << "a list whose size does not fit its 32-bit field";
  EXPECT_EQ(BuildSignatureList(nullptr, 5, &EFI_CERT_SHA256_GUID, &List, &Size), EFI_INVALID_PARAMETER)
      << "bytes without a buffer";
  EXPECT_EQ(List, nullptr);
  EXPECT_EQ(BuildSignatureList(Data, sizeof(Data), nullptr, &List, &Size), EFI_INVALID_PARAMETER) << "no type";
  EXPECT_EQ(BuildSignatureList(Data, sizeof(Data), &EFI_CERT_SHA256_GUID, nullptr, &Size), EFI_INVALID_PARAMETER)
      << "no place for the list";
  EXPECT_EQ(BuildSignatureList(Data, sizeof(Data), &EFI_CERT_SHA256_GUID, &List, nullptr), EFI_INVALID_PARAMETER)
      << "no place for its size";
  EXPECT_EQ(Platform().LiveAllocations(), 0u);
}

// The largest entry whose list size still fits 32 bits is asked of the pool (every allocation
// fails here, so none is made and the data is never read); one byte more is refused at once.
// A one-byte entry is copied too, and a missing output or type is refused.
TEST_F(DigestTest, BuildSignatureListBounds) {
  const uint8_t Data[4] = {0x5A, 1, 2, 3};
  EFI_SIGNATURE_LIST* List = nullptr;
  UINTN Size = 0;
  Platform().FailAllocationsFrom(1);
  EXPECT_EQ(BuildSignatureList(Data, 0xFFFFFFFFu - 44, &EFI_CERT_SHA256_GUID, &List, &Size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(BuildSignatureList(Data, 0x100000000u - 44, &EFI_CERT_SHA256_GUID, &List, &Size), EFI_INVALID_PARAMETER);
  Platform().ClearAllocationFaults();

  ASSERT_EQ(BuildSignatureList(Data, 1, &EFI_CERT_SHA1_GUID, &List, &Size), EFI_SUCCESS);
  ASSERT_EQ(Size, 45u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(List)[44], 0x5A);
  gBootServices->FreePool(List);

  EXPECT_EQ(BuildSignatureList(Data, 1, &EFI_CERT_SHA1_GUID, nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BuildSignatureList(Data, 1, &EFI_CERT_SHA1_GUID, &List, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BuildSignatureList(Data, 1, nullptr, &List, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Platform().LiveAllocations(), 0u);
}

}  // namespace
