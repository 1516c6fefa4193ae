#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Guids.h"
#include "host/dxe/Platform.h"

namespace {

const EFI_GUID Vendor = {0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
constexpr UINT32 BsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

TEST(Variables, GetVariableReportsTheSizeItNeedsWithTheAttributes) {
  host::Platform Platform;
  EFI_RUNTIME_SERVICES* Rt = Platform.RuntimeServices();
  Platform.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, {1, 2, 3, 4, 5});
  EFI_GUID Guid = EFI_IMAGE_SECURITY_DATABASE_GUID;
  UINT32 Attributes = 0;
  UINTN Size = 4;
  uint8_t Data[8] = {};
  EXPECT_EQ(Rt->GetVariable(const_cast<CHAR16*>(u"db"), &Guid, &Attributes, &Size, Data), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 5u);
  EXPECT_EQ(Attributes, 0x27u);
  EXPECT_EQ(Data[0], 0) << "nothing copied";
  Size = 0;
  EXPECT_EQ(Rt->GetVariable(const_cast<CHAR16*>(u"db"), &Guid, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 5u);
  Size = sizeof(Data);
  EXPECT_EQ(Rt->GetVariable(const_cast<CHAR16*>(u"db"), &Guid, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Rt->GetVariable(const_cast<CHAR16*>(u"db"), &Guid, nullptr, &Size, Data), EFI_SUCCESS);
  EXPECT_EQ(Size, 5u);
  EXPECT_EQ(std::vector<uint8_t>(Data, Data + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));

  EFI_GUID Other = EFI_GLOBAL_VARIABLE;
  EXPECT_EQ(Rt->GetVariable(const_cast<CHAR16*>(u"db"), &Other, nullptr, &Size, Data), EFI_NOT_FOUND);
  EXPECT_EQ(Rt->GetVariable(const_cast<CHAR16*>(u"dbx"), &Guid, nullptr, &Size, Data), EFI_NOT_FOUND);
  EXPECT_EQ(Platform.CallCount("GetVariable"), 6u);
}

TEST(Variables, GetNextVariableNameWalksEveryVariableOnce) {
  host::Platform Platform;
  EFI_RUNTIME_SERVICES* Rt = Platform.RuntimeServices();
  Platform.SetVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, BsRt, {1});
  Platform.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, {1});
  Platform.SetVariable(u"SecureBootSetup", Vendor, BsRt, {0, 0, 0, 0, 0, 0, 0});
  Platform.SetVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, BsRt, {0});  // an update keeps its place

  std::vector<std::u16string> Names;
  CHAR16 Name[64] = {0};
  EFI_GUID Guid{};
  for (;;) {
    UINTN Size = sizeof(Name);
    EFI_STATUS Status = Rt->GetNextVariableName(&Size, Name, &Guid);
    if (Status == EFI_NOT_FOUND) break;
    ASSERT_EQ(Status, EFI_SUCCESS);
    EXPECT_EQ(Size, (std::u16string(Name).size() + 1) * sizeof(CHAR16));
    Names.push_back(Name);
  }
  EXPECT_EQ(Names, (std::vector<std::u16string>{u"SecureBoot", u"db", u"SecureBootSetup"}));
  EXPECT_EQ(Guid, Vendor);

