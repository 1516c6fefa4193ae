// The platform image policy in whole boots: a forbidden path is refused before any other
// handler runs, with or without an image buffer; every other answer of the service, or no
// service at all, lets the request go on.
#include "integration/MeasurementScenario.h"

namespace {

using measurement::Bytes;

class PlatformPolicy : public measurement::MeasurementScenario {};

TEST_F(PlatformPolicy, AForbiddenPathIsRefusedBeforeAnyOtherHandlerRuns) {
  host::EmulatedPlatformImagePolicy Policy(Platform);
  host::EmulatedMeasurementService Measurement(Platform);
  host::EmulatedTcg Tcg(Platform);
  Policy.SetRule({{Disk(), host::DevicePathBuilder().FvVolume(ORIGIN_DEVICES::TRUSTED_VOLUME).Build()},
                  EFI_SUCCESS,
                  IMAGE_POLICY_FORBIDDEN});
  Start();
  struct ROW {
    const char* Name;
    Bytes Path;
    EFI_STATUS Expected;
  };
  const ROW Rows[] = {
      {"a file on the forbidden disk", NestedFile(), EFI_SECURITY_VIOLATION},
      {"a file of the forbidden firmware volume", FirmwareFile(), EFI_SECURITY_VIOLATION},
      {"a file on the fixed disk", FixedDiskFile(), EFI_SUCCESS},
  };
  size_t Queries = 0;
  for (const ROW& R : Rows) {
    const size_t Measured = Measurement.Calls().size();
    EXPECT_EQ(Present(R.Path, App), R.Expected) << R.Name;
    EXPECT_EQ(PresentPath(R.Path), R.Expected) << R.Name << ", path only";
    ASSERT_EQ(Policy.Queries().size(), Queries + 2) << R.Name;
    for (size_t I = Queries; I < Queries + 2; I++) {
      EXPECT_EQ(Policy.Queries()[I].Path.Bytes, R.Path) << R.Name << ": " << Policy.Queries()[I].Path.Text();
    }
    Queries += 2;
    // A refused image reaches no later handler; an admitted one is measured once (the
    // path-only request never is).
    EXPECT_EQ(Measurement.Calls().size() - Measured, R.Expected == EFI_SUCCESS ? 1u : 0u) << R.Name;
  }
}

TEST_F(PlatformPolicy, DeferralComesFirstBeforeEndOfDxe) {
  host::EmulatedPlatformImagePolicy Policy(Platform);
  Policy.SetRule({{Disk()}, EFI_SUCCESS, IMAGE_POLICY_FORBIDDEN});
  Start(false);
  EXPECT_EQ(Present(NestedFile(), App), EFI_ACCESS_DENIED) << "deferred: no handler runs";
  EXPECT_TRUE(Policy.Queries().empty());
  EXPECT_EQ(PresentPath(NestedFile()), EFI_SECURITY_VIOLATION) << "a path-only request is not deferred";
  EXPECT_EQ(Policy.Queries().size(), 1u);
}

TEST_F(PlatformPolicy, OnlySuccessWithDecisionOneForbids) {
  host::EmulatedPlatformImagePolicy Policy(Platform);
  host::EmulatedMeasurementService Measurement(Platform);
  Start();
  struct ROW {
    const char* Name;
    EFI_STATUS Status;
    uint32_t Decision;
    EFI_STATUS Expected;
  };
  const ROW Rows[] = {
      {"an error with Decision 1", EFI_DEVICE_ERROR, IMAGE_POLICY_FORBIDDEN, EFI_SUCCESS},
      {"not found with Decision 1", EFI_NOT_FOUND, IMAGE_POLICY_FORBIDDEN, EFI_SUCCESS},
      {"success with Decision 0", EFI_SUCCESS, IMAGE_POLICY_ALLOWED, EFI_SUCCESS},
      {"success with Decision 3", EFI_SUCCESS, 3, EFI_SUCCESS},
      {"success with Decision 1", EFI_SUCCESS, IMAGE_POLICY_FORBIDDEN, EFI_SECURITY_VIOLATION},
  };
  for (const ROW& R : Rows) {
    Policy.SetRule({{Disk()}, R.Status, R.Decision});
    const size_t Measured = Measurement.Images().size();
    EXPECT_EQ(Present(NestedFile(), App), R.Expected) << R.Name;
    EXPECT_EQ(PresentPath(NestedFile()), R.Expected) << R.Name << ", path only";
    EXPECT_EQ(Measurement.Images().size() - Measured, R.Expected == EFI_SUCCESS ? 1u : 0u) << R.Name;
  }
  EXPECT_EQ(Policy.Queries().size(), 2 * std::size(Rows));
}

TEST_F(PlatformPolicy, WithoutTheServiceEveryRequestPassesUntilItArrives) {
  host::EmulatedPlatformImagePolicy Policy(Platform, false);
  Policy.SetRule({{Disk()}, EFI_SUCCESS, IMAGE_POLICY_FORBIDDEN});
  Start();
  EXPECT_EQ(Present(NestedFile(), App), EFI_SUCCESS);
  EXPECT_EQ(PresentPath(NestedFile()), EFI_SUCCESS);
  EXPECT_TRUE(Policy.Queries().empty());
  // Installed later in the boot: the next request finds it.
  Policy.Install();
  EXPECT_EQ(PresentPath(NestedFile()), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Present(NestedFile(), App), EFI_SECURITY_VIOLATION);
  // Removed again: the driver keeps the interface it found.
  Policy.Uninstall();
  EXPECT_EQ(PresentPath(NestedFile()), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Policy.Queries().size(), 3u);
}

}  // namespace
