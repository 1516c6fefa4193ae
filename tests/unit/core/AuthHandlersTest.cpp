#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "core/AuthHandlers.h"
#include "core/Deferral.h"
#include "core/Globals.h"
#include "host/dxe/Platform.h"

namespace {

// What a recording handler was called with.
struct CALL {
  int Id;
  UINT32 AuthenticationStatus;
  const EFI_DEVICE_PATH_PROTOCOL* DevicePath;
  VOID* FileBuffer;
  UINTN FileSize;
  BOOLEAN BootPolicy;
};
std::vector<CALL> gCalls;
std::map<int, EFI_STATUS> gResults;                                  // default EFI_SUCCESS
std::map<int, std::pair<AUTH_HANDLER, UINT32>> gRegisterDuringCall;  // handler Id -> registration it makes

// Each Id instantiates a separate function with its own address, which is how Table() turns a
// stored pointer back into an id. The registration happens before the return, so the table changes
// while the pass that called this handler is still running.
template <int Id>
EFI_STATUS EFIAPI Recorder(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* FileBuffer,
                           UINTN FileSize, BOOLEAN BootPolicy) {
  gCalls.push_back(CALL{Id, AuthenticationStatus, DevicePath, FileBuffer, FileSize, BootPolicy});
  auto Registration = gRegisterDuringCall.find(Id);
  if (Registration != gRegisterDuringCall.end()) {
    // The pair is copied out before the erase, since a reference into the map would dangle after
    // it. Erasing first also means a later call of the same handler registers nothing more.
    auto [Handler, Mask] = Registration->second;
    gRegisterDuringCall.erase(Registration);  // once
    RegisterAuthHandler(Handler, Mask);
  }
  // A lookup with find leaves the map unchanged, so an Id without an entry answers EFI_SUCCESS and
  // stays absent.
  auto Result = gResults.find(Id);
  return Result == gResults.end() ? EFI_SUCCESS : Result->second;
}

// The position must equal the recorder's Id, because Table() reports the index as the handler id
// and cases compare it with the ids in gCalls.
const AUTH_HANDLER Handlers[] = {Recorder<0>, Recorder<1>, Recorder<2>, Recorder<3>, Recorder<4>,
                                 Recorder<5>, Recorder<6>, Recorder<7>, Recorder<8>, Recorder<9>};

// A terminated one-node path and a small image buffer.
uint8_t PathBytes[] = {0x01, 0x01, 0x06, 0x00, 0x00, 0x1F, 0x7F, 0xFF, 0x04, 0x00};
const auto* Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(PathBytes);
uint8_t Image[64] = {'M', 'Z'};

class AuthHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtest builds a new fixture, and so a new Platform, for each case. The global has to be
    // pointed at it here, before anything allocates through the boot services.
    gBootServices = Platform.BootServices();
    // Dispatch is looked at past End-of-DXE, where deferral lets every image through.
    OnEndOfDxe(nullptr, nullptr);
    gCalls.clear();
    gResults.clear();
    gRegisterDuringCall.clear();
  }
  // The table as (handler id, mask) pairs.
  static std::vector<std::pair<int, UINT32>> Table() {
    // Handlers are identified by comparing function pointers. A pointer that is not one of the ten
    // recorders comes out as -1, so a stray entry shows up as a mismatch instead of being skipped.
    std::vector<std::pair<int, UINT32>> Out;
    for (UINT32 I = 0; I < SecurityHandlerTable.HandlerCount; I++) {
      int Id = -1;
      for (int H = 0; H < 10; H++) {
        if (SecurityHandlerTable.Entries[I].Handler == Handlers[H]) Id = H;
      }
      Out.emplace_back(Id, SecurityHandlerTable.Entries[I].Operations);
    }
    return Out;
  }
  static std::vector<int> CalledIds() {
    std::vector<int> Out;
    for (const CALL& C : gCalls) Out.push_back(C.Id);
    return Out;
  }
  host::Platform Platform;
};

using Order = std::vector<std::pair<int, UINT32>>;

