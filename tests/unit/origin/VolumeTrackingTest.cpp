#include <cstring>
#include <functional>

#include "OriginTestSupport.h"
#include "core/CoreTestAccess.h"
#include "origin/OriginTestAccess.h"
#include "origin/RegionList.h"
#include "origin/VolumeTracking.h"

namespace origintest {
namespace {

using host::Bytes;
using host::RegionRecord;

// Region list of these tests: two named regions and two address ranges.
const EFI_GUID TRUSTED = Name(1);
const EFI_GUID UNTRUSTED = Name(2);
const EFI_GUID UNLISTED = Name(3);
// A trusted volume name whose last eight bytes read as an end-of-list HOB header (type 0xFFFF,
// length 8): the source volume of the HOB tests.
const EFI_GUID SOURCE = {0xF00000AA, 0x1234, 0x5678, {0xFF, 0xFF, 0x08, 0x00, 0, 0, 0, 0}};
constexpr uint64_t TRUSTED_BASE = 0xFF000000, UNTRUSTED_BASE = 0xFE000000, RANGE_SIZE = 0x100000;
// A trusted range whose address, read as a u64 at offset 8 of a 12-byte memory-mapped node,
// takes its high half from an End node {0x7F, 0xFF, 4, 0} that follows the short node.
constexpr uint64_t END_NODE_BASE = 0x0004FF7F00000000ull;
// A trusted volume name whose last byte is 0x7F: a 19-byte firmware volume node holding its
// first 15 bytes, followed by an End node, reads as this name when read past its end.
const EFI_GUID ENDS_IN_7F = {0xF00000BB, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 0x7F}};

class VolumeTrackingTest : public OriginTest {
 protected:
  void SetUp() override {
    Table = host::RegionBlock({RegionRecord(TRUSTED, 0x1000, 0x100, REGION_ATTR_TRUSTED),
                               RegionRecord(UNTRUSTED, 0x2000, 0x100, 0x00000000),
                               RegionRecord(SOURCE, 0x3000, 0x100, REGION_ATTR_TRUSTED),
                               RegionRecord(Name(90), TRUSTED_BASE, RANGE_SIZE, REGION_ATTR_TRUSTED | 0x5),
                               RegionRecord(Name(91), UNTRUSTED_BASE, RANGE_SIZE, 0xFFFFFDFF),
                               RegionRecord(Name(92), END_NODE_BASE, RANGE_SIZE, REGION_ATTR_TRUSTED),
                               RegionRecord(ENDS_IN_7F, 0x4000, 0x100, REGION_ATTR_TRUSTED)});
    Platform.InstallConfigurationTable(REGION_LIST_GUID, Table.data());
  }
  // Start-up steps 6 and 7 against the platform as it is now.
  void Start() {
    if (ImageHandle == nullptr) Attach();
    LoadFirmwareRegionList();
    ASSERT_EQ(StartVolumeTracking(), EFI_SUCCESS);
  }
  host::FirmwareVolume& Volume(std::vector<uint8_t> Path, EFI_HANDLE Parent = nullptr) {
    host::FirmwareVolume::Options Settings;
    Settings.DevicePath = std::move(Path);
    Settings.ParentHandle = Parent;
    return AddVolume(std::move(Settings));
  }
  host::FirmwareVolume& Installed(std::vector<uint8_t> Path, EFI_HANDLE Parent = nullptr) {
    host::FirmwareVolume& V = Volume(std::move(Path), Parent);
    V.Install();
    return V;
  }
  size_t ReadyToBootEvents() const {
    size_t Count = 0;
    for (const auto& E : Platform.Events())
      Count += E.HasGroup && E.Group == EFI_EVENT_GROUP_READY_TO_BOOT && !E.Closed;
    return Count;
  }
  static bool Trusted(host::FirmwareVolume& V) { return IsTrustedFvHandle(V.Handle(), V.Fv2Protocol()); }
  void InstallHobs(const host::HobListBuilder& Hobs) { HobList = Platform.InstallHobList(Hobs); }

