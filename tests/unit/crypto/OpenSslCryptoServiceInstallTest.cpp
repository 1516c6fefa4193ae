// The service installed into an emulated platform, found the way the driver finds it.
#include <gtest/gtest.h>

#include <cstring>

#include "Guids.h"
#include "host/crypto/OpenSslCryptoService.h"
#include "host/dxe/Platform.h"

namespace {

TEST(InstallCryptoService, LocateProtocolFindsItUntilItIsDestroyed) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  EFI_GUID Guid = CRYPTO_SERVICE_PROTOCOL_GUID;
  VOID* Interface = nullptr;
  // Nothing answers to the GUID beforehand, so the later success is due to the installation.
  EXPECT_EQ(Bs->LocateProtocol(&Guid, nullptr, &Interface), EFI_NOT_FOUND);

  auto Service = host::InstallCryptoService(Platform);
  ASSERT_EQ(Bs->LocateProtocol(&Guid, nullptr, &Interface), EFI_SUCCESS);
  // The located pointer must be the service's own record, and the handle must lead to the same
  // one.
  ASSERT_EQ(Interface, Service->Protocol());
  EXPECT_EQ(Platform.FindProtocol(Service->Handle(), Guid), Interface);

  // Callable through the located record: SHA-256 of "abc".
  auto* Crypto = static_cast<CRYPTO_SERVICE_PROTOCOL*>(Interface);
  EXPECT_EQ(Crypto->Reserved, nullptr);
  const char Text[] = "abc";
  const VOID* Starts[] = {Text};
  UINTN Lengths[] = {3};
  UINT8 Digest[CRYPTO_HASH_OUTPUT_SIZE] = {};
  ASSERT_EQ(Crypto->HashRanges(Crypto, &EFI_HASH_ALGORITHM_SHA256_GUID, 1, Starts, Lengths, Digest), EFI_SUCCESS);
  // The first four bytes of the known digest are enough to show that the call reached SHA-256.
  const UINT8 Expected[4] = {0xBA, 0x78, 0x16, 0xBF};
  EXPECT_EQ(0, std::memcmp(Digest, Expected, sizeof(Expected)));

  // Destroying the service is what removes the protocol. It has to happen while Platform still
  // exists and before the allocations are counted, since the count must be zero without the
  // service.
  Service.reset();
  EXPECT_EQ(Bs->LocateProtocol(&Guid, nullptr, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ(Platform.LiveAllocations(), 0u) << Platform.LeakReport();
}

}  // namespace
