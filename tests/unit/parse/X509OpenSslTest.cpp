// Differential test: every certificate that make-certs.sh produces with openssl is parsed by
// our parser and by OpenSSL, and the two must agree on everything our record holds.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ArenaHarness.h"
#include "DerTree.h"
#include "parse/ScratchArena.h"
#include "parse/X509.h"

namespace {

using namespace parse_test;

struct Fixture {
  const char* Name;
  size_t RsaModulusBytes;  // 0 for an EC key
};

// GoogleTest finds this function by argument-dependent lookup and prints the fixture's name
// instead of its raw bytes.
void PrintTo(const Fixture& F, std::ostream* Out) { *Out << F.Name; }

// Every certificate make-certs.sh writes.
const Fixture FIXTURES[] = {
    {"rsa1024-v3", 128},
    {"rsa2048-v3-leaf", 256},
    {"rsa3072-v3-pathlen", 384},
    {"rsa4096-v3-gentime", 512},
    {"rsa2048-v3-noncritical", 256},
    {"rsa2048-v3-noext", 256},
    {"ec-p256-v3", 0},
    {"ec-p384-v3", 0},
    {"rsa2048-v1", 256},
    {"ec-p256-v1", 0},
    {"rsa2048-many-attributes", 256},
    {"rsa2048-utf8", 256},
    {"rsa2048-bmp", 256},
    {"rsa2048-utctime-1990", 256},
    {"rsa2048-gentime-2050", 256},
    {"rsa2048-gentime-9999", 256},
    {"rsa2048-before-1970", 256},
};

Bytes Load(const char* Name) { return ReadFile(std::string(IMAGEAUTH_CERT_DIR) + "/" + Name + ".der"); }

struct X509Free {
  void operator()(X509* X) const { X509_free(X); }
};
struct BnFree {
  void operator()(BIGNUM* B) const { BN_free(B); }
};

// The result is big-endian without leading zeros, so the sign octet of a DER INTEGER is not in it:
// 00 C3 becomes C3, and the number zero gives an empty vector.
Bytes BnBytes(const BIGNUM* B) {
  Bytes Out(static_cast<size_t>(BN_num_bytes(B)));
  BN_bn2bin(B, Out.data());
  return Out;
}

std::string Dotted(const OID_ARCS& Arcs) {
  std::string Text;
  for (uint64_t I = 0; I < Arcs.Count; I++) Text += (I ? "." : "") + std::to_string(Arcs.Arcs[I]);
  return Text;
}

std::string Dotted(const ASN1_OBJECT* Object) {
  char Text[128];
  // The last argument 1 asks for the numeric form; with 0 OpenSSL would return a name for the OIDs
  // it knows, which could never equal the dotted text of our arcs.
  OBJ_obj2txt(Text, sizeof(Text), Object, 1);
  return Text;
}

// OpenSSL's seconds for a validity time, the way our record holds them: 0 before 1970,
// otherwise the POSIX time modulo 2^32.
uint32_t ExpectedSeconds(const ASN1_TIME* Time) {
  struct tm Tm;
  EXPECT_EQ(ASN1_TIME_to_tm(Time, &Tm), 1);
  // tm_year counts from 1900, so 1969 is stored as 69.
  if (Tm.tm_year + 1900 < 1970) return 0;
  return static_cast<uint32_t>(timegm(&Tm));
}

uint32_t CodeOf(int Nid) {
  switch (Nid) {
    case NID_domainComponent:
      return NAME_ATTRIBUTE_DOMAIN_COMPONENT;
    case NID_commonName:
      return NAME_ATTRIBUTE_COMMON_NAME;
    case NID_countryName:
      return NAME_ATTRIBUTE_COUNTRY;
    case NID_localityName:
      return NAME_ATTRIBUTE_LOCALITY;
    case NID_stateOrProvinceName:
      return NAME_ATTRIBUTE_STATE;
    case NID_organizationName:
      return NAME_ATTRIBUTE_ORGANIZATION;
    case NID_organizationalUnitName:
      return NAME_ATTRIBUTE_ORGANIZATIONAL_UNIT;
    default:
      // Zero stands for an attribute type our record has no code for; ViewOf skips those.
      return 0;
  }
}

// Both parsers' names are turned into this form so they can be compared directly. The email
// address is kept apart because CERT_NAME stores it outside its entries, and HasEmail tells an
// absent address from an empty one.
struct NameView {
  std::vector<std::pair<uint32_t, std::string>> Attributes;
  std::string Email;
  bool HasEmail = false;
};

// OpenSSL's view of a name: the first attribute of each RDN, values as UTF-8.
NameView ViewOf(const X509_NAME* Name) {
  NameView View;
  int LastSet = -1;
  for (int I = 0; I < X509_NAME_entry_count(Name); I++) {
    const X509_NAME_ENTRY* Entry = X509_NAME_get_entry(Name, I);
    // Attributes of one RDN share a set number, so with sets 0, 0, 1 the entries 0 and 2 are used.
    // Set numbers start at 0, hence the initial -1.
    if (X509_NAME_ENTRY_set(Entry) == LastSet) continue;
    LastSet = X509_NAME_ENTRY_set(Entry);
    int Nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(Entry));
    const ASN1_STRING* Value = X509_NAME_ENTRY_get_data(Entry);
    if (Nid == NID_pkcs9_emailAddress) {
      // The octets are copied without conversion. A later address replaces an earlier one, so the
      // last one found is the one compared.
      View.Email.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(Value)),
                        static_cast<size_t>(ASN1_STRING_length(Value)));
      View.HasEmail = true;
      continue;
    }
    if (uint32_t Code = CodeOf(Nid)) {
      unsigned char* Utf8 = nullptr;
      // OpenSSL allocates the converted text, so it is freed after the string has copied it.
      int Length = ASN1_STRING_to_UTF8(&Utf8, Value);
      EXPECT_GE(Length, 0);
      View.Attributes.emplace_back(Code, std::string(reinterpret_cast<char*>(Utf8), static_cast<size_t>(Length)));
      OPENSSL_free(Utf8);
    }
  }
  return View;
}

