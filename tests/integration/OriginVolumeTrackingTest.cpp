// Volume tracking across whole boots: which volumes the driver judges, when it stops, and the
// events it keeps for that.
#include "integration/OriginScenario.h"

namespace originscenario {
namespace {

class VolumeTracking : public OriginScenario {
 protected:
  const host::Platform::EventInfo* VolumeNotification() {
    Events = Platform.Events();
    for (const auto& E : Events) {
      for (const EFI_GUID& P : E.NotifyProtocols) {
        if (P == EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID) return &E;
      }
    }
    return nullptr;
  }
  std::vector<host::Platform::EventInfo> ReadyToBootEvents() {
    std::vector<host::Platform::EventInfo> Found;
    for (const auto& E : Platform.Events()) {
      if (E.HasGroup && E.Group == EFI_EVENT_GROUP_READY_TO_BOOT) Found.push_back(E);
    }
    return Found;
  }
  std::vector<host::Platform::EventInfo> Events;
};

// A volume in no listed region and without a parent is judged down to its physical address;
// counting those reads shows which volumes the driver judged.
TEST_F(VolumeTracking, VolumesBeforeAndAfterStartUpAreJudgedUntilReadyToBoot) {
  host::FirmwareVolume& Early = Volume(Name(1));
  Early.Install();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(Early.CallCount("GetPhysicalAddress"), 1u) << "judged during start-up";

  host::FirmwareVolume& Later = Volume(Name(2));
  Later.Install();
  EXPECT_EQ(Later.CallCount("GetPhysicalAddress"), 1u) << "judged on arrival";

  const auto* Notification = VolumeNotification();
  ASSERT_NE(Notification, nullptr);
  EXPECT_EQ(Notification->Type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(Notification->NotifyTpl, TPL_CALLBACK);
  const auto ReadyToBoot = ReadyToBootEvents();
  ASSERT_EQ(ReadyToBoot.size(), 1u);
  EXPECT_EQ(ReadyToBoot[0].NotifyTpl, TPL_CALLBACK);

  EXPECT_EQ(Platform.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT), 1u);
  EXPECT_TRUE(Platform.Event(ReadyToBoot[0].Event).Closed);
  EXPECT_TRUE(Platform.Event(Notification->Event).Closed);

  host::FirmwareVolume& AfterReadyToBoot = Volume(Name(3));
  AfterReadyToBoot.Install();
  EXPECT_TRUE(AfterReadyToBoot.Calls().empty()) << "no volume is judged after ReadyToBoot";
  EXPECT_TRUE(Platform.TplViolations().empty());
}

TEST_F(VolumeTracking, RegionWithoutTheTrustedBitEndsTheJudgementBeforeTheBlockProtocol) {
  InstallHobs(host::RegionBlock({host::RegionRecord(Name(1), 0, 0, 0x000)}));
  host::FirmwareVolume& Untrusted = Volume(Name(1));
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  Untrusted.Install();
  EXPECT_EQ(Untrusted.CallCount("GetPhysicalAddress"), 0u);
}

// The extracted-volume HOB rules read the header at the physical address: a parent cycle or a
// HOB naming the volume itself must still end.
TEST_F(VolumeTracking, CyclesThroughParentsAndHobsEnd) {
  host::FirmwareVolume& A = Volume(Name(1));
  host::FirmwareVolume& B = Volume(Name(2), A.Handle());
  A.SetParentHandle(B.Handle());
  host::FirmwareVolume& Self = Volume(Name(3));
  InstallHobs({}, [&](host::HobListBuilder& Hobs) {
    Hobs.Fv3(Self.Address(), Self.FvLength(), 0, true, Name(3), {}).Fv2(Self.Address(), Self.FvLength(), Name(3), {});
  });
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  A.Install();
  B.Install();
  Self.Install();
  EXPECT_EQ(Self.CallCount("GetPhysicalAddress"), 1u) << "its HOBs lead back to itself once, no further";
}

}  // namespace
}  // namespace originscenario
