#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Guids.h"
#include "host/dxe/Platform.h"

namespace {

// A notify function's context: it logs "Name@TPL" and may signal another event.
struct Probe {
  std::vector<std::string>* Log;
  std::string Name;
  EFI_EVENT SignalNext = nullptr;
};

VOID EFIAPI LogNotify(EFI_EVENT, VOID* Context) {
  auto* P = static_cast<Probe*>(Context);
  P->Log->push_back(P->Name + "@" + std::to_string(host::Platform::Current()->CurrentTpl()));
  if (P->SignalNext != nullptr) {
    host::Platform::Current()->BootServices()->SignalEvent(P->SignalNext);
  }
}

EFI_EVENT MakeEvent(EFI_BOOT_SERVICES* Bs, EFI_TPL Tpl, Probe& P, const EFI_GUID* Group = nullptr) {
  EFI_EVENT Event = nullptr;
  EXPECT_EQ(Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, Tpl, LogNotify, &P, Group, &Event), EFI_SUCCESS);
  return Event;
}

TEST(Events, SignalRunsTheNotificationAtOnceOnlyBelowItsTpl) {
  struct Row {
    EFI_TPL Current;
    EFI_TPL Notify;
    bool AtOnce;
  };
  const Row Rows[] = {
      {TPL_APPLICATION, TPL_CALLBACK, true}, {TPL_APPLICATION, TPL_NOTIFY, true}, {TPL_CALLBACK, TPL_NOTIFY, true},
      {TPL_CALLBACK, TPL_CALLBACK, false},   {TPL_NOTIFY, TPL_CALLBACK, false},   {TPL_HIGH_LEVEL, TPL_NOTIFY, false},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE("current " + std::to_string(R.Current) + " notify " + std::to_string(R.Notify));
    host::Platform Platform;
    EFI_BOOT_SERVICES* Bs = Platform.BootServices();
    std::vector<std::string> Log;
    Probe P{&Log, "e"};
    EFI_EVENT Event = MakeEvent(Bs, R.Notify, P);
    EFI_TPL Old = Bs->RaiseTPL(R.Current);
    ASSERT_EQ(Bs->SignalEvent(Event), EFI_SUCCESS);
    const std::string Expected = "e@" + std::to_string(R.Notify);
    EXPECT_EQ(Log, R.AtOnce ? std::vector<std::string>{Expected} : std::vector<std::string>{});
    EXPECT_EQ(Platform.CurrentTpl(), R.Current) << "the level is back after the notification";
    Bs->RestoreTPL(Old);
    EXPECT_EQ(Log, std::vector<std::string>{Expected}) << "held back until the level dropped, then run once";
    EXPECT_EQ(Platform.CurrentTpl(), TPL_APPLICATION);
    EXPECT_TRUE(Platform.TplViolations().empty());
  }
}

TEST(Events, HeldBackNotificationsRunHighestTplFirstThenInSignalOrder) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  std::vector<std::string> Log;
  Probe Late{&Log, "late"};
  Probe C1{&Log, "c1"}, C2{&Log, "c2"}, N1{&Log, "n1"}, N2{&Log, "n2"};
  EFI_EVENT LateEvent = MakeEvent(Bs, TPL_CALLBACK, Late);
  // n1 signals a callback-level event: it is queued behind the callbacks already pending.
  N1.SignalNext = LateEvent;
  EFI_EVENT Events[] = {MakeEvent(Bs, TPL_CALLBACK, C1), MakeEvent(Bs, TPL_NOTIFY, N1), MakeEvent(Bs, TPL_CALLBACK, C2),
                        MakeEvent(Bs, TPL_NOTIFY, N2)};
  EFI_TPL Old = Bs->RaiseTPL(TPL_HIGH_LEVEL);
  for (EFI_EVENT Event : Events) ASSERT_EQ(Bs->SignalEvent(Event), EFI_SUCCESS);
  ASSERT_EQ(Bs->SignalEvent(Events[0]), EFI_SUCCESS) << "a second signal while pending adds nothing";
  EXPECT_TRUE(Log.empty());
  Bs->RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(Log, (std::vector<std::string>{"n1@16", "n2@16"})) << "only what lies above the new level runs";
  Bs->RestoreTPL(Old);
  EXPECT_EQ(Log, (std::vector<std::string>{"n1@16", "n2@16", "c1@8", "c2@8", "late@8"}));
  EXPECT_EQ(Platform.CurrentTpl(), TPL_APPLICATION);
}

