/*
 * Checks the handles ForEachFirmwareVolume visits, the status it returns and the release of its
 * buffer. The callback reaches its Visits record through the context pointer, and each walk gets a
 * fresh record because the visit count is the size of Seen.
 */
#include <vector>

#include "OriginTestSupport.h"
#include "origin/VolumeHandles.h"

namespace origintest {
namespace {

struct Visits {
  std::vector<EFI_HANDLE> Seen;
  size_t StopAt;  // visit number that asks to stop; 0 for none
  static bool Visit(EFI_HANDLE Volume, VOID* Context) {
    auto* Self = static_cast<Visits*>(Context);
    Self->Seen.push_back(Volume);
    // The size is at least 1 after the push, so StopAt 0 never matches; with StopAt 2 the second
    // visit returns true.
    return Self->Seen.size() == Self->StopAt;
  }
};

class VolumeHandlesTest : public OriginTest {};

TEST_F(VolumeHandlesTest, VisitsInHandleOrderStopsWhenAskedAndAlwaysFreesTheBuffer) {
  Attach();
  std::vector<EFI_HANDLE> Installed;
  for (uint32_t N = 1; N <= 3; N++) {
    host::FirmwareVolume& V = AddVolume(Name(N));
    V.Install();
    Installed.push_back(V.Handle());
  }
  AddVolume(Name(9));  // a block protocol and a path, but no FV2: not visited

  Visits All{{}, 0};
  EXPECT_EQ(ForEachFirmwareVolume(Visits::Visit, &All), EFI_NOT_FOUND) << "no visit stopped the walk";
  EXPECT_EQ(All.Seen, Installed);
  Visits Second{{}, 2};
  EXPECT_EQ(ForEachFirmwareVolume(Visits::Visit, &Second), EFI_SUCCESS);
  EXPECT_EQ(Second.Seen, std::vector<EFI_HANDLE>(Installed.begin(), Installed.begin() + 2));
  EXPECT_EQ(Platform.LiveAllocations(), 0u) << Platform.LeakReport();

  // The buffer cannot be had: LocateHandleBuffer's own status, nothing visited.
  Platform.FailAllocation(1);
  Visits None{{}, 0};
  EXPECT_EQ(ForEachFirmwareVolume(Visits::Visit, &None), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(None.Seen.empty());
  EXPECT_EQ(Platform.LiveAllocations(), 0u);
  EXPECT_EQ(Platform.FreeErrors(), 0u);
  // One free each for the full and the stopped walk; the failed one adds none.
  EXPECT_EQ(Platform.CallCount("FreePool"), 2u);
}

TEST_F(VolumeHandlesTest, NoVolumeIsLocateHandleBuffersNotFound) {
  Attach();
  Visits None{{}, 0};
  // A full walk that nobody stops returns this status too, so the FreePool count below tells the
  // cases apart.
  EXPECT_EQ(ForEachFirmwareVolume(Visits::Visit, &None), EFI_NOT_FOUND);
  EXPECT_TRUE(None.Seen.empty());
  EXPECT_EQ(Platform.CallCount("FreePool"), 0u) << "nothing was handed out";
}

}  // namespace
}  // namespace origintest
