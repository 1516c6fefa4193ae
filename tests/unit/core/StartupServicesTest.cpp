#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/Globals.h"
#include "core/StartupServices.h"
#include "host/dxe/Platform.h"

namespace {

constexpr EFI_GUID NameA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}};
constexpr EFI_GUID NameB = {0x55555555, 0x2222, 0x3333, {0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}};

// A HOB list in 8-byte aligned storage, built HOB by HOB.
class HobList {
 public:
  // A HOB of any type with Length bytes in all (header included) and a filler body.
  HobList& Raw(uint16_t Type, uint16_t Length, const void* Body = nullptr, size_t BodySize = 0) {
    size_t At = Bytes.size();
    Bytes.resize(At + (Length < 8 ? 8 : Length), 0x5A);
    EFI_HOB_GENERIC_HEADER Header{Type, Length, 0};
    std::memcpy(Bytes.data() + At, &Header, sizeof(Header));
    if (Body != nullptr) std::memcpy(Bytes.data() + At + 8, Body, BodySize);
    return *this;
  }
  HobList& Guid(const EFI_GUID& Name, std::vector<uint8_t> Data = {}) {
    std::vector<uint8_t> Body(sizeof(EFI_GUID));
    std::memcpy(Body.data(), &Name, sizeof(Name));
    Body.insert(Body.end(), Data.begin(), Data.end());
    size_t Length = (8 + Body.size() + 7) & ~size_t{7};
    return Raw(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<uint16_t>(Length), Body.data(), Body.size());
  }
  HobList& End() { return Raw(EFI_HOB_TYPE_END_OF_HOB_LIST, 8); }
  // Stable storage: call once the list is complete.
  void* Data() {
    Storage.assign((Bytes.size() + 7) / 8, 0);
    std::memcpy(Storage.data(), Bytes.data(), Bytes.size());
    return Storage.data();
  }
  const uint8_t* At(size_t Offset) { return reinterpret_cast<const uint8_t*>(Storage.data()) + Offset; }

 private:
  std::vector<uint8_t> Bytes;
  std::vector<uint64_t> Storage;
};

class StartupServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSystemTable = Platform.SystemTable();
    gBootServices = Platform.BootServices();
  }
  void Publish(HobList& List) { Platform.InstallConfigurationTable(EFI_HOB_LIST_GUID, List.Data()); }
  host::Platform Platform;
};

