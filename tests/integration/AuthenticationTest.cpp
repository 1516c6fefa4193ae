// Requests through the protocols the driver installed, found the way the DXE core finds them.
#include <vector>

#include "Protocol/Security.h"
#include "host/dxe/DevicePathBuilder.h"
#include "integration/Scenario.h"

namespace {

// Each test gets a freshly started driver; a failed start is fatal in SetUp, so GoogleTest skips
// the test body.
class Authentication : public Scenario {
 protected:
  void SetUp() override { ASSERT_EQ(StartDriver(), EFI_SUCCESS); }

  // T must be the record type that belongs to Guid, as the cast from void* cannot check it. A
  // failed lookup is only a non-fatal failure here, so callers assert on null before using the
  // result.
  template <typename T>
  T* Locate(const EFI_GUID& Guid) {
    void* Interface = nullptr;
    EXPECT_EQ(Platform.BootServices()->LocateProtocol(const_cast<EFI_GUID*>(&Guid), nullptr, &Interface), EFI_SUCCESS);
    return static_cast<T*>(Interface);
  }

  // A file on a removable disk: a path only, no buffer.
  std::vector<uint8_t> Path = host::DevicePathBuilder().Pci(0, 0x1F).FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI").Build();
  // Points into Path, so it holds only while the fixture lives and Path is unchanged.
  const EFI_DEVICE_PATH_PROTOCOL* File() const {
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path.data());
  }
};

TEST_F(Authentication, FileAuthenticationAnswersThroughTheLocatedProtocol) {
  auto* Security2 = Locate<EFI_SECURITY2_ARCH_PROTOCOL>(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
  ASSERT_NE(Security2, nullptr);
  // Without a platform image policy service, a path-only request is admitted.
  EXPECT_EQ(Security2->FileAuthentication(Security2, File(), nullptr, 0, FALSE), EFI_SUCCESS);
}

// Both values of the last argument are tried, since a request without path and buffer must be
// refused either way.
TEST_F(Authentication, RequestWithNeitherPathNorBufferIsInvalid) {
  auto* Security2 = Locate<EFI_SECURITY2_ARCH_PROTOCOL>(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
  ASSERT_NE(Security2, nullptr);
  EXPECT_EQ(Security2->FileAuthentication(Security2, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Security2->FileAuthentication(Security2, nullptr, nullptr, 0, TRUE), EFI_INVALID_PARAMETER);
}

TEST_F(Authentication, FileAuthenticationStateAdmitsAnyPath) {
  auto* Security = Locate<EFI_SECURITY_ARCH_PROTOCOL>(EFI_SECURITY_ARCH_PROTOCOL_GUID);
  ASSERT_NE(Security, nullptr);
  EXPECT_EQ(Security->FileAuthenticationState(Security, 0, File()), EFI_SUCCESS);
}

TEST_F(Authentication, NothingIsDeferredRightAfterStartup) {
  auto* Deferred = Locate<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL>(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID);
  ASSERT_NE(Deferred, nullptr);
  EFI_DEVICE_PATH_PROTOCOL* ImagePath = nullptr;
  VOID* Image = nullptr;
  UINTN Size = 0;
  BOOLEAN BootOption = FALSE;
  // Index 0 asks for the first entry, so EFI_NOT_FOUND means that nothing is deferred.
  EXPECT_EQ(Deferred->GetImageInfo(Deferred, 0, &ImagePath, &Image, &Size, &BootOption), EFI_NOT_FOUND);
  // The same call with a null path pointer must fail on its argument although the list is empty,
  // so the parameter check has to win over the lookup.
  EXPECT_EQ(Deferred->GetImageInfo(Deferred, 0, nullptr, &Image, &Size, &BootOption), EFI_INVALID_PARAMETER);
}

}  // namespace
