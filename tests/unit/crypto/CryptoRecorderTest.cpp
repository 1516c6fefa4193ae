// The recorder in front of the OpenSSL service: calls reach the service unchanged and come
// back with their answers, each recorded with what it was about; entries are found again in
// the database they came from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Guids.h"
#include "ImageAuthentication.h"
#include "SigningFixtures.h"
#include "host/crypto/CryptoRecorder.h"
#include "host/crypto/OpenSslCryptoService.h"
#include "host/dxe/Platform.h"
#include "host/loader/PeFile.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Read(const std::string& Name) {
  std::ifstream In(std::string(IMAGEAUTH_SECUREBOOT_FIXTURES "/") + Name, std::ios::binary);
  if (!In) throw std::runtime_error("missing fixture " + Name);
  return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}
Bytes Hex(const std::string& Name) {
  Bytes Text = Read(Name), Out;
  for (size_t I = 0; I + 1 < Text.size() && Text[I] != '\n'; I += 2) {
    Out.push_back(static_cast<uint8_t>(std::stoi(std::string(Text.begin() + I, Text.begin() + I + 2), nullptr, 16)));
  }
  return Out;
}
uint32_t U32(const Bytes& B, size_t At) {
  uint32_t V;
  std::memcpy(&V, B.data() + At, 4);
  return V;
}
// The SignedData of the image's first certificate-table entry.
Bytes SignatureOf(const Bytes& Image) {
  const auto Layout = host::FindPeHeaders(Image);
  if (!Layout) throw std::runtime_error("not a PE image");
  const auto Table = host::ReadCertificateTable(Image, *Layout);
  if (Table.Entries.empty()) throw std::runtime_error("no certificate table entry");
  const auto Content = Table.Entries[0].Content(Image);
  return Bytes(Content.begin(), Content.end());
}
Bytes Join(const Bytes& A, const Bytes& B) {
  Bytes Out = A;
  Out.insert(Out.end(), B.begin(), B.end());
  return Out;
}

class CryptoRecorderTest : public ::testing::Test {
 protected:
  // An empty Trusted goes in as a null pointer with size 0, because data() of an empty vector need
  // not be null.
  EFI_STATUS Ask(const Bytes& Signature, const Bytes& Trusted, UINT8 Operation, VOID** Out, UINTN* OutSize) {
    CRYPTO_SERVICE_PROTOCOL* P = Service.Recorder().Protocol();
    return P->SignatureOperation(P, Signature.data(), Signature.size(), Trusted.empty() ? nullptr : Trusted.data(),
                                 Trusted.size(), Out, OutSize, Operation, 3);
  }

  host::Platform Platform;
  // Declared after Platform because it is built on it; members are destroyed in reverse order, so
  // the service goes while the platform still exists.
  host::RecordedCryptoService Service{Platform};
};

TEST_F(CryptoRecorderTest, InstalledInPlaceOfTheService) {
  EXPECT_EQ(Platform.LocateProtocol(CRYPTO_SERVICE_PROTOCOL_GUID), Service.Recorder().Protocol());
  // One handle only: the service behind the recorder must not be found beside it.
  EXPECT_EQ(Platform.HandlesWith(CRYPTO_SERVICE_PROTOCOL_GUID).size(), 1u);
}

