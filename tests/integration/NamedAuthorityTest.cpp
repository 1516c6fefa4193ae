// Signer statistics over whole boots: which "db" entry accepted the last admitted image, and
// NamedAuthorityMode 2 hiding matches in lists that hold a named authority. Real material
// where it exists (Debian's signed shim against the authority certificates its signatures
// carry), self-made authorities and near misses where it does not.
#include "integration/VerifyScenario.h"

namespace {

using namespace verifyscenario;

using STATISTICS = std::pair<uint32_t, uint32_t>;

Bytes AuthorityFixture(std::string_view Name) {
  return ReadFile(std::string(IMAGEAUTH_AUTHORITY_FIXTURES "/") += Name);
}
uint32_t SignatureSizeOf(const Bytes& List) { return GetU32(List, 24); }
// Offset of the first entry of the list that starts at ListOffset in "db".
uint32_t FirstEntry(size_t ListOffset) { return static_cast<uint32_t>(ListOffset + sizeof(EFI_SIGNATURE_LIST)); }

class NamedAuthority : public VerifyScenario {
 protected:
  void SetNamedAuthorityMode(uint8_t Mode) {
    Platform.SetVariable(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, BS_RT, {1, 1, 0, Mode, 4, 4, 4});
  }
  // A table another boot stage left behind: the driver rewrites it in place or leaves it.
  void* InstallEarlierTable(uint32_t Offset, uint32_t Size) {
    Bytes Fields(8);
    PutU32(Fields, 0, Offset);
    PutU32(Fields, 4, Size);
    void* Table = Platform.Keep(Fields);
    EXPECT_EQ(Platform.InstallConfigurationTable(SIGNER_STATISTICS_TABLE_GUID, Table), EFI_SUCCESS);
    return Table;
  }
};

// One accepting "db" and image per row: in mode 2 the statistics are hidden exactly when the
// accepting list's first certificate is a named authority with its owner.
struct ACCEPTANCE_ROW {
  const char* Name;
  const char* Image;  // Debian fixture when Debian is set, else authority fixture
  bool Debian;
  const char* Accepting;  // authority fixture list that accepts the image
  bool Hidden;            // whether mode 2 hides the match
};

const ACCEPTANCE_ROW ACCEPTANCE_ROWS[] = {
    {"ShimThroughUefiCa2023", "shimx64.efi", true, "uefi-ca-2023.esl", true},
    {"ShimThroughUefiCa2011", "shimx64.efi", true, "uefi-ca-2011.esl", true},
    {"ShimThroughUefiCa2023OfAnotherOwner", "shimx64.efi", true, "uefi-ca-2023-other-owner.esl", false},
    {"ShimThroughUefiCa2011OfAnotherOwner", "shimx64.efi", true, "uefi-ca-2011-other-owner.esl", false},
    {"SelfMadeOptionRomAuthority", "option-rom-signed.efi", false, "option-rom-2023.esl", true},
    {"SelfMadeOptionRomAuthorityOfAnotherOwner", "option-rom-signed.efi", false, "option-rom-2023-other-owner.esl",
     false},
    // The authorities' owner, but a CN that only begins with an authority's name.
    {"SelfMadeLongerName", "long-cn-signed.efi", false, "long-cn.esl", false},
};

void PrintTo(const ACCEPTANCE_ROW& Row, std::ostream* Out) { *Out << Row.Name; }

class NamedAuthorityMode : public NamedAuthority,
                           public ::testing::WithParamInterface<std::tuple<ACCEPTANCE_ROW, uint8_t>> {};

TEST_P(NamedAuthorityMode, StatisticsOfTheAcceptingEntry) {
  const auto& [Row, Mode] = GetParam();
  // An unrelated certificate first, so the accepting entry lies past the start of "db".
  const Bytes Before = Fixture("other.esl");
  const Bytes Accepting = AuthorityFixture(Row.Accepting);
  SetDb(Join({Before, Accepting}));
  SetNamedAuthorityMode(Mode);
  Boot();
  const Bytes Image = Row.Debian ? DebianFixture(Row.Image) : AuthorityFixture(Row.Image);
  ASSERT_EQ(Verify(Image), EFI_SUCCESS);
  const STATISTICS Expected =
      Mode == 2 && Row.Hidden ? STATISTICS{0, 0} : STATISTICS{FirstEntry(Before.size()), SignatureSizeOf(Accepting)};
  EXPECT_EQ(Statistics(), Expected);
  EXPECT_TRUE(Records().empty());
}

INSTANTIATE_TEST_SUITE_P(Lists, NamedAuthorityMode,
                         ::testing::Combine(::testing::ValuesIn(ACCEPTANCE_ROWS), ::testing::Values(0, 1, 2, 3)),
                         [](const auto& Info) {
                           return std::string(std::get<0>(Info.param).Name) + "Mode" +
                                  std::to_string(std::get<1>(Info.param));
                         });

// A named authority elsewhere in "db" hides nothing: only the accepting list counts.
TEST_F(NamedAuthority, AuthorityInAnotherListHidesNothing) {
  const Bytes Authority = AuthorityFixture("uefi-ca-2023.esl");
  const Bytes Root = Fixture("root.esl");
  SetDb(Join({Authority, Root}));
  SetNamedAuthorityMode(2);
  Boot();
  ASSERT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  EXPECT_EQ(Statistics(), (STATISTICS{FirstEntry(Authority.size()), SignatureSizeOf(Root)}));
}

// Each admission after verification rewrites the table: a hidden match clears what an earlier
// admission published, and a later one through another list publishes again.
TEST_F(NamedAuthority, EveryVerifiedAdmissionRewritesTheTable) {
  const Bytes Root = Fixture("root.esl");
  const Bytes Authority = AuthorityFixture("uefi-ca-2023.esl");
  SetDb(Join({Root, Authority}));
  SetNamedAuthorityMode(2);
  Boot();
  ASSERT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  const STATISTICS ThroughRoot{FirstEntry(0), SignatureSizeOf(Root)};
  EXPECT_EQ(Statistics(), ThroughRoot);
  const void* Table = Platform.FindConfigurationTable(SIGNER_STATISTICS_TABLE_GUID);

  ASSERT_EQ(Verify(DebianFixture("shimx64.efi")), EFI_SUCCESS);
  EXPECT_EQ(Statistics(), (STATISTICS{0, 0}));
  ASSERT_EQ(Verify(Fixture("sha384.efi")), EFI_SUCCESS);
  EXPECT_EQ(Statistics(), ThroughRoot);
  EXPECT_EQ(Platform.FindConfigurationTable(SIGNER_STATISTICS_TABLE_GUID), Table) << "one table, rewritten in place";
}

// An image admitted by its digest publishes {0, 0}: no certificate entry accepted it.
TEST_F(NamedAuthority, DigestAdmissionPublishesZero) {
  const Bytes Root = Fixture("root.esl");
  SetDb(Join({Root, Fixture("image-sha256.esl")}));
  Boot();
  ASSERT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  EXPECT_EQ(Statistics(), (STATISTICS{FirstEntry(0), SignatureSizeOf(Root)}));
  ASSERT_EQ(Verify(Fixture("image.efi")), EFI_SUCCESS);
  EXPECT_EQ(Statistics(), (STATISTICS{0, 0}));
}

// Admissions that do not verify, and audit-mode admissions of refused images, leave the table.
TEST_F(NamedAuthority, FirmwareImageLeavesTheTable) {
  const Bytes Root = Fixture("root.esl");
  SetDb(Root);
  Boot();
  ASSERT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  const STATISTICS Published{FirstEntry(0), SignatureSizeOf(Root)};
  ASSERT_EQ(Statistics(), Published);
  Devices->Serve(Fixture("image.efi"));  // the trusted volume holds that file
  ASSERT_EQ(Verify(Fixture("image.efi"), ORIGIN_DEVICES::VolumeFile(ORIGIN_DEVICES::TRUSTED_VOLUME)), EFI_SUCCESS);
  EXPECT_EQ(Statistics(), Published);
}

TEST_F(NamedAuthority, SecureBootOffLeavesTheTable) {
  void* Earlier = InstallEarlierTable(0x40, 0x30);
  SetDb(Fixture("root.esl"));
  SetSecureBoot(0);
  Boot();
  ASSERT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  ASSERT_EQ(Verify(Fixture("image.efi")), EFI_SUCCESS);
  EXPECT_EQ(Platform.FindConfigurationTable(SIGNER_STATISTICS_TABLE_GUID), Earlier);
  EXPECT_EQ(Statistics(), (STATISTICS{0x40, 0x30}));
  EXPECT_TRUE(Crypto().SignatureCalls().empty());
}

TEST_F(NamedAuthority, WithoutAnAdmissionNoTableIsPublished) {
  SetDb(Fixture("root.esl"));
  SetNamedAuthorityMode(2);
  Boot();
  EXPECT_EQ(Verify(Fixture("other.efi")), EFI_ACCESS_DENIED);
  Devices->Serve(Fixture("image.efi"));  // the trusted volume holds that file
  EXPECT_EQ(Verify(Fixture("image.efi"), ORIGIN_DEVICES::VolumeFile(ORIGIN_DEVICES::TRUSTED_VOLUME)), EFI_SUCCESS);
  EXPECT_FALSE(Statistics().has_value());
}

TEST_F(NamedAuthority, AuditModeAdmissionOfARefusedImageLeavesTheTable) {
  const Bytes OptionRom = AuthorityFixture("option-rom-2023.esl");
  const Bytes Root = Fixture("root.esl");
  SetDb(Join({OptionRom, Root}));
  // Audit mode from the start: a boot that has enforced never returns to it.
  SetAuditMode(1);
  Boot();
  ASSERT_EQ(Verify(AuthorityFixture("option-rom-signed.efi")), EFI_SUCCESS);
  const STATISTICS Published{FirstEntry(0), SignatureSizeOf(OptionRom)};
  ASSERT_EQ(Statistics(), Published) << "an image that passes in audit mode is published";
  EXPECT_EQ(Verify(Fixture("other.efi")), EFI_SUCCESS) << "audit mode admits what it refuses";
  EXPECT_FALSE(Records().empty()) << "the refusal is recorded";
  EXPECT_EQ(Statistics(), Published);
  // An image that passes in audit mode is published.
  ASSERT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  EXPECT_EQ(Statistics(), (STATISTICS{FirstEntry(OptionRom.size()), SignatureSizeOf(Root)}));
}

}  // namespace
