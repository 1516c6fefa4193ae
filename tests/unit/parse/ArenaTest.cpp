#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ArenaHarness.h"
#include "parse/ScratchArena.h"

namespace {

using parse_test::ArenaHarness;

uint8_t* At(uint64_t Offset) { return ScratchArena->DataStart + Offset; }

// An empty range counts as zero, which the mixed sequence needs for its zero-byte requests.
bool AllZero(const void* Pointer, size_t Size) {
  auto* Bytes = static_cast<const uint8_t*>(Pointer);
  return std::all_of(Bytes, Bytes + Size, [](uint8_t B) { return B == 0; });
}

TEST(Arena, CreationLaysOutTheHeaderAndFirstUseResets) {
  ArenaHarness H;
  ASSERT_NE(ScratchArena, nullptr);
  auto* Region = reinterpret_cast<uint8_t*>(ScratchArena);
  EXPECT_TRUE(H.Platform.IsLivePool(Region));
  EXPECT_EQ(H.Platform.LiveBytes(EfiRuntimeServicesData), ARENA_SIZE);
  EXPECT_EQ(ScratchArena->DataStart, Region + sizeof(ARENA_HEADER));
  EXPECT_EQ(ScratchArena->DataLength, ARENA_SIZE - sizeof(ARENA_HEADER));
  EXPECT_EQ(ScratchArena->TopDescriptor, nullptr);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(ScratchArena->BottomDescriptor), Region + ARENA_SIZE - sizeof(ARENA_DESCRIPTOR));
  EXPECT_EQ(ScratchArena->HighWater, ScratchArena->DataStart);

  // Never reset yet: the first allocation resets the arena itself.
  void* First = ArenaAllocate(1);
  EXPECT_EQ(First, ScratchArena->DataStart);
  EXPECT_EQ(ScratchArena->TopDescriptor, ScratchArena->BottomDescriptor);
}

TEST(Arena, AbsentArenaMakesEveryOperationANoOp) {
  // The harness cannot serve here: its constructor creates the arena before a failure could be
  // armed.
  host::Platform Platform;
  gBootServices = Platform.BootServices();
  Platform.FailAllocation(1);
  CreateScratchArena();
  EXPECT_EQ(ScratchArena, nullptr);
  EXPECT_EQ(ArenaAllocate(1), nullptr);
  ArenaFree(reinterpret_cast<void*>(0x1000));
  ArenaReset();
  EXPECT_EQ(Platform.LiveAllocations(), 0u);
  // No harness destructor clears this pointer, and Platform is about to go out of scope.
  gBootServices = nullptr;
}

TEST(Arena, FirstAllocationAfterResetTakesTheEmptyDescriptor) {
  ArenaHarness H;
  ArenaReset();
  ARENA_DESCRIPTOR* Bottom = ScratchArena->BottomDescriptor;
  EXPECT_EQ(ArenaAllocate(1), At(0));
  EXPECT_EQ(ScratchArena->TopDescriptor, Bottom) << "no new slot for the first extent";
  EXPECT_EQ(Bottom->BlockCount, 1);
  EXPECT_EQ(Bottom->InUse, 1);
  EXPECT_EQ(ArenaAllocate(1), At(128));
  EXPECT_EQ(ScratchArena->TopDescriptor, Bottom - 1) << "the second extent pushes a descriptor just below";
  EXPECT_EQ(ScratchArena->HighWater, At(256));
}

// 255 blocks are 255 * 128 = 32640 bytes, and one byte more would need a 256th block. The ~0ULL
// row catches a round-up that wraps: adding 127 to it gives 126, which is zero whole blocks.
TEST(Arena, RequestsRoundUpToWholeBlocksUpTo255) {
  ArenaHarness H;
  ArenaReset();
  struct Row {
    uint64_t Size;
    bool Succeeds;
    uint8_t Blocks;
  } Rows[] = {{129, true, 2}, {128, true, 1}, {32640, true, 255}, {32641, false, 0}, {~0ULL, false, 0}};
  for (const Row& R : Rows) {
    ArenaReset();
    void* Pointer = ArenaAllocate(R.Size);
    EXPECT_EQ(Pointer != nullptr, R.Succeeds) << R.Size;
    if (Pointer != nullptr) {
      EXPECT_EQ(ScratchArena->TopDescriptor->BlockCount, R.Blocks) << R.Size;
      EXPECT_EQ(ArenaAllocate(1), At(128ULL * R.Blocks)) << R.Size;
    } else {
      EXPECT_EQ(ScratchArena->HighWater, ScratchArena->DataStart) << "refused before carving: " << R.Size;
    }
  }
}

