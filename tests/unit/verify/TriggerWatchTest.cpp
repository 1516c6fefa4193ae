// The trigger's notification on its own: each call registers the verification handler once
// more, and a registration the handler table cannot take waits in the registry, refusing.
#include "verify/TriggerWatch.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "core/AuthHandlers.h"
#include "core/CoreTestAccess.h"
#include "core/Globals.h"
#include "host/dxe/Platform.h"
#include "unit/verify/VerifyTestSupport.h"
#include "verify/VerifyHandler.h"

namespace {

class TriggerWatchTest : public verifytest::FreshRegistryTest {};

// A trigger whose handler the table cannot take (it cannot grow) must not switch Secure Boot off:
// the registration stays pending, every image that is not trusted firmware is refused until it
// joins, and then the handler decides as it would have.
TEST_F(TriggerWatchTest, ARegistrationTheTableCannotTakeRefusesUntilItJoins) {
  Platform.SetVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {0});  // the handler would admit
  EndOfDxeReached = TRUE;                                            // no deferral
  uint8_t Image[64] = {};
  // Device path only: a removable-media file, which the handler would judge.
  const uint8_t Path[] = {0x04, 0x04, 0x0C, 0x00, 'a', 0, 'b', 0, 0, 0, 0, 0, 0x7F, 0xFF, 0x04, 0x00};
  const auto* DevicePath = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path);

  Platform.FailAllocationsFrom(1);
  LoadVerificationSettings(nullptr, nullptr);
  LoadVerificationSettings(nullptr, nullptr);
  EXPECT_EQ(SecurityHandlerTable.HandlerCount, 0u);
  ASSERT_EQ(PendingAuthHandlers.RunCount, 1u) << "both registrations wait in the registry, in one run";
  EXPECT_EQ(PendingAuthHandlers.Runs[0].Handler, VerifyImageHandler);
  EXPECT_EQ(PendingAuthHandlers.Runs[0].Operations, 0x80000001u);
  EXPECT_EQ(PendingAuthHandlers.Runs[0].Count, 2u);
  EXPECT_EQ(FileAuthentication(&Security2ArchProtocol, DevicePath, Image, sizeof(Image), FALSE), EFI_ACCESS_DENIED)
      << "still no room: refused, not admitted unjudged";
  EXPECT_EQ(FileAuthentication(&Security2ArchProtocol, DevicePath, nullptr, 0, FALSE), EFI_SUCCESS)
      << "a request without an image is not the handler's";
  EXPECT_EQ(PendingAuthHandlers.Runs[0].Count, 2u);

  Platform.ClearAllocationFaults();
  EXPECT_EQ(FileAuthentication(&Security2ArchProtocol, DevicePath, Image, sizeof(Image), FALSE), EFI_SUCCESS)
      << "both registrations joined and the handler admitted, Secure Boot being off";
  EXPECT_EQ(PendingAuthHandlers.RunCount, 0u);
  ASSERT_EQ(SecurityHandlerTable.HandlerCount, 2u);
  EXPECT_EQ(SecurityHandlerTable.Entries[0].Handler, VerifyImageHandler);
  EXPECT_EQ(SecurityHandlerTable.Entries[1].Handler, VerifyImageHandler);
  gBootServices->FreePool(SecurityHandlerTable.Entries);
  SecurityHandlerTable = SECURITY_HANDLER_TABLE{nullptr, 0, 0, 0};
}

// A CreateEvent that fails is not believed, even when it wrote an event: the watch stands in.
EFI_CREATE_EVENT PlatformCreateEvent = nullptr;
EFI_STATUS EFIAPI CreateEventThatFailsAfterWriting(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID* Context,
                                                   EFI_EVENT* Event) {
  EFI_STATUS Status = PlatformCreateEvent(Type, Tpl, Notify, Context, Event);
  return EFI_ERROR(Status) ? Status : EFI_OUT_OF_RESOURCES;
}

TEST_F(TriggerWatchTest, AFailedCreateEventStartsTheWatchWhateverItWrote) {
  EFI_BOOT_SERVICES Failing = *Platform.BootServices();
  PlatformCreateEvent = Failing.CreateEvent;
  Failing.CreateEvent = CreateEventThatFailsAfterWriting;
  gBootServices = &Failing;
  ArmSecureBootTrigger();
  gBootServices = Platform.BootServices();
  EXPECT_EQ(Platform.CallCount("RegisterProtocolNotify"), 0u);
  ASSERT_EQ(SecurityHandlerTable.HandlerCount, 1u);
  EXPECT_EQ(SecurityHandlerTable.Entries[0].Handler, WatchSecureBootTrigger);
  gBootServices->FreePool(SecurityHandlerTable.Entries);
  SecurityHandlerTable = SECURITY_HANDLER_TABLE{nullptr, 0, 0, 0};
}

}  // namespace
