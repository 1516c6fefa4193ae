#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Guids.h"
#include "host/dxe/HobList.h"
#include "host/dxe/Platform.h"

namespace {

const EFI_GUID NameA = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
const EFI_GUID NameB = {0x55555555, 0x6666, 0x7777, {8, 8, 8, 8, 8, 8, 8, 8}};

struct Hob {
  size_t Offset;
  uint16_t Type;
  uint16_t Length;
};

// Walks a well-formed list the way a DXE consumer does, up to and including the end HOB.
std::vector<Hob> Walk(const std::vector<uint8_t>& List) {
  std::vector<Hob> Hobs;
  size_t Offset = 0;
  while (Offset + sizeof(EFI_HOB_GENERIC_HEADER) <= List.size()) {
    EFI_HOB_GENERIC_HEADER Header;
    std::memcpy(&Header, List.data() + Offset, sizeof(Header));
    Hobs.push_back(Hob{Offset, Header.HobType, Header.HobLength});
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header.HobLength < sizeof(Header)) {
      break;
    }
    Offset += Header.HobLength;
  }
  return Hobs;
}

TEST(Hobs, WellFormedHobsAreEightByteMultiplesAndTheListIsEnded) {
  const uint8_t Data[] = {1, 2, 3, 4, 5};  // 24 + 5 bytes: padded to 32
  std::vector<uint8_t> List = host::HobListBuilder()
                                  .Handoff()
                                  .Guid(NameA, Data)
                                  .Fv(0x1000, 0x2000)
                                  .Fv2(0xFF000000, 0x10000, NameA, NameB)
                                  .Fv3(0xFE000000, 0x20000, 7, true, NameB, NameA)
                                  .Guid(NameB)
                                  .Build();
  std::vector<Hob> Hobs = Walk(List);
  const uint16_t Types[] = {
      EFI_HOB_TYPE_HANDOFF,        EFI_HOB_TYPE_GUID_EXTENSION, EFI_HOB_TYPE_FV, EFI_HOB_TYPE_FV2, EFI_HOB_TYPE_FV3,
      EFI_HOB_TYPE_GUID_EXTENSION, EFI_HOB_TYPE_END_OF_HOB_LIST};
  const uint16_t Lengths[] = {56, 32, 24, 56, 64, 24, 8};
  ASSERT_EQ(Hobs.size(), std::size(Types));
  for (size_t I = 0; I < Hobs.size(); I++) {
    EXPECT_EQ(Hobs[I].Type, Types[I]) << I;
    EXPECT_EQ(Hobs[I].Length, Lengths[I]) << I;
  }
  EXPECT_EQ(Hobs.back().Offset + 8, List.size());

  // Named fields at their PI offsets.
  const uint8_t* Guid = List.data() + Hobs[1].Offset;
  EXPECT_EQ(std::memcmp(Guid + 8, &NameA, 16), 0);
  EXPECT_EQ(std::memcmp(Guid + 24, Data, sizeof(Data)), 0);
  EXPECT_EQ(Guid[29], 0) << "padding is zero";
  EFI_HOB_FIRMWARE_VOLUME3 Fv3;
  std::memcpy(&Fv3, List.data() + Hobs[4].Offset, sizeof(Fv3));
  EXPECT_EQ(Fv3.BaseAddress, 0xFE000000u);
  EXPECT_EQ(Fv3.Length, 0x20000u);
  EXPECT_EQ(Fv3.AuthenticationStatus, 7u);
  EXPECT_EQ(Fv3.ExtractedFv, 1);
  EXPECT_EQ(Fv3.FvName, NameB);
  EFI_HOB_FIRMWARE_VOLUME2 Fv2;
  std::memcpy(&Fv2, List.data() + Hobs[3].Offset, sizeof(Fv2));
  EXPECT_EQ(Fv2.FvName, NameA);
  EXPECT_EQ(Fv2.FileName, NameB);
}

TEST(Hobs, RawHobsKeepTheirMalformedBytesAndAnExplicitEndMayBeFollowed) {
  const uint8_t Short[] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22};
  std::vector<uint8_t> List = host::HobListBuilder()
                                  .Raw(EFI_HOB_TYPE_GUID_EXTENSION, 16, Short)  // a GUID HOB of 16 bytes
                                  .End()
                                  .Guid(NameA)               // after the end: never reached
                                  .Raw(EFI_HOB_TYPE_FV2, 4)  // HobLength below the header
                                  .Build();
  ASSERT_EQ(List.size(), 16u + 8 + 24 + 8) << "no end HOB appended after an explicit one";
  EXPECT_EQ(List[2], 16);
  EXPECT_EQ(std::memcmp(List.data() + 8, Short, sizeof(Short)), 0);
  EXPECT_EQ(List[16 + 0], 0xFF);
  EXPECT_EQ(List[16 + 1], 0xFF);
  EXPECT_EQ(List[48 + 2], 4);
  const uint8_t Bytes[] = {9, 9, 9};
  EXPECT_EQ(host::HobListBuilder().Raw(Bytes).Build().size(), 3u + 8) << "raw bytes, then the end HOB";
}

TEST(Hobs, InstalledListIsTheHobListConfigurationTable) {
  host::Platform Platform;
  host::HobListBuilder Builder;
  const uint8_t Trace[] = {0x78, 0x56, 0x34, 0x12};
  Builder.Handoff().Guid(TRACE_HUB_HOB_GUID, std::vector<uint8_t>(20, 0)).Guid(NameA, Trace);
  auto* List = static_cast<uint8_t*>(Platform.InstallHobList(Builder));
  EXPECT_EQ(Platform.FindConfigurationTable(EFI_HOB_LIST_GUID), List);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(List) % 8, 0u);
  EFI_SYSTEM_TABLE* St = Platform.SystemTable();
  ASSERT_EQ(St->NumberOfTableEntries, 1u);
  EXPECT_EQ(St->ConfigurationTable[0].VendorGuid, EFI_HOB_LIST_GUID);

  EFI_HOB_HANDOFF_INFO_TABLE Handoff;
  std::memcpy(&Handoff, List, sizeof(Handoff));
  std::vector<uint8_t> Bytes = Builder.Build();
  EXPECT_EQ(Handoff.EfiEndOfHobList, reinterpret_cast<uintptr_t>(List) + Bytes.size() - 8);
  EXPECT_EQ(List[Bytes.size() - 8], 0xFF);
  EXPECT_EQ(std::memcmp(List + 56 + 48 + 24, Trace, sizeof(Trace)), 0);
}

}  // namespace
