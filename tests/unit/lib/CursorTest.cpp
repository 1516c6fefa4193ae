#include <gtest/gtest.h>

#include <cstdint>

#include "PeImage.h"
#include "lib/Cursor.h"

namespace {

const uint8_t Bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

TEST(Cursor, ReadsAreLittleEndianAndFailuresDoNotMove) {
  BYTE_CURSOR Cursor = CursorInit(Bytes, sizeof(Bytes));
  UINT8 U8 = 0;
  UINT16 U16 = 0;
  UINT32 U32 = 0;
  UINT64 U64 = 0;
  ASSERT_TRUE(CursorReadU8(&Cursor, &U8));
  EXPECT_EQ(U8, 0x01);
  // One byte is already consumed, so this takes 0x02 to 0x09, exactly the eight that are left. The
  // lowest address supplies the lowest byte.
  ASSERT_TRUE(CursorReadU64Le(&Cursor, &U64));
  EXPECT_EQ(U64, 0x0908070605040302ull);
  EXPECT_EQ(Cursor.Remaining, 0u);
  // Nothing is left: every read fails, leaves the cursor and the output alone.
  U32 = 0xAAAAAAAA;
  EXPECT_FALSE(CursorReadU32Le(&Cursor, &U32));
  EXPECT_EQ(U32, 0xAAAAAAAAu);
  EXPECT_FALSE(CursorReadU16Le(&Cursor, &U16));
  EXPECT_FALSE(CursorReadU8(&Cursor, &U8));
  EXPECT_FALSE(CursorSkip(&Cursor, 1));
  EXPECT_TRUE(CursorSkip(&Cursor, 0));
  EXPECT_EQ(Cursor.Base, Bytes + sizeof(Bytes));

  BYTE_CURSOR Short = CursorInit(Bytes, 3);
  EXPECT_FALSE(CursorReadU32Le(&Short, &U32));
  EXPECT_EQ(Short.Base, Bytes);
  EXPECT_EQ(Short.Remaining, 3u);
  uint8_t Out[4] = {};
  EXPECT_FALSE(CursorReadBytes(&Short, Out, 4));
  EXPECT_EQ(Short.Remaining, 3u);
  ASSERT_TRUE(CursorReadU16Le(&Short, &U16));
  EXPECT_EQ(U16, 0x0201);
  EXPECT_EQ(CursorInit(nullptr, 100).Remaining, 0u) << "a null base has nothing to read";
}

TEST(Cursor, ChildIsBoundedAndMovesTheParent) {
  BYTE_CURSOR Parent = CursorInit(Bytes, sizeof(Bytes));
  BYTE_CURSOR Child;
  ASSERT_TRUE(CursorChild(&Parent, 4, &Child));
  EXPECT_EQ(Child.Base, Bytes);
  EXPECT_EQ(Child.Remaining, 4u);
  EXPECT_EQ(Parent.Base, Bytes + 4);
  EXPECT_EQ(Parent.Remaining, 5u);
  UINT64 U64;
  EXPECT_FALSE(CursorReadU64Le(&Child, &U64)) << "the child cannot read into the parent's bytes";
  // Five bytes remain in the parent after the four given to the child, so asking for six must fail
  // without moving it.
  EXPECT_FALSE(CursorChild(&Parent, 6, &Child));
  EXPECT_EQ(Parent.Remaining, 5u);
}

TEST(Cursor, RangesAreTestedBySubtraction) {
  struct Row {
    UINT64 Size, Offset, Length;
    bool Ok;
  };
  // An empty range at the very end (offset 9 of 9) is accepted, but one that starts past the end
  // is refused even with length 0.
  const Row Rows[] = {
      {9, 0, 9, true},      {9, 9, 0, true},      {9, 9, 1, false}, {9, 10, 0, false},
      {9, 4, 6, false},     {9, 1, ~0ull, false},  // Offset + Length wraps to 0: a sum-based test would pass it
      {9, ~0ull, 2, false},
  };
  for (const Row& R : Rows) {
    // The odd starting count shows whether an accepted range really fills in both fields.
    BYTE_CURSOR Out{nullptr, 12345};
    EXPECT_EQ(CursorAt(Bytes, R.Size, R.Offset, R.Length, &Out), R.Ok) << R.Offset << "+" << R.Length;
    if (R.Ok) {
      EXPECT_EQ(Out.Base, Bytes + R.Offset);
      EXPECT_EQ(Out.Remaining, R.Length);
    }
  }
  BYTE_CURSOR Out;
  // The range 0+1 fits in 9, so the null base alone causes the refusal.
  EXPECT_FALSE(CursorAt(nullptr, 9, 0, 1, &Out));
}

TEST(Cursor, CheckedArithmeticRefusesOverflow) {
  UINT64 Out = 7;
  EXPECT_TRUE(CheckedAdd(~0ull - 1, 1, &Out));
  EXPECT_EQ(Out, ~0ull);
  Out = 7;
  EXPECT_FALSE(CheckedAdd(~0ull, 1, &Out));
  EXPECT_EQ(Out, 7u) << "untouched on overflow";
  // 2^32 * (2^32 - 1) is 2^64 - 2^32 and still fits; raising the second factor by one gives 2^64,
  // which does not.
  EXPECT_TRUE(CheckedMul(1ull << 32, (1ull << 32) - 1, &Out));
  EXPECT_FALSE(CheckedMul(1ull << 32, 1ull << 32, &Out));
  EXPECT_EQ(LoadU16Le(Bytes + 1), 0x0302);
  EXPECT_EQ(LoadU32Le(Bytes + 1), 0x05040302u);
  EXPECT_EQ(LoadU64Le(Bytes + 1), 0x0908070605040302ull);
}

// The field reader: a field of a record the cursor holds whole, by offsetof, little-endian, with
// the width of the field's own type; the cursor does not move.
TEST(Cursor, FieldsAreReadWhereTheStructurePutsThem) {
  uint8_t Record[sizeof(EFI_IMAGE_SECTION_HEADER)];
  for (size_t Index = 0; Index < sizeof(Record); Index++) Record[Index] = static_cast<uint8_t>(Index);
  const BYTE_CURSOR Cursor = CursorInit(Record, sizeof(Record));
  EXPECT_EQ(CURSOR_FIELD(&Cursor, EFI_IMAGE_SECTION_HEADER, VirtualSize), 0x0B0A0908u);
  EXPECT_EQ(CURSOR_FIELD(&Cursor, EFI_IMAGE_SECTION_HEADER, PointerToRawData), 0x17161514u);
  EXPECT_EQ(CURSOR_FIELD(&Cursor, EFI_IMAGE_SECTION_HEADER, NumberOfRelocations), 0x2120u);
  static_assert(sizeof(CURSOR_FIELD(&Cursor, EFI_IMAGE_SECTION_HEADER, NumberOfRelocations)) == 2);
  EXPECT_EQ(CURSOR_FIELD(&Cursor, EFI_IMAGE_SECTION_HEADER, Characteristics), 0x27262524u) << "the last field";
  EXPECT_EQ(CursorFieldU8(&Cursor, 39), 39u);
  EXPECT_EQ(CursorFieldU64(&Cursor, 32), 0x2726252423222120ull);
  EXPECT_EQ(Cursor.Base, Record);
  EXPECT_EQ(Cursor.Remaining, sizeof(Record));

  uint8_t Nt[sizeof(EFI_IMAGE_NT_HEADERS64)] = {};
  Nt[__builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory[4].Size)] = 0x5A;
  const BYTE_CURSOR Headers = CursorInit(Nt, sizeof(Nt));
  EXPECT_EQ(CURSOR_FIELD(&Headers, EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory[4].Size), 0x5Au);
  EXPECT_EQ(CURSOR_FIELD(&Headers, EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory[4].VirtualAddress), 0u);
}

// A field the cursor does not hold whole is a broken invariant of the caller: it traps, at every
// width, even one byte short and at an offset that would wrap.
TEST(CursorDeathTest, AFieldOutsideTheCursorTraps) {
  uint8_t Record[sizeof(EFI_IMAGE_SECTION_HEADER)] = {};
  const BYTE_CURSOR Short = CursorInit(Record, sizeof(Record) - 1);
  EXPECT_EQ(CursorFieldU16(&Short, sizeof(Record) - 3), 0u) << "the last whole field still reads";
  EXPECT_DEATH((void)CURSOR_FIELD(&Short, EFI_IMAGE_SECTION_HEADER, Characteristics), "");
  EXPECT_DEATH((void)CursorFieldU8(&Short, sizeof(Record) - 1), "");
  EXPECT_DEATH((void)CursorFieldU16(&Short, sizeof(Record) - 2), "");
  EXPECT_DEATH((void)CursorFieldU64(&Short, sizeof(Record) - 8), "");
  EXPECT_DEATH((void)CursorFieldU32(&Short, ~0ull - 1), "");
}

}  // namespace
