// Volume tracking across whole boots: which volumes the driver judges, when it stops, and the
// events it keeps for that.
#include "Protocol/Security.h"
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

// Another driver's notify function at TPL_CALLBACK installs two volumes: the driver's own
// notification waits until that function returns and then runs once, for both.
TEST_F(VolumeTracking, TwoVolumesInstalledBeforeOneNotificationRunsAreBothJudged) {
  InstallHobs(host::RegionBlock({host::RegionRecord(Name(1), 0, 0, 0x200), host::RegionRecord(Name(2), 0, 0, 0x200)}));
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  const size_t RunsBefore = VolumeNotification()->NotifyCount;
  struct Installer {
    host::FirmwareVolume* Volumes[2];
    EFI_TPL SeenAt;
    static VOID EFIAPI Notify(EFI_EVENT, VOID* Context) {
      auto* Self = static_cast<Installer*>(Context);
      Self->SeenAt = host::Platform::Current()->CurrentTpl();
      for (host::FirmwareVolume* V : Self->Volumes) V->Install();
    }
  } Other{{&Volume(Name(1)), &Volume(Name(2))}, 0};
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(Platform.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Installer::Notify, &Other, &Event),
            EFI_SUCCESS);
  ASSERT_EQ(Platform.SignalEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(Other.SeenAt, TPL_CALLBACK);
  EXPECT_EQ(VolumeNotification()->NotifyCount, RunsBefore + 1) << "one run for the two arrivals";

  auto Security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(Platform.LocateProtocol(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
  ASSERT_NE(Security2, nullptr);
  uint8_t Image[64] = {'M', 'Z'};
  for (uint32_t N : {1u, 2u}) {
    const host::Bytes File = host::DevicePathBuilder().FvVolume(Name(N)).FvFile(Name(50)).Build();
    EXPECT_EQ(Security2->FileAuthentication(Security2, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(File.data()),
                                            Image, sizeof(Image), FALSE),
              EFI_SUCCESS)
        << "volume " << N << " is trusted platform firmware";
  }
}

// Start-up walks every volume three times with a handle buffer of its own: the section search
// (the list comes from a volume other than the driver's own), the pass over the volumes that
// exist, and the name search of the volume HOB rule. Every buffer goes back; what stays is
// the built block, the packed list, the trusted handles and the authentication handler table.
TEST_F(VolumeTracking, EveryHandleBufferIsFreed) {
  host::FirmwareVolume& Own = Volume(Name(10));
  Own.Install();
  SectionVolume(Name(1), {host::RegionRecord(Name(1), 0, 0, 0x200)});
  host::FirmwareVolume& Extracted = Volume(Name(2));
  InstallHobs({},
              [&](host::HobListBuilder& Hobs) { Hobs.Fv2(Extracted.Address(), Extracted.FvLength(), Name(1), {}); });
  Extracted.Install();
  const size_t Before = Platform.AllocationsMade();
  ASSERT_EQ(StartDriver(Own.Handle()), EFI_SUCCESS);
  EXPECT_GE(Platform.CallCount("LocateHandleBuffer"), 3u);
  EXPECT_EQ(Extracted.CallCount("GetPhysicalAddress"), 1u) << "judged by its HOB";
  EXPECT_EQ(Platform.FreeErrors(), 0u);
  size_t BootServicesBuffers = 0;
  for (const auto& B : Platform.LiveBuffersSince(Before)) BootServicesBuffers += B.Type == EfiBootServicesData;
  EXPECT_EQ(BootServicesBuffers, 4u) << Platform.LeakReportSince(Before);
}

}  // namespace
}  // namespace originscenario