  // Too small a buffer: the size with the terminator, nothing moved on.
  Name[0] = 0;
  UINTN Size = 4;
  EXPECT_EQ(Rt->GetNextVariableName(&Size, Name, &Guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(u"SecureBoot"));
  EXPECT_EQ(Name[0], 0);

  struct Row {
    const char* Why;
    std::u16string Current;
    EFI_GUID Vendor;
    UINTN Size;
  };
  const Row Refused[] = {
      {"name of no variable", u"PK", EFI_GLOBAL_VARIABLE, sizeof(Name)},
      {"right name, wrong vendor", u"db", EFI_GLOBAL_VARIABLE, sizeof(Name)},
      {"no terminator within the declared size", u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 4},
  };
  for (const Row& R : Refused) {
    std::u16string Buffer = R.Current;
    Buffer.resize(32, 0);
    EFI_GUID G = R.Vendor;
    UINTN S = R.Size;
    EXPECT_EQ(Rt->GetNextVariableName(&S, Buffer.data(), &G), EFI_INVALID_PARAMETER) << R.Why;
  }
}

TEST(Variables, ReadFaultsHitTheChosenVariableAtTheChosenStage) {
  using Stage = host::Platform::VariableReadStage;
  EFI_GUID Guid = EFI_IMAGE_SECURITY_DATABASE_GUID;
  struct Row {
    const char* Why;
    Stage FaultStage;
    EFI_STATUS SizeQuery;  // size 0, no buffer
    EFI_STATUS DataRead;   // a buffer large enough
  };
  const Row Rows[] = {
      {"size query only", Stage::SizeQuery, EFI_DEVICE_ERROR, EFI_SUCCESS},
      {"data read only", Stage::DataRead, EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR},
      {"both", Stage::Both, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
  };
  for (const Row& R : Rows) {
    host::Platform Platform;
    EFI_RUNTIME_SERVICES* Rt = Platform.RuntimeServices();
    Platform.SetVariable(u"dbx", Guid, 0x27, {1, 2, 3});
    Platform.SetVariable(u"db", Guid, 0x27, {4, 5});
    Platform.FailVariableRead(u"dbx", Guid, EFI_DEVICE_ERROR, R.FaultStage);

    UINTN Size = 0;
    UINT32 Attributes = 0;
    EXPECT_EQ(Rt->GetVariable(const_cast<CHAR16*>(u"dbx"), &Guid, &Attributes, &Size, nullptr), R.SizeQuery) << R.Why;
    uint8_t Data[8] = {};
    Size = sizeof(Data);
    Attributes = 0;
    EXPECT_EQ(Rt->GetVariable(const_cast<CHAR16*>(u"dbx"), &Guid, &Attributes, &Size, Data), R.DataRead) << R.Why;
    if (R.DataRead == EFI_DEVICE_ERROR) {
      EXPECT_EQ(Size, sizeof(Data)) << R.Why << ": a failed read writes nothing";
      EXPECT_EQ(Attributes, 0u) << R.Why;
      EXPECT_EQ(Data[0], 0) << R.Why;
    }
    // Another variable, and the same name under another vendor, are read as usual.
    Size = sizeof(Data);
    EXPECT_EQ(Rt->GetVariable(const_cast<CHAR16*>(u"db"), &Guid, nullptr, &Size, Data), EFI_SUCCESS) << R.Why;
    EFI_GUID Global = EFI_GLOBAL_VARIABLE;
    EXPECT_EQ(Rt->GetVariable(const_cast<CHAR16*>(u"dbx"), &Global, nullptr, &Size, Data), EFI_NOT_FOUND) << R.Why;
  }
}

TEST(Variables, ReadFaultsApplyToAbsentVariablesAndClear) {
  host::Platform Platform;
  EFI_RUNTIME_SERVICES* Rt = Platform.RuntimeServices();
  EFI_GUID Guid = EFI_IMAGE_SECURITY_DATABASE_GUID;
  Platform.FailVariableRead(u"dbt", Guid, EFI_DEVICE_ERROR);
  Platform.FailVariableRead(u"dbt", Guid, EFI_OUT_OF_RESOURCES);  // replaces the first
  UINTN Size = 0;
  EXPECT_EQ(Rt->GetVariable(const_cast<CHAR16*>(u"dbt"), &Guid, nullptr, &Size, nullptr), EFI_OUT_OF_RESOURCES);
  Platform.ClearVariableFaults();
  EXPECT_EQ(Rt->GetVariable(const_cast<CHAR16*>(u"dbt"), &Guid, nullptr, &Size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Platform.VariableReads(), (std::vector<std::u16string>{u"dbt", u"dbt"}));
}

TEST(Variables, AnyAttributesAreKept) {
  host::Platform Platform;
  EFI_RUNTIME_SERVICES* Rt = Platform.RuntimeServices();
  EFI_GUID Guid = EFI_GLOBAL_VARIABLE;
  for (UINT32 Attributes : {0u, 1u, 7u, 0x27u, 0x7Fu, 0xFFFFFFFFu}) {
    Platform.SetVariable(u"AuditMode", Guid, Attributes, {1});
    UINT32 Read = Attributes ^ 0x5A5A5A5A;
    UINT8 Value = 0;
    UINTN Size = 1;
    ASSERT_EQ(Rt->GetVariable(const_cast<CHAR16*>(u"AuditMode"), &Guid, &Read, &Size, &Value), EFI_SUCCESS);
    EXPECT_EQ(Read, Attributes);
  }
}

}  // namespace
