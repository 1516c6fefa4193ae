#include <gtest/gtest.h>

#include "host/dxe/Platform.h"

namespace {

TEST(Pool, AccountsLiveBuffersPerTypeAndReportsLeaks) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  void* Boot = nullptr;
  void* Runtime = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 24, &Boot), EFI_SUCCESS);
  ASSERT_EQ(Bs->AllocatePool(EfiRuntimeServicesData, 100, &Runtime), EFI_SUCCESS);
  EXPECT_EQ(Platform.LiveAllocations(EfiBootServicesData), 1u);
  EXPECT_EQ(Platform.LiveBytes(EfiRuntimeServicesData), 100u);
  EXPECT_EQ(Bs->FreePool(Boot), EFI_SUCCESS);
  EXPECT_EQ(Bs->FreePool(Boot), EFI_INVALID_PARAMETER) << "a second free is refused";
  EXPECT_EQ(Platform.LiveAllocations(), 1u);
  // The report names each leaked buffer by its size, so the sizes in these tests differ to tell
  // buffers apart.
  EXPECT_NE(Platform.LeakReport().find("size 100"), std::string::npos);
  EXPECT_EQ(Bs->FreePool(Runtime), EFI_SUCCESS);
  EXPECT_TRUE(Platform.LeakReport().empty());
}

TEST(Pool, LeaksSinceAMarkLeaveOutWhatWasKeptBefore) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  void* StartUp = nullptr;  // what start-up keeps for the driver's life
  ASSERT_EQ(Bs->AllocatePool(EfiRuntimeServicesData, 64, &StartUp), EFI_SUCCESS);
  // The mark is the number of allocations made so far, here 1; buffers with a higher sequence
  // number count as made since.
  size_t Mark = Platform.AllocationsMade();
  void* Temporary = nullptr;
  void* Leaked = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 16, &Temporary), EFI_SUCCESS);
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 40, &Leaked), EFI_SUCCESS);
  ASSERT_EQ(Bs->FreePool(Temporary), EFI_SUCCESS);
  std::vector<host::Platform::PoolBuffer> Since = Platform.LiveBuffersSince(Mark);
  ASSERT_EQ(Since.size(), 1u);
  EXPECT_EQ(Since[0].Address, Leaked);
  EXPECT_EQ(Since[0].Size, 40u);
  // Sequence numbers start at 1 and are not reused: StartUp is 1, the freed Temporary was 2,
  // Leaked is 3.
  EXPECT_EQ(Since[0].Sequence, 3u);
  EXPECT_NE(Platform.LeakReportSince(Mark).find("size 40"), std::string::npos);
  EXPECT_EQ(Platform.LeakReportSince(Mark).find("size 64"), std::string::npos);
  // Without a mark, StartUp is counted along with Leaked.
  EXPECT_EQ(Platform.LiveBuffers().size(), 2u);

  int NotPool = 0;
  EXPECT_EQ(Bs->FreePool(&NotPool), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->FreePool(Temporary), EFI_INVALID_PARAMETER);
  // One error for an address that never came from the pool, one for the repeated free.
  EXPECT_EQ(Platform.FreeErrors(), 2u);
  for (void* Buffer : {StartUp, Leaked}) EXPECT_EQ(Bs->FreePool(Buffer), EFI_SUCCESS);
}

TEST(Pool, InjectedFailuresHitExactlyTheChosenCalls) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  void* Buffers[5] = {};
  Platform.FailAllocation(2);
  EFI_STATUS Results[3];
  for (int I = 0; I < 3; I++) Results[I] = Bs->AllocatePool(EfiBootServicesData, 8, &Buffers[I]);
  EXPECT_EQ(Results[0], EFI_SUCCESS);
  EXPECT_EQ(Results[1], EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Results[2], EFI_SUCCESS);
  // Counting starts when the fault is set: 1 means the very next call, although three were already
  // made.
  Platform.FailAllocationsFrom(1);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &Buffers[3]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &Buffers[4]), EFI_OUT_OF_RESOURCES);
  Platform.ClearAllocationFaults();
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &Buffers[3]), EFI_SUCCESS);
  // Failed calls count as well: 3 in the loop, 2 refused, 1 after clearing.
  EXPECT_EQ(Platform.AllocationsMade(), 6u);
  // Slots 1 and 4 got no buffer, because their calls were refused.
  for (void* Buffer : {Buffers[0], Buffers[2], Buffers[3]}) EXPECT_EQ(Bs->FreePool(Buffer), EFI_SUCCESS);
}

TEST(Tables, UnimplementedMembersAnswerUnsupportedAndAreRecorded) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  // No member of either table is null, the reserved slot included.
  auto* Members = reinterpret_cast<void* const*>(reinterpret_cast<const uint8_t*>(Bs) + sizeof(EFI_TABLE_HEADER));
  for (size_t I = 0; I < 44; I++) {
    EXPECT_NE(Members[I], nullptr) << "boot services member " << I;
  }
  auto* RtMembers = reinterpret_cast<void* const*>(reinterpret_cast<const uint8_t*>(Platform.RuntimeServices()) +
                                                   sizeof(EFI_TABLE_HEADER));
  for (size_t I = 0; I < 14; I++) EXPECT_NE(RtMembers[I], nullptr) << "runtime services member " << I;
  EXPECT_EQ(Bs->SetWatchdogTimer(0, 0, 0, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Bs->LoadImage(FALSE, nullptr, nullptr, nullptr, 0, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Platform.RuntimeServices()->SetVariable(nullptr, nullptr, 0, 0, nullptr), EFI_UNSUPPORTED);
  // An exact match, so the names must come in call order; comparing the pointers above records
  // nothing.
  EXPECT_EQ(Platform.Calls(), (std::vector<std::string>{"SetWatchdogTimer", "LoadImage", "SetVariable"}));
}

}  // namespace
