// The parser against one real certificate (an openssl-made v3 code-signing leaf, or a v1
// certificate) with one named mutation per row.
#include "parse/X509.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "ArenaHarness.h"
#include "DerTree.h"
#include "parse/ScratchArena.h"

namespace {

using namespace parse_test;

// Children of a v3 tbsCertificate.
enum : size_t { VERSION, SERIAL, TBS_SIGNATURE, ISSUER, VALIDITY, SUBJECT, KEY_INFO, EXTENSIONS };
// Extensions of the v3 leaf, in its order.
enum : size_t { EXT_BASIC_CONSTRAINTS, EXT_KEY_USAGE, EXT_EXTENDED_KEY_USAGE, EXT_SUBJECT_KEY_ID };

Bytes Fixture(const std::string& Name) { return ReadFile(std::string(IMAGEAUTH_CERT_DIR) + "/" + Name + ".der"); }

// A certificate's children are the tbsCertificate at 0, the signature algorithm at 1 and the
// signature value at 2; the rows below use C[1] and C[2] directly.
Node& Tbs(Node& Cert) { return Cert[0]; }
// The EXTENSIONS element is an explicit wrapper, and its single child is the list. The index holds
// only while the earlier children are in place: once the version wrapper is erased, every later
// field moves down by one.
Node& ExtensionList(Node& Cert) { return Tbs(Cert)[EXTENSIONS][0]; }
Node Integer(Bytes Content) { return Primitive(0x02, std::move(Content)); }
Node Boolean(uint8_t Value) { return Primitive(0x01, {Value}); }
// Encodes Inner at once, so the octets inside are fixed when the node is made and cannot be
// reached as children afterwards.
Node OctetString(const Node& Inner) { return Primitive(0x04, Encode(Inner)); }
// Rest holds what follows the identifier: an optional critical BOOLEAN and then the OCTET STRING
// with the value. Keeping it a list lets a row leave out or misplace a part.
Node Extension(Node Id, std::vector<Node> Rest) {
  Rest.insert(Rest.begin(), std::move(Id));
  return Sequence(std::move(Rest));
}
Node CommonName(const std::string& Value) { return Attribute(Oid({2, 5, 4, 3}), Utf8(Value)); }
Node Unit(int Index) { return Attribute(Oid({2, 5, 4, 11}), Utf8("Unit " + std::to_string(Index))); }
Node Email(const std::string& Value) { return Attribute(Oid({1, 2, 840, 113549, 1, 9, 1}), Text(0x16, Value)); }
Node UtcTime(const std::string& Value) { return Text(0x17, Value); }
Node GeneralizedTime(const std::string& Value) { return Text(0x18, Value); }

// Bytes in a heap block of exactly their size: AddressSanitizer sees any read past them.
struct Exact {
  // The copy matters because a vector may own more memory than it uses, and a read into that spare
  // room could go unnoticed.
  explicit Exact(const Bytes& Source) : Size(Source.size()), Data(new uint8_t[Source.size()]) {
    std::memcpy(Data.get(), Source.data(), Source.size());
  }
  size_t Size;
  std::unique_ptr<uint8_t[]> Data;
};

using Check = std::function<void(const PARSED_CERTIFICATE&)>;
// One mutation and its expected outcome. Expect may be null, and RunRows calls it only when the
// parse succeeded, so a row that must fail passes nullptr.
struct Row {
  const char* Name;
  const char* Base;  // fixture certificate the mutation starts from
  std::function<void(Node&)> Mutate;
  bool Parses;
  Check Expect;
};

// Takes each row through decode, mutation, encoding and parse with a fresh harness and arena, so
// that no row sees blocks left by an earlier one. The ASSERT inside returns from this function, so
// the first row with the wrong outcome also ends the rows after it.
void RunRows(const std::vector<Row>& Rows) {
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    ArenaHarness H;
    ArenaReset();
    Node Cert = Decode(Fixture(R.Base));
    R.Mutate(Cert);
    // Encoding after the mutation gives the enclosing elements lengths that fit the changed
    // contents. A refusal therefore comes from the mutation itself and not from a stale outer
    // length.
    Exact Der(Encode(Cert));
    size_t AllocationsBefore = H.Platform.AllocationsMade();
    PARSED_CERTIFICATE* Parsed = ParseCertificate(Der.Data.get(), Der.Size);
    EXPECT_EQ(H.Platform.AllocationsMade(), AllocationsBefore) << "a parse takes no pool memory";
    ASSERT_EQ(Parsed != nullptr, R.Parses);
    if (Parsed != nullptr) {
      EXPECT_TRUE(ArenaHarness::InBlockArea(Parsed, sizeof(*Parsed)));
      // The record points at the caller's octets and holds no copy of them, so Der has to live as
      // long as Parsed is used.
      EXPECT_EQ(Parsed->Der, Der.Data.get());
      if (R.Expect) R.Expect(*Parsed);
    }
  }
}

const auto None = [](Node&) {};

std::string SubjectText(const PARSED_CERTIFICATE& C, size_t Index) { return C.Subject.Entries[Index].Text; }

