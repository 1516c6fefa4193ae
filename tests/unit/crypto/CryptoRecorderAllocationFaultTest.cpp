// C++ allocations (global operator new, replaced for this program: it fails with
// std::bad_alloc only while a test has armed it, and is malloc/free otherwise) failing inside
// the recorder and the service.
// - The recorder in front of a crypto service that answers what the test sets and keeps what it
//   was asked (another driver's service, as the recorder sees it): the recorder reads only the
//   bytes an answer's size holds, and when recording runs out of memory the call still reaches
//   the service unchanged, returns its answer, leaves no half record and marks the record
//   incomplete until Clear.
// - The OpenSSL service with every C++ allocation of one question failed in turn: the refusing
//   answer or the fault-free one, nothing left on OpenSSL's error queue, no pool buffer left.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "Guids.h"
#include "Pkcs7Edit.h"
#include "SigningFixtures.h"
#include "host/crypto/CryptoRecorder.h"
#include "host/crypto/OpenSslCryptoService.h"
#include "support/FailingNew.h"

namespace {

void Arm(size_t Nth) { test_support::ArmNew(Nth); }
bool Disarm() { return test_support::DisarmNew(); }

}  // namespace

namespace {

using fixtures::BYTES;
using fixtures::Read;

// A crypto service whose answers the test sets. It keeps the arguments of the last call and,
// for a successful answer, writes Result and ResultSize to the caller's variables (when set).
struct FAKE_SERVICE {
  CRYPTO_SERVICE_PROTOCOL Protocol;  // first: the interface pointer is the fake's address
  // What the last SignatureOperation call asked.
  size_t Calls = 0;
  const UINT8* Signature = nullptr;
  UINTN SignatureSize = 0;
  const UINT8* TrustedData = nullptr;
  UINTN TrustedDataSize = 0;
  VOID** Out = nullptr;
  UINTN* OutSize = nullptr;
  UINT8 Operation = 0xFF;
  UINT32 Options = 0;
  // Its answer.
  EFI_STATUS Status = EFI_SUCCESS;
  VOID* Result = nullptr;
  UINTN ResultSize = 0;
  bool WritesResult = false;
  // HashRanges: the calls, and the answer (32 bytes of 0x5A to Digest on success).
  size_t HashCalls = 0;
  EFI_STATUS HashStatus = EFI_SUCCESS;

  static EFI_STATUS EFIAPI SignatureOperationOf(CRYPTO_SERVICE_PROTOCOL* This, const UINT8* Signature,
                                                UINTN SignatureSize, const UINT8* TrustedData, UINTN TrustedDataSize,
                                                VOID** Out, UINTN* OutSize, UINT8 Operation, UINT32 Options) {
    auto* Fake = reinterpret_cast<FAKE_SERVICE*>(This);
    Fake->Calls++;
    Fake->Signature = Signature;
    Fake->SignatureSize = SignatureSize;
    Fake->TrustedData = TrustedData;
    Fake->TrustedDataSize = TrustedDataSize;
    Fake->Out = Out;
    Fake->OutSize = OutSize;
    Fake->Operation = Operation;
    Fake->Options = Options;
    if (!EFI_ERROR(Fake->Status) && Fake->WritesResult) {
      if (Operation == CRYPTO_OP_DIGEST_ALGORITHM) {
        *static_cast<UINT8*>(*Out) = static_cast<UINT8>(Fake->ResultSize);
      } else {
        *Out = Fake->Result;
        *OutSize = Fake->ResultSize;
      }
    }
    return Fake->Status;
  }
  static EFI_STATUS EFIAPI HashRangesOf(CRYPTO_SERVICE_PROTOCOL* This, const EFI_GUID*, UINTN, const VOID* const*,
                                        const UINTN*, UINT8* Digest) {
    auto* Fake = reinterpret_cast<FAKE_SERVICE*>(This);
    Fake->HashCalls++;
    if (!EFI_ERROR(Fake->HashStatus)) std::memset(Digest, 0x5A, 32);
    return Fake->HashStatus;
  }

