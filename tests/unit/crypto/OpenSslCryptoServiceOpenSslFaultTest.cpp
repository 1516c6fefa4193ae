// OpenSSL itself running out of memory inside the service: every allocation OpenSSL makes
// during one question fails in turn (OpenSSL's allocator is replaced for this program before
// its first allocation), once or from there on, and each answer must be the refusing one or the fault-free one: a
// "dbx" catch stays a catch, a refusal stays a refusal, an acceptance keeps its time, an audit
// list and a digest are whole or not given, and nothing stays allocated in the pool. Then every
// place in OpenSSL's sources the question allocates at fails each time (a fault a check made again
// meets again), with the same rules; and each answer leaves OpenSSL's error queue empty.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Guids.h"
#include "Pkcs7Edit.h"
#include "SigningFixtures.h"

namespace {

using fixtures::By;
using fixtures::BYTES;
using fixtures::Read;
using fixtures::Signature;

// The allocator OpenSSL is given: the Nth allocation or reallocation after Arm(Nth) fails, and
// with Arm(Nth, true) every one after it too (memory that stays exhausted). With ArmSite(Site)
// instead every allocation made at that place of OpenSSL's sources fails, each time it is made;
// with Record(&Sites) each place that allocates is noted once.
size_t gCountdown = 0;
bool gHit = false;
bool gLasting = false;
using SITE = std::pair<std::string, int>;  // OpenSSL's source file and line
const SITE* gSite = nullptr;
std::vector<SITE>* gSites = nullptr;

bool Failing(const char* File, int Line) {
  if (gSites != nullptr && File != nullptr) {
    SITE Here{File, Line};
    std::vector<SITE>* Sites = gSites;
    gSites = nullptr;  // the vector allocates through the standard allocator, never through this one
    if (std::find(Sites->begin(), Sites->end(), Here) == Sites->end()) Sites->push_back(Here);
    gSites = Sites;
  }
  if (gSite != nullptr) {
    const bool Here = File != nullptr && Line == gSite->second && gSite->first == File;
    gHit = gHit || Here;
    return Here;
  }
  if (gHit && gLasting) {
    return true;
  }
  if (gCountdown != 0 && --gCountdown == 0) {
    gHit = true;
    return true;
  }
  return false;
}
void* FaultMalloc(size_t Size, const char* File, int Line) {
  if (Size == 0) return nullptr;
  return Failing(File, Line) ? nullptr : std::malloc(Size);
}
void FaultFree(void* Pointer, const char*, int) { std::free(Pointer); }
void* FaultRealloc(void* Pointer, size_t Size, const char* File, int Line) {
  if (Pointer == nullptr) return FaultMalloc(Size, File, Line);
  if (Size == 0) {
    std::free(Pointer);
    return nullptr;
  }
  return Failing(File, Line) ? nullptr : std::realloc(Pointer, Size);
}
// Before main: OpenSSL takes a replacement only while it has allocated nothing.
const bool gInstalled = CRYPTO_set_mem_functions(FaultMalloc, FaultRealloc, FaultFree) == 1;

void Arm(size_t Nth, bool Lasting = false) {
  gHit = false;
  gLasting = Lasting;
  gCountdown = Nth;
}
void ArmSite(const SITE& Site) {
  gHit = false;
  gSite = &Site;
}
bool Disarm() {
  gCountdown = 0;
  gSite = nullptr;
  const bool Hit = gHit;
  gHit = false;
  return Hit;
}

// One question and what its answer gave.
struct ANSWERED {
  EFI_STATUS Status;
  UINTN Time = 0;                     // "dbt": the accepted time
  UINT8 Index = 0xEE;                 // the digest algorithm
  std::vector<BYTES> Certificates{};  // audit lists
};

struct QUESTION {
  const char* What;
  UINT8 Operation;
  BYTES Sig;
  BYTES Entry;
  UINT8 EntryType = CRYPTO_ENTRY_X509;
  BYTES Digest = {};
  EFI_STATUS FaultFree;
};

// A question (by its index in Questions()), and whether memory stays exhausted once it ran out.
using SWEEP = std::tuple<int, bool>;

class OpenSslAllocationFault : public ::testing::TestWithParam<SWEEP> {
 protected:
  void TearDown() override { EXPECT_EQ(Platform.LiveAllocations(), 0u) << Platform.LeakReport(); }