// The version decides what may follow the key. Unique IDs are accepted from version 2 on and
// extensions are read for version 3, while a version 1 certificate may carry anything there and it
// is ignored. The stored version is one lower than the usual number, so v3 is 2.
TEST(ParseCertificate, VersionsAndWhatFollowsTheKey) {
  RunRows({
      {"v3 leaf as made", "rsa2048-v3-leaf", None, true,
       [](const PARSED_CERTIFICATE& C) {
         EXPECT_EQ(C.Version, 2u);
         EXPECT_EQ(C.ExtensionFlags, CERT_EXTENSION_BASIC_CONSTRAINTS | CERT_EXTENSION_KEY_USAGE);
         EXPECT_EQ(C.KeyUsage, 1u) << "digitalSignature";
         EXPECT_EQ(C.IsCa, 0u) << "CA:FALSE is an empty SEQUENCE";
       }},
      {"version octet 3", "rsa2048-v3-leaf", [](Node& C) { Tbs(C)[VERSION][0].Content = {3}; }, false, nullptr},
      {"version INTEGER of two octets", "rsa2048-v3-leaf",
       [](Node& C) {
         // The value is still 2, but the version has to be exactly one octet long.
         Tbs(C)[VERSION][0].Content = {0, 2};
       },
       false, nullptr},
      // The element after the version is read right after its first octet: with the serial
      // moved inside a two-octet version INTEGER, only the length rule refuses the certificate.
      {"version INTEGER of two octets holding the serial", "rsa2048-v3-leaf",
       [](Node& C) {
         Bytes Content{2};
         Bytes Serial = Encode(Tbs(C)[SERIAL]);
         Content.insert(Content.end(), Serial.begin(), Serial.end());
         Tbs(C)[VERSION][0].Content = Content;
         Tbs(C).Children.erase(Tbs(C).Children.begin() + SERIAL);
       },
       false, nullptr},
      {"version wrapper holding an OCTET STRING", "rsa2048-v3-leaf",
       [](Node& C) { Tbs(C)[VERSION][0] = Primitive(0x04, {2}); }, false, nullptr},
      {"version 2 with extensions", "rsa2048-v3-leaf", [](Node& C) { Tbs(C)[VERSION][0].Content = {1}; }, false,
       nullptr},
      {"version 2 with unique IDs", "rsa2048-v3-leaf",
       [](Node& C) {
         // 0x81 and 0x82 are the context tags [1] and [2] of the two unique IDs. The first
         // overwrites the extensions, because version 2 with extensions is refused, as the row
         // above shows.
         Tbs(C)[VERSION][0].Content = {1};
         Tbs(C)[EXTENSIONS] = Primitive(0x81, {0x00, 0xAA});
         Tbs(C).Children.push_back(Primitive(0x82, {0x00, 0xBB}));
       },
       true, [](const PARSED_CERTIFICATE& C) { EXPECT_EQ(C.Version, 1u); }},
      {"v3 with both unique IDs before the extensions", "rsa2048-v3-leaf",
       [](Node& C) {
         auto& Fields = Tbs(C).Children;
         // Puts both IDs between the key and the extensions, so the parser has to step over them
         // to reach keyUsage.
         Fields.insert(Fields.begin() + EXTENSIONS, {Primitive(0x81, {0x00, 0xAA}), Primitive(0x82, {0x00, 0xBB})});
       },
       true, [](const PARSED_CERTIFICATE& C) { EXPECT_EQ(C.KeyUsage, 1u) << "extensions still read"; }},
      {"v3 with a unique ID followed by a universal element", "rsa2048-v3-leaf",
       [](Node& C) {
         auto& Fields = Tbs(C).Children;
         // The first inserted element is a valid unique ID; the refusal comes from the OCTET
         // STRING behind it, which has no context tag.
         Fields.insert(Fields.begin() + EXTENSIONS, {Primitive(0x81, {0x00, 0xAA}), Primitive(0x04, {1})});
       },
       false, nullptr},
      {"v3 ending at the key", "rsa2048-v3-leaf", [](Node& C) { Tbs(C).Children.pop_back(); }, true,
       [](const PARSED_CERTIFICATE& C) {
         // A v3 certificate may end at the key: the version stays 2 and no extension flag is set.
         EXPECT_EQ(C.Version, 2u);
         EXPECT_EQ(C.ExtensionFlags, 0u);
       }},
      {"v3 with a universal element after the key", "rsa2048-v3-leaf",
       [](Node& C) { Tbs(C).Children.insert(Tbs(C).Children.begin() + EXTENSIONS, Primitive(0x04, {1})); }, false,
       nullptr},
      {"v3 with an unknown [5] after the key stops there", "rsa2048-v3-leaf",
       [](Node& C) { Tbs(C)[EXTENSIONS].Identifier = 0xA5; }, true,
       [](const PARSED_CERTIFICATE& C) { EXPECT_EQ(C.ExtensionFlags, 0u); }},
      {"v3 without the [0] wrapper ignores its extensions", "rsa2048-v3-leaf",
       [](Node& C) { Tbs(C).Children.erase(Tbs(C).Children.begin()); }, true,
       [](const PARSED_CERTIFICATE& C) {
         // Without the wrapper the version falls back to 0. The extensions are still in the
         // octets, but a version 1 certificate is not read beyond its key.
         EXPECT_EQ(C.Version, 0u);
         EXPECT_EQ(C.ExtensionFlags, 0u);
       }},
      {"v1 as made", "rsa2048-v1", None, true,
       [](const PARSED_CERTIFICATE& C) {
         EXPECT_EQ(C.Version, 0u);
         EXPECT_EQ(C.Subject.Count, 3u);
       }},
      {"v1 with unexpected data after the key", "rsa2048-v1",
       [](Node& C) {
         // The same kind of element makes a v3 certificate fail; here the parser does not look at
         // it.
         Tbs(C).Children.push_back(Primitive(0x04, {1, 2, 3}));
         Tbs(C).Children.push_back(Primitive(0x13, {'x'}));
       },
       true, [](const PARSED_CERTIFICATE& C) { EXPECT_EQ(C.ExtensionFlags, 0u); }},
      {"tbsCertificate that is a SET", "rsa2048-v1", [](Node& C) { Tbs(C).Identifier = 0x31; }, false, nullptr},
  });
}

