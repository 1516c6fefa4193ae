// The read function the verification handler gives the header reader and the digest: reads
// only inside the image under verification, below 4 GiB, and copies exactly the count asked.
#include "verify/VerifyState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "support/PeTestSupport.h"

namespace {

using pe_test::Bytes;

class VerifyStateTest : public ::testing::Test, public pe_test::ImageTest {};

TEST_F(VerifyStateTest, ReadVerifyImageRefusesEveryReadNotInsideTheImage) {
  Bytes Image(100, 0xAB);
  Use(Image);
  uint8_t Out[128] = {};
  struct {
    UINT64 Offset, Size;
    EFI_STATUS Expected;
  } Rows[] = {
      {0, 100, EFI_SUCCESS},
      {99, 1, EFI_SUCCESS},
      {0, 0, EFI_SUCCESS},
      {100, 0, EFI_INVALID_PARAMETER},  // nothing to read, but the offset is the end
      {99, 2, EFI_INVALID_PARAMETER},
      {101, 0, EFI_INVALID_PARAMETER},
      {1, ~0ULL, EFI_INVALID_PARAMETER},  // Offset + Size wraps in 64 bits
      {~0ULL, 2, EFI_INVALID_PARAMETER},
  };
  for (const auto& Row : Rows) {
    UINT64 Size = Row.Size;
    EXPECT_EQ(ReadVerifyImage(Image.data(), Row.Offset, &Size, Out), Row.Expected) << Row.Offset << "+" << Row.Size;
    EXPECT_EQ(Size, Row.Size) << "the count is left alone";
  }
  // Reads beyond 4 GiB are refused even when the buffer is said to be larger (nothing is read).
  VerifyImageState.ImageBufferSize = 0x200000000ULL;
  UINT64 One = 1;
  EXPECT_EQ(ReadVerifyImage(Image.data(), 0xFFFFFFFF, &One, Out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadVerifyImage(Image.data(), 0x100000000ULL, &One, Out), EFI_INVALID_PARAMETER);
  Use(Image);
  EXPECT_EQ(ReadVerifyImage(nullptr, 0, &One, Out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadVerifyImage(Image.data(), 0, nullptr, Out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadVerifyImage(Image.data(), 0, &One, nullptr), EFI_INVALID_PARAMETER);
  UINT64 Two = 2;
  std::fill(std::begin(Out), std::end(Out), 0);
  ASSERT_EQ(ReadVerifyImage(Image.data(), 98, &Two, Out), EFI_SUCCESS);
  EXPECT_EQ(Out[0], 0xAB);
  EXPECT_EQ(Out[2], 0) << "exactly the count is copied";
}

// A one-byte read is copied.
TEST_F(VerifyStateTest, OneByteReadsAreCopied) {
  Bytes Image = {0x10, 0x20, 0x30, 0x40};
  VerifyImageState.ImageBufferSize = Image.size();
  uint8_t Out = 0;
  UINT64 Size = 1;
  EXPECT_EQ(ReadVerifyImage(Image.data(), 2, &Size, &Out), EFI_SUCCESS);
  EXPECT_EQ(Out, 0x30);
  EXPECT_EQ(Size, 1u);
}

}  // namespace