TEST_F(StartupServicesTest, ConfigurationTableFirstMatchOrNotFound) {
  int First = 1, Second = 2, Other = 3;
  // Two entries with one GUID cannot be made through the boot service: build the array here.
  EFI_CONFIGURATION_TABLE Tables[] = {{NameB, &Other}, {NameA, &First}, {NameA, &Second}};
  gSystemTable->ConfigurationTable = Tables;
  gSystemTable->NumberOfTableEntries = 3;
  VOID* Table = &Other;
  EXPECT_EQ(GetConfigurationTable(&NameA, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table, &First);
  // Only the entries counted are scanned.
  gSystemTable->NumberOfTableEntries = 1;
  Table = &Other;
  EXPECT_EQ(GetConfigurationTable(&NameA, &Table), EFI_NOT_FOUND);
  EXPECT_EQ(Table, nullptr);
  gSystemTable->NumberOfTableEntries = 0;
  gSystemTable->ConfigurationTable = nullptr;
  Table = &Other;
  EXPECT_EQ(GetConfigurationTable(&NameA, &Table), EFI_NOT_FOUND);
  EXPECT_EQ(Table, nullptr);
}

// Without a system table, or with one whose array is missing though it counts entries, nothing
// is found and nothing is read.
TEST_F(StartupServicesTest, WithoutASystemTableOrItsArrayNothingIsFound) {
  int Other = 3;
  VOID* Table = &Other;
  gSystemTable->ConfigurationTable = nullptr;
  gSystemTable->NumberOfTableEntries = 1;
  EXPECT_EQ(GetConfigurationTable(&NameA, &Table), EFI_NOT_FOUND);
  EXPECT_EQ(Table, nullptr);
  gSystemTable->NumberOfTableEntries = 0;
  gSystemTable = nullptr;
  Table = &Other;
  EXPECT_EQ(GetConfigurationTable(&NameA, &Table), EFI_NOT_FOUND);
  EXPECT_EQ(Table, nullptr);
}

// An entry under the HOB list's GUID whose table is null is no HOB list.
TEST_F(StartupServicesTest, AHobListEntryWithoutATableIsNoList) {
  EFI_CONFIGURATION_TABLE Tables[] = {{EFI_HOB_LIST_GUID, nullptr}};
  gSystemTable->ConfigurationTable = Tables;
  gSystemTable->NumberOfTableEntries = 1;
  EXPECT_EQ(GetHobList(), nullptr);
  EXPECT_EQ(FindGuidHob(&NameA), nullptr);
  gSystemTable->NumberOfTableEntries = 0;
  gSystemTable->ConfigurationTable = nullptr;
}

// Only GUID extension HOBs carry names: another HOB whose bytes after its header spell the name
// is passed over.
TEST_F(StartupServicesTest, OnlyGuidHobsAreSearchedByName) {
  HobList List;
  List.Raw(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 32, &NameA, sizeof(NameA)).End();
  Publish(List);
  EXPECT_EQ(FindGuidHob(&NameA), nullptr);
}

// Sixteen look-alikes of NameA, each differing from it in one byte, come before NameA itself:
// both lookups pass over all of them.
std::vector<EFI_GUID> LookAlikes(const EFI_GUID& Name) {
  std::vector<EFI_GUID> Out(sizeof(EFI_GUID), Name);
  for (size_t Byte = 0; Byte < sizeof(EFI_GUID); Byte++) reinterpret_cast<uint8_t*>(&Out[Byte])[Byte] ^= 0x80;
  return Out;
}

TEST_F(StartupServicesTest, GuidsDifferingInAnyOneByteAreOtherNames) {
  int LookAlike = 1, Listed = 2;
  std::vector<EFI_CONFIGURATION_TABLE> Tables;
  HobList List;
  for (const EFI_GUID& Guid : LookAlikes(NameA)) {
    Tables.push_back({Guid, &LookAlike});
    List.Guid(Guid);
  }
  Tables.push_back({NameA, &Listed});
  List.Guid(NameA, {0xA5}).End();
  Publish(List);
  ASSERT_NE(GetHobList(), nullptr);  // cached before the table array is replaced
  gSystemTable->ConfigurationTable = Tables.data();
  gSystemTable->NumberOfTableEntries = Tables.size();
  VOID* Table = nullptr;
  EXPECT_EQ(GetConfigurationTable(&NameA, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table, &Listed);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(FindGuidHob(&NameA)), List.At(16 * 24));
}

TEST_F(StartupServicesTest, HobListIsCachedOnFirstUse) {
  EXPECT_EQ(GetHobList(), nullptr);
  EXPECT_EQ(FindGuidHob(&NameA), nullptr) << "no HOB list: nothing is found";
  HobList List;
  List.Guid(NameA).End();
  Publish(List);
  void* Found = GetHobList();
  EXPECT_EQ(Found, List.At(0));
  // Removing the table later does not change the cached pointer.
  Platform.InstallConfigurationTable(EFI_HOB_LIST_GUID, nullptr);
  EXPECT_EQ(GetHobList(), Found);
}

TEST_F(StartupServicesTest, FindGuidHobWalk) {
  HobList List;
  List.Raw(EFI_HOB_TYPE_HANDOFF, 56)  // 0
      .Guid(NameB, {1, 2, 3})         // 56: 32 bytes
      .Guid(NameA, {4})               // 88: first match
      .Guid(NameA, {5})               // 120: same name, later
      .End();
  Publish(List);
  const EFI_HOB_GUID_TYPE* Hob = FindGuidHob(&NameA);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(Hob), List.At(88));
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(FindGuidHob(&NameB)), List.At(56));
  constexpr EFI_GUID Absent = {0x99999999, 0, 0, {0}};
  EXPECT_EQ(FindGuidHob(&Absent), nullptr);
}

TEST_F(StartupServicesTest, EndOfListFirstFindsNothing) {
  HobList List;
  List.End().Guid(NameA).End();
  Publish(List);
  EXPECT_EQ(FindGuidHob(&NameA), nullptr);
}

TEST_F(StartupServicesTest, HobShorterThanItsHeaderEndsTheWalk) {
  // A HobLength of 0 would make a walk that adds it stay on the same HOB for ever.
  // The walk helper that every HOB reader uses stops below the 8-byte header, and only there.
  for (uint16_t Length : {0, 4, 7, 8}) {
    HobList List;
    List.Raw(EFI_HOB_TYPE_CPU, Length).End();
    List.Data();
    EXPECT_EQ(HobEndsWalk(reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(List.At(0))), Length < 8)
        << "length " << Length;
  }
  HobList List;
  List.Raw(EFI_HOB_TYPE_CPU, 0).Guid(NameA).End();
  Publish(List);
  EXPECT_EQ(FindGuidHob(&NameA), nullptr);
}