TEST_F(CryptoRecorderTest, RecordsEachQuestionWithItsAnswer) {
  Bytes Signature = SignatureOf(Read("sha384.efi"));
  Bytes Digest = Hex("image.sha384.hex");
  UINT8 Index = 0xEE;
  VOID* Out = &Index;
  UINTN Size = 0;
  ASSERT_EQ(Ask(Signature, {}, CRYPTO_OP_DIGEST_ALGORITHM, &Out, &Size), EFI_SUCCESS);
  // Both are set again before each call, since a call may change them; the time stamp test below
  // reads a time out of the size.
  Out = Digest.data();
  Size = Digest.size();
  EXPECT_NE(Ask(Signature, Read("other.der"), CRYPTO_OP_CHECK_DB, &Out, &Size), EFI_SUCCESS);
  Out = Digest.data();
  Size = Digest.size();
  EXPECT_EQ(Ask(Signature, Read("root.der"), CRYPTO_OP_CHECK_DB, &Out, &Size), EFI_SUCCESS);

  const auto& Calls = Service.Recorder().SignatureCalls();
  ASSERT_EQ(Calls.size(), 3u);
  EXPECT_EQ(Calls[0].Operation, CRYPTO_OP_DIGEST_ALGORITHM);
  EXPECT_EQ(Calls[0].DigestIndex, std::optional<UINT8>(CRYPTO_DIGEST_SHA384));
  EXPECT_EQ(Calls[0].Signature, Signature);
  EXPECT_TRUE(Calls[0].TrustedData.empty());
  EXPECT_EQ(Calls[1].TrustedData, Read("other.der"));
  EXPECT_NE(Calls[1].Status, EFI_SUCCESS);
  EXPECT_EQ(Calls[2].TrustedData, Read("root.der"));
  EXPECT_EQ(Calls[2].Digest, Digest);
  EXPECT_EQ(Calls[2].Status, EFI_SUCCESS);
  EXPECT_EQ(Service.Recorder().CallsOf(CRYPTO_OP_CHECK_DB).size(), 2u);
  EXPECT_TRUE(Service.Recorder().Complete());
}

TEST_F(CryptoRecorderTest, TimeStampCheckKeepsTheSigningTime) {
  Bytes Signature = SignatureOf(Read("ts-20210601.efi"));
  Bytes Digest = Hex("image.sha256.hex");
  VOID* Out = Digest.data();
  UINTN Size = Digest.size();
  ASSERT_EQ(Ask(Signature, Read("tsaroot.der"), CRYPTO_OP_CHECK_DBT, &Out, &Size), EFI_SUCCESS);
  const auto& Call = Service.Recorder().SignatureCalls().back();
  EXPECT_EQ(Call.OutSizeIn, Digest.size());
  // The low 32 bits come back as the signing time in Unix seconds, here midnight UTC of the day in
  // the fixture's name.
  EXPECT_EQ(Call.OutSizeOut & 0xFFFFFFFFu, 1622505600u);
  // The digest must be recorded with its size on entry, since the size variable holds a time once
  // the call is back.
  EXPECT_EQ(Call.Digest, Digest);
}

TEST_F(CryptoRecorderTest, AuditAnswersListTheirCertificates) {
  Bytes Signature = SignatureOf(Read("sha256.efi"));
  VOID* Out = nullptr;
  UINTN Size = 0;
  ASSERT_EQ(Ask(Signature, {}, CRYPTO_OP_AUDIT_OUTCOME_CERTS, &Out, &Size), EFI_SUCCESS);
  ASSERT_NE(Out, nullptr);
  const auto& Call = Service.Recorder().SignatureCalls().back();
  ASSERT_FALSE(Call.Certificates.empty());
  // The first byte of the returned buffer is its certificate count.
  EXPECT_EQ(Call.Certificates.size(), static_cast<const uint8_t*>(Out)[0]);
  EXPECT_EQ(Call.Certificates[0], Read("leaf.der"));
  EXPECT_EQ(Call.OutSizeOut, Size);
  // The service allocated the buffer and the caller owns it, so it is freed here, after the last
  // read through Out.
  Platform.BootServices()->FreePool(Out);
}