NameView ViewOf(const CERT_NAME& Name) {
  NameView View;
  for (uint64_t I = 0; I < Name.Count; I++) View.Attributes.emplace_back(Name.Entries[I].Code, Name.Entries[I].Text);
  if (Name.EmailAddress != nullptr) {
    View.Email = Name.EmailAddress;
    View.HasEmail = true;
  }
  return View;
}

void ExpectSameName(const NameView& Ours, const NameView& Theirs) {
  EXPECT_EQ(Ours.Attributes, Theirs.Attributes);
  EXPECT_EQ(Ours.HasEmail, Theirs.HasEmail);
  EXPECT_EQ(Ours.Email, Theirs.Email);
}

std::string FirstCommonName(const NameView& View) {
  for (const auto& [Code, Text] : View.Attributes)
    if (Code == NAME_ATTRIBUTE_COMMON_NAME) return Text;
  return {};
}

// keyUsage named bit n as OpenSSL's X509_get_key_usage reports it.
uint32_t OpenSslKeyUsageToFlags(uint32_t Usage) {
  // The table is indexed by the named bit number, because OpenSSL's masks follow the octet layout
  // instead. KU_KEY_CERT_SIGN is 0x04 but stands at index 5 and becomes 0x20; KU_DECIPHER_ONLY is
  // 0x8000 and becomes bit 8, 0x100.
  const uint32_t Masks[] = {KU_DIGITAL_SIGNATURE, KU_NON_REPUDIATION, KU_KEY_ENCIPHERMENT,
                            KU_DATA_ENCIPHERMENT, KU_KEY_AGREEMENT,   KU_KEY_CERT_SIGN,
                            KU_CRL_SIGN,          KU_ENCIPHER_ONLY,   KU_DECIPHER_ONLY};
  uint32_t Flags = 0;
  for (uint32_t Bit = 0; Bit < 9; Bit++)
    if (Usage & Masks[Bit]) Flags |= 1u << Bit;
  return Flags;
}

class AgainstOpenSsl : public ::testing::TestWithParam<Fixture> {};

