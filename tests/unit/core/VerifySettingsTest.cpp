#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "core/AuthHandlers.h"
#include "core/CoreTestAccess.h"
#include "core/Globals.h"
#include "host/dxe/Platform.h"
#include "verify/TriggerWatch.h"
#include "verify/VerifyHandler.h"
#include "verify/VerifySettings.h"

namespace {

// Viewing the structure as raw bytes lets one comparison cover every field, its position and the
// total size of seven bytes.
std::vector<uint8_t> SetupBytes() {
  const auto* B = reinterpret_cast<const uint8_t*>(&SecureBootSetup);
  return std::vector<uint8_t>(B, B + sizeof(SecureBootSetup));
}

class VerifySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSystemTable = Platform.SystemTable();
    gBootServices = Platform.BootServices();
    gRuntimeServices = Platform.RuntimeServices();
    SecurityHandlerTable = SECURITY_HANDLER_TABLE{nullptr, 0, 0, 0};  // its pool died with the last platform
    PendingAuthHandlers = PENDING_AUTH_HANDLERS{};
  }
  host::Platform Platform;
};

TEST_F(VerifySettingsTest, DefaultsWithoutVariables) {
  LoadVerificationSettings(nullptr, nullptr);
  EXPECT_EQ(SetupBytes(), (std::vector<uint8_t>{1, 1, 0, 0, 4, 4, 4}));
  EXPECT_EQ(SecureBootEnabled, 1);
  EXPECT_EQ(CryptoService, nullptr) << "the platform has no crypto service";
  // Both SecureBootSetup and SecureBoot influence the result, so two calls mean one read of each
  // and no second try with a larger buffer.
  EXPECT_EQ(Platform.CallCount("GetVariable"), 2u);
  EXPECT_EQ(Platform.CallCount("LocateProtocol"), 1u);
  ASSERT_EQ(SecurityHandlerTable.HandlerCount, 1u);
  EXPECT_EQ(SecurityHandlerTable.Entries[0].Handler, VerifyImageHandler);
  EXPECT_EQ(SecurityHandlerTable.Entries[0].Operations, 0x80000001u);
  LoadVerificationSettings(nullptr, nullptr);
  EXPECT_EQ(SecurityHandlerTable.HandlerCount, 2u) << "each call registers the handler once more";
}

TEST_F(VerifySettingsTest, SecureBootSetupVariableSizes) {
  struct Row {
    const char* Name;
    std::vector<uint8_t> Variable;
    std::vector<uint8_t> Expected;
  };
  // The policies are the last three bytes. In the second row {5, 6} replaces bytes 0 and 1, while
  // bytes 2 and 3 keep their default 0.
  const Row Rows[] = {
      {"seven bytes: policies are still forced to 4", {9, 8, 7, 2, 0, 0, 0}, {9, 8, 7, 2, 4, 4, 4}},
      {"shorter overwrites only its bytes", {5, 6}, {5, 6, 0, 0, 4, 4, 4}},
      {"longer leaves the defaults", {9, 9, 9, 2, 0, 0, 0, 0}, {1, 1, 0, 0, 4, 4, 4}},
  };
  for (const Row& R : Rows) {
    // Start from the defaults again, so that the bytes a short variable leaves alone cannot come
    // from the row before.
    SecureBootSetup = SECURE_BOOT_SETUP{{1, 1, 0}, 0, 4, 4, 4};
    Platform.SetVariable(u"SecureBootSetup", SECURE_BOOT_SETUP_VARIABLE_GUID, 7, R.Variable);
    LoadVerificationSettings(nullptr, nullptr);
    EXPECT_EQ(SetupBytes(), R.Expected) << R.Name;
  }
}

TEST_F(VerifySettingsTest, SecureBootOffOnlyFromAVolatileBootAndRuntimeVariable) {
  struct Row {
    const char* Name;
    std::optional<std::pair<uint32_t, std::vector<uint8_t>>> Variable;
    UINT8 Expected;
  };
  // Attributes 6 are boot-service (2) plus runtime (4) access; 7 adds the non-volatile bit (1).
  // Only an exact 6 with a single 0 byte gives 0.
  const Row Rows[] = {
      {"absent", std::nullopt, 1},
      {"0 with attributes 6", {{6, {0}}}, 0},
      {"1 with attributes 6", {{6, {1}}}, 1},
      {"0 but non-volatile", {{7, {0}}}, 1},
      {"0 but boot-service only", {{2, {0}}}, 1},
      {"two bytes do not fit", {{6, {0, 0}}}, 1},
  };
  for (const Row& R : Rows) {
    Platform.DeleteVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE);
    if (R.Variable) Platform.SetVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, R.Variable->first, R.Variable->second);
    // 0x55 is neither expected value, so a load that left the switch untouched would fail the row.
    SecureBootEnabled = 0x55;
    LoadVerificationSettings(nullptr, nullptr);
    EXPECT_EQ(SecureBootEnabled, R.Expected) << R.Name;
  }
}

// A trigger whose handler the table cannot take (it cannot grow) must not switch Secure Boot off:
// the registration stays pending, every image that is not trusted firmware is refused until it
// joins, and then the handler decides as it would have.
TEST_F(VerifySettingsTest, ARegistrationTheTableCannotTakeRefusesUntilItJoins) {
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

}  // namespace