  FAKE_SERVICE() : Protocol{nullptr, SignatureOperationOf, HashRangesOf} {}
};

// A CERT_ADDRESS_LIST of Count items naming Certificates (as many of them as there are), in a
// malloc buffer of exactly Size bytes, so that a read past Size is a read past the buffer.
struct LIST {
  uint8_t* Bytes;
  explicit LIST(uint8_t Count, const std::vector<const BYTES*>& Certificates, size_t Size)
      : Bytes(static_cast<uint8_t*>(std::malloc(Size))) {
    std::vector<uint8_t> Whole(CERT_ADDRESS_LIST_HEADER_SIZE + Certificates.size() * sizeof(CERT_ADDRESS_ITEM));
    Whole[0] = Count;
    for (size_t I = 0; I < Certificates.size(); I++) {
      CERT_ADDRESS_ITEM Item{static_cast<UINT32>(Certificates[I]->size()),
                             reinterpret_cast<UINT64>(Certificates[I]->data())};
      std::memcpy(Whole.data() + CERT_ADDRESS_LIST_HEADER_SIZE + I * sizeof(Item), &Item, sizeof(Item));
    }
    std::memcpy(Bytes, Whole.data(), std::min(Size, Whole.size()));
  }
  ~LIST() { std::free(Bytes); }
  LIST(const LIST&) = delete;
  LIST& operator=(const LIST&) = delete;
};

// A successful audit answer is read only as far as its size holds: the count byte, then each
// item that lies wholly inside the size, up to the count; a size without the count byte holds
// nothing.
TEST(CryptoRecorderOverAFakeService, AnAuditListIsReadOnlyAsFarAsItsSizeHolds) {
  const BYTES Leaf = Read("leaf.der"), Inter = Read("inter.der"), Root = Read("root.der");
  const size_t ITEM = sizeof(CERT_ADDRESS_ITEM), HEAD = CERT_ADDRESS_LIST_HEADER_SIZE;
  const struct {
    const char* What;
    uint8_t Count;
    size_t Size;
    size_t Read;  // certificates recorded: the first Read of leaf, inter, root
  } Cases[] = {
      {"no count byte", 2, 0, 0},
      {"a count of none", 0, HEAD + 3 * ITEM, 0},
      {"one byte short of the first item", 2, HEAD + ITEM - 1, 0},
      {"exactly the first item", 2, HEAD + ITEM, 1},
      {"the first item and a byte", 2, HEAD + ITEM + 1, 1},
      {"exactly two items", 2, HEAD + 2 * ITEM, 2},
      {"a count below the items held", 1, HEAD + 3 * ITEM, 1},
      {"three promised, two and a part held", 3, HEAD + 3 * ITEM - 1, 2},
      {"all three", 3, HEAD + 3 * ITEM, 3},
  };
  const std::vector<const BYTES*> Certificates = {&Leaf, &Inter, &Root};
  const BYTES Sig(40, 0x30);
  for (const auto& Case : Cases) {
    LIST List(Case.Count, Certificates, Case.Size);
    FAKE_SERVICE Fake;
    Fake.WritesResult = true;
    Fake.Result = List.Bytes;
    Fake.ResultSize = Case.Size;
    host::CryptoRecorder Recorder(&Fake.Protocol);
    CRYPTO_SERVICE_PROTOCOL* P = Recorder.Protocol();
    VOID* Out = nullptr;
    UINTN OutSize = 0;
    ASSERT_EQ(P->SignatureOperation(P, Sig.data(), Sig.size(), nullptr, 0, &Out, &OutSize,
                                    CRYPTO_OP_AUDIT_OUTCOME_CERTS, CRYPTO_OPTIONS_AUDIT_CERTS),
              EFI_SUCCESS)
        << Case.What;
    EXPECT_EQ(Out, List.Bytes) << Case.What;
    EXPECT_EQ(OutSize, Case.Size) << Case.What;
    ASSERT_EQ(Recorder.SignatureCalls().size(), 1u) << Case.What;
    const auto& Call = Recorder.SignatureCalls()[0];
    EXPECT_EQ(Call.OutSizeOut, Case.Size) << Case.What;
    ASSERT_EQ(Call.Certificates.size(), Case.Read) << Case.What;
    for (size_t I = 0; I < Case.Read; I++) {
      EXPECT_EQ(Call.Certificates[I], *Certificates[I]) << Case.What << ": certificate " << I;
    }
  }
}

// Every operation asked with the same 32 bytes at *Out: the four database questions keep them
// as the image digest, the accepting-certificate question as its certificate, no other keeps
// them; the size variable is kept before and after the call, as 0 when there is none.
TEST(CryptoRecorderOverAFakeService, OnlyTheDatabaseQuestionsKeepADigest) {
  const BYTES Sig(40, 0x30), Bytes32(32, 0x44), Entry(20, 0x55);
  const struct {
    UINT8 Operation;
    bool Digest;
    bool Anchor;
  } Cases[] = {
      {CRYPTO_OP_CHECK_DB, true, false},
      {CRYPTO_OP_CHECK_DBX, true, false},
      {CRYPTO_OP_CHECK_DBX_TIME_STAMP, true, false},
      {CRYPTO_OP_CHECK_DBT, true, false},
      {CRYPTO_OP_CHECK_DBX_ANCHOR, false, true},
      {CRYPTO_OP_DIGEST_ALGORITHM, false, false},
      {CRYPTO_OP_DONE, false, false},
      {CRYPTO_OP_AUDIT_OUTCOME_CERTS, false, false},
      {CRYPTO_OP_AUDIT_FAILED_CERTS, false, false},
      {2, false, false},
  };
  for (const auto& Case : Cases) {
    for (const bool WithSize : {true, false}) {
      FAKE_SERVICE Fake;
      Fake.Status = EFI_NOT_FOUND;
      host::CryptoRecorder Recorder(&Fake.Protocol);
      CRYPTO_SERVICE_PROTOCOL* P = Recorder.Protocol();
      VOID* Out = const_cast<uint8_t*>(Bytes32.data());
      UINTN OutSize = Bytes32.size();
      const UINT32 Options = CryptoEntryOptions(CRYPTO_ENTRY_X509_SHA256);
      EXPECT_EQ(P->SignatureOperation(P, Sig.data(), Sig.size(), Entry.data(), Entry.size(), &Out,
                                      WithSize ? &OutSize : nullptr, Case.Operation, Options),
                EFI_NOT_FOUND);
      ASSERT_EQ(Recorder.SignatureCalls().size(), 1u);
      const auto& Call = Recorder.SignatureCalls()[0];
      const int Op = Case.Operation;
      EXPECT_EQ(Call.Operation, Case.Operation) << Op;
      EXPECT_EQ(Call.Options, Options) << Op;
      EXPECT_EQ(Call.TrustedData, Entry) << Op;
      EXPECT_EQ(Call.Digest, Case.Digest && WithSize ? Bytes32 : BYTES{}) << Op << " " << WithSize;
      EXPECT_EQ(Call.Anchor, Case.Anchor && WithSize ? Bytes32 : BYTES{}) << Op << " " << WithSize;
      EXPECT_EQ(Call.OutSizeIn, WithSize ? Bytes32.size() : 0u) << Op;
      EXPECT_EQ(Call.OutSizeOut, WithSize ? Bytes32.size() : 0u) << Op;
      EXPECT_FALSE(Call.DigestIndex) << Op;
      EXPECT_TRUE(Call.Certificates.empty()) << Op;
      EXPECT_EQ(Call.Status, EFI_NOT_FOUND) << Op;
    }
  }
}

// A service that hashes without being told the algorithm (or with one the recorder does not
// know) leaves its digest to the caller: the record keeps the call but no digest, since no size
// is known to read.
TEST(CryptoRecorderOverAFakeService, AHashOfNoKnownAlgorithmKeepsNoDigest) {
  FAKE_SERVICE Fake;
  host::CryptoRecorder Recorder(&Fake.Protocol);
  CRYPTO_SERVICE_PROTOCOL* P = Recorder.Protocol();
  const BYTES Data(10, 0x42);
  const VOID* Starts[] = {Data.data()};
  const UINTN Lengths[] = {Data.size()};
  const EFI_GUID Unknown = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  for (const EFI_GUID* Algorithm : {static_cast<const EFI_GUID*>(nullptr), &Unknown}) {
    UINT8 Digest[CRYPTO_HASH_OUTPUT_SIZE] = {};
    EXPECT_EQ(P->HashRanges(P, Algorithm, 1, Starts, Lengths, Digest), EFI_SUCCESS);
    EXPECT_EQ(BYTES(Digest, Digest + 32), BYTES(32, 0x5A)) << "the service's digest reaches the caller";
    EXPECT_TRUE(Recorder.HashCalls().back().Digest.empty());
    EXPECT_EQ(Recorder.HashCalls().back().Algorithm, Algorithm ? *Algorithm : EFI_GUID{});
  }
  EXPECT_EQ(Fake.HashCalls, 2u);
  EXPECT_EQ(Recorder.HashCalls().size(), 2u);
}

// A successful answer of no bytes is not read at all: its address may be the first byte of
// memory that cannot be read (here a page without access right after a readable one).
TEST(CryptoRecorderOverAFakeService, AnAuditListOfNoBytesIsNotRead) {
  const size_t Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* Pages = mmap(nullptr, 2 * Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(Pages, MAP_FAILED);
  uint8_t* Guard = static_cast<uint8_t*>(Pages) + Page;
  ASSERT_EQ(mprotect(Guard, Page, PROT_NONE), 0);
  FAKE_SERVICE Fake;
  Fake.WritesResult = true;
  Fake.Result = Guard;
  Fake.ResultSize = 0;
  host::CryptoRecorder Recorder(&Fake.Protocol);
  CRYPTO_SERVICE_PROTOCOL* P = Recorder.Protocol();
  const BYTES Sig(40, 0x30);
  VOID* Out = nullptr;
  UINTN OutSize = 0;
  EXPECT_EQ(P->SignatureOperation(P, Sig.data(), Sig.size(), nullptr, 0, &Out, &OutSize, CRYPTO_OP_AUDIT_FAILED_CERTS,
                                  CRYPTO_OPTIONS_AUDIT_CERTS),
            EFI_SUCCESS);
  EXPECT_EQ(Out, static_cast<VOID*>(Guard));
  ASSERT_EQ(Recorder.SignatureCalls().size(), 1u);
  EXPECT_TRUE(Recorder.SignatureCalls()[0].Certificates.empty());
  EXPECT_EQ(munmap(Pages, 2 * Page), 0);
}

// One call the recorder records, as the driver makes it, and what its record keeps.
struct CALL {
  const char* What;
  UINT8 Operation;
  const BYTES* Trusted;
  EFI_STATUS Answer;
};

class RecorderOutOfMemory : public fixtures::ServiceTest {
 protected:
  void SetUp() override {
    // The refusal the recorder copies into each record: a digest mismatch, whose sentence and
    // signed digest take memory of their own.
    const BYTES Sig = fixtures::Signature("osslsigncode-sha256.efi");
    BYTES Wrong = fixtures::ImageDigest(256);
    Wrong[0] ^= 1;
    ASSERT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Read("root.der"), Wrong), EFI_SECURITY_VIOLATION);
    ASSERT_EQ(Service.LastRefusal().Kind, host::REFUSAL::DIGEST_MISMATCH);
    ASSERT_GT(Service.LastRefusal().Reason.size(), 16u);
    ASSERT_FALSE(Service.LastRefusal().SignedDigest.empty());
  }
};