TEST_P(AgainstOpenSsl, SameFieldsAsOpenSsl) {
  const Fixture& F = GetParam();
  Bytes Der = Load(F.Name);
  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const unsigned char* Cursor = Der.data();
  std::unique_ptr<X509, X509Free> Theirs(d2i_X509(nullptr, &Cursor, static_cast<long>(Der.size())));
  ASSERT_NE(Theirs, nullptr);

  ArenaHarness H;
  ArenaReset();
  PARSED_CERTIFICATE* Ours = ParseCertificate(Der.data(), Der.size());
  ASSERT_NE(Ours, nullptr);

  EXPECT_EQ(Ours->DerLength, Der.size());
  EXPECT_EQ(H.Platform.AllocationsMade(), 1u) << "only the arena itself came from the pool";
  for (const CERT_NAME* Name : {&Ours->Subject, &Ours->Issuer}) {
    for (uint64_t I = 0; I < Name->Count; I++) {
      // The extra 1 takes in the terminating zero, which must lie in the arena as well.
      EXPECT_TRUE(ArenaHarness::InBlockArea(Name->Entries[I].Text, std::strlen(Name->Entries[I].Text) + 1));
    }
    if (Name->EmailAddress != nullptr) {
      EXPECT_TRUE(ArenaHarness::InBlockArea(Name->EmailAddress, std::strlen(Name->EmailAddress) + 1));
    }
  }
  unsigned char* Tbs = nullptr;
  // This call encodes the TBS part anew from OpenSSL's fields instead of returning the stored
  // octets. The comparison thus covers the whole element, tag and length included.
  int TbsLength = i2d_re_X509_tbs(Theirs.get(), &Tbs);
  ASSERT_GT(TbsLength, 0);
  EXPECT_EQ(Bytes(Ours->Tbs, Ours->Tbs + Ours->TbsLength), Bytes(Tbs, Tbs + TbsLength));
  OPENSSL_free(Tbs);

  // Both sides use the encoded number, which is one less than the usual name: 0 for v1 and 2 for
  // v3.
  EXPECT_EQ(Ours->Version, static_cast<uint32_t>(X509_get_version(Theirs.get())));

  std::unique_ptr<BIGNUM, BnFree> Serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(Theirs.get()), nullptr));
  // Going through a BIGNUM drops a leading sign octet, so our record must hold the serial number
  // without it.
  EXPECT_EQ(Bytes(Ours->SerialNumber, Ours->SerialNumber + Ours->SerialNumberLength), BnBytes(Serial.get()));

  EXPECT_EQ(Ours->NotBefore, ExpectedSeconds(X509_get0_notBefore(Theirs.get())));
  EXPECT_EQ(Ours->NotAfter, ExpectedSeconds(X509_get0_notAfter(Theirs.get())));

  NameView Subject = ViewOf(X509_get_subject_name(Theirs.get()));
  ExpectSameName(ViewOf(Ours->Subject), Subject);
  ExpectSameName(ViewOf(Ours->Issuer), ViewOf(X509_get_issuer_name(Theirs.get())));
  // Without this check, two names that both lack a common name would agree with nothing compared.
  EXPECT_FALSE(FirstCommonName(Subject).empty());
  EXPECT_EQ(FirstCommonName(ViewOf(Ours->Subject)), FirstCommonName(Subject));

  // Algorithms, key bits and signature bits.
  const X509_ALGOR* Signature = nullptr;
  const ASN1_BIT_STRING* SignatureBits = nullptr;
  X509_get0_signature(&SignatureBits, &Signature, Theirs.get());
  const ASN1_OBJECT* Algorithm = nullptr;
  X509_ALGOR_get0(&Algorithm, nullptr, nullptr, Signature);
  EXPECT_EQ(Dotted(Ours->SignatureAlgorithm), Dotted(Algorithm));
  // The algorithm appears twice in a certificate, outside and inside the signed part; both copies
  // are compared separately.
  X509_ALGOR_get0(&Algorithm, nullptr, nullptr, X509_get0_tbs_sigalg(Theirs.get()));
  EXPECT_EQ(Dotted(Ours->TbsSignatureAlgorithm), Dotted(Algorithm));
  // The data of an OpenSSL bit string leaves out the octet that counts unused bits, so ours must
  // too.
  EXPECT_EQ(Bytes(Ours->SignatureValue, Ours->SignatureValue + Ours->SignatureValueLength),
            Bytes(SignatureBits->data, SignatureBits->data + SignatureBits->length));
  ASN1_OBJECT* KeyAlgorithm = nullptr;
  X509_PUBKEY_get0_param(&KeyAlgorithm, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(Theirs.get()));
  EXPECT_EQ(Dotted(Ours->PublicKeyAlgorithm), Dotted(KeyAlgorithm));
  const ASN1_BIT_STRING* KeyBits = X509_get0_pubkey_bitstr(Theirs.get());
  EXPECT_EQ(Bytes(Ours->PublicKey, Ours->PublicKey + Ours->PublicKeyLength),
            Bytes(KeyBits->data, KeyBits->data + KeyBits->length));

  // RSA modulus.
  const uint8_t* Modulus = nullptr;
  uint64_t ModulusLength = 0;
  int Rsa = GetRsaModulus(Ours, &Modulus, &ModulusLength);
  if (F.RsaModulusBytes == 0) {
    EXPECT_EQ(Rsa, -1);
  } else {
    ASSERT_EQ(Rsa, 0);
    EVP_PKEY* Key = X509_get0_pubkey(Theirs.get());
    BIGNUM* N = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(Key, OSSL_PKEY_PARAM_RSA_N, &N), 1);
    // The parameter call allocated N; taking ownership at once frees it on any later exit.
    std::unique_ptr<BIGNUM, BnFree> Owned(N);
    EXPECT_EQ(ModulusLength, F.RsaModulusBytes);
    EXPECT_EQ(Bytes(Modulus, Modulus + ModulusLength), BnBytes(N));
  }

  // Extensions as OpenSSL reads them.
  uint32_t Flags = X509_get_extension_flags(Theirs.get());
  EXPECT_EQ((Ours->ExtensionFlags & CERT_EXTENSION_BASIC_CONSTRAINTS) != 0, (Flags & EXFLAG_BCONS) != 0);
  // IsCa is compared with 0xFF, the DER octet for TRUE, rather than with 1.
  EXPECT_EQ(Ours->IsCa == 0xFF, (Flags & EXFLAG_CA) != 0 && (Flags & EXFLAG_BCONS) != 0);
  // OpenSSL returns -1 when there is no path length. Zero is a real limit, so the test is for >= 0
  // and presence is checked apart from the value.
  long PathLength = X509_get_pathlen(Theirs.get());
  EXPECT_EQ((Ours->ExtensionFlags & CERT_EXTENSION_PATH_LENGTH) != 0, PathLength >= 0);
  if (PathLength >= 0) {
    EXPECT_EQ(Ours->PathLength, static_cast<uint32_t>(PathLength));
  }
  EXPECT_EQ((Ours->ExtensionFlags & CERT_EXTENSION_KEY_USAGE) != 0, (Flags & EXFLAG_KUSAGE) != 0);
  if (Flags & EXFLAG_KUSAGE) {
    EXPECT_EQ(Ours->KeyUsage, OpenSslKeyUsageToFlags(X509_get_key_usage(Theirs.get())));
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AgainstOpenSsl, ::testing::ValuesIn(FIXTURES),
                         [](const ::testing::TestParamInfo<Fixture>& Info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "ec-p256-v3" becomes "ec_p256_v3".
                           std::string Name = Info.param.Name;
                           for (char& C : Name)
                             if (C == '-') C = '_';
                           return Name;
                         });

