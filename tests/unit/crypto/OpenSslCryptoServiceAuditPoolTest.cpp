// The audit lists on a pool that misbehaves: the service takes a buffer only from an
// AllocatePool that succeeded and gave one. A failure that still wrote a pointer, and a success
// without a buffer, both leave the caller's variables as they were and answer
// EFI_OUT_OF_RESOURCES. The pool is a copy of the emulated platform's boot services whose
// AllocatePool is replaced; it keeps what it was asked.
#include <gtest/gtest.h>

#include "SigningFixtures.h"

namespace {

using fixtures::BYTES;
using fixtures::Signature;

struct POOL_FAULT {
  EFI_STATUS Status;  // what AllocatePool answers
  VOID* Written;      // what it writes to *Buffer
};
POOL_FAULT gFault{};
size_t gAsked = 0;
UINTN gAskedSize = 0;
uint8_t gScratch[4096];

EFI_STATUS EFIAPI MisbehavingAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID** Buffer) {
  gAsked++;
  gAskedSize = Size;
  *Buffer = gFault.Written;
  return gFault.Status;
}

TEST(AuditPool, OnlyASuccessWithABufferGivesAList) {
  host::Platform Platform;
  EFI_BOOT_SERVICES Pool = *Platform.BootServices();
  Pool.AllocatePool = MisbehavingAllocatePool;
  const BYTES Sig = Signature("sbsign-sha256.efi");
  const struct {
    const char* What;
    POOL_FAULT Fault;
    EFI_STATUS Expected;
  } Cases[] = {
      {"a failure that wrote a pointer", {EFI_OUT_OF_RESOURCES, gScratch}, EFI_OUT_OF_RESOURCES},
      {"a success without a buffer", {EFI_SUCCESS, nullptr}, EFI_OUT_OF_RESOURCES},
      {"control: a success with a buffer", {EFI_SUCCESS, gScratch}, EFI_SUCCESS},
  };
  for (const auto& Case : Cases) {
    host::CryptoService Service(&Pool);
    CRYPTO_SERVICE_PROTOCOL* P = Service.Protocol();
    gFault = Case.Fault;
    gAsked = 0;
    VOID* Out = nullptr;
    UINTN OutSize = 0;
    EXPECT_EQ(P->SignatureOperation(P, Sig.data(), Sig.size(), nullptr, 0, &Out, &OutSize,
                                    CRYPTO_OP_AUDIT_OUTCOME_CERTS, CRYPTO_OPTIONS_AUDIT_CERTS),
              Case.Expected)
        << Case.What;
    EXPECT_EQ(gAsked, 1u) << Case.What;
    if (Case.Expected == EFI_SUCCESS) {
      EXPECT_EQ(Out, static_cast<VOID*>(gScratch));
      EXPECT_EQ(OutSize, gAskedSize);
      EXPECT_EQ(gScratch[0], 2u) << "the signer and its intermediate";
    } else {
      EXPECT_EQ(Out, nullptr) << Case.What;
      EXPECT_EQ(OutSize, 0u) << Case.What;
      EXPECT_EQ(Service.LastRefusal().Kind, host::REFUSAL::OUT_OF_RESOURCES) << Case.What;
    }
  }
}

}  // namespace
