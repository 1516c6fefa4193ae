// The measurement handler in whole boots: what the measurement service is handed for firmware
// applications, firmware drivers and images from disks, when the disk is measured first and at
// which partition node, what a buffer that is not an image does, and each allocation of one
// measured request refused in turn.
#include "DevicePathNodes.h"
#include "PeImage.h"
#include "integration/MeasurementScenario.h"

namespace {

using measurement::Bytes;

class MeasureImage : public measurement::MeasurementScenario {
 protected:
  // The request's image and size reached the service as they were presented.
  void ExpectImage(const host::MEASURED_IMAGE& Call, const Bytes& Image, uint16_t Subsystem) {
    EXPECT_EQ(Call.Flags, 0u);
    EXPECT_EQ(Call.ImageAddress, reinterpret_cast<uint64_t>(Image.data()));
    EXPECT_EQ(Call.ImageSize, Image.size());
    EXPECT_EQ(Call.PreferredBase, measurement::ImageBase(Image));
    EXPECT_EQ(Call.Subsystem, Subsystem);
    EXPECT_EQ(Call.Reserved, 0u);
  }
  static std::vector<Bytes> DiskPaths(const host::EmulatedMeasurementService& Service) {
    std::vector<Bytes> Out;
    for (const host::MEASURED_DISK& Call : Service.Disks()) Out.push_back(Call.Path.Bytes);
    return Out;
  }
};

TEST_F(MeasureImage, AFirmwareApplicationIsMeasuredWithoutItsPathAFirmwareDriverNotAtAll) {
  host::EmulatedMeasurementService Measurement(Platform);
  host::EmulatedTcg Tcg(Platform);
  Start(false);  // firmware images are not deferred
  Devices.Serve(App);
  ASSERT_EQ(Present(FirmwareFile(), App), EFI_SUCCESS);
  ASSERT_EQ(Measurement.Images().size(), 1u);
  ExpectImage(Measurement.Images()[0], App, EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION);
  EXPECT_TRUE(Measurement.Images()[0].Path.Null);

  Devices.Serve(Driver64);
  ASSERT_EQ(Present(FirmwareFile(), Driver64), EFI_SUCCESS);
  EXPECT_EQ(Measurement.Images().size(), 1u) << "a firmware driver is not measured";
  EXPECT_TRUE(Measurement.Disks().empty()) << "firmware images never have their disk measured";

  // The same driver from a volume outside the trusted regions is measured, with its path.
  ASSERT_GE(Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID), 1u);
  ASSERT_EQ(Present(OtherVolumeFile(), Driver64), EFI_SUCCESS);
  ASSERT_EQ(Measurement.Images().size(), 2u);
  ExpectImage(Measurement.Images()[1], Driver64, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  EXPECT_EQ(Measurement.Images()[1].Path.Bytes, OtherVolumeFile());
}

TEST_F(MeasureImage, ARemovableMediaImageIsMeasuredWithItsWholePath) {
  host::EmulatedMeasurementService Measurement(Platform);
  Start();
  const EFI_DEVICE_PATH_PROTOCOL* Path = Keep(NestedFile());
  ASSERT_EQ(Security2->FileAuthentication(Security2, Path, App.data(), App.size(), FALSE), EFI_SUCCESS);
  ASSERT_EQ(Measurement.Images().size(), 1u);
  const host::MEASURED_IMAGE& Call = Measurement.Images()[0];
  ExpectImage(Call, App, EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION);
  EXPECT_EQ(Call.Path.Bytes, NestedFile()) << Call.Path.Text();
  EXPECT_NE(Call.Path.Address, Path) << "the service gets the driver's copy";
  EXPECT_FALSE(Platform.IsLivePool(Call.Path.Address)) << "and the copy is freed";
  EXPECT_TRUE(Measurement.Disks().empty()) << "neither the TCG protocol nor the setting";
}

TEST_F(MeasureImage, NestedPartitionsMeasureTheFirstDiskTheServiceAccepts) {
  host::EmulatedMeasurementService Measurement(Platform);
  host::EmulatedTcg Tcg(Platform);
  Start();
  const EFI_DEVICE_PATH_PROTOCOL* Path = Keep(NestedFile());
  const auto* PathBytes = reinterpret_cast<const uint8_t*>(Path);

  // The whole disk is measured at the first hard-drive node.
  ASSERT_EQ(Security2->FileAuthentication(Security2, Path, App.data(), App.size(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(DiskPaths(Measurement), (std::vector<Bytes>{Disk()}));

  // The service refuses the disk: the walk goes on to partition 1, the next truncation.
  Measurement.SetDiskAnswer(Disk(), EFI_DEVICE_ERROR);
  ASSERT_EQ(Security2->FileAuthentication(Security2, Path, App.data(), App.size(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(DiskPaths(Measurement), (std::vector<Bytes>{Disk(), Disk(), PartitionOne()}));
  for (const host::MEASURED_DISK& Call : Measurement.Disks()) {
    EXPECT_EQ(Call.Path.EndLength, HARDDRIVE_NODE_SIZE) << "the cut node keeps its Length";
  }
  EXPECT_EQ(Measurement.Calls(),
            (std::vector<std::string>{"MeasureDisk", "MeasureImage", "MeasureDisk", "MeasureDisk", "MeasureImage"}));
  // Both images were measured with the whole path, and the request's own path is unchanged.
  ASSERT_EQ(Measurement.Images().size(), 2u);
  for (const host::MEASURED_IMAGE& Call : Measurement.Images()) {
    EXPECT_EQ(Call.Path.Bytes, NestedFile()) << Call.Path.Text();
    EXPECT_EQ(Call.Path.EndLength, 4u);
  }
  EXPECT_EQ(Bytes(PathBytes, PathBytes + NestedFile().size()), NestedFile());

  // Every disk refused: the image is still measured, with its whole path.
  Measurement.SetDefaultDiskAnswer(EFI_UNSUPPORTED);
  Measurement.SetDiskAnswer(PartitionOne(), EFI_NOT_READY);
  ASSERT_EQ(Security2->FileAuthentication(Security2, Path, App.data(), App.size(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(Measurement.Disks().size(), 5u);
  ASSERT_EQ(Measurement.Images().size(), 3u);
  EXPECT_EQ(Measurement.Images()[2].Path.Bytes, NestedFile());
}

TEST_F(MeasureImage, TheDiskIsMeasuredOnlyForTcgOrTheSetting) {
  host::EmulatedMeasurementService Measurement(Platform);
  host::EmulatedTcg Tcg(Platform, false);
  host::EmulatedConfigDatabase Database(Platform, false);
  Start();
  struct ROW {
    const char* Name;
    bool Tcg, Database, Setting;
    size_t Disks;
  };
  // The driver keeps the database once found: rows without it come first.
  const ROW Rows[] = {
      {"neither the TCG protocol nor a database", false, false, false, 0},
      {"the setting FALSE", false, true, false, 0},
      {"the setting TRUE", false, true, true, 1},
      {"the TCG protocol, the setting FALSE", true, true, false, 1},
      {"the TCG protocol removed again", false, true, false, 0},
  };
  for (const ROW& R : Rows) {
    if (R.Tcg) {
      Tcg.Install();
    } else {
      Tcg.Uninstall();
    }
    if (R.Database) Database.Install();
    Database.SetBoolean(CONFIG_TOKEN_MEASURE_DISK, R.Setting);
    const size_t Disks = Measurement.Disks().size();
    const size_t Images = Measurement.Images().size();
    ASSERT_EQ(Present(NestedFile(), App), EFI_SUCCESS) << R.Name;
    EXPECT_EQ(Measurement.Disks().size() - Disks, R.Disks) << R.Name;
    EXPECT_EQ(Measurement.Images().size() - Images, 1u) << R.Name;
  }
  EXPECT_EQ(Database.BooleanQueries(), std::vector<UINTN>(4, CONFIG_TOKEN_MEASURE_DISK));
}

TEST_F(MeasureImage, ABufferThatIsNotAnImageFailsTheRequestWithTheReadersStatus) {
  host::EmulatedMeasurementService Measurement(Platform);
  host::EmulatedTcg Tcg(Platform);
  Start();
  Bytes Shifted = App;
  Shifted[0x3C] += 8;  // e_lfanew no longer points at the PE signature
  struct ROW {
    const char* Name;
    Bytes Path, Buffer;
    EFI_STATUS Expected;
  };
  const ROW Rows[] = {
      {"4 KiB of zeros from a disk", NestedFile(), Bytes(4096, 0), EFI_UNSUPPORTED},
      {"4 KiB of zeros from firmware", FirmwareFile(), Bytes(4096, 0), EFI_UNSUPPORTED},
      {"32 bytes from a disk", NestedFile(), Bytes(App.begin(), App.begin() + 32), EFI_INVALID_PARAMETER},
      {"an image cut in its headers", NestedFile(), Bytes(App.begin(), App.begin() + 0x100), EFI_INVALID_PARAMETER},
      {"e_lfanew off the signature", NestedFile(), Shifted, EFI_UNSUPPORTED},
  };
  for (const ROW& R : Rows) {
    EXPECT_EQ(Present(R.Path, R.Buffer), R.Expected) << R.Name;
  }
  EXPECT_TRUE(Measurement.Calls().empty()) << "a refused request is never measured";
}

TEST_F(MeasureImage, EveryAllocationOfAMeasuredRequestRefusedInTurn) {
  host::EmulatedMeasurementService Measurement(Platform);
  host::EmulatedTcg Tcg(Platform);
  Start();
  // The allocations of one measured request without a fault: the path copy and the disk copy.
  size_t Mark = Platform.AllocationsMade();
  ASSERT_EQ(Present(NestedFile(), App), EFI_SUCCESS);
  const size_t Allocations = Platform.AllocationsMade() - Mark;
  ASSERT_EQ(Allocations, 2u);
  EXPECT_TRUE(Platform.LiveBuffersSince(Mark).empty()) << Platform.LeakReportSince(Mark);

  struct ROW {
    size_t Nth;
    bool PathKept, DiskMeasured;
  };
  // The path copy refused: the image is measured without a path and the disk is not measured;
  // the disk copy refused: the image is measured with its path, the disk is not.
  const ROW Rows[] = {{1, false, false}, {2, true, false}, {3, true, true}};
  for (const ROW& R : Rows) {
    Measurement.SetDiskAnswer(Disk(), EFI_SUCCESS);
    const size_t Disks = Measurement.Disks().size();
    const size_t Images = Measurement.Images().size();
    Mark = Platform.AllocationsMade();
    Platform.FailAllocation(R.Nth);
    EXPECT_EQ(Present(NestedFile(), App), EFI_SUCCESS) << "allocation " << R.Nth;
    Platform.ClearAllocationFaults();
    EXPECT_TRUE(Platform.LiveBuffersSince(Mark).empty()) << "allocation " << R.Nth << Platform.LeakReportSince(Mark);
    EXPECT_EQ(Platform.FreeErrors(), 0u) << "allocation " << R.Nth;
    ASSERT_EQ(Measurement.Images().size(), Images + 1) << "allocation " << R.Nth;
    const host::MEASURED_IMAGE& Call = Measurement.Images().back();
    EXPECT_EQ(Call.Path.Null, !R.PathKept) << "allocation " << R.Nth;
    if (R.PathKept) {
      EXPECT_EQ(Call.Path.Bytes, NestedFile()) << "allocation " << R.Nth;
    }
    EXPECT_EQ(Measurement.Disks().size() - Disks, R.DiskMeasured ? 1u : 0u) << "allocation " << R.Nth;
  }
}

}  // namespace
