// The parses op 0 keeps for explaining a finished request (SignerOf): found only for exactly the
// bytes they were made of, each naming its own signer, at most MAX_KEPT_SIGNATURES of them, and
// never one the request did not end with op 0.
#include <gtest/gtest.h>

#include "SigningFixtures.h"

namespace {

using fixtures::BYTES;
using fixtures::Read;
using fixtures::Signature;

class KeptParse : public fixtures::ServiceTest {
 protected:
  // One request about Sig as the driver makes it: the digest algorithm, then op 0.
  void Request(const BYTES& Sig) {
    UINT8 Index = 0xFF;
    ASSERT_EQ(DigestAlgorithm(Sig, &Index), EFI_SUCCESS) << Service.LastFailure();
    ASSERT_EQ(Done(Sig), EFI_SUCCESS);
  }
};

TEST_F(KeptParse, EachSignatureNamesItsOwnSigner) {
  const BYTES First = Signature("two-entries.efi", 0);
  const BYTES Second = Signature("two-entries.efi", 1);
  EXPECT_FALSE(Service.SignerOf(First)) << "nothing parsed yet";
  Request(First);
  Request(Second);
  EXPECT_EQ(Service.SignerOf(First), Read("leaf.der"));
  EXPECT_EQ(Service.SignerOf(Second), Read("leaf2.der"));
  const BYTES Ec = Signature("ec-sha256.efi");
  Request(Ec);
  EXPECT_EQ(Service.SignerOf(Ec), Read("ecleaf.der"));
  EXPECT_EQ(Service.SignerOf(First), Read("leaf.der"));
}

TEST_F(KeptParse, OnlyTheExactBytesFindAParse) {
  const BYTES Sig = Signature("sbsign-sha256.efi");
  Request(Sig);
  ASSERT_EQ(Service.SignerOf(Sig), Read("leaf.der"));
  const struct {
    const char* Name;
    BYTES Bytes;
  } Others[] = {
      {"last byte changed",
       [&] {
         BYTES B = Sig;
         B.back() ^= 1;
         return B;
       }()},
      {"first byte changed",
       [&] {
         BYTES B = Sig;
         B.front() ^= 0x10;
         return B;
       }()},
      {"one byte shorter", BYTES(Sig.begin(), Sig.end() - 1)},
      {"one zero byte longer",
       [&] {
         BYTES B = Sig;
         B.push_back(0);
         return B;
       }()},
      {"empty", {}},
  };
  for (const auto& Other : Others) {
    EXPECT_FALSE(Service.SignerOf(Other.Bytes)) << Other.Name;
  }
  // The padded signature parses too, and once asked about it has a parse of its own.
  BYTES Padded = Sig;
  Padded.push_back(0);
  Request(Padded);
  EXPECT_EQ(Service.SignerOf(Padded), Read("leaf.der"));
  EXPECT_FALSE(Service.SignerOf(BYTES(Sig.begin(), Sig.end() - 1)));
}

TEST_F(KeptParse, OpZeroKeepsOnlyTheParseOfItsOwnSignature) {
  const BYTES First = Signature("two-entries.efi", 0);
  const BYTES Second = Signature("two-entries.efi", 1);
  UINT8 Index = 0xFF;
  ASSERT_EQ(DigestAlgorithm(First, &Index), EFI_SUCCESS);
  ASSERT_EQ(Done(Second), EFI_SUCCESS);
  EXPECT_FALSE(Service.SignerOf(First)) << "op 0 about another signature ends the parse";
  EXPECT_FALSE(Service.SignerOf(Second)) << "and keeps nothing for the signature never parsed";
  // A request that never reaches op 0 leaves nothing to explain from.
  ASSERT_EQ(DigestAlgorithm(First, &Index), EFI_SUCCESS);
  EXPECT_FALSE(Service.SignerOf(First));
}

TEST_F(KeptParse, TheOldestGoBeyondTheLimit) {
  // Distinct byte strings of one signature: alignment padding of 0 to 7 zero bytes parses.
  const BYTES Sig = Signature("sbsign-sha256.efi");
  std::vector<BYTES> Kept;
  for (size_t Padding = 0; Padding < 8; Padding++) {
    BYTES B = Sig;
    B.resize(Sig.size() + Padding, 0);
    Kept.push_back(B);
  }
  Kept.push_back(Signature("osslsigncode-sha256.efi"));
  ASSERT_EQ(Kept.size(), host::CryptoService::MAX_KEPT_SIGNATURES + 1);
  for (const BYTES& B : Kept) Request(B);
  EXPECT_FALSE(Service.SignerOf(Kept.front())) << "the oldest is gone";
  for (size_t I = 1; I < Kept.size(); I++) {
    EXPECT_TRUE(Service.SignerOf(Kept[I])) << "kept " << I;
  }
  // Asking about one again makes it the newest.
  Request(Kept[1]);
  Request(Kept[0]);
  EXPECT_TRUE(Service.SignerOf(Kept[1]));
  EXPECT_TRUE(Service.SignerOf(Kept[0]));
  EXPECT_FALSE(Service.SignerOf(Kept[2]));
  // One signature asked about again and again takes one place.
  for (size_t I = 0; I < host::CryptoService::MAX_KEPT_SIGNATURES; I++) Request(Kept[0]);
  EXPECT_TRUE(Service.SignerOf(Kept[1]));
  EXPECT_TRUE(Service.SignerOf(Kept[3]));
}

}  // namespace
