// What the service says about its last call, whatever the call before it left: why it failed
// ("" after a success), and why an entry question could not be decided ("" for a decided one
// and for every call that is no entry question, however it failed).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "SigningFixtures.h"

namespace {

using fixtures::BYTES;
using fixtures::Read;
using fixtures::Signature;

class LastCall : public fixtures::ServiceTest {
 protected:
  EFI_STATUS List(const BYTES& Sig, UINT8 Operation) {
    VOID* Out = nullptr;
    UINTN OutSize = 0;
    const EFI_STATUS Status = Op(Sig, Operation, nullptr, &Out, &OutSize);
    if (Out != nullptr) Platform.BootServices()->FreePool(Out);
    return Status;
  }
};

TEST_F(LastCall, EachCallSaysOnlyWhatItself) {
  const BYTES Sig = Signature("osslsigncode-sha256.efi");
  const BYTES Garbage(64, 0x30);
  const BYTES Root = Read("root.der"), Other = Read("other.der");
  const BYTES Digest = fixtures::ImageDigest(256);
  UINT8 Index = 0xFF;
  const struct {
    const char* What;
    std::function<EFI_STATUS()> Call;
    EFI_STATUS Status;
    bool Failure;      // LastFailure() says why
    bool Undecidable;  // LastUndecidable() says why
  } Cases[] = {
      {"digest algorithm", [&] { return DigestAlgorithm(Sig, &Index); }, EFI_SUCCESS, false, false},
      {"digest algorithm of garbage", [&] { return DigestAlgorithm(Garbage, &Index); }, EFI_SECURITY_VIOLATION, true,
       false},
      {"audit list", [&] { return List(Sig, CRYPTO_OP_AUDIT_OUTCOME_CERTS); }, EFI_SUCCESS, false, false},
      {"audit list of garbage", [&] { return List(Garbage, CRYPTO_OP_AUDIT_OUTCOME_CERTS); }, EFI_SECURITY_VIOLATION,
       true, false},
      {"failed-certificates list of garbage", [&] { return List(Garbage, CRYPTO_OP_AUDIT_FAILED_CERTS); },
       EFI_SECURITY_VIOLATION, true, false},
      {"op 0", [&] { return Done(Garbage); }, EFI_SUCCESS, false, false},
      {"an unknown operation", [&] { return Op(Sig, 2, &Root); }, EFI_UNSUPPORTED, true, false},
      {"db accepts", [&] { return Check(Sig, CRYPTO_OP_CHECK_DB, Root, Digest); }, EFI_SUCCESS, false, false},
      {"db does not accept", [&] { return Check(Sig, CRYPTO_OP_CHECK_DB, Other, Digest); }, EFI_NOT_FOUND, true, false},
      {"db of garbage", [&] { return Check(Garbage, CRYPTO_OP_CHECK_DB, Root, Digest); }, EFI_SECURITY_VIOLATION, true,
       true},
      {"dbx of garbage", [&] { return Check(Garbage, CRYPTO_OP_CHECK_DBX, Root, Digest); }, EFI_SUCCESS, false, true},
      {"dbx does not catch", [&] { return Check(Sig, CRYPTO_OP_CHECK_DBX, Other, Digest); }, EFI_NOT_FOUND, true,
       false},
  };
  for (const auto& Case : Cases) {
    // Before each: a question that leaves all three said.
    ASSERT_EQ(Check(Garbage, CRYPTO_OP_CHECK_DBT, Root, Digest), EFI_SECURITY_VIOLATION);
    ASSERT_NE(Service.LastFailure(), "");
    ASSERT_NE(Service.LastUndecidable(), "");
    ASSERT_NE(Service.LastRefusal().Kind, host::REFUSAL::NONE);
    EXPECT_EQ(Case.Call(), Case.Status) << Case.What;
    EXPECT_EQ(Service.LastFailure() != "", Case.Failure) << Case.What << ": " << Service.LastFailure();
    EXPECT_EQ(Service.LastUndecidable() != "", Case.Undecidable) << Case.What << ": " << Service.LastUndecidable();
    if (Case.Status == EFI_SUCCESS && !Case.Undecidable) {
      EXPECT_EQ(Service.LastRefusal().Kind, host::REFUSAL::NONE) << Case.What;
      EXPECT_EQ(Service.LastRefusal().Reason, "") << Case.What;
    }
  }
  Done(Sig);
}

}  // namespace
