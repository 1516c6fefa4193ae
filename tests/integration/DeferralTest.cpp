// Deferral of images that are not platform firmware, through the phases of a boot: refused and
// listed before End-of-DXE, admitted afterwards, and the pre-lock guard letting boot go on when
// no such image came after End-of-DXE.
#include "host/services/EmulatedSmmReadyToLock.h"
#include "host/services/EmulatedStatusCode.h"
#include "integration/DeferralScenario.h"

namespace {

class Deferral : public DeferralScenario {};

TEST_F(Deferral, BeforeEndOfDxeImagesAreRefusedAndListedOncePerPath) {
  Start();
  const auto* A = Path(u"\\a.efi");
  const auto* B = Path(u"\\b.efi");
  EXPECT_EQ(Present(A, TRUE), EFI_ACCESS_DENIED);
  EXPECT_EQ(Present(Keep(Bytes(A)), FALSE), EFI_ACCESS_DENIED) << "the same path in another buffer";
  EXPECT_EQ(Present(B, FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(Present(A, FALSE), EFI_ACCESS_DENIED);

  std::vector<LISTED> Listed = List();
  ASSERT_EQ(Listed.size(), 2u);
  EXPECT_EQ(Listed[0].Path, Bytes(A));
  EXPECT_EQ(Listed[0].BootOption, TRUE) << "the BootPolicy of the first request is kept";
  EXPECT_NE(Listed[0].Pointer, A) << "the driver lists its own copy";
  EXPECT_TRUE(Platform.IsLivePool(Listed[0].Pointer));
  EXPECT_EQ(Listed[1].Path, Bytes(B));
  EXPECT_EQ(Listed[1].BootOption, FALSE);

  // Requests without a buffer and state requests are not deferred.
  EXPECT_EQ(Security2->FileAuthentication(Security2, Path(u"\\c.efi"), nullptr, 0, FALSE), EFI_SUCCESS);
  auto* Security = static_cast<EFI_SECURITY_ARCH_PROTOCOL*>(Platform.LocateProtocol(EFI_SECURITY_ARCH_PROTOCOL_GUID));
  ASSERT_NE(Security, nullptr);
  EXPECT_EQ(Security->FileAuthenticationState(Security, 0, Path(u"\\d.efi")), EFI_SUCCESS);
  EXPECT_EQ(List().size(), 2u);
}

TEST_F(Deferral, AfterEndOfDxeImagesPassAndIndexZeroDropsTheAdmittedOnes) {
  Start();
  const auto* A = Path(u"\\a.efi");
  const auto* B = Path(u"\\b.efi");
  const auto* C = Path(u"\\c.efi");
  const auto* D = Path(u"\\d.efi");
  for (const auto* P : {A, B, C, D}) ASSERT_EQ(Present(P, P == C), EFI_ACCESS_DENIED);
  EndOfDxe();

  EXPECT_EQ(Present(B), EFI_SUCCESS);
  EXPECT_EQ(Present(D), EFI_SUCCESS);
  EXPECT_EQ(Present(Path(u"\\new.efi")), EFI_SUCCESS) << "after End-of-DXE nothing is recorded";

  // Any index but 0 still sees the admitted rows in place.
  LISTED Row;
  ASSERT_EQ(Info(1, Row), EFI_SUCCESS);
  EXPECT_EQ(Row.Path, Bytes(B));
  ASSERT_EQ(Info(3, Row), EFI_SUCCESS);
  EXPECT_EQ(Row.Path, Bytes(D));
  EXPECT_EQ(Info(4, Row), EFI_NOT_FOUND);

  std::vector<LISTED> Listed = List();
  ASSERT_EQ(Listed.size(), 2u);
  EXPECT_EQ(Listed[0].Path, Bytes(A));
  EXPECT_EQ(Listed[1].Path, Bytes(C));
  EXPECT_EQ(Listed[1].BootOption, TRUE);
  EXPECT_EQ(Info(2, Row), EFI_NOT_FOUND);
  EXPECT_EQ(Info(~UINTN{0}, Row), EFI_NOT_FOUND);
}

TEST_F(Deferral, NullArgumentsAreRefusedAndChangeNothing) {
  Start();
  ASSERT_EQ(Present(Path(u"\\a.efi")), EFI_ACCESS_DENIED);
  ASSERT_EQ(Present(Path(u"\\b.efi")), EFI_ACCESS_DENIED);
  EndOfDxe();
  ASSERT_EQ(Present(Path(u"\\a.efi")), EFI_SUCCESS);

  EFI_DEVICE_PATH_PROTOCOL* P = nullptr;
  VOID* Buffer = nullptr;
  UINTN Size = 0;
  BOOLEAN Boot = FALSE;
  struct ROW {
    const char* Name;
    EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This;
    EFI_DEVICE_PATH_PROTOCOL** Path;
    VOID** Image;
    UINTN* Size;
    BOOLEAN* Boot;
  };
  const ROW Rows[] = {
      {"null This", nullptr, &P, &Buffer, &Size, &Boot},
      {"null path", Deferred, nullptr, &Buffer, &Size, &Boot},
      {"null image", Deferred, &P, nullptr, &Size, &Boot},
      {"null size", Deferred, &P, &Buffer, nullptr, &Boot},
      {"null boot option", Deferred, &P, &Buffer, &Size, nullptr},
  };
  for (const ROW& R : Rows) {
    EXPECT_EQ(Deferred->GetImageInfo(R.This, 0, R.Path, R.Image, R.Size, R.Boot), EFI_INVALID_PARAMETER) << R.Name;
    EXPECT_EQ(P, nullptr) << R.Name;
  }
  // No call above compacted: the admitted row still sits at index 0 for index 1's reader.
  LISTED Row;
  ASSERT_EQ(Info(1, Row), EFI_SUCCESS);
  EXPECT_EQ(Row.Path, Bytes(Path(u"\\b.efi")));
  EXPECT_EQ(ListedPaths(), std::vector<std::vector<uint8_t>>{Bytes(Path(u"\\b.efi"))});
}

// An image without a path is not firmware: refused before End-of-DXE, with nothing to list, and
// after it passed like any other (DeferralHalt shows it halting at the lock). The control, an
// image with a path, is refused and listed.
TEST_F(Deferral, NullPathIsRefusedUnlistedBeforeEndOfDxeAndPassesAfter) {
  host::EmulatedStatusCode StatusCode(Platform);
  Start();
  const size_t Mark = Platform.AllocationsMade();
  EXPECT_EQ(Present(nullptr, TRUE), EFI_ACCESS_DENIED);
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(Platform.AllocationsMade(), Mark) << "nothing recorded";
  const auto* A = Path(u"\\a.efi");
  EXPECT_EQ(Present(A), EFI_ACCESS_DENIED);
  EXPECT_EQ(Present(nullptr), EFI_ACCESS_DENIED);
  EXPECT_EQ(ListedPaths(), std::vector<std::vector<uint8_t>>{Bytes(A)});
  EndOfDxe();
  EXPECT_EQ(Present(nullptr), EFI_SUCCESS);
  EXPECT_EQ(ListedPaths(), std::vector<std::vector<uint8_t>>{Bytes(A)}) << "no row is taken as admitted";
  EXPECT_TRUE(StatusCode.Reports().empty());
}

// A path that fails validation names no row: before End-of-DXE it is refused and not listed,
// afterwards it passes without taking any row as admitted. The control: the same path with a
// valid first node, recorded before End-of-DXE and marked admitted after it.
TEST_F(Deferral, InvalidPathMatchesNoRow) {
  Start();
  // Length 2 in the first node: the path fails validation.
  const auto* Invalid = Keep({0x01, 0x01, 0x02, 0x00, 0x7F, 0xFF, 0x04, 0x00});
  const auto* Valid = Keep({0x01, 0x01, 0x06, 0x00, 0x00, 0x1F, 0x7F, 0xFF, 0x04, 0x00});
  EXPECT_EQ(Present(Invalid), EFI_ACCESS_DENIED);
  EXPECT_TRUE(List().empty()) << "refused, and nothing to list";

  const auto* A = Path(u"\\a.efi");
  const auto* B = Path(u"\\b.efi");
  ASSERT_EQ(Present(A), EFI_ACCESS_DENIED);
  ASSERT_EQ(Present(B), EFI_ACCESS_DENIED);
  const size_t Mark = Platform.AllocationsMade();
  EXPECT_EQ(Present(Invalid, TRUE), EFI_ACCESS_DENIED);
  EXPECT_EQ(Platform.AllocationsMade(), Mark);
  EXPECT_EQ(ListedPaths(), (std::vector<std::vector<uint8_t>>{Bytes(A), Bytes(B)}));
  EXPECT_EQ(Present(Valid), EFI_ACCESS_DENIED);
  EXPECT_EQ(ListedPaths(), (std::vector<std::vector<uint8_t>>{Bytes(A), Bytes(B), Bytes(Valid)}));

  EndOfDxe();
  EXPECT_EQ(Present(Invalid), EFI_SUCCESS);
  EXPECT_EQ(ListedPaths(), (std::vector<std::vector<uint8_t>>{Bytes(A), Bytes(B), Bytes(Valid)}))
      << "no row was taken as admitted";
  EXPECT_EQ(Present(Keep(Bytes(Valid))), EFI_SUCCESS);
  EXPECT_EQ(ListedPaths(), (std::vector<std::vector<uint8_t>>{Bytes(A), Bytes(B)}));
}

TEST_F(Deferral, AllocationFailureWhileRecordingRefusesAndLeavesTheListIntact) {
  Start();
  const auto* A = Path(u"\\a.efi");
  const auto* B = Path(u"\\b.efi");
  ASSERT_EQ(Present(A, TRUE), EFI_ACCESS_DENIED);
  const size_t Mark = Platform.AllocationsMade();
  struct ROW {
    const char* Name;
    size_t Nth;  // growing the table is the first allocation, copying the path the second
  };
  for (const ROW& R : {ROW{"growth", 1}, ROW{"copy", 2}}) {
    Platform.FailAllocation(R.Nth);
    EXPECT_EQ(Present(B), EFI_ACCESS_DENIED) << R.Name;
    Platform.ClearAllocationFaults();
    std::vector<LISTED> Listed = List();
    ASSERT_EQ(Listed.size(), 1u) << R.Name;
    EXPECT_EQ(Listed[0].Path, Bytes(A)) << R.Name;
    EXPECT_EQ(Listed[0].BootOption, TRUE) << R.Name;
  }
  EXPECT_EQ(Platform.FreeErrors(), 0u);
  // At most the grown array a failed copy left behind is new since the mark.
  EXPECT_LE(Platform.LiveBuffersSince(Mark).size(), 1u) << Platform.LeakReportSince(Mark);

  EXPECT_EQ(Present(B), EFI_ACCESS_DENIED);
  EXPECT_EQ(ListedPaths(), (std::vector<std::vector<uint8_t>>{Bytes(A), Bytes(B)}));
}

TEST_F(Deferral, GuardClosesAndBootGoesOnWithoutAnImageAfterEndOfDxe) {
  host::EmulatedStatusCode StatusCode(Platform);
  Start();
  EFI_EVENT Guard = GuardEvent();
  ASSERT_NE(Guard, nullptr) << "armed at start-up";
  EXPECT_EQ(Platform.Event(Guard).NotifyCount, 1u) << "signalled once at registration";
  EXPECT_FALSE(Platform.Event(Guard).Closed);

  ASSERT_EQ(Present(Path(u"\\a.efi")), EFI_ACCESS_DENIED) << "before End-of-DXE it does not count";
  EndOfDxe();
  host::InstallSmmReadyToLock(Platform);
  EXPECT_TRUE(Platform.Event(Guard).Closed);
  EXPECT_EQ(Platform.Event(Guard).NotifyCount, 2u);
  EXPECT_TRUE(StatusCode.Reports().empty());

  // Past the guard, a late image and another ready-to-lock stop nothing.
  EXPECT_EQ(Present(Path(u"\\a.efi")), EFI_SUCCESS);
  host::InstallSmmReadyToLock(Platform);
  EXPECT_EQ(Platform.Event(Guard).NotifyCount, 2u);
  EXPECT_TRUE(StatusCode.Reports().empty());
  EXPECT_TRUE(List().empty()) << "the admitted row is dropped";
}

TEST_F(Deferral, ReadyToLockInstalledBeforeStartClosesTheGuardDuringStartup) {
  host::EmulatedStatusCode StatusCode(Platform);
  host::InstallSmmReadyToLock(Platform);
  Start();
  EXPECT_EQ(GuardEvent(), nullptr) << "no event waits for ready-to-lock any more";
  EXPECT_EQ(Platform.CallCount("CloseEvent"), 1u);
  size_t ClosedOnce = 0;
  for (const host::Platform::EventInfo& Info : Platform.Events()) {
    if (Info.Closed) {
      ClosedOnce++;
      EXPECT_EQ(Info.NotifyCount, 1u);
      EXPECT_FALSE(Info.HasGroup);
    }
  }
  EXPECT_EQ(ClosedOnce, 1u);

  // Deferral itself is unchanged by the closed guard, and nothing halts.
  EXPECT_EQ(Present(Path(u"\\a.efi")), EFI_ACCESS_DENIED);
  EndOfDxe();
  EXPECT_EQ(Present(Path(u"\\a.efi")), EFI_SUCCESS);
  host::InstallSmmReadyToLock(Platform);
  EXPECT_TRUE(StatusCode.Reports().empty());
}

}  // namespace
