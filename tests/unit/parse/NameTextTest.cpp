/*
 * Checks how FormatName turns a CERT_NAME into one line of text such as "CN=Alpha,
 * O=Beta/emailAddress=x@y". Name builds a record over strings it owns, and Format runs FormatName
 * into a buffer with a guard byte behind it, so whole texts, cut texts and a zero-size buffer go
 * through the same bounds checks. The last test passes the Subject of a parsed certificate to the
 * same function without these helpers.
 */
#include "parse/NameText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ArenaHarness.h"
#include "DerTree.h"
#include "parse/X509.h"

namespace {

// A CERT_NAME over texts the test owns.
struct Name {
  // Texts gets its final size first, so the data() pointers stored in Record.Entries are not moved
  // by later growth. Record points into this object's own strings, so a Name has to be built in
  // place, as the tables below do, and not copied.
  Name(std::vector<std::pair<uint32_t, std::string>> Attributes, const char* Email = nullptr)
      : Texts(Attributes.size()), EmailText(Email ? Email : "") {
    std::memset(&Record, 0, sizeof(Record));
    for (size_t I = 0; I < Attributes.size(); I++) {
      Texts[I] = Attributes[I].second;
      Record.Entries[I] = {Attributes[I].first, Texts[I].data()};
    }
    Record.Count = Attributes.size();
    Record.EmailAddress = Email ? EmailText.data() : nullptr;
  }
  std::vector<std::string> Texts;
  std::string EmailText;
  CERT_NAME Record;
};

std::string Format(const Name& N, size_t BufferSize) {
  std::vector<char> Buffer(BufferSize + 1, '#');
  FormatName(&N.Record, Buffer.data(), BufferSize);
  EXPECT_EQ(Buffer[BufferSize], '#') << "nothing written past the buffer";
  if (BufferSize == 0) return std::string(Buffer.begin(), Buffer.end() - 1);
  // The last byte has to be zero even when the text is far shorter, as with "CN=Alpha" in 256
  // bytes.
  EXPECT_EQ(Buffer[BufferSize - 1], '\0');
  return Buffer.data();
}

// One ", " is taken off the end of the attribute list: the value "100%a, " gives "CN=100%a, , "
// and then "CN=100%a, ", so a separator inside the value survives.
TEST(FormatName, WholeTexts) {
  struct Row {
    const char* Case;
    Name N;
    const char* Text;
  } Rows[] = {
      {"no attributes, no email", Name({}), ""},
      {"only an email", Name({}, "a@example.test"), "/emailAddress=a@example.test"},
      {"one attribute", Name({{NAME_ATTRIBUTE_COMMON_NAME, "Alpha"}}), "CN=Alpha"},
      {"two attributes and an email",
       Name({{NAME_ATTRIBUTE_COMMON_NAME, "Alpha"}, {NAME_ATTRIBUTE_ORGANIZATION, "Beta"}}, "x@y"),
       "CN=Alpha, O=Beta/emailAddress=x@y"},
      {"every code",
       Name({{0, "z"}, {1, "dc"}, {2, "cn"}, {3, "c"}, {4, "l"}, {5, "st"}, {6, "o"}, {7, "ou"}, {8, "q"}, {99, "r"}}),
       "[N/A]=z, DC=dc, CN=cn, C=c, L=l, ST=st, O=o, OU=ou, ?=q, ?=r"},
      {"texts are printed, not interpreted; one separator is removed", Name({{NAME_ATTRIBUTE_COMMON_NAME, "100%a, "}}),
       "CN=100%a, "},
  };
  for (const Row& R : Rows) EXPECT_EQ(Format(R.N, 256), R.Text) << R.Case;
}

// A size of n leaves n - 1 characters. With 11, "CN=Alpha, " fills all ten, loses its separator
// and leaves two for "/e"; with 12 the text ends in "O", nothing is removed and the email finds no
// room.
TEST(FormatName, ShortBuffersCutTheText) {
  Name Pair({{NAME_ATTRIBUTE_COMMON_NAME, "Alpha"}, {NAME_ATTRIBUTE_ORGANIZATION, "Beta"}});
  Name WithEmail({{NAME_ATTRIBUTE_COMMON_NAME, "Alpha"}, {NAME_ATTRIBUTE_ORGANIZATION, "Beta"}}, "x@y");
  Name Spaced({{NAME_ATTRIBUTE_COMMON_NAME, "A B"}});
  struct Row {
    const Name* N;
    size_t BufferSize;
    const char* Text;
  } Rows[] = {
      {&Pair, 1, ""},
      {&WithEmail, 1, ""},
      {&Pair, 4, "CN="},
      {&Pair, 10, "CN=Alpha,"},
      // The cut falls just after "CN=Alpha, ": the separator goes, the email takes its place.
      {&Pair, 11, "CN=Alpha"},
      {&WithEmail, 11, "CN=Alpha/e"},
      {&WithEmail, 12, "CN=Alpha, O"},
      {&Pair, 17, "CN=Alpha, O=Beta"},
      {&Spaced, 6, "CN=A "},  // a cut after a space alone keeps it
      {&WithEmail, 33, "CN=Alpha, O=Beta/emailAddress=x@"},
      {&WithEmail, 34, "CN=Alpha, O=Beta/emailAddress=x@y"},
  };
  for (const Row& R : Rows) EXPECT_EQ(Format(*R.N, R.BufferSize), R.Text) << R.BufferSize;
  EXPECT_EQ(Format(WithEmail, 0), "") << "a zero-size buffer is not touched";
}

TEST(FormatName, ReadsNoMoreThanTwentyAttributes) {
  std::vector<std::pair<uint32_t, std::string>> Attributes;
  for (int I = 0; I < 20; I++) Attributes.emplace_back(NAME_ATTRIBUTE_ORGANIZATIONAL_UNIT, std::to_string(I));
  Name N(Attributes);
  N.Record.Count = 1000;  // a damaged record: the entries end at 20
  std::string Expected;
  for (int I = 0; I < 20; I++) Expected += (I ? ", OU=" : "OU=") + std::to_string(I);
  EXPECT_EQ(Format(N, 512), Expected);
}

TEST(FormatName, BuffersLargerThanThePrintEngineTakesStillGetTheText) {
  Name N({{NAME_ATTRIBUTE_COMMON_NAME, "Alpha"}}, "x@y");
  EXPECT_EQ(Format(N, 1000001), "CN=Alpha/emailAddress=x@y");
}

TEST(FormatName, SubjectOfARealCertificate) {
  parse_test::ArenaHarness H;
  ArenaReset();
  parse_test::Bytes Der = parse_test::ReadFile(std::string(IMAGEAUTH_CERT_DIR) + "/rsa2048-many-attributes.der");
  PARSED_CERTIFICATE* Parsed = ParseCertificate(Der.data(), Der.size());
  ASSERT_NE(Parsed, nullptr);
  char Text[512];
  // H has to outlive this call, because the texts that Subject points to lie in the arena.
  FormatName(&Parsed->Subject, Text, sizeof(Text));
  EXPECT_STREQ(Text,
               "DC=org, DC=example, DC=firmware, C=GB, ST=England, L=London, O=Many Attributes Ltd, OU=Platform, "
               "OU=Security, OU=Keys, CN=Many Attribute Signer, CN=Second Common Name, OU=Extra"
               "/emailAddress=last@example.test");
}

}  // namespace
