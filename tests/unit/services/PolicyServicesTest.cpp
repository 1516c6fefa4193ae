// The recording policy, measurement, configuration database and TCG services: installation
// during a boot, the paths they record, and the answers they give when a test has chosen none.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "host/dxe/DevicePathBuilder.h"
#include "host/services/EmulatedConfigDatabase.h"
#include "host/services/EmulatedMeasurementService.h"
#include "host/services/EmulatedPlatformImagePolicy.h"
#include "host/services/EmulatedTcg.h"
#include "host/services/RecordedPath.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Views the bytes in place, so the vector must outlive the returned pointer and must not be
// resized while it is in use.
const EFI_DEVICE_PATH_PROTOCOL* AsPath(const Bytes& B) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(B.data());
}

TEST(PolicyServices, EachIsInstalledAndRemovedDuringABoot) {
  host::Platform Platform;
  {
    host::EmulatedMeasurementService Measurement(Platform);
    host::EmulatedPlatformImagePolicy Policy(Platform, false);
    host::EmulatedConfigDatabase Database(Platform);
    host::EmulatedTcg Tcg(Platform);
    EXPECT_EQ(Platform.LocateProtocol(MEASUREMENT_SERVICE_PROTOCOL_GUID), Measurement.Interface());
    EXPECT_EQ(Platform.LocateProtocol(PLATFORM_IMAGE_POLICY_PROTOCOL_GUID), nullptr);
    EXPECT_EQ(Platform.LocateProtocol(CONFIG_DATABASE_PROTOCOL_GUID), Database.Interface());
    EXPECT_NE(Platform.LocateProtocol(EFI_TCG_PROTOCOL_GUID), nullptr);
    Policy.Install();
    EXPECT_EQ(Platform.LocateProtocol(PLATFORM_IMAGE_POLICY_PROTOCOL_GUID), Policy.Interface());
    Tcg.Uninstall();
    EXPECT_EQ(Platform.LocateProtocol(EFI_TCG_PROTOCOL_GUID), nullptr);
    Tcg.Install();
    EXPECT_NE(Platform.LocateProtocol(EFI_TCG_PROTOCOL_GUID), nullptr);
    EXPECT_THROW(host::EmulatedMeasurementService Second(Platform), std::logic_error);
  }
  // Ending a service removes what it installed.
  for (const EFI_GUID* Guid : {&MEASUREMENT_SERVICE_PROTOCOL_GUID, &PLATFORM_IMAGE_POLICY_PROTOCOL_GUID,
                               &CONFIG_DATABASE_PROTOCOL_GUID, &EFI_TCG_PROTOCOL_GUID}) {
    EXPECT_TRUE(Platform.HandlesWith(*Guid).empty()) << host::GuidToString(*Guid);
  }
}

