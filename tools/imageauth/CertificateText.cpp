/*
 * Turns a DER certificate into plain facts with the driver's own parser, and those facts into text
 * or JSON. DescribeCertificate copies all it needs out of the parse result, since it resets the
 * shared scratch arena before returning. Each call therefore also discards whatever another user
 * had left in that arena. The two output functions work from the facts alone and test Parsed
 * before anything else.
 */
#include "tools/imageauth/CertificateText.h"

#include <cstring>
#include <ctime>
#include <ostream>

#include "parse/NameText.h"
#include "parse/ScratchArena.h"
#include "parse/X509.h"

namespace tool {

namespace {

// Gives a known name or else the dotted form: arcs 1, 2, 840, 10045, 4, 3, 2 match no row and
// become "1.2.840.10045.4.3.2".
std::string OidText(const OID_ARCS& Oid) {
  static const struct {
    std::vector<uint32_t> Arcs;
    const char* Name;
  } KNOWN[] = {
      {{1, 2, 840, 113549, 1, 1, 1}, "rsaEncryption"},
      {{1, 2, 840, 10045, 2, 1}, "id-ecPublicKey"},
      {{1, 2, 840, 113549, 1, 1, 11}, "sha256WithRSAEncryption"},
  };
  for (const auto& Row : KNOWN) {
    // The count is compared first, so an OID that merely begins like a known one does not match
    // and std::equal stays within the arcs in use.
    if (Row.Arcs.size() == Oid.Count && std::equal(Row.Arcs.begin(), Row.Arcs.end(), Oid.Arcs)) return Row.Name;
  }
  std::string Text;
  for (uint64_t Index = 0; Index < Oid.Count; Index++) Text += (Index ? "." : "") + std::to_string(Oid.Arcs[Index]);
  return Text;
}

// The formatted name has to fit in the 1024 bytes with its terminator; returning it copies the
// text out of the local buffer.
std::string NameLine(const CERT_NAME& Name) {
  char Buffer[1024];
  FormatName(&Name, Buffer, sizeof(Buffer));
  return Buffer;
}

// Takes the first common name in the order of the entries; a name without one gives an empty
// string.
std::string FirstCn(const CERT_NAME& Name) {
  for (uint64_t Index = 0; Index < Name.Count; Index++) {
    if (Name.Entries[Index].Code == NAME_ATTRIBUTE_COMMON_NAME) return Name.Entries[Index].Text;
  }
  return "";
}

// Compares the display name, so changing the spelling of the rsaEncryption row would silently drop
// the modulus size from the facts.
bool IsRsa(const OID_ARCS& Oid) { return OidText(Oid) == "rsaEncryption"; }

}  // namespace

CERTIFICATE_FACTS DescribeCertificate(std::span<const uint8_t> Der) {
  CERTIFICATE_FACTS Facts;
  ArenaReset();
  const PARSED_CERTIFICATE* Certificate = ParseCertificate(Der.data(), Der.size());
  if (Certificate != nullptr) {
    Facts.Parsed = true;
    Facts.Version = Certificate->Version;
    static const char DIGITS[] = "0123456789ABCDEF";
    // Two digits for each octet, high half first: octets 0x1F and 0x05 become "1F05".
    for (uint64_t Index = 0; Index < Certificate->SerialNumberLength; Index++) {
      Facts.Serial += DIGITS[Certificate->SerialNumber[Index] >> 4];
      Facts.Serial += DIGITS[Certificate->SerialNumber[Index] & 15];
    }
    // A serial that the parser hands over with no octets is shown as zero rather than as blank
    // text.
    if (Facts.Serial.empty()) Facts.Serial = "00";
    Facts.Subject = NameLine(Certificate->Subject);
    Facts.Issuer = NameLine(Certificate->Issuer);
    Facts.SubjectCn = FirstCn(Certificate->Subject);
    Facts.IssuerCn = FirstCn(Certificate->Issuer);
    Facts.NotBefore = Certificate->NotBefore;
    Facts.NotAfter = Certificate->NotAfter;
    Facts.KeyAlgorithm = OidText(Certificate->PublicKeyAlgorithm);
    const UINT8* Modulus = nullptr;
    UINT64 ModulusLength = 0;
    // The tests run from left to right: the modulus is requested for RSA keys alone, and the
    // length test protects both the read of Modulus[0] and the subtraction below. If one fails,
    // ModulusBits stays 0.
    if (IsRsa(Certificate->PublicKeyAlgorithm) && GetRsaModulus(Certificate, &Modulus, &ModulusLength) == 0 &&
        ModulusLength != 0) {
      // Bits of the magnitude: whole octets after the first, and the first octet's used bits.
      unsigned Top = Modulus[0];
      unsigned TopBits = 0;
      while (Top != 0) {
        TopBits++;
        Top >>= 1;
      }
      // For 256 octets starting with 0xC1 this is 255 * 8 + 8 = 2048; starting with 0x7F it is
      // 2047.
      Facts.ModulusBits = (ModulusLength - 1) * 8 + TopBits;
    }
    // The flags separate an absent extension from one whose value is zero, which the value alone
    // cannot show.
    Facts.HasKeyUsage = (Certificate->ExtensionFlags & CERT_EXTENSION_KEY_USAGE) != 0;
    Facts.KeyUsage = Certificate->KeyUsage;
    Facts.HasBasicConstraints = (Certificate->ExtensionFlags & CERT_EXTENSION_BASIC_CONSTRAINTS) != 0;
    Facts.IsCa = Certificate->IsCa != 0;
    Facts.HasPathLength = (Certificate->ExtensionFlags & CERT_EXTENSION_PATH_LENGTH) != 0;
    Facts.PathLength = Certificate->PathLength;
  }
  // Must stay after the last read through Certificate, whose memory comes from the arena.
  ArenaReset();
  return Facts;
}

// Seconds count from 1970 in UTC, so 32 unsigned bits reach into the year 2106. The text takes 23
// characters and a terminator, which fits the buffer.
std::string DateText(uint32_t Seconds) {
  const std::time_t Time = Seconds;
  std::tm Parts{};
  gmtime_r(&Time, &Parts);
  char Text[32];
  std::strftime(Text, sizeof(Text), "%Y-%m-%d %H:%M:%S UTC", &Parts);
  return Text;
}

// Bit 0 is the lowest bit: 0x60 has bits 5 and 6 set and gives "keyCertSign, cRLSign". Bits past
// the named nine are printed by number, such as "bit 9", so nothing set is lost.
std::string KeyUsageText(uint32_t Flags) {
  static const char* const NAMES[] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                      "dataEncipherment", "keyAgreement",   "keyCertSign",
                                      "cRLSign",          "encipherOnly",   "decipherOnly"};
  std::string Text;
  for (unsigned Bit = 0; Bit < 32; Bit++) {
    if ((Flags & (1u << Bit)) == 0) continue;
    if (!Text.empty()) Text += ", ";
    Text += Bit < std::size(NAMES) ? NAMES[Bit] : "bit " + std::to_string(Bit);
  }
  return Text.empty() ? "none" : Text;
}

