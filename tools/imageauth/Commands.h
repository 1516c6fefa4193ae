// The tool's commands after their arguments are parsed. Each returns the exit status: 0 done
// (or every image admitted), 1 something refused, 2 a usage or input error; input errors are
// one line on Err naming the file, the offset and what is wrong.
#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Uefi.h"

namespace tool {

// Every --json answer is one object that starts with the version of the schema that describes
// it (tools/schema/imageauth.schema.json) and the command that wrote it. The version changes
// when a field changes its meaning or goes away; new fields may come without it.
constexpr int JSON_SCHEMA_VERSION = 1;
inline nlohmann::ordered_json JsonReport(const char* Command) {
  return {{"schemaVersion", JSON_SCHEMA_VERSION}, {"command", Command}};
}

struct DIGEST_OPTIONS {
  std::vector<std::string> Images;
  bool Json = false;
  std::string Esl;                // write a digest list here when not empty
  std::string Owner;              // its entries' owner, registry format; zero when empty
  unsigned EslAlgorithm = 1;      // DIGEST_INDEX: 1 SHA-256, 2 SHA-384, 3 SHA-512
  bool OnlyEslAlgorithm = false;  // an algorithm was named: compute and print that digest alone
};
int RunDigest(const DIGEST_OPTIONS& Options, std::ostream& Out, std::ostream& Err);

struct DB_OPTIONS {
  std::vector<std::string> Files;
  std::string Owner;
  bool Json = false;
};
int RunDb(const DB_OPTIONS& Options, std::ostream& Out, std::ostream& Err);

struct CERT_OPTIONS {
  std::vector<std::string> Files;  // certificates, or images whose signatures' certificates are listed
  bool Json = false;
  std::string Export;  // write every certificate here as DER when not empty
};
int RunCert(const CERT_OPTIONS& Options, std::ostream& Out, std::ostream& Err);

struct SCENARIO_OPTIONS {
  std::string File;
  bool Json = false;
  bool Efi = false;
  std::string EfiFile;
};
int RunScenario(const SCENARIO_OPTIONS& Options, std::ostream& Out, std::ostream& Err);

struct CHECK_OPTIONS {
  std::vector<std::string> Images;
  std::vector<std::string> Db, Dbx, Dbt;  // concatenated in order, like the variable
  std::string Efivars;
  std::string SecureBoot;  // "on", "off" or empty (efivars, else on)
  bool Audit = false;
  std::string Origin = "removable";
  std::string DevicePath;
  bool NamedAuthorities = false;
  bool Efi = false;
  std::string EfiFile;
  bool Json = false;
  unsigned Jobs = 0;  // 0: every core
  std::string Owner;
  std::string Update;  // dbx-impact: an update appended to the current "dbx"
};
int RunCheck(const CHECK_OPTIONS& Options, std::ostream& Out, std::ostream& Err);

// The first --dbx is the new one; the others, concatenated, the old one (none: no dbx). With
// Update, the old one is every --dbx (or the efivars "dbx") and the new one that with Update
// appended as firmware appends it.
int RunDbxImpact(const CHECK_OPTIONS& Options, std::ostream& Out, std::ostream& Err);

// The owner GUID of an --owner option (zero when empty); throws InputError for bad text.
EFI_GUID OwnerOption(const std::string& Text);
std::string HexBytes(const std::vector<uint8_t>& Bytes);  // lower-case, as digest tools print

}  // namespace tool