TEST(Arena, FreedExtentIsReusedWholeAndNeverSplit) {
  ArenaHarness H;
  ArenaReset();
  uint8_t* Three = static_cast<uint8_t*>(ArenaAllocate(3 * 128));
  uint8_t* After = static_cast<uint8_t*>(ArenaAllocate(1));
  std::memset(Three, 0xA5, 3 * 128);
  ArenaFree(Three);
  ArenaHarness::Inspect(Three, 3 * 128);
  EXPECT_TRUE(AllZero(Three, 3 * 128)) << "free zero-fills the whole extent";

  // After sits at 384 and fills one block, so new carving starts at 512; the four blocks move it
  // on to 1024, where the last request below lands.
  EXPECT_EQ(ArenaAllocate(4 * 128), After + 128) << "a 4-block request does not fit the freed 3 blocks";
  EXPECT_EQ(ArenaAllocate(1), Three) << "a 1-block request takes the freed 3-block extent";
  EXPECT_EQ(ArenaAllocate(1), After + 128 + 4 * 128) << "and the rest of it is not handed out again";
}

TEST(Arena, FirstFitPrefersTheNewestFreeExtent) {
  ArenaHarness H;
  ArenaReset();
  void* Older = ArenaAllocate(200);
  void* Newer = ArenaAllocate(200);
  ArenaFree(Older);
  ArenaFree(Newer);
  // Both freed extents could hold 10 bytes, so the order of the answers shows that the search
  // starts at the latest descriptor.
  EXPECT_EQ(ArenaAllocate(10), Newer);
  EXPECT_EQ(ArenaAllocate(10), Older);
}

TEST(Arena, RequestThatDoesNotFitChangesNothingButHighWater) {
  ArenaHarness H;
  ArenaReset();
  // Fill with 255-block extents until the next one cannot be carved.
  std::vector<void*> Extents;
  while (void* Pointer = ArenaAllocate(32640)) Extents.push_back(Pointer);
  ASSERT_EQ(Extents.size(), 2u) << "65,536 bytes hold two 255-block extents, not three";
  uint8_t* Region = reinterpret_cast<uint8_t*>(ScratchArena);
  // The snapshot and the memcmp below read the whole region, including parts that are poisoned.
  ArenaHarness::Inspect(Region, ARENA_SIZE);
  std::vector<uint8_t> Before(Region, Region + ARENA_SIZE);
  ARENA_DESCRIPTOR* Top = ScratchArena->TopDescriptor;

  EXPECT_EQ(ArenaAllocate(32640), nullptr);
  // This address, 97920 bytes past DataStart, lies beyond the region; it is only compared, never
  // dereferenced.
  uint8_t* WouldEnd = At(3 * 32640);
  EXPECT_EQ(ScratchArena->HighWater, WouldEnd) << "the failed request still raises HighWater";
  EXPECT_EQ(ScratchArena->TopDescriptor, Top);
  // HighWater is the one field allowed to differ, so its old value is put back before the whole
  // region is compared.
  ScratchArena->HighWater = reinterpret_cast<ARENA_HEADER*>(Before.data())->HighWater;
  EXPECT_EQ(std::memcmp(Before.data(), Region, ARENA_SIZE), 0) << "header, blocks and descriptors unchanged";

  // The largest request that still fits below the new descriptor slot succeeds.
  uint64_t Room = reinterpret_cast<uint8_t*>(Top - 1) - At(2 * 32640);
  // Subtracting 1 before rounding down keeps the extent's end strictly below the slot: a Room of
  // 256 asks for 128 bytes, not 256.
  EXPECT_NE(ArenaAllocate((Room - 1) / 128 * 128), nullptr);
}