TEST(Events, SignallingAGroupMemberSignalsEveryOpenMember) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  std::vector<std::string> Log;
  Probe A{&Log, "a"}, B{&Log, "b"}, Closed{&Log, "closed"}, Other{&Log, "other"}, Plain{&Log, "plain"};
  EFI_EVENT First = MakeEvent(Bs, TPL_CALLBACK, A, &EFI_END_OF_DXE_EVENT_GROUP_GUID);
  MakeEvent(Bs, TPL_NOTIFY, B, &EFI_END_OF_DXE_EVENT_GROUP_GUID);
  EFI_EVENT Gone = MakeEvent(Bs, TPL_CALLBACK, Closed, &EFI_END_OF_DXE_EVENT_GROUP_GUID);
  MakeEvent(Bs, TPL_CALLBACK, Other, &EFI_EVENT_GROUP_READY_TO_BOOT);
  MakeEvent(Bs, TPL_CALLBACK, Plain);
  ASSERT_EQ(Bs->CloseEvent(Gone), EFI_SUCCESS);

  ASSERT_EQ(Bs->SignalEvent(First), EFI_SUCCESS);
  EXPECT_EQ(Log, (std::vector<std::string>{"b@16", "a@8"}));

  Log.clear();
  EXPECT_EQ(Platform.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT), 1u);
  EXPECT_EQ(Log, std::vector<std::string>{"other@8"});
  EXPECT_EQ(Platform.SignalEventGroup(EFI_GUID{0x12345678, 0, 0, {}}), 0u);
}

TEST(Events, AClosedEventIsNeverNotifiedEvenWhenPending) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  std::vector<std::string> Log;
  Probe P{&Log, "e"};
  EFI_EVENT Event = MakeEvent(Bs, TPL_CALLBACK, P, &EFI_END_OF_DXE_EVENT_GROUP_GUID);
  EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(Bs->SignalEvent(Event), EFI_SUCCESS);
  ASSERT_EQ(Bs->CloseEvent(Event), EFI_SUCCESS);
  Bs->RestoreTPL(Old);
  EXPECT_EQ(Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID), 0u);
  EXPECT_TRUE(Log.empty());
  EXPECT_EQ(Bs->SignalEvent(Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CloseEvent(Event), EFI_INVALID_PARAMETER);
  host::Platform::EventInfo Info = Platform.Event(Event);
  EXPECT_TRUE(Info.Closed);
  EXPECT_EQ(Info.NotifyCount, 0u);
  EXPECT_EQ(Platform.LiveEventCount(), 0u);
}

TEST(Events, CreateEventRefusesInvalidArguments) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  struct Row {
    const char* Name;
    UINT32 Type;
    EFI_TPL Tpl;
    bool WithNotify;
    const EFI_GUID* Group;
  };
  const Row Rows[] = {
      {"notify type without a function", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, nullptr},
      {"notify at TPL_APPLICATION", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, nullptr},
      {"notify at TPL_HIGH_LEVEL", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, nullptr},
      {"wait and signal together", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, nullptr},
      {"unknown type bit", 0x00000400, TPL_CALLBACK, true, nullptr},
      {"exit-boot-services type in a group", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, true,
       &EFI_END_OF_DXE_EVENT_GROUP_GUID},
  };
  std::vector<std::string> Log;
  Probe P{&Log, "e"};
  for (const Row& R : Rows) {
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(Bs->CreateEventEx(R.Type, R.Tpl, R.WithNotify ? LogNotify : nullptr, &P, R.Group, &Event),
              EFI_INVALID_PARAMETER)
        << R.Name;
    EXPECT_EQ(Event, nullptr) << R.Name;
  }
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &P, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Platform.Events().size(), 0u);
}

TEST(Events, CheckEventReportsAndClearsTheSignalledState) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  EFI_EVENT Plain = nullptr;
  ASSERT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &Plain), EFI_SUCCESS);
  EXPECT_EQ(Bs->CheckEvent(Plain), EFI_NOT_READY);
  ASSERT_EQ(Bs->SignalEvent(Plain), EFI_SUCCESS);
  EXPECT_EQ(Bs->CheckEvent(Plain), EFI_SUCCESS);
  EXPECT_EQ(Bs->CheckEvent(Plain), EFI_NOT_READY);

  std::vector<std::string> Log;
  Probe P{&Log, "s"};
  EXPECT_EQ(Bs->CheckEvent(MakeEvent(Bs, TPL_CALLBACK, P)), EFI_INVALID_PARAMETER) << "a signal-type event";
}

