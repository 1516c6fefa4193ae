// The signer a kept parse names (SignerOf), for a signature whose issuer chain ends at a link
// that cannot be checked (a certificate under the intermediate's name whose key cannot check
// the signer's signature): no chain answer can be given for it, but explaining the request
// must not fail. SignerOf gives nothing then, as for a parse it does not have; the tool falls
// back to the signer the PKCS#7 names.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <optional>

#include "Pkcs7Edit.h"
#include "SigningFixtures.h"

namespace {

using fixtures::BYTES;
using fixtures::Read;

class KeptSigner : public fixtures::ServiceTest {};

TEST_F(KeptSigner, AChainEndingAtAnUncheckedLinkNamesNoSignerAndThrowsNothing) {
  for (const bool WithFake : {false, true}) {
    const BYTES Sig = fixtures::WithoutTheIntermediate(WithFake);
    UINT8 Index = 0xFF;
    ASSERT_EQ(DigestAlgorithm(Sig, &Index), EFI_SUCCESS) << Service.LastFailure();
    ASSERT_EQ(Done(Sig), EFI_SUCCESS);
    std::optional<BYTES> Signer;
    EXPECT_NO_THROW(Signer = Service.SignerOf(Sig)) << WithFake;
    if (WithFake) {
      EXPECT_FALSE(Signer) << "no answer from a chain that cannot be checked";
      EXPECT_EQ(ERR_peek_error(), 0u) << "nothing left on OpenSSL's error queue";
    } else {
      EXPECT_EQ(Signer, Read("leaf.der")) << "control: the signer alone, its chain ending at no issuer";
    }
  }
}

}  // namespace
