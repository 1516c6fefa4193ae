// HashRanges against OpenSSL's one-shot digest of the concatenated ranges.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>

#include "Guids.h"
#include "SigningFixtures.h"

namespace {

using fixtures::BYTES;

// Pairs the GUID the protocol takes with the OpenSSL getter for the same digest. Md is the
// function itself and not its result, so the table below is built without calling OpenSSL; a test
// calls it when it needs the EVP_MD.
struct ALGORITHM {
  const EFI_GUID* Guid;
  const EVP_MD* (*Md)();
};
const ALGORITHM ALGORITHMS[] = {
    {&EFI_HASH_ALGORITHM_SHA1_GUID, EVP_sha1},
    {&EFI_HASH_ALGORITHM_SHA256_GUID, EVP_sha256},
    {&EFI_HASH_ALGORITHM_SHA384_GUID, EVP_sha384},
    {&EFI_HASH_ALGORITHM_SHA512_GUID, EVP_sha512},
};

// The expected value for these tests. The buffer starts at the largest size OpenSSL can write and
// is cut to the size the digest reports, 20 bytes for SHA-1 or 64 for SHA-512, so callers can use
// the result's size as the number of bytes to compare.
BYTES OneShot(const EVP_MD* Md, const BYTES& Data) {
  BYTES Out(EVP_MAX_MD_SIZE);
  unsigned int Size = 0;
  EVP_Digest(Data.data(), Data.size(), Out.data(), &Size, Md, nullptr);
  Out.resize(Size);
  return Out;
}

class HashRanges : public fixtures::ServiceTest {};

// Starts, Lengths and Concatenated grow together, one range per step, so the service and OneShot
// see the same bytes in the same order for each algorithm.
TEST_F(HashRanges, EqualsTheDigestOfTheConcatenatedRanges) {
  // The real image, cut into ranges of uneven lengths (empty ones included), in order; and the
  // same ranges in another order, which must change the result.
  BYTES Image = fixtures::Read("image.efi");
  // A fixed seed gives the same ranges on each run, so a failure can be repeated.
  std::mt19937 Random(7);
  // With a count of 0 both vectors are empty and the call must still succeed, giving the digest of
  // no bytes.
  const size_t RangeCounts[] = {0, 1, 2, 27, 200};
  for (size_t Count : RangeCounts) {
    std::vector<const VOID*> Starts;
    std::vector<UINTN> Lengths;
    BYTES Concatenated;
    size_t Offset = 0;
    for (size_t I = 0; I < Count; I++) {
      // Indexes 3, 8, 13 and so on are empty ranges; the others take 0 to 96 bytes. A count of 27
      // therefore has at least five empty ones.
      size_t Length = I % 5 == 3 ? 0 : Random() % 97;
      // Cuts a range that would run past the image. Offset stays below half the image size, so the
      // subtraction cannot wrap.
      Length = std::min(Length, Image.size() - Offset);
      Starts.push_back(Image.data() + Offset);
      Lengths.push_back(Length);
      Concatenated.insert(Concatenated.end(), Image.begin() + static_cast<long>(Offset),
                          Image.begin() + static_cast<long>(Offset + Length));
      // Leaves a gap of 0 to 12 bytes: offset 10, length 20 and gap 5 give 35. The modulo goes
      // back towards the start once the middle is passed, so later ranges may lie before earlier
      // ones or overlap them.
      Offset = (Offset + Length + Random() % 13) % (Image.size() / 2);
    }
    for (const auto& Algorithm : ALGORITHMS) {
      UINT8 Digest[CRYPTO_HASH_OUTPUT_SIZE] = {};
      ASSERT_EQ(Protocol->HashRanges(Protocol, Algorithm.Guid, Count, Starts.data(), Lengths.data(), Digest),
                EFI_SUCCESS);
      BYTES Expected = OneShot(Algorithm.Md(), Concatenated);
      // Digest has room for the longest result, so only the bytes this algorithm produces are
      // compared.
      EXPECT_EQ(BYTES(Digest, Digest + Expected.size()), Expected) << Count << " ranges";
    }
  }
}

TEST_F(HashRanges, RangeOrderMatters) {
  BYTES Image = fixtures::Read("image.efi");
  const VOID* Starts[] = {Image.data(), Image.data() + 100};
  // Both lengths are 100, so the two calls differ in nothing but the order of the starts.
  const VOID* Swapped[] = {Image.data() + 100, Image.data()};
  UINTN Lengths[] = {100, 100};
  UINT8 First[64], Second[64];
  ASSERT_EQ(Protocol->HashRanges(Protocol, &EFI_HASH_ALGORITHM_SHA256_GUID, 2, Starts, Lengths, First), EFI_SUCCESS);
  ASSERT_EQ(Protocol->HashRanges(Protocol, &EFI_HASH_ALGORITHM_SHA256_GUID, 2, Swapped, Lengths, Second), EFI_SUCCESS);
  EXPECT_NE(BYTES(First, First + 32), BYTES(Second, Second + 32));
  // The two ranges touch, so in order they must hash like the first 200 bytes in one piece, with
  // nothing added between them.
  EXPECT_EQ(BYTES(First, First + 32), OneShot(EVP_sha256(), BYTES(Image.begin(), Image.begin() + 200)));
}

TEST_F(HashRanges, RefusesUnknownAlgorithmsAndNullArguments) {
  BYTES Data(16, 0x5A);
  const VOID* Starts[] = {Data.data()};
  // Used with a length of 16: a null start is refused here because its range is not empty.
  const VOID* NullStart[] = {nullptr};
  UINTN Lengths[] = {Data.size()};
  UINT8 Digest[64];
  // Each call from here on has one wrong argument and the rest valid, so the status can only come
  // from that one.
  EXPECT_EQ(Protocol->HashRanges(Protocol, &EFI_CERT_SHA256_GUID, 1, Starts, Lengths, Digest), EFI_UNSUPPORTED)
      << "a signature type GUID is not a hash algorithm GUID";
  EXPECT_EQ(Protocol->HashRanges(Protocol, &EFI_CERT_SHA224_GUID, 1, Starts, Lengths, Digest), EFI_UNSUPPORTED);
  EXPECT_EQ(Protocol->HashRanges(Protocol, nullptr, 1, Starts, Lengths, Digest), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Protocol->HashRanges(Protocol, &EFI_HASH_ALGORITHM_SHA1_GUID, 1, Starts, Lengths, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Protocol->HashRanges(Protocol, &EFI_HASH_ALGORITHM_SHA1_GUID, 1, nullptr, Lengths, Digest),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Protocol->HashRanges(Protocol, &EFI_HASH_ALGORITHM_SHA1_GUID, 1, Starts, nullptr, Digest),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Protocol->HashRanges(Protocol, &EFI_HASH_ALGORITHM_SHA1_GUID, 1, NullStart, Lengths, Digest),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Protocol->HashRanges(nullptr, &EFI_HASH_ALGORITHM_SHA1_GUID, 1, Starts, Lengths, Digest),
            EFI_INVALID_PARAMETER);
}

// A range without a start is refused unless it is empty: an empty one adds nothing, so the
// digest is that of the other ranges. LastFailure says why for the refusal and is empty again
// after the next success.
TEST_F(HashRanges, ARangeWithoutAStartIsRefusedUnlessItIsEmpty) {
  const BYTES Data = fixtures::Read("image.efi");
  // Byte 0 and bytes 1 to 299, copied into separate buffers. When the range between them is empty,
  // the digest must be that of the first 300 bytes.
  const BYTES First(Data.begin(), Data.begin() + 1), Rest(Data.begin() + 1, Data.begin() + 300);
  const struct {
    UINTN Length;
    EFI_STATUS Status;
  } Cases[] = {{0, EFI_SUCCESS}, {1, EFI_INVALID_PARAMETER}, {2, EFI_INVALID_PARAMETER}};
  for (const auto& Case : Cases) {
    // The null range between a one-byte range and the rest.
    const VOID* Starts[] = {First.data(), nullptr, Rest.data()};
    const UINTN Lengths[] = {1, Case.Length, Rest.size()};
    UINT8 Digest[CRYPTO_HASH_OUTPUT_SIZE];
    // A known fill makes any write to the buffer visible when the call is refused.
    std::memset(Digest, 0xA5, sizeof(Digest));
    EXPECT_EQ(Protocol->HashRanges(Protocol, &EFI_HASH_ALGORITHM_SHA256_GUID, 3, Starts, Lengths, Digest), Case.Status)
        << Case.Length;
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ(BYTES(Digest, Digest + 32), OneShot(EVP_sha256(), BYTES(Data.begin(), Data.begin() + 300)));
      EXPECT_EQ(Service.LastFailure(), "");
    } else {
      EXPECT_EQ(Service.LastFailure(), "null range") << Case.Length;
      EXPECT_EQ(BYTES(Digest, Digest + sizeof(Digest)), BYTES(sizeof(Digest), 0xA5)) << "the digest is left alone";
    }
  }
  // The other refusals say theirs.
  const VOID* Starts[] = {First.data()};
  const UINTN Lengths[] = {1};
  UINT8 Digest[CRYPTO_HASH_OUTPUT_SIZE];
  // The loop ended with "null range" as the last failure, so each sentence checked below must have
  // replaced the one before it.
  EXPECT_EQ(Protocol->HashRanges(Protocol, &EFI_CERT_SHA256_GUID, 1, Starts, Lengths, Digest), EFI_UNSUPPORTED);
  EXPECT_EQ(Service.LastFailure(), "unknown hash algorithm");
  EXPECT_EQ(Protocol->HashRanges(Protocol, &EFI_HASH_ALGORITHM_SHA256_GUID, 1, Starts, nullptr, Digest),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Service.LastFailure(), "null argument");
  // A success after a refusal says nothing failed.
  ASSERT_EQ(Protocol->HashRanges(Protocol, &EFI_HASH_ALGORITHM_SHA256_GUID, 1, Starts, Lengths, Digest), EFI_SUCCESS);
  EXPECT_EQ(Service.LastFailure(), "");
  EXPECT_EQ(BYTES(Digest, Digest + 32), OneShot(EVP_sha256(), First));
}

}  // namespace