  ANSWERED Ask(host::CryptoService& Service, const QUESTION& Q) {
    CRYPTO_SERVICE_PROTOCOL* P = Service.Protocol();
    ANSWERED Answer{};
    VOID* Out = nullptr;
    UINTN OutSize = 0;
    UINT8 Index = 0xEE;
    if (Q.Operation == CRYPTO_OP_DIGEST_ALGORITHM) {
      Out = &Index;
    } else if (Q.Operation == CRYPTO_OP_CHECK_DBX_ANCHOR) {
      Out = const_cast<uint8_t*>(Q.Digest.data());  // here: the accepting certificate
      OutSize = Q.Digest.size();
    } else if (!Q.Digest.empty()) {
      Out = const_cast<uint8_t*>(Q.Digest.data());
      OutSize = Q.Digest.size();
    }
    Answer.Status = P->SignatureOperation(P, Q.Sig.data(), Q.Sig.size(), Q.Entry.empty() ? nullptr : Q.Entry.data(),
                                          Q.Entry.size(), &Out, &OutSize, Q.Operation, CryptoEntryOptions(Q.EntryType));
    Answer.Index = Index;
    if (Q.Operation == CRYPTO_OP_CHECK_DBT && Answer.Status == EFI_SUCCESS) Answer.Time = OutSize;
    if (Q.Operation == CRYPTO_OP_AUDIT_OUTCOME_CERTS || Q.Operation == CRYPTO_OP_AUDIT_FAILED_CERTS) {
      if (Answer.Status == EFI_SUCCESS) {
        const auto* Bytes = static_cast<const uint8_t*>(Out);
        for (size_t I = 0; I < Bytes[0]; I++) {
          CERT_ADDRESS_ITEM Item;
          std::memcpy(&Item, Bytes + CERT_ADDRESS_LIST_HEADER_SIZE + I * sizeof(Item), sizeof(Item));
          const auto* Der = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(Item.Address));
          Answer.Certificates.emplace_back(Der, Der + Item.Length);
        }
        EXPECT_EQ(Platform.BootServices()->FreePool(Out), EFI_SUCCESS);
      } else {
        EXPECT_EQ(Out, nullptr) << "a failed list hands out no buffer";
      }
    }
    return Answer;
  }

  // The answer under a fault: a "dbx" catch stays a catch, a refusal stays a refusal, an
  // acceptance is the fault-free one; a refusal says why, and one made because a chain
  // certificate could not be encoded or measured says the certificate is malformed.
  void ExpectFailsClosed(const QUESTION& Q, const ANSWERED& Sound, const ANSWERED& Got,
                         const host::CryptoService& Service) {
    const bool Forbidding = Q.Operation == CRYPTO_OP_CHECK_DBX || Q.Operation == CRYPTO_OP_CHECK_DBX_ANCHOR ||
                            Q.Operation == CRYPTO_OP_CHECK_DBX_TIME_STAMP;
    if (Forbidding && Sound.Status == EFI_SUCCESS) {
      EXPECT_EQ(Got.Status, EFI_SUCCESS) << "a catch must stay a catch: " << Service.LastFailure();
    } else if (Forbidding) {
      EXPECT_TRUE(Got.Status == EFI_SUCCESS || Got.Status == Sound.Status) << Got.Status;
    } else if (Sound.Status != EFI_SUCCESS) {
      EXPECT_NE(Got.Status, EFI_SUCCESS) << "a refusal must stay a refusal";
    } else if (Got.Status == EFI_SUCCESS) {
      EXPECT_EQ(Got.Time, Sound.Time) << Service.LastFailure();
      EXPECT_EQ(Got.Index, Sound.Index);
      EXPECT_EQ(Got.Certificates, Sound.Certificates);
    }
    const std::string& Reason = Service.LastRefusal().Reason;
    if (Reason == "a chain certificate does not encode" || Reason == "a chain certificate cannot be measured") {
      EXPECT_EQ(Service.LastRefusal().Kind, host::REFUSAL::MALFORMED) << Reason;
    }
    if (Got.Status == EFI_SUCCESS && !Forbidding && Sound.Status == EFI_SUCCESS) return;
    if (!Forbidding && Got.Status != EFI_SUCCESS) {
      EXPECT_NE(Service.LastFailure(), "") << "a failed call says why";
    }
  }