// Every allocation the recorder makes for one call fails in turn (the fake service allocates
// nothing): the service is asked exactly what it was asked without the fault, the caller gets
// its answer and outputs, no record of the call is kept, and Complete() is false until Clear;
// the first allocation that no longer fails leaves the whole record.
TEST_F(RecorderOutOfMemory, EveryAllocationOfOneRecordFailedInTurnLosesOnlyTheRecord) {
  const BYTES Sig = fixtures::Signature("osslsigncode-sha256.efi");
  const BYTES Root = Read("root.der"), Inter = Read("inter.der"), Leaf = Read("leaf.der");
  const BYTES Digest = fixtures::ImageDigest(256);
  LIST List(2, {&Leaf, &Inter}, CERT_ADDRESS_LIST_HEADER_SIZE + 2 * sizeof(CERT_ADDRESS_ITEM));
  const CALL Calls[] = {
      {"db check", CRYPTO_OP_CHECK_DB, &Root, EFI_SECURITY_VIOLATION},
      {"dbx anchor", CRYPTO_OP_CHECK_DBX_ANCHOR, &Root, EFI_NOT_FOUND},
      {"digest algorithm", CRYPTO_OP_DIGEST_ALGORITHM, nullptr, EFI_SUCCESS},
      {"audit list", CRYPTO_OP_AUDIT_OUTCOME_CERTS, nullptr, EFI_SUCCESS},
  };
  for (const CALL& C : Calls) {
    FAKE_SERVICE Fake;
    Fake.Status = C.Answer;
    Fake.WritesResult = true;
    Fake.Result = List.Bytes;
    Fake.ResultSize = C.Operation == CRYPTO_OP_DIGEST_ALGORITHM
                          ? CRYPTO_DIGEST_SHA256
                          : CERT_ADDRESS_LIST_HEADER_SIZE + 2 * sizeof(CERT_ADDRESS_ITEM);
    host::CryptoRecorder Recorder(&Fake.Protocol);
    Recorder.ReadRefusalsFrom(&Service);
    CRYPTO_SERVICE_PROTOCOL* P = Recorder.Protocol();
    size_t Faults = 0;
    for (size_t Nth = 1;; Nth++) {
      Recorder.Clear();
      ASSERT_TRUE(Recorder.Complete()) << C.What;
      ASSERT_TRUE(Recorder.SignatureCalls().empty()) << C.What;
      UINT8 Index = 0xEE;
      VOID* Out = nullptr;
      UINTN OutSize = 0;
      if (C.Operation == CRYPTO_OP_DIGEST_ALGORITHM) {
        Out = &Index;
      } else if (C.Operation == CRYPTO_OP_CHECK_DB) {
        Out = const_cast<uint8_t*>(Digest.data());
        OutSize = Digest.size();
      } else if (C.Operation == CRYPTO_OP_CHECK_DBX_ANCHOR) {
        Out = const_cast<uint8_t*>(Inter.data());
        OutSize = Inter.size();
      }
      const size_t Before = Fake.Calls;
      const UINT32 Options = CryptoEntryOptions(CRYPTO_ENTRY_X509);
      Arm(Nth);
      const EFI_STATUS Status =
          P->SignatureOperation(P, Sig.data(), Sig.size(), C.Trusted ? C.Trusted->data() : nullptr,
                                C.Trusted ? C.Trusted->size() : 0, &Out, &OutSize, C.Operation, Options);
      const bool Hit = Disarm();
      // The call went through unchanged, with the service's answer.
      EXPECT_EQ(Status, C.Answer) << C.What << " " << Nth;
      ASSERT_EQ(Fake.Calls, Before + 1) << C.What << " " << Nth;
      EXPECT_EQ(Fake.Signature, Sig.data());
      EXPECT_EQ(Fake.SignatureSize, Sig.size());
      EXPECT_EQ(Fake.TrustedData, C.Trusted ? C.Trusted->data() : nullptr);
      EXPECT_EQ(Fake.TrustedDataSize, C.Trusted ? C.Trusted->size() : 0u);
      EXPECT_EQ(Fake.Out, &Out);
      EXPECT_EQ(Fake.OutSize, &OutSize);
      EXPECT_EQ(Fake.Operation, C.Operation);
      EXPECT_EQ(Fake.Options, Options);
      if (C.Operation == CRYPTO_OP_AUDIT_OUTCOME_CERTS) {
        EXPECT_EQ(Out, List.Bytes) << Nth;
        EXPECT_EQ(OutSize, Fake.ResultSize) << Nth;
      }
      if (C.Operation == CRYPTO_OP_DIGEST_ALGORITHM) {
        EXPECT_EQ(Index, CRYPTO_DIGEST_SHA256) << Nth;
      }
      if (Hit) {
        Faults++;
        EXPECT_FALSE(Recorder.Complete()) << C.What << ": allocation " << Nth << " failed";
        EXPECT_TRUE(Recorder.SignatureCalls().empty()) << C.What << ": allocation " << Nth << " failed";
        continue;
      }
      // Nothing failed: the whole record.
      EXPECT_TRUE(Recorder.Complete()) << C.What;
      ASSERT_EQ(Recorder.SignatureCalls().size(), 1u) << C.What;
      const auto& Call = Recorder.SignatureCalls()[0];
      EXPECT_EQ(Call.Operation, C.Operation);
      EXPECT_EQ(Call.Signature, Sig);
      EXPECT_EQ(Call.TrustedData, C.Trusted ? *C.Trusted : BYTES{});
      EXPECT_EQ(Call.Status, C.Answer);
      EXPECT_EQ(Call.Options, Options);
      EXPECT_EQ(Call.Refusal.Kind, host::REFUSAL::DIGEST_MISMATCH);
      EXPECT_EQ(Call.Refusal.Reason, Service.LastRefusal().Reason);
      EXPECT_EQ(Call.Refusal.SignedDigest, Service.LastRefusal().SignedDigest);
      EXPECT_EQ(Call.Digest, C.Operation == CRYPTO_OP_CHECK_DB ? Digest : BYTES{});
      EXPECT_EQ(Call.Anchor, C.Operation == CRYPTO_OP_CHECK_DBX_ANCHOR ? Inter : BYTES{});
      EXPECT_EQ(Call.DigestIndex,
                C.Operation == CRYPTO_OP_DIGEST_ALGORITHM ? std::optional<UINT8>(CRYPTO_DIGEST_SHA256) : std::nullopt);
      const std::vector<BYTES> Listed =
          C.Operation == CRYPTO_OP_AUDIT_OUTCOME_CERTS ? std::vector<BYTES>{Leaf, Inter} : std::vector<BYTES>{};
      EXPECT_EQ(Call.Certificates, Listed);
      break;
    }
    EXPECT_GT(Faults, 0u) << C.What << ": the recorder allocated nothing, so nothing was tried";
    // A record lost stays lost for Complete() after later calls are recorded whole.
    Recorder.Clear();
    Arm(1);
    UINT8 Index = 0;
    VOID* Out = &Index;
    UINTN OutSize = 0;
    P->SignatureOperation(P, Sig.data(), Sig.size(), nullptr, 0, &Out, &OutSize, CRYPTO_OP_DIGEST_ALGORITHM, 0);
    ASSERT_TRUE(Disarm());
    Out = &Index;
    P->SignatureOperation(P, Sig.data(), Sig.size(), nullptr, 0, &Out, &OutSize, CRYPTO_OP_DIGEST_ALGORITHM, 0);
    EXPECT_EQ(Recorder.SignatureCalls().size(), 1u);
    EXPECT_FALSE(Recorder.Complete()) << C.What;
  }
}