TEST(ParseCertificate, SerialNumbers) {
  Bytes Twenty;
  for (uint8_t I = 1; I <= 20; I++) Twenty.push_back(I);
  Bytes TwentyOneWithSign = Twenty;
  // With 0x81 the first octet has its high bit set, so DER needs a 00 in front to keep the number
  // positive. The value still has 20 octets, yet the encoding has 21 and is refused: the limit
  // counts the sign octet.
  TwentyOneWithSign[0] = 0x81;
  TwentyOneWithSign.insert(TwentyOneWithSign.begin(), 0x00);
  RunRows({
      {"20 octets", "rsa2048-v3-leaf", [Twenty](Node& C) { Tbs(C)[SERIAL].Content = Twenty; }, true,
       [Twenty](const PARSED_CERTIFICATE& C) {
         ASSERT_EQ(C.SerialNumberLength, 20u);
         EXPECT_EQ(Bytes(C.SerialNumber, C.SerialNumber + 20), Twenty);
       }},
      {"21 octets starting with a sign octet", "rsa2048-v3-leaf",
       [TwentyOneWithSign](Node& C) { Tbs(C)[SERIAL].Content = TwentyOneWithSign; }, false, nullptr},
      {"00 00 01", "rsa2048-v3-leaf",
       [](Node& C) {
         // Leading zero octets are dropped, so 00 00 01 is stored as the single octet 01. By the
         // same rule a serial of 0 is stored with length 0, whereas an INTEGER without content is
         // refused.
         Tbs(C)[SERIAL].Content = {0, 0, 1};
       },
       true,
       [](const PARSED_CERTIFICATE& C) {
         ASSERT_EQ(C.SerialNumberLength, 1u);
         EXPECT_EQ(C.SerialNumber[0], 1);
       }},
      {"zero", "rsa2048-v3-leaf", [](Node& C) { Tbs(C)[SERIAL].Content = {0}; }, true,
       [](const PARSED_CERTIFICATE& C) { EXPECT_EQ(C.SerialNumberLength, 0u); }},
      {"no content octets", "rsa2048-v3-leaf", [](Node& C) { Tbs(C)[SERIAL].Content = {}; }, false, nullptr},
      {"serial as an OCTET STRING", "rsa2048-v3-leaf", [](Node& C) { Tbs(C)[SERIAL].Identifier = 0x04; }, false,
       nullptr},
  });
}

