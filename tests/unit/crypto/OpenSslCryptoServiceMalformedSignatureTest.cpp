// Malformed PKCS#7 input: every operation refuses, which for "dbx" means an undecidable
// "caught", and reads nothing outside the bytes it was given (each input lives in a buffer of
// its exact size, so the sanitizer build sees any over-read).
#include <gtest/gtest.h>

#include <memory>

#include "SigningFixtures.h"

namespace {

using fixtures::BYTES;
using fixtures::Read;
using fixtures::Signature;

class Malformed : public fixtures::ServiceTest {
 protected:
  // Runs every signature operation on Input and expects the refusing answer from each: an
  // error, except "dbx", whose undecidable answer is "caught".
  void ExpectRefusedEverywhere(const BYTES& Input, const std::string& What) {
    std::unique_ptr<uint8_t[]> Exact(new uint8_t[Input.size() == 0 ? 1 : Input.size()]);
    std::copy(Input.begin(), Input.end(), Exact.get());
    BYTES Digest = fixtures::ImageDigest(256);
    for (const BYTES* Entry : {&Root, &LeafHash}) {
      for (UINT8 Operation : {CRYPTO_OP_CHECK_DB, CRYPTO_OP_CHECK_DBX, CRYPTO_OP_CHECK_DBT}) {
        VOID* Out = Digest.data();
        UINTN OutSize = Digest.size();
        EFI_STATUS Status = Protocol->SignatureOperation(Protocol, Exact.get(), Input.size(), Entry->data(),
                                                         Entry->size(), &Out, &OutSize, Operation, 3);
        if (Operation == CRYPTO_OP_CHECK_DBX) {
          ASSERT_EQ(Status, EFI_SUCCESS) << What;
          ASSERT_NE(Service.LastUndecidable(), "") << What;
        } else {
          ASSERT_TRUE(EFI_ERROR(Status)) << What << " op " << int(Operation);
        }
      }
    }
    UINT8 Index = 0;
    VOID* Result = &Index;
    UINTN Zero = 0;
    ASSERT_TRUE(EFI_ERROR(Protocol->SignatureOperation(Protocol, Exact.get(), Input.size(), nullptr, 0, &Result, &Zero,
                                                       CRYPTO_OP_DIGEST_ALGORITHM, 1)))
        << What;
    for (UINT8 Operation : {CRYPTO_OP_AUDIT_OUTCOME_CERTS, CRYPTO_OP_AUDIT_FAILED_CERTS}) {
      VOID* Out = nullptr;
      UINTN OutSize = 0;
      ASSERT_TRUE(EFI_ERROR(
          Protocol->SignatureOperation(Protocol, Exact.get(), Input.size(), nullptr, 0, &Out, &OutSize, Operation, 3)))
          << What << " op " << int(Operation);
      ASSERT_EQ(Out, nullptr);
    }
  }

  BYTES Root = Read("root.der");
  BYTES LeafHash = fixtures::TbsEntry("leaf", 256);
};

TEST_F(Malformed, EveryTruncationOfRealSignaturesIsRefused) {
  for (const char* Image : {"sbsign-sha256.efi", "timestamped.efi", "ec-sha256.efi"}) {
    BYTES Sig = Signature(Image);
    size_t Length = fixtures::ElementLength(Sig);
    ASSERT_LE(Length, Sig.size());
    for (size_t Cut = 0; Cut < Length; Cut++) {
      ExpectRefusedEverywhere(BYTES(Sig.begin(), Sig.begin() + static_cast<long>(Cut)),
                              std::string(Image) + " cut at " + std::to_string(Cut));
    }
  }
}

TEST_F(Malformed, MutationsOfARealSignatureAreRefused) {
  BYTES Sig = Signature("osslsigncode-sha256.efi");
  Sig.resize(fixtures::ElementLength(Sig));
  const BYTES SpcIndirectData = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04};
  const BYTES SpcLinkOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x19};
  const BYTES Sha256Oid = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  const BYTES Sha224Oid = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04};
  BYTES OuterLengthTooLong = Sig;
  OuterLengthTooLong[3] ^= 0x40;  // the outer SEQUENCE claims more than there is
  BYTES NotSignedData = fixtures::Replace(Sig, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02},
                                          {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01});
  const struct {
    const char* What;
    BYTES Input;
  } Cases[] = {
      {"content type is not SpcIndirectDataContent", fixtures::Replace(Sig, SpcIndirectData, SpcLinkOid)},
      {"outer length runs past the end", OuterLengthTooLong},
      {"ContentInfo holds data, not SignedData", NotSignedData},
  };
  for (const auto& Case : Cases) {
    ExpectRefusedEverywhere(Case.Input, Case.What);
  }
  // Every SHA-256 OID turned into SHA-224 (SignedData's, DigestInfo's, SignerInfo's): the
  // algorithm is unsupported, so op 6 says so and "db" cannot accept it. ("dbx" still sees
  // the signer: being caught only ever refuses.)
  BYTES Sha224 = Sig;
  for (auto It = Sha224.begin();;) {
    It = std::search(It, Sha224.end(), Sha256Oid.begin(), Sha256Oid.end());
    if (It == Sha224.end()) break;
    It = std::copy(Sha224Oid.begin(), Sha224Oid.end(), It);
  }
  UINT8 Index = 0;
  EXPECT_EQ(DigestAlgorithm(Sha224, &Index), EFI_UNSUPPORTED);
  EXPECT_EQ(Check(Sha224, CRYPTO_OP_CHECK_DB, Root, fixtures::ImageDigest(256)), EFI_UNSUPPORTED);
  EXPECT_EQ(Check(Sha224, CRYPTO_OP_CHECK_DBX, Root, {}), EFI_SUCCESS);
}

TEST_F(Malformed, GarbageIsRefused) {
  BYTES Random(4096);
  uint32_t State = 12345;
  for (auto& Byte : Random) {
    State = State * 1103515245 + 12345;
    Byte = static_cast<uint8_t>(State >> 16);
  }
  const struct {
    const char* What;
    BYTES Input;
  } Cases[] = {
      {"one byte", {0x30}},
      {"empty SEQUENCE", {0x30, 0x00}},
      {"indefinite length", {0x30, 0x80, 0x06, 0x00, 0x00, 0x00}},
      {"length of 2^32-1", {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
      {"length field of nine bytes", {0x30, 0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"high tag number", {0x1F, 0x81, 0x00, 0x00}},
      {"zeros", BYTES(512, 0)},
      {"random", Random},
      {"a certificate instead of a signature", Read("leaf.der")},
      {"SignedData version alone", {0x30, 0x03, 0x02, 0x01, 0x01}},
  };
  for (const auto& Case : Cases) {
    ExpectRefusedEverywhere(Case.Input, Case.What);
  }
}

}  // namespace