// The same for HashRanges: the service's digest and answer reach the caller whatever the
// recorder could keep.
TEST_F(RecorderOutOfMemory, AHashCallWhoseRecordCannotBeKeptStillHashes) {
  FAKE_SERVICE Fake;
  host::CryptoRecorder Recorder(&Fake.Protocol);
  CRYPTO_SERVICE_PROTOCOL* P = Recorder.Protocol();
  const BYTES Data(100, 0x42);
  const VOID* Starts[] = {Data.data()};
  const UINTN Lengths[] = {Data.size()};
  size_t Faults = 0;
  for (size_t Nth = 1;; Nth++) {
    Recorder.Clear();
    ASSERT_TRUE(Recorder.Complete());
    ASSERT_TRUE(Recorder.HashCalls().empty());
    UINT8 Digest[CRYPTO_HASH_OUTPUT_SIZE] = {};
    const size_t Before = Fake.HashCalls;
    Arm(Nth);
    const EFI_STATUS Status = P->HashRanges(P, &EFI_HASH_ALGORITHM_SHA256_GUID, 1, Starts, Lengths, Digest);
    const bool Hit = Disarm();
    EXPECT_EQ(Status, EFI_SUCCESS) << Nth;
    EXPECT_EQ(Fake.HashCalls, Before + 1) << Nth;
    EXPECT_EQ(BYTES(Digest, Digest + 32), BYTES(32, 0x5A)) << Nth;
    if (Hit) {
      Faults++;
      EXPECT_FALSE(Recorder.Complete()) << Nth;
      EXPECT_TRUE(Recorder.HashCalls().empty()) << Nth;
      continue;
    }
    EXPECT_TRUE(Recorder.Complete());
    ASSERT_EQ(Recorder.HashCalls().size(), 1u);
    EXPECT_EQ(Recorder.HashCalls()[0].Digest, BYTES(32, 0x5A));
    EXPECT_EQ(Recorder.HashCalls()[0].BytesHashed, Data.size());
    break;
  }
  EXPECT_GT(Faults, 0u);
}