TEST_F(AuthHandlersTest, MeasurementHandlersStayBehindAllOthers) {
  struct Row {
    const char* Name;
    std::vector<UINT32> Masks;  // registered in this order as handlers 0, 1, 2, ...
    Order Expected;
  };
  // Traced for the first row: handler 0 (0x04) goes in alone, handler 1 (0x01) is placed ahead of
  // it, and handler 2 (0x08) lands behind 1 but still ahead of 0, giving 1, 2, 0. Both groups keep
  // their own registration order.
  const Row Rows[] = {
      {"measure, verify, connect", {0x04, 0x01, 0x08}, {{1, 0x01}, {2, 0x08}, {0, 0x04}}},
      {"two measurement then plain", {0x04, 0x04, 0x01}, {{2, 0x01}, {0, 0x04}, {1, 0x04}}},
      {"built-in masks with the late verifier",
       {0x00000009, 0x80000004, 0x80000001},
       {{0, 0x00000009}, {2, 0x80000001}, {1, 0x80000004}}},
      {"plain ones keep registration order", {0x01, 0x04, 0x08, 0x02}, {{0, 0x01}, {2, 0x08}, {3, 0x02}, {1, 0x04}}},
  };
  for (const Row& R : Rows) {
    // A null array with zero counts makes each row start from an empty table; otherwise entries of
    // the previous row would appear in Expected's place.
    SecurityHandlerTable = SECURITY_HANDLER_TABLE{nullptr, 0, 0, 0};
    for (size_t I = 0; I < R.Masks.size(); I++) EXPECT_EQ(RegisterAuthHandler(Handlers[I], R.Masks[I]), EFI_SUCCESS);
    EXPECT_EQ(Table(), R.Expected) << R.Name;
    // Bit 0x04 alone decides what counts as a measurement handler, whatever other bits are set: in
    // the third row 0x80000004 counts and 0x80000001 does not, giving 1.
    EXPECT_EQ(SecurityHandlerTable.MeasureHandlerCount,
              static_cast<UINT32>(std::count_if(R.Masks.begin(), R.Masks.end(), [](UINT32 M) { return M & 4; })))
        << R.Name;
  }
}

TEST_F(AuthHandlersTest, SeventeenthRegistrationGrowsTheTableKeepingEveryEntry) {
  Order Expected;
  // Alternate measurement and plain handlers; plain ones collect in front.
  Order Plain, Measure;
  // Even steps register measurement handlers and odd ones plain handlers, so 17 steps give 9 and
  // 8. The expected ids are 1, 3, 5, 7, 9, 1, 3, 5 followed by 0, 2, 4, 6, 8, 0, 2, 4, 6.
  for (int I = 0; I < 17; I++) {
    UINT32 Mask = (I % 2 == 0) ? 0x04 : 0x01;
    RegisterAuthHandler(Handlers[I % 10], Mask);
    (Mask == 0x04 ? Measure : Plain).emplace_back(I % 10, Mask);
    // The sixteenth registration fills the array exactly and must not grow it yet; growth belongs
    // to the seventeenth.
    if (I == 15) {
      EXPECT_EQ(SecurityHandlerTable.HandlerCapacity, 16u);
    }
  }
  EXPECT_EQ(SecurityHandlerTable.HandlerCapacity, 32u);
  EXPECT_EQ(SecurityHandlerTable.HandlerCount, 17u);
  Expected = Plain;
  Expected.insert(Expected.end(), Measure.begin(), Measure.end());
  EXPECT_EQ(Table(), Expected);
  // One live array of 32 entries: the 16-entry one was released by the resize.
  EXPECT_EQ(Platform.LiveAllocations(), 1u);
  EXPECT_EQ(Platform.LiveBytes(EfiBootServicesData), 32u * sizeof(AUTH_HANDLER_ENTRY));
}

