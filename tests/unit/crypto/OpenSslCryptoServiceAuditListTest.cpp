// Operations 17, 18 and 0: the signer chains handed out as pool CERT_ADDRESS_LISTs, and the
// per-signature memory of an acceptance.
#include <gtest/gtest.h>

#include <string>

#include "SigningFixtures.h"

namespace {

using fixtures::BYTES;
using fixtures::Read;
using fixtures::Signature;

class AuditList : public fixtures::ServiceTest {
 protected:
  // Calls op 17 or 18 as the driver does (Out NULL, OutSize 0). On success returns the DER
  // certificates the list names, after checking that every item lies inside the buffer, and
  // frees the buffer with FreePool.
  EFI_STATUS List(const BYTES& Sig, UINT8 Operation, std::vector<BYTES>* Certificates) {
    VOID* Out = nullptr;
    UINTN OutSize = 0;
    EFI_STATUS Status = Op(Sig, Operation, nullptr, &Out, &OutSize);
    if (Status != EFI_SUCCESS) {
      EXPECT_EQ(Out, nullptr);
      return Status;
    }
    EXPECT_TRUE(Platform.IsLivePool(Out)) << "a pool buffer the caller can FreePool";
    const auto* Bytes = static_cast<const uint8_t*>(Out);
    const uintptr_t Begin = reinterpret_cast<uintptr_t>(Bytes);
    const uintptr_t End = Begin + OutSize;
    EXPECT_GE(OutSize, 1u);
    size_t Count = Bytes[0];
    EXPECT_LE(1 + Count * sizeof(CERT_ADDRESS_ITEM), OutSize);
    for (size_t I = 0; I < Count; I++) {
      CERT_ADDRESS_ITEM Item;
      std::memcpy(&Item, Bytes + 1 + I * sizeof(Item), sizeof(Item));
      const uint64_t Address = Item.Address;  // copied out: the item is packed
      const uint64_t Length = Item.Length;
      EXPECT_GE(Address, Begin + 1 + Count * sizeof(Item)) << "certificates follow the items";
      EXPECT_LE(Address + Length, End) << "certificate " << I << " lies inside the buffer";
      const auto* Der = reinterpret_cast<const uint8_t*>(Address);
      Certificates->emplace_back(Der, Der + Length);
    }
    EXPECT_EQ(Platform.BootServices()->FreePool(Out), EFI_SUCCESS);
    return Status;
  }
  EFI_STATUS AcceptBy(const BYTES& Sig, const char* Anchor) {
    return Check(Sig, CRYPTO_OP_CHECK_DB, Read(Anchor), fixtures::ImageDigest(256));
  }
};

TEST_F(AuditList, OutcomeListIsTheSignerChainSignerFirst) {
  const struct {
    const char* Image;
    size_t Entry;
    std::vector<const char*> Chain;
  } Cases[] = {
      {"sbsign-sha256.efi", 0, {"leaf.der", "inter.der"}},
      {"ec-sha256.efi", 0, {"ecleaf.der", "ecinter.der"}},
      {"two-entries.efi", 1, {"leaf2.der", "inter.der"}},
      {"timestamped.efi", 0, {"leaf.der", "inter.der"}},  // the TSA's certificates are not the signer's chain
      {"stray-certs.efi", 0, {"other.der"}},              // nor are carried certificates that do not chain
  };
  for (const auto& Case : Cases) {
    BYTES Sig = Signature(Case.Image, Case.Entry);
    for (UINT8 Operation : {CRYPTO_OP_AUDIT_OUTCOME_CERTS, CRYPTO_OP_AUDIT_FAILED_CERTS}) {
      std::vector<BYTES> Certificates;
      ASSERT_EQ(List(Sig, Operation, &Certificates), EFI_SUCCESS) << Case.Image << ": " << Service.LastFailure();
      ASSERT_EQ(Certificates.size(), Case.Chain.size()) << Case.Image;
      for (size_t I = 0; I < Certificates.size(); I++) {
        EXPECT_EQ(Certificates[I], Read(Case.Chain[I])) << Case.Image << " certificate " << I;
      }
    }
  }
}

// A path of 18 certificates: the lists hand out its first 16 (the signer and the 15 CAs above
// it), while the questions about the signer still reach the root at its top.
TEST_F(AuditList, ALongChainIsListedUpToSixteenCertificates) {
  BYTES Sig = Signature("long-chain.efi");
  std::vector<BYTES> Certificates;
  ASSERT_EQ(List(Sig, CRYPTO_OP_AUDIT_OUTCOME_CERTS, &Certificates), EFI_SUCCESS) << Service.LastFailure();
  ASSERT_EQ(Certificates.size(), 16u);
  EXPECT_EQ(Certificates[0], Read("longsigner.der"));
  for (size_t I = 1; I < Certificates.size(); I++) {
    EXPECT_EQ(Certificates[I], Read("long" + std::to_string(17 - I) + ".der")) << I;
  }
  EXPECT_EQ(AcceptBy(Sig, "long0.der"), EFI_SUCCESS) << Service.LastFailure();
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Read("long0.der"), {}), EFI_SUCCESS);
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Read("root.der"), {}), EFI_NOT_FOUND);
  EXPECT_EQ(Done(Sig), EFI_SUCCESS);
}