TEST(Arena, ResetZeroFillsEverythingAndStartsOver) {
  ArenaHarness H;
  ArenaReset();
  for (int I = 0; I < 40; I++) std::memset(ArenaAllocate(300), 0x5A, 300);
  ArenaReset();
  ArenaHarness::Inspect(ScratchArena->DataStart, ScratchArena->DataLength);
  // The range stops short of the bottom descriptor, whose Block field is set again by the reset
  // and is not zero.
  EXPECT_TRUE(AllZero(ScratchArena->DataStart, ScratchArena->DataLength - sizeof(ARENA_DESCRIPTOR)));
  EXPECT_EQ(ScratchArena->TopDescriptor, ScratchArena->BottomDescriptor);
  EXPECT_EQ(ScratchArena->BottomDescriptor->Block, ScratchArena->DataStart);
  EXPECT_EQ(ScratchArena->BottomDescriptor->BlockCount, 0);
  EXPECT_EQ(ScratchArena->HighWater, ScratchArena->DataStart);
  EXPECT_EQ(ArenaAllocate(1), At(0));
}

// The arena a reset must leave, whatever came before: header marks back at the start, one
// empty descriptor at the bottom, every other byte of blocks and descriptors zero.
void ExpectFreshlyReset(const char* Case) {
  ArenaHarness::Inspect(ScratchArena->DataStart, ScratchArena->DataLength);
  EXPECT_TRUE(AllZero(ScratchArena->DataStart, ScratchArena->DataLength - sizeof(ARENA_DESCRIPTOR))) << Case;
  ARENA_DESCRIPTOR* Bottom = ScratchArena->BottomDescriptor;
  EXPECT_EQ(ScratchArena->TopDescriptor, Bottom) << Case;
  EXPECT_EQ(Bottom->Block, ScratchArena->DataStart) << Case;
  EXPECT_EQ(Bottom->BlockCount, 0) << Case;
  EXPECT_EQ(Bottom->InUse, 0) << Case;
  EXPECT_TRUE(AllZero(reinterpret_cast<uint8_t*>(Bottom) + 10, sizeof(ARENA_DESCRIPTOR) - 10)) << Case;
  EXPECT_EQ(ScratchArena->HighWater, ScratchArena->DataStart) << Case;
}

// The first reset knows nothing of what the pool handed over (the emulated pool fills it with
// 0xAF): it clears the whole area although HighWater still stands at the start.
TEST(Arena, FirstResetClearsTheWholeAreaWhateverThePoolLeft) {
  ArenaHarness H;
  ArenaHarness::Inspect(ScratchArena->DataStart, ScratchArena->DataLength);
  std::memset(ScratchArena->DataStart, 0x6B, ScratchArena->DataLength);
  ASSERT_EQ(ScratchArena->TopDescriptor, nullptr);
  ArenaReset();
  ExpectFreshlyReset("first reset");
}

// A reset clears up to the high-water mark and the descriptor stack: every way of reaching
// them (one byte; many small extents, so a deep stack; an extent ending just below the lowest
// descriptor; a request that did not fit, whose HighWater lies past the descriptors or past
// the region; frees and reuse) ends in the same all-zero arena. Everything handed out and
// every descriptor is written non-zero first.
TEST(Arena, ResetAfterAnyHighWaterMarkLeavesTheSameZeroArena) {
  ArenaHarness H;
  struct Row {
    const char* Name;
    std::vector<uint64_t> Sizes;  // requests in order; a size with the top bit set frees the
                                  // extent of that index instead
  };
  constexpr uint64_t FREE = 1ULL << 63;
  const std::vector<Row> Rows = {
      {"one byte", {1}},
      {"one full block", {128}},
      {"many one-block extents", std::vector<uint64_t>(300, 1)},
      {"two largest extents, the third refused", {32640, 32640, 32640}},
      {"up to just below the lowest descriptor", {32640, 32640, 128}},
      {"refused after a deep stack",
       [] {
         std::vector<uint64_t> Sizes(200, 60);
         Sizes.push_back(32640);
         Sizes.push_back(32640);
         return Sizes;
       }()},
      {"frees and reuse", {500, 100, 900, FREE | 0, FREE | 2, 50, 700, 32640}},
  };
  for (const Row& R : Rows) {
    ArenaReset();
    std::vector<std::pair<uint8_t*, uint64_t>> Handed;
    for (uint64_t Size : R.Sizes) {
      if ((Size & FREE) != 0) {
        ArenaFree(Handed[Size & ~FREE].first);
        Handed.push_back({nullptr, 0});
        continue;
      }
      auto* Pointer = static_cast<uint8_t*>(ArenaAllocate(Size));
      if (Pointer != nullptr) std::memset(Pointer, 0xC3, Size);
      Handed.push_back({Pointer, Size});
    }
    const uintptr_t High = reinterpret_cast<uintptr_t>(ScratchArena->HighWater);
    const uintptr_t Lowest = reinterpret_cast<uintptr_t>(ScratchArena->TopDescriptor);
    if (std::string(R.Name).find("refused") != std::string::npos) {
      EXPECT_GT(High, Lowest) << R.Name << ": the refused request reaches past the descriptors";
    }
    if (std::string(R.Name) == "up to just below the lowest descriptor") {
      EXPECT_LT(Lowest - reinterpret_cast<uintptr_t>(At(2 * 32640 + 128)), 128u) << R.Name;
    }
    ArenaReset();
    ExpectFreshlyReset(R.Name);
    EXPECT_EQ(ArenaAllocate(1), At(0)) << R.Name;
  }
}