// A registration the table cannot take is not dropped: the table stays as it was, the
// registration waits, and it joins before the next request is dispatched.
TEST_F(AuthHandlersTest, FailedGrowthKeepsTheTableAndTheRegistrationJoinsAtTheNextRequest) {
  Platform.FailAllocation(1);
  EXPECT_EQ(RegisterAuthHandler(Handlers[9], 0x01), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SecurityHandlerTable.HandlerCount, 0u);
  EXPECT_EQ(SecurityHandlerTable.HandlerCapacity, 0u);
  EXPECT_EQ(PendingAuthHandlers.RunCount, 1u);
  EXPECT_EQ(RunAuthHandlers(OP_FILE_AUTHENTICATION, 0, Path, Image, sizeof(Image), FALSE), EFI_SUCCESS);
  EXPECT_EQ(CalledIds(), std::vector<int>{9}) << "it joined and judged the request";
  EXPECT_EQ(Table(), (Order{{9, 0x01}}));
  EXPECT_EQ(PendingAuthHandlers.RunCount, 0u);

  for (int I = 0; I < 15; I++) RegisterAuthHandler(Handlers[I % 9], I < 8 ? 0x04 : 0x01);
  const Order Before = Table();
  const AUTH_HANDLER_ENTRY* Array = SecurityHandlerTable.Entries;
  gCalls.clear();
  Platform.FailAllocationsFrom(1);
  EXPECT_EQ(RegisterAuthHandler(Handlers[9], 0x01), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SecurityHandlerTable.Entries, Array);
  EXPECT_EQ(SecurityHandlerTable.HandlerCount, 16u);
  EXPECT_EQ(SecurityHandlerTable.HandlerCapacity, 16u);
  EXPECT_EQ(SecurityHandlerTable.MeasureHandlerCount, 8u);
  EXPECT_EQ(Table(), Before);
  // While it cannot join, the requests it would judge are refused before any handler runs.
  EXPECT_EQ(RunAuthHandlers(OP_FILE_AUTHENTICATION, 0, Path, Image, sizeof(Image), FALSE), EFI_ACCESS_DENIED);
  EXPECT_TRUE(gCalls.empty());
  EXPECT_EQ(RunAuthHandlers(OP_FILE_AUTHENTICATION, 0, Path, nullptr, 0, FALSE), EFI_SUCCESS)
      << "a path-only request is not the waiting handler's";
  Platform.ClearAllocationFaults();
  EXPECT_EQ(RunAuthHandlers(OP_FILE_AUTHENTICATION, 0, Path, Image, sizeof(Image), FALSE), EFI_SUCCESS);
  EXPECT_EQ(gCalls.size(), 17u);
  EXPECT_EQ(SecurityHandlerTable.HandlerCapacity, 32u);
  EXPECT_EQ(Table()[8], (std::pair<int, UINT32>{9, 0x01})) << "behind the plain ones, before the measurement ones";
}

// Registrations that wait keep their order among themselves and in front of later ones, and the
// ordering rule still holds when they join.
TEST_F(AuthHandlersTest, WaitingRegistrationsJoinInRegistrationOrder) {
  Platform.FailAllocationsFrom(1);
  RegisterAuthHandler(Handlers[1], 0x01);
  RegisterAuthHandler(Handlers[2], 0x04);
  RegisterAuthHandler(Handlers[3], 0x09);
  RegisterAuthHandler(Handlers[3], 0x09);
  RegisterAuthHandler(Handlers[3], 0x10);
  ASSERT_EQ(PendingAuthHandlers.RunCount, 4u) << "the same handler and mask twice share one run, not another mask";
  EXPECT_EQ(PendingAuthHandlers.Runs[2].Count, 2u);
  Platform.ClearAllocationFaults();
  EXPECT_EQ(RegisterAuthHandler(Handlers[4], 0x01), EFI_SUCCESS);
  EXPECT_EQ(Table(), (Order{{1, 0x01}, {3, 0x09}, {3, 0x09}, {3, 0x10}, {4, 0x01}, {2, 0x04}}));
  EXPECT_EQ(PendingAuthHandlers.RunCount, 0u);

  // Pool for one growth only, and the older registration's attempt is the one refused: the new
  // one does not overtake it, it waits too.
  for (int I = 0; I < 10; I++) RegisterAuthHandler(Handlers[5], 0x01);
  ASSERT_EQ(SecurityHandlerTable.HandlerCount, SecurityHandlerTable.HandlerCapacity);
  Platform.FailAllocation(1);
  RegisterAuthHandler(Handlers[6], 0x01);
  Platform.FailAllocation(1);
  EXPECT_EQ(RegisterAuthHandler(Handlers[7], 0x01), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SecurityHandlerTable.HandlerCount, 16u);
  EXPECT_EQ(PendingAuthHandlers.RunCount, 2u);
  EXPECT_EQ(JoinPendingHandlers(), EFI_SUCCESS);
  EXPECT_EQ(Table()[15], (std::pair<int, UINT32>{6, 0x01}));
  EXPECT_EQ(Table()[16], (std::pair<int, UINT32>{7, 0x01}));
}