TEST_F(AuditList, FailedListIsEmptyOnlyAfterAnAcceptanceUntilDone) {
  BYTES Sig = Signature("osslsigncode-sha256.efi");
  std::vector<BYTES> Certificates;
  ASSERT_EQ(AcceptBy(Sig, "other.der"), EFI_NOT_FOUND);
  EXPECT_EQ(List(Sig, CRYPTO_OP_AUDIT_FAILED_CERTS, &Certificates), EFI_SUCCESS) << "a refusal is not remembered";
  ASSERT_EQ(AcceptBy(Sig, "root.der"), EFI_SUCCESS);
  EXPECT_EQ(List(Sig, CRYPTO_OP_AUDIT_FAILED_CERTS, &Certificates), EFI_NOT_FOUND);
  EXPECT_EQ(List(Sig, CRYPTO_OP_AUDIT_OUTCOME_CERTS, &Certificates), EFI_SUCCESS);
  // A later refusal by another entry does not undo the acceptance.
  EXPECT_EQ(AcceptBy(Sig, "other.der"), EFI_NOT_FOUND);
  EXPECT_EQ(List(Sig, CRYPTO_OP_AUDIT_FAILED_CERTS, &Certificates), EFI_NOT_FOUND);
  EXPECT_EQ(Service.RememberedSignatures(), 1u);
  EXPECT_EQ(Done(Sig), EFI_SUCCESS);
  EXPECT_EQ(Service.RememberedSignatures(), 0u);
  EXPECT_EQ(List(Sig, CRYPTO_OP_AUDIT_FAILED_CERTS, &Certificates), EFI_SUCCESS) << "op 0 forgets";
}

TEST_F(AuditList, AcceptanceBelongsToOneSignature) {
  BYTES First = Signature("two-entries.efi", 0);
  BYTES Second = Signature("two-entries.efi", 1);
  std::vector<BYTES> Certificates;
  ASSERT_EQ(AcceptBy(First, "leaf.der"), EFI_SUCCESS);
  EXPECT_EQ(List(First, CRYPTO_OP_AUDIT_FAILED_CERTS, &Certificates), EFI_NOT_FOUND);
  EXPECT_EQ(List(Second, CRYPTO_OP_AUDIT_FAILED_CERTS, &Certificates), EFI_SUCCESS);
  EXPECT_EQ(AcceptBy(Second, "leaf.der"), EFI_NOT_FOUND);
  EXPECT_EQ(List(Second, CRYPTO_OP_AUDIT_FAILED_CERTS, &Certificates), EFI_SUCCESS);
  EXPECT_EQ(Done(Second), EFI_SUCCESS);
  EXPECT_EQ(List(First, CRYPTO_OP_AUDIT_FAILED_CERTS, &Certificates), EFI_NOT_FOUND) << "op 0 on another signature";
}

TEST_F(AuditList, PoolFailureIsReportedAndLeavesNothing) {
  BYTES Sig = Signature("sbsign-sha256.efi");
  VOID* Out = nullptr;
  UINTN OutSize = 0;
  Platform.FailAllocation(1);
  EXPECT_EQ(Op(Sig, CRYPTO_OP_AUDIT_OUTCOME_CERTS, nullptr, &Out, &OutSize), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Out, nullptr);
  EXPECT_EQ(OutSize, 0u);
  EXPECT_EQ(Op(Sig, CRYPTO_OP_AUDIT_OUTCOME_CERTS, nullptr, nullptr, &OutSize), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Op(Sig, CRYPTO_OP_AUDIT_FAILED_CERTS, nullptr, &Out, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
