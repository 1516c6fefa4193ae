/*
 * Follows a trace message from setup to storage: a channel address is computed from a base, a
 * header is filled with store hooks, a handle joins the two, and a small byte program tells the
 * writer which message fields to send through the hooks. One helper points the real hooks at a
 * local byte array to show which offsets change, and another swaps in hooks that log each store to
 * a global list. A header must be initialized before its handle, which keeps a pointer to it. The
 * tests of preparation also watch pool allocations, because both records are built once and the
 * handle is then kept in a global.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/Globals.h"
#include "host/dxe/Platform.h"
#include "trace/TraceHandle.h"

namespace {

// The code under test allocates through gBootServices, so that must point at this platform before
// anything else runs. Each test gets a new fixture, and with it allocation counts that start at
// zero.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { gBootServices = Platform.BootServices(); }
  host::Platform Platform;
};

// The expected address is base + (master * 128 + channel - 2048) * 64. For master 72 and channel
// 14 that is 9216 + 14 - 2048 = 7182, and 7182 * 64 = 0x70380.
TEST_F(TraceTest, ChannelAddressFormula) {
  struct Row {
    UINT32 Base, Master, Channel;
    UINT64 Expected;
  };
  const Row Rows[] = {
      {0, 72, 14, 0x70380},
      {0xFE000000u, 72, 14, 0xFE000000ull + 0x70380},
      {0xFFFFFFFFu, 72, 14, 0xFFFFFFFFull + 0x70380},  // the sum does not wrap at 32 bits
      {0x1000, 16, 0, 0x1000},                         // 16 * 128 - 2048 = 0
      // Below master 16 the channel index wraps at 32 bits before it is scaled by 64.
      {0, 15, 127, 0xFFFFFFFFull * 64},
      {0, 0, 0, (0x100000000ull - 2048) * 64},
  };
  for (const Row& R : Rows) {
    // The base comes from this global and not from a parameter, so each row sets it before the
    // call.
    gTraceBase = R.Base;
    VOID* Address = nullptr;
    ASSERT_EQ(TraceChannelAddress(R.Master, R.Channel, &Address), EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<UINT64>(Address), R.Expected) << R.Base << " " << R.Master << " " << R.Channel;
  }
  EXPECT_EQ(TraceChannelAddress(72, 14, nullptr), EFI_INVALID_PARAMETER);
}

// Runtime services data stays usable after boot services end, which is why both records are
// expected in that pool type and nowhere else.
TEST_F(TraceTest, PrepareBuildsBothRecordsOnceInRuntimePool) {
  gTraceBase = 0xFE000000u;
  ASSERT_EQ(PrepareTraceHandle(), EFI_SUCCESS);
  ASSERT_NE(TraceHandle, nullptr);
  EXPECT_EQ(Platform.LiveAllocations(EfiRuntimeServicesData), 2u);
  EXPECT_EQ(Platform.LiveBytes(EfiRuntimeServicesData), sizeof(TRACE_HEADER) + sizeof(TRACE_HANDLE));
  EXPECT_TRUE(Platform.IsLivePool(TraceHandle));
  EXPECT_TRUE(Platform.IsLivePool(TraceHandle->Header));

  const TRACE_HEADER* Header = TraceHandle->Header;
  EXPECT_EQ(Header->Version, 0x00010000u);
  EXPECT_EQ(Header->OpenChannel, &OpenTraceChannel);
  EXPECT_EQ(Header->CloseChannel, &CloseTraceChannel);
  EXPECT_EQ(Header->WriteMessage, &WriteTraceMessage);
  // The hooks have different signatures, so they are cast to plain pointers to share one null
  // check.
  for (const void* Hook :
       {(const void*)Header->WriteLeadWord, (const void*)Header->WriteAlt32, (const void*)Header->WriteAlt64,
        (const void*)Header->Write8, (const void*)Header->Write16, (const void*)Header->Write32,
        (const void*)Header->Write64, (const void*)Header->WriteEndFlag}) {
    EXPECT_NE(Hook, nullptr);
  }
  // The hooks are exactly the ones InstallTraceHooks puts in a fresh header.
  TRACE_HEADER Installed;
  InitTraceHeader(&Installed, InstallTraceHooks, nullptr);
  // Compares every byte of the header. Installed is an uninitialized local, so this relies on
  // InitTraceHeader giving a defined value even to fields that no hook fills.
  EXPECT_EQ(std::memcmp(Header, &Installed, sizeof(TRACE_HEADER)), 0);
  EXPECT_EQ(TraceHandle->HandleFlags, 1u);
  EXPECT_EQ(TraceHandle->Tag, 0u) << "no checksum on messages";
  EXPECT_EQ(TraceHandle->Master, 72u);
  EXPECT_EQ(TraceHandle->Channel, 14u);
  // The base 0xFE000000 plus the offset 0x70380 of master 72, channel 14.
  EXPECT_EQ(reinterpret_cast<UINT64>(TraceHandle->ChannelAddress), 0xFE070380ull);

  TRACE_HANDLE* First = TraceHandle;
  EXPECT_EQ(PrepareTraceHandle(), EFI_SUCCESS);
  EXPECT_EQ(TraceHandle, First);
  EXPECT_EQ(Platform.LiveAllocations(), 2u) << "the second call builds nothing";
}

TEST_F(TraceTest, PrepareWithoutHeaderMemoryFails) {
  // The number counts allocations from here on. The header is allocated first, so 1 makes the
  // header fail and 2 makes the handle fail.
  Platform.FailAllocation(1);
  EXPECT_EQ(PrepareTraceHandle(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(TraceHandle, nullptr);
  EXPECT_EQ(Platform.LiveAllocations(), 0u);
}

TEST_F(TraceTest, PrepareWithoutHandleMemoryKeepsTheHeader) {
  Platform.FailAllocation(2);
  // The status is still success without a handle, so callers have to test TraceHandle itself. The
  // header stays allocated, as the live count of 1 shows.
  EXPECT_EQ(PrepareTraceHandle(), EFI_SUCCESS);
  EXPECT_EQ(TraceHandle, nullptr);
  EXPECT_EQ(Platform.LiveAllocations(EfiRuntimeServicesData), 1u);
  // A later call tries again, because the global is still null.
  EXPECT_EQ(PrepareTraceHandle(), EFI_SUCCESS);
  EXPECT_NE(TraceHandle, nullptr);
}

TEST_F(TraceTest, InitTraceHandleFlagsAndNullHandle) {
  TRACE_HEADER Header;
  InitTraceHeader(&Header, nullptr, nullptr);
  EXPECT_EQ(Header.Version, 0x00010000u);
  EXPECT_EQ(Header.WriteMessage, &WriteTraceMessage);
  EXPECT_EQ(Header.OpenChannel, nullptr) << "without a platform init there are no hooks";
  EXPECT_EQ(InitTraceHandle(&Header, nullptr, 1), nullptr);
  TRACE_HANDLE Handle;
  // Filling with 0xFF first proves that the zeros found below were written by InitTraceHandle.
  std::memset(&Handle, 0xFF, sizeof(Handle));
  ASSERT_EQ(InitTraceHandle(&Header, &Handle, 0), &Handle);
  EXPECT_EQ(Handle.HandleFlags, 0u);
  EXPECT_EQ(Handle.Header, &Header);
  EXPECT_EQ(Handle.ChannelAddress, nullptr) << "no OpenChannel hook, no channel";
  EXPECT_EQ(Handle.Master, 0u);
}

// A handle whose channel is a test buffer; every byte starts as 0xCC.
struct TestChannel {
  // The handle points to the header and the channel inside this same object, so a TestChannel must
  // not be copied or moved once built.
  TestChannel() {
    Channel.fill(0xCC);
    InitTraceHeader(&Header, InstallTraceHooks, nullptr);
    InitTraceHandle(&Header, &Handle, 0);
    // Has to come last: InitTraceHandle opens the channel through the hook and would replace the
    // buffer with a computed hardware address.
    Handle.ChannelAddress = Channel.data();
  }
  // A stored byte of 0xCC would go unnoticed, so messages and values used with this helper must
  // avoid it.
  std::vector<int> ChangedOffsets() const {
    std::vector<int> Out;
    for (size_t I = 0; I < Channel.size(); I++) {
      if (Channel[I] != 0xCC) Out.push_back(static_cast<int>(I));
    }
    return Out;
  }
  // Copying the bytes allows any offset, without regard to alignment.
  uint32_t U32At(size_t Offset) const {
    uint32_t V;
    std::memcpy(&V, Channel.data() + Offset, 4);
    return V;
  }
  // No alignment above 16: g++ 12 misplaces locals after an ms_abi call in a realigned frame.
  alignas(16) std::array<uint8_t, 64> Channel;
  TRACE_HEADER Header;
  TRACE_HANDLE Handle;
};

// Lists consecutive offsets: Range(0x18, 4) gives 24, 25, 26 and 27.
std::vector<int> Range(int From, int Count) {
  std::vector<int> Out;
  for (int I = 0; I < Count; I++) Out.push_back(From + I);
  return Out;
}

// Data stores of all four widths land at 0x00, the lead word at 0x10, the alternates at 0x18 and
// the end flag at 0x30. Checking the full set of changed offsets catches a store that is too wide
// as well as one that is misplaced.
TEST_F(TraceTest, EachStoreHookWritesExactlyItsWidthAtItsOffset) {
  struct Row {
    const char* Name;
    void (*Store)(TestChannel&);
    std::vector<int> Changed;
  };
  const Row Rows[] = {
      {"Write8", [](TestChannel& C) { C.Header.Write8(&C.Handle, 0x11); }, Range(0x00, 1)},
      {"Write16", [](TestChannel& C) { C.Header.Write16(&C.Handle, 0x1122); }, Range(0x00, 2)},
      {"Write32", [](TestChannel& C) { C.Header.Write32(&C.Handle, 0x11223344); }, Range(0x00, 4)},
      {"Write64", [](TestChannel& C) { C.Header.Write64(&C.Handle, 0x1122334455667788); }, Range(0x00, 8)},
      {"WriteLeadWord", [](TestChannel& C) { C.Header.WriteLeadWord(&C.Handle, 0x11223344); }, Range(0x10, 4)},
      {"WriteAlt32", [](TestChannel& C) { C.Header.WriteAlt32(&C.Handle, 0x11223344); }, Range(0x18, 4)},
      {"WriteAlt64", [](TestChannel& C) { C.Header.WriteAlt64(&C.Handle, 0x1122334455667788); }, Range(0x18, 8)},
      {"WriteEndFlag", [](TestChannel& C) { EXPECT_EQ(C.Header.WriteEndFlag(&C.Handle), EFI_SUCCESS); },
       Range(0x30, 4)},
  };
  for (const Row& R : Rows) {
    // A new channel for each row, so changes from earlier stores do not add up.
    TestChannel C;
    R.Store(C);
    EXPECT_EQ(C.ChangedOffsets(), R.Changed) << R.Name;
  }
  TestChannel C;
  C.Header.CloseChannel(&C.Handle);
  EXPECT_TRUE(C.ChangedOffsets().empty()) << "closing the channel stores nothing";
}

// Recording hooks: the exact sequence of stores a message makes.
struct STORE {
  std::string Hook;
  UINT64 Value;
  bool operator==(const STORE&) const = default;
};
// Hooks are plain function pointers and cannot capture anything, so their log has to be a global.
std::vector<STORE> gStores;

// Sets no hook for opening a channel, so the handle gets no channel address. That does no harm,
// because these hooks ignore the handle.
VOID EFIAPI RecordHooks(TRACE_HEADER* Header, VOID*) {
  Header->WriteLeadWord = [](TRACE_HANDLE*, UINT32 V) EFIAPI { gStores.push_back({"lead", V}); };
  Header->Write8 = [](TRACE_HANDLE*, UINT8 V) EFIAPI { gStores.push_back({"8", V}); };
  Header->Write16 = [](TRACE_HANDLE*, UINT16 V) EFIAPI { gStores.push_back({"16", V}); };
  Header->Write32 = [](TRACE_HANDLE*, UINT32 V) EFIAPI { gStores.push_back({"32", V}); };
  Header->Write64 = [](TRACE_HANDLE*, UINT64 V) EFIAPI { gStores.push_back({"64", V}); };
  Header->WriteEndFlag = [](TRACE_HANDLE*) EFIAPI -> EFI_STATUS {
    gStores.push_back({"end", 0});
    return EFI_WARN_STALE_DATA;  // any value: the writer returns what the end flag store gives
  };
}

// Constructing one empties the shared log, so the stores of an earlier handle must be checked
// before the next is made.
struct RecordingHandle {
  RecordingHandle() {
    gStores.clear();
    InitTraceHeader(&Header, RecordHooks, nullptr);
    InitTraceHandle(&Header, &Handle, 0);
  }
  TRACE_HEADER Header;
  TRACE_HANDLE Handle;
};

TEST_F(TraceTest, ProgramOfTwoWordsWritesLeadWordWordsAndEndFlag) {
  RecordingHandle R;
  uint8_t Message[16] = {0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0xB3, 0xB4};
  // A program is a run of four-byte descriptors: opcode, offset into the message, count and a 0,
  // with opcode 0xFF ending it. This one sends two 32-bit values starting at offset 8. The lead
  // word needs no descriptor: it is the first four message bytes, 01 02 03 04, read as 0x04030201.
  const uint8_t Program[] = {4, 8, 2, 0, 0xFF, 0, 0, 0};
  EXPECT_EQ(WriteTraceMessage(&R.Handle, Program, Message), EFI_WARN_STALE_DATA);
  EXPECT_EQ(gStores, (std::vector<STORE>{{"lead", 0x04030201}, {"32", 0xA4A3A2A1}, {"32", 0xB4B3B2B1}, {"end", 0}}));
}

TEST_F(TraceTest, EveryOpcodeAndSkippedDescriptors) {
  RecordingHandle R;
  alignas(8) uint8_t Payload[15];
  for (int I = 0; I < 15; I++) Payload[I] = static_cast<uint8_t>(0x40 + I);
  alignas(8) uint8_t Message[40] = {0xEF, 0xBE, 0xAD, 0xDE, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
  uint64_t PayloadAddress = reinterpret_cast<uint64_t>(Payload);
  // Opcode 16 finds a 64-bit address at its offset, not the data itself, so the address of Payload
  // is planted in the message.
  std::memcpy(Message + 16, &PayloadAddress, 8);
  // Descriptors do not use up the message, so several can read offset 4: bytes 10 20 go out as two
  // octets and again as the 16-bit value 0x2010.
  const uint8_t Program[] = {
      1,    4,  2,  0,  // two octets at 4
      2,    4,  2,  0,  // two 16-bit values at 4
      7,    4,  9,  0,  // unknown opcode: skipped
      8,    4,  1,  0,  // one 64-bit value at 4
      16,   16, 15, 0,  // 15 octets through the pointer at 16: 8 + 4 + 2 + 1
      0xFF, 0,  0,  0,
  };
  WriteTraceMessage(&R.Handle, Program, Message);
  EXPECT_EQ(gStores, (std::vector<STORE>{{"lead", 0xDEADBEEF},
                                         {"8", 0x10},
                                         {"8", 0x20},
                                         {"16", 0x2010},
                                         {"16", 0x4030},
                                         {"64", 0x8070605040302010},
                                         {"64", 0x4746454443424140},
                                         {"32", 0x4B4A4948},
                                         {"16", 0x4D4C},
                                         {"8", 0x4E},
                                         {"end", 0}}));
}

// An indirect run uses as many 64-bit stores as fit, then at most one each of 32, 16 and 8 bits
// for the rest: 14 octets are 8 + 4 + 2.
TEST_F(TraceTest, IndirectOctetsGoOutAsWholeWordsThenThe32168BitTail) {
  struct Row {
    uint16_t Count;
    std::vector<std::string> Hooks;  // the stores between the lead word and the end flag
  };
  const Row Rows[] = {
      {1, {"8"}},  {2, {"16"}},        {3, {"16", "8"}},         {4, {"32"}},        {7, {"32", "16", "8"}},
      {8, {"64"}}, {12, {"64", "32"}}, {14, {"64", "32", "16"}}, {16, {"64", "64"}},
  };
  alignas(8) uint8_t Payload[16];
  for (int I = 0; I < 16; I++) Payload[I] = static_cast<uint8_t>(0x60 + I);
  alignas(8) uint8_t Message[16] = {};
  uint64_t PayloadAddress = reinterpret_cast<uint64_t>(Payload);
  std::memcpy(Message + 8, &PayloadAddress, 8);
  for (const Row& R : Rows) {
    RecordingHandle H;
    // The counts in the table are at most 16, so one byte holds them.
    const uint8_t Program[] = {16, 8, static_cast<uint8_t>(R.Count), 0, 0xFF, 0, 0, 0};
    WriteTraceMessage(&H.Handle, Program, Message);
    ASSERT_GE(gStores.size(), 2u) << R.Count;
    std::vector<std::string> Hooks;
    size_t Octets = 0;
    // Skips the lead word at the front and the end flag at the back. Dividing each name by 8 gives
    // octets, so "64" and "32" add up to 12.
    for (size_t I = 1; I + 1 < gStores.size(); I++) {
      Hooks.push_back(gStores[I].Hook);
      Octets += std::stoul(gStores[I].Hook) / 8;
    }
    EXPECT_EQ(Hooks, R.Hooks) << "count " << R.Count;
    EXPECT_EQ(Octets, R.Count) << "count " << R.Count;
    // The last store holds the last octets of the run, little-endian.
    EXPECT_EQ(gStores[gStores.size() - 2].Value & 0xFF,
              static_cast<UINT64>(0x60 + R.Count - std::stoul(gStores[gStores.size() - 2].Hook) / 8))
        << "count " << R.Count;
  }
}

TEST_F(TraceTest, ChecksumIsCrc32cOverEveryOctetStored) {
  // Lead word "1234" and the octets "56789": CRC-32C of "123456789" is 0xE3069283.
  RecordingHandle R;
  R.Handle.Tag = TRACE_TAG_CHECKSUM;
  const uint8_t Message[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  const uint8_t Program[] = {1, 4, 5, 0, 0xFF, 0, 0, 0};
  WriteTraceMessage(&R.Handle, Program, Message);
  // The checksum is one more 32-bit store just before the end flag: lead word, five octets,
  // checksum and end make 8.
  ASSERT_EQ(gStores.size(), 8u);
  EXPECT_EQ(gStores[6], (STORE{"32", 0xE3069283}));
  EXPECT_EQ(gStores[7], (STORE{"end", 0}));

  // The same octets stored as wider values give the same checksum (little-endian order).
  RecordingHandle Wide;
  Wide.Handle.Tag = TRACE_TAG_CHECKSUM;
  const uint8_t WideMessage[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0};
  // Sends "5678" as one 32-bit value and "9" as an octet, so the log holds lead word, 32, 8,
  // checksum and end: 5 stores.
  const uint8_t WideProgram[] = {4, 4, 1, 0, 1, 8, 1, 0, 0xFF, 0, 0, 0};
  WriteTraceMessage(&Wide.Handle, WideProgram, WideMessage);
  ASSERT_EQ(gStores.size(), 5u);
  EXPECT_EQ(gStores[3], (STORE{"32", 0xE3069283}));
  // The update function leaves the usual start value of all ones and the final inversion to its
  // caller, so a running value can be carried from one store to the next.
  EXPECT_EQ(~TraceCrc32cUpdate(0xFFFFFFFFu, "123456789", 9), 0xE3069283u);
}

TEST_F(TraceTest, MessageThroughTheRealHooksLandsInTheChannel) {
  TestChannel C;
  const uint8_t Message[12] = {0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0xA1, 0xA2, 0xA3, 0xA4};
  const uint8_t Program[] = {4, 8, 1, 0, 0xFF, 0, 0, 0};
  EXPECT_EQ(WriteTraceMessage(&C.Handle, Program, Message), EFI_SUCCESS);
  // ChangedOffsets reports in address order, so the expected list is sorted by offset even though
  // the lead word is stored before the data.
  std::vector<int> Expected = Range(0x00, 4);
  for (int I : Range(0x10, 4)) Expected.push_back(I);
  for (int I : Range(0x30, 4)) Expected.push_back(I);
  EXPECT_EQ(C.ChangedOffsets(), Expected);
  EXPECT_EQ(C.U32At(0x00), 0xA4A3A2A1u);
  EXPECT_EQ(C.U32At(0x10), 0x04030201u);
  // Zero is a real store here, since untouched bytes would read 0xCCCCCCCC.
  EXPECT_EQ(C.U32At(0x30), 0u);
}

}  // namespace