TEST_F(StartupServicesTest, GuidHobTooShortForItsNameIsPassedOver) {
  // A 16-byte GUID HOB whose next 8 bytes would complete NameA's first half: its name is not
  // read, and the walk goes on by its length to the real HOB.
  std::vector<uint8_t> Half(8);
  std::memcpy(Half.data(), &NameA, 8);
  HobList List;
  List.Raw(EFI_HOB_TYPE_GUID_EXTENSION, 16, Half.data(), 8).Guid(NameA).End();
  Publish(List);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(FindGuidHob(&NameA)), List.At(16));
}

}  // namespace

namespace {

// PI keeps HOB lengths multiples of 8, but a HOB that breaks the rule leaves every later HOB
// unaligned; the walk must still read them (byte by byte) and find what follows.
TEST_F(StartupServicesTest, WalkReadsHobsLeftUnalignedByAnOddLength) {
  HobList List;
  List.Raw(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 9).Guid(NameA, {0xC3}).End();
  Publish(List);
  const EFI_HOB_GUID_TYPE* Found = FindGuidHob(&NameA);
  ASSERT_NE(Found, nullptr);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(Found), List.At(9));
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(Found)[sizeof(EFI_HOB_GUID_TYPE)], 0xC3);
  EXPECT_EQ(FindGuidHob(&NameB), nullptr);
}

constexpr EFI_GUID SOME_PROTOCOL = {0xA1A2A3A4, 0xB1B2, 0xC1C2, {1, 2, 3, 4, 5, 6, 7, 8}};

int gNotifications = 0;
VOID EFIAPI CountNotify(EFI_EVENT, VOID*) { gNotifications++; }

TEST_F(StartupServicesTest, ProtocolNotifyEventRunsOnceAtOnceThenPerInstallation) {
  gBootServices = Platform.BootServices();
  int Existing = 0, Later = 0;
  EFI_HANDLE ExistingHandle = nullptr, LaterHandle = nullptr;
  ASSERT_EQ(Platform.InstallProtocol(ExistingHandle, SOME_PROTOCOL, &Existing), EFI_SUCCESS);
  VOID* Registration = nullptr;
  EFI_EVENT Event = CreateProtocolNotifyEvent(&SOME_PROTOCOL, CountNotify, &Registration);
  ASSERT_NE(Event, nullptr);
  EXPECT_NE(Registration, nullptr);
  EXPECT_EQ(gNotifications, 1) << "signalled once right away";
  host::Platform::EventInfo Info = Platform.Event(Event);
  EXPECT_EQ(Info.Type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(Info.NotifyTpl, TPL_CALLBACK);
  EXPECT_EQ(Info.NotifyContext, nullptr);

  // The registration hands out the handle installed before it, then each new one once.
  EFI_HANDLE Found = nullptr;
  UINTN Size = sizeof(Found);
  EXPECT_EQ(Platform.BootServices()->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found),
            EFI_NOT_FOUND);
  ASSERT_EQ(Platform.InstallProtocol(LaterHandle, SOME_PROTOCOL, &Later), EFI_SUCCESS);
  EXPECT_EQ(gNotifications, 2);
  Size = sizeof(Found);
  EXPECT_EQ(Platform.BootServices()->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, LaterHandle);
}

TEST_F(StartupServicesTest, ProtocolNotifyEventWithoutAnEventRegistersNothing) {
  gBootServices = Platform.BootServices();
  // A refused CreateEvent, and one that answers success without making an event.
  const EFI_CREATE_EVENT Makers[] = {
      [](UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID*, EFI_EVENT*) EFIAPI -> EFI_STATUS { return EFI_OUT_OF_RESOURCES; },
      [](UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID*, EFI_EVENT*) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; },
  };
  for (const EFI_CREATE_EVENT Maker : Makers) {
    Platform.BootServices()->CreateEvent = Maker;
    VOID* Registration = nullptr;
    EXPECT_EQ(CreateProtocolNotifyEvent(&SOME_PROTOCOL, CountNotify, &Registration), nullptr);
    EXPECT_EQ(Registration, nullptr);
    EXPECT_EQ(Platform.CallCount("RegisterProtocolNotify"), 0u);
    EXPECT_EQ(Platform.CallCount("SignalEvent"), 0u);
    EXPECT_EQ(gNotifications, 0);
  }
}

}  // namespace
