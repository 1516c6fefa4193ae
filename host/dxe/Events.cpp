// Events, event groups and task priority levels.
// A signalled EVT_NOTIFY_SIGNAL event is queued at its NotifyTpl; whenever the level drops (the
// end of SignalEvent, RestoreTPL, the end of a protocol database change) every queued
// notification above the new level runs, highest TPL first, first signalled first within a
// level, each at its own NotifyTpl. Signalling a group member signals every open member.
// An event stays in the list after CloseEvent (marked closed) so tests can see what a driver
// armed; a closed event is never notified and every service refuses it.
#include <stdexcept>

#include "Guids.h"
#include "host/dxe/PlatformState.h"

namespace host {

namespace {

// EVT_RUNTIME is masked off first, so it may accompany any accepted type. The virtual address
// change constant contains that bit itself and needs the same mask in its label. Asking for both
// notify kinds at once matches no case and is refused.
bool IsValidEventType(UINT32 Type) {
  switch (Type & ~EVT_RUNTIME) {
    case 0:
    case EVT_TIMER:
    case EVT_NOTIFY_WAIT:
    case EVT_NOTIFY_SIGNAL:
    case EVT_TIMER | EVT_NOTIFY_WAIT:
    case EVT_TIMER | EVT_NOTIFY_SIGNAL:
    case EVT_SIGNAL_EXIT_BOOT_SERVICES:
    case EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE & ~EVT_RUNTIME:
      return true;
    default:
      return false;
  }
}

EFI_TPL EFIAPI ServiceRaiseTPL(EFI_TPL NewTpl) {
  return CurrentState().Enter("RaiseTPL", TPL_HIGH_LEVEL).RaiseTpl(NewTpl);
}

VOID EFIAPI ServiceRestoreTPL(EFI_TPL OldTpl) { CurrentState().Enter("RestoreTPL", TPL_HIGH_LEVEL).RestoreTpl(OldTpl); }

EFI_STATUS EFIAPI ServiceCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                     VOID* NotifyContext, EFI_EVENT* Event) {
  Platform::State& S = CurrentState().Enter("CreateEvent", TPL_NOTIFY);
  EFI_STATUS Injected;
  if (S.TakeServiceFault("CreateEvent", Injected)) {
    return Injected;
  }
  return S.CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS EFIAPI ServiceCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                       const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event) {
  Platform::State& S = CurrentState().Enter("CreateEventEx", TPL_NOTIFY);
  EFI_STATUS Injected = EFI_SUCCESS;
  if (S.EventExFaults.Take(Injected)) {
    return Injected;  // nothing created, *Event untouched
  }
  if (S.EventExFailGroupSet && EventGroup != nullptr && *EventGroup == S.EventExFailGroup) {
    return S.EventExFailGroupStatus;
  }
  return S.CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

EFI_STATUS EFIAPI ServiceSignalEvent(EFI_EVENT Event) {
  Platform::State& S = CurrentState().Enter("SignalEvent", TPL_HIGH_LEVEL);
  Platform::State::EventRecord* Record = S.FindEvent(Event);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  S.Signal(*Record);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ServiceCloseEvent(EFI_EVENT Event) {
  Platform::State& S = CurrentState().Enter("CloseEvent", TPL_NOTIFY);
  Platform::State::EventRecord* Record = S.FindEvent(Event);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return S.CloseEvent(*Record);
}

// Success consumes the signal, so a second check without a new signal gives EFI_NOT_READY. Events
// of type EVT_NOTIFY_SIGNAL are refused because dispatching clears their signal.
EFI_STATUS EFIAPI ServiceCheckEvent(EFI_EVENT Event) {
  Platform::State& S = CurrentState().Enter("CheckEvent", TPL_NOTIFY);
  Platform::State::EventRecord* Record = S.FindEvent(Event);
  if (Record == nullptr || (Record->Type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Record->Signaled && (Record->Type & EVT_NOTIFY_WAIT) != 0) {
    // A wait event's notify function is queued so that it may signal the event.
    if (!Record->Queued) {
      Record->Queued = true;
      S.Pending[Record->NotifyTpl].push_back(Record);
    }
    // Runs the function now if its NotifyTpl is above the current level, and the test below then
    // sees its effect. Otherwise it stays queued until the level drops, and this call reports
    // EFI_NOT_READY.
    S.DispatchAbove(S.Tpl);
  }
  if (Record->Signaled) {
    Record->Signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

}  // namespace

void FillEventServices(EFI_BOOT_SERVICES& Bs) {
  Bs.RaiseTPL = ServiceRaiseTPL;
  Bs.RestoreTPL = ServiceRestoreTPL;
  Bs.CreateEvent = ServiceCreateEvent;
  Bs.CreateEventEx = ServiceCreateEventEx;
  Bs.SignalEvent = ServiceSignalEvent;
  Bs.CloseEvent = ServiceCloseEvent;
  Bs.CheckEvent = ServiceCheckEvent;
}

Platform::State::EventRecord* Platform::State::FindEvent(EFI_EVENT Event) {
  // The pointer is looked up by value before the cast, so an unknown or closed event is refused
  // without being dereferenced.
  if (Event == nullptr || LiveEvents.count(Event) == 0) {
    return nullptr;
  }
  return static_cast<EventRecord*>(Event);
}

EFI_STATUS Platform::State::CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                        const void* Context, const EFI_GUID* Group, EFI_EVENT* Event) {
  if (Event == nullptr || !IsValidEventType(Type)) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0) {
    // Both bounds are exclusive: with TPL_APPLICATION 4 and TPL_HIGH_LEVEL 31, levels 5 to 30
    // pass.
    if (NotifyFunction == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl >= TPL_HIGH_LEVEL) {
      return EFI_INVALID_PARAMETER;
    }
  } else {
    // An event without a notify function carries no notify bits, so it is never queued and these
    // fields have no use.
    NotifyTpl = 0;
    NotifyFunction = nullptr;
    Context = nullptr;
  }
  if (Group != nullptr && (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)) {
    // Those types already name their group.
    return EFI_INVALID_PARAMETER;
  }
  auto Record = std::make_unique<EventRecord>();
  Record->Serial = Events.size() + 1;
  Record->Type = Type;
  Record->NotifyTpl = NotifyTpl;
  Record->NotifyFunction = NotifyFunction;
  Record->NotifyContext = const_cast<void*>(Context);
  Record->HasGroup = Group != nullptr;
  Record->Group = Group != nullptr ? *Group : EFI_GUID{};
  Record->Closed = false;
  Record->Signaled = false;
  Record->Queued = false;
  Record->NotifyCount = 0;
  *Event = Record.get();
  // The event value is the record's address. Moving the unique_ptr into Events does not move the
  // record, so the value stays good as the list grows.
  LiveEvents.insert(Record.get());
  Events.push_back(std::move(Record));
  return EFI_SUCCESS;
}

// Sets the flag and queues the notification but runs nothing. Callers can therefore mark several
// events, or finish a database change, before DispatchAbove lets a notify function run.
void Platform::State::MarkSignaled(EventRecord& Event) {
  if (Event.Closed || Event.Signaled) {
    return;
  }
  Event.Signaled = true;
  if ((Event.Type & EVT_NOTIFY_SIGNAL) != 0 && !Event.Queued) {
    Event.Queued = true;
    Pending[Event.NotifyTpl].push_back(&Event);
  }
}

void Platform::State::Signal(EventRecord& Event) {
  if (Event.Signaled) {
    // Already signalled and not yet notified: nothing more happens, not even to the group.
    return;
  }
  if (Event.HasGroup) {
    EFI_GUID Group = Event.Group;
    // The whole group is marked before anything is dispatched. A notify function may create
    // events, which would grow Events under this loop.
    for (auto& Member : Events) {
      if (!Member->Closed && Member->HasGroup && Member->Group == Group) {
        MarkSignaled(*Member);
      }
    }
  } else {
    MarkSignaled(Event);
  }
  DispatchAbove(Tpl);
}

// The count covers open members that were already signalled too, although MarkSignaled does
// nothing for them.
size_t Platform::State::SignalGroup(const EFI_GUID& Group) {
  size_t Count = 0;
  for (auto& Member : Events) {
    if (!Member->Closed && Member->HasGroup && Member->Group == Group) {
      MarkSignaled(*Member);
      Count++;
    }
  }
  DispatchAbove(Tpl);
  return Count;
}

EFI_STATUS Platform::State::CloseEvent(EventRecord& Event) {
  Event.Closed = true;
  Event.Signaled = false;
  // DispatchAbove does not look at Closed, so a pending notification has to leave its queue here.
  if (Event.Queued) {
    auto& Queue = Pending[Event.NotifyTpl];
    std::erase(Queue, &Event);
    Event.Queued = false;
  }
  // Closing an event ends its protocol notify registrations.
  for (auto& Registration : Registrations) {
    if (Registration->Live && Registration->Event == &Event) {
      // The registration object is kept with Live false, so Search still knows the key and answers
      // EFI_NOT_FOUND. Taking it off the protocol's list keeps later installs from reaching the
      // closed event.
      Registration->Live = false;
      Registration->Fresh.clear();
      std::erase(Registration->Protocol->Registrations, Registration.get());
    }
  }
  LiveEvents.erase(&Event);
  return EFI_SUCCESS;
}

// Raising to the current level is allowed. The result is the level to hand back to RestoreTpl.
EFI_TPL Platform::State::RaiseTpl(EFI_TPL NewTpl) {
  EFI_TPL Old = Tpl;
  if (NewTpl < Tpl || NewTpl > TPL_HIGH_LEVEL) {
    // Firmware asserts here; the emulator keeps its level and reports the fault.
    TplViolations.push_back("RaiseTPL to " + std::to_string(NewTpl) + " from TPL " + std::to_string(Tpl));
    return Old;
  }
  Tpl = NewTpl;
  return Old;
}

void Platform::State::RestoreTpl(EFI_TPL OldTpl) {
  if (OldTpl > Tpl) {
    TplViolations.push_back("RestoreTPL to " + std::to_string(OldTpl) + " from TPL " + std::to_string(Tpl));
    return;
  }
  // DispatchAbove also sets the level, so restoring to the current level is valid and still drains
  // anything pending above it.
  DispatchAbove(OldTpl);
}

// Drains the queues above Level from the top down and then sets the level to Level. With Level 4
// and events pending at 8 and 16, those at 16 run at TPL 16, then those at 8 at TPL 8, and Tpl
// ends as 4. It may be entered again: a notify function that signals a higher event has it run
// inside its own SignalEvent call, while an event at the same level waits its turn in the queue.
void Platform::State::DispatchAbove(EFI_TPL Level) {
  for (;;) {
    EFI_TPL Highest = 0;
    for (EFI_TPL Candidate = TPL_HIGH_LEVEL; Candidate > Level; Candidate--) {
      if (!Pending[Candidate].empty()) {
        Highest = Candidate;
        break;
      }
    }
    if (Highest == 0) {
      break;
    }
    Tpl = Highest;
    auto& Queue = Pending[Highest];
    while (!Queue.empty()) {
      EventRecord* Event = Queue.front();
      Queue.pop_front();
      // The flags are cleared before the call so that the function can signal its own event again
      // and have it queued once more. A wait event keeps Signaled, which CheckEvent consumes.
      Event->Queued = false;
      if ((Event->Type & EVT_NOTIFY_SIGNAL) != 0) {
        Event->Signaled = false;
      }
      Event->NotifyCount++;
      Event->NotifyFunction(Event, Event->NotifyContext);
      if (Tpl != Highest) {
        // A notify function must leave the level as it found it.
        TplViolations.push_back("notify function returned at TPL " + std::to_string(Tpl) + " from TPL " +
                                std::to_string(Highest));
        Tpl = Highest;
      }
    }
  }
  // Reached with nothing pending as well; this assignment is what lowers the level.
  Tpl = Level;
}

EFI_TPL Platform::CurrentTpl() const { return state_->Tpl; }
EFI_TPL Platform::RaiseTpl(EFI_TPL NewTpl) { return state_->RaiseTpl(NewTpl); }
void Platform::RestoreTpl(EFI_TPL OldTpl) { state_->RestoreTpl(OldTpl); }

EFI_STATUS Platform::SignalEvent(EFI_EVENT Event) {
  State::EventRecord* Record = state_->FindEvent(Event);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  state_->Signal(*Record);
  return EFI_SUCCESS;
}

size_t Platform::SignalEventGroup(const EFI_GUID& Group) { return state_->SignalGroup(Group); }

namespace {

Platform::EventInfo Describe(const Platform::State::EventRecord& Record) {
  Platform::EventInfo Info{};
  static_cast<Platform::EventFields&>(Info) = Record;
  Info.Event = const_cast<Platform::State::EventRecord*>(&Record);
  return Info;
}

}  // namespace

std::vector<Platform::EventInfo> Platform::Events() const {
  std::vector<EventInfo> List;
  for (const auto& Record : state_->Events) {
    List.push_back(Event(Record.get()));
  }
  return List;
}

Platform::EventInfo Platform::Event(EFI_EVENT Event) const {
  // Searches Events and not LiveEvents, so closed events can be described too. Their registrations
  // are no longer live, so NotifyProtocols is empty for them.
  for (const auto& Record : state_->Events) {
    if (Record.get() == Event) {
      EventInfo Info = Describe(*Record);
      for (const auto& Registration : state_->Registrations) {
        if (Registration->Live && Registration->Event == Record.get()) {
          Info.NotifyProtocols.push_back(Registration->Protocol->Guid);
        }
      }
      return Info;
    }
  }
  throw std::out_of_range("not an event of this platform");
}

size_t Platform::LiveEventCount() const { return state_->LiveEvents.size(); }

}  // namespace host