// The fixture set covers what it claims to cover.
TEST(AgainstOpenSslFixtures, CoverTheIntendedVariety) {
  // Each slot is one property, set if at least one fixture has it; a slot left false means that
  // part of the comparison above runs on no input.
  bool Seen[11] = {};
  for (const Fixture& F : FIXTURES) {
    Bytes Der = Load(F.Name);
    const unsigned char* Cursor = Der.data();
    std::unique_ptr<X509, X509Free> X(d2i_X509(nullptr, &Cursor, static_cast<long>(Der.size())));
    ASSERT_NE(X, nullptr) << F.Name;
    Seen[0] |= X509_get_version(X.get()) == 0;
    Seen[1] |= X509_get_version(X.get()) == 2;
    Seen[2] |= ASN1_STRING_type(X509_get0_notAfter(X.get())) == V_ASN1_GENERALIZEDTIME;
    Seen[3] |= ASN1_STRING_type(X509_get0_notBefore(X.get())) == V_ASN1_UTCTIME;
    Seen[4] |= X509_get_ext_count(X.get()) == 0;
    X509_NAME* Subject = X509_get_subject_name(X.get());
    for (int I = 0; I < X509_NAME_entry_count(Subject); I++) {
      int Type = ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(Subject, I)));
      Seen[5] |= Type == V_ASN1_BMPSTRING;
      Seen[6] |= Type == V_ASN1_UTF8STRING;
      // A character beyond Latin-1 (a lead octet from 0xC4 on), as a subject typed in UTF-8
      // gives; one read as Latin-1 octets would only have 0xC2 and 0xC3.
      const ASN1_STRING* Data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(Subject, I));
      for (int K = 0; Type == V_ASN1_UTF8STRING && K < ASN1_STRING_length(Data); K++) {
        // Continuation octets are 0x80 to 0xBF and stay below the range; 0xF4 is the highest lead
        // octet in valid UTF-8.
        Seen[10] |= ASN1_STRING_get0_data(Data)[K] >= 0xC4 && ASN1_STRING_get0_data(Data)[K] <= 0xF4;
      }
    }
    Seen[7] |= X509_NAME_entry_count(Subject) > 15;
    // A path length of 0 (the INTEGER's one zero octet) and a key usage of one bit only.
    Seen[8] |= X509_get_pathlen(X.get()) == 0;
    // OpenSSL reports all bits set when the extension is absent, so such a certificate does not
    // match.
    Seen[9] |= X509_get_key_usage(X.get()) == KU_KEY_CERT_SIGN;
  }
  for (int I = 0; I < 11; I++) EXPECT_TRUE(Seen[I]) << "property " << I;
}

