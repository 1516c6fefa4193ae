// Start-up of a whole driver image against the emulated platform.
#include <string>

#include "integration/Scenario.h"

namespace {

TEST_F(Scenario, StartupSucceedsAndTakesTheArenaFromRuntimePool) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  // The scratch arena: one 64 KiB block of runtime-services data, alive after start-up.
  EXPECT_GE(Platform.LiveBytes(EfiRuntimeServicesData), 0x10000u);
  EXPECT_NE(Platform.LeakReport().find("type 6 size 65536 "), std::string::npos) << Platform.LeakReport();
  EXPECT_GE(Platform.CallCount("AllocatePool"), 1u) << "start-up reaches the boot services it was given";
}

TEST_F(Scenario, StartupSucceedsWhenNoMemoryIsLeft) {
  Platform.FailAllocationsFrom(1);
  EXPECT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_GE(Platform.CallCount("AllocatePool"), 1u);
  EXPECT_EQ(Platform.LiveAllocations(), 0u) << Platform.LeakReport();
}

}  // namespace
