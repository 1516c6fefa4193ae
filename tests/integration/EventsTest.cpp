// The notifications start-up arms, seen through the platform's event records and driven the
// way the DXE core drives them.
#include <cstring>

#include "Guids.h"
#include "ImageAuthentication.h"
#include "Protocol/SecureBootTrigger.h"
#include "Protocol/Security.h"
#include "host/dxe/DevicePathBuilder.h"
#include "host/services/EmulatedSecureBootTrigger.h"
#include "integration/Scenario.h"

namespace {

class Events : public Scenario {};

TEST_F(Events, EndOfDxeNotifyRunsInsideTheDriverWhenTheGroupIsSignalled) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  size_t Members = 0;
  EFI_EVENT EndOfDxe = nullptr;
  for (const auto& Event : Platform.Events()) {
    if (Event.HasGroup && Event.Group == EFI_END_OF_DXE_EVENT_GROUP_GUID && !Event.Closed) {
      Members++;
      EndOfDxe = Event.Event;
      EXPECT_EQ(Event.Type, EVT_NOTIFY_SIGNAL);
      EXPECT_EQ(Event.NotifyTpl, TPL_CALLBACK);
      EXPECT_EQ(Event.NotifyCount, 0u) << "nothing runs before the platform signals End-of-DXE";
    }
  }
  ASSERT_EQ(Members, 1u);
  EXPECT_EQ(Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID), 1u);
  EXPECT_EQ(Platform.Event(EndOfDxe).NotifyCount, 1u);
}

// The trigger's notification is armed at TPL_CALLBACK and not signalled; a trigger installed
// before start-up is looked up instead, so the Secure Boot check judges the first image (here
// without a crypto service: refused and recorded with action 8).
TEST_F(Events, SecureBootTriggerIsWatchedAndOneInstalledBeforeStartupIsSeen) {
  host::InstallSecureBootTrigger(Platform);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  size_t Watchers = 0;
  for (const auto& Event : Platform.Events()) {
    for (const EFI_GUID& Protocol : Event.NotifyProtocols) {
      if (Protocol == SECURE_BOOT_TRIGGER_PROTOCOL_GUID) {
        Watchers++;
        EXPECT_EQ(Event.NotifyTpl, TPL_CALLBACK);
        EXPECT_EQ(Event.NotifyCount, 0u) << "the trigger that was there is looked up, not signalled";
      }
    }
  }
  EXPECT_EQ(Watchers, 1u);

  ASSERT_EQ(Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID), 1u);
  auto* Security2 =
      static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(Platform.LocateProtocol(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
  ASSERT_NE(Security2, nullptr);
  const auto* Path = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(
      Platform.Keep(host::DevicePathBuilder().Pci(0, 0x1F).FilePath(u"\\a.efi").Build()));
  uint8_t Image[64] = {'M', 'Z'};
  EXPECT_EQ(Security2->FileAuthentication(Security2, Path, Image, sizeof(Image), FALSE), EFI_ACCESS_DENIED);
  const auto* Records = static_cast<const uint8_t*>(Platform.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID));
  ASSERT_NE(Records, nullptr) << "the refusal is recorded";
  uint64_t Count = 0;
  uint32_t Action = 0;
  std::memcpy(&Count, Records, sizeof(Count));
  std::memcpy(&Action, Records + 8, sizeof(Action));
  EXPECT_EQ(Count, 1u);
  EXPECT_EQ(Action, EFI_IMAGE_EXECUTION_INITIALIZED);
}

}  // namespace
