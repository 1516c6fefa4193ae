// The check every scenario ends with: a boot that keeps only what the driver keeps by design
// passes it, and a buffer nobody keeps (or a second one of a kind kept once) is named.
#include "integration/DeferralScenario.h"

namespace {

class BootEnd : public DeferralScenario {};

TEST_F(BootEnd, KeptBuffersPassAndStrayOnesAreNamed) {
  ORIGIN_DEVICES Devices(Platform);
  Start();
  ASSERT_EQ(Present(Path(u"\\a.efi")), EFI_ACCESS_DENIED);
  ASSERT_EQ(Present(Path(u"\\b.efi")), EFI_ACCESS_DENIED);
  // At least the arena, the trace records, the trusted handles, the packed list, the rows and
  // two path copies.
  EXPECT_GE(Platform.LiveAllocations(), 8u) << Platform.LeakReport();
  EXPECT_EQ(PoolLeftBehind(), "") << Platform.LeakReport();

  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  VOID* Stray = nullptr;
  VOID* SecondArena = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 24, &Stray), EFI_SUCCESS);
  ASSERT_EQ(Bs->AllocatePool(EfiRuntimeServicesData, ARENA_SIZE, &SecondArena), EFI_SUCCESS);
  std::memset(Stray, 0, 24);
  const std::string Left = PoolLeftBehind();
  EXPECT_NE(Left.find("type 4 size 24 "), std::string::npos) << Left;
  EXPECT_NE(Left.find("type 6 size 65536 "), std::string::npos) << Left;
  EXPECT_EQ(std::count(Left.begin(), Left.end(), '\n'), 2) << Left;
  ASSERT_EQ(Bs->FreePool(Stray), EFI_SUCCESS);
  ASSERT_EQ(Bs->FreePool(SecondArena), EFI_SUCCESS);
  EXPECT_EQ(PoolLeftBehind(), "");
}

}  // namespace