TEST_F(CryptoRecorderTest, HashRangesRecordedAndFaultable) {
  Bytes Data = Read("image.efi");
  const VOID* Starts[] = {Data.data(), Data.data() + 100};
  // The two ranges cover the file without gap or overlap, so BytesHashed must equal its size. The
  // image must be longer than 100 bytes or the subtraction would wrap.
  UINTN Lengths[] = {100, Data.size() - 100};
  UINT8 Digest[64] = {};
  CRYPTO_SERVICE_PROTOCOL* P = Service.Recorder().Protocol();
  ASSERT_EQ(P->HashRanges(P, &EFI_HASH_ALGORITHM_SHA256_GUID, 2, Starts, Lengths, Digest), EFI_SUCCESS);
  // The fault is bound to one algorithm: SHA-384 below still succeeds while it is set. A faulted
  // call is recorded too, with its status and an empty digest.
  Service.Recorder().FailHashRanges(EFI_HASH_ALGORITHM_SHA512_GUID, EFI_DEVICE_ERROR);
  EXPECT_EQ(P->HashRanges(P, &EFI_HASH_ALGORITHM_SHA512_GUID, 2, Starts, Lengths, Digest), EFI_DEVICE_ERROR);
  EXPECT_EQ(P->HashRanges(P, &EFI_HASH_ALGORITHM_SHA384_GUID, 2, Starts, Lengths, Digest), EFI_SUCCESS);
  const auto& Calls = Service.Recorder().HashCalls();
  ASSERT_EQ(Calls.size(), 3u);
  EXPECT_EQ(Calls[0].RangeCount, 2u);
  EXPECT_EQ(Calls[0].BytesHashed, Data.size());
  EXPECT_EQ(Calls[0].Digest.size(), 32u);
  EXPECT_EQ(Calls[1].Status, EFI_DEVICE_ERROR);
  EXPECT_TRUE(Calls[1].Digest.empty());
  EXPECT_EQ(Calls[2].Digest.size(), 48u);
  Service.Recorder().ClearFaults();
  EXPECT_EQ(P->HashRanges(P, &EFI_HASH_ALGORITHM_SHA512_GUID, 2, Starts, Lengths, Digest), EFI_SUCCESS);
}

TEST(CryptoRecorderEntry, FindsTheEntryInItsDatabase) {
  Bytes Other = Read("other.esl"), Root = Read("root.esl"), Db = Join(Join(Other, Root), Read("image-sha256.esl"));
  using host::CryptoRecorder;
  // The offset is that of the whole entry, starting at its 16-byte owner GUID, not of the
  // certificate in it: 28 bytes of list header after the preceding lists.
  EXPECT_EQ(CryptoRecorder::EntryOffset(Db, Read("root.der")), Other.size() + 28);
  EXPECT_EQ(CryptoRecorder::EntryOffset(Db, Read("other.der")), 28u);
  EXPECT_EQ(CryptoRecorder::EntryOffset(Db, Hex("image.sha256.hex")), Other.size() + Root.size() + 28);
  EXPECT_EQ(CryptoRecorder::EntryOffset(Db, Read("leaf.der")), std::nullopt);

  // A list with a 16-byte SignatureHeader: its entries start after it.
  Bytes WithHeader(Root.begin(), Root.begin() + 28);
  WithHeader.resize(28 + 16, 0xAB);
  WithHeader.insert(WithHeader.end(), Root.begin() + 28, Root.end());
  // The list size at offset 16 includes the SignatureHeader, so it grows by the same 16 bytes that
  // offset 20 now declares.
  const uint32_t Grown = U32(Root, 16) + 16, HeaderSize = 16;
  std::memcpy(WithHeader.data() + 16, &Grown, 4);
  std::memcpy(WithHeader.data() + 20, &HeaderSize, 4);
  EXPECT_EQ(CryptoRecorder::EntryOffset(Join(Other, WithHeader), Read("root.der")), Other.size() + 28 + 16);

  // A list whose sizes do not hold together ends the search before the entry.
  const struct {
    // Offset 16 is the list size, 20 the header size, 24 the size of one entry. The values give a
    // list shorter than its 28-byte header, one past the end of the data, a header larger than its
    // list, an entry with room for the owner only, and an entry of no size.
    size_t Field;
    uint32_t Value;
  } Broken[] = {{16, 20}, {16, 0xFFFFFFFFu}, {20, 0xFFFFFF00u}, {24, 16}, {24, 0}};
  for (const auto& B : Broken) {
    Bytes Bad = Db;
    // Only the first list is damaged; the root's own list stays intact behind it, so finding
    // nothing shows that the search stops there.
    std::memcpy(Bad.data() + B.Field, &B.Value, 4);
    EXPECT_EQ(CryptoRecorder::EntryOffset(Bad, Read("root.der")), std::nullopt) << B.Field << " " << B.Value;
  }
  // One byte short of a full list header.
  EXPECT_EQ(CryptoRecorder::EntryOffset(Bytes(Db.begin(), Db.begin() + 27), Read("other.der")), std::nullopt);
}

