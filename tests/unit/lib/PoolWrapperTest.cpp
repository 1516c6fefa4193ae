/*
 * Checks the pool wrappers for memory type, contents and ownership. Most tests run on the
 * fixture's simulated platform, which counts live bytes per pool type and can make allocations
 * fail. One test replaces AllocatePool with a stub that returns a fixed block, so the status and
 * the pointer can be varied separately. Resizing is followed through growth, shrinking, a null old
 * buffer and failure, because each decides differently who still owns which block.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/Globals.h"
#include "host/dxe/Platform.h"
#include "lib/Pool.h"

namespace {

class PoolWrapperTest : public ::testing::Test {
 protected:
  // The tests free through gBootServices and count through Platform, so both must refer to the
  // same boot services.
  void SetUp() override { gBootServices = Platform.BootServices(); }
  host::Platform Platform;
};

TEST_F(PoolWrapperTest, EachWrapperUsesItsPoolType) {
  void* Boot = PoolAllocate(10);
  void* Runtime = PoolAllocateRuntime(20);
  void* Zeroed = PoolAllocateZeroed(30);
  const uint8_t Source[5] = {1, 2, 3, 4, 5};
  void* Copy = PoolAllocateCopy(EfiRuntimeServicesData, sizeof(Source), Source);
  ASSERT_TRUE(Boot && Runtime && Zeroed && Copy);
  // Boot-services memory is 10 + 30 bytes, and runtime memory is 20 plus the 5 copied bytes.
  EXPECT_EQ(Platform.LiveBytes(EfiBootServicesData), 40u);
  EXPECT_EQ(Platform.LiveBytes(EfiRuntimeServicesData), 25u);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(Zeroed), static_cast<uint8_t*>(Zeroed) + 30),
            std::vector<uint8_t>(30, 0));
  EXPECT_EQ(std::memcmp(Copy, Source, sizeof(Source)), 0);
  for (void* B : {Boot, Runtime, Zeroed, Copy}) gBootServices->FreePool(B);
}

TEST_F(PoolWrapperTest, FailedAllocationIsNull) {
  const uint8_t Source[1] = {7};
  // Several allocations follow in a row, so the failure has to last rather than hit a single
  // request.
  Platform.FailAllocationsFrom(1);
  EXPECT_EQ(PoolAllocate(8), nullptr);
  EXPECT_EQ(PoolAllocateRuntime(8), nullptr);
  EXPECT_EQ(PoolAllocateZeroed(8), nullptr);
  EXPECT_EQ(PoolAllocateCopy(EfiBootServicesData, 1, Source), nullptr);
  EXPECT_EQ(PoolResize(0, 8, nullptr), nullptr);
  EXPECT_EQ(Platform.LiveAllocations(), 0u);
}

// An AllocatePool that hands out one fixed block with a chosen status: only the status's top
// bit decides whether the wrappers take the block.
alignas(8) uint8_t gBlock[32];
EFI_STATUS gAnswer = EFI_SUCCESS;
// Records the type of the latest request. It starts at a type that no check below expects, so a
// wrapper that skipped the stub would be noticed.
EFI_MEMORY_TYPE gAskedType = EfiReservedMemoryType;
// The size is ignored; the requests made here are at most 16 bytes and fit in the 32-byte block.
// The pointer is stored whatever the status, so a caller must look at the status.
EFI_STATUS EFIAPI FixedAllocatePool(EFI_MEMORY_TYPE Type, UINTN, VOID** Buffer) {
  gAskedType = Type;
  *Buffer = gBlock;
  return gAnswer;
}

TEST_F(PoolWrapperTest, WarningFromAllocatePoolIsSuccessAndAnErrorIsFailure) {
  // Changes the table that gBootServices already points to. The block is static storage, so
  // nothing returned in this test goes to FreePool.
  Platform.BootServices()->AllocatePool = FixedAllocatePool;
  const uint8_t Source[4] = {9, 8, 7, 6};
  // EFI warnings are nonzero but have the top bit clear, so comparing with EFI_SUCCESS would
  // wrongly reject this block.
  gAnswer = EFI_WARN_STALE_DATA;
  std::memset(gBlock, 0xEE, sizeof(gBlock));
  EXPECT_EQ(PoolAllocate(8), gBlock);
  EXPECT_EQ(gAskedType, EfiBootServicesData);
  EXPECT_EQ(PoolAllocateRuntime(8), gBlock);
  EXPECT_EQ(gAskedType, EfiRuntimeServicesData);
  EXPECT_EQ(PoolAllocateZeroed(8), gBlock);
  EXPECT_EQ(gAskedType, EfiBootServicesData);
  // Nine bytes are compared for a request of eight: the last must keep 0xEE, which shows that
  // zeroing stops at the requested size.
  EXPECT_EQ(std::vector<uint8_t>(gBlock, gBlock + 9), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0xEE}));
  EXPECT_EQ(PoolAllocateCopy(EfiRuntimeServicesData, sizeof(Source), Source), gBlock);
  EXPECT_EQ(gAskedType, EfiRuntimeServicesData);
  EXPECT_EQ(std::memcmp(gBlock, Source, sizeof(Source)), 0);
  EXPECT_EQ(PoolResize(0, 16, nullptr), gBlock);

  // An error status with a pointer beside it is still a failure, and nothing is written.
  gAnswer = EFI_OUT_OF_RESOURCES;
  // Refilling removes the traces of the successful calls, so any write during the failing ones
  // shows up.
  std::memset(gBlock, 0xEE, sizeof(gBlock));
  EXPECT_EQ(PoolAllocate(8), nullptr);
  EXPECT_EQ(PoolAllocateRuntime(8), nullptr);
  EXPECT_EQ(PoolAllocateZeroed(8), nullptr);
  EXPECT_EQ(PoolAllocateCopy(EfiBootServicesData, sizeof(Source), Source), nullptr);
  EXPECT_EQ(PoolResize(0, 16, nullptr), nullptr);
  EXPECT_EQ(std::vector<uint8_t>(gBlock, gBlock + sizeof(gBlock)), std::vector<uint8_t>(sizeof(gBlock), 0xEE));
}

TEST_F(PoolWrapperTest, ResizeGrowsWithZeroTailAndFreesTheOld) {
  auto* Old = static_cast<uint8_t*>(PoolAllocate(16));
  // The values 1 to 16 contain no zero, so copied bytes cannot be confused with the zeroed tail.
  for (int I = 0; I < 16; I++) Old[I] = static_cast<uint8_t>(I + 1);
  auto* New = static_cast<uint8_t*>(PoolResize(16, 32, Old));
  ASSERT_NE(New, nullptr);
  EXPECT_FALSE(Platform.IsLivePool(Old));
  // Only the new 32 bytes are live, because the old 16 were released by the resize.
  EXPECT_EQ(Platform.LiveBytes(EfiBootServicesData), 32u);
  for (int I = 0; I < 32; I++) EXPECT_EQ(New[I], I < 16 ? I + 1 : 0) << I;

  // Shrinking copies just the 16 bytes that fit and moves to a new block as well, so the old
  // pointer is dead here too.
  auto* Shrunk = static_cast<uint8_t*>(PoolResize(32, 16, New));
  ASSERT_NE(Shrunk, nullptr);
  EXPECT_FALSE(Platform.IsLivePool(New));
  for (int I = 0; I < 16; I++) EXPECT_EQ(Shrunk[I], I + 1) << I;
  EXPECT_EQ(Platform.LiveAllocations(), 1u);
  gBootServices->FreePool(Shrunk);
}

TEST_F(PoolWrapperTest, ResizeOfNullIsAZeroedBuffer) {
  auto* New = static_cast<uint8_t*>(PoolResize(0, 24, nullptr));
  ASSERT_NE(New, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(New, New + 24), std::vector<uint8_t>(24, 0));
  gBootServices->FreePool(New);
}

TEST_F(PoolWrapperTest, FailedResizeKeepsTheOldBuffer) {
  auto* Old = static_cast<uint8_t*>(PoolAllocate(16));
  std::memset(Old, 0x5A, 16);
  // When the new block cannot be had, the old one stays with the caller, who must still free it.
  Platform.FailAllocation(1);
  EXPECT_EQ(PoolResize(16, 32, Old), nullptr);
  // This has to hold before Old is read below, as reading a freed block would be undefined.
  ASSERT_TRUE(Platform.IsLivePool(Old));
  EXPECT_EQ(Old[15], 0x5A);
  gBootServices->FreePool(Old);
}

}  // namespace