// A run of waiting registrations counts up to the largest 32-bit count and then a new run
// starts: the count never wraps to zero, which would drop them all.
TEST_F(AuthHandlersTest, ARunAtTheLargestCountStartsAnother) {
  Platform.FailAllocationsFrom(1);
  RegisterAuthHandler(Handlers[1], 0x01);
  ASSERT_EQ(PendingAuthHandlers.RunCount, 1u);
  PendingAuthHandlers.Runs[0].Count = 0xFFFFFFFE;  // as after that many registrations
  RegisterAuthHandler(Handlers[1], 0x01);
  EXPECT_EQ(PendingAuthHandlers.RunCount, 1u);
  EXPECT_EQ(PendingAuthHandlers.Runs[0].Count, 0xFFFFFFFFu);
  RegisterAuthHandler(Handlers[1], 0x01);
  ASSERT_EQ(PendingAuthHandlers.RunCount, 2u);
  EXPECT_EQ(PendingAuthHandlers.Runs[0].Count, 0xFFFFFFFFu);
  EXPECT_EQ(PendingAuthHandlers.Runs[1].Count, 1u);
  EXPECT_FALSE(PendingAuthHandlers.Lost);
}

// A waiting handler refuses exactly the requests it is eligible for, whatever is in the table.
TEST_F(AuthHandlersTest, AWaitingHandlerRefusesTheRequestsItWouldJudge) {
  struct Row {
    UINT32 Mask;
    bool WithBuffer, PathOnly, State;  // refused: FileAuthentication with a buffer, without, State
  };
  const Row Rows[] = {
      {0x01, true, false, false}, {0x04, true, false, false}, {0x08, false, true, false},
      {0x09, true, true, false},  {0x10, false, false, true}, {0x80000000, false, false, false},
  };
  RegisterAuthHandler(Handlers[0], 0x1F);  // in the table: runs whenever nothing refuses first
  for (const Row& R : Rows) {
    Platform.FailAllocationsFrom(1);
    for (int I = 0; I < 16; I++) {
      if (SecurityHandlerTable.HandlerCount < SecurityHandlerTable.HandlerCapacity)
        RegisterAuthHandler(Handlers[0], 0x1F);
    }
    PendingAuthHandlers = PENDING_AUTH_HANDLERS{};
    ASSERT_EQ(RegisterAuthHandler(Handlers[5], R.Mask), EFI_OUT_OF_RESOURCES);
    auto Answer = [](EFI_STATUS Status) { return Status == EFI_ACCESS_DENIED; };
    gCalls.clear();
    EXPECT_EQ(Answer(RunAuthHandlers(OP_FILE_AUTHENTICATION, 0, Path, Image, sizeof(Image), FALSE)), R.WithBuffer)
        << std::hex << R.Mask;
    EXPECT_EQ(Answer(RunAuthHandlers(OP_FILE_AUTHENTICATION, 0, Path, nullptr, 0, FALSE)), R.PathOnly)
        << std::hex << R.Mask;
    EXPECT_EQ(Answer(FileAuthenticationState(&SecurityArchProtocol, 0, Path)), R.State) << std::hex << R.Mask;
    const size_t Refused = R.WithBuffer + R.PathOnly + R.State;
    EXPECT_EQ(gCalls.size(), (3 - Refused) * SecurityHandlerTable.HandlerCount) << std::hex << R.Mask;
    Platform.ClearAllocationFaults();
    PendingAuthHandlers = PENDING_AUTH_HANDLERS{};
  }
}