TEST(Events, EventListShowsWhatWasArmedAndClosed) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  std::vector<std::string> Log;
  Probe P{&Log, "e"};
  EFI_EVENT Grouped = MakeEvent(Bs, TPL_CALLBACK, P, &EFI_EVENT_GROUP_READY_TO_BOOT);
  EFI_EVENT Watch = MakeEvent(Bs, TPL_NOTIFY, P);
  const EFI_GUID Protocol = {0xAAAA0001, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  void* Key = nullptr;
  ASSERT_EQ(Bs->RegisterProtocolNotify(const_cast<EFI_GUID*>(&Protocol), Watch, &Key), EFI_SUCCESS);
  ASSERT_EQ(Bs->CloseEvent(Grouped), EFI_SUCCESS);

  std::vector<host::Platform::EventInfo> Events = Platform.Events();
  ASSERT_EQ(Events.size(), 2u);
  EXPECT_EQ(Events[0].Event, Grouped);
  EXPECT_TRUE(Events[0].HasGroup);
  EXPECT_EQ(Events[0].Group, EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_TRUE(Events[0].Closed);
  EXPECT_EQ(Events[1].Type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(Events[1].NotifyTpl, TPL_NOTIFY);
  EXPECT_FALSE(Events[1].HasGroup);
  EXPECT_FALSE(Events[1].Closed);
  ASSERT_EQ(Events[1].NotifyProtocols.size(), 1u);
  EXPECT_EQ(Events[1].NotifyProtocols[0], Protocol);
  EXPECT_EQ(Platform.LiveEventCount(), 1u);

  ASSERT_EQ(Bs->CloseEvent(Watch), EFI_SUCCESS);
  EXPECT_TRUE(Platform.Event(Watch).NotifyProtocols.empty()) << "closing ends the registration";
}

TEST(Events, HostSideControlsFollowTheRulesWithoutCountingAsCalls) {
  host::Platform Platform;
  std::vector<std::string> Log;
  Probe P{&Log, "e"};
  EFI_EVENT Event = MakeEvent(Platform.BootServices(), TPL_CALLBACK, P);
  EFI_TPL Old = Platform.RaiseTpl(TPL_NOTIFY);
  EXPECT_EQ(Platform.SignalEvent(Event), EFI_SUCCESS);
  EXPECT_TRUE(Log.empty());
  Platform.RestoreTpl(Old);
  EXPECT_EQ(Log, std::vector<std::string>{"e@8"});
  EXPECT_EQ(Platform.Calls(), std::vector<std::string>{"CreateEventEx"});
  EXPECT_EQ(Platform.SignalEvent(nullptr), EFI_INVALID_PARAMETER);
}

VOID EFIAPI RaiseAndForget(EFI_EVENT, VOID*) { host::Platform::Current()->BootServices()->RaiseTPL(TPL_NOTIFY); }

TEST(Events, TplMisuseIsReportedAndIgnored) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(Old, TPL_APPLICATION);
  EXPECT_EQ(Bs->RaiseTPL(TPL_CALLBACK), TPL_NOTIFY);
  EXPECT_EQ(Platform.CurrentTpl(), TPL_NOTIFY) << "a raise to a lower level changes nothing";
  void* Buffer = nullptr;
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &Buffer), EFI_SUCCESS);
  Bs->RestoreTPL(Old);
  Bs->RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(Platform.CurrentTpl(), TPL_APPLICATION) << "a restore to a higher level changes nothing";
  EXPECT_EQ(Platform.TplViolations(),
            (std::vector<std::string>{"RaiseTPL to 8 from TPL 16", "RestoreTPL to 8 from TPL 4"}));
  Bs->RaiseTPL(TPL_HIGH_LEVEL);
  Bs->FreePool(Buffer);
  Bs->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(Platform.TplViolations().back(), "FreePool at TPL 31");

  EFI_EVENT Careless = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RaiseAndForget, nullptr, &Careless), EFI_SUCCESS);
  ASSERT_EQ(Bs->SignalEvent(Careless), EFI_SUCCESS);
  EXPECT_EQ(Platform.TplViolations().back(), "notify function returned at TPL 16 from TPL 8");
  EXPECT_EQ(Platform.CurrentTpl(), TPL_APPLICATION);
}

}  // namespace