  // Every OpenSSL allocation of the question fails in turn, each time in a new service (so the
  // signature and the entry are parsed again). Returns how many allocations there were.
  size_t Sweep(const QUESTION& Q, bool Lasting) {
    EXPECT_TRUE(gInstalled) << "OpenSSL's allocator could not be replaced";
    ANSWERED Sound;
    {
      host::CryptoService Warm(Platform.BootServices());  // OpenSSL's one-time set-up happens here
      Sound = Ask(Warm, Q);
    }
    EXPECT_EQ(Sound.Status, Q.FaultFree) << Q.What;
    size_t Nth = 1;
    for (; Nth < 20000; Nth++) {
      host::CryptoService Service(Platform.BootServices());
      Arm(Nth, Lasting);
      ANSWERED Got = Ask(Service, Q);
      const bool Hit = Disarm();
      const unsigned long Left = ERR_peek_error();
      ERR_clear_error();
      SCOPED_TRACE(std::string(Q.What) + ", OpenSSL allocation " + std::to_string(Nth) + " failed");
      EXPECT_EQ(Left, 0u) << "the service leaves nothing on OpenSSL's error queue: " << Service.LastFailure();
      if (!Hit) {
        EXPECT_EQ(Got.Status, Sound.Status) << Service.LastFailure();
        break;
      }
      ExpectFailsClosed(Q, Sound, Got, Service);
    }
    EXPECT_LT(Nth, 20000u) << "the sweep did not end";
    // The service and OpenSSL are sound again afterwards.
    host::CryptoService After(Platform.BootServices());
    EXPECT_EQ(Ask(After, Q).Status, Q.FaultFree) << Q.What;
    return Nth - 1;
  }

  // Each place in OpenSSL's sources where the question allocates fails every time it allocates
  // there (a fault that comes back when a check is made again), each place in a new service.
  // Returns how many of the places were met again.
  size_t SiteSweep(const QUESTION& Q) {
    EXPECT_TRUE(gInstalled) << "OpenSSL's allocator could not be replaced";
    ANSWERED Sound;
    {
      host::CryptoService Warm(Platform.BootServices());
      Sound = Ask(Warm, Q);
    }
    EXPECT_EQ(Sound.Status, Q.FaultFree) << Q.What;
    std::vector<SITE> Sites;
    {
      host::CryptoService Recorded(Platform.BootServices());
      gSites = &Sites;
      const ANSWERED Again = Ask(Recorded, Q);
      gSites = nullptr;
      EXPECT_EQ(Again.Status, Sound.Status) << Q.What;
    }
    size_t Met = 0;
    for (const SITE& Site : Sites) {
      host::CryptoService Service(Platform.BootServices());
      ArmSite(Site);
      ANSWERED Got = Ask(Service, Q);
      const bool Hit = Disarm();
      SCOPED_TRACE(std::string(Q.What) + ", every OpenSSL allocation at " + Site.first + ":" +
                   std::to_string(Site.second) + " failed");
      EXPECT_EQ(ERR_peek_error(), 0u) << "the service leaves OpenSSL's error queue empty";
      ERR_clear_error();
      if (!Hit) continue;  // a one-time set-up that is done already
      Met++;
      ExpectFailsClosed(Q, Sound, Got, Service);
    }
    host::CryptoService After(Platform.BootServices());
    EXPECT_EQ(Ask(After, Q).Status, Q.FaultFree) << Q.What;
    return Met;
  }

  host::Platform Platform;
};

// The "dbx"-style entry efitools' cert-to-efi-hash-list makes of the BER signer: SHA-256 over its
// TBSCertificate re-encoded in DER, which differs from the one it was issued with.
BYTES BerSignerReencodedEntry() {
  BYTES Entry = fixtures::Hex("bersigner.efitools.sha256.hex");
  fixtures::Require(Entry != fixtures::Hex("bersigner.tbs.sha256.hex"), "the BER certificate hashes two ways");
  Entry.resize(32 + 16, 0);
  return Entry;
}

