#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "core/AuthHandlers.h"
#include "core/Globals.h"
#include "host/dxe/Platform.h"
#include "unit/verify/VerifyTestSupport.h"
#include "verify/TriggerWatch.h"
#include "verify/VerifyHandler.h"
#include "verify/VerifySettings.h"

namespace {

std::vector<uint8_t> SetupBytes() {
  const auto* B = reinterpret_cast<const uint8_t*>(&SecureBootSetup);
  return std::vector<uint8_t>(B, B + sizeof(SecureBootSetup));
}

class VerifySettingsTest : public verifytest::FreshRegistryTest {};

TEST_F(VerifySettingsTest, DefaultsWithoutVariables) {
  LoadVerificationSettings(nullptr, nullptr);
  EXPECT_EQ(SetupBytes(), (std::vector<uint8_t>{1, 1, 0, 0, 4, 4, 4}));
  EXPECT_EQ(SecureBootEnabled, 1);
  EXPECT_EQ(CryptoService, nullptr) << "the platform has no crypto service";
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
  const Row Rows[] = {
      {"seven bytes: policies are still forced to 4", {9, 8, 7, 2, 0, 0, 0}, {9, 8, 7, 2, 4, 4, 4}},
      {"shorter overwrites only its bytes", {5, 6}, {5, 6, 0, 0, 4, 4, 4}},
      {"longer leaves the defaults", {9, 9, 9, 2, 0, 0, 0, 0}, {1, 1, 0, 0, 4, 4, 4}},
  };
  for (const Row& R : Rows) {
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
    SecureBootEnabled = 0x55;
    LoadVerificationSettings(nullptr, nullptr);
    EXPECT_EQ(SecureBootEnabled, R.Expected) << R.Name;
  }
}

}  // namespace
