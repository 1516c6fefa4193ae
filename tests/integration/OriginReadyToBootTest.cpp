// ReadyToBoot ends volume tracking. When its event cannot be made, the driver makes it again at
// each volume arrival; while it cannot, a volume that arrives after End-of-DXE (when code from
// outside the platform can run) is not trusted. Secure Boot enforces, so a file of a volume
// that is not trusted must pass verification: the unsigned image is refused.
#include "integration/VerifyScenario.h"

namespace {

using namespace verifyscenario;

class ReadyToBootWatch : public VerifyScenario {
 protected:
  // A volume in the trusted region (by address) arriving now, holding the unsigned image.
  Bytes LateVolumeFile(uint64_t Offset) {
    const Bytes Path = host::DevicePathBuilder().MemoryMapped(11, 0xFF000000 + Offset, 0xFF00FFFF + Offset).Build();
    host::FirmwareVolume::Options Settings;
    Settings.DevicePath = Path;
    Late.push_back(std::make_unique<host::FirmwareVolume>(Platform, Settings));
    Late.back()->AddSection(ORIGIN_DEVICES::IMAGE_FILE, EFI_SECTION_PE32, Fixture("image.efi"));
    Late.back()->Install();
    return host::DevicePathBuilder()
        .MemoryMapped(11, 0xFF000000 + Offset, 0xFF00FFFF + Offset)
        .FvFile(ORIGIN_DEVICES::IMAGE_FILE)
        .Build();
  }
  size_t ReadyToBootEvents() const {
    size_t Count = 0;
    for (const auto& E : Platform.Events()) Count += E.HasGroup && E.Group == EFI_EVENT_GROUP_READY_TO_BOOT;
    return Count;
  }
  std::vector<std::unique_ptr<host::FirmwareVolume>> Late;
};

TEST_F(ReadyToBootWatch, ControlAVolumeAfterEndOfDxeIsTrustedUntilReadyToBoot) {
  Boot();
  EXPECT_EQ(Verify(Fixture("image.efi"), LateVolumeFile(0x80000)), EFI_SUCCESS);
  EXPECT_EQ(Platform.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT), 1u);
  EXPECT_EQ(Verify(Fixture("image.efi"), LateVolumeFile(0x90000)), EFI_ACCESS_DENIED) << "after ReadyToBoot";
}

TEST_F(ReadyToBootWatch, WhileItCannotBeWatchedAVolumeAfterEndOfDxeIsNotTrusted) {
  Platform.FailCreateEventExFor(EFI_EVENT_GROUP_READY_TO_BOOT);
  Boot();
  EXPECT_EQ(ReadyToBootEvents(), 0u);
  Devices->Serve(Fixture("image.efi"));
  EXPECT_EQ(Verify(Fixture("image.efi"), ORIGIN_DEVICES::VolumeFile(ORIGIN_DEVICES::TRUSTED_VOLUME)), EFI_SUCCESS)
      << "a volume judged before End-of-DXE stays trusted";
  EXPECT_EQ(Verify(Fixture("image.efi"), LateVolumeFile(0x80000)), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Late.back()->Calls().empty()) << "not judged at all";
  Platform.ClearCreateEventExFaults();
  EXPECT_EQ(Verify(Fixture("image.efi"), LateVolumeFile(0x90000)), EFI_ACCESS_DENIED)
      << "an event made now could not tell whether ReadyToBoot has passed";
  EXPECT_EQ(ReadyToBootEvents(), 0u);
}

// The event that failed at start-up is made at the next volume arrival before End-of-DXE, and
// then closes tracking at ReadyToBoot as it should.
TEST_F(ReadyToBootWatch, AnEventThatFailedAtStartIsMadeAtTheNextArrival) {
  Platform.FailCreateEventEx(1);  // the first one start-up makes: ReadyToBoot's
  Devices = std::make_unique<ORIGIN_DEVICES>(Platform);
  CryptoService = std::make_unique<host::RecordedCryptoService>(Platform);
  Start();
  EXPECT_EQ(ReadyToBootEvents(), 1u) << "made again when the notification first ran";
  EndOfDxe();
  host::InstallSmmReadyToLock(Platform);
  host::InstallSecureBootTrigger(Platform);
  EXPECT_EQ(Verify(Fixture("image.efi"), LateVolumeFile(0x80000)), EFI_SUCCESS);
  EXPECT_EQ(Platform.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT), 1u);
  EXPECT_EQ(Verify(Fixture("image.efi"), LateVolumeFile(0x90000)), EFI_ACCESS_DENIED) << "after ReadyToBoot";
}

// Held: when the End-of-DXE event cannot be made, End-of-DXE never arrives for the driver, and
// every image that is not firmware stays deferred for the whole boot.
TEST_F(ReadyToBootWatch, AFailedEndOfDxeEventDefersEverything) {
  Platform.FailCreateEventExFor(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  Devices = std::make_unique<ORIGIN_DEVICES>(Platform);
  Start();
  Devices->Serve(ImageBytes());
  EXPECT_EQ(Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID), 0u);
  const auto* Disk = Keep(ORIGIN_DEVICES::DiskFile(0x17));
  EXPECT_EQ(Present(Disk), EFI_ACCESS_DENIED);
  EXPECT_EQ(Present(Keep(ORIGIN_DEVICES::VolumeFile(ORIGIN_DEVICES::TRUSTED_VOLUME))), EFI_SUCCESS)
      << "control: firmware still starts";
  EXPECT_EQ(ListedPaths(), std::vector<Bytes>{ORIGIN_DEVICES::DiskFile(0x17)});
}

}  // namespace
