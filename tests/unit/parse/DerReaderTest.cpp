/*
 * Runs the DER and decimal parsers against tables of small inputs. In a typical test each row
 * holds the input and the expected results, and the loop copies raw bytes into an Exact block
 * before the call. The readers that return 0 or -1 have their outputs compared only in rows that
 * expect success. Values where the parsers wrap, saturate or refuse stand next to ordinary ones,
 * so the tables also record which odd encodings are accepted.
 */
#include "parse/DerReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes in a heap block of exactly their size, so AddressSanitizer sees any read past them.
struct Exact {
  // An empty source still gets a one-byte block, so the pointer handed on is valid and only Size
  // says there is nothing to read.
  explicit Exact(const Bytes& Source) : Size(Source.size()), Data(new uint8_t[Source.size() ? Source.size() : 1]) {
    if (!Source.empty()) std::memcpy(Data.get(), Source.data(), Source.size());
  }
  size_t Size;
  std::unique_ptr<uint8_t[]> Data;
};

Bytes WithContent(Bytes Header, size_t ContentLength) {
  Header.resize(Header.size() + ContentLength, 0x41);
  return Header;
}

TEST(ReadDerElement, HeaderForms) {
  struct Row {
    const char* Name;
    Bytes Input;
    int Result;
    // Both come from the identifier octet: 0xA3 is 10 1 00011 in binary, so class 2, constructed 1
    // and tag 3.
    uint8_t Class, Constructed;
    // A high tag gathers 7 bits an octet in 32 bits: 81 00 is 1 * 128 + 0 = 128, while in 90 80 80
    // 80 80 02 the leading 16 is shifted out and 2 remains.
    uint32_t Tag, ContentLength;
    size_t HeaderLength;
  } Rows[] = {
      {"short length", {0x04, 0x02, 0xAA, 0xBB}, 0, 0, 0, 4, 2, 2},
      {"SEQUENCE is constructed", {0x30, 0x00}, 0, 0, 1, 16, 0, 2},
      {"context [3] constructed", {0xA3, 0x01, 0x05}, 0, 2, 1, 3, 1, 2},
      {"private class", {0xC1, 0x00}, 0, 3, 0, 1, 0, 2},
      {"0x81 one length octet", WithContent({0x04, 0x81, 0x80}, 0x80), 0, 0, 0, 4, 0x80, 3},
      {"0x84 four length octets", WithContent({0x04, 0x84, 0x00, 0x00, 0x01, 0x00}, 0x100), 0, 0, 0, 4, 0x100, 6},
      {"non-minimal long form is accepted", {0x04, 0x82, 0x00, 0x01, 0x7E}, 0, 0, 0, 4, 1, 4},
      {"0x80 indefinite reads as length 0", {0x30, 0x80, 0x00, 0x00}, 0, 0, 1, 16, 0, 2},
      {"0x85 five length octets fail", {0x04, 0x85, 0, 0, 0, 0, 1, 0x41}, -1, 0, 0, 0, 0, 0},
      {"0xFF length octet fails", {0x04, 0xFF, 0x41}, -1, 0, 0, 0, 0, 0},
      {"high tag 0x1F 0x81 0x00 is 128", {0x1F, 0x81, 0x00, 0x00}, 0, 0, 0, 128, 0, 4},
      {"high tag one octet", {0x9F, 0x1E, 0x00}, 0, 2, 0, 30, 0, 3},
      {"high tag of six octets wraps at 32 bits", {0x1F, 0x90, 0x80, 0x80, 0x80, 0x80, 0x02, 0x00}, 0, 0, 0, 2, 0, 8},
      {"high tag cut off", {0x1F, 0x81}, -1, 0, 0, 0, 0, 0},
      {"no length octet", {0x04}, -1, 0, 0, 0, 0, 0},
      {"long length cut off", {0x04, 0x82, 0x01}, -1, 0, 0, 0, 0, 0},
      {"content one octet past the end", {0x04, 0x03, 0xAA, 0xBB}, -1, 0, 0, 0, 0, 0},
      {"content of 2^32-1 octets in a small buffer", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, -1, 0, 0, 0, 0, 0},
      {"empty input", {}, -1, 0, 0, 0, 0, 0},
      {"BOOLEAN FF", {0x01, 0x01, 0xFF}, 0, 0, 0, 1, 1, 2},
      {"BOOLEAN 00", {0x01, 0x01, 0x00}, 0, 0, 0, 1, 1, 2},
      {"BOOLEAN 01 is not DER", {0x01, 0x01, 0x01}, -1, 0, 0, 0, 0, 0},
      {"BOOLEAN of two octets", {0x01, 0x02, 0xFF, 0xFF}, -1, 0, 0, 0, 0, 0},
      {"BOOLEAN empty", {0x01, 0x00}, -1, 0, 0, 0, 0, 0},
      {"context [1] of two octets is not a BOOLEAN", {0x81, 0x02, 0x01, 0x02}, 0, 2, 0, 1, 2, 2},
  };
  for (const Row& R : Rows) {
    Exact Input(R.Input);
    DER_ELEMENT Element;
    // The fill pattern makes a field that ReadDerElement leaves unset fail the comparisons below.
    std::memset(&Element, 0xEE, sizeof(Element));
    int Result = ReadDerElement(Input.Data.get(), Input.Size, &Element);
    EXPECT_EQ(Result, R.Result) << R.Name;
    if (Result == 0 && R.Result == 0) {
      EXPECT_EQ(Element.Identifier, R.Input[0]) << R.Name;
      EXPECT_EQ(Element.Class, R.Class) << R.Name;
      EXPECT_EQ(Element.Constructed, R.Constructed) << R.Name;
      EXPECT_EQ(Element.Tag, R.Tag) << R.Name;
      EXPECT_EQ(Element.ContentLength, R.ContentLength) << R.Name;
      // Content points into the caller's buffer, so an element is usable only while that buffer
      // lives.
      EXPECT_EQ(Element.Content, Input.Data.get() + R.HeaderLength) << R.Name;
    }
  }
}