// A name keeps at most 20 recognised attributes, the first one of each RDN, and the last email
// address. The longest value that fits has 32,639 octets, which with its terminating zero makes an
// allocation of 32,640 bytes; one octet more fails the parse.
TEST(ParseCertificate, Names) {
  RunRows({
      {"20 recognised attributes", "rsa2048-v3-leaf",
       [](Node& C) {
         Tbs(C)[SUBJECT].Children.clear();
         for (int I = 0; I < 20; I++) Tbs(C)[SUBJECT].Children.push_back(Unit(I));
       },
       true,
       [](const PARSED_CERTIFICATE& C) {
         // Checks the last slot as well as the count, so that an entry lost or overwritten at the
         // limit would show.
         ASSERT_EQ(C.Subject.Count, 20u);
         EXPECT_EQ(SubjectText(C, 19), "Unit 19");
         EXPECT_EQ(C.Subject.Entries[19].Code, NAME_ATTRIBUTE_ORGANIZATIONAL_UNIT);
       }},
      {"21 recognised attributes", "rsa2048-v3-leaf",
       [](Node& C) {
         Tbs(C)[SUBJECT].Children.clear();
         // One attribute too many fails the whole certificate; the name is not cut to 20 entries.
         for (int I = 0; I < 21; I++) Tbs(C)[SUBJECT].Children.push_back(Unit(I));
       },
       false, nullptr},
      {"unrecognised attributes do not count", "rsa2048-v3-leaf",
       [](Node& C) {
         auto& Rdns = Tbs(C)[SUBJECT].Children;
         Rdns.clear();
         for (int I = 0; I < 20; I++) Rdns.push_back(Unit(I));
         // The two added types have no attribute code. One stands in the middle and one at the
         // end, so the name has 22 RDNs but still 20 entries.
         Rdns.insert(Rdns.begin() + 3, Attribute(Oid({2, 5, 4, 12}), Utf8("title")));
         Rdns.push_back(Attribute(Oid({2, 5, 4, 5}), Text(0x13, "1234")));
       },
       true, [](const PARSED_CERTIFICATE& C) { EXPECT_EQ(C.Subject.Count, 20u); }},
      {"a SET of two attributes contributes its first", "rsa2048-v3-leaf",
       [](Node& C) {
         // Both attributes are of recognised types, so the count of 1 shows that the second is
         // left out for its place in the SET and not for its type.
         Tbs(C)[SUBJECT].Children = {
             Set({Sequence({Oid({2, 5, 4, 3}), Utf8("First")}), Sequence({Oid({2, 5, 4, 10}), Utf8("Second")})})};
       },
       true,
       [](const PARSED_CERTIFICATE& C) {
         ASSERT_EQ(C.Subject.Count, 1u);
         EXPECT_EQ(C.Subject.Entries[0].Code, NAME_ATTRIBUTE_COMMON_NAME);
         EXPECT_EQ(SubjectText(C, 0), "First");
       }},
      {"BMPString commonName 00 41 00 42", "rsa2048-v3-leaf",
       [](Node& C) {
         // BMPString holds two octets for each character, high octet first, so 00 41 00 42 has to
         // become "AB".
         Tbs(C)[SUBJECT].Children = {Attribute(Oid({2, 5, 4, 3}), Primitive(0x1E, {0, 'A', 0, 'B'}))};
       },
       true, [](const PARSED_CERTIFICATE& C) { EXPECT_EQ(SubjectText(C, 0), "AB"); }},
      {"the last emailAddress is kept, unchanged", "rsa2048-v3-leaf",
       [](Node& C) {
         Tbs(C)[SUBJECT].Children = {Email("first@example.test"), CommonName("Mail"), Email("LAST@example.test")};
       },
       true,
       [](const PARSED_CERTIFICATE& C) {
         ASSERT_NE(C.Subject.EmailAddress, nullptr);
         EXPECT_STREQ(C.Subject.EmailAddress, "LAST@example.test");
         EXPECT_EQ(C.Subject.Count, 1u);
         // The first address went back to the arena, so the last one reuses its extent, which
         // was carved before the commonName's.
         EXPECT_LT(static_cast<const void*>(C.Subject.EmailAddress),
                   static_cast<const void*>(C.Subject.Entries[0].Text));
       }},
      {"emailAddress octets are copied unchanged, zero octets included", "rsa2048-v3-leaf",
       [](Node& C) { Tbs(C)[SUBJECT].Children = {Email(std::string("a\0b", 3))}; }, true,
       [](const PARSED_CERTIFICATE& C) {
         ASSERT_NE(C.Subject.EmailAddress, nullptr);
         // Compares four octets: the three of the value and the terminating zero after them. A
         // string comparison would stop at the zero in the middle.
         EXPECT_EQ(std::memcmp(C.Subject.EmailAddress, "a\0b", 4), 0);
       }},
      {"empty subject", "rsa2048-v3-leaf", [](Node& C) { Tbs(C)[SUBJECT].Children.clear(); }, true,
       [](const PARSED_CERTIFICATE& C) {
         EXPECT_EQ(C.Subject.Count, 0u);
         EXPECT_EQ(C.Subject.EmailAddress, nullptr);
         // Only the subject was emptied, so a filled issuer shows that the parser went on
         // correctly past the empty SEQUENCE.
         EXPECT_GT(C.Issuer.Count, 0u);
       }},
      {"attribute value of context class", "rsa2048-v3-leaf",
       [](Node& C) {
         // 0x80 has the bits of the context class, while a value has to carry a universal string
         // tag.
         Tbs(C)[SUBJECT].Children = {Attribute(Oid({2, 5, 4, 3}), Primitive(0x80, {'A'}))};
       },
       false, nullptr},
      {"RDN that is a SEQUENCE", "rsa2048-v3-leaf", [](Node& C) { Tbs(C)[SUBJECT][0].Identifier = 0x30; }, false,
       nullptr},
      {"empty RDN", "rsa2048-v3-leaf", [](Node& C) { Tbs(C)[SUBJECT].Children = {Set({})}; }, false, nullptr},
      {"attribute without a value", "rsa2048-v3-leaf",
       [](Node& C) {
         // Changes the issuer and not the subject, which shows that the same rules are applied to
         // both names.
         Tbs(C)[ISSUER].Children = {Set({Sequence({Oid({2, 5, 4, 3})})})};
       },
       false, nullptr},
      {"a value of 32,639 octets fits one arena allocation", "rsa2048-v3-leaf",
       [](Node& C) { Tbs(C)[SUBJECT].Children = {CommonName(std::string(32639, 'x'))}; }, true,
       [](const PARSED_CERTIFICATE& C) { EXPECT_EQ(std::strlen(C.Subject.Entries[0].Text), 32639u); }},
      {"a value of 32,640 octets does not", "rsa2048-v3-leaf",
       [](Node& C) { Tbs(C)[SUBJECT].Children = {CommonName(std::string(32640, 'x'))}; }, false, nullptr},
  });
}

