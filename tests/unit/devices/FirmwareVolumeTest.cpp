/*
 * Checks a simulated firmware volume through its FV2 protocol: what ReadSection hands back on
 * success, on a chosen failure and for a missing file, and what Install and Remove do to the
 * platform's handles. Two volumes on one platform differ in their stale-output option and device
 * path, so the same failing read can be compared on both.
 */
#include <gtest/gtest.h>

#include <vector>

#include "host/devices/FirmwareVolume.h"
#include "host/dxe/DevicePathBuilder.h"
#include "host/dxe/Platform.h"

namespace {

const EFI_GUID FILE = {0x0F11E000, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
const EFI_GUID VOLUME = {0x0F0F0F0F, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

host::FirmwareVolume::Options Settings(bool Stale) {
  host::FirmwareVolume::Options Options;
  Options.DevicePath = host::DevicePathBuilder().FvVolume(VOLUME).Build();
  Options.StaleOutputsOnFailure = Stale;
  return Options;
}

// Buffer and Size go both in and out. A null *Buffer asks the volume to allocate the result from
// pool; otherwise *Buffer is the caller's own memory and *Size its capacity.
EFI_STATUS Read(host::FirmwareVolume& V, VOID** Buffer, UINTN* Size) {
  UINT32 Authentication = 0;
  return V.Fv2Protocol()->ReadSection(V.Fv2Protocol(), &FILE, EFI_SECTION_RAW, 0, Buffer, Size, &Authentication);
}

TEST(FirmwareVolume, FailingReadSectionLeavesStaleOutputsOnlyWhenAsked) {
  host::Platform Platform;
  host::FirmwareVolume Plain(Platform, Settings(false));
  // The lambda swaps in a path built from FILE, so the two volumes do not share one device path.
  host::FirmwareVolume Leaky(Platform, [] {
    auto O = Settings(true);
    O.DevicePath = host::DevicePathBuilder().FvVolume(FILE).Build();
    return O;
  }());
  for (host::FirmwareVolume* V : {&Plain, &Leaky}) V->AddSection(FILE, EFI_SECTION_RAW, {1, 2, 3});

  VOID* Buffer = nullptr;
  UINTN Size = 0;
  ASSERT_EQ(Read(Leaky, &Buffer, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 3u);
  EXPECT_TRUE(Platform.IsLivePool(Buffer));
  ASSERT_EQ(Platform.BootServices()->FreePool(Buffer), EFI_SUCCESS);

  // A missing section and a chosen failure: the stale volume writes its outputs, the plain one
  // leaves them as they were.
  Leaky.FailReadSection(EFI_DEVICE_ERROR);
  Plain.FailReadSection(EFI_DEVICE_ERROR);
  // Cleared before each failing read, so whatever stands here afterwards was written by that read.
  Buffer = nullptr;
  Size = 0;
  EXPECT_EQ(Read(Leaky, &Buffer, &Size), EFI_DEVICE_ERROR);
  EXPECT_EQ(Buffer, Leaky.StaleBuffer());
  EXPECT_EQ(Size, host::FirmwareVolume::StaleSize);
  EXPECT_FALSE(Platform.IsLivePool(Buffer)) << "never pool: a FreePool of it is caught";
  Buffer = nullptr;
  Size = 0;
  EXPECT_EQ(Read(Plain, &Buffer, &Size), EFI_DEVICE_ERROR);
  EXPECT_EQ(Buffer, nullptr);
  EXPECT_EQ(Size, 0u);

  // EFI_SUCCESS ends the chosen failure. The next error therefore comes from the lookup itself:
  // VOLUME was never added as a file name.
  Leaky.FailReadSection(EFI_SUCCESS);
  UINT32 Authentication = 0;
  Buffer = nullptr;
  EXPECT_EQ(Leaky.Fv2Protocol()->ReadSection(Leaky.Fv2Protocol(), &VOLUME, EFI_SECTION_RAW, 0, &Buffer, &Size,
                                             &Authentication),
            EFI_NOT_FOUND);
  EXPECT_EQ(Buffer, Leaky.StaleBuffer()) << "a missing file fails the same way";

  // A caller-supplied buffer is counted, and filled.
  uint8_t Room[8] = {};
  Buffer = Room;
  Size = sizeof(Room);
  EXPECT_EQ(Read(Leaky, &Buffer, &Size), EFI_SUCCESS);
  EXPECT_EQ(Room[2], 3);
  EXPECT_EQ(Leaky.CallerBufferReads(), 1u);
  // The count is kept per volume, and the one read of Plain passed a null buffer.
  EXPECT_EQ(Plain.CallerBufferReads(), 0u);
}

TEST(FirmwareVolume, RemoveUninstallsEverythingAndFreesTheHandle) {
  host::Platform Platform;
  host::FirmwareVolume V(Platform, Settings(false));
  V.Install();
  // Taken before Remove, so the liveness check below asks about the value that was in use.
  const EFI_HANDLE Handle = V.Handle();
  ASSERT_EQ(Platform.ProtocolsOn(Handle).size(), 3u);
  V.Remove();
  EXPECT_FALSE(V.Installed());
  EXPECT_FALSE(Platform.IsLiveHandle(Handle));
  EXPECT_TRUE(Platform.HandlesWith(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID).empty());
}

}  // namespace
