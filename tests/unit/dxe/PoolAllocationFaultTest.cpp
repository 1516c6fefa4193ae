// The emulated pool when its own bookkeeping runs out of memory (global operator new, replaced
// for this program: it fails with std::bad_alloc only while a test has armed it): the service
// answers EFI_OUT_OF_RESOURCES like any pool shortage, keeps nothing, and no C++ exception
// reaches the driver that called it.
#include <gtest/gtest.h>

#include "host/dxe/Platform.h"
#include "support/FailingNew.h"

namespace {

TEST(PoolAllocationFault, EachBookkeepingAllocationFailedInTurnIsAShortageThatKeepsNothing) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  size_t Faulted = 0;
  // Over rounds, since the list of calls grows only now and then: each allocation of one call
  // failed in turn.
  for (int Round = 0; Round < 256; Round++) {
    for (size_t Nth = 1;; Nth++) {
      const size_t Live = Platform.LiveAllocations();
      VOID* Buffer = nullptr;
      EFI_STATUS Status = EFI_SUCCESS;
      test_support::ArmNew(Nth);
      EXPECT_NO_THROW(Status = Bs->AllocatePool(EfiBootServicesData, 48, &Buffer)) << "allocation " << Nth;
      if (!test_support::DisarmNew()) {
        ASSERT_EQ(Status, EFI_SUCCESS);
        ASSERT_NE(Buffer, nullptr);
        EXPECT_EQ(Platform.LiveAllocations(), Live + 1);
        EXPECT_EQ(Bs->FreePool(Buffer), EFI_SUCCESS);
        break;
      }
      Faulted++;
      ASSERT_EQ(Status, EFI_OUT_OF_RESOURCES) << "round " << Round << ", allocation " << Nth;
      EXPECT_EQ(Buffer, nullptr) << "nothing handed out";
      EXPECT_EQ(Platform.LiveAllocations(), Live) << "nothing kept";
    }
  }
  EXPECT_GE(Faulted, 256u) << "the pool's bookkeeping allocates";
  EXPECT_EQ(Platform.FreeErrors(), 0u);
  EXPECT_TRUE(Platform.LeakReport().empty());
}

TEST(PoolAllocationFault, AFreeWhoseCallCannotBeRecordedStillFrees) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  // The list of calls grows only now and then: free until recording one needs memory.
  bool Hit = false;
  for (int Round = 0; Round < 4096 && !Hit; Round++) {
    VOID* Buffer = nullptr;
    ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 48, &Buffer), EFI_SUCCESS);
    const size_t Calls = Platform.Calls().size();
    EFI_STATUS Status = EFI_NOT_READY;
    test_support::ArmNew(1);
    EXPECT_NO_THROW(Status = Bs->FreePool(Buffer));
    Hit = test_support::DisarmNew();
    ASSERT_EQ(Status, EFI_SUCCESS) << "round " << Round;
    ASSERT_EQ(Platform.LiveAllocations(), 0u) << "round " << Round;
    EXPECT_EQ(Platform.Calls().size(), Hit ? Calls : Calls + 1);
  }
  EXPECT_TRUE(Hit) << "recording a call needed memory in 4096 rounds";
  EXPECT_EQ(Platform.FreeErrors(), 0u);
}

}  // namespace