// Every C++ allocation of one question fails in turn, each time in a new service (so the
// signature and the entry are parsed again).
class CppAllocationFault : public fixtures::ServiceTest {};

TEST_F(CppAllocationFault, EveryAllocationOfOneQuestionFailedInTurnFailsClosed) {
  const BYTES Sig = fixtures::Signature("osslsigncode-sha256.efi");
  const BYTES Digest = fixtures::ImageDigest(256);
  const BYTES Stamped = fixtures::TimeStamped("osslsigncode-sha256.efi", {fixtures::By("tsa")});
  const struct {
    const char* What;
    UINT8 Operation;
    const BYTES* Sig;
    BYTES Entry;
    UINT8 EntryType;
    EFI_STATUS FaultFree;
  } Questions[] = {
      {"db accepts through the root", CRYPTO_OP_CHECK_DB, &Sig, Read("root.der"), CRYPTO_ENTRY_X509, EFI_SUCCESS},
      {"db refuses another root", CRYPTO_OP_CHECK_DB, &Sig, Read("other.der"), CRYPTO_ENTRY_X509, EFI_NOT_FOUND},
      {"dbx catches the intermediate's digest", CRYPTO_OP_CHECK_DBX, &Sig, fixtures::TbsEntry("inter", 256),
       CRYPTO_ENTRY_X509_SHA256, EFI_SUCCESS},
      {"dbx does not catch another root", CRYPTO_OP_CHECK_DBX, &Sig, Read("other.der"), CRYPTO_ENTRY_X509,
       EFI_NOT_FOUND},
      {"dbt accepts the time stamp", CRYPTO_OP_CHECK_DBT, &Stamped, Read("tsaroot.der"), CRYPTO_ENTRY_X509,
       EFI_SUCCESS},
      {"the signer chain", CRYPTO_OP_AUDIT_OUTCOME_CERTS, &Sig, {}, CRYPTO_ENTRY_X509, EFI_SUCCESS},
  };
  for (const auto& Q : Questions) {
    auto Ask = [&](host::CryptoService& S, UINTN* Time) {
      CRYPTO_SERVICE_PROTOCOL* P = S.Protocol();
      VOID* Out = Q.Operation == CRYPTO_OP_AUDIT_OUTCOME_CERTS ? nullptr : const_cast<uint8_t*>(Digest.data());
      UINTN OutSize = Q.Operation == CRYPTO_OP_AUDIT_OUTCOME_CERTS ? 0 : Digest.size();
      const EFI_STATUS Status =
          P->SignatureOperation(P, Q.Sig->data(), Q.Sig->size(), Q.Entry.empty() ? nullptr : Q.Entry.data(),
                                Q.Entry.size(), &Out, &OutSize, Q.Operation, CryptoEntryOptions(Q.EntryType));
      *Time = Q.Operation == CRYPTO_OP_CHECK_DBT ? OutSize : 0;
      if (Q.Operation == CRYPTO_OP_AUDIT_OUTCOME_CERTS && Status == EFI_SUCCESS) {
        *Time = static_cast<const uint8_t*>(Out)[0];  // here: the count of certificates
        EXPECT_EQ(Platform.BootServices()->FreePool(Out), EFI_SUCCESS);
      }
      return Status;
    };
    UINTN SoundTime = 0;
    {
      host::CryptoService Warm(Platform.BootServices());
      ASSERT_EQ(Ask(Warm, &SoundTime), Q.FaultFree) << Q.What;
    }
    const bool Forbidding = Q.Operation == CRYPTO_OP_CHECK_DBX;
    size_t Faults = 0;
    for (size_t Nth = 1; Nth < 100000; Nth++) {
      host::CryptoService Fresh(Platform.BootServices());
      UINTN Time = 0;
      Arm(Nth);
      const EFI_STATUS Status = Ask(Fresh, &Time);
      const bool Hit = Disarm();
      const unsigned long Left = ERR_peek_error();
      ERR_clear_error();
      if (!Hit) {
        EXPECT_EQ(Status, Q.FaultFree) << Q.What;
        EXPECT_EQ(Time, SoundTime) << Q.What;
        break;
      }
      Faults++;
      EXPECT_EQ(Left, 0u) << Q.What << ": allocation " << Nth << " left an error on OpenSSL's queue";
      if (Forbidding && Q.FaultFree == EFI_SUCCESS) {
        EXPECT_EQ(Status, EFI_SUCCESS) << Q.What << ": allocation " << Nth << ": a catch stays a catch";
      } else if (Forbidding) {
        EXPECT_TRUE(Status == EFI_SUCCESS || Status == Q.FaultFree) << Q.What << ": allocation " << Nth;
      } else if (Q.FaultFree != EFI_SUCCESS) {
        EXPECT_NE(Status, EFI_SUCCESS) << Q.What << ": allocation " << Nth << ": a refusal stays a refusal";
      } else if (Status == EFI_SUCCESS) {
        EXPECT_EQ(Time, SoundTime) << Q.What << ": allocation " << Nth << ": an answer is the fault-free one";
      }
    }
    EXPECT_GT(Faults, 0u) << Q.What;
  }
}

}  // namespace
