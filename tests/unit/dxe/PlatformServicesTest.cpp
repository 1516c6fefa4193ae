#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Guids.h"
#include "host/dxe/Platform.h"

namespace {

TEST(Services, CalculateCrc32IsTheStandardCrc) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  struct Row {
    std::string Data;
    UINT32 Crc;
  };
  const Row Rows[] = {
      {"123456789", 0xCBF43926u}, {"a", 0xE8B7BE43u}, {"The quick brown fox jumps over the lazy dog", 0x414FA339u}};
  for (const Row& R : Rows) {
    UINT32 Crc = 0;
    std::string Data = R.Data;
    ASSERT_EQ(Bs->CalculateCrc32(Data.data(), Data.size(), &Crc), EFI_SUCCESS);
    EXPECT_EQ(Crc, R.Crc) << R.Data;
  }
  UINT32 Crc = 0;
  char Byte = 0;
  EXPECT_EQ(Bs->CalculateCrc32(&Byte, 0, &Crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CalculateCrc32(nullptr, 1, &Crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CalculateCrc32(&Byte, 1, nullptr), EFI_INVALID_PARAMETER);
}

TEST(Services, TableHeadersCarryTheirCrcAndStayCurrent) {
  host::Platform Platform;
  auto Check = [](EFI_TABLE_HEADER* Hdr) {
    UINT32 Stored = Hdr->CRC32;
    Hdr->CRC32 = 0;
    UINT32 Computed = 0;
    host::Platform::Current()->BootServices()->CalculateCrc32(Hdr, Hdr->HeaderSize, &Computed);
    Hdr->CRC32 = Stored;
    return Stored == Computed;
  };
  EXPECT_TRUE(Check(&Platform.SystemTable()->Hdr));
  EXPECT_TRUE(Check(&Platform.BootServices()->Hdr));
  EXPECT_TRUE(Check(&Platform.RuntimeServices()->Hdr));
  int Table = 0;
  EFI_GUID Guid = {0x1234, 5, 6, {}};
  ASSERT_EQ(Platform.BootServices()->InstallConfigurationTable(&Guid, &Table), EFI_SUCCESS);
  EXPECT_TRUE(Check(&Platform.SystemTable()->Hdr)) << "after the table count changed";
}

TEST(Services, InstallConfigurationTableFailsOnInjectionAndChangesNothing) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  int First = 0, Second = 0, Third = 0;
  EFI_GUID A = {0xA, 1, 2, {}}, B = {0xB, 1, 2, {}}, C = {0xC, 1, 2, {}};
  Platform.FailConfigurationTable(2);
  EXPECT_EQ(Bs->InstallConfigurationTable(&A, &First), EFI_SUCCESS);
  EXPECT_EQ(Bs->InstallConfigurationTable(&B, &Second), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Bs->InstallConfigurationTable(&C, &Third), EFI_SUCCESS) << "only the second call fails";
  EXPECT_EQ(Platform.FindConfigurationTable(B), nullptr);
  EXPECT_EQ(Platform.SystemTable()->NumberOfTableEntries, 2u);

  // From the next call on, every one fails with the status asked for, also a delete; the
  // host side still installs.
  Platform.FailConfigurationTablesFrom(1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Bs->InstallConfigurationTable(&B, &Second), EFI_DEVICE_ERROR);
  EXPECT_EQ(Bs->InstallConfigurationTable(&A, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(Platform.FindConfigurationTable(A), &First);
  EXPECT_EQ(Platform.InstallConfigurationTable(B, &Second), EFI_SUCCESS);
  EXPECT_EQ(Platform.SystemTable()->NumberOfTableEntries, 3u);
  Platform.FailConfigurationTablesFrom(0);
  EXPECT_EQ(Bs->InstallConfigurationTable(&A, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Platform.CallCount("InstallConfigurationTable"), 6u);
}

TEST(Services, CopyMemHandlesOverlapAndSetMemFills) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  char Forward[] = "abcdefgh";
  Bs->CopyMem(Forward + 2, Forward, 5);
  EXPECT_STREQ(Forward, "ababcdeh");
  char Backward[] = "abcdefgh";
  Bs->CopyMem(Backward, Backward + 2, 5);
  EXPECT_STREQ(Backward, "cdefgfgh");
  char Buffer[6] = "xxxxx";
  Bs->SetMem(Buffer + 1, 3, 'z');
  EXPECT_STREQ(Buffer, "xzzzx");
}

TEST(Services, MonotonicCountRisesAndStallReturns) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  UINT64 First = 0, Second = 0;
  ASSERT_EQ(Bs->GetNextMonotonicCount(&First), EFI_SUCCESS);
  ASSERT_EQ(Bs->GetNextMonotonicCount(&Second), EFI_SUCCESS);
  EXPECT_GT(Second, First);
  EXPECT_EQ(Bs->GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->Stall(1000000), EFI_SUCCESS);
  EXPECT_EQ(Platform.CallCount("Stall"), 1u);
}

TEST(Services, ForgetCallsEmptiesTheCallRecordsAndKeepsEverythingElse) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  Platform.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, {1, 2, 3});
  EFI_GUID Guid = EFI_IMAGE_SECURITY_DATABASE_GUID;
  auto Read = [&] {
    uint8_t Data[8] = {};
    UINTN Size = sizeof(Data);
    return Platform.RuntimeServices()->GetVariable(const_cast<CHAR16*>(u"db"), &Guid, nullptr, &Size, Data);
  };
  void* Kept = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 16, &Kept), EFI_SUCCESS);
  const EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(Read(), EFI_SUCCESS);  // above the TPL GetVariable allows
  Bs->RestoreTPL(Old);
  ASSERT_FALSE(Platform.TplViolations().empty());
  ASSERT_EQ(Platform.VariableReads().size(), 1u);
  Platform.FailAllocation(2);

  Platform.ForgetCalls();
  EXPECT_TRUE(Platform.Calls().empty());
  EXPECT_TRUE(Platform.TplViolations().empty());
  EXPECT_TRUE(Platform.VariableReads().empty());
  EXPECT_EQ(Platform.AllocationsMade(), 1u);
  EXPECT_TRUE(Platform.IsLivePool(Kept));
  EXPECT_EQ(Read(), EFI_SUCCESS) << "the variable stays";
  void* Next = nullptr;
  void* Refused = nullptr;
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 16, &Next), EFI_SUCCESS);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 16, &Refused), EFI_OUT_OF_RESOURCES) << "the fault plan stays";
  EXPECT_EQ(Platform.Calls(), (std::vector<std::string>{"GetVariable", "AllocatePool", "AllocatePool"}));
  EXPECT_EQ(Platform.VariableReads(), std::vector<std::u16string>{u"db"});
  EXPECT_EQ(Bs->FreePool(Kept), EFI_SUCCESS);
  EXPECT_EQ(Bs->FreePool(Next), EFI_SUCCESS);
}

}  // namespace
