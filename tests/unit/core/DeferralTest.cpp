// The deferral check, the deferred image table behind GetImageInfo, and the pre-lock guard's
// report, called directly with the module state in view. The guard's halt and whole boots are
// integration scenarios (tests/integration/Deferral*Test.cpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Protocol/SmmReadyToLock.h"
#include "Protocol/StatusCode.h"
#include "core/AuthHandlers.h"
#include "core/CoreTestAccess.h"
#include "core/Deferral.h"
#include "core/Globals.h"
#include "host/dxe/DevicePathBuilder.h"
#include "host/dxe/Platform.h"
#include "host/services/EmulatedSmmReadyToLock.h"
#include "host/services/EmulatedStatusCode.h"
#include "support/ChildProcess.h"

namespace {

// Gives each case its own emulated platform and helpers to build, compare and list device paths. A
// case starts before End-of-DXE and crosses into the later phase by calling OnEndOfDxe itself, so
// the order of that call and the CheckDeferral calls decides what is being tested.
class DeferralTest : public ::testing::Test {
 protected:
  // A guard that halts by mistake would spin for good: the watchdog (SIGALRM) ends the
  // process instead, which fails the case.
  void SetUp() override {
    alarm(60);
    gBootServices = Platform.BootServices();
  }
  // Cancels the pending alarm, which would otherwise go off during a later case in the same
  // process.
  void TearDown() override { alarm(0); }

  // A terminated path that stays valid for the whole test.
  const EFI_DEVICE_PATH_PROTOCOL* Path(std::u16string_view File) {
    return static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(
        Platform.Keep(host::DevicePathBuilder().Pci(0, 0x1F).FilePath(File).Build()));
  }
  // A path whose first node's length (2) is below the header: DevicePathSize gives 0.
  const EFI_DEVICE_PATH_PROTOCOL* InvalidPath() {
    const uint8_t Bytes[] = {0x01, 0x01, 0x02, 0x00, 0x7F, 0xFF, 0x04, 0x00};
    return static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Platform.Keep(Bytes));
  }
  // Adds up the node lengths, stored low byte first, until it meets the end node, then adds that
  // node's 4 bytes: a 6-byte node and the end node give 10. The path must be well formed, as the
  // walk has no other bound; a result of InvalidPath() must not be passed in.
  static size_t PathSize(const EFI_DEVICE_PATH_PROTOCOL* P) {
    size_t Offset = 0;
    const auto* Bytes = reinterpret_cast<const uint8_t*>(P);
    while (!(Bytes[Offset] == 0x7F && Bytes[Offset + 1] == 0xFF)) Offset += Bytes[Offset + 2] | Bytes[Offset + 3] << 8;
    return Offset + 4;
  }
  // The sizes are compared first, so memcmp does not read past the end of the shorter path.
  static bool SamePath(const EFI_DEVICE_PATH_PROTOCOL* A, const EFI_DEVICE_PATH_PROTOCOL* B) {
    return PathSize(A) == PathSize(B) && std::memcmp(A, B, PathSize(A)) == 0;
  }

  // What GetImageInfo lists from Start on (Start 0 compacts first), as (path, boot option).
  std::vector<std::pair<EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN>> List(UINTN Start = 0) {
    std::vector<std::pair<EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN>> Out;
    // Index 0 triggers the compaction, so with the default Start the later indexes count over the
    // compacted table. The walk ends at the first EFI_NOT_FOUND.
    for (UINTN Index = Start;; Index++) {
      EFI_DEVICE_PATH_PROTOCOL* ImagePath = nullptr;
      // The outputs start with values a successful call must replace. An output left unwritten
      // would show up as 1 or 99 here, or as a boot option of 7 in the result.
      VOID* Image = reinterpret_cast<VOID*>(1);
      UINTN Size = 99;
      BOOLEAN Boot = 7;
      EFI_STATUS Status = GetImageInfo(&DeferredImageLoadProtocol, Index, &ImagePath, &Image, &Size, &Boot);
      if (Status == EFI_NOT_FOUND) break;
      EXPECT_EQ(Status, EFI_SUCCESS);
      EXPECT_EQ(Image, nullptr);
      EXPECT_EQ(Size, 0u);
      Out.push_back({ImagePath, Boot});
    }
    return Out;
  }