// Two-digit years up to 49 mean 20xx and from 50 on 19xx. A year before 1970 gives 0 seconds
// without a look at the month, so month 13 passes in 1960 and fails in 1970. Later times are kept
// modulo 2^32: the end of 9999 is 253402300799 seconds and is stored as 4294197631.
TEST(ParseCertificate, Validity) {
  // Captures the nodes by value, because the mutation runs inside RunRows, after this call has
  // returned.
  auto SetTimes = [](Node NotBefore, Node NotAfter) {
    return [NotBefore, NotAfter](Node& C) { Tbs(C)[VALIDITY].Children = {NotBefore, NotAfter}; };
  };
  // Builds the check for a row from the two expected times, notBefore first.
  auto Times = [](uint32_t NotBefore, uint32_t NotAfter) {
    return [=](const PARSED_CERTIFICATE& C) {
      EXPECT_EQ(C.NotBefore, NotBefore);
      EXPECT_EQ(C.NotAfter, NotAfter);
    };
  };
  const char* Leaf = "rsa2048-v3-leaf";
  RunRows({
      {"UTCTime 49 is 2049", Leaf, SetTimes(UtcTime("000101000000Z"), UtcTime("491231235959Z")), true,
       Times(946684800, 2524607999u)},
      {"UTCTime 50 is 1950: 0 seconds", Leaf, SetTimes(UtcTime("500101000000Z"), UtcTime("491231235959Z")), true,
       Times(0, 2524607999u)},
      {"leap second", Leaf, SetTimes(UtcTime("161231235960Z"), UtcTime("170101000000Z")), true,
       Times(1483228800, 1483228800)},
      {"UTCTime of 12 octets", Leaf, SetTimes(UtcTime("500101000000"), UtcTime("491231235959Z")), false, nullptr},
      {"UTCTime with a zone offset", Leaf, SetTimes(UtcTime("0001010000+0100"), UtcTime("491231235959Z")), false,
       nullptr},
      {"UTCTime not ending in Z", Leaf, SetTimes(UtcTime("000101000000A"), UtcTime("491231235959Z")), false, nullptr},
      {"month 13 in 2030", Leaf, SetTimes(UtcTime("301301000000Z"), UtcTime("491231235959Z")), false, nullptr},
      {"month 13 in 1960 is 0 seconds", Leaf, SetTimes(UtcTime("601301000000Z"), UtcTime("491231235959Z")), true,
       Times(0, 2524607999u)},
      {"month 13 in 1970", Leaf, SetTimes(GeneralizedTime("19701301000000Z"), UtcTime("491231235959Z")), false,
       nullptr},
      {"hour 24", Leaf, SetTimes(UtcTime("300101240000Z"), UtcTime("491231235959Z")), false, nullptr},
      {"GeneralizedTime", Leaf, SetTimes(GeneralizedTime("20500101000000Z"), GeneralizedTime("21060207062815Z")), true,
       Times(2524608000u, 4294967295u)},
      {"GeneralizedTime wraps at 2106-02-07 06:28:16", Leaf,
       SetTimes(GeneralizedTime("21060207062816Z"), GeneralizedTime("99991231235959Z")), true,
       Times(0, static_cast<uint32_t>(253402300799ULL))},
      {"GeneralizedTime fractions are ignored", Leaf,
       SetTimes(GeneralizedTime("20500101000000.999Z"), GeneralizedTime("20500101000001Z")), true,
       Times(2524608000u, 2524608001u)},
      {"GeneralizedTime of 14 octets", Leaf,
       SetTimes(GeneralizedTime("2050010100000Z"), GeneralizedTime("20500101000001Z")), false, nullptr},
      {"GeneralizedTime without Z", Leaf,
       SetTimes(GeneralizedTime("20500101000000"), GeneralizedTime("20500101000001Z")), false, nullptr},
      {"GeneralizedTime 1969 is 0 seconds", Leaf,
       SetTimes(GeneralizedTime("19691231235959Z"), GeneralizedTime("19700101000001Z")), true, Times(0, 1)},
      {"time as PrintableString", Leaf, SetTimes(Text(0x13, "000101000000Z"), UtcTime("491231235959Z")), false,
       nullptr},
      {"time of context class", Leaf, SetTimes(Text(0x97, "000101000000Z"), UtcTime("491231235959Z")), false, nullptr},
      {"no notAfter", Leaf, [](Node& C) { Tbs(C)[VALIDITY].Children.pop_back(); }, false, nullptr},
  });
}

// The first content octet of a BIT STRING counts its unused bits. It has to be 0 in the signature
// value but is not checked in the public key, where 3 is accepted. A signature of just that octet
// has length 0, and a BIT STRING with no content at all is refused in both places.
TEST(ParseCertificate, SignatureAndKeyBitStrings) {
  const char* Leaf = "rsa2048-v3-leaf";
  RunRows({
      {"signatureValue with unused bits", Leaf, [](Node& C) { C[2].Content[0] = 1; }, false, nullptr},
      {"empty signatureValue", Leaf, [](Node& C) { C[2].Content.clear(); }, false, nullptr},
      {"signatureValue of one octet", Leaf, [](Node& C) { C[2].Content = {0}; }, true,
       [](const PARSED_CERTIFICATE& C) { EXPECT_EQ(C.SignatureValueLength, 0u); }},
      {"subjectPublicKey with unused-bits octet 3 is accepted", Leaf,
       [](Node& C) { Tbs(C)[KEY_INFO][1].Content[0] = 3; }, true, nullptr},
      {"empty subjectPublicKey", Leaf, [](Node& C) { Tbs(C)[KEY_INFO][1].Content.clear(); }, false, nullptr},
      {"signatureAlgorithm without its OID", Leaf, [](Node& C) { C[1].Children.clear(); }, false, nullptr},
      {"no signatureValue", Leaf, [](Node& C) { C.Children.pop_back(); }, false, nullptr},
      {"public key algorithm OID of 21 arcs", Leaf,
       [](Node& C) {
         // An OID with 21 arcs fails the parse instead of being cut.
         Tbs(C)[KEY_INFO][0][0] = Oid({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21});
       },
       false, nullptr},
  });
}

