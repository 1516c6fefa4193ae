#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "host/services/EmulatedSmmReadyToLock.h"
#include "host/services/EmulatedStatusCode.h"

namespace {

TEST(EmulatedStatusCode, RecordsEveryReportWithItsDataAndAnswersAsSet) {
  host::Platform Platform;
  host::EmulatedStatusCode Service(Platform);
  EXPECT_EQ(Platform.LocateProtocol(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID), Service.Interface());
  std::vector<uint32_t> Seen;
  Service.SetObserver([&](const host::STATUS_CODE_REPORT& Report) { Seen.push_back(Report.Value); });

  // Extended data: the 20-byte header and three bytes after it.
  struct {
    EFI_STATUS_CODE_DATA Header;
    uint8_t Payload[3];
  } Data{{sizeof(EFI_STATUS_CODE_DATA), 3, {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}}, {0xAA, 0xBB, 0xCC}};
  const EFI_GUID Caller = {0x11, 0x22, 0x33, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};
  EFI_STATUS_CODE_RUNTIME_PROTOCOL* Protocol = Service.Interface();
  EXPECT_EQ(Protocol->ReportStatusCode(EFI_PROGRESS_CODE, 0x01020304, 7, &Caller, &Data.Header), EFI_SUCCESS);
  Service.SetAnswer(EFI_DEVICE_ERROR);
  EXPECT_EQ(Protocol->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, 5, 0, nullptr, nullptr), EFI_DEVICE_ERROR);

  ASSERT_EQ(Service.Reports().size(), 2u);
  const host::STATUS_CODE_REPORT& First = Service.Reports()[0];
  EXPECT_EQ(First.Type, EFI_PROGRESS_CODE);
  EXPECT_EQ(First.Value, 0x01020304u);
  EXPECT_EQ(First.Instance, 7u);
  EXPECT_TRUE(First.HasCallerId);
  EXPECT_EQ(First.CallerId, Caller);
  ASSERT_TRUE(First.HasData);
  ASSERT_EQ(First.Data.size(), sizeof(EFI_STATUS_CODE_DATA) + 3);
  EXPECT_EQ(0, std::memcmp(First.Data.data(), &Data, First.Data.size()));
  const host::STATUS_CODE_REPORT& Second = Service.Reports()[1];
  EXPECT_FALSE(Second.HasCallerId);
  EXPECT_FALSE(Second.HasData);
  EXPECT_EQ(Seen, (std::vector<uint32_t>{0x01020304u, 5u}));
}

TEST(EmulatedStatusCode, OneAtATimeAndSilentOnceGone) {
  host::Platform Platform;
  EFI_STATUS_CODE_RUNTIME_PROTOCOL* Protocol = nullptr;
  {
    host::EmulatedStatusCode Service(Platform);
    Protocol = Service.Interface();
    EXPECT_THROW(host::EmulatedStatusCode Second(Platform), std::logic_error);
  }
  EXPECT_EQ(Protocol->ReportStatusCode(EFI_ERROR_CODE, 1, 0, nullptr, nullptr), EFI_NOT_READY);
}

TEST(SmmReadyToLock, InstallsTheProtocolOnANewHandleEachTime) {
  host::Platform Platform;
  EFI_HANDLE First = host::InstallSmmReadyToLock(Platform);
  EFI_HANDLE Second = host::InstallSmmReadyToLock(Platform);
  EXPECT_NE(First, Second);
  EXPECT_EQ(Platform.HandlesWith(EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID), (std::vector<EFI_HANDLE>{First, Second}));
  // Starts non-null, so the null found afterwards must have been stored by LocateProtocol.
  VOID* Interface = reinterpret_cast<VOID*>(1);
  EXPECT_EQ(Platform.BootServices()->LocateProtocol(const_cast<EFI_GUID*>(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID),
                                                    nullptr, &Interface),
            EFI_SUCCESS);
  EXPECT_EQ(Interface, nullptr) << "the protocol carries no interface record";
}

}  // namespace