  host::Platform Platform;
};

TEST_F(DeferralTest, BeforeEndOfDxeRefusesAndRecordsEachPathOnce) {
  const auto* A = Path(u"\\a.efi");
  const auto* B = Path(u"\\b.efi");
  // A second buffer with A's bytes: matched by content, not by address.
  const auto* ACopy = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(
      Platform.Keep(std::span(reinterpret_cast<const uint8_t*>(A), PathSize(A))));
  // Four requests cover two distinct paths: the second and fourth match the first row, so they are
  // refused again without adding a row or changing its BootPolicy.
  EXPECT_EQ(CheckDeferral(A, TRUE), EFI_ACCESS_DENIED);
  EXPECT_EQ(CheckDeferral(ACopy, FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(CheckDeferral(B, FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(CheckDeferral(A, FALSE), EFI_ACCESS_DENIED);

  ASSERT_EQ(DeferredImageTable.DeferredCount, 2u);
  const DEFERRED_IMAGE_ROW& First = DeferredImageTable.Rows[0];
  const DEFERRED_IMAGE_ROW& Second = DeferredImageTable.Rows[1];
  EXPECT_TRUE(SamePath(First.ImagePath, A));
  EXPECT_NE(First.ImagePath, A) << "the table keeps its own copy";
  EXPECT_TRUE(Platform.IsLivePool(First.ImagePath));
  EXPECT_EQ(First.BootPolicy, TRUE) << "the first request's BootPolicy is kept";
  EXPECT_EQ(First.Admitted, FALSE);
  EXPECT_TRUE(SamePath(Second.ImagePath, B));
  EXPECT_EQ(Second.BootPolicy, FALSE);
  // Requests refused before End-of-DXE leave this flag alone; it tells of images let through
  // afterwards.
  EXPECT_EQ(ImageAfterEndOfDxe, FALSE);
  // The rows array and the two copies, all boot-services pool.
  EXPECT_EQ(Platform.LiveAllocations(EfiBootServicesData), 3u) << Platform.LeakReport();
}

TEST_F(DeferralTest, AfterEndOfDxePathsPassAndKnownOnesAreMarkedAdmitted) {
  const auto* A = Path(u"\\a.efi");
  const auto* B = Path(u"\\b.efi");
  ASSERT_EQ(CheckDeferral(A, FALSE), EFI_ACCESS_DENIED);
  ASSERT_EQ(CheckDeferral(B, TRUE), EFI_ACCESS_DENIED);
  OnEndOfDxe(nullptr, nullptr);

  // B was recorded with BootPolicy TRUE and is now requested with FALSE. The match marks row 1 as
  // admitted but keeps the recorded TRUE, as checked below.
  EXPECT_EQ(CheckDeferral(B, FALSE), EFI_SUCCESS);
  EXPECT_EQ(ImageAfterEndOfDxe, TRUE);
  EXPECT_EQ(CheckDeferral(Path(u"\\new.efi"), FALSE), EFI_SUCCESS);
  ASSERT_EQ(DeferredImageTable.DeferredCount, 2u) << "nothing is recorded after End-of-DXE";
  EXPECT_EQ(DeferredImageTable.Rows[0].Admitted, FALSE);
  EXPECT_EQ(DeferredImageTable.Rows[1].Admitted, TRUE);
  EXPECT_EQ(DeferredImageTable.Rows[1].BootPolicy, TRUE);
}

// An image without a path, or with one that fails validation, is not firmware either: refused
// before End-of-DXE without a row (nothing could be listed), and after it an image the guard
// remembers, which names no row. Each kind runs in a boot of its own (the flags never reset).
TEST_F(DeferralTest, PathlessAndInvalidPathsAreRefusedUnlistedThenArmTheGuardAndMatchNoRow) {
  struct ROW {
    const char* Name;
    bool Invalid;  // else a null path
  };
  for (const ROW& R : {ROW{"null path", false}, ROW{"path that fails validation", true}}) {
    EXPECT_EQ(test_support::RunInChild([&] {
                const EFI_DEVICE_PATH_PROTOCOL* P = R.Invalid ? InvalidPath() : nullptr;
                const size_t Mark = Platform.AllocationsMade();
                // Empty table, then with two rows: refused, never recorded, nothing allocated.
                if (CheckDeferral(P, TRUE) != EFI_ACCESS_DENIED || DeferredImageTable.DeferredCount != 0 ||
                    Platform.AllocationsMade() != Mark) {
                  return false;
                }
                const auto* A = Path(u"\\a.efi");
                const auto* B = Path(u"\\b.efi");
                if (CheckDeferral(A, FALSE) != EFI_ACCESS_DENIED || CheckDeferral(B, FALSE) != EFI_ACCESS_DENIED) {
                  return false;
                }
                const size_t Rows = Platform.AllocationsMade();
                if (CheckDeferral(P, TRUE) != EFI_ACCESS_DENIED || DeferredImageTable.DeferredCount != 2 ||
                    Platform.AllocationsMade() != Rows || ImageAfterEndOfDxe) {
                  return false;
                }
                OnEndOfDxe(nullptr, nullptr);
                return CheckDeferral(P, FALSE) == EFI_SUCCESS && ImageAfterEndOfDxe &&
                       !DeferredImageTable.Rows[0].Admitted && !DeferredImageTable.Rows[1].Admitted &&
                       DeferredImageTable.DeferredCount == 2;
              }),
              0)
        << R.Name;
  }
  // The control: a valid path of a row marks that row, and only that one.
  const auto* A = Path(u"\\a.efi");
  const auto* B = Path(u"\\b.efi");
  ASSERT_EQ(CheckDeferral(A, FALSE), EFI_ACCESS_DENIED);
  ASSERT_EQ(CheckDeferral(B, FALSE), EFI_ACCESS_DENIED);
  OnEndOfDxe(nullptr, nullptr);
  EXPECT_EQ(CheckDeferral(Path(u"\\b.efi"), FALSE), EFI_SUCCESS);
  EXPECT_EQ(DeferredImageTable.Rows[0].Admitted, FALSE);
  EXPECT_EQ(DeferredImageTable.Rows[1].Admitted, TRUE);
}

TEST_F(DeferralTest, ThePointerGetImageInfoHandedOutMatchesItsRow) {
  ASSERT_EQ(CheckDeferral(Path(u"\\a.efi"), FALSE), EFI_ACCESS_DENIED);
  ASSERT_EQ(CheckDeferral(Path(u"\\b.efi"), FALSE), EFI_ACCESS_DENIED);
  auto Listed = List();
  ASSERT_EQ(Listed.size(), 2u);
  // The listed pointer is handed back as a request path, as a caller retrying a deferred image
  // would do. It must match its existing row both before and after End-of-DXE, not add a third
  // one.
  EXPECT_EQ(CheckDeferral(Listed[1].first, FALSE), EFI_ACCESS_DENIED);
  OnEndOfDxe(nullptr, nullptr);
  EXPECT_EQ(CheckDeferral(Listed[1].first, FALSE), EFI_SUCCESS);
  EXPECT_EQ(DeferredImageTable.Rows[1].Admitted, TRUE);
  EXPECT_EQ(DeferredImageTable.DeferredCount, 2u);
}

// Even the very pointer of a row names it no more once it fails validation: a caller that broke
// the copy it was handed (its first node's length made 2) matches no row, in either phase.
TEST_F(DeferralTest, AHandedOutPointerThatNoLongerValidatesMatchesNoRow) {
  ASSERT_EQ(CheckDeferral(Path(u"\\a.efi"), FALSE), EFI_ACCESS_DENIED);
  ASSERT_EQ(CheckDeferral(Path(u"\\b.efi"), FALSE), EFI_ACCESS_DENIED);
  auto Listed = List();
  ASSERT_EQ(Listed.size(), 2u);
  auto* Broken = reinterpret_cast<uint8_t*>(Listed[0].first);
  const uint8_t Length = Broken[2];
  Broken[2] = 2;
  const size_t Mark = Platform.AllocationsMade();
  EXPECT_EQ(CheckDeferral(Listed[0].first, FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(Platform.AllocationsMade(), Mark) << "not recorded either";
  OnEndOfDxe(nullptr, nullptr);
  EXPECT_EQ(CheckDeferral(Listed[0].first, FALSE), EFI_SUCCESS);
  EXPECT_EQ(DeferredImageTable.Rows[0].Admitted, FALSE);
  Broken[2] = Length;
  EXPECT_EQ(CheckDeferral(Listed[0].first, FALSE), EFI_SUCCESS);
  EXPECT_EQ(DeferredImageTable.Rows[0].Admitted, TRUE) << "the control: whole again, it names its row";
  EXPECT_EQ(DeferredImageTable.Rows[1].Admitted, FALSE);
}

// Growth is the first allocation of a recording, the path copy the second.
TEST_F(DeferralTest, AllocationFailureWhileRecordingRefusesAndKeepsTheTable) {
  const auto* A = Path(u"\\a.efi");
  const auto* B = Path(u"\\b.efi");
  const auto* C = Path(u"\\c.efi");
  ASSERT_EQ(CheckDeferral(A, TRUE), EFI_ACCESS_DENIED);
  const DEFERRED_IMAGE_ROW* RowsBefore = DeferredImageTable.Rows;
  // Taken after A's rows array and path copy exist, so the check below sees just what the failed
  // attempt for B leaves allocated.
  const size_t Mark = Platform.AllocationsMade();

  Platform.FailAllocation(1);
  EXPECT_EQ(CheckDeferral(B, FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(DeferredImageTable.DeferredCount, 1u);
  EXPECT_EQ(DeferredImageTable.Rows, RowsBefore) << "a failed growth keeps the old array";
  EXPECT_EQ(Platform.LiveBuffersSince(Mark).size(), 0u) << Platform.LeakReportSince(Mark);

  // This time the array growth succeeds and the path copy fails. The count must stay at 1 and row
  // 0 must survive the move into the larger array.
  Platform.FailAllocation(2);
  EXPECT_EQ(CheckDeferral(B, FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(DeferredImageTable.DeferredCount, 1u);
  EXPECT_TRUE(SamePath(DeferredImageTable.Rows[0].ImagePath, A));
  EXPECT_EQ(DeferredImageTable.Rows[0].BootPolicy, TRUE);
  // Replacing the rows array must not free a buffer twice or free one that did not come from the
  // pool.
  EXPECT_EQ(Platform.FreeErrors(), 0u);

  // Both refused paths are recorded once memory is there again, behind the first.
  EXPECT_EQ(CheckDeferral(B, FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(CheckDeferral(C, TRUE), EFI_ACCESS_DENIED);
  auto Listed = List();
  ASSERT_EQ(Listed.size(), 3u);
  EXPECT_TRUE(SamePath(Listed[0].first, A));
  EXPECT_TRUE(SamePath(Listed[1].first, B));
  EXPECT_TRUE(SamePath(Listed[2].first, C));
  EXPECT_EQ(Listed[2].second, TRUE);
  // One live rows array and three copies: the array a failed copy left behind was replaced.
  EXPECT_EQ(Platform.LiveAllocations(EfiBootServicesData), 4u) << Platform.LeakReport();
}

TEST_F(DeferralTest, IndexZeroCompactsAdmittedRowsAndKeepsTheOrder) {
  std::vector<const EFI_DEVICE_PATH_PROTOCOL*> Paths;
  for (const char16_t* Name : {u"\\0.efi", u"\\1.efi", u"\\2.efi", u"\\3.efi", u"\\4.efi"}) {
    Paths.push_back(Path(Name));
    // The size is read after the push, so it runs from 1 to 5 and BootPolicy is TRUE for files 1
    // and 3. The mixed values show later whether a row keeps its own flag when it moves.
    ASSERT_EQ(CheckDeferral(Paths.back(), Paths.size() % 2 == 0), EFI_ACCESS_DENIED);
  }
  OnEndOfDxe(nullptr, nullptr);
  // Admits rows 0 and 3, one at the front and one in the middle, so compaction has to close two
  // separate gaps.
  ASSERT_EQ(CheckDeferral(Paths[0], FALSE), EFI_SUCCESS);
  ASSERT_EQ(CheckDeferral(Paths[3], FALSE), EFI_SUCCESS);

  // Any other index leaves admitted rows in place.
  auto FromOne = List(1);
  // Indexes 1 to 4 give four entries, and the admitted row 3 is still among them at position 2.
  ASSERT_EQ(FromOne.size(), 4u);
  EXPECT_TRUE(SamePath(FromOne[2].first, Paths[3]));
  EXPECT_EQ(DeferredImageTable.DeferredCount, 5u);

  auto Listed = List();
  // Starting at index 0 drops rows 0 and 3 and moves files 1, 2 and 4 to rows 0, 1 and 2 with
  // their BootPolicy.
  ASSERT_EQ(Listed.size(), 3u);
  EXPECT_TRUE(SamePath(Listed[0].first, Paths[1]));
  EXPECT_EQ(Listed[0].second, TRUE);
  EXPECT_TRUE(SamePath(Listed[1].first, Paths[2]));
  EXPECT_EQ(Listed[1].second, FALSE);
  EXPECT_TRUE(SamePath(Listed[2].first, Paths[4]));
  EXPECT_EQ(DeferredImageTable.DeferredCount, 3u);
  // The dropped rows' copies stay allocated: a caller may still hold them.
  EXPECT_TRUE(Platform.IsLivePool(FromOne[2].first));
}

TEST_F(DeferralTest, NullArgumentsAreRefusedBeforeCompaction) {
  ASSERT_EQ(CheckDeferral(Path(u"\\a.efi"), FALSE), EFI_ACCESS_DENIED);
  ASSERT_EQ(CheckDeferral(Path(u"\\b.efi"), FALSE), EFI_ACCESS_DENIED);
  OnEndOfDxe(nullptr, nullptr);
  // Row 0 is now admitted, so a compaction would lower the count from 2 to 1. That makes the
  // unchanged count in the loop a real proof that none took place.
  ASSERT_EQ(CheckDeferral(Path(u"\\a.efi"), FALSE), EFI_SUCCESS);

  EFI_DEVICE_PATH_PROTOCOL* P = nullptr;
  VOID* Image = nullptr;
  UINTN Size = 0;
  BOOLEAN Boot = FALSE;
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This = &DeferredImageLoadProtocol;
  struct Row {
    const char* Name;
    EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This;
    EFI_DEVICE_PATH_PROTOCOL** Path;
    VOID** Image;
    UINTN* Size;
    BOOLEAN* Boot;
  };
  const Row Rows[] = {
      {"null This", nullptr, &P, &Image, &Size, &Boot},       {"null path", This, nullptr, &Image, &Size, &Boot},
      {"null image", This, &P, nullptr, &Size, &Boot},        {"null size", This, &P, &Image, nullptr, &Boot},
      {"null boot option", This, &P, &Image, &Size, nullptr},
  };
  for (const Row& R : Rows) {
    // The values are set again for each row so that a write made by one refused call cannot hide
    // in the next.
    P = nullptr;
    Image = reinterpret_cast<VOID*>(1);
    Size = 99;
    Boot = 7;
    EXPECT_EQ(GetImageInfo(R.This, 0, R.Path, R.Image, R.Size, R.Boot), EFI_INVALID_PARAMETER) << R.Name;
    EXPECT_EQ(DeferredImageTable.DeferredCount, 2u) << R.Name << ": no compaction";
    EXPECT_EQ(DeferredImageTable.Rows[0].Admitted, TRUE) << R.Name;
    EXPECT_EQ(P, nullptr) << R.Name << ": no output is written";
    EXPECT_EQ(Image, reinterpret_cast<VOID*>(1)) << R.Name;
    EXPECT_EQ(Size, 99u) << R.Name;
    EXPECT_EQ(Boot, 7) << R.Name;
  }
  Image = nullptr;
  Size = 0;
  Boot = FALSE;
  // A full listing with valid arguments does compact: A goes and B moves to row 0, which puts
  // index 1 just past the end.
  EXPECT_EQ(List().size(), 1u);
  EXPECT_EQ(GetImageInfo(This, 1, &P, &Image, &Size, &Boot), EFI_NOT_FOUND);
  // The largest index must be refused as well. A bound check that added 1 to it would wrap to 0
  // and accept it.
  EXPECT_EQ(GetImageInfo(This, ~UINTN{0}, &P, &Image, &Size, &Boot), EFI_NOT_FOUND);
}

TEST_F(DeferralTest, ReportLooksUpTheStatusCodeProtocolUntilItIsFoundThenKeepsIt) {
  EXPECT_EQ(ReportIllegalSoftwareState(), EFI_UNSUPPORTED);
  EXPECT_EQ(Platform.CallCount("LocateProtocol"), 1u);

  host::EmulatedStatusCode StatusCode(Platform);
  StatusCode.SetAnswer(EFI_DEVICE_ERROR);
  EXPECT_EQ(ReportIllegalSoftwareState(), EFI_DEVICE_ERROR) << "the service's answer is passed on";
  EXPECT_EQ(ReportIllegalSoftwareState(), EFI_DEVICE_ERROR);
  EXPECT_EQ(Platform.CallCount("LocateProtocol"), 2u) << "found once, then cached";

  ASSERT_EQ(StatusCode.Reports().size(), 2u);
  const host::STATUS_CODE_REPORT& Report = StatusCode.Reports()[0];
  EXPECT_EQ(Report.Type, 0x90000002u);
  EXPECT_EQ(Report.Value, 0x03050007u);
  EXPECT_EQ(Report.Instance, 0u);
  ASSERT_TRUE(Report.HasCallerId);
  EXPECT_EQ(host::GuidToString(Report.CallerId), "F80697E9-7FD6-4665-8646-88E33EF71DFC");
  EXPECT_FALSE(Report.HasData);
}

TEST_F(DeferralTest, ReportWithoutBootServicesIsUnsupported) {
  gBootServices = nullptr;
  EXPECT_EQ(ReportIllegalSoftwareState(), EFI_UNSUPPORTED);
  // The table pointer is restored so that the next check gets past the null test and reaches the
  // missing LocateProtocol entry instead.
  gBootServices = Platform.BootServices();
  Platform.BootServices()->LocateProtocol = nullptr;
  EXPECT_EQ(ReportIllegalSoftwareState(), EFI_UNSUPPORTED);
}

// Nothing resets this counter, so the case that reads it relies on being its sole user and
// compares running totals.
int gHandlerCalls = 0;
EFI_STATUS EFIAPI CountingHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, BOOLEAN) {
  gHandlerCalls++;
  return EFI_SUCCESS;
}

TEST_F(DeferralTest, FileAuthenticationDefersBeforeAnyHandlerRuns) {
  RegisterAuthHandler(CountingHandler, OP_VERIFY_IMAGE | OP_CONNECT_POLICY);
  const auto* A = Path(u"\\a.efi");
  uint8_t Image[16] = {'M', 'Z'};
  EXPECT_EQ(FileAuthentication(&Security2ArchProtocol, A, Image, sizeof(Image), TRUE), EFI_ACCESS_DENIED);
  EXPECT_EQ(gHandlerCalls, 0);
  ASSERT_EQ(DeferredImageTable.DeferredCount, 1u);
  EXPECT_EQ(DeferredImageTable.Rows[0].BootPolicy, TRUE);
  // A path-only request is not deferred.
  EXPECT_EQ(FileAuthentication(&Security2ArchProtocol, A, nullptr, 0, FALSE), EFI_SUCCESS);
  EXPECT_EQ(gHandlerCalls, 1);
  // An image without a path has no origin: deferred like any other, with nothing to list.
  EXPECT_EQ(FileAuthentication(&Security2ArchProtocol, nullptr, Image, sizeof(Image), FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(gHandlerCalls, 1);
  EXPECT_EQ(DeferredImageTable.DeferredCount, 1u);

  OnEndOfDxe(nullptr, nullptr);
  EXPECT_EQ(FileAuthentication(&Security2ArchProtocol, nullptr, Image, sizeof(Image), FALSE), EFI_SUCCESS);
  EXPECT_EQ(gHandlerCalls, 2);
  EXPECT_EQ(ImageAfterEndOfDxe, TRUE) << "a pathless image after End-of-DXE is one the guard remembers";
  EXPECT_EQ(FileAuthentication(&Security2ArchProtocol, A, Image, sizeof(Image), FALSE), EFI_SUCCESS);
  EXPECT_EQ(gHandlerCalls, 3);
  EXPECT_EQ(DeferredImageTable.Rows[0].Admitted, TRUE);
}

// The guard's events: those whose notify function is the guard's.
std::vector<host::Platform::EventInfo> GuardEvents(const host::Platform& Platform) {
  std::vector<host::Platform::EventInfo> Out;
  for (const host::Platform::EventInfo& Info : Platform.Events()) {
    if (Info.NotifyFunction == OnSmmReadyToLock) Out.push_back(Info);
  }
  return Out;
}

TEST_F(DeferralTest, GuardWaitsForTheProtocolThenClosesWithoutAnImageAfterEndOfDxe) {
  host::EmulatedStatusCode StatusCode(Platform);
  ArmPreLockGuard();
  ASSERT_EQ(GuardEvents(Platform).size(), 1u);
  const host::Platform::EventInfo Armed = GuardEvents(Platform)[0];
  const EFI_EVENT Event = Armed.Event;
  EXPECT_EQ(Armed.Type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(Armed.NotifyTpl, TPL_CALLBACK);
  EXPECT_EQ(Armed.NotifyContext, nullptr);
  EXPECT_EQ(Armed.NotifyProtocols, std::vector<EFI_GUID>{EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID});
  EXPECT_EQ(Armed.NotifyCount, 1u) << "signalled once as it is armed";
  EXPECT_FALSE(Platform.Event(Event).Closed) << "no protocol yet: stays armed";

  ASSERT_EQ(CheckDeferral(Path(u"\\a.efi"), FALSE), EFI_ACCESS_DENIED) << "before End-of-DXE: not a late image";
  OnEndOfDxe(nullptr, nullptr);
  host::InstallSmmReadyToLock(Platform);
  EXPECT_EQ(Platform.Event(Event).NotifyCount, 2u);
  EXPECT_TRUE(Platform.Event(Event).Closed);
  EXPECT_TRUE(StatusCode.Reports().empty());

  // Past the guard an image after End-of-DXE stops nothing.
  const size_t Lookups = Platform.CallCount("LocateProtocol");
  EXPECT_EQ(CheckDeferral(Path(u"\\a.efi"), FALSE), EFI_SUCCESS);
  EXPECT_EQ(Platform.CallCount("LocateProtocol"), Lookups) << "an armed guard leaves the request alone";
  host::InstallSmmReadyToLock(Platform);
  EXPECT_EQ(Platform.Event(Event).NotifyCount, 2u);
  EXPECT_TRUE(StatusCode.Reports().empty());
}

// A guard whose event or registration fails cannot halt at the lock: from End-of-DXE until a
// request finds the lock protocol installed, every image that is not firmware is refused and
// changes nothing; from then on it passes as past a closed guard. Each fault runs in a boot of
// its own; the armed guard beside them lets the same requests through.
TEST_F(DeferralTest, AnUnarmedGuardRefusesAfterEndOfDxeUntilTheLockIsThere) {
  struct ROW {
    const char* Name;
    const char* Service;  // null: no fault, the control
    EFI_STATUS Status;
    size_t Registrations;  // RegisterProtocolNotify calls the arming makes
    size_t Signals;        // SignalEvent calls: only an armed guard's event is signalled
  };
  const ROW Rows[] = {
      {"CreateEvent fails", "CreateEvent", EFI_OUT_OF_RESOURCES, 0, 0},
      {"CreateEvent fails otherwise", "CreateEvent", EFI_INVALID_PARAMETER, 0, 0},
      {"CreateEvent answers success without an event", "CreateEvent", EFI_SUCCESS, 0, 0},
      {"RegisterProtocolNotify fails", "RegisterProtocolNotify", EFI_OUT_OF_RESOURCES, 1, 0},
      {"RegisterProtocolNotify fails otherwise", "RegisterProtocolNotify", EFI_INVALID_PARAMETER, 1, 0},
      {"armed", nullptr, EFI_SUCCESS, 1, 1},
  };
  for (const ROW& R : Rows) {
    EXPECT_EQ(
        test_support::RunInChild([&] {
          host::EmulatedStatusCode StatusCode(Platform);
          if (R.Service != nullptr) Platform.FailServiceCall(R.Service, 1, R.Status);
          ArmPreLockGuard();
          if (Platform.CallCount("RegisterProtocolNotify") != R.Registrations) return false;
          if (Platform.CallCount("SignalEvent") != R.Signals) return false;
          const std::vector<host::Platform::EventInfo> Guard = GuardEvents(Platform);
          if (R.Service == nullptr) {
            // The control: armed, late images pass and are remembered.
            if (Guard.size() != 1 || Guard[0].Closed) return false;
            OnEndOfDxe(nullptr, nullptr);
            return CheckDeferral(Path(u"\\a.efi"), FALSE) == EFI_SUCCESS && ImageAfterEndOfDxe;
          }
          // Nothing waits for the lock: an event made without a registration is closed.
          for (const host::Platform::EventInfo& Info : Guard) {
            if (!Info.Closed) return false;
          }
          const auto* A = Path(u"\\a.efi");
          if (CheckDeferral(A, TRUE) != EFI_ACCESS_DENIED) return false;
          if (Platform.CallCount("LocateProtocol") != 0) return false;  // before End-of-DXE: deferral
          OnEndOfDxe(nullptr, nullptr);
          for (const EFI_DEVICE_PATH_PROTOCOL* P :
               {A, Path(u"\\b.efi"), static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(nullptr)}) {
            if (CheckDeferral(P, FALSE) != EFI_ACCESS_DENIED) return false;
          }
          if (ImageAfterEndOfDxe || DeferredImageTable.Rows[0].Admitted || DeferredImageTable.DeferredCount != 1) {
            return false;
          }
          if (Platform.CallCount("LocateProtocol") != 3) return false;  // each request looks
          // The lock: no halt, no report; the next request finds it and passes, once for all.
          host::InstallSmmReadyToLock(Platform);
          if (!StatusCode.Reports().empty()) return false;
          if (CheckDeferral(A, FALSE) != EFI_SUCCESS || !DeferredImageTable.Rows[0].Admitted) return false;
          const size_t Lookups = Platform.CallCount("LocateProtocol");
          return CheckDeferral(nullptr, FALSE) == EFI_SUCCESS && Platform.CallCount("LocateProtocol") == Lookups;
        }),
        0)
        << R.Name;
  }
}

}  // namespace