TEST(ReadDerElement, NeverReadsAtOrBeyondTheGivenLength) {
  // The length octets promise more than the bound allows: the bound wins, even though the
  // bytes exist in memory.
  const uint8_t Buffer[] = {0x04, 0x02, 0xAA, 0xBB};
  DER_ELEMENT Element;
  EXPECT_EQ(ReadDerElement(Buffer, 3, &Element), -1);
  EXPECT_EQ(ReadDerElement(Buffer, 4, &Element), 0);
  EXPECT_EQ(ReadDerElement(Buffer, 0, &Element), -1);
  EXPECT_EQ(ReadDerElement(nullptr, 4, &Element), -1);
}

std::string Dotted(const OID_ARCS& Arcs) {
  std::string Text;
  for (uint64_t I = 0; I < Arcs.Count; I++) Text += (I ? "." : "") + std::to_string(Arcs.Arcs[I]);
  return Text;
}

// The octet 0x2A is 42 = 1 * 40 + 2 and stands for two arcs, so Arcs arcs take Arcs - 1 octets.
// Arcs must be at least 2 for that to hold.
Bytes TwentyArcs(size_t Arcs) {  // 1.2 followed by Arcs - 2 arcs of value 3
  Bytes Content{0x2A};
  Content.resize(Arcs - 1, 0x03);
  return Content;
}

