// The check every scenario ends with: a boot that keeps only what the driver keeps by design
// passes it, and a buffer nobody keeps (or a second one of a kind kept once) is named.
#include "integration/DeferralScenario.h"
#include "support/ChildProcess.h"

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

// A refused free and a call above its task priority level are named too. Each is made in a
// child process: the platform cannot take them back, and this case must end clean.
TEST_F(BootEnd, RefusedFreesAndTplViolationsAreNamed) {
  ORIGIN_DEVICES Devices(Platform);
  Start();
  EXPECT_EQ(BootEndProblems(), "");
  EXPECT_EQ(test_support::RunInChild([&] {
              int NotPool = 0;
              Platform.BootServices()->FreePool(&NotPool);
              return BootEndProblems() == "1 FreePool calls refused (not live pool: a double or foreign free)\n";
            }),
            0);
  EXPECT_EQ(test_support::RunInChild([&] {
              const EFI_TPL Old = Platform.RaiseTpl(TPL_HIGH_LEVEL);
              VOID* Buffer = nullptr;
              Platform.BootServices()->AllocatePool(EfiBootServicesData, 8, &Buffer);
              Platform.RestoreTpl(Old);
              const std::string Problems = BootEndProblems();
              return Problems.find("AllocatePool at TPL 31") != std::string::npos &&
                     Problems.find("type 4 size 8 ") != std::string::npos;
            }),
            0);
}

}  // namespace