TEST(Arena, FreeingForeignOrFreedPointersIsIgnored) {
  ArenaHarness H;
  ArenaReset();
  uint8_t* A = static_cast<uint8_t*>(ArenaAllocate(100));
  uint8_t* B = static_cast<uint8_t*>(ArenaAllocate(100));
  std::memset(B, 0x11, 100);
  int Local = 0;
  ArenaFree(&Local);
  ArenaFree(B + 1);  // inside an extent, not its start
  ArenaFree(nullptr);
  ArenaFree(A);
  ArenaFree(A);
  EXPECT_EQ(B[0], 0x11) << "B untouched";
  EXPECT_EQ(ArenaAllocate(100), A);
  EXPECT_NE(ArenaAllocate(100), A) << "A was handed out once, not once per free";
}

TEST(Arena, ZeroByteRequestsNeverShareAPointer) {
  ArenaHarness H;
  ArenaReset();
  // A zero-byte request must still use up a block, or the next request would be given the same
  // address.
  void* Zero = ArenaAllocate(0);
  void* One = ArenaAllocate(1);
  void* ZeroAgain = ArenaAllocate(0);
  ASSERT_NE(Zero, nullptr);
  EXPECT_NE(Zero, One);
  EXPECT_NE(ZeroAgain, One);
  EXPECT_NE(ZeroAgain, Zero);
}