  Bytes Table;
};

TEST_F(VolumeTrackingTest, VolumeNamedInATrustedRegionIsRecorded) {
  Start();
  host::FirmwareVolume& V = Installed(FvPath(TRUSTED));
  EXPECT_TRUE(Trusted(V));
  EXPECT_EQ(TrustedFvCount, 1u);
  EXPECT_EQ(TrustedFvHandles[0].Handle, V.Handle());
  EXPECT_EQ(TrustedFvHandles[0].Volume, V.Fv2Protocol());
}

TEST_F(VolumeTrackingTest, RegionWithoutTheTrustedBitEndsTheJudgement) {
  host::FirmwareVolume& Parent = Volume(FvPath(TRUSTED));
  Start();
  Parent.Install();
  // Its parent is trusted, but it is not consulted.
  host::FirmwareVolume& V = Volume(FvPath(UNTRUSTED), Parent.Handle());
  V.Install();
  EXPECT_TRUE(Trusted(Parent));
  EXPECT_FALSE(Trusted(V));
  EXPECT_EQ(V.CallCount("GetPhysicalAddress"), 0u);
  EXPECT_EQ(Platform.CallCount("LocateHandleBuffer"), 1u) << "only the first pass; no HOB rule ran";
}

// A listed region without the trusted bit on any node decides; a trusted region makes the
// volume trusted only when the parent its block protocol names is trusted too.
TEST_F(VolumeTrackingTest, RegionRuleOverThePathNodes) {
  struct Row {
    const char* What;
    host::DevicePathBuilder Path;
    bool ParentTrusted;  // a trusted parent is offered to every row
    bool Expected;
  };
  auto Mem = [](uint64_t Start) { return host::DevicePathBuilder().MemoryMapped(11, Start, Start + 0xFFF); };
  // Memory type and start address only: the node ends where the end address would begin.
  auto MemStartOnly = [](uint64_t Start) {
    uint8_t Fields[12] = {11};
    std::memcpy(Fields + 4, &Start, sizeof(Start));
    return host::DevicePathBuilder().Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, Fields);
  };
  const Row Rows[] = {
      {"MemMap start at the region base", Mem(TRUSTED_BASE), true, true},
      {"MemMap start at the region's last byte", Mem(TRUSTED_BASE + RANGE_SIZE - 1), true, true},
      {"MemMap start at the region's last byte, untrusted parent", Mem(TRUSTED_BASE + RANGE_SIZE - 1), false, false},
      {"MemMap start one past the end: no region, the parent decides", Mem(TRUSTED_BASE + RANGE_SIZE), true, true},
      {"MemMap start one past the end, untrusted parent", Mem(TRUSTED_BASE + RANGE_SIZE), false, false},
      {"MemMap start past the end, untrusted parent", Mem(TRUSTED_BASE + RANGE_SIZE + 1), false, false},
      {"MemMap in an untrusted range", Mem(UNTRUSTED_BASE + 0x10), true, false},
      {"MemMap node of 16 bytes, its start in an untrusted range", MemStartOnly(UNTRUSTED_BASE + 0x10), true, false},
      {"untrusted node then trusted node", Mem(UNTRUSTED_BASE).FvVolume(TRUSTED), true, false},
      {"untrusted node then unlisted node", Mem(UNTRUSTED_BASE).FvVolume(UNLISTED), true, false},
      {"unlisted node then untrusted node", host::DevicePathBuilder().Pci(0, 1).FvVolume(UNTRUSTED), true, false},
      {"trusted node then untrusted node", host::DevicePathBuilder().FvVolume(TRUSTED).FvVolume(UNTRUSTED), true,
       false},
      {"trusted node then unlisted node", host::DevicePathBuilder().FvVolume(TRUSTED).FvVolume(UNLISTED), true, true},
      {"trusted name under an untrusted parent", host::DevicePathBuilder().FvVolume(TRUSTED), false, false},
      {"unlisted node then trusted node", host::DevicePathBuilder().Pci(0, 1).FvVolume(TRUSTED), true, true},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.What);
    EXPECT_EXIT(
        {
          host::FirmwareVolume& Parent = Installed(FvPath(R.ParentTrusted ? TRUSTED : UNLISTED));
          Start();
          host::FirmwareVolume& V = Installed(R.Path.Build(), Parent.Handle());
          std::exit(Trusted(V) == R.Expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(VolumeTrackingTest, ParentChainPassesTrustDown) {
  Start();
  host::FirmwareVolume& Root = Installed(FvPath(TRUSTED));
  host::FirmwareVolume& Middle = Installed(FvPath(Name(50)), Root.Handle());
  host::FirmwareVolume& Leaf = Installed(FvPath(Name(51)), Middle.Handle());
  host::FirmwareVolume& Stray = Installed(FvPath(Name(52)), Installed(FvPath(UNTRUSTED)).Handle());
  EXPECT_TRUE(Trusted(Root));
  EXPECT_TRUE(Trusted(Middle));
  EXPECT_TRUE(Trusted(Leaf));
  EXPECT_FALSE(Trusted(Stray));
}

TEST_F(VolumeTrackingTest, ParentThatIsNotYetAVolumeIsJudgedByItsOwnRules) {
  host::FirmwareVolume& Root = Volume(FvPath(TRUSTED));  // block protocol only, no FV2 yet
  Start();
  host::FirmwareVolume& Leaf = Installed(FvPath(Name(50)), Root.Handle());
  EXPECT_TRUE(Trusted(Leaf));
  EXPECT_FALSE(Trusted(Root)) << "never installed, so never recorded";
}

TEST_F(VolumeTrackingTest, ParentCyclesEndUntrusted) {
  host::FirmwareVolume& A = Volume(FvPath(Name(60)));
  host::FirmwareVolume& B = Volume(FvPath(Name(61)), A.Handle());
  host::FirmwareVolume& Self = Volume(FvPath(Name(62)));
  A.SetParentHandle(B.Handle());
  Self.SetParentHandle(Self.Handle());
  Start();
  A.Install();
  B.Install();
  Self.Install();
  EXPECT_FALSE(Trusted(A));
  EXPECT_FALSE(Trusted(B));
  EXPECT_FALSE(Trusted(Self));
}

TEST_F(VolumeTrackingTest, ParentChainsDeeperThanTheJudgementDepthAreNotTrusted) {
  Start();
  EFI_HANDLE Parent = Installed(FvPath(TRUSTED)).Handle();
  std::vector<host::FirmwareVolume*> Chain;
  for (uint32_t I = 0; I < VOLUME_JUDGEMENT_DEPTH; I++) {
    host::FirmwareVolume& V = Volume(FvPath(Name(200 + I)), Parent);
    Chain.push_back(&V);
    Parent = V.Handle();
  }
  // Judged top-down, each volume finds its parent recorded: any length is fine.
  for (host::FirmwareVolume* V : Chain) V->Install();
  EXPECT_TRUE(Trusted(*Chain.back()));

  // Judged bottom-up through parents that are not recorded, the chain is cut at the depth.
  EFI_HANDLE Top = Volume(host::DevicePathBuilder().MemoryMapped(11, TRUSTED_BASE, 0).Build()).Handle();
  Parent = Top;
  std::vector<host::FirmwareVolume*> Deep;
  for (uint32_t I = 0; I < VOLUME_JUDGEMENT_DEPTH; I++) {
    host::FirmwareVolume& V = Volume(FvPath(Name(300 + I)), Parent);
    Deep.push_back(&V);
    Parent = V.Handle();
  }
  Deep.back()->Install();  // 16 volumes under judgement before the trusted top is reached
  EXPECT_FALSE(Trusted(*Deep.back()));
  Deep[VOLUME_JUDGEMENT_DEPTH - 2]->Install();  // the top is the 16th volume under judgement
  EXPECT_TRUE(Trusted(*Deep[VOLUME_JUDGEMENT_DEPTH - 2]));
  Deep[1]->Install();  // two levels below the top
  EXPECT_TRUE(Trusted(*Deep[1]));
}

class VolumeHobTest : public VolumeTrackingTest {
 protected:
  // A trusted volume named SOURCE, and an extracted volume with neither region nor parent.
  void SetUp() override {
    VolumeTrackingTest::SetUp();
    Parent = &Installed(FvPath(SOURCE));
    Extracted = &Volume(FvPath(UNLISTED));
  }
  host::FirmwareVolume* Parent = nullptr;
  host::FirmwareVolume* Extracted = nullptr;
};

TEST_F(VolumeHobTest, ExtractedVolumeHobNamesItsTrustedSource) {
  host::HobListBuilder Hobs;
  Hobs.Handoff().Fv3(Extracted->Address(), Extracted->FvLength(), 0, true, SOURCE, Name(70));
  InstallHobs(Hobs);
  Start();
  Extracted->Install();
  EXPECT_TRUE(Trusted(*Extracted));
}

TEST_F(VolumeHobTest, NotExtractedFv3IsIgnoredAndFv2IsUsedInstead) {
  // The FV3 HOB names an installed untrusted volume: used, it would answer no.
  host::FirmwareVolume& Untrusted = Installed(FvPath(UNTRUSTED));
  host::HobListBuilder Hobs;
  Hobs.Handoff()
      .Fv3(Extracted->Address(), Extracted->FvLength(), 0, false, UNTRUSTED, Name(70))
      .Fv2(Extracted->Address(), Extracted->FvLength(), SOURCE, Name(70));
  InstallHobs(Hobs);
  Start();
  Extracted->Install();
  EXPECT_FALSE(Trusted(Untrusted));
  EXPECT_TRUE(Trusted(*Extracted));
}

TEST_F(VolumeHobTest, Fv3AnswerStandsEvenWhenItIsNo) {
  host::FirmwareVolume& Untrusted = Installed(FvPath(UNTRUSTED));
  host::HobListBuilder Hobs;
  Hobs.Handoff()
      .Fv3(Extracted->Address(), Extracted->FvLength(), 0, true, UNTRUSTED, Name(70))
      .Fv2(Extracted->Address(), Extracted->FvLength(), SOURCE, Name(70));
  InstallHobs(Hobs);
  Start();
  Extracted->Install();
  EXPECT_FALSE(Trusted(Untrusted));
  EXPECT_FALSE(Trusted(*Extracted));
}

TEST_F(VolumeHobTest, HobNamingNoInstalledVolumeIsPassedOver) {
  host::HobListBuilder Hobs;
  Hobs.Handoff()
      .Fv3(Extracted->Address(), Extracted->FvLength(), 0, true, Name(71), Name(70))
      .Fv3(Extracted->Address(), Extracted->FvLength(), 0, true, SOURCE, Name(70));
  InstallHobs(Hobs);
  Start();
  Extracted->Install();
  EXPECT_TRUE(Trusted(*Extracted));
}

// Each row breaks one link between the extracted volume and its trusted source.
TEST_F(VolumeHobTest, HobsThatDoNotDescribeTheVolumeAreIgnored) {
  struct Row {
    const char* What;
    std::function<void(host::HobListBuilder&, host::FirmwareVolume&)> Hobs;
    std::function<void(host::FirmwareVolume&)> Mutate;
  };
  auto NoChange = [](host::FirmwareVolume&) {};
  const Row Rows[] = {
      {"length other than FvLength",
       [](host::HobListBuilder& H, host::FirmwareVolume& E) { H.Fv2(E.Address(), E.FvLength() + 0x1000, SOURCE, {}); },
       NoChange},
      {"other base address",
       [](host::HobListBuilder& H, host::FirmwareVolume& E) { H.Fv2(E.Address() + 8, E.FvLength(), SOURCE, {}); },
       NoChange},
      {"header signature broken",
       [](host::HobListBuilder& H, host::FirmwareVolume& E) { H.Fv2(E.Address(), E.FvLength(), SOURCE, {}); },
       [](host::FirmwareVolume& E) { E.Header()->Signature = 0x48564658; }},
      {"no header at all, HOB length 0 as the zeros read",
       [](host::HobListBuilder& H, host::FirmwareVolume& E) { H.Fv2(E.Address(), 0, SOURCE, {}); },
       [](host::FirmwareVolume& E) { std::memset(E.Header(), 0, sizeof(EFI_FIRMWARE_VOLUME_HEADER)); }},
      {"FvLength shorter than the header",
       [](host::HobListBuilder& H, host::FirmwareVolume& E) { H.Fv2(E.Address(), 16, SOURCE, {}); },
       [](host::FirmwareVolume& E) { E.Header()->FvLength = 16; }},
      {"volume wrapping the address space",
       [](host::HobListBuilder& H, host::FirmwareVolume& E) { H.Fv2(E.Address(), ~0ull, SOURCE, {}); },
       [](host::FirmwareVolume& E) { E.Header()->FvLength = ~0ull; }},
      {"a HobLength below 8 ends the walk before the matching HOB",
       [](host::HobListBuilder& H, host::FirmwareVolume& E) {
         H.Raw(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 4).Fv2(E.Address(), E.FvLength(), SOURCE, {});
       },
       NoChange},
      {"FV2 HOB too short for its FvName",
       [](host::HobListBuilder& H, host::FirmwareVolume& E) {
         // BaseAddress, Length, FvName; HobLength 32 ends inside FvName, whose second half
         // then reads as the end-of-list HOB.
         Bytes Payload(32, 0);
         host::PutU64(Payload, 0, E.Address());
         host::PutU64(Payload, 8, E.FvLength());
         std::memcpy(Payload.data() + 16, &SOURCE, sizeof(EFI_GUID));
         H.Raw(EFI_HOB_TYPE_FV2, 32, std::span(Payload).first(24)).Raw(std::span(Payload).subspan(24));
       },
       NoChange},
      {"FV3 HOB too short for its FvName",
       [](host::HobListBuilder& H, host::FirmwareVolume& E) {
         // BaseAddress, Length, AuthenticationStatus, ExtractedFv and padding, FvName;
         // HobLength 40 ends inside FvName, whose second half reads as the end-of-list HOB.
         Bytes Payload(40, 0);
         host::PutU64(Payload, 0, E.Address());
         host::PutU64(Payload, 8, E.FvLength());
         Payload[20] = 1;
         std::memcpy(Payload.data() + 24, &SOURCE, sizeof(EFI_GUID));
         H.Raw(EFI_HOB_TYPE_FV3, 40, std::span(Payload).first(32)).Raw(std::span(Payload).subspan(32));
       },
       NoChange},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.What);
    EXPECT_EXIT(
        {
          host::HobListBuilder Hobs;
          Hobs.Handoff();
          R.Hobs(Hobs, *Extracted);
          Hobs.End();
          InstallHobs(Hobs);
          R.Mutate(*Extracted);
          Start();
          Extracted->Install();
          std::exit(!Trusted(*Extracted) && Trusted(*Parent) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A volume HOB that ends right after its FvName holds every field the rules read.
TEST_F(VolumeHobTest, HobsEndingWithTheirFvNameAreUsed) {
  struct Row {
    const char* What;
    uint16_t Type;
    size_t NameOffset;  // in the payload, after the 8-byte header
  };
  const Row Rows[] = {
      {"FV2 HOB of 40 bytes", EFI_HOB_TYPE_FV2, 16},
      {"FV3 HOB of 48 bytes", EFI_HOB_TYPE_FV3, 24},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.What);
    EXPECT_EXIT(
        {
          Bytes Payload(R.NameOffset + sizeof(EFI_GUID), 0);
          host::PutU64(Payload, 0, Extracted->Address());
          host::PutU64(Payload, 8, Extracted->FvLength());
          Payload[20] = 1;  // ExtractedFv of the FV3 HOB; inside FvName for FV2, which overwrites it
          std::memcpy(Payload.data() + R.NameOffset, &SOURCE, sizeof(EFI_GUID));
          host::HobListBuilder Hobs;
          Hobs.Handoff().Raw(R.Type, static_cast<uint16_t>(8 + Payload.size()), Payload).End();
          InstallHobs(Hobs);
          Start();
          Extracted->Install();
          std::exit(Trusted(*Extracted) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// The header limits are inclusive: a header of exactly the fixed size, and a volume of exactly
// its header's length, still describe a volume the HOB can name.
TEST_F(VolumeHobTest, HeadersAtTheirLimitsStillDescribeTheVolume) {
  struct Row {
    const char* What;
    uint16_t HeaderLength;
    uint64_t FvLength;
  };
  const Row Rows[] = {
      {"HeaderLength of the fixed header alone", sizeof(EFI_FIRMWARE_VOLUME_HEADER), 0x10000},
      {"FvLength equal to HeaderLength", 72, 72},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.What);
    EXPECT_EXIT(
        {
          Extracted->Header()->HeaderLength = R.HeaderLength;
          Extracted->Header()->FvLength = R.FvLength;
          host::HobListBuilder Hobs;
          Hobs.Handoff().Fv2(Extracted->Address(), R.FvLength, SOURCE, {});
          InstallHobs(Hobs);
          Start();
          Extracted->Install();
          std::exit(Trusted(*Extracted) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(VolumeHobTest, HobThatLeadsBackToTheVolumeItselfIsNotTrusted) {
  host::FirmwareVolume& Loop = Volume(FvPath(Name(80)));
  host::HobListBuilder Hobs;
  Hobs.Handoff().Fv3(Loop.Address(), Loop.FvLength(), 0, true, Name(80), {});
  InstallHobs(Hobs);
  Start();
  Loop.Install();
  EXPECT_FALSE(Trusted(Loop));
}

// A block protocol that answers address 0: no volume header is read there, so no HOB can
// vouch for it; the control beside it is the same volume and HOB at its real address.
EFI_STATUS EFIAPI AddressZero(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_PHYSICAL_ADDRESS* Address) {
  (void)This;
  *Address = 0;
  return EFI_SUCCESS;
}

TEST_F(VolumeHobTest, AVolumeAtAddressZeroIsNotTrustedByAHob) {
  host::FirmwareVolume& AtZero = Volume(FvPath(Name(83)));
  AtZero.BlockProtocol()->GetPhysicalAddress = AddressZero;
  host::HobListBuilder Hobs;
  Hobs.Handoff()
      .Fv2(0, AtZero.FvLength(), SOURCE, Name(70))
      .Fv2(Extracted->Address(), Extracted->FvLength(), SOURCE, Name(70));
  InstallHobs(Hobs);
  Start();
  Extracted->Install();
  AtZero.Install();
  EXPECT_TRUE(Trusted(*Extracted));
  EXPECT_FALSE(Trusted(AtZero));
}

TEST_F(VolumeTrackingTest, MissingProtocolsOrAddressMeanNotTrusted) {
  host::FirmwareVolume& TrustedParent = Installed(FvPath(TRUSTED));
  // Without a device path the judgement ends at once: its trusted parent is not consulted.
  host::FirmwareVolume::Options NoPath;
  NoPath.ParentHandle = TrustedParent.Handle();
  host::FirmwareVolume& WithoutPath = AddVolume(NoPath);
  host::FirmwareVolume::Options NoBlock;
  NoBlock.DevicePath = FvPath(Name(81));
  NoBlock.BlockProtocol = false;
  host::FirmwareVolume& WithoutBlock = AddVolume(NoBlock);
  host::FirmwareVolume::Options NoAddress;
  NoAddress.DevicePath = FvPath(Name(82));
  NoAddress.PhysicalAddressStatus = EFI_DEVICE_ERROR;
  host::FirmwareVolume& WithoutAddress = AddVolume(NoAddress);
  host::HobListBuilder Hobs;
  Hobs.Handoff().Fv2(WithoutAddress.Address(), WithoutAddress.FvLength(), TRUSTED, {});
  InstallHobs(Hobs);
  Start();
  ASSERT_TRUE(Trusted(TrustedParent));
  for (host::FirmwareVolume* V : {&WithoutPath, &WithoutBlock, &WithoutAddress}) {
    V->Install();
    EXPECT_FALSE(Trusted(*V));
  }
  EXPECT_TRUE(WithoutPath.Calls().empty());
  EXPECT_EQ(WithoutAddress.CallCount("GetPhysicalAddress"), 1u);
  EXPECT_EQ(IsTrustedVolume(nullptr), FALSE);

  // Without a block protocol no parent is named: a trusted region stands on its own, and an
  // untrusted one still refuses.
  host::FirmwareVolume::Options TrustedNoBlock;
  TrustedNoBlock.DevicePath = host::DevicePathBuilder().MemoryMapped(11, TRUSTED_BASE, 0).Build();
  TrustedNoBlock.BlockProtocol = false;
  host::FirmwareVolume::Options UntrustedNoBlock;
  UntrustedNoBlock.DevicePath = FvPath(UNTRUSTED);
  UntrustedNoBlock.BlockProtocol = false;
  host::FirmwareVolume& Alone = AddVolume(TrustedNoBlock);
  host::FirmwareVolume& AloneUntrusted = AddVolume(UntrustedNoBlock);
  Alone.Install();
  AloneUntrusted.Install();
  EXPECT_TRUE(Trusted(Alone));
  EXPECT_FALSE(Trusted(AloneUntrusted));
}

// A protocol installed with a null interface is one the volume does not have: a null device
// path ends the judgement, a null block protocol names no parent (a trusted region stands on
// its own), and a null volume protocol is never recorded.
TEST_F(VolumeTrackingTest, NullInterfacesCountAsMissingProtocols) {
  Start();
  host::FirmwareVolume& NullPath = AddVolume(host::FirmwareVolume::Options{});
  EFI_HANDLE Handle = NullPath.Handle();
  ASSERT_EQ(Platform.InstallProtocol(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, nullptr), EFI_SUCCESS);
  NullPath.Install();
  EXPECT_FALSE(Trusted(NullPath));
  EXPECT_TRUE(NullPath.Calls().empty()) << "neither its address nor its sections asked for";

  auto NullBlock = [&](const EFI_GUID& Region) -> host::FirmwareVolume& {
    host::FirmwareVolume::Options Settings;
    Settings.DevicePath = FvPath(Region);
    Settings.BlockProtocol = false;
    host::FirmwareVolume& V = AddVolume(Settings);
    EFI_HANDLE H = V.Handle();
    EXPECT_EQ(Platform.InstallProtocol(H, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID, nullptr), EFI_SUCCESS);
    V.Install();
    return V;
  };
  EXPECT_TRUE(Trusted(NullBlock(TRUSTED))) << "a trusted region without a block protocol";
  EXPECT_FALSE(Trusted(NullBlock(UNLISTED))) << "no region, no block protocol: nothing vouches";

  ASSERT_EQ(TrustedFvCount, 1u);
  EFI_HANDLE NullVolume =
      Platform.CreateDeviceHandle(host::DevicePathBuilder().MemoryMapped(11, TRUSTED_BASE, 0).Build());
  ASSERT_EQ(Platform.InstallProtocol(NullVolume, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, nullptr), EFI_SUCCESS);
  EXPECT_EQ(TrustedFvCount, 1u) << "a volume protocol without an interface is not recorded";
  EXPECT_FALSE(IsTrustedFvHandle(NullVolume, nullptr));
}

// The name search passes over volumes whose path it cannot read (none, a null interface, an End
// node alone) and finds the named volume behind them.
TEST_F(VolumeTrackingTest, NameSearchPassesOverVolumesWithoutAReadablePath) {
  Start();
  AddVolume(host::FirmwareVolume::Options{}).Install();
  host::FirmwareVolume& NullPath = AddVolume(host::FirmwareVolume::Options{});
  EFI_HANDLE Handle = NullPath.Handle();
  ASSERT_EQ(Platform.InstallProtocol(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, nullptr), EFI_SUCCESS);
  NullPath.Install();
  host::FirmwareVolume::Options EndOnly;
  EndOnly.DevicePath = host::DevicePathBuilder().Build();
  AddVolume(EndOnly).Install();
  const EFI_GUID Named = Name(84);
  const EFI_GUID Missing = Name(85);
  host::FirmwareVolume& Volume = Installed(FvPath(Named));
  EXPECT_EQ(FindVolumeByName(&Named), Volume.Handle());
  EXPECT_EQ(FindVolumeByName(&Missing), nullptr);
}

// Malformed device paths: a node shorter than its header makes the path match nothing (and
// the walk ends); a node too short for its field does not match its rule. Every row would be
// trusted if the short field were read past the node's end.
TEST_F(VolumeTrackingTest, MalformedPathNodesDoNotMatch) {
  auto Raw = [](std::initializer_list<uint8_t> Prefix, std::span<const uint8_t> Body) {
    Bytes Path(Prefix);
    Path.insert(Path.end(), Body.begin(), Body.end());
    return Path;
  };
  const auto* Guid = reinterpret_cast<const uint8_t*>(&TRUSTED);
  Bytes ShortFv = Raw({4, 7, 19, 0}, std::span(Guid, 15));        // the GUID's last byte is 8 ...
  ShortFv.insert(ShortFv.end(), {8, 1, 4, 0, 0x7F, 0xFF, 4, 0});  // ... and starts the next node
  // MemoryType and the low half of the address; the End node that follows is the high half.
  Bytes ShortMem = {1, 3, 12, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0xFF, 4, 0};
  Bytes ZeroLength = host::DevicePathBuilder().FvVolume(TRUSTED).Nodes();
  ZeroLength.insert(ZeroLength.end(), {1, 3, 0, 0, 0x7F, 0xFF, 4, 0});
  struct Row {
    const char* What;
    Bytes Path;
  };
  const Row Rows[] = {{"firmware volume node of 19 bytes", ShortFv},
                      {"memory-mapped node of 12 bytes", ShortMem},
                      {"trusted node followed by a node of Length 0", ZeroLength}};
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.What);
    EXPECT_EXIT(
        {
          host::FirmwareVolume::Options Settings;
          Settings.DevicePath = R.Path;
          Settings.RawDevicePath = true;
          host::FirmwareVolume& V = AddVolume(Settings);
          Start();
          V.Install();
          std::exit(!Trusted(V) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// The name search behind the HOB rules walks every volume's path too: a volume whose path has
// a node of Length 0 is passed over (the search goes on to the next volume instead of looping),
// and a last firmware volume node too short for its name GUID names nothing.
TEST_F(VolumeTrackingTest, NameSearchPassesOverMalformedVolumePaths) {
  host::FirmwareVolume::Options Looping;
  Looping.DevicePath = {1, 1, 0, 0, 0x7F, 0xFF, 4, 0};
  Looping.RawDevicePath = true;
  host::FirmwareVolume& First = AddVolume(Looping);
  First.Install();  // first in handle order
  host::FirmwareVolume& Source = Installed(FvPath(TRUSTED));
  // Trusted through its parent; its 19-byte node reads as ENDS_IN_7F only past its end.
  host::FirmwareVolume::Options Short;
  const auto* Guid = reinterpret_cast<const uint8_t*>(&ENDS_IN_7F);
  Short.DevicePath = {4, 7, 19, 0};
  Short.DevicePath.insert(Short.DevicePath.end(), Guid, Guid + 15);
  Short.DevicePath.insert(Short.DevicePath.end(), {0x7F, 0xFF, 4, 0});
  Short.RawDevicePath = true;
  Short.ParentHandle = Source.Handle();
  host::FirmwareVolume& ShortNamed = AddVolume(Short);
  ShortNamed.Install();

  host::FirmwareVolume& BySource = Volume(FvPath(Name(95)));
  host::FirmwareVolume& ByShortName = Volume(FvPath(Name(96)));
  host::HobListBuilder Hobs;
  Hobs.Handoff()
      .Fv3(BySource.Address(), BySource.FvLength(), 0, true, TRUSTED, {})
      .Fv3(ByShortName.Address(), ByShortName.FvLength(), 0, true, ENDS_IN_7F, {});
  InstallHobs(Hobs);
  Start();
  BySource.Install();
  ByShortName.Install();
  EXPECT_TRUE(Trusted(Source));
  EXPECT_TRUE(Trusted(ShortNamed));
  EXPECT_FALSE(Trusted(First));
  EXPECT_TRUE(Trusted(BySource)) << "found past the volume with the looping path";
  EXPECT_FALSE(Trusted(ByShortName)) << "no volume is named by a node too short for the name";
  const EFI_GUID Trunc = ENDS_IN_7F;
  EXPECT_EQ(FindVolumeByName(&Trunc), nullptr);
}

TEST_F(VolumeTrackingTest, VolumesPresentAtStartAreJudgedAtOnce) {
  host::FirmwareVolume& Early = Installed(FvPath(TRUSTED));
  host::FirmwareVolume& EarlyUntrusted = Installed(FvPath(UNTRUSTED));
  Start();
  EXPECT_TRUE(Trusted(Early));
  EXPECT_FALSE(Trusted(EarlyUntrusted));
  EXPECT_EQ(TrustedFvCount, 1u);
}

TEST_F(VolumeTrackingTest, ReadyToBootClosesTracking) {
  Start();
  host::FirmwareVolume& Before = Installed(FvPath(TRUSTED));
  EXPECT_EQ(Platform.LiveEventCount(), 2u);
  EXPECT_EQ(Platform.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT), 1u);
  EXPECT_EQ(Platform.LiveEventCount(), 0u) << "the notification and the ReadyToBoot event are closed";
  host::FirmwareVolume& After = Installed(FvPath(Name(99)), Before.Handle());
  EXPECT_TRUE(Trusted(Before));
  EXPECT_FALSE(Trusted(After));
  EXPECT_EQ(TrustedFvCount, 1u);
  EXPECT_EQ(StartVolumeTracking(), EFI_SUCCESS);
  EXPECT_EQ(Platform.LiveEventCount(), 0u) << "tracking is never started again";
}

TEST_F(VolumeTrackingTest, SecondStartDoesNothing) {
  Start();
  const size_t Events = Platform.Events().size();
  EXPECT_EQ(StartVolumeTracking(), EFI_SUCCESS);
  EXPECT_EQ(Platform.Events().size(), Events);
}

TEST_F(VolumeTrackingTest, ReportedAgainIsRecordedAgain) {
  Start();
  host::FirmwareVolume& V = Installed(FvPath(TRUSTED));
  ASSERT_EQ(
      Platform.ReinstallProtocol(V.Handle(), EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, V.Fv2Protocol(), V.Fv2Protocol()),
      EFI_SUCCESS);
  EXPECT_EQ(TrustedFvCount, 2u);
  EXPECT_EQ(TrustedFvHandles[1].Handle, V.Handle());
  EXPECT_TRUE(Trusted(V));
}

TEST_F(VolumeTrackingTest, HandlesGrowTenAtATime) {
  Start();
  std::vector<EFI_HANDLE> Handles;
  auto AddTrusted = [&](uint32_t I) {
    Handles.push_back(
        Installed(host::DevicePathBuilder().MemoryMapped(11, TRUSTED_BASE + 0x1000 * I, 0).Build()).Handle());
  };
  auto Recorded = [] {
    std::vector<EFI_HANDLE> Found;
    for (UINTN I = 0; I < TrustedFvCount; I++) Found.push_back(TrustedFvHandles[I].Handle);
    return Found;
  };
  for (uint32_t I = 0; I < 10; I++) AddTrusted(I);
  EXPECT_EQ(TrustedFvCapacity, 10u);
  AddTrusted(10);
  EXPECT_EQ(TrustedFvCount, 11u);
  EXPECT_EQ(TrustedFvCapacity, 20u);
  EXPECT_EQ(Recorded(), Handles);
  EXPECT_EQ(Platform.LiveAllocations(EfiBootServicesData), 2u) << "the packed list and one array";
}

TEST_F(VolumeTrackingTest, FailedGrowthDropsOnlyThatHandle) {
  Start();
  std::vector<host::FirmwareVolume*> Added;
  for (uint32_t I = 0; I < 11; I++) {
    if (I == 10) Platform.FailAllocation(1);
    Added.push_back(&Installed(host::DevicePathBuilder().MemoryMapped(11, TRUSTED_BASE + 0x1000 * I, 0).Build()));
  }
  EXPECT_EQ(TrustedFvCount, 10u);
  EXPECT_EQ(TrustedFvCapacity, 10u);
  EXPECT_FALSE(Trusted(*Added[10]));
  EXPECT_TRUE(Trusted(*Added[9]));
  // The next one finds memory again.
  EXPECT_TRUE(Trusted(Installed(host::DevicePathBuilder().MemoryMapped(11, TRUSTED_BASE + 0xF000, 0).Build())));
}

TEST_F(VolumeTrackingTest, FindVolumeByNameLooksAtTheLastNode) {
  Start();
  host::FirmwareVolume& Nested = Installed(host::DevicePathBuilder().FvVolume(Name(500)).FvVolume(Name(501)).Build());
  host::FirmwareVolume& Plain = Installed(FvPath(Name(502)));
  const EFI_GUID Inner = Name(501), Outer = Name(500), Other = Name(502), None = Name(503);
  EXPECT_EQ(FindVolumeByName(&Inner), Nested.Handle());
  EXPECT_EQ(FindVolumeByName(&Outer), nullptr);
  EXPECT_EQ(FindVolumeByName(&Other), Plain.Handle());
  EXPECT_EQ(FindVolumeByName(&None), nullptr);
  EXPECT_EQ(Platform.FreeErrors(), 0u);
  for (size_t Byte = 0; Byte < sizeof(EFI_GUID); Byte++) {
    EFI_GUID LookAlike = Other;
    reinterpret_cast<uint8_t*>(&LookAlike)[Byte] ^= 0x80;
    EXPECT_EQ(FindVolumeByName(&LookAlike), nullptr) << "differing in byte " << Byte;
  }
  EXPECT_EQ(Platform.LiveAllocations(EfiBootServicesData), 1u) << "every search frees its handle buffer";
}

// A recorded volume is trusted only while its handle carries the FV2 interface it was judged
// with: a freed handle value that comes back with another volume is judged again.
TEST_F(VolumeTrackingTest, ReusedHandleValueIsJudgedAgain) {
  Start();
  host::FirmwareVolume& First = Installed(FvPath(TRUSTED));
  ASSERT_TRUE(Trusted(First));
  const EFI_HANDLE Value = First.Handle();
  First.Remove();
  EXPECT_FALSE(IsTrustedVolume(Value)) << "no volume on it";
  Platform.ReuseFreedHandles(true);
  host::FirmwareVolume& Second = Installed(FvPath(UNTRUSTED));
  ASSERT_EQ(Second.Handle(), Value);
  EXPECT_FALSE(Trusted(Second));
  EXPECT_FALSE(IsTrustedVolume(Value));
  EXPECT_EQ(Second.CallCount("GetPhysicalAddress"), 0u) << "judged by its own (untrusted) region";

  // The same value with a trusted volume again is trusted on its own merits.
  Second.Remove();
  host::FirmwareVolume& Third = Installed(FvPath(TRUSTED));
  ASSERT_EQ(Third.Handle(), Value);
  EXPECT_TRUE(Trusted(Third));
}

// Removed before ReadyToBoot, back after it: not judged, and the old record does not carry it.
TEST_F(VolumeTrackingTest, ReusedHandleValueAfterReadyToBootIsNotTrusted) {
  Start();
  host::FirmwareVolume& First = Installed(FvPath(TRUSTED));
  ASSERT_TRUE(Trusted(First));
  const EFI_HANDLE Value = First.Handle();
  First.Remove();
  EXPECT_EQ(Platform.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT), 1u);
  Platform.ReuseFreedHandles(true);
  host::FirmwareVolume& Second = Installed(FvPath(TRUSTED));
  ASSERT_EQ(Second.Handle(), Value);
  EXPECT_FALSE(Trusted(Second));
}

// Without the ReadyToBoot event, tracking could never close: the event is made again at each
// volume arrival, and while it cannot be, no volume arriving after End-of-DXE is trusted.
TEST_F(VolumeTrackingTest, ReadyToBootEventThatFailsIsMadeAgainAtTheNextArrival) {
  Platform.FailCreateEventExFor(EFI_EVENT_GROUP_READY_TO_BOOT);
  Start();
  Platform.ClearCreateEventExFaults();
  EXPECT_EQ(ReadyToBootEvents(), 0u);
  host::FirmwareVolume& V = Installed(FvPath(TRUSTED));
  EXPECT_TRUE(Trusted(V));
  EXPECT_EQ(ReadyToBootEvents(), 1u) << "made at the arrival";
  EXPECT_EQ(Platform.LiveEventCount(), 2u) << "the notification and ReadyToBoot's";
  EXPECT_EQ(Platform.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT), 1u);
  EXPECT_EQ(Platform.LiveEventCount(), 0u);
  EXPECT_FALSE(Trusted(Installed(FvPath(SOURCE)))) << "tracking closed at ReadyToBoot";
}

// While ReadyToBoot cannot be watched, End-of-DXE is watched by tracking's own event (made
// only then): a volume arriving before it is judged, one arriving after it is not.
TEST_F(VolumeTrackingTest, WhileReadyToBootCannotBeWatchedArrivalsAfterEndOfDxeAreNotTrusted) {
  Platform.FailCreateEventExFor(EFI_EVENT_GROUP_READY_TO_BOOT);
  host::FirmwareVolume& Early = Installed(FvPath(TRUSTED));
  Start();
  EXPECT_EQ(Platform.LiveEventCount(), 2u) << "the volume notification and tracking's End-of-DXE watch";
  host::FirmwareVolume& Before = Installed(host::DevicePathBuilder().MemoryMapped(11, TRUSTED_BASE, 0).Build());
  EXPECT_TRUE(Trusted(Early));
  EXPECT_TRUE(Trusted(Before)) << "before End-of-DXE a volume is still judged";
  EXPECT_EQ(Platform.CallCount("CreateEventEx"), 4u) << "ReadyToBoot's, the watch, then again at each arrival";
  EXPECT_EQ(Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID), 1u);
  Platform.ClearCreateEventExFaults();
  host::FirmwareVolume& After = Installed(FvPath(SOURCE));
  EXPECT_FALSE(Trusted(After));
  EXPECT_TRUE(After.Calls().empty()) << "not judged at all";
  EXPECT_EQ(Platform.CallCount("CreateEventEx"), 4u)
      << "an event made after End-of-DXE could not tell whether ReadyToBoot has passed";
  EXPECT_TRUE(Trusted(Early)) << "volumes recorded before stay trusted";
}

// The End-of-DXE that deferral saw counts too, even when tracking's own watch never fired.
TEST_F(VolumeTrackingTest, EndOfDxeSeenByDeferralEndsTrustWithoutReadyToBoot) {
  Platform.FailCreateEventExFor(EFI_EVENT_GROUP_READY_TO_BOOT);
  Start();
  EXPECT_TRUE(Trusted(Installed(FvPath(TRUSTED))));
  EndOfDxeReached = TRUE;
  EXPECT_FALSE(Trusted(Installed(FvPath(SOURCE))));
}

// When neither ReadyToBoot nor End-of-DXE can be watched, only the volumes judged while
// tracking starts are trusted: a later arrival cannot be placed before End-of-DXE.
TEST_F(VolumeTrackingTest, WithoutAnyWatchOnlyVolumesAtStartAreTrusted) {
  Platform.FailCreateEventExFrom(1);
  host::FirmwareVolume& Early = Installed(FvPath(TRUSTED));
  Start();
  EXPECT_TRUE(Trusted(Early));
  EXPECT_EQ(Platform.LiveEventCount(), 1u);
  host::FirmwareVolume& Later = Installed(FvPath(SOURCE));
  EXPECT_FALSE(Trusted(Later));
  EXPECT_TRUE(Later.Calls().empty());
}

// Without either watch, only a first pass made while tracking starts may trust: when the
// start-up signal is held back (start-up at a raised task priority) and the pass runs later,
// End-of-DXE may have passed meanwhile, so nothing is trusted.
TEST_F(VolumeTrackingTest, WithoutAnyWatchAFirstPassAfterStartTrustsNothing) {
  Platform.FailCreateEventExFrom(1);
  host::FirmwareVolume& Early = Installed(FvPath(TRUSTED));
  const EFI_TPL Old = Platform.RaiseTpl(TPL_NOTIFY);
  Start();
  Platform.RestoreTpl(Old);
  EXPECT_FALSE(Trusted(Early));
  EXPECT_TRUE(Early.Calls().empty()) << "not judged";
}

// A ReadyToBoot event made at a later attempt ends tracking's own End-of-DXE watch.
TEST_F(VolumeTrackingTest, AReadyToBootEventMadeLaterClosesTheEndOfDxeWatch) {
  Platform.FailCreateEventExFor(EFI_EVENT_GROUP_READY_TO_BOOT);
  Start();
  ASSERT_EQ(Platform.LiveEventCount(), 2u);
  Platform.ClearCreateEventExFaults();
  EXPECT_TRUE(Trusted(Installed(FvPath(TRUSTED))));
  EXPECT_EQ(Platform.LiveEventCount(), 2u) << "the notification and ReadyToBoot's; the watch is closed";
  EXPECT_EQ(Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID), 0u);
  EXPECT_TRUE(Trusted(Installed(FvPath(SOURCE)))) << "ReadyToBoot is watched: End-of-DXE ends nothing";
}

// A CreateEventEx that answers success without an event made none: tracking watches End-of-DXE
// itself, makes ReadyToBoot's event again at start-up's own pass, and then closes the watch.
TEST_F(VolumeTrackingTest, AReadyToBootEventAnsweredWithoutAnEventIsMadeAgain) {
  Platform.FailCreateEventEx(1, EFI_SUCCESS);
  Start();
  EXPECT_EQ(ReadyToBootEvents(), 1u) << "made again at start-up's pass";
  EXPECT_EQ(Platform.CallCount("CreateEventEx"), 3u) << "ReadyToBoot's, the End-of-DXE watch, ReadyToBoot's again";
  EXPECT_EQ(Platform.CallCount("CloseEvent"), 1u) << "the watch, once ReadyToBoot is watched";
  EXPECT_EQ(Platform.LiveEventCount(), 2u) << "the notification and ReadyToBoot's";
  EXPECT_EQ(Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID), 0u);
  EXPECT_TRUE(Trusted(Installed(FvPath(TRUSTED)))) << "after End-of-DXE, before ReadyToBoot";
}

// Both start-up events failing, ReadyToBoot's is made during start-up's own pass: there is no
// End-of-DXE watch to close, and End-of-DXE ends nothing.
TEST_F(VolumeTrackingTest, AReadyToBootEventMadeDuringStartUpLeavesNoWatchToClose) {
  Platform.FailCreateEventEx(1);
  Platform.FailCreateEventExFor(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  host::FirmwareVolume& Early = Installed(FvPath(TRUSTED));
  Start();
  Platform.ClearCreateEventExFaults();
  EXPECT_TRUE(Trusted(Early));
  EXPECT_EQ(ReadyToBootEvents(), 1u) << "made at start-up's pass";
  EXPECT_EQ(Platform.CallCount("CloseEvent"), 0u) << "no watch was made, none is closed";
  EXPECT_EQ(Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID), 0u);
  EXPECT_TRUE(Trusted(Installed(FvPath(SOURCE)))) << "ReadyToBoot is watched: End-of-DXE ends nothing";
}

// Without its notification (CreateEvent failed) tracking trusts nothing; ReadyToBoot then
// closes its own event only.
TEST_F(VolumeTrackingTest, ReadyToBootWithoutANotificationClosesOnlyItsOwnEvent) {
  Platform.FailServiceCall("CreateEvent", 1, EFI_OUT_OF_RESOURCES);
  Start();
  EXPECT_FALSE(Trusted(Installed(FvPath(TRUSTED))));
  ASSERT_EQ(ReadyToBootEvents(), 1u);
  EXPECT_EQ(Platform.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT), 1u);
  EXPECT_EQ(Platform.CallCount("CloseEvent"), 1u);
  EXPECT_EQ(Platform.LiveEventCount(), 0u);
}

}  // namespace
}  // namespace origintest
