// Which requests go through deferral: images with a buffer from anywhere but trusted platform
// firmware, whatever their origin; firmware images and requests without a buffer skip it.
#include "integration/DeferralScenario.h"

namespace {

class DeferralOrigin : public DeferralScenario {
 protected:
  ORIGIN_DEVICES Devices{Platform};
};

TEST_F(DeferralOrigin, EveryOriginButFirmwareIsDeferredBeforeEndOfDxe) {
  Start();
  Devices.Serve(ImageBytes());
  struct ROW {
    const char* Name;
    std::vector<uint8_t> Path;
    bool Firmware;
  };
  const ROW Rows[] = {
      {"file of a trusted volume", ORIGIN_DEVICES::VolumeFile(ORIGIN_DEVICES::TRUSTED_VOLUME), true},
      {"embedded PCI ROM", ORIGIN_DEVICES::Rom(2), true},
      {"file of a volume in no region", ORIGIN_DEVICES::VolumeFile(ORIGIN_DEVICES::OTHER_VOLUME), false},
      {"PCI option ROM", ORIGIN_DEVICES::Rom(3), false},
      {"file on a fixed disk", ORIGIN_DEVICES::DiskFile(0x17), false},
      {"file on a removable disk", ORIGIN_DEVICES::DiskFile(0x14), false},
      {"network image", ORIGIN_DEVICES::Network(), false},
      {"no device claims it", ORIGIN_DEVICES::DiskFile(0x1F), false},
  };
  std::vector<std::vector<uint8_t>> Deferred;
  for (const ROW& R : Rows) {
    EXPECT_EQ(Present(Keep(R.Path)), R.Firmware ? EFI_SUCCESS : EFI_ACCESS_DENIED) << R.Name;
    if (!R.Firmware) Deferred.push_back(R.Path);
    // Without a buffer nothing is deferred, whatever the origin.
    EXPECT_EQ(Security2->FileAuthentication(Security2, Keep(R.Path), nullptr, 0, FALSE), EFI_SUCCESS) << R.Name;
  }
  EXPECT_EQ(ListedPaths(), Deferred);
}

}  // namespace
