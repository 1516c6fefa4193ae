#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Protocol/SecureBootTrigger.h"
#include "Protocol/Security.h"
#include "core/AuthHandlers.h"
#include "core/CoreTestAccess.h"
#include "core/Deferral.h"
#include "core/DriverEntry.h"
#include "core/Globals.h"
#include "core/StartupServices.h"
#include "host/dxe/DevicePathBuilder.h"
#include "host/dxe/Platform.h"
#include "support/ChildProcess.h"
#include "verify/PolicyHandlers.h"
#include "verify/TriggerWatch.h"
#include "verify/VerifyHandler.h"
#include "verify/VerifySettings.h"

namespace {

constexpr EFI_GUID CRYPTO_SERVICE = {0x5F87BA17, 0x957D, 0x433D, {0x9E, 0x15, 0xC0, 0xE7, 0xC8, 0x79, 0x88, 0x99}};
constexpr EFI_GUID SOME_PROTOCOL = {0xA1A2A3A4, 0xB1B2, 0xC1C2, {1, 2, 3, 4, 5, 6, 7, 8}};

class StartupTest : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves only Boot(), not the test that called it, so the test's later
  // checks still run.
  void Boot() {
    ImageHandle = Platform.CreateImageHandle(nullptr);
    ASSERT_EQ(DriverEntry(ImageHandle, Platform.SystemTable()), EFI_SUCCESS);
  }
  // Returns the first event with this notify function, or null. The pointer leads into Events, a
  // snapshot that the next call replaces: use it before calling again, and call again after a
  // signal to see new counts.
  const host::Platform::EventInfo* EventWith(EFI_EVENT_NOTIFY Notify) {
    // The assignment yields the member itself, so Info refers to storage that outlives this
    // function.
    for (const host::Platform::EventInfo& Info : Events = Platform.Events()) {
      if (Info.NotifyFunction == Notify) return &Info;
    }
    return nullptr;
  }
  host::Platform Platform;
  EFI_HANDLE ImageHandle = nullptr;
  std::vector<host::Platform::EventInfo> Events;
};