// The first sub-identifier packs two arcs: below 80 it splits by 40, so 79 is 1.39, and from 80 on
// the first arc is 2, so 120 is 2.40. Later arcs gather 7 bits an octet in 32 bits; 90 80 80 80 00
// is 16 * 2^28 = 2^32 and wraps to 0. Twenty arcs are the limit.
TEST(DecodeOidArcs, Arcs) {
  struct Row {
    const char* Name;
    Bytes Content;
    int Result;
    std::string Dotted;
  } Rows[] = {
      {"commonName", {0x55, 0x04, 0x03}, 0, "2.5.4.3"},
      {"rsaEncryption", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}, 0, "1.2.840.113549.1.1.1"},
      {"domainComponent",
       {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19},
       0,
       "0.9.2342.19200300.100.1.25"},
      {"first sub-identifier 120 is 2.40", {0x78}, 0, "2.40"},
      {"first sub-identifier 79 is 1.39", {0x4F}, 0, "1.39"},
      {"first sub-identifier 0x8100 is 2.48", {0x81, 0x00}, 0, "2.48"},
      {"arc of 2^32-1", {0x2A, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 0, "1.2.4294967295"},
      {"arc wraps at 32 bits", {0x2A, 0x90, 0x80, 0x80, 0x80, 0x00}, 0, "1.2.0"},
      {"empty content", {}, 0, ""},
      {"20 arcs", TwentyArcs(20), 0, "1.2.3.3.3.3.3.3.3.3.3.3.3.3.3.3.3.3.3.3"},
      {"21 arcs", TwentyArcs(21), -1, ""},
      {"last sub-identifier cut off", {0x55, 0x04, 0x83}, -1, ""},
      {"first sub-identifier cut off", {0x88}, -1, ""},
  };
  for (const Row& R : Rows) {
    Exact Input(R.Content);
    OID_ARCS Arcs;
    int Result = DecodeOidArcs(Input.Data.get(), Input.Size, &Arcs);
    EXPECT_EQ(Result, R.Result) << R.Name;
    if (R.Result == 0) {
      EXPECT_EQ(Dotted(Arcs), R.Dotted) << R.Name;
    }
  }
}

// Empty content is where this differs from DecodeOidArcs, which accepts it with zero arcs. In 0x86
// the tag number is 6 as well, but the class is context-specific, so it is refused.
TEST(ReadOid, RequiresANonEmptyUniversalObjectIdentifier) {
  struct Row {
    const char* Name;
    Bytes Input;
    int Result;
  } Rows[] = {
      {"OID 2.5.4.3 then more", {0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x01, 0x41}, 0},
      {"empty OID", {0x06, 0x00}, -1},
      {"context tag 6", {0x86, 0x03, 0x55, 0x04, 0x03}, -1},
      {"OCTET STRING", {0x04, 0x03, 0x55, 0x04, 0x03}, -1},
      {"truncated", {0x06, 0x04, 0x55, 0x04, 0x03}, -1},
      {"content cut inside a sub-identifier", {0x06, 0x02, 0x55, 0x84}, -1},
  };
  for (const Row& R : Rows) {
    Exact Input(R.Input);
    OID_ARCS Arcs;
    const uint8_t* Next = nullptr;
    EXPECT_EQ(ReadOid(Input.Data.get(), Input.Size, &Arcs, &Next), R.Result) << R.Name;
    if (R.Result == 0) {
      EXPECT_EQ(Dotted(Arcs), "2.5.4.3");
      EXPECT_EQ(Next, Input.Data.get() + 5) << "just past the content";
    }
  }
}

// The first content octet counts unused bits and adds nothing to the result. After it, bit n of
// the string, counted from the top bit of the first value octet, becomes flag 1 << n: 0xA0 is 1010
// 0000, so bits 0 and 2 give 0x5.
TEST(BitStringToFlags, NamedBitsBecomeFlagBits) {
  struct Row {
    const char* Name;
    Bytes Content;
    uint32_t Flags;
  } Rows[] = {
      {"05 A0: bits 0 and 2", {0x05, 0xA0}, 0x5},
      {"07 80: bit 0", {0x07, 0x80}, 0x1},
      {"keyCertSign and cRLSign", {0x01, 0x06}, (1u << 5) | (1u << 6)},
      {"decipherOnly is bit 8", {0x07, 0x00, 0x80}, 0x100},
      {"unused-bits octet is not checked", {0xFF, 0x80}, 0x1},
      {"four value octets", {0x00, 0x80, 0x01, 0x80, 0x01}, 0x80018001},
      {"a fifth value octet is ignored", {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}, 0},
      {"no value octets", {0x00}, 0},
      {"nothing at all", {}, 0},
  };
  for (const Row& R : Rows) {
    Exact Input(R.Content);
    EXPECT_EQ(BitStringToFlags(Input.Data.get(), Input.Size), R.Flags) << R.Name;
  }
}

