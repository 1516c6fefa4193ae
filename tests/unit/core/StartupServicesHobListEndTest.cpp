// HOB walks of a list that starts with its hand-off table end at the table's EfiEndOfHobList,
// so a list the pre-DXE phase left without its end-of-list HOB, or with a HOB whose length
// runs past the end, is never read beyond it. Each list lies in a heap block of exactly its
// size, so a read past it is an AddressSanitizer report in the asan build.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "PiHob.h"
#include "core/Globals.h"
#include "core/StartupServices.h"
#include "host/dxe/Platform.h"
#include "support/ChildProcess.h"

namespace {

constexpr EFI_GUID NameA = {0xA1111111, 0x2222, 0x3333, {0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}};
constexpr EFI_GUID NameB = {0xB5555555, 0x2222, 0x3333, {0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}};

void Put16(std::vector<uint8_t>& B, size_t At, uint16_t V) {
  B[At] = static_cast<uint8_t>(V);
  B[At + 1] = static_cast<uint8_t>(V >> 8);
}

std::vector<uint8_t> Handoff() {
  std::vector<uint8_t> Hob(sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0);
  Put16(Hob, 0, EFI_HOB_TYPE_HANDOFF);
  Put16(Hob, 2, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  return Hob;
}
std::vector<uint8_t> GuidHob(const EFI_GUID& Name, uint16_t DeclaredLength = 32) {
  std::vector<uint8_t> Hob(32, 0x5A);
  Put16(Hob, 0, EFI_HOB_TYPE_GUID_EXTENSION);
  Put16(Hob, 2, DeclaredLength);
  Hob[4] = Hob[5] = Hob[6] = Hob[7] = 0;
  std::memcpy(Hob.data() + 8, &Name, sizeof(Name));
  return Hob;
}
const std::vector<uint8_t> END = {0xFF, 0xFF, 8, 0, 0, 0, 0, 0};

// Whether FindGuidHob finds A and B as expected in a child process: a fresh process is the
// driver's fresh start (the list is cached on first use).
bool FindsInAFreshStart(const uint8_t* List, bool FindsA, bool FindsB) {
  const int Pid = fork();
  if (Pid == 0) {
    test_support::StartChildCoverage();
    host::Platform Platform;
    gSystemTable = Platform.SystemTable();
    gBootServices = Platform.BootServices();
    Platform.InstallConfigurationTable(EFI_HOB_LIST_GUID, const_cast<uint8_t*>(List));
    const bool A = FindGuidHob(&NameA) != nullptr, B = FindGuidHob(&NameB) != nullptr;
    test_support::EndChild(A == FindsA && B == FindsB ? 0 : 1);
  }
  int Status = 0;
  return waitpid(Pid, &Status, 0) == Pid && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}

struct ROW {
  const char* Name;
  std::vector<std::vector<uint8_t>> Hobs;  // after the hand-off table
  // Where EfiEndOfHobList points: the end of the block plus this (negative: before it), or,
  // with Below, an address below the list (no usable bound).
  ptrdiff_t EndFromBlockEnd;
  bool Below;
  bool FindsA, FindsB;
};

TEST(HobListEnd, WalksStopAtTheHandOffTablesEnd) {
  const ROW Rows[] = {
      // No end-of-list HOB at all: the walk stops where the table says the list ends.
      {"no end-of-list HOB", {GuidHob(NameA)}, 0, false, true, false},
      // A's HobLength runs 8 bytes past the end: A is not read, the walk ends there.
      {"a HOB running past the end", {GuidHob(NameA, 40)}, 0, false, false, false},
      // B lies after the end the table gives (the end-of-list HOB would have been there).
      {"HOBs after the end", {GuidHob(NameA), GuidHob(NameB)}, -32, false, true, false},
      // A bound below the list is no bound: the end-of-list HOB ends the walk as before.
      {"a table whose end lies before the list", {GuidHob(NameA), END}, 0, true, true, false},
      // A table whose list ends right after the table itself: nothing else is read.
      {"a list that ends with its table", {GuidHob(NameA)}, -32, false, false, false},
      // A well-formed list: both found, the end-of-list HOB at the table's end is never needed.
      {"a well-formed list", {GuidHob(NameA), GuidHob(NameB)}, 0, false, true, true},
  };
  for (const ROW& Row : Rows) {
    std::vector<uint8_t> Bytes = Handoff();
    for (const auto& Hob : Row.Hobs) Bytes.insert(Bytes.end(), Hob.begin(), Hob.end());
    std::unique_ptr<uint8_t[]> Block(new uint8_t[Bytes.size()]);
    const uint64_t End = Row.Below ? reinterpret_cast<uintptr_t>(Block.get()) - 64
                                   : reinterpret_cast<uintptr_t>(Block.get()) + Bytes.size() + Row.EndFromBlockEnd;
    std::memcpy(Bytes.data() + __builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), &End, sizeof(End));
    std::memcpy(Block.get(), Bytes.data(), Bytes.size());

    EXPECT_TRUE(FindsInAFreshStart(Block.get(), Row.FindsA, Row.FindsB)) << Row.Name;
  }
}

// The bound is taken from a hand-off table only: a list whose first HOB is of another type has
// none, even when that HOB is as long as a table and holds, where a table keeps its
// EfiEndOfHobList, an address that would cut the list short.
TEST(HobListEnd, AListWithoutAHandOffTableHasNoBound) {
  constexpr uint16_t LENGTH = 64;
  static_assert(LENGTH >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE), "as long as a hand-off table");
  std::vector<uint8_t> Bytes = GuidHob(NameA);
  Bytes.resize(LENGTH, 0x5A);
  Put16(Bytes, 2, LENGTH);
  for (const auto& Hob : {GuidHob(NameB), END}) Bytes.insert(Bytes.end(), Hob.begin(), Hob.end());
  std::unique_ptr<uint8_t[]> Block(new uint8_t[Bytes.size()]);
  const uint64_t JustPastA = reinterpret_cast<uintptr_t>(Block.get()) + LENGTH;
  std::memcpy(Bytes.data() + __builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), &JustPastA,
              sizeof(JustPastA));
  std::memcpy(Block.get(), Bytes.data(), Bytes.size());
  EXPECT_TRUE(FindsInAFreshStart(Block.get(), true, true)) << "the end-of-list HOB ends the walk";
}

}  // namespace
