// A certificate as the driver's own X.509 parser reads it, turned into text and JSON for the
// db and cert commands. Needs a boot first (the parser takes its memory from the scratch arena
// the boot seeds). Parsed is false when the driver's parser refuses the certificate.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "host/loader/LinkedDriver.h"

namespace tool {

// The facts come from the driver's own parser, through the door into the linked library.
using CERTIFICATE_FACTS = host::linked::CERTIFICATE_FACTS;
inline CERTIFICATE_FACTS DescribeCertificate(std::span<const uint8_t> Der) {
  return host::linked::DescribeCertificate(Der);
}

std::string DateText(uint32_t Seconds);  // "2023-11-14 22:13:20 UTC"
std::string KeyUsageText(uint32_t Flags);
nlohmann::ordered_json CertificateJson(const CERTIFICATE_FACTS& Facts);
// Indented lines: subject, issuer, serial, validity, key.
void PrintCertificate(const CERTIFICATE_FACTS& Facts, const std::string& Indent, std::ostream& Out);

}  // namespace tool
