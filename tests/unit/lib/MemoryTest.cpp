#include "lib/Memory.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>

namespace {

TEST(MemoryCopy, OverlapShiftsUpWithoutSmearing) {
  std::array<uint8_t, 16> Buffer{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Copying upward from the first byte on would overwrite sources before they are read and spread
  // the 1 across the range.
  MemoryCopy(Buffer.data() + 1, Buffer.data(), 8);
  EXPECT_EQ(Buffer, (std::array<uint8_t, 16>{1, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16}));
}

TEST(MemoryCopy, OverlapShiftsDown) {
  std::array<uint8_t, 16> Buffer{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Indexes 1 to 11 move to 0 to 10; index 11 is not written, so 12 appears twice.
  MemoryCopy(Buffer.data(), Buffer.data() + 1, 11);
  EXPECT_EQ(Buffer, (std::array<uint8_t, 16>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 12, 13, 14, 15, 16}));
}

TEST(MemoryCopy, LongOverlapBothWaysMatchesMemmove) {
  // 29 and -29: the ranges share one byte, the destination starting on the last source byte
  // (the boundary of the backward rule); 30: they only touch.
  for (int Shift : {-30, -29, -9, -8, -7, -1, 1, 7, 8, 9, 29, 30}) {
    std::array<uint8_t, 96> Ours{}, Reference{};
    // Multiplying by 7 modulo 256 gives 96 different values, so a misplaced byte cannot match by
    // chance.
    for (size_t I = 0; I < Ours.size(); I++) Ours[I] = Reference[I] = static_cast<uint8_t>(I * 7 + 3);
    // The margins suffice: shift -30 starts at index 2, and shift 30 ends before index 92 of 96.
    uint8_t* Source = Ours.data() + 32;
    MemoryCopy(Source + Shift, Source, 30);
    memmove(Reference.data() + 32 + Shift, Reference.data() + 32, 30);
    EXPECT_EQ(Ours, Reference) << "shift " << Shift;
  }
}

// Every length up to three words and a difference at every place: the word loop must hand
// the first differing byte, not a later one or none, to the byte loop.
TEST(MemoryCompare, FirstDifferenceDecidesAtEveryOffsetAndLength) {
  for (UINT64 Length = 0; Length <= 24; Length++) {
    UINT8 Left[24], Right[24];
    for (UINT64 I = 0; I < 24; I++) Left[I] = Right[I] = static_cast<UINT8>(0x40 + I);
    EXPECT_EQ(MemoryCompare(Left, Right, Length), 0) << Length;
    for (UINT64 At = 0; At < Length; At++) {
      UINT8 Changed[24];
      __builtin_memcpy(Changed, Right, sizeof(Changed));
      Changed[At] = 0x01;
      // A later byte that differs the other way must not be the one that decides.
      if (At + 1 < Length) Changed[At + 1] = 0xFF;
      EXPECT_EQ(MemoryCompare(Left, Changed, Length), static_cast<INT64>(Left[At]) - 1) << Length << " " << At;
      EXPECT_EQ(MemoryCompare(Changed, Left, Length), 1 - static_cast<INT64>(Left[At])) << Length << " " << At;
    }
    // Exactly Length bytes each, so that a read past the end is an AddressSanitizer report.
    std::unique_ptr<UINT8[]> ExactLeft(new UINT8[Length]), ExactRight(new UINT8[Length]);
    __builtin_memcpy(ExactLeft.get(), Left, Length);
    __builtin_memcpy(ExactRight.get(), Right, Length);
    EXPECT_EQ(MemoryCompare(ExactLeft.get(), ExactRight.get(), Length), 0) << Length;
    // A difference just past the length is not looked at.
    UINT8 Past[24];
    __builtin_memcpy(Past, Right, sizeof(Past));
    if (Length < 24) Past[Length] = 0;
    EXPECT_EQ(MemoryCompare(Left, Past, Length), 0) << Length;
  }
}

TEST(MemoryCompare, ResultsAreByteDifferences) {
  const uint8_t Abc[] = {0x61, 0x62, 0x63}, Abd[] = {0x61, 0x62, 0x64};
  const uint8_t Ff[] = {0xFF}, Zero[] = {0x00};
  EXPECT_EQ(MemoryCompare(Abc, Abd, 3), -1);
  EXPECT_EQ(MemoryCompare(Abc, Abc, 3), 0);
  // Bytes compare as unsigned, so 0xFF minus 0x00 is 255 and not -1.
  EXPECT_EQ(MemoryCompare(Ff, Zero, 1), 255);
  EXPECT_EQ(MemoryCompare(Zero, Ff, 1), -255);
  EXPECT_EQ(MemoryCompare(Abc, Abd, 0), 0);
}

TEST(MemoryZeroAndFill, CoverExactlyTheRange) {
  for (size_t Length : {0u, 1u, 7u, 8u, 9u, 17u}) {
    std::array<uint8_t, 32> Buffer;
    Buffer.fill(0xAA);
    // Starting at index 1 leaves a guard byte on both sides. The lengths fall around eight and
    // sixteen, where a routine working in eight-byte steps would change to single bytes.
    MemoryZero(Buffer.data() + 1, Length);
    for (size_t I = 0; I < Buffer.size(); I++) {
      EXPECT_EQ(Buffer[I], (I >= 1 && I < 1 + Length) ? 0 : 0xAA) << "length " << Length << " index " << I;
    }
    MemoryFill(Buffer.data(), Length, 0x5C);
    for (size_t I = 0; I < Length; I++) EXPECT_EQ(Buffer[I], 0x5C);
    // The byte after the filled range keeps what the zeroing left there.
    EXPECT_EQ(Buffer[Length], Length == 0 ? 0xAA : 0x00);
  }
}

}  // namespace
