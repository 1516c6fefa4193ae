// The frame of every integration scenario: a fresh emulated platform and a fresh driver image
// per test case. The program a scenario is linked into decides which image that is (the
// host-linked driver or the real ImageAuthDxe.efi), so each scenario is written once and runs
// against both.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "host/dxe/Platform.h"
#include "host/loader/DriverImage.h"

// Defined once per test program (kind/Driver_linked.cpp, kind/Driver_efi.cpp).
host::DriverKind ScenarioDriverKind();

class Scenario : public ::testing::Test {
 protected:
  // Loads a fresh image and calls its entry point with a new image handle whose loaded image
  // names DeviceHandle, and this platform's system table.
  EFI_STATUS StartDriver(EFI_HANDLE DeviceHandle = nullptr) {
    Driver = host::LoadDriver(ScenarioDriverKind());
    return Driver->Start(Platform, DeviceHandle);
  }

  host::Platform Platform;
  std::unique_ptr<host::DriverImage> Driver;
};
