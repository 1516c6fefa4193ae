// Boot service calls made to fail by name and ordinal: the failing call answers the status it
// was given, changes nothing, and is recorded like any other; the calls around it are served.
#include <gtest/gtest.h>

#include "host/dxe/Platform.h"

namespace {

constexpr EFI_GUID SOME_PROTOCOL = {0x0C1D2E3F, 0x4A5B, 0x6C7D, {1, 2, 3, 4, 5, 6, 7, 8}};

VOID EFIAPI Ignore(EFI_EVENT, VOID*) {}

EFI_STATUS Create(host::Platform& Platform, EFI_EVENT& Event) {
  Event = nullptr;
  return Platform.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ignore, nullptr, &Event);
}

EFI_STATUS Register(host::Platform& Platform, EFI_EVENT Event, VOID*& Key) {
  Key = nullptr;
  return Platform.BootServices()->RegisterProtocolNotify(const_cast<EFI_GUID*>(&SOME_PROTOCOL), Event, &Key);
}

TEST(ServiceFault, TheNthCreateEventFailsAloneAndMakesNoEvent) {
  host::Platform Platform;
  Platform.FailServiceCall("CreateEvent", 2, EFI_OUT_OF_RESOURCES);
  EFI_EVENT Event = nullptr;
  EXPECT_EQ(Create(Platform, Event), EFI_SUCCESS);
  EXPECT_NE(Event, nullptr);
  EXPECT_EQ(Create(Platform, Event), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Event, nullptr) << "the failing call writes nothing";
  EXPECT_EQ(Platform.Events().size(), 1u);
  EXPECT_EQ(Create(Platform, Event), EFI_SUCCESS) << "the fault is used up";
  EXPECT_EQ(Platform.Events().size(), 2u);
  EXPECT_EQ(Platform.CallCount("CreateEvent"), 3u) << "the failing call is recorded too";
}

TEST(ServiceFault, TheNthRegisterProtocolNotifyFailsAndRegistersNothing) {
  host::Platform Platform;
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(Create(Platform, Event), EFI_SUCCESS);
  Platform.FailServiceCall("RegisterProtocolNotify", 1, EFI_INVALID_PARAMETER);
  VOID* Key = nullptr;
  EXPECT_EQ(Register(Platform, Event, Key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Key, nullptr);
  EXPECT_TRUE(Platform.Event(Event).NotifyProtocols.empty());
  EXPECT_EQ(Register(Platform, Event, Key), EFI_SUCCESS);
  EXPECT_NE(Key, nullptr);
  EXPECT_EQ(Platform.Event(Event).NotifyProtocols.size(), 1u);
}

TEST(ServiceFault, FaultsOnSeveralServicesAndCallsAddUpAndClear) {
  host::Platform Platform;
  Platform.FailServiceCall("CreateEvent", 1, EFI_DEVICE_ERROR);
  Platform.FailServiceCall("CreateEvent", 3, EFI_OUT_OF_RESOURCES);
  Platform.FailServiceCall("RegisterProtocolNotify", 1, EFI_OUT_OF_RESOURCES);
  Platform.FailServiceCall("CreateEvent", 0, EFI_DEVICE_ERROR);  // 0 names no call
  EFI_EVENT Event = nullptr;
  EXPECT_EQ(Create(Platform, Event), EFI_DEVICE_ERROR);
  EXPECT_EQ(Create(Platform, Event), EFI_SUCCESS);
  EXPECT_EQ(Create(Platform, Event), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Create(Platform, Event), EFI_SUCCESS);
  // Another service's calls do not count against a CreateEvent fault, nor the other way round.
  VOID* Key = nullptr;
  EXPECT_EQ(Register(Platform, Event, Key), EFI_OUT_OF_RESOURCES);

  Platform.FailServiceCall("CreateEvent", 1, EFI_DEVICE_ERROR);
  Platform.FailServiceCall("RegisterProtocolNotify", 1, EFI_DEVICE_ERROR);
  Platform.ClearServiceFaults();
  EXPECT_EQ(Create(Platform, Event), EFI_SUCCESS);
  EXPECT_EQ(Register(Platform, Event, Key), EFI_SUCCESS);
}

}  // namespace
