// A certificate as the driver's own X.509 parser reads it, turned into text and JSON for the
// db and cert commands. Needs the linked driver started (the parser takes its memory from the
// driver's scratch arena). Parsed is false when the driver's parser refuses the certificate.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

namespace tool {

struct CERTIFICATE_FACTS {
  bool Parsed = false;
  unsigned Version = 0;  // as encoded: 0 for v1, 2 for v3
  std::string Serial;    // upper-case hex, leading zeros removed
  std::string Subject, Issuer;
  std::string SubjectCn, IssuerCn;
  uint32_t NotBefore = 0, NotAfter = 0;
  std::string KeyAlgorithm;  // "rsaEncryption", "id-ecPublicKey" or the dotted OID
  uint64_t ModulusBits = 0;  // 0 when the key is not RSA or its modulus does not read
  bool HasKeyUsage = false;
  uint32_t KeyUsage = 0;
  bool HasBasicConstraints = false;
  bool IsCa = false;
  bool HasPathLength = false;
  uint32_t PathLength = 0;
};

CERTIFICATE_FACTS DescribeCertificate(std::span<const uint8_t> Der);

std::string DateText(uint32_t Seconds);  // "2023-11-14 22:13:20 UTC"
std::string KeyUsageText(uint32_t Flags);
nlohmann::ordered_json CertificateJson(const CERTIFICATE_FACTS& Facts);
// Indented lines: subject, issuer, serial, validity, key.
void PrintCertificate(const CERTIFICATE_FACTS& Facts, const std::string& Indent, std::ostream& Out);

}  // namespace tool