// A signature list made by hand: its type's first byte, sizes, a header of HeaderSize bytes of
// 0xCD, then Body (entries and whatever follows them inside the list).
Bytes List(uint8_t TypeByte, uint32_t ListSize, uint32_t HeaderSize, uint32_t EntrySize, const Bytes& Body) {
  Bytes Out(28, 0);
  Out[0] = TypeByte;
  std::memcpy(Out.data() + 16, &ListSize, 4);
  std::memcpy(Out.data() + 20, &HeaderSize, 4);
  std::memcpy(Out.data() + 24, &EntrySize, 4);
  Out.resize(28 + HeaderSize, 0xCD);
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

// Lists that hold no entry are walked past, whether empty or filled by their header; the
// entries of a list are only those its size holds whole, so bytes that begin inside a list and
// end in the next one are no entry.
TEST(CryptoRecorderEntry, OnlyWholeEntriesOfSoundListsAreFound) {
  using host::CryptoRecorder;
  const Bytes Root = Read("root.esl"), RootDer = Read("root.der");
  const Bytes Empty = List(0xA1, 28, 0, 16 + 4, {});
  const Bytes HeaderOnly = List(0xA1, 28 + 24, 24, 16 + 4, {});
  EXPECT_EQ(CryptoRecorder::EntryOffset(Join(Empty, Root), RootDer), Empty.size() + 28);
  EXPECT_EQ(CryptoRecorder::EntryOffset(Join(HeaderOnly, Root), RootDer), HeaderOnly.size() + 28);
  EXPECT_EQ(CryptoRecorder::EntryOffset(Join(Join(Empty, HeaderOnly), Root), RootDer),
            Empty.size() + HeaderOnly.size() + 28);

  // Four-byte entries (owner + 4 bytes): one whole entry, then 19 bytes that with the first
  // byte of the next list (its type, 0xA1) would read as an entry holding Wanted.
  const Bytes Wanted = {0x11, 0x22, 0x33, 0xA1};
  Bytes Body(20, 0x00);                                       // entry 0: owner 0, data 00 00 00 00
  Body.insert(Body.end(), 16, 0x00);                          // the next 20 bytes' owner
  Body.insert(Body.end(), Wanted.begin(), Wanted.end() - 1);  // and three of its four bytes
  const Bytes Short = List(0x00, static_cast<uint32_t>(28 + Body.size()), 0, 20, Body);
  ASSERT_EQ(Root[0], 0xA1);
  EXPECT_EQ(CryptoRecorder::EntryOffset(Join(Short, Root), Wanted), std::nullopt);
  // The same bytes as a whole second entry are found.
  Bytes Whole = Body;
  Whole.push_back(Wanted.back());
  EXPECT_EQ(CryptoRecorder::EntryOffset(List(0x00, static_cast<uint32_t>(28 + Whole.size()), 0, 20, Whole), Wanted),
            28u + 20u);
  // And in a later list, after the short one.
  const Bytes Later = List(0x00, 28 + 20, 0, 20, Join(Bytes(16, 0x77), Wanted));
  EXPECT_EQ(CryptoRecorder::EntryOffset(Join(Join(Short, Root), Later), Wanted), Short.size() + Root.size() + 28);
}

// The recorder over the service as the signing fixtures set it up.
class CryptoRecorderOverTheService : public fixtures::ServiceTest {
 protected:
  using BYTES = fixtures::BYTES;
};

// The recorder keeps the digest a database check is asked about, up to the 64 bytes of SHA-512.
TEST_F(CryptoRecorderOverTheService, TheRecorderKeepsA64ByteDigest) {
  host::CryptoRecorder Recorder(Protocol);
  CRYPTO_SERVICE_PROTOCOL* Recorded = Recorder.Protocol();
  const BYTES Sig = fixtures::Signature("osslsigncode-sha512.efi");
  const BYTES Root = fixtures::Read("root.der");
  BYTES Digest = fixtures::ImageDigest(512);
  ASSERT_EQ(Digest.size(), 64u);
  VOID* Out = Digest.data();
  UINTN OutSize = Digest.size();
  EXPECT_EQ(Recorded->SignatureOperation(Recorded, Sig.data(), Sig.size(), Root.data(), Root.size(), &Out, &OutSize,
                                         CRYPTO_OP_CHECK_DB, CryptoEntryOptions(CRYPTO_ENTRY_X509)),
            EFI_SUCCESS);
  ASSERT_EQ(Recorder.SignatureCalls().size(), 1u);
  EXPECT_EQ(Recorder.SignatureCalls()[0].Digest, Digest);
  Done(Sig);
}

// What a call did not give the recorder is not recorded, and the call still goes through with
// the service's answer: a database check without its digest (or one longer than any digest), a
// revocation question without its accepting certificate, a digest-algorithm call without its
// result byte. Each beside a control that gives everything.
TEST_F(CryptoRecorderOverTheService, WhatACallDoesNotGiveIsNotRecorded) {
  host::CryptoRecorder Recorder(Protocol);
  CRYPTO_SERVICE_PROTOCOL* Recorded = Recorder.Protocol();
  const BYTES Sig = fixtures::Signature("osslsigncode-sha256.efi");
  const BYTES Root = fixtures::Read("root.der"), Other = fixtures::Read("other.der");
  BYTES Digest = fixtures::ImageDigest(256), Inter = fixtures::Read("inter.der"), Long(65, 0x11);
  UINT8 Index = 0xEE;
  VOID* DigestAt = Digest.data();
  VOID* InterAt = Inter.data();
  VOID* LongAt = Long.data();
  VOID* IndexAt = &Index;
  VOID* Null = nullptr;
  UINTN DigestSize = Digest.size(), InterSize = Inter.size(), LongSize = Long.size(), Zero = 0;
  const struct {
    const char* What;
    UINT8 Operation;
    const BYTES* Entry;
    VOID** Out;
    UINTN* OutSize;
    EFI_STATUS Status;
    BYTES Digest = {};  // what the call's record keeps
    BYTES Anchor = {};
    std::optional<UINT8> DigestIndex = std::nullopt;
  } Cases[] = {
      {"db with its digest", CRYPTO_OP_CHECK_DB, &Root, &DigestAt, &DigestSize, EFI_SUCCESS, Digest},
      {"db without Out", CRYPTO_OP_CHECK_DB, &Root, nullptr, &DigestSize, EFI_INVALID_PARAMETER},
      {"db whose Out holds no address", CRYPTO_OP_CHECK_DB, &Root, &Null, &DigestSize, EFI_INVALID_PARAMETER},
      {"db without a size", CRYPTO_OP_CHECK_DB, &Root, &DigestAt, nullptr, EFI_INVALID_PARAMETER},
      {"dbx with 65 bytes", CRYPTO_OP_CHECK_DBX, &Other, &LongAt, &LongSize, EFI_NOT_FOUND},
      {"anchor with its certificate",
       CRYPTO_OP_CHECK_DBX_ANCHOR,
       &Other,
       &InterAt,
       &InterSize,
       EFI_NOT_FOUND,
       {},
       Inter},
      {"anchor without Out", CRYPTO_OP_CHECK_DBX_ANCHOR, &Other, nullptr, &InterSize, EFI_SUCCESS},
      {"anchor whose Out holds no address", CRYPTO_OP_CHECK_DBX_ANCHOR, &Other, &Null, &InterSize, EFI_SUCCESS},
      {"anchor without a size", CRYPTO_OP_CHECK_DBX_ANCHOR, &Other, &InterAt, nullptr, EFI_SUCCESS},
      {"digest algorithm with its byte", CRYPTO_OP_DIGEST_ALGORITHM, nullptr, &IndexAt, &Zero, EFI_SUCCESS, {}, {}, 1},
      {"digest algorithm without Out", CRYPTO_OP_DIGEST_ALGORITHM, nullptr, nullptr, &Zero, EFI_INVALID_PARAMETER},
      {"digest algorithm whose Out holds no address", CRYPTO_OP_DIGEST_ALGORITHM, nullptr, &Null, &Zero,
       EFI_INVALID_PARAMETER},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(Recorded->SignatureOperation(Recorded, Sig.data(), Sig.size(), Case.Entry ? Case.Entry->data() : nullptr,
                                           Case.Entry ? Case.Entry->size() : 0, Case.Out, Case.OutSize, Case.Operation,
                                           CryptoEntryOptions(CRYPTO_ENTRY_X509)),
              Case.Status)
        << Case.What;
    ASSERT_FALSE(Recorder.SignatureCalls().empty());
    const auto& Call = Recorder.SignatureCalls().back();
    EXPECT_EQ(Call.Status, Case.Status) << Case.What;
    EXPECT_EQ(Call.Digest, Case.Digest) << Case.What;
    EXPECT_EQ(Call.Anchor, Case.Anchor) << Case.What;
    EXPECT_EQ(Call.DigestIndex, Case.DigestIndex) << Case.What;
  }
  EXPECT_EQ(Recorder.SignatureCalls().size(), std::size(Cases));
  // A digest-algorithm call that fails leaves its result byte unread, whatever the buffer holds.
  const BYTES Garbage(64, 0x30);
  EXPECT_EQ(Recorded->SignatureOperation(Recorded, Garbage.data(), Garbage.size(), nullptr, 0, &IndexAt, &Zero,
                                         CRYPTO_OP_DIGEST_ALGORITHM, 0),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Recorder.SignatureCalls().back().DigestIndex, std::nullopt);
  EXPECT_TRUE(Recorder.Complete());
  Done(Sig);
}

// HashRanges calls the recorder cannot read fully: no algorithm (faults are never taken for it,
// the service refuses), no lengths, and a faked success for an algorithm of unknown size or
// without an output buffer: nothing is read that the call did not give.
TEST_F(CryptoRecorderOverTheService, HashCallsAreRecordedAsFarAsTheyGo) {
  host::CryptoRecorder Recorder(Protocol);
  CRYPTO_SERVICE_PROTOCOL* Recorded = Recorder.Protocol();
  const BYTES Data(100, 0x42);
  const VOID* Starts[] = {Data.data(), Data.data() + 50};
  const UINTN Lengths[] = {50, 50};
  UINT8 Digest[CRYPTO_HASH_OUTPUT_SIZE] = {};
  const EFI_GUID Unknown = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  Recorder.FailHashRanges(EFI_HASH_ALGORITHM_SHA384_GUID, EFI_SUCCESS);
  Recorder.FailHashRanges(Unknown, EFI_SUCCESS);
  EXPECT_EQ(Recorded->HashRanges(Recorded, nullptr, 2, Starts, Lengths, Digest), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Recorded->HashRanges(Recorded, &EFI_HASH_ALGORITHM_SHA256_GUID, 2, Starts, nullptr, Digest),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Recorded->HashRanges(Recorded, &Unknown, 2, Starts, Lengths, Digest), EFI_SUCCESS);
  EXPECT_EQ(Recorded->HashRanges(Recorded, &EFI_HASH_ALGORITHM_SHA384_GUID, 2, Starts, Lengths, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Recorded->HashRanges(Recorded, &EFI_HASH_ALGORITHM_SHA256_GUID, 2, Starts, Lengths, Digest), EFI_SUCCESS);
  const auto& Calls = Recorder.HashCalls();
  ASSERT_EQ(Calls.size(), 5u);
  const EFI_GUID None{};
  EXPECT_EQ(Calls[0].Algorithm, None);
  EXPECT_EQ(Calls[0].BytesHashed, 100u);
  EXPECT_EQ(Calls[0].Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Calls[1].BytesHashed, 0u);
  EXPECT_EQ(Calls[1].Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Calls[2].Status, EFI_SUCCESS);
  EXPECT_TRUE(Calls[2].Digest.empty()) << "an algorithm of unknown size has no digest to keep";
  EXPECT_TRUE(Calls[3].Digest.empty()) << "no output buffer was given";
  EXPECT_EQ(Calls[4].Digest.size(), 32u);
  EXPECT_EQ(Calls[4].Digest, BYTES(Digest, Digest + 32));
}

// Each algorithm's digest is recorded at its own size, byte for byte as the service wrote it.
TEST_F(CryptoRecorderOverTheService, EachDigestIsRecordedAtItsAlgorithmsSize) {
  host::CryptoRecorder Recorder(Protocol);
  CRYPTO_SERVICE_PROTOCOL* Recorded = Recorder.Protocol();
  const BYTES Data = fixtures::Read("root.der");
  const VOID* Starts[] = {Data.data()};
  const UINTN Lengths[] = {Data.size()};
  const struct {
    const EFI_GUID* Algorithm;
    size_t Size;
  } Cases[] = {{&EFI_HASH_ALGORITHM_SHA1_GUID, 20},
               {&EFI_HASH_ALGORITHM_SHA224_GUID, 28},
               {&EFI_HASH_ALGORITHM_SHA256_GUID, 32},
               {&EFI_HASH_ALGORITHM_SHA384_GUID, 48},
               {&EFI_HASH_ALGORITHM_SHA512_GUID, 64}};
  for (const auto& Case : Cases) {
    UINT8 Digest[CRYPTO_HASH_OUTPUT_SIZE + 8];
    std::memset(Digest, 0xEE, sizeof(Digest));
    ASSERT_EQ(Recorded->HashRanges(Recorded, Case.Algorithm, 1, Starts, Lengths, Digest), EFI_SUCCESS);
    UINT8 Direct[CRYPTO_HASH_OUTPUT_SIZE] = {};
    ASSERT_EQ(Protocol->HashRanges(Protocol, Case.Algorithm, 1, Starts, Lengths, Direct), EFI_SUCCESS);
    EXPECT_EQ(Recorder.HashCalls().back().Digest, BYTES(Direct, Direct + Case.Size)) << Case.Size;
  }
  EXPECT_EQ(Recorder.HashCalls().size(), std::size(Cases));
}

// A limit on the audit lists cuts the size the caller is told, never one that is smaller: cut to
// nothing, no certificate is read from the list; a limit above the list's size leaves it whole.
TEST_F(CryptoRecorderOverTheService, AuditListsAreCutOnlyBelowTheirSize) {
  host::CryptoRecorder Recorder(Protocol);
  CRYPTO_SERVICE_PROTOCOL* Recorded = Recorder.Protocol();
  const BYTES Sig = fixtures::Signature("osslsigncode-sha256.efi");
  auto List = [&](UINTN* Size) {
    VOID* Out = nullptr;
    *Size = 0;
    EXPECT_EQ(Recorded->SignatureOperation(Recorded, Sig.data(), Sig.size(), nullptr, 0, &Out, Size,
                                           CRYPTO_OP_AUDIT_OUTCOME_CERTS, 0),
              EFI_SUCCESS);
    EXPECT_EQ(Platform.BootServices()->FreePool(Out), EFI_SUCCESS);
    return Recorder.SignatureCalls().back();
  };
  UINTN Whole = 0;
  ASSERT_EQ(List(&Whole).Certificates.size(), 2u);
  const struct {
    UINTN Limit;
    UINTN Size;
    size_t Certificates;
  } Cases[] = {{0, 0, 0}, {Whole, Whole, 2}, {1 << 20, Whole, 2}};
  for (const auto& Case : Cases) {
    Recorder.LimitAuditLists(Case.Limit);
    UINTN Size = 0;
    const auto Call = List(&Size);
    EXPECT_EQ(Size, Case.Size) << Case.Limit;
    EXPECT_EQ(Call.OutSizeOut, Case.Size) << Case.Limit;
    EXPECT_EQ(Call.Certificates.size(), Case.Certificates) << Case.Limit;
  }
}

// Destroyed while its boot runs, the recorded service takes its record off the handle: the boot
// finds no crypto service any more, while one installed beside it stays.
TEST(CryptoRecorderMaking, DestroyingTheRecordedServiceUninstallsIt) {
  host::Platform Platform;
  auto Beside = host::InstallCryptoService(Platform);
  auto Recorded = std::make_unique<host::RecordedCryptoService>(Platform);
  const EFI_HANDLE Handle = Recorded->Handle();
  ASSERT_NE(Handle, nullptr);
  ASSERT_EQ(Platform.HandlesWith(CRYPTO_SERVICE_PROTOCOL_GUID).size(), 2u);
  Recorded.reset();
  EXPECT_EQ(Platform.HandlesWith(CRYPTO_SERVICE_PROTOCOL_GUID), std::vector<EFI_HANDLE>{Beside->Handle()});
  EXPECT_EQ(Platform.LocateProtocol(CRYPTO_SERVICE_PROTOCOL_GUID), Beside->Protocol());
}

TEST(CryptoRecorderMaking, ARecorderNeedsAServiceToRecord) {
  EXPECT_THROW(host::CryptoRecorder(nullptr), std::invalid_argument);
}

// A service that outlives its boot uninstalls nothing when it goes: that boot is gone, and a
// later boot never had it. (Under AddressSanitizer a call into the ended boot would be caught.)
TEST(CryptoServiceLifetime, AServiceOutlivingItsBootLeavesTheNextBootAlone) {
  std::unique_ptr<host::CryptoService> Service;
  std::unique_ptr<host::RecordedCryptoService> Recorded;
  {
    auto First = std::make_unique<host::Platform>();
    Service = host::InstallCryptoService(*First);
    Recorded = std::make_unique<host::RecordedCryptoService>(*First);
    EXPECT_EQ(First->HandlesWith(CRYPTO_SERVICE_PROTOCOL_GUID).size(), 2u);
  }
  host::Platform Next;
  auto Own = host::InstallCryptoService(Next);
  Service.reset();
  Recorded.reset();
  EXPECT_EQ(Next.HandlesWith(CRYPTO_SERVICE_PROTOCOL_GUID), std::vector<EFI_HANDLE>{Own->Handle()});
  EXPECT_EQ(Next.LocateProtocol(CRYPTO_SERVICE_PROTOCOL_GUID), Own->Protocol());
}

}  // namespace

// The recorder and the service it records answer through one front door: a call whose record
// names no owner gets the same refusing answer from either ("dbx" questions caught, the rest
// failing), so a test through the recorder sees what the driver would see without it.
TEST(CryptoServiceDoor, ACallWithoutAnOwnerGetsOneAnswerFromEither) {
  host::Platform Platform;
  host::RecordedCryptoService Service{Platform};
  CRYPTO_SERVICE_PROTOCOL* Recorder = Service.Recorder().Protocol();
  CRYPTO_SERVICE_PROTOCOL* Inner = Service.Service().Protocol();
  const uint8_t Byte = 0x30;
  const struct {
    UINT8 Operation;
    EFI_STATUS Expected;
  } ROWS[] = {
      {CRYPTO_OP_CHECK_DBX, EFI_SUCCESS},
      {CRYPTO_OP_CHECK_DBX_ANCHOR, EFI_SUCCESS},
      {CRYPTO_OP_CHECK_DBX_TIME_STAMP, EFI_SUCCESS},
      {CRYPTO_OP_CHECK_DB, EFI_INVALID_PARAMETER},
      {CRYPTO_OP_CHECK_DBT, EFI_INVALID_PARAMETER},
      {CRYPTO_OP_DIGEST_ALGORITHM, EFI_INVALID_PARAMETER},
      {CRYPTO_OP_AUDIT_FAILED_CERTS, EFI_INVALID_PARAMETER},
      {CRYPTO_OP_DONE, EFI_INVALID_PARAMETER},
  };
  for (const auto& Row : ROWS) {
    for (CRYPTO_SERVICE_PROTOCOL* Door : {Recorder, Inner}) {
      EXPECT_EQ(Door->SignatureOperation(nullptr, &Byte, 1, &Byte, 1, nullptr, nullptr, Row.Operation, 3), Row.Expected)
          << "op " << static_cast<int>(Row.Operation) << (Door == Recorder ? " through the recorder" : "");
    }
  }
  UINT8 Digest[64] = {};
  const VOID* Start = &Byte;
  const UINTN Length = 1;
  for (CRYPTO_SERVICE_PROTOCOL* Door : {Recorder, Inner}) {
    EXPECT_EQ(Door->HashRanges(nullptr, &EFI_HASH_ALGORITHM_SHA256_GUID, 1, &Start, &Length, Digest),
              EFI_INVALID_PARAMETER);
  }
  EXPECT_TRUE(Service.Recorder().SignatureCalls().empty());
}
