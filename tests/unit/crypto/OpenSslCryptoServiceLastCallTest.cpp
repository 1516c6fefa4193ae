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
      {"failed-certificates list of the accepted signature", [&] { return List(Sig, CRYPTO_OP_AUDIT_FAILED_CERTS); },
       EFI_NOT_FOUND, true, false},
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

// A call refused for what it did not give (or for an operation the service does not know) is an
// invalid request, decided, with the same sentence as LastFailure, whatever the call before
// left.
TEST_F(LastCall, ARequestMissingWhatItNeedsIsAnInvalidRequest) {
  const BYTES Sig = Signature("osslsigncode-sha256.efi");
  const BYTES Garbage(64, 0x30);
  const BYTES Root = Read("root.der"), Digest = fixtures::ImageDigest(256);
  VOID* Null = nullptr;
  UINTN Size = 0;
  const struct {
    const char* Reason;
    UINT8 Operation;
    VOID** Out;
    UINTN* OutSize;
    EFI_STATUS Status;
  } Cases[] = {
      {"unknown operation", 7, &Null, &Size, EFI_UNSUPPORTED},
      {"no image digest", CRYPTO_OP_CHECK_DB, &Null, &Size, EFI_INVALID_PARAMETER},
      {"no size variable", CRYPTO_OP_CHECK_DBT, &Null, nullptr, EFI_INVALID_PARAMETER},
      {"no result byte", CRYPTO_OP_DIGEST_ALGORITHM, &Null, &Size, EFI_INVALID_PARAMETER},
      {"no output variables", CRYPTO_OP_AUDIT_OUTCOME_CERTS, nullptr, &Size, EFI_INVALID_PARAMETER},
  };
  for (const auto& Case : Cases) {
    // Before each: a digest mismatch, whose refusal carries a kind, a sentence and a digest.
    BYTES Wrong = Digest;
    Wrong[0] ^= 1;
    ASSERT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Root, Wrong), EFI_SECURITY_VIOLATION);
    ASSERT_EQ(Service.LastRefusal().Kind, host::REFUSAL::DIGEST_MISMATCH);
    EXPECT_EQ(Op(Sig, Case.Operation, &Root, Case.Out, Case.OutSize), Case.Status) << Case.Reason;
    EXPECT_EQ(Service.LastFailure(), Case.Reason);
    EXPECT_EQ(Service.LastUndecidable(), "") << Case.Reason;
    EXPECT_EQ(Service.LastRefusal().Kind, host::REFUSAL::INVALID_REQUEST) << Case.Reason;
    EXPECT_EQ(Service.LastRefusal().Reason, Case.Reason);
    EXPECT_TRUE(Service.LastRefusal().SignedDigest.empty()) << Case.Reason;
    EXPECT_FALSE(Service.LastRefusal().Undecided) << Case.Reason;
  }
  Done(Sig);
}

// No signature bytes (no address, or an address with a size of 0) is no signature: an invalid
// request, undecidable ("dbx": caught); a single byte is a signature, and a malformed one.
TEST_F(LastCall, NoSignatureBytesIsNoSignature) {
  const BYTES Root = Read("root.der"), Digest = fixtures::ImageDigest(256);
  const uint8_t Byte = 0x30;
  const struct {
    const char* What;
    const uint8_t* Signature;
    UINTN Size;
    host::REFUSAL Kind;
    EFI_STATUS Db;
  } Cases[] = {
      {"no address", nullptr, 5, host::REFUSAL::INVALID_REQUEST, EFI_INVALID_PARAMETER},
      {"an address and no size", &Byte, 0, host::REFUSAL::INVALID_REQUEST, EFI_INVALID_PARAMETER},
      {"one byte", &Byte, 1, host::REFUSAL::MALFORMED, EFI_SECURITY_VIOLATION},
  };
  for (const auto& Case : Cases) {
    for (const UINT8 Operation : {CRYPTO_OP_CHECK_DB, CRYPTO_OP_CHECK_DBX}) {
      VOID* Out = const_cast<uint8_t*>(Digest.data());
      UINTN OutSize = Digest.size();
      EXPECT_EQ(Protocol->SignatureOperation(Protocol, Case.Signature, Case.Size, Root.data(), Root.size(), &Out,
                                             &OutSize, Operation, CryptoEntryOptions(CRYPTO_ENTRY_X509)),
                Operation == CRYPTO_OP_CHECK_DBX ? EFI_SUCCESS : Case.Db)
          << Case.What << ", op " << int(Operation);
      EXPECT_EQ(Service.LastRefusal().Kind, Case.Kind) << Case.What;
      EXPECT_TRUE(Service.LastRefusal().Undecided) << Case.What;
      EXPECT_NE(Service.LastUndecidable(), "") << Case.What;
    }
  }
}

}  // namespace