TEST(ParseCertificate, ExtensionsKeyUsageAndBasicConstraints) {
  const char* Leaf = "rsa2048-v3-leaf";
  // Replaces the whole extension with a new one that has no critical flag. Fields becomes the
  // content of the inner SEQUENCE: an optional cA BOOLEAN followed by an optional pathLen INTEGER.
  auto SetBasicConstraints = [](std::vector<Node> Fields) {
    return [Fields](Node& C) {
      ExtensionList(C)[EXT_BASIC_CONSTRAINTS] = Extension(Oid({2, 5, 29, 19}), {OctetString(Sequence(Fields))});
    };
  };
  RunRows({
      {"explicit critical FALSE", Leaf,
       [](Node& C) {
         // The BOOLEAN belongs between the identifier and the value, hence position 1. DER leaves
         // out a value equal to the default, so a critical flag written as FALSE is refused even
         // in an extension the record does not keep.
         auto& Fields = ExtensionList(C)[EXT_SUBJECT_KEY_ID].Children;
         Fields.insert(Fields.begin() + 1, Boolean(0x00));
       },
       false, nullptr},
      {"critical TRUE keyUsage 03 02 05 A0", Leaf,
       [](Node& C) {
         // 05 says that five bits of A0 are unused. A0 is 1010 0000, so named bits 0 and 2 are set
         // and the stored flags are 1 + 4 = 5.
         ExtensionList(C)[EXT_KEY_USAGE] =
             Extension(Oid({2, 5, 29, 15}), {Boolean(0xFF), OctetString(Primitive(0x03, {0x05, 0xA0}))});
       },
       true, [](const PARSED_CERTIFICATE& C) { EXPECT_EQ(C.KeyUsage, 5u); }},
      {"an extnID that begins 2.5.29.15 is read as keyUsage", Leaf,
       [](Node& C) {
         // Only the leading arcs are compared, so the extra arc 7 does not prevent the match.
         ExtensionList(C)[EXT_KEY_USAGE] =
             Extension(Oid({2, 5, 29, 15, 7}), {OctetString(Primitive(0x03, {0x05, 0xA0}))});
       },
       true, [](const PARSED_CERTIFICATE& C) { EXPECT_EQ(C.KeyUsage, 5u); }},
      {"keyUsage holding an OCTET STRING", Leaf,
       [](Node& C) {
         // The outer OCTET STRING is correct; the refusal comes from the element inside it, which
         // has to be a BIT STRING.
         ExtensionList(C)[EXT_KEY_USAGE] = Extension(Oid({2, 5, 29, 15}), {OctetString(Primitive(0x04, {0x80}))});
       },
       false, nullptr},
      {"keyUsage BIT STRING without content", Leaf,
       [](Node& C) {
         // Even an empty set of flags needs the octet that counts unused bits, so no content is an
         // error.
         ExtensionList(C)[EXT_KEY_USAGE] = Extension(Oid({2, 5, 29, 15}), {OctetString(Primitive(0x03, {}))});
       },
       false, nullptr},
      {"basicConstraints empty: only bit 0", Leaf,
       [](Node& C) { ExtensionList(C).Children.erase(ExtensionList(C).Children.begin() + EXT_KEY_USAGE); }, true,
       [](const PARSED_CERTIFICATE& C) {
         // keyUsage was removed, so the whole flag word can be compared here. An empty
         // basicConstraints SEQUENCE still sets its presence bit, with IsCa left at 0.
         EXPECT_EQ(C.ExtensionFlags, CERT_EXTENSION_BASIC_CONSTRAINTS);
         EXPECT_EQ(C.IsCa, 0u);
       }},
      {"cA TRUE with pathLen 0", Leaf, SetBasicConstraints({Boolean(0xFF), Integer({0})}), true,
       [](const PARSED_CERTIFICATE& C) {
         // The mask keeps the two bits that basicConstraints sets. The leaf still has its keyUsage
         // extension, whose flag would otherwise break the comparison.
         EXPECT_EQ(C.ExtensionFlags & 3, CERT_EXTENSION_BASIC_CONSTRAINTS | CERT_EXTENSION_PATH_LENGTH);
         EXPECT_EQ(C.IsCa, 0xFFu);
         EXPECT_EQ(C.PathLength, 0u);
       }},
      {"cA TRUE alone", Leaf, SetBasicConstraints({Boolean(0xFF)}), true,
       [](const PARSED_CERTIFICATE& C) {
         // Without a pathLen its flag stays clear, which tells "no limit given" from the limit 0
         // of the row before.
         EXPECT_EQ(C.ExtensionFlags & 3, CERT_EXTENSION_BASIC_CONSTRAINTS);
         EXPECT_EQ(C.IsCa, 0xFFu);
       }},
      {"pathLen alone, two octets", Leaf, SetBasicConstraints({Integer({0x01, 0x02})}), true,
       [](const PARSED_CERTIFICATE& C) {
         EXPECT_EQ(C.ExtensionFlags & 3, CERT_EXTENSION_BASIC_CONSTRAINTS | CERT_EXTENSION_PATH_LENGTH);
         // The octets 01 02 are read with the high one first, giving 0x102 = 258. In the next row
         // 01 00 00 00 07 is 2^32 + 7, of which 32 bits leave 7.
         EXPECT_EQ(C.PathLength, 0x102u);
       }},
      {"pathLen of five octets wraps at 32 bits", Leaf, SetBasicConstraints({Integer({0x01, 0, 0, 0, 7})}), true,
       [](const PARSED_CERTIFICATE& C) { EXPECT_EQ(C.PathLength, 7u); }},
      {"an OCTET STRING where pathLen belongs", Leaf, SetBasicConstraints({Boolean(0xFF), Primitive(0x04, {0})}), false,
       nullptr},
      {"cA as a context element", Leaf, SetBasicConstraints({Primitive(0x81, {0xFF})}), false, nullptr},
      {"basicConstraints holding a SET", Leaf,
       [](Node& C) {
         // The SET is empty, just as the leaf's own SEQUENCE is, so the tag is the only
         // difference.
         ExtensionList(C)[EXT_BASIC_CONSTRAINTS] = Extension(Oid({2, 5, 29, 19}), {OctetString(Set({}))});
       },
       false, nullptr},
      {"extnValue that is a BIT STRING", Leaf,
       [](Node& C) { ExtensionList(C)[EXT_EXTENDED_KEY_USAGE][1].Identifier = 0x03; }, false, nullptr},
      {"extension without extnValue", Leaf,
       [](Node& C) { ExtensionList(C)[EXT_EXTENDED_KEY_USAGE].Children.pop_back(); }, false, nullptr},
      {"extension that is a SET", Leaf, [](Node& C) { ExtensionList(C)[EXT_EXTENDED_KEY_USAGE].Identifier = 0x31; },
       false, nullptr},
      {"unknown extension with an unusual value is skipped", Leaf,
       [](Node& C) {
         // DE AD is not a DER element, so the row would fail if the parser tried to decode the
         // value of an extension it does not know. keyUsage has to be read all the same.
         ExtensionList(C).Children.push_back(
             Extension(Oid({1, 3, 6, 1, 4, 1, 99999, 1}), {Primitive(0x04, {0xDE, 0xAD})}));
       },
       true, [](const PARSED_CERTIFICATE& C) { EXPECT_EQ(C.KeyUsage, 1u); }},
      {"extensions wrapper holding a SET", Leaf, [](Node& C) { Tbs(C)[EXTENSIONS][0].Identifier = 0x31; }, false,
       nullptr},
  });
}

