// What the service keeps between questions, seen through the memory it spares: a question
// answered from what is kept makes no new parse, so an allocation fault armed with
// FailAllocation(1) is not reached and the question is decided; one that must parse again
// runs into the fault and takes the refusing answer ("dbx": caught). Entries are kept until 256
// of them are, then the service starts over; the working parse of a signature ends when another
// signature comes, whether that one parses or not.
#include <gtest/gtest.h>

#include <vector>

#include "SigningFixtures.h"

namespace {

using fixtures::BYTES;
using fixtures::Read;
using fixtures::Signature;

class Caches : public fixtures::ServiceTest {
 protected:
  // A SHA-256 certificate-digest entry no certificate of the fixtures has: digest bytes from
  // Number, then the revocation time.
  static BYTES Entry(uint32_t Number) {
    BYTES Out = fixtures::TbsEntry("leaf", 256);
    for (size_t I = 0; I < 32; I++) Out[I] = static_cast<uint8_t>(Number >> (8 * (I % 4))) ^ static_cast<uint8_t>(I);
    return Out;
  }
  // The "dbx" question about Sig and Trusted; true when it was decided (not caught for doubt).
  bool Decided(const BYTES& Sig, const BYTES& Trusted) {
    BYTES Digest = fixtures::ImageDigest(256);
    const EFI_STATUS Status = Check(Sig, CRYPTO_OP_CHECK_DBX, Trusted, Digest);
    if (Service.LastUndecidable().empty()) {
      EXPECT_EQ(Status, EFI_NOT_FOUND);
      return true;
    }
    EXPECT_EQ(Status, EFI_SUCCESS) << "a question that cannot be decided is caught";
    EXPECT_EQ(Service.LastRefusal().Kind, host::REFUSAL::OUT_OF_RESOURCES);
    return false;
  }
  // Decided with the next allocation failing; disarms the fault afterwards.
  bool DecidedWithoutMemory(const BYTES& Sig, const BYTES& Trusted) {
    Service.FailAllocation(1);
    const bool Result = Decided(Sig, Trusted);
    Service.FailAllocation(0);
    return Result;
  }
};

TEST_F(Caches, EntriesAreKeptUntil256ThenTheServiceStartsOver) {
  const BYTES Sig = Signature("osslsigncode-sha256.efi");
  ASSERT_TRUE(Decided(Sig, Entry(0)));
  ASSERT_TRUE(Decided(Sig, Entry(1)));
  EXPECT_TRUE(DecidedWithoutMemory(Sig, Entry(0))) << "the first entry is kept beside the second";
  EXPECT_TRUE(DecidedWithoutMemory(Sig, Entry(1)));
  EXPECT_FALSE(DecidedWithoutMemory(Sig, Entry(2))) << "control: a new entry is parsed";
  for (uint32_t Number = 2; Number < 256; Number++) ASSERT_TRUE(Decided(Sig, Entry(Number)));
  EXPECT_TRUE(DecidedWithoutMemory(Sig, Entry(0))) << "256 entries are kept";
  EXPECT_TRUE(DecidedWithoutMemory(Sig, Entry(255)));
  ASSERT_TRUE(Decided(Sig, Entry(256)));
  EXPECT_FALSE(DecidedWithoutMemory(Sig, Entry(0))) << "the 257th started over";
  EXPECT_TRUE(DecidedWithoutMemory(Sig, Entry(256)));
  Done(Sig);
}

// The working parse: questions about one signature in a row parse it once; another signature
// ends it, even one that does not parse, and op 0 of the first then keeps nothing to explain
// from.
TEST_F(Caches, AnotherSignatureEndsTheWorkingParseEvenWhenItDoesNotParse) {
  const BYTES Sig = Signature("osslsigncode-sha256.efi");
  const BYTES Garbage(64, 0x30);
  ASSERT_TRUE(Decided(Sig, Entry(0)));
  EXPECT_TRUE(DecidedWithoutMemory(Sig, Entry(0))) << "the signature and the entry are kept";
  UINT8 Index = 0xFF;
  EXPECT_EQ(DigestAlgorithm(Garbage, &Index), EFI_SECURITY_VIOLATION);
  EXPECT_FALSE(DecidedWithoutMemory(Sig, Entry(0))) << "the garbage ended the working parse";
  ASSERT_TRUE(Decided(Sig, Entry(0)));
  EXPECT_EQ(DigestAlgorithm(Garbage, &Index), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Done(Sig), EFI_SUCCESS);
  EXPECT_FALSE(Service.SignerOf(Sig)) << "op 0 found no parse of its signature to keep";
  // Control: without the garbage in between, op 0 keeps the parse.
  ASSERT_TRUE(Decided(Sig, Entry(0)));
  EXPECT_EQ(Done(Sig), EFI_SUCCESS);
  EXPECT_EQ(Service.SignerOf(Sig), Read("leaf.der"));
}

}  // namespace
