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
  // A buffer one byte short still yields the needed size and the attributes, but no partial data.
  EXPECT_EQ(Rt->GetVariable(const_cast<CHAR16*>(u"db"), &Guid, &Attributes, &Size, Data), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 5u);
  EXPECT_EQ(Attributes, 0x27u);
  EXPECT_EQ(Data[0], 0) << "nothing copied";
  Size = 0;
  // A null buffer is accepted while the size is too small for the value; this is the usual size
  // query.
  EXPECT_EQ(Rt->GetVariable(const_cast<CHAR16*>(u"db"), &Guid, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 5u);
  Size = sizeof(Data);
  // Now the size would be enough, so the missing buffer is an error. The next call uses the same
  // Size, so this refusal must leave it at 5 or more.
  EXPECT_EQ(Rt->GetVariable(const_cast<CHAR16*>(u"db"), &Guid, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Rt->GetVariable(const_cast<CHAR16*>(u"db"), &Guid, nullptr, &Size, Data), EFI_SUCCESS);
  EXPECT_EQ(Size, 5u);
  EXPECT_EQ(std::vector<uint8_t>(Data, Data + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));

  EFI_GUID Other = EFI_GLOBAL_VARIABLE;
  // Size is 5 from the successful read, enough for the value, so only the lookup can fail here.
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
  // An empty name starts the walk; after that, each call takes the name and GUID the previous one
  // wrote.
  CHAR16 Name[64] = {0};
  EFI_GUID Guid{};
  for (;;) {
    // Set again in each round because the call replaces it with the length of the name, for
    // example 6 for "db" with its terminator.
    UINTN Size = sizeof(Name);
    EFI_STATUS Status = Rt->GetNextVariableName(&Size, Name, &Guid);
    if (Status == EFI_NOT_FOUND) break;
    ASSERT_EQ(Status, EFI_SUCCESS);
    EXPECT_EQ(Size, (std::u16string(Name).size() + 1) * sizeof(CHAR16));
    Names.push_back(Name);
  }
  EXPECT_EQ(Names, (std::vector<std::u16string>{u"SecureBoot", u"db", u"SecureBootSetup"}));
  // The call that ended the walk left the GUID of the last variable in place.
  EXPECT_EQ(Guid, Vendor);

  // Too small a buffer: the size with the terminator, nothing moved on.
  Name[0] = 0;
  // Room for two characters, while "SecureBoot" needs 11, or 22 bytes. The empty name restarts the
  // walk even though Guid still holds the last vendor.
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
  // In the last row the 4 bytes hold just 'd' and 'b'; the terminator exists in the buffer but
  // lies beyond the declared size.
  const Row Refused[] = {
      {"name of no variable", u"PK", EFI_GLOBAL_VARIABLE, sizeof(Name)},
      {"right name, wrong vendor", u"db", EFI_GLOBAL_VARIABLE, sizeof(Name)},
      {"no terminator within the declared size", u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 4},
  };
  for (const Row& R : Refused) {
    std::u16string Buffer = R.Current;
    // Zero fill puts a terminator after the name, so the first two rows can fail only because no
    // such variable exists.
    Buffer.resize(32, 0);
    EFI_GUID G = R.Vendor;
    UINTN S = R.Size;
    EXPECT_EQ(Rt->GetNextVariableName(&S, Buffer.data(), &G), EFI_INVALID_PARAMETER) << R.Why;
  }
}

}  // namespace