// RecordPath keeps the whole nodes it can walk and closes them with a plain four-byte end node.
// The length the real end node claimed goes into EndLength, which is 0 when no end node was
// reached.
TEST(PolicyServices, RecordedPathsTable) {
  const Bytes Built = host::DevicePathBuilder().Pci(0, 0x14).FilePath(u"\\a.efi").Build();
  Bytes LongEnd = host::DevicePathBuilder().Pci(0, 0x14).Pci(1, 0).Build();
  // A PCI node takes 6 bytes: type, subtype, a two-byte length, function and device. Offset 6 is
  // therefore the type of the second node, whose length field still says 6.
  LongEnd[6] = END_DEVICE_PATH_TYPE;  // the second node cut into an end node of Length 6
  LongEnd[7] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  // The length bytes 02 00 claim 2, less than the four-byte header, so the walk stops at once and
  // just the closing end node is recorded.
  const Bytes Short = {0x01, 0x01, 0x02, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  struct ROW {
    const char* Name;
    const EFI_DEVICE_PATH_PROTOCOL* Path;
    bool Null, Malformed;
    Bytes Recorded;
    uint16_t EndLength;
  };
  const ROW Rows[] = {
      {"null", nullptr, true, false, {}, 0},
      {"a built path", AsPath(Built), false, false, Built, 4},
      {"an end node of Length 6", AsPath(LongEnd), false, false, host::DevicePathBuilder().Pci(0, 0x14).Build(), 6},
      {"a node shorter than its header", AsPath(Short), false, true, {0x7F, 0xFF, 0x04, 0x00}, 0},
  };
  for (const ROW& R : Rows) {
    const host::RECORDED_PATH Recorded = host::RecordPath(R.Path);
    EXPECT_EQ(Recorded.Null, R.Null) << R.Name;
    EXPECT_EQ(Recorded.Malformed, R.Malformed) << R.Name;
    EXPECT_EQ(Recorded.Bytes, R.Recorded) << R.Name << ": " << Recorded.Text();
    EXPECT_EQ(Recorded.EndLength, R.EndLength) << R.Name;
    // The original pointer is kept even for null and malformed paths.
    EXPECT_EQ(Recorded.Address, R.Path) << R.Name;
  }
}

TEST(PolicyServices, UnchosenAnswers) {
  host::Platform Platform;
  host::EmulatedPlatformImagePolicy Policy(Platform);
  host::EmulatedMeasurementService Measurement(Platform);
  host::EmulatedConfigDatabase Database(Platform);
  const Bytes Disk = host::DevicePathBuilder().Pci(0, 0x14).Build();
  Policy.SetRule({{Disk}, EFI_SUCCESS, IMAGE_POLICY_FORBIDDEN});
  // Only whole-node prefixes are forbidden.
  struct ROW {
    Bytes Path;
    uint32_t Decision;
  };
  const ROW Rows[] = {{host::DevicePathBuilder().Pci(0, 0x14).FilePath(u"\\a").Build(), IMAGE_POLICY_FORBIDDEN},
                      {Disk, IMAGE_POLICY_FORBIDDEN},
                      {host::DevicePathBuilder().Pci(0, 0x15).Build(), IMAGE_POLICY_ALLOWED},
                      {host::DevicePathBuilder().Pci(1, 0x14).Pci(0, 0x14).Build(), IMAGE_POLICY_ALLOWED}};
  for (const ROW& R : Rows) {
    UINT32 Decision = 99;
    EXPECT_EQ(Policy.Interface()->QueryImagePolicy(Policy.Interface(), AsPath(R.Path), &Decision), EFI_SUCCESS);
    EXPECT_EQ(Decision, R.Decision) << host::RecordPath(AsPath(R.Path)).Text();
  }
  EXPECT_EQ(Measurement.Interface()->Reserved(), EFI_UNSUPPORTED);
  EXPECT_EQ(Measurement.Interface()->MeasureDisk(AsPath(Disk)), EFI_SUCCESS);
  Measurement.SetDefaultDiskAnswer(EFI_NOT_FOUND);
  Measurement.SetDiskAnswer(Disk, EFI_DEVICE_ERROR);
  EXPECT_EQ(Measurement.Interface()->MeasureDisk(AsPath(Disk)), EFI_DEVICE_ERROR);
  EXPECT_EQ(Measurement.Interface()->MeasureDisk(AsPath(Rows[2].Path)), EFI_NOT_FOUND);
  EXPECT_EQ(Measurement.Calls(), (std::vector<std::string>{"Reserved", "MeasureDisk", "MeasureDisk", "MeasureDisk"}));
  EXPECT_EQ(Database.Interface()->GetBoolean(791), FALSE) << "a token never set";
  Database.SetBoolean(791, true);
  EXPECT_EQ(Database.Interface()->GetBoolean(791), TRUE);
  EXPECT_EQ(Database.Interface()->Unused[2](791), 0u);
  EXPECT_EQ(Database.Calls(), (std::vector<std::string>{"GetBoolean", "GetBoolean", "Unused3"}));
}

}  // namespace