// Only the RSAPublicKey inside subjectPublicKey changes.
void WithModulus(Node& C, Bytes Modulus) {
  // 01 00 01 is the exponent 65537. The modulus octets are used exactly as passed, so a case may
  // choose a wrong or missing sign octet.
  Node Key = Sequence({Integer(std::move(Modulus)), Integer({1, 0, 1})});
  // The key sits in a BIT STRING, whose first octet counts the unused bits; the encoded
  // RSAPublicKey follows it.
  Bytes Content{0};
  Bytes Encoded = Encode(Key);
  Content.insert(Content.end(), Encoded.begin(), Encoded.end());
  Tbs(C)[KEY_INFO][1].Content = Content;
}

// A modulus of 257 octets starting with 0 is returned from offset 1 with length 256, and one of
// 256 octets without a leading zero is returned whole. 256 octets starting with 0 are refused,
// while a single 0 gives length 0. In each case the certificate itself still parses; the rules
// apply when the modulus is asked for.
TEST(GetRsaModulus, SignOctetRules) {
  struct Case {
    const char* Name;
    Bytes Modulus;
    int Result;
    // Offset is the place in Modulus where the returned range has to begin: 1 when a sign octet is
    // dropped and 0 otherwise. A case with result -1 does not use either number.
    size_t Offset, Length;
  } Cases[] = {
      {"257 octets starting with 0",
       [] {
         Bytes M(257, 0xC5);
         M[0] = 0;
         return M;
       }(),
       0, 1, 256},
      {"256 octets starting with 0",
       [] {
         Bytes M(256, 0xC5);
         M[0] = 0;
         return M;
       }(),
       -1, 0, 0},
      {"256 octets without a sign octet", Bytes(256, 0xC5), 0, 0, 256},
      {"one octet 0", {0}, 0, 1, 0},
      {"no content octets", {}, -1, 0, 0},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    ArenaHarness H;
    ArenaReset();
    Node Cert = Decode(Fixture("rsa2048-v3-leaf"));
    WithModulus(Cert, K.Modulus);
    Exact Der(Encode(Cert));
    PARSED_CERTIFICATE* Parsed = ParseCertificate(Der.Data.get(), Der.Size);
    ASSERT_NE(Parsed, nullptr);
    const uint8_t* Modulus = nullptr;
    // Starts at 99 because one case expects length 0, which an output left unwritten must not
    // match.
    uint64_t Length = 99;
    ASSERT_EQ(GetRsaModulus(Parsed, &Modulus, &Length), K.Result);
    if (K.Result == 0) {
      EXPECT_EQ(Length, K.Length);
      EXPECT_EQ(Bytes(Modulus, Modulus + Length), Bytes(K.Modulus.begin() + K.Offset, K.Modulus.end()));
      // The result has to be a range inside the record's PublicKey and not a copy, so it stays
      // valid only as long as the octets of the certificate.
      EXPECT_GE(Modulus, Parsed->PublicKey);
      EXPECT_LE(Modulus + Length, Parsed->PublicKey + Parsed->PublicKeyLength);
    }
  }
}