// More distinct waiting registrations than the registry can keep: one is lost, so every request
// is refused for the rest of the boot, even once the others have joined.
TEST_F(AuthHandlersTest, ARegistrationTheRegistryCannotKeepRefusesEveryRequest) {
  Platform.FailAllocationsFrom(1);
  for (UINT32 I = 0; I <= PENDING_HANDLER_RUNS; I++) RegisterAuthHandler(Handlers[I % 2], 0x01 + (I % 2) * 0x07);
  EXPECT_EQ(PendingAuthHandlers.RunCount, PENDING_HANDLER_RUNS);
  EXPECT_TRUE(PendingAuthHandlers.Lost);
  Platform.ClearAllocationFaults();
  EXPECT_EQ(FileAuthenticationState(&SecurityArchProtocol, 0, Path), EFI_ACCESS_DENIED);
  EXPECT_EQ(PendingAuthHandlers.RunCount, 0u) << "the ones it kept joined";
  EXPECT_EQ(SecurityHandlerTable.HandlerCount, PENDING_HANDLER_RUNS);
  EXPECT_EQ(RunAuthHandlers(OP_FILE_AUTHENTICATION, 0, Path, nullptr, 0, FALSE), EFI_ACCESS_DENIED);
  EXPECT_TRUE(gCalls.empty());
}

