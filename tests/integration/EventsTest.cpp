// The notifications start-up arms, seen through the platform's event records and driven the
// way the DXE core drives them.
#include "Guids.h"
#include "Protocol/SecureBootTrigger.h"
#include "integration/Scenario.h"

namespace {

// Starts the driver before the test body, then searches the platform's event records for what
// start-up registered. One test goes on to signal the group and reads the same record again; the
// other only inspects.
class Events : public Scenario {
 protected:
  void SetUp() override { ASSERT_EQ(StartDriver(), EFI_SUCCESS); }
};

TEST_F(Events, EndOfDxeNotifyRunsInsideTheDriverWhenTheGroupIsSignalled) {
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
  // Exactly one live member makes the saved handle unambiguous and fixes the count the signal
  // below must return.
  ASSERT_EQ(Members, 1u);
  EXPECT_EQ(Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID), 1u);
  EXPECT_EQ(Platform.Event(EndOfDxe).NotifyCount, 1u);
}

TEST_F(Events, SecureBootTriggerIsWatchedButNotSignalledAtStartup) {
  size_t Watchers = 0;
  for (const auto& Event : Platform.Events()) {
    for (const EFI_GUID& Protocol : Event.NotifyProtocols) {
      if (Protocol == SECURE_BOOT_TRIGGER_PROTOCOL_GUID) {
        // Counts registrations, not events: one event registered twice for this protocol would
        // give 2 and fail.
        Watchers++;
        EXPECT_EQ(Event.NotifyTpl, TPL_CALLBACK);
        // Unlike the ready-to-lock guard, whose count is already 1 after start-up.
        EXPECT_EQ(Event.NotifyCount, 0u) << "a trigger installed before start-up is not seen";
      }
    }
  }
  EXPECT_EQ(Watchers, 1u);
}

}  // namespace