// Leading spaces are skipped and the first other non-digit ends the number, so 7a is 7 and -5 is
// 0. Count bounds the read: 991231 with a count of 2 gives 99. Fifteen digits are still accepted
// and keep their low 32 bits, sixteen are refused with -1.
TEST(ParseDecimalField, Fields) {
  struct Row {
    const char* Digits;
    uint8_t Count;
    int32_t Value;
  } Rows[] = {
      {"07", 2, 7},
      {" 7", 2, 7},
      {"7a", 2, 7},
      {"  ", 2, 0},
      {"59", 2, 59},
      {"2049", 4, 2049},
      {"0000", 4, 0},
      {"-5", 2, 0},
      {"991231", 2, 99},
      {"123456789012345", 15, static_cast<int32_t>(123456789012345ULL & 0xFFFFFFFF)},
      {"1234567890123456", 16, -1},  // more than the field buffer holds
  };
  for (const Row& R : Rows) {
    Bytes Copy(R.Digits, R.Digits + R.Count);  // not NUL-terminated
    Exact Input(Copy);
    // The starting value appears in no row, so the check below proves that Value is written even
    // when the result is -1.
    int32_t Value = 12345;
    EXPECT_EQ(ParseDecimalField(reinterpret_cast<const char*>(Input.Data.get()), R.Count, &Value), R.Value) << R.Digits;
    EXPECT_EQ(Value, R.Value) << R.Digits;
  }
}

// On overflow the value sticks at 2^64 - 1 and the status is EFI_UNSUPPORTED, so the status alone
// tells it from a genuine maximum. Leading zeros do not count toward overflow.
TEST(ParseDecimal, Values) {
  struct Row {
    const char* Text;
    EFI_STATUS Status;
    uint64_t Value;
  } Rows[] = {
      {"18446744073709551615", EFI_SUCCESS, ~0ULL},
      {"18446744073709551616", EFI_UNSUPPORTED, ~0ULL},
      {"99999999999999999999", EFI_UNSUPPORTED, ~0ULL},
      {"000000000000000000000018446744073709551615", EFI_SUCCESS, ~0ULL},
      {"", EFI_SUCCESS, 0},
      {" \t 42x", EFI_SUCCESS, 42},
      {"-42", EFI_SUCCESS, 0},
      {"4 2", EFI_SUCCESS, 4},
  };
  for (const Row& R : Rows) {
    uint64_t Value = 7;
    EXPECT_EQ(ParseDecimal(R.Text, &Value), R.Status) << R.Text;
    EXPECT_EQ(Value, R.Value) << R.Text;
  }
  uint64_t Value;
  EXPECT_EQ(ParseDecimal(nullptr, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ParseDecimal("1", nullptr), EFI_INVALID_PARAMETER);
  std::string Long(1000000, '1');
  // A length refusal would be EFI_INVALID_PARAMETER; EFI_UNSUPPORTED shows the text was parsed and
  // merely overflowed.
  EXPECT_EQ(ParseDecimal(Long.c_str(), &Value), EFI_UNSUPPORTED) << "1,000,000 characters are accepted";
  Long = std::string(999999, '0') + "7";
  EXPECT_EQ(ParseDecimal(Long.c_str(), &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 7u);
  Long += "0";
  EXPECT_EQ(ParseDecimal(Long.c_str(), &Value), EFI_INVALID_PARAMETER) << "1,000,001 characters are not";
}

}  // namespace