// A handler registered during a pass that the table cannot take would have judged the request:
// the pass refuses it, and the next request finds the handler joined.
TEST_F(AuthHandlersTest, ARegistrationDuringAPassThatMustWaitRefusesThatRequest) {
  for (int I = 0; I < 15; I++) RegisterAuthHandler(Handlers[8], 0x08);
  RegisterAuthHandler(Handlers[0], 0x01);
  ASSERT_EQ(SecurityHandlerTable.HandlerCount, SecurityHandlerTable.HandlerCapacity);
  gRegisterDuringCall[0] = {Handlers[1], 0x01};
  Platform.FailAllocationsFrom(1);
  EXPECT_EQ(RunAuthHandlers(OP_FILE_AUTHENTICATION, 0, Path, Image, sizeof(Image), FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(CalledIds(), std::vector<int>{0});
  Platform.ClearAllocationFaults();
  gCalls.clear();
  EXPECT_EQ(RunAuthHandlers(OP_FILE_AUTHENTICATION, 0, Path, Image, sizeof(Image), FALSE), EFI_SUCCESS);
  EXPECT_EQ(CalledIds(), (std::vector<int>{0, 1}));
}

TEST_F(AuthHandlersTest, EligibilityByMaskAndBuffer) {
  struct Row {
    UINT32 Mask;
    bool WithBuffer, PathOnly, State;  // does it run for FileAuthentication with a buffer, without
                                       // one, and for FileAuthenticationState
  };
  // A request with a buffer runs handlers that have one of the bits 0x01, 0x02 or 0x04, a
  // path-only request needs 0x08, and an authentication-state request needs 0x10. Mask 0x09
  // therefore runs for both file requests, and 0x80000000 on its own matches none.
  const Row Rows[] = {
      {0x01, true, false, false}, {0x02, true, false, false},        {0x04, true, false, false},
      {0x08, false, true, false}, {0x09, true, true, false},         {0x10, false, false, true},
      {0x18, false, true, true},  {0x80000000, false, false, false}, {0x80000001, true, false, false},
  };
  for (const Row& R : Rows) {
    SecurityHandlerTable = SECURITY_HANDLER_TABLE{nullptr, 0, 0, 0};
    RegisterAuthHandler(Handlers[0], R.Mask);
    gCalls.clear();
    EXPECT_EQ(FileAuthentication(&Security2ArchProtocol, Path, Image, sizeof(Image), FALSE), EFI_SUCCESS);
    EXPECT_EQ(gCalls.size(), R.WithBuffer ? 1u : 0u) << "mask " << std::hex << R.Mask << " with a buffer";
    gCalls.clear();
    EXPECT_EQ(FileAuthentication(&Security2ArchProtocol, Path, nullptr, 0, FALSE), EFI_SUCCESS);
    EXPECT_EQ(gCalls.size(), R.PathOnly ? 1u : 0u) << "mask " << std::hex << R.Mask << " path only";
    gCalls.clear();
    EXPECT_EQ(FileAuthenticationState(&SecurityArchProtocol, 0, Path), EFI_SUCCESS);
    EXPECT_EQ(gCalls.size(), R.State ? 1u : 0u) << "mask " << std::hex << R.Mask << " authentication state";
  }
}

TEST_F(AuthHandlersTest, EmptyTableAnswersSuccessUnlessBothInputsAreNull) {
  EXPECT_EQ(FileAuthentication(nullptr, Path, nullptr, 0, FALSE), EFI_SUCCESS);
  EXPECT_EQ(FileAuthentication(nullptr, nullptr, Image, sizeof(Image), FALSE), EFI_SUCCESS);
  EXPECT_EQ(FileAuthentication(nullptr, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FileAuthenticationState(nullptr, 0, Path), EFI_SUCCESS);
  EXPECT_EQ(FileAuthenticationState(nullptr, 0, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(AuthHandlersTest, BothNullIsRefusedBeforeAnyHandler) {
  // Mask 0x1F makes the handler eligible for all three kinds of request, so an empty call list can
  // only mean that the refusal came before dispatch.
  RegisterAuthHandler(Handlers[0], 0x1F);
  EXPECT_EQ(FileAuthentication(nullptr, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FileAuthenticationState(nullptr, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(gCalls.empty());
}

TEST_F(AuthHandlersTest, FirstErrorEndsThePassAndWarningsDoNot) {
  struct Row {
    const char* Name;
    EFI_STATUS First;
    EFI_STATUS Expected;
    std::vector<int> Called;
  };
  const Row Rows[] = {
      {"security violation stops", EFI_SECURITY_VIOLATION, EFI_SECURITY_VIOLATION, {0}},
      {"access denied stops", EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, {0}},
      {"an unknown error comes back unchanged", EFI_ERROR_BIT | 0x1234, EFI_ERROR_BIT | 0x1234, {0}},
      {"a warning goes on and is not passed on", EFI_WARN_STALE_DATA, EFI_SUCCESS, {0, 1, 2}},
      {"success goes on", EFI_SUCCESS, EFI_SUCCESS, {0, 1, 2}},
  };
  // Registered as 0, 2, 1 but dispatched as 0, 1, 2, because handler 2 is the measurement one and
  // stays last.
  RegisterAuthHandler(Handlers[0], 0x01);
  RegisterAuthHandler(Handlers[2], 0x04);
  RegisterAuthHandler(Handlers[1], 0x01);
  for (const Row& R : Rows) {
    gCalls.clear();
    // Assigning the whole map drops the previous row's result, leaving handlers 1 and 2 on their
    // default of success.
    gResults = {{0, R.First}};
    EXPECT_EQ(FileAuthentication(nullptr, Path, Image, sizeof(Image), FALSE), R.Expected) << R.Name;
    EXPECT_EQ(CalledIds(), R.Called) << R.Name;
  }
  // An error from the last handler is returned too.
  gCalls.clear();
  gResults = {{2, EFI_SECURITY_VIOLATION}};
  EXPECT_EQ(FileAuthentication(nullptr, Path, Image, sizeof(Image), FALSE), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(CalledIds(), (std::vector<int>{0, 1, 2}));
}

TEST_F(AuthHandlersTest, ArgumentsReachHandlersUnchangedExceptAuthenticationStatus) {
  RegisterAuthHandler(Handlers[0], 0x1F);
  EXPECT_EQ(FileAuthenticationState(nullptr, 0x00001234, Path), EFI_SUCCESS);
  // The size is deliberately smaller than the 64-byte buffer, so a size recomputed from the image
  // would not match. The next call uses 41 to be told apart.
  EXPECT_EQ(FileAuthentication(nullptr, Path, Image, 40, TRUE), EFI_SUCCESS);
  EXPECT_EQ(FileAuthentication(nullptr, nullptr, Image, 41, FALSE), EFI_SUCCESS);
  ASSERT_EQ(gCalls.size(), 3u);
  // FileAuthenticationState passes its status through, with no buffer and BootPolicy FALSE.
  EXPECT_EQ(gCalls[0].AuthenticationStatus, 0x00001234u);
  EXPECT_EQ(gCalls[0].DevicePath, Path);
  EXPECT_EQ(gCalls[0].FileBuffer, nullptr);
  EXPECT_EQ(gCalls[0].FileSize, 0u);
  EXPECT_EQ(gCalls[0].BootPolicy, FALSE);
  // FileAuthentication always sends status 0 and the rest as given, a null path included.
  EXPECT_EQ(gCalls[1].AuthenticationStatus, 0u);
  EXPECT_EQ(gCalls[1].DevicePath, Path);
  EXPECT_EQ(gCalls[1].FileBuffer, Image);
  EXPECT_EQ(gCalls[1].FileSize, 40u);
  EXPECT_EQ(gCalls[1].BootPolicy, TRUE);
  EXPECT_EQ(gCalls[2].DevicePath, nullptr);
  EXPECT_EQ(gCalls[2].FileSize, 41u);
}

TEST_F(AuthHandlersTest, HandlerRegisteredDuringAPassRunsWhenItLandsAhead) {
  // Plain handler 0 registers plain handler 3 while it runs: 3 lands in front of measurement
  // handler 1, after the current index, and the table moves when it grows past 16.
  RegisterAuthHandler(Handlers[0], 0x01);
  // One plain and fifteen measurement entries fill the 16 slots, so the registration made inside
  // the pass has to move the array.
  for (int I = 0; I < 15; I++) RegisterAuthHandler(Handlers[1], 0x04);
  const AUTH_HANDLER_ENTRY* Before = SecurityHandlerTable.Entries;
  gRegisterDuringCall[0] = {Handlers[3], 0x01};
  EXPECT_EQ(FileAuthentication(nullptr, Path, Image, sizeof(Image), FALSE), EFI_SUCCESS);
  EXPECT_NE(SecurityHandlerTable.Entries, Before) << "the array was reallocated during the pass";
  // Handler 3 is inserted at index 1 while index 0 runs. The pass must read the new array and the
  // new count to reach it and then all fifteen copies of handler 1.
  std::vector<int> Expected{0, 3};
  Expected.insert(Expected.end(), 15, 1);
  EXPECT_EQ(CalledIds(), Expected);
}

TEST_F(AuthHandlersTest, HandlerRegisteredByAMeasurementHandlerWaitsForTheNextPass) {
  RegisterAuthHandler(Handlers[0], 0x01);
  RegisterAuthHandler(Handlers[1], 0x04);
  RegisterAuthHandler(Handlers[2], 0x04);
  // Measurement handler 1 registers plain handler 3, which lands in front of it.
  gRegisterDuringCall[1] = {Handlers[3], 0x01};
  EXPECT_EQ(FileAuthentication(nullptr, Path, Image, sizeof(Image), FALSE), EFI_SUCCESS);
  // Inserting 3 at index 1 turns the table into 0, 3, 1, 2 while handler 1 is running. Simply
  // stepping on to index 2 would call handler 1 again, so the pass has to allow for the shift.
  EXPECT_EQ(CalledIds(), (std::vector<int>{0, 1, 2})) << "no handler runs twice in one pass";
  gCalls.clear();
  EXPECT_EQ(FileAuthentication(nullptr, Path, Image, sizeof(Image), FALSE), EFI_SUCCESS);
  EXPECT_EQ(CalledIds(), (std::vector<int>{0, 3, 1, 2}));
}

TEST_F(AuthHandlersTest, MeasurementHandlerRegisteredDuringAPassRunsAtTheEnd) {
  RegisterAuthHandler(Handlers[0], 0x04);
  // The new measurement handler is appended at index 1, behind the running one. It is reached in
  // the same pass only if the count is read again after each call.
  gRegisterDuringCall[0] = {Handlers[1], 0x04};
  EXPECT_EQ(FileAuthentication(nullptr, Path, Image, sizeof(Image), FALSE), EFI_SUCCESS);
  EXPECT_EQ(CalledIds(), (std::vector<int>{0, 1}));
}

TEST_F(AuthHandlersTest, SameHandlerTwiceGivesTwoEntries) {
  // Registration does not look for duplicates, so one function can hold two entries and is called
  // once for each.
  RegisterAuthHandler(Handlers[0], 0x01);
  RegisterAuthHandler(Handlers[0], 0x01);
  EXPECT_EQ(FileAuthentication(nullptr, Path, Image, sizeof(Image), FALSE), EFI_SUCCESS);
  EXPECT_EQ(CalledIds(), (std::vector<int>{0, 0}));
}

}  // namespace