TEST_F(StartupTest, SecurityProtocolsShareOneNewHandleAndDeferredImageLoadHasAnother) {
  Boot();
  auto Security2 = Platform.HandlesWith(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
  auto Security = Platform.HandlesWith(EFI_SECURITY_ARCH_PROTOCOL_GUID);
  auto Deferred = Platform.HandlesWith(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID);
  ASSERT_EQ(Security2.size(), 1u);
  ASSERT_EQ(Security.size(), 1u);
  ASSERT_EQ(Deferred.size(), 1u);
  EXPECT_EQ(Security2[0], Security[0]);
  EXPECT_NE(Deferred[0], Security[0]);
  EXPECT_NE(Security[0], ImageHandle);
  EXPECT_NE(Deferred[0], ImageHandle);
  // Comparing whole vectors also fixes the order, Security2 first, and rules out a third protocol
  // on the handle.
  EXPECT_EQ(Platform.ProtocolsOn(Security[0]),
            (std::vector<EFI_GUID>{EFI_SECURITY2_ARCH_PROTOCOL_GUID, EFI_SECURITY_ARCH_PROTOCOL_GUID}));
  // The platform must hand back the driver's own global objects, not merely some interface under
  // the right GUID.
  EXPECT_EQ(Platform.FindProtocol(Security2[0], EFI_SECURITY2_ARCH_PROTOCOL_GUID), &Security2ArchProtocol);
  EXPECT_EQ(Platform.FindProtocol(Security[0], EFI_SECURITY_ARCH_PROTOCOL_GUID), &SecurityArchProtocol);
  EXPECT_EQ(Platform.FindProtocol(Deferred[0], EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID), &DeferredImageLoadProtocol);
}

TEST_F(StartupTest, InstalledInterfacesAnswerRequests) {
  Boot();
  VOID* Interface = nullptr;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  ASSERT_EQ(Bs->LocateProtocol(const_cast<EFI_GUID*>(&EFI_SECURITY2_ARCH_PROTOCOL_GUID), nullptr, &Interface),
            EFI_SUCCESS);
  auto* Security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(Interface);
  std::vector<uint8_t> Path = host::DevicePathBuilder().Pci(0, 0x1F).FilePath(u"\\a.efi").Build();
  auto* Dp = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path.data());
  uint8_t Image[64] = {'M', 'Z'};
  // The same path succeeds without a buffer and is denied with one, so the image is what gets
  // deferred.
  EXPECT_EQ(Security2->FileAuthentication(Security2, Dp, nullptr, 0, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Security2->FileAuthentication(Security2, Dp, Image, sizeof(Image), FALSE), EFI_ACCESS_DENIED)
      << "not platform firmware, before End-of-DXE: deferred";
  // With neither path nor image there is nothing to judge. A null path alone is no error: the
  // dispatch test below passes one with an image and expects success.
  EXPECT_EQ(Security2->FileAuthentication(Security2, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);

  ASSERT_EQ(Bs->LocateProtocol(const_cast<EFI_GUID*>(&EFI_SECURITY_ARCH_PROTOCOL_GUID), nullptr, &Interface),
            EFI_SUCCESS);
  auto* Security = static_cast<EFI_SECURITY_ARCH_PROTOCOL*>(Interface);
  // The older protocol takes an authentication status, here 0, and no buffer; a null path is
  // therefore refused outright.
  EXPECT_EQ(Security->FileAuthenticationState(Security, 0, Dp), EFI_SUCCESS);
  EXPECT_EQ(Security->FileAuthenticationState(Security, 0, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(StartupTest, ArmsTheTriggerAndEndOfDxeEvents) {
  Boot();
  const auto* Trigger = EventWith(LoadVerificationSettings);
  ASSERT_NE(Trigger, nullptr);
  EXPECT_EQ(Trigger->Type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(Trigger->NotifyTpl, TPL_CALLBACK);
  EXPECT_EQ(Trigger->NotifyContext, nullptr);
  EXPECT_EQ(Trigger->NotifyProtocols, std::vector<EFI_GUID>{SECURE_BOOT_TRIGGER_PROTOCOL_GUID});
  // This differs from events made by CreateProtocolNotifyEvent, which run once as soon as they are
  // created.
  EXPECT_EQ(Trigger->NotifyCount, 0u) << "not signalled at registration";
  EXPECT_FALSE(Trigger->Signaled);

  const auto* EndOfDxe = EventWith(OnEndOfDxe);
  ASSERT_NE(EndOfDxe, nullptr);
  EXPECT_EQ(EndOfDxe->Type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(EndOfDxe->NotifyTpl, TPL_CALLBACK);
  ASSERT_TRUE(EndOfDxe->HasGroup);
  EXPECT_EQ(EndOfDxe->Group, EFI_END_OF_DXE_EVENT_GROUP_GUID);
  EXPECT_EQ(Platform.LiveEventCount(), 5u) << "with the ReadyToBoot, volume arrival and SMM ready-to-lock events";

  EXPECT_EQ(EndOfDxeReached, FALSE);
  // The result is the number of events signalled: one, so a single live event belongs to the
  // group.
  EXPECT_EQ(Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID), 1u);
  EXPECT_EQ(EndOfDxeReached, TRUE);
  EXPECT_FALSE(EventWith(OnEndOfDxe)->Closed) << "the End-of-DXE event stays open";
}

int FakeCrypto = 0;  // only its address matters: the settings reader keeps the interface pointer

// A trigger installed before the driver started is looked up at start-up and counts as the
// notification would have counted it; each later installation is notified.
TEST_F(StartupTest, TriggerInstalledBeforeStartIsSeenAndSoIsTheNextOne) {
  int Early = 0, Late = 0;
  EFI_HANDLE EarlyHandle = nullptr, LateHandle = nullptr, CryptoHandle = nullptr;
  ASSERT_EQ(Platform.InstallProtocol(EarlyHandle, SECURE_BOOT_TRIGGER_PROTOCOL_GUID, &Early), EFI_SUCCESS);
  ASSERT_EQ(Platform.InstallProtocol(CryptoHandle, CRYPTO_SERVICE, &FakeCrypto), EFI_SUCCESS);
  Platform.SetVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {0});
  Boot();
  EXPECT_EQ(EventWith(LoadVerificationSettings)->NotifyCount, 0u) << "looked up, not signalled";
  EXPECT_EQ(Platform.CallCount("GetVariable"), 2u) << "SecureBootSetup and SecureBoot";
  EXPECT_EQ(CryptoService, &FakeCrypto);
  EXPECT_EQ(SecureBootEnabled, 0);
  ASSERT_EQ(SecurityHandlerTable.HandlerCount, 3u);
  EXPECT_EQ(SecurityHandlerTable.Entries[1].Handler, VerifyImageHandler);
  EXPECT_EQ(SecurityHandlerTable.Entries[1].Operations, 0x80000001u);

  ASSERT_EQ(Platform.InstallProtocol(LateHandle, SECURE_BOOT_TRIGGER_PROTOCOL_GUID, &Late), EFI_SUCCESS);
  EXPECT_EQ(EventWith(LoadVerificationSettings)->NotifyCount, 1u);
  EXPECT_EQ(SecurityHandlerTable.HandlerCount, 4u);
  EXPECT_EQ(SecureBootEnabled, 0);
  EXPECT_TRUE(Platform.TplViolations().empty());

  // Each further installation reads the settings again.
  Platform.SetVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 7, {0});
  EFI_HANDLE Third = nullptr;
  int Another = 0;
  ASSERT_EQ(Platform.InstallProtocol(Third, SECURE_BOOT_TRIGGER_PROTOCOL_GUID, &Another), EFI_SUCCESS);
  EXPECT_EQ(EventWith(LoadVerificationSettings)->NotifyCount, 2u);
  EXPECT_EQ(SecureBootEnabled, 1) << "a non-volatile SecureBoot cannot switch enforcement off";
}

// A LocateProtocol that fails for the trigger with Status and passes every other call on.
EFI_STATUS gTriggerLookup = EFI_SUCCESS;
size_t gTriggerLookups = 0;
EFI_LOCATE_PROTOCOL gLocateProtocol = nullptr;
EFI_STATUS EFIAPI TriggerLookupFails(EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  if (*Protocol == SECURE_BOOT_TRIGGER_PROTOCOL_GUID) gTriggerLookups++;
  if (gTriggerLookup != EFI_SUCCESS && *Protocol == SECURE_BOOT_TRIGGER_PROTOCOL_GUID) return gTriggerLookup;
  return gLocateProtocol(Protocol, Registration, Interface);
}

// The notification on the trigger cannot be armed (its CreateEvent or RegisterProtocolNotify
// fails), or the look-up at start-up cannot tell: a watch handler takes the notification's
// place in the table, and each image request that is not firmware looks the trigger up until
// it is there; a look-up that fails refuses the image.
TEST_F(StartupTest, ATriggerThatCannotBeWatchedIsLookedUpAtTheRequests) {
  enum class FAULT { CreateEvent, RegisterProtocolNotify, StartupLookup };
  for (FAULT Fault : {FAULT::CreateEvent, FAULT::RegisterProtocolNotify, FAULT::StartupLookup}) {
    int Result = test_support::RunInChild([&] {
      // The volume notification makes the first CreateEvent and RegisterProtocolNotify calls.
      if (Fault == FAULT::CreateEvent) Platform.FailServiceCall("CreateEvent", 2, EFI_OUT_OF_RESOURCES);
      if (Fault == FAULT::RegisterProtocolNotify)
        Platform.FailServiceCall("RegisterProtocolNotify", 2, EFI_OUT_OF_RESOURCES);
      gLocateProtocol = Platform.BootServices()->LocateProtocol;
      Platform.BootServices()->LocateProtocol = TriggerLookupFails;
      gTriggerLookup = Fault == FAULT::StartupLookup ? EFI_DEVICE_ERROR : EFI_SUCCESS;
      Boot();
      gTriggerLookup = EFI_SUCCESS;
      const bool Armed = Fault == FAULT::StartupLookup;
      if (EventWith(LoadVerificationSettings) != nullptr && !Armed && !EventWith(LoadVerificationSettings)->Closed) {
        return false;
      }
      if (SecurityHandlerTable.HandlerCount != 3 || SecurityHandlerTable.Entries[0].Handler != PlatformPolicyHandler ||
          SecurityHandlerTable.Entries[1].Handler != WatchSecureBootTrigger ||
          SecurityHandlerTable.Entries[1].Operations != 0x80000001u ||
          SecurityHandlerTable.Entries[2].Handler != MeasureImageHandler) {
        return false;
      }
      OnEndOfDxe(nullptr, nullptr);
      std::vector<uint8_t> Bytes = host::DevicePathBuilder().Pci(0, 0x1F).FilePath(u"\\a.efi").Build();
      auto* Dp = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Bytes.data());
      uint8_t Image[64] = {'M', 'Z'};
      auto Present = [&] { return FileAuthentication(&Security2ArchProtocol, Dp, Image, sizeof(Image), FALSE); };
      // No trigger yet: nothing is verified, as before any trigger.
      if (Present() != EFI_SUCCESS || Platform.CallCount("GetVariable") != 0) return false;
      // A look-up that cannot tell refuses; a path-only request is not looked up for.
      gTriggerLookup = EFI_OUT_OF_RESOURCES;
      if (Present() != EFI_ACCESS_DENIED) return false;
      if (FileAuthentication(&Security2ArchProtocol, Dp, nullptr, 0, FALSE) != EFI_SUCCESS) return false;
      gTriggerLookup = EFI_SUCCESS;
      // The trigger arrives, unseen by any notification: the next image request finds it, reads
      // the settings and the verification handler judges that very image (no crypto service).
      static int Trigger = 0;
      EFI_HANDLE TriggerHandle = nullptr;
      if (Platform.InstallProtocol(TriggerHandle, SECURE_BOOT_TRIGGER_PROTOCOL_GUID, &Trigger) != EFI_SUCCESS) {
        return false;
      }
      if (!Armed && Platform.CallCount("GetVariable") != 0) return false;
      if (Present() != EFI_ACCESS_DENIED || SecurityHandlerTable.HandlerCount != 4 ||
          SecurityHandlerTable.Entries[2].Handler != VerifyImageHandler) {
        return false;
      }
      // Found once: the watch looks no more.
      const size_t Lookups = gTriggerLookups;
      if (Present() != EFI_ACCESS_DENIED || SecurityHandlerTable.HandlerCount != 4) return false;
      return gTriggerLookups == Lookups && Platform.TplViolations().empty();
    });
    EXPECT_EQ(Result, 0) << static_cast<int>(Fault);
  }
}

// Nothing resets this count, and the two tests using it expect 1 then 2, and 0, so each needs a
// process of its own.
int gNotifications = 0;
VOID EFIAPI CountNotify(EFI_EVENT, VOID*) { gNotifications++; }

TEST_F(StartupTest, ProtocolNotifyEventRunsOnceAtOnceThenPerInstallation) {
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
  // LocateHandle takes the buffer size in and may write it back, so it is set again before the
  // second query.
  UINTN Size = sizeof(Found);
  // ExistingHandle carries the protocol, yet the registration yields no handle at this point;
  // after the next installation it yields LaterHandle.
  EXPECT_EQ(Platform.BootServices()->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found),
            EFI_NOT_FOUND);
  ASSERT_EQ(Platform.InstallProtocol(LaterHandle, SOME_PROTOCOL, &Later), EFI_SUCCESS);
  EXPECT_EQ(gNotifications, 2);
  Size = sizeof(Found);
  EXPECT_EQ(Platform.BootServices()->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, LaterHandle);
}

TEST_F(StartupTest, ProtocolNotifyEventWithoutAnEventRegistersNothing) {
  gBootServices = Platform.BootServices();
  // A lambda without captures converts to the service's function pointer, so this platform's table
  // now fails every event creation.
  Platform.BootServices()->CreateEvent = [](UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID*, EFI_EVENT*)
                                             EFIAPI -> EFI_STATUS { return EFI_OUT_OF_RESOURCES; };
  VOID* Registration = nullptr;
  EXPECT_EQ(CreateProtocolNotifyEvent(&SOME_PROTOCOL, CountNotify, &Registration), nullptr);
  EXPECT_EQ(Registration, nullptr);
  EXPECT_EQ(Platform.CallCount("RegisterProtocolNotify"), 0u);
  EXPECT_EQ(Platform.CallCount("SignalEvent"), 0u);
  EXPECT_EQ(gNotifications, 0);
}

// A notify function that registers a handler, as the trigger notification does: it runs
// inside a handler's boot-service call, in the middle of a dispatch pass.
std::vector<int> gRan;
EFI_STATUS EFIAPI LateHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, BOOLEAN) {
  gRan.push_back(2);
  return EFI_SUCCESS;
}
VOID EFIAPI RegisterLateHandler(EFI_EVENT, VOID*) {
  // Without this return LateHandler would be registered ahead of InstallingHandler and would not
  // arrive in mid-pass.
  if (gRan.empty()) return;  // the signal at creation, before any pass
  RegisterAuthHandler(LateHandler, OP_VERIFY_IMAGE);
}
// Installing SOME_PROTOCOL signals the test's event, so RegisterLateHandler runs before this call
// returns. The interface is static because the platform keeps its address after the handler has
// ended.
EFI_STATUS EFIAPI InstallingHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, BOOLEAN) {
  gRan.push_back(1);
  static int Interface = 0;
  EFI_HANDLE Handle = nullptr;
  return host::Platform::Current()->BootServices()->InstallProtocolInterface(
      &Handle, const_cast<EFI_GUID*>(&SOME_PROTOCOL), EFI_NATIVE_INTERFACE, &Interface);
}
EFI_STATUS EFIAPI MeasuringHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, BOOLEAN) {
  gRan.push_back(3);
  return EFI_SUCCESS;
}

