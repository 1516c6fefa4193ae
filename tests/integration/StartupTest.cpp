// Start-up of a whole driver image against the emulated platform.
#include <vector>

#include "Protocol/Security.h"
#include "integration/Scenario.h"

namespace {

// Adds nothing to the base fixture, but each test still ends with the boot check in the Scenario
// destructor, so a double free or unexpected live pool fails it even when its own expectations
// pass.
class Startup : public Scenario {};

TEST_F(Startup, InstallsTheSecurityProtocolsOnOneNewHandleAndDeferredImageLoadOnAnother) {
  // The path is a lone End Entire node: type 0x7F, subtype 0xFF, little-endian length 0x0004,
  // which covers just the node's own header.
  const EFI_HANDLE Volume = Platform.CreateDeviceHandle(std::vector<uint8_t>{0x7F, 0xFF, 0x04, 0x00});
  ASSERT_EQ(StartDriver(Volume), EFI_SUCCESS);

  const auto Security2 = Platform.HandlesWith(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
  const auto Security = Platform.HandlesWith(EFI_SECURITY_ARCH_PROTOCOL_GUID);
  const auto Deferred = Platform.HandlesWith(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID);
  // These sizes are asserted, not just expected, because the lines below index element 0 of each
  // list.
  ASSERT_EQ(Security2.size(), 1u);
  ASSERT_EQ(Security.size(), 1u);
  ASSERT_EQ(Deferred.size(), 1u);
  EXPECT_EQ(Security2[0], Security[0]) << "both security protocols share one handle";
  EXPECT_NE(Deferred[0], Security2[0]);
  for (EFI_HANDLE Existing : {Volume, Driver->ImageHandle()}) {
    EXPECT_NE(Security2[0], Existing) << "a new handle, not one that existed before start-up";
    EXPECT_NE(Deferred[0], Existing);
  }
  // Each interface has its one member set.
  auto* S2 =
      static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(Platform.FindProtocol(Security2[0], EFI_SECURITY2_ARCH_PROTOCOL_GUID));
  auto* S =
      static_cast<EFI_SECURITY_ARCH_PROTOCOL*>(Platform.FindProtocol(Security[0], EFI_SECURITY_ARCH_PROTOCOL_GUID));
  auto* D = static_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL*>(
      Platform.FindProtocol(Deferred[0], EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID));
  ASSERT_TRUE(S2 != nullptr && S != nullptr && D != nullptr);
  EXPECT_NE(S2->FileAuthentication, nullptr);
  EXPECT_NE(S->FileAuthenticationState, nullptr);
  EXPECT_NE(D->GetImageInfo, nullptr);
}

TEST_F(Startup, TakesTheArenaFromRuntimePool) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  size_t Arenas = 0;
  // The end-of-scenario check only caps how many buffers fit a row, so it would pass with no arena
  // at all; this count demands exactly one.
  for (const auto& Buffer : Platform.LiveBuffers()) {
    if (Buffer.Type == EfiRuntimeServicesData && Buffer.Size == 0x10000) Arenas++;
  }
  EXPECT_EQ(Arenas, 1u) << Platform.LeakReport();
}

TEST_F(Startup, SucceedsWhenNoMemoryIsLeft) {
  Platform.FailAllocationsFrom(1);
  EXPECT_EQ(StartDriver(), EFI_SUCCESS);
  // Shows that start-up did ask for pool, so the success above was reached with a refused
  // allocation.
  EXPECT_GE(Platform.CallCount("AllocatePool"), 1u);
  // Nothing half-built is left behind in pool.
  for (const auto& Buffer : Platform.LiveBuffers()) {
    // Only runtime pool is judged here; live buffers of other types are left to the
    // end-of-scenario check.
    EXPECT_NE(Buffer.Type, EfiRuntimeServicesData) << Platform.LeakReport();
  }
  // The steps that need no memory all ran: the three protocols and the five events.
  EXPECT_EQ(Platform.HandlesWith(EFI_SECURITY2_ARCH_PROTOCOL_GUID).size(), 1u);
  EXPECT_EQ(Platform.HandlesWith(EFI_SECURITY_ARCH_PROTOCOL_GUID).size(), 1u);
  EXPECT_EQ(Platform.HandlesWith(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID).size(), 1u);
  EXPECT_EQ(Platform.LiveEventCount(), 5u);
}

}  // namespace