// A long random mix of allocations and frees: live extents never overlap, everything handed
// out is zero and inside the block area, and freed memory comes back zeroed.
TEST(Arena, MixedSequenceKeepsLiveAllocationsDisjointAndZeroed) {
  ArenaHarness H;
  ArenaReset();
  struct Live {
    uint8_t* Pointer;
    size_t Size;
  };
  // Lives mirrors what the arena has handed out and must change together with it: cleared on
  // reset, shortened on free, extended on allocation.
  std::vector<Live> Lives;
  std::mt19937 Random(20261222);
  size_t Refused = 0;
  for (int Step = 0; Step < 5000; Step++) {
    // Out of 100 values, 2 reset, 43 free and 55 allocate; with nothing live, the free range falls
    // through to an allocation as well.
    uint32_t Choice = Random() % 100;
    if (Choice < 2) {
      ArenaReset();
      Lives.clear();
    } else if (Choice < 45 && !Lives.empty()) {
      size_t Index = Random() % Lives.size();
      ArenaFree(Lives[Index].Pointer);
      ArenaHarness::Inspect(Lives[Index].Pointer, Lives[Index].Size);
      EXPECT_TRUE(AllZero(Lives[Index].Pointer, Lives[Index].Size)) << "step " << Step;
      Lives.erase(Lives.begin() + static_cast<ptrdiff_t>(Index));
    } else {
      // One request in eight is drawn from 0 to 32640 bytes to exhaust the arena; the others stay
      // below 700, at most 6 blocks.
      size_t Size = Random() % 8 == 0 ? Random() % 32641 : Random() % 700;
      auto* Pointer = static_cast<uint8_t*>(ArenaAllocate(Size));
      if (Pointer == nullptr) {
        Refused++;
        continue;
      }
      ASSERT_TRUE(ArenaHarness::InBlockArea(Pointer, std::max<size_t>(Size, 1))) << "step " << Step;
      EXPECT_EQ((Pointer - ScratchArena->DataStart) % 128, 0) << "step " << Step;
      ASSERT_TRUE(AllZero(Pointer, Size)) << "handed-out memory is zero, step " << Step;
      // Dirtying the memory gives the zero checks after a free and on reuse something to detect.
      std::memset(Pointer, 0xC3, Size);
      // A zero-byte extent is recorded as one byte, so two live ones at the same address would
      // fail the overlap check.
      Lives.push_back({Pointer, std::max<size_t>(Size, 1)});
    }
    std::vector<Live> Sorted = Lives;
    std::sort(Sorted.begin(), Sorted.end(), [](const Live& A, const Live& B) { return A.Pointer < B.Pointer; });
    for (size_t I = 1; I < Sorted.size(); I++) {
      ASSERT_GE(Sorted[I].Pointer, Sorted[I - 1].Pointer + Sorted[I - 1].Size) << "overlap at step " << Step;
    }
    ASSERT_LE(ScratchArena->TopDescriptor, ScratchArena->BottomDescriptor);
  }
  EXPECT_GT(Refused, 0u) << "the mix reaches exhaustion too";
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang announces the sanitizer through __has_feature, tested in a nested #if because a
// preprocessor without it could not parse the call.
#define ARENA_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ARENA_TEST_ASAN 1
#endif

// Under AddressSanitizer only what is handed out can be touched: the bytes asked for, not the
// rest of their last block, not a freed extent, not the space beyond the carving end. The
// descriptors stay readable for the arena's own walks.
TEST(Arena, OnlyHandedOutBytesAreAddressableUnderAddressSanitizer) {
#ifndef ARENA_TEST_ASAN
  GTEST_SKIP() << "poisoning is compiled only into AddressSanitizer builds";
#else
  ArenaHarness H;
  ArenaReset();
  auto Poisoned = [](const void* Pointer) { return __asan_address_is_poisoned(Pointer) != 0; };
  EXPECT_TRUE(Poisoned(At(0))) << "nothing handed out yet";
  auto* A = static_cast<uint8_t*>(ArenaAllocate(100));
  auto* B = static_cast<uint8_t*>(ArenaAllocate(300));
  ASSERT_EQ(A, At(0));
  ASSERT_EQ(B, At(128));
  EXPECT_EQ(__asan_region_is_poisoned(A, 100), nullptr);
  EXPECT_TRUE(Poisoned(A + 100)) << "the tail of the block past the request";
  EXPECT_TRUE(Poisoned(A + 127));
  EXPECT_EQ(__asan_region_is_poisoned(B, 300), nullptr);
  EXPECT_TRUE(Poisoned(B + 300));
  // B starts at 128 and its 300 bytes take three blocks, so 512 is the first offset never carved.
  EXPECT_TRUE(Poisoned(At(128 + 3 * 128))) << "past the carving end";
  // A null result means no poisoned byte in the range; the + 1 takes in the bottom descriptor
  // itself.
  EXPECT_EQ(__asan_region_is_poisoned(
                ScratchArena->TopDescriptor,
                (ScratchArena->BottomDescriptor - ScratchArena->TopDescriptor + 1) * sizeof(ARENA_DESCRIPTOR)),
            nullptr)
      << "descriptors";

  ArenaFree(B);
  EXPECT_TRUE(Poisoned(B)) << "a freed extent";
  auto* Again = static_cast<uint8_t*>(ArenaAllocate(10));
  ASSERT_EQ(Again, B) << "reused whole";
  EXPECT_EQ(__asan_region_is_poisoned(Again, 10), nullptr);
  EXPECT_TRUE(Poisoned(Again + 10)) << "the reused extent is open only as far as the new request";

  // EXPECT_DEATH runs the write in a child process, so this process carries on with the arena
  // intact.
  EXPECT_DEATH(A[100] = 1, "use-after-poison") << "an overrun inside the region is reported";
  ArenaReset();
  EXPECT_TRUE(Poisoned(A)) << "reset takes everything back";
  EXPECT_FALSE(Poisoned(ScratchArena->BottomDescriptor));
#endif
}

}  // namespace