// Rewrites the length octets of every element that contains the cut at Cut so that it ends
// there, keeping the same number of length octets, and returns the first Cut octets.
Bytes CutInside(const Bytes& Der, size_t Cut) {
  Bytes Out(Der.begin(), Der.begin() + static_cast<ptrdiff_t>(Cut));
  std::function<void(size_t, size_t)> Walk = [&](size_t At, size_t End) {
    // The identifier and the first length octet must both lie before the cut, otherwise there is
    // no length to rewrite.
    while (At < End && At + 2 <= Cut) {
      uint8_t Identifier = Der[At];
      // A first octet of 0x82 means two more length octets, 3 in total; 82 03 0A then decodes to
      // 0x030A, which is 778.
      size_t LengthOctets = (Der[At + 1] & 0x80) ? 1 + (Der[At + 1] & 0x7F) : 1;
      size_t ContentAt = At + 1 + LengthOctets;
      size_t ContentLength = 0;
      if (LengthOctets == 1) {
        ContentLength = Der[At + 1];
      } else {
        for (size_t I = 2; I <= LengthOctets; I++) ContentLength = (ContentLength << 8) | Der[At + I];
      }
      size_t ElementEnd = ContentAt + ContentLength;
      // A cut right at the start of the content counts as inside and gives length 0. A cut within
      // the length octets does not, and the element is left as it is.
      if (ContentAt <= Cut && Cut < ElementEnd) {
        size_t NewLength = Cut - ContentAt;
        if (LengthOctets == 1) {
          Out[At + 1] = static_cast<uint8_t>(NewLength);
        } else {
          // The octets are filled from the last to the first: 300 becomes 82 01 2C, and a small
          // value such as 5 keeps its leading zero as 82 00 05.
          for (size_t I = LengthOctets; I >= 2; I--, NewLength >>= 8) Out[At + I] = static_cast<uint8_t>(NewLength);
        }
        // Bit 0x20 marks a constructed element. Primitive ones are not entered, so DER nested in
        // an OCTET STRING or BIT STRING keeps its old lengths.
        if (Identifier & 0x20) Walk(ContentAt, ElementEnd);
        return;
      }
      // This element ends at or before the cut, so it stays intact and the walk goes on to its
      // sibling.
      At = ElementEnd;
    }
  };
  Walk(0, Der.size());
  return Out;
}

// Every prefix of every fixture, as it stands and with its enclosing lengths rewritten to end
// at the cut, in a heap block of exactly its size: no read leaves the block (AddressSanitizer
// would stop the test), nothing is allocated outside the arena, and a parse that succeeds
// covers exactly the octets it was given.
TEST(ParseCertificate, EveryTruncationOfEveryFixtureStaysInBounds) {
  ArenaHarness H;
  size_t Accepted = 0, Parses = 0;
  for (const Fixture& F : FIXTURES) {
    Bytes Der = Load(F.Name);
    for (size_t Cut = 0; Cut < Der.size(); Cut++) {
      for (int Rewrite = 0; Rewrite < 2; Rewrite++) {
        Bytes Piece = Rewrite ? CutInside(Der, Cut) : Bytes(Der.begin(), Der.begin() + static_cast<ptrdiff_t>(Cut));
        // An empty piece still gets a one-byte block, but the parser is told a length of 0.
        std::unique_ptr<uint8_t[]> Tight(new uint8_t[Piece.size() ? Piece.size() : 1]);
        if (!Piece.empty()) std::memcpy(Tight.get(), Piece.data(), Piece.size());
        // Resetting before each parse keeps thousands of parses from filling the arena. The
        // allocation count is taken afterwards, so it measures the parse alone.
        ArenaReset();
        size_t Before = H.Platform.AllocationsMade();
        PARSED_CERTIFICATE* Parsed = ParseCertificate(Tight.get(), Piece.size());
        Parses++;
        ASSERT_EQ(H.Platform.AllocationsMade(), Before);
        if (Parsed != nullptr) {
          Accepted++;
          // A plain prefix must be refused because its outer length still promises the octets that
          // were cut off.
          EXPECT_TRUE(Rewrite) << F.Name << " plain prefix of " << Cut << " accepted";
          EXPECT_EQ(Parsed->DerLength, Piece.size()) << F.Name << " cut " << Cut;
        }
      }
    }
  }
  EXPECT_GT(Accepted, 0u) << "cuts inside the signature still leave well-formed certificates";
  EXPECT_GT(Parses, 20000u);
}

}  // namespace