// The parser accepts both certificates used here, and the refusal comes from GetRsaModulus, which
// looks inside the key. A null record or a null output pointer also has to give -1 and not a
// crash.
TEST(GetRsaModulus, RefusesWhatIsNotAnRsaPublicKey) {
  ArenaHarness H;
  ArenaReset();
  Bytes Ec = Fixture("ec-p256-v3");
  PARSED_CERTIFICATE* Parsed = ParseCertificate(Ec.data(), Ec.size());
  ASSERT_NE(Parsed, nullptr);
  const uint8_t* Modulus;
  uint64_t Length;
  EXPECT_EQ(GetRsaModulus(Parsed, &Modulus, &Length), -1) << "an EC point is not a SEQUENCE";
  EXPECT_EQ(GetRsaModulus(nullptr, &Modulus, &Length), -1);
  EXPECT_EQ(GetRsaModulus(Parsed, nullptr, &Length), -1);
  EXPECT_EQ(GetRsaModulus(Parsed, &Modulus, nullptr), -1);

  Node Cert = Decode(Fixture("rsa2048-v3-leaf"));
  // The first 0 counts the unused bits. The SEQUENCE tag passes, so the refusal comes from its
  // first child, which is not an INTEGER.
  Tbs(Cert)[KEY_INFO][1].Content = {0, 0x30, 0x03, 0x04, 0x01, 0x00};  // SEQUENCE { OCTET STRING }
  Exact Der(Encode(Cert));
  Parsed = ParseCertificate(Der.Data.get(), Der.Size);
  ASSERT_NE(Parsed, nullptr);
  EXPECT_EQ(GetRsaModulus(Parsed, &Modulus, &Length), -1);
}

TEST(ParseCertificate, OuterStructure) {
  ArenaHarness H;
  ArenaReset();
  Bytes Der = Fixture("rsa2048-v3-leaf");
  size_t Size = Der.size();
  // Four more octets behind the certificate; the outer length still gives the old size, and
  // DerLength has to report that size and not the size of the buffer.
  Der.insert(Der.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  PARSED_CERTIFICATE* Parsed = ParseCertificate(Der.data(), Der.size());
  ASSERT_NE(Parsed, nullptr) << "octets after the certificate are ignored";
  EXPECT_EQ(Parsed->DerLength, Size);
  // The outer header is four octets long: the identifier, 0x82 and two length octets. The
  // tbsCertificate begins right after it.
  EXPECT_EQ(Parsed->Tbs, Der.data() + 4);
  EXPECT_EQ(Parsed->TbsLength, 4u + 598u) << "the leaf's tbsCertificate: 4 header octets, 598 content octets";
  // With one octet missing, the outer length reaches past the end of the input, so the parse has
  // to fail.
  EXPECT_EQ(ParseCertificate(Der.data(), Size - 1), nullptr);
  // Overwrites the identifier in the buffer that the earlier record points into; that record is
  // not read again after this.
  Der[0] = 0x31;
  EXPECT_EQ(ParseCertificate(Der.data(), Der.size()), nullptr) << "a SET is not a certificate";
  // A null input is refused even when the size given with it is not 0.
  EXPECT_EQ(ParseCertificate(nullptr, 100), nullptr);
}

TEST(ParseCertificate, AnArenaThatRunsOutFailsTheParse) {
  // This fixture has many names to store, so it needs more arena blocks than a plain leaf and is
  // more likely to run out in the middle of a name.
  Bytes Der = Fixture("rsa2048-many-attributes");
  {
    ArenaHarness H;
    // The scope ends this harness before the loop below makes its own ones, so the cleared pointer
    // does not reach the later parses.
    ScratchArena = nullptr;
    EXPECT_EQ(ParseCertificate(Der.data(), Der.size()), nullptr) << "no arena";
  }
  // Take one more block before each parse: the parse succeeds while there is room and fails
  // cleanly from the first filler count that leaves too little.
  size_t FirstFailure = 0;
  // The loop has no upper limit of its own. It ends when the fillers alone no longer fit, so all
  // the counts between an empty and a full arena are tried.
  for (size_t Fillers = 0;; Fillers++) {
    ArenaHarness H;
    ArenaReset();
    bool Filled = true;
    // One byte is enough to occupy a block, so the number of fillers is the number of blocks taken
    // before the parse.
    for (size_t I = 0; I < Fillers && Filled; I++) Filled = ArenaAllocate(1) != nullptr;
    if (!Filled) break;
    PARSED_CERTIFICATE* Parsed = ParseCertificate(Der.data(), Der.size());
    // 0 means that no parse has failed yet. A failure with no fillers at all also leaves it at 0,
    // and the ASSERT below then stops the test.
    if (FirstFailure == 0 && Parsed == nullptr) FirstFailure = Fillers;
    if (FirstFailure != 0) {
      // Once the room is too small, more fillers must not let a parse succeed again.
      EXPECT_EQ(Parsed, nullptr) << Fillers << " fillers";
    } else {
      ASSERT_NE(Parsed, nullptr) << Fillers << " fillers";
      // All 13 attributes have to be there: running out of room may fail the parse but must not
      // return a shortened name.
      EXPECT_EQ(Parsed->Subject.Count, 13u);
    }
  }
  EXPECT_GT(FirstFailure, 300u) << "a certificate takes a few kilobytes of the arena";
}

}  // namespace