nlohmann::ordered_json CertificateJson(const CERTIFICATE_FACTS& Facts) {
  nlohmann::ordered_json Json;
  Json["parsed"] = Facts.Parsed;
  // A refused certificate yields just "parsed": false, because the remaining facts are defaults.
  if (!Facts.Parsed) return Json;
  // The encoded version counts from zero, so 2 is shown as 3.
  Json["version"] = Facts.Version + 1;
  Json["serial"] = Facts.Serial;
  Json["subject"] = Facts.Subject;
  Json["subjectCN"] = Facts.SubjectCn;
  Json["issuer"] = Facts.Issuer;
  Json["issuerCN"] = Facts.IssuerCn;
  Json["notBefore"] = {{"seconds", Facts.NotBefore}, {"date", DateText(Facts.NotBefore)}};
  Json["notAfter"] = {{"seconds", Facts.NotAfter}, {"date", DateText(Facts.NotAfter)}};
  Json["keyAlgorithm"] = Facts.KeyAlgorithm;
  if (Facts.ModulusBits != 0) Json["modulusBits"] = Facts.ModulusBits;
  if (Facts.HasKeyUsage) Json["keyUsage"] = KeyUsageText(Facts.KeyUsage);
  if (Facts.HasBasicConstraints) {
    Json["basicConstraints"] = {{"ca", Facts.IsCa}};
    // A path length is reported inside basicConstraints, and its absence means that the
    // certificate sets no limit.
    if (Facts.HasPathLength) Json["basicConstraints"]["pathLength"] = Facts.PathLength;
  }
  return Json;
}

void PrintCertificate(const CERTIFICATE_FACTS& Facts, const std::string& Indent, std::ostream& Out) {
  if (!Facts.Parsed) {
    Out << Indent << "certificate the driver's parser does not accept\n";
    return;
  }
  Out << Indent << "subject  " << Facts.Subject << "\n";
  Out << Indent << "issuer   " << Facts.Issuer << "\n";
  Out << Indent << "serial   " << Facts.Serial << "\n";
  Out << Indent << "valid    " << DateText(Facts.NotBefore) << " to " << DateText(Facts.NotAfter) << "\n";
  Out << Indent << "key      " << Facts.KeyAlgorithm;
  if (Facts.ModulusBits != 0) Out << ", " << Facts.ModulusBits << "-bit modulus";
  Out << "\n";
}

}  // namespace tool