std::vector<QUESTION> Questions() {
  const BYTES Sig = Signature("osslsigncode-sha256.efi");
  const BYTES Digest = fixtures::ImageDigest(256);
  const BYTES Stamped = fixtures::TimeStamped("osslsigncode-sha256.efi", {By("tsa")}, {By("tsa", 1690000000)});
  // The hash efitools puts in "dbx" for the BER-issued signer: over its DER re-encoding only.
  BYTES BerSignerAsDer = fixtures::Hex("bersigner.efitools.sha256.hex");
  BerSignerAsDer.resize(32 + 16, 0);
  return {
      {"db accepts through the root", CRYPTO_OP_CHECK_DB, Sig, Read("root.der"), CRYPTO_ENTRY_X509, Digest,
       EFI_SUCCESS},
      {"db refuses another root", CRYPTO_OP_CHECK_DB, Sig, Read("other.der"), CRYPTO_ENTRY_X509, Digest, EFI_NOT_FOUND},
      {"db accepts through the intermediate's digest", CRYPTO_OP_CHECK_DB, Sig, fixtures::TbsEntry("inter", 384),
       CRYPTO_ENTRY_X509_SHA384, Digest, EFI_SUCCESS},
      {"dbx catches the intermediate's digest",
       CRYPTO_OP_CHECK_DBX,
       Sig,
       fixtures::TbsEntry("inter", 512),
       CRYPTO_ENTRY_X509_SHA512,
       {},
       EFI_SUCCESS},
      {"dbx catches the intermediate", CRYPTO_OP_CHECK_DBX, Sig, Read("inter.der"), CRYPTO_ENTRY_X509, {}, EFI_SUCCESS},
      {"dbx catches the signer's own certificate",
       CRYPTO_OP_CHECK_DBX,
       Sig,
       Read("leaf.der"),
       CRYPTO_ENTRY_X509,
       {},
       EFI_SUCCESS},
      {"dbx does not catch another root's digest",
       CRYPTO_OP_CHECK_DBX,
       Sig,
       fixtures::TbsEntry("other", 256),
       CRYPTO_ENTRY_X509_SHA256,
       {},
       EFI_NOT_FOUND},
      {"db accepts the BER signer through the digest of its DER re-encoding", CRYPTO_OP_CHECK_DB,
       Signature("ber-signer.efi"), BerSignerReencodedEntry(), CRYPTO_ENTRY_X509_SHA256, Digest, EFI_SUCCESS},
      {"dbx does not catch another root",
       CRYPTO_OP_CHECK_DBX,
       Sig,
       Read("other.der"),
       CRYPTO_ENTRY_X509,
       {},
       EFI_NOT_FOUND},
      {"dbx catches the signer's RSA modulus",
       CRYPTO_OP_CHECK_DBX,
       Sig,
       fixtures::ModulusOf("leaf"),
       CRYPTO_ENTRY_RSA2048,
       {},
       EFI_SUCCESS},
      {"dbx catches the accepting certificate's issuer", CRYPTO_OP_CHECK_DBX_ANCHOR, Sig, Read("root.der"),
       CRYPTO_ENTRY_X509, Read("inter.der"), EFI_SUCCESS},
      {"dbx catches the EC root as the accepting certificate's issuer", CRYPTO_OP_CHECK_DBX_ANCHOR,
       Signature("ec-sha256.efi"), Read("ecroot.der"), CRYPTO_ENTRY_X509, Read("ecinter.der"), EFI_SUCCESS},
      {"dbx catches the time stamp's root",
       CRYPTO_OP_CHECK_DBX_TIME_STAMP,
       Stamped,
       Read("tsaroot.der"),
       CRYPTO_ENTRY_X509,
       {},
       EFI_SUCCESS},
      {"dbt accepts the latest time stamp",
       CRYPTO_OP_CHECK_DBT,
       Stamped,
       Read("tsaroot.der"),
       CRYPTO_ENTRY_X509,
       {},
       EFI_SUCCESS},
      {"dbt refuses another root",
       CRYPTO_OP_CHECK_DBT,
       Stamped,
       Read("root.der"),
       CRYPTO_ENTRY_X509,
       {},
       EFI_NOT_FOUND},
      {"the digest algorithm",
       CRYPTO_OP_DIGEST_ALGORITHM,
       Signature("osslsigncode-sha384.efi"),
       {},
       CRYPTO_ENTRY_X509,
       {},
       EFI_SUCCESS},
      {"the signer chain",
       CRYPTO_OP_AUDIT_OUTCOME_CERTS,
       Signature("four-level.efi"),
       {},
       CRYPTO_ENTRY_X509,
       {},
       EFI_SUCCESS},
      {"dbx catches the BER-issued signer by the digest of its DER re-encoding",
       CRYPTO_OP_CHECK_DBX,
       Signature("ber-signer.efi"),
       BerSignerAsDer,
       CRYPTO_ENTRY_X509_SHA256,
       {},
       EFI_SUCCESS},
  };
}