TEST_F(StartupTest, HandlerRegisteredFromANotificationDuringAPassRunsInThatPass) {
  Boot();
  VOID* Registration = nullptr;
  ASSERT_NE(CreateProtocolNotifyEvent(&SOME_PROTOCOL, RegisterLateHandler, &Registration), nullptr);
  RegisterAuthHandler(InstallingHandler, OP_VERIFY_IMAGE);
  RegisterAuthHandler(MeasuringHandler, OP_MEASURE_IMAGE);
  uint8_t Image[64] = {'M', 'Z'};
  // Past End-of-DXE, where an image without a path is no longer deferred.
  ASSERT_EQ(Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID), 1u);
  EXPECT_EQ(FileAuthentication(&Security2ArchProtocol, nullptr, Image, sizeof(Image), FALSE), EFI_SUCCESS);
  // The late handler lands between the installing one and the measurement one: it runs now.
  EXPECT_EQ(gRan, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(SecurityHandlerTable.HandlerCount, 5u) << "with the two built-in handlers";
  EXPECT_TRUE(Platform.TplViolations().empty());
}

TEST_F(StartupTest, StartUpHoldsOnlyTheHandlerTableInBootServicesPool) {
  // Taken before Boot() so that buffers the platform allocated for itself are not counted.
  size_t Before = Platform.AllocationsMade();
  Boot();
  // What start-up keeps for the driver's life: runtime data (arena, trace records) and the
  // handler table of the two built-in handlers, 16 entries.
  ASSERT_EQ(Platform.LiveBuffersSince(Before).size(), 4u) << Platform.LeakReport();
  for (const host::Platform::PoolBuffer& Buffer : Platform.LiveBuffersSince(Before)) {
    // The table is recognised by its address. It has room for 16 entries though start-up fills
    // two; each other buffer must be runtime data.
    if (Buffer.Address == SecurityHandlerTable.Entries) {
      EXPECT_EQ(Buffer.Type, EfiBootServicesData);
      EXPECT_EQ(Buffer.Size, 16 * sizeof(AUTH_HANDLER_ENTRY));
    } else {
      EXPECT_EQ(Buffer.Type, EfiRuntimeServicesData) << Buffer.Size;
    }
  }
  EXPECT_EQ(Platform.FreeErrors(), 0u);
}

}  // namespace
