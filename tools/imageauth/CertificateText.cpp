/*
 * Formats the facts of an already parsed certificate as text lines or JSON, sharing DateText for
 * the validity dates. A certificate the parser refused yields only that fact in either form, since
 * its other fields carry nothing to show.
 */
#include "tools/imageauth/CertificateText.h"

#include <cstring>
#include <ctime>
#include <ostream>

namespace tool {

std::string DateText(uint32_t Seconds) {
  // Widened to time_t and read as unsigned Unix time, so values from 0x80000000 up are dates after
  // January 2038, not before 1970. The year stays at four digits, so the text fits the buffer.
  const std::time_t Time = Seconds;
  std::tm Parts{};
  gmtime_r(&Time, &Parts);
  char Text[32];
  std::strftime(Text, sizeof(Text), "%Y-%m-%d %H:%M:%S UTC", &Parts);
  return Text;
}

std::string KeyUsageText(uint32_t Flags) {
  static const char* const NAMES[] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                      "dataEncipherment", "keyAgreement",   "keyCertSign",
                                      "cRLSign",          "encipherOnly",   "decipherOnly"};
  std::string Text;
  // Bit 0 is the lowest bit and the first name: 0x60 has bits 5 and 6 set and gives "keyCertSign,
  // cRLSign". Bits past the nine names print by number.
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
  if (!Facts.Parsed) return Json;
  // X.509 encodes the version from zero, so a stored 2 is shown as 3.
  Json["version"] = Facts.Version + 1;
  Json["serial"] = Facts.Serial;
  Json["subject"] = Facts.Subject;
  Json["subjectCN"] = Facts.SubjectCn;
  Json["issuer"] = Facts.Issuer;
  Json["issuerCN"] = Facts.IssuerCn;
  Json["notBefore"] = {{"seconds", Facts.NotBefore}, {"date", DateText(Facts.NotBefore)}};
  Json["notAfter"] = {{"seconds", Facts.NotAfter}, {"date", DateText(Facts.NotAfter)}};
  Json["keyAlgorithm"] = Facts.KeyAlgorithm;
  // Zero means there is no modulus size to report, so the key is left out.
  if (Facts.ModulusBits != 0) Json["modulusBits"] = Facts.ModulusBits;
  if (Facts.HasKeyUsage) Json["keyUsage"] = KeyUsageText(Facts.KeyUsage);
  if (Facts.HasBasicConstraints) {
    Json["basicConstraints"] = {{"ca", Facts.IsCa}};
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