TEST_P(OpenSslAllocationFault, EveryAllocationOfOneQuestionFailedInTurnFailsClosed) {
  const std::vector<QUESTION> All = Questions();
  const auto [Index, Lasting] = GetParam();
  const QUESTION& Q = All.at(static_cast<size_t>(Index));
  EXPECT_GT(Sweep(Q, Lasting), 0u) << Q.What << ": OpenSSL allocated nothing, so nothing was tried";
}

INSTANTIATE_TEST_SUITE_P(Questions, OpenSslAllocationFault,
                         ::testing::Combine(::testing::Range(0, 18), ::testing::Bool()));

// The same questions, each place in OpenSSL that allocates failing every time: a check made again
// meets the same fault again.
class OpenSslAllocationSiteFault : public OpenSslAllocationFault {};

TEST_P(OpenSslAllocationSiteFault, EveryAllocationSiteOfOneQuestionFailingEachTimeFailsClosed) {
  const std::vector<QUESTION> All = Questions();
  const QUESTION& Q = All.at(static_cast<size_t>(std::get<0>(GetParam())));
  EXPECT_GT(SiteSweep(Q), 0u) << Q.What << ": no place OpenSSL allocates at was met again";
}

INSTANTIATE_TEST_SUITE_P(Questions, OpenSslAllocationSiteFault,
                         ::testing::Combine(::testing::Range(0, 18), ::testing::Values(false)));

// HashRanges under the same faults: the exact digest, or an error with the digest untouched.
TEST(OpenSslAllocationFaultHash, EveryAllocationOfAHashFailedInTurnLeavesTheDigestOrNothing) {
  ASSERT_TRUE(gInstalled);
  host::Platform Platform;
  const BYTES Data(3000, 0x5A);
  const VOID* Starts[] = {Data.data(), Data.data() + 1000, Data.data() + 2000};
  const UINTN Lengths[] = {1000, 0, 1000};
  for (const EFI_GUID* Algorithm : {&EFI_HASH_ALGORITHM_SHA1_GUID, &EFI_HASH_ALGORITHM_SHA224_GUID,
                                    &EFI_HASH_ALGORITHM_SHA256_GUID, &EFI_HASH_ALGORITHM_SHA512_GUID}) {
    host::CryptoService Service(Platform.BootServices());
    CRYPTO_SERVICE_PROTOCOL* P = Service.Protocol();
    UINT8 Sound[CRYPTO_HASH_OUTPUT_SIZE];
    std::memset(Sound, 0xA5, sizeof(Sound));
    ASSERT_EQ(P->HashRanges(P, Algorithm, 3, Starts, Lengths, Sound), EFI_SUCCESS);
    size_t Faults = 0;
    for (size_t Nth = 1;; Nth++) {
      UINT8 Got[CRYPTO_HASH_OUTPUT_SIZE];
      std::memset(Got, 0xA5, sizeof(Got));
      Arm(Nth);
      EFI_STATUS Status = P->HashRanges(P, Algorithm, 3, Starts, Lengths, Got);
      if (!Disarm()) {
        EXPECT_EQ(Status, EFI_SUCCESS);
        break;
      }
      Faults++;
      EXPECT_EQ(ERR_peek_error(), 0u) << "nothing is left on OpenSSL's error queue: " << Nth;
      ERR_clear_error();
      if (Status == EFI_SUCCESS) {
        EXPECT_EQ(std::memcmp(Got, Sound, sizeof(Got)), 0) << Nth;
      } else {
        EXPECT_EQ(Status, EFI_DEVICE_ERROR) << Nth;
        EXPECT_EQ(Service.LastFailure(), "digest computation failed");
        UINT8 Untouched[CRYPTO_HASH_OUTPUT_SIZE];
        std::memset(Untouched, 0xA5, sizeof(Untouched));
        EXPECT_EQ(std::memcmp(Got, Untouched, sizeof(Got)), 0) << Nth;
      }
    }
    EXPECT_GT(Faults, 0u);
  }
}

}  // namespace
