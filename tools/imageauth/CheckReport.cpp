// Implementation notes
// - The verdict is FileAuthentication's status and nothing else.
// - Which database entry decided comes from the crypto recorder: the trusted data of each
//   successful CRYPTO_OP_CHECK_DB / _DBX / _DBT call is located in the variable the boot was
//   given (the driver hands the service a copy of an entry's bytes). Signature N is the N-th
//   distinct signature the driver asked CRYPTO_OP_DIGEST_ALGORITHM about.
// - Image digests are the outputs of the driver's HashRanges calls; "listed in" means an entry
//   of the digest's own type holds those bytes, which is what the driver compares.
// - The signer's names are read from the PKCS#7 the driver handed over: the signer certificate
//   the crypto service found when it parsed those bytes (or, when it kept no parse of them,
//   the one OpenSSL finds); the driver's own parser writes its names.
// - Execution records are the ones added to EFI_IMAGE_EXECUTION_INFO_TABLE by this request,
//   read within the pool buffer that holds the table.
#include "tools/imageauth/CheckReport.h"

#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string_view>

#include "Guids.h"
#include "host/crypto/OpenSslCryptoService.h"
#include "host/loader/LinkedDriver.h"
#include "tools/imageauth/CertificateText.h"
#include "tools/imageauth/Commands.h"
#include "tools/imageauth/Names.h"
#include "tools/inputs/DatabaseInput.h"

namespace tool {

namespace {

using Json = nlohmann::ordered_json;

// Turns one authentication request put to the driver into a JSON report of the verdict, the
// database entries behind it and a reason in plain words. A check notes how many execution records
// exist, runs the request, then replays the calls the crypto recorder kept and matches their bytes
// against db, dbx and dbt; the wording functions read that JSON and not the raw data. Images are
// judged one after another in a single boot, or by forked workers that draw indexes from a shared
// counter and send framed answers back through pipes. The functions at the end print a report as
// text or splice already rendered image entries into a larger JSON document. JSON key names are
// the contract between these parts, so a key renamed where it is written must be renamed where it
// is read.
struct DATABASE {
  const char* Name;
  std::vector<uint8_t> Bytes;
  // Which input file supplied which stretch of Bytes; EntryJson uses it to name the file an entry
  // came from.
  std::vector<LIST_SOURCE> Sources;
  // Split on first use: a report names entries of few of the databases it was given.
  mutable std::optional<std::vector<SIGNATURE_LIST>> Split;
  const std::vector<SIGNATURE_LIST>& Lists() const {
    // The split is cached under const without a lock. Forked workers have a copy each, but threads
    // sharing one DATABASE would need to synchronise here.
    if (!Split) Split = SplitSignatureLists(Bytes, Name);
    return *Split;
  }
};

// Names the digest index the recorder reports for a signature. This numbering has no place for
// SHA-224, so it can't be shared with HashName, which goes by GUID.
const char* DigestName(uint8_t Index) {
  static const char* const NAMES[] = {"SHA-1", "SHA-256", "SHA-384", "SHA-512"};
  return Index < 4 ? NAMES[Index] : "unknown digest";
}

// The returned text is also a key: Explain groups digests by it and compares it with its list of
// uncomputed types, and PrintCheckResult looks for "SHA-256". The spellings must stay equal in
// those places. An unknown algorithm is named by its GUID.
std::string HashName(const EFI_GUID& Algorithm) {
  if (Algorithm == EFI_HASH_ALGORITHM_SHA1_GUID) return "SHA-1";
  if (Algorithm == EFI_HASH_ALGORITHM_SHA224_GUID) return "SHA-224";
  if (Algorithm == EFI_HASH_ALGORITHM_SHA256_GUID) return "SHA-256";
  if (Algorithm == EFI_HASH_ALGORITHM_SHA384_GUID) return "SHA-384";
  if (Algorithm == EFI_HASH_ALGORITHM_SHA512_GUID) return "SHA-512";
  return GuidText(Algorithm);
}

// Maps a hash algorithm to the signature list type that stores such digests, since the two use
// different GUIDs. For null, Explain still reports the digest but looks it up in no database.
const EFI_GUID* ListTypeOfHash(const EFI_GUID& Algorithm) {
  if (Algorithm == EFI_HASH_ALGORITHM_SHA1_GUID) return &EFI_CERT_SHA1_GUID;
  if (Algorithm == EFI_HASH_ALGORITHM_SHA224_GUID) return &EFI_CERT_SHA224_GUID;
  if (Algorithm == EFI_HASH_ALGORITHM_SHA256_GUID) return &EFI_CERT_SHA256_GUID;
  if (Algorithm == EFI_HASH_ALGORITHM_SHA384_GUID) return &EFI_CERT_SHA384_GUID;
  if (Algorithm == EFI_HASH_ALGORITHM_SHA512_GUID) return &EFI_CERT_SHA512_GUID;
  return nullptr;
}

// The widest possible fields, a five-digit year and three-digit values elsewhere, make 25
// characters, so the buffer holds even a time with nonsense in it.
std::string TimeText(const EFI_TIME& Time) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%04u-%02u-%02u %02u:%02u:%02u", Time.Year, Time.Month, Time.Day, Time.Hour,
                Time.Minute, Time.Second);
  return Text;
}

// One entry of a database, for the report: where it is and what it holds.
Json EntryJson(const DATABASE& Database, size_t ListIndex, size_t EntryIndex) {
  // Neither index is checked here. Callers take both from loops over the same Lists(), which keeps
  // them in range.
  const SIGNATURE_LIST& List = Database.Lists()[ListIndex];
  const SIGNATURE_ENTRY& Entry = List.Entries[EntryIndex];
  const char* Type = SignatureTypeName(List.Type);
  Json Result = {{"database", Database.Name},
                 {"list", ListIndex},
                 {"entry", EntryIndex},
                 {"offset", Entry.Offset},
                 {"owner", GuidText(Entry.Owner)},
                 {"type", Type != nullptr ? Type : GuidText(List.Type)}};
  if (List.Type == EFI_CERT_X509_GUID) {
    const CERTIFICATE_FACTS Facts = DescribeCertificate(Entry.Data);
    // "certificate" is set for any certificate entry, parsed or not, while "certificateCN" appears
    // only when there is a name to show. EntryWords relies on the second and EntryDetail on the
    // first.
    Result["certificate"] = Facts.Parsed ? Facts.Subject : "(not parsed by the driver)";
    if (Facts.Parsed && !Facts.SubjectCn.empty()) Result["certificateCN"] = Facts.SubjectCn;
  } else if (List.Type == EFI_CERT_X509_SHA256_GUID || List.Type == EFI_CERT_X509_SHA384_GUID ||
             List.Type == EFI_CERT_X509_SHA512_GUID) {
    // Such an entry is a digest followed by a 16-byte EFI_TIME, so the digest's length follows
    // from the total: 48 bytes of data split into a 32-byte SHA-256 digest and the time.
    const size_t DigestSize = Entry.Data.size() - sizeof(EFI_TIME);
    Result["certificateDigest"] = HexBytes(std::vector<uint8_t>(Entry.Data.begin(), Entry.Data.begin() + DigestSize));
    EFI_TIME Revocation;
    // Copied out because the time's position in the byte vector promises no alignment for
    // EFI_TIME.
    std::memcpy(&Revocation, Entry.Data.data() + DigestSize, sizeof(Revocation));
    Result["revocationTime"] = TimeText(Revocation);
  } else {
    Result["digest"] = HexBytes(Entry.Data);
  }
  // The list's own offset decides the file, with Start inside the range and End outside it. A list
  // that falls in no range simply gets no "file" member.
  for (const LIST_SOURCE& Source : Database.Sources) {
    if (List.Offset >= Source.Start && List.Offset < Source.End) Result["file"] = Source.File;
  }
  return Result;
}

// Matches the exact start of an entry: an offset that points into the middle of one finds nothing.
// Trusted data and the driver's signer statistics both end up here.
std::optional<Json> LocateOffset(const DATABASE& Database, uint64_t Offset) {
  for (size_t ListIndex = 0; ListIndex < Database.Lists().size(); ListIndex++) {
    const SIGNATURE_LIST& List = Database.Lists()[ListIndex];
    for (size_t EntryIndex = 0; EntryIndex < List.Entries.size(); EntryIndex++) {
      if (List.Entries[EntryIndex].Offset == Offset) return EntryJson(Database, ListIndex, EntryIndex);
    }
  }
  return std::nullopt;
}

// Goes from bytes to an offset and from the offset to an entry, so the recorder and
// SplitSignatureLists must count offsets alike. If either step finds nothing, the report lacks the
// entry and no error is raised.
std::optional<Json> LocateTrusted(const DATABASE& Database, const std::vector<uint8_t>& Trusted) {
  const std::optional<uint32_t> Offset = host::CryptoRecorder::EntryOffset(Database.Bytes, Trusted);
  if (!Offset) return std::nullopt;
  return LocateOffset(Database, *Offset);
}

// An entry of Type holding exactly Digest.
std::optional<Json> LocateDigest(const DATABASE& Database, const EFI_GUID& Type, const std::vector<uint8_t>& Digest) {
  // Such an entry's bytes lie in the variable, and most digests asked about lie nowhere in it.
  if (std::search(Database.Bytes.begin(), Database.Bytes.end(),
                  std::boyer_moore_horspool_searcher(Digest.begin(), Digest.end())) == Database.Bytes.end()) {
    // Leaving here also avoids Lists(), so a database without these bytes is not split on their
    // account.
    return std::nullopt;
  }
  // Finding the bytes proves only that they occur somewhere, perhaps inside a certificate or
  // across two entries. The loops therefore still demand the right list type and equality with an
  // entry's whole data. The first such entry wins.
  for (size_t ListIndex = 0; ListIndex < Database.Lists().size(); ListIndex++) {
    const SIGNATURE_LIST& List = Database.Lists()[ListIndex];
    if (!(List.Type == Type)) continue;
    for (size_t EntryIndex = 0; EntryIndex < List.Entries.size(); EntryIndex++) {
      if (List.Entries[EntryIndex].Data == Digest) return EntryJson(Database, ListIndex, EntryIndex);
    }
  }
  return std::nullopt;
}

// A certificate entry holding exactly these DER bytes.
std::optional<Json> LocateCertificate(const DATABASE& Database, const std::vector<uint8_t>& Der) {
  // An empty pattern would be found at once in any database that has bytes, so a call that carried
  // no certificate has to be turned away before the search.
  if (Der.empty()) return std::nullopt;
  return LocateDigest(Database, EFI_CERT_X509_GUID, Der);
}

// The signer certificate as OpenSSL finds it in the PKCS#7 (the first SignerInfo's), DER.
std::optional<std::vector<uint8_t>> SignerInPkcs7(const std::vector<uint8_t>& Signature) {
  // d2i_PKCS7 advances the pointer it is given, hence a separate cursor.
  const unsigned char* Cursor = Signature.data();
  PKCS7* Pkcs7 = d2i_PKCS7(nullptr, &Cursor, static_cast<long>(Signature.size()));
  if (Pkcs7 == nullptr) return std::nullopt;
  std::optional<std::vector<uint8_t>> Result;
  // The returned stack belongs to the caller, but the certificates in it still belong to Pkcs7.
  // That is why the stack alone is freed below, and why the certificate is encoded before
  // PKCS7_free.
  STACK_OF(X509)* Signers = PKCS7_get0_signers(Pkcs7, nullptr, PKCS7_NOVERIFY);
  if (Signers != nullptr && sk_X509_num(Signers) > 0) {
    unsigned char* Der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself, and it must go back through
    // OPENSSL_free. On failure Der stays null, which OPENSSL_free accepts.
    const int Length = i2d_X509(sk_X509_value(Signers, 0), &Der);
    if (Length > 0) Result.emplace(Der, Der + Length);
    OPENSSL_free(Der);
  }
  sk_X509_free(Signers);
  PKCS7_free(Pkcs7);
  return Result;
}

// The signer certificate's names as the driver's parser writes them: the certificate from the
// crypto service's own parse of the signature when it kept one, else from the PKCS#7.
Json SignerJson(const host::CryptoService& Service, const std::vector<uint8_t>& Signature) {
  // Stays an empty object when no certificate is found or the driver's parser rejects it. The four
  // members are set together, so readers need to test for just one of them.
  Json Signer = Json::object();
  std::optional<std::vector<uint8_t>> Der = Service.SignerOf(Signature);
  if (!Der) Der = SignerInPkcs7(Signature);
  if (!Der) return Signer;
  const CERTIFICATE_FACTS Facts = DescribeCertificate(*Der);
  if (Facts.Parsed) {
    Signer = {
        {"subject", Facts.Subject}, {"subjectCN", Facts.SubjectCn}, {"issuer", Facts.Issuer}, {"serial", Facts.Serial}};
  }
  return Signer;
}

// The same in words: what the record says happened to the image.
std::string ActionWords(uint32_t Action) {
  static const char* const BASE[] = {"recorded as not checked", "recorded as refused: its signature failed a check",
                                     "recorded as admitted: its signature passed",
                                     "recorded as refused: signature not found in db",
                                     "recorded as refused: found in dbx"};
  // The low three bits select the outcome, bit 3 is a separate flag, and anything above is shown
  // as a number. Action 11 is 8 + 3: "signature not found in db" plus "admitted to start". Action
  // 18 is 16 + 2: "its signature passed" plus other bits of 16.
  const uint32_t Low = Action & 7;
  std::string Text = Low < 5 ? BASE[Low] : "recorded with action " + std::to_string(Low);
  if ((Action & 8) != 0) Text += ", and admitted to start";
  if ((Action & ~15u) != 0) Text += " (other bits " + Hex(Action & ~15u) + ")";
  return Text;
}

// What the signature list of a record holds, in words: "SHA-512 digest", "certificate".
std::string RecordedWords(const std::string& Type) {
  // The left column must match the text SignatureTypeName produces, because the type arrives here
  // as the string stored in the report. A type without a row, including one shown as a bare GUID,
  // is returned unchanged.
  static const std::pair<const char*, const char*> WORDS[] = {{"EFI_CERT_SHA1_GUID", "SHA-1 digest"},
                                                              {"EFI_CERT_SHA256_GUID", "SHA-256 digest"},
                                                              {"EFI_CERT_SHA384_GUID", "SHA-384 digest"},
                                                              {"EFI_CERT_SHA512_GUID", "SHA-512 digest"},
                                                              {"EFI_CERT_X509_GUID", "certificate"},
                                                              {"EFI_CERT_X509_SHA256_GUID", "certificate digest"},
                                                              {"EFI_CERT_X509_SHA384_GUID", "certificate digest"},
                                                              {"EFI_CERT_X509_SHA512_GUID", "certificate digest"}};
  for (const auto& [Name, Words] : WORDS) {
    if (Type == Name) return Words;
  }
  return Type;
}

// Takes the action apart just as ActionWords does, but with the constants' names: 10 is 8 + 2 and
// gives "AUTH_SIG_PASSED | INITIALIZED". The two tables must keep the same order.
std::string ActionName(uint32_t Action) {
  static const char* const BASE[] = {"AUTH_UNTESTED", "AUTH_SIG_FAILED", "AUTH_SIG_PASSED", "AUTH_SIG_NOT_FOUND",
                                     "AUTH_SIG_FOUND"};
  const uint32_t Low = Action & 7;
  std::string Text = Low < 5 ? BASE[Low] : "action " + std::to_string(Low);
  if ((Action & 8) != 0) Text += " | INITIALIZED";
  if ((Action & ~15u) != 0) Text += " | " + Hex(Action & ~15u);
  return Text;
}

// The records of EFI_IMAGE_EXECUTION_INFO_TABLE from index First on, read inside the pool
// buffer that holds the table.
Json ExecutionRecords(DriverBoot& Boot, size_t First, size_t* Count) {
  Json Records = Json::array();
  *Count = 0;
  // The configuration table entry gives an address without a length, so the bounds for everything
  // read below have to come from the pool.
  const auto* Table =
      static_cast<const uint8_t*>(Boot.Platform().FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID));
  if (Table == nullptr) return Records;
  size_t Size = 0;
  // The table may start anywhere inside a buffer, and the usable size runs from there to the
  // buffer's end. A table in a 100-byte buffer at offset 20 has 80 bytes. If no live buffer
  // contains it, Size stays 0 and nothing is read.
  for (const host::Platform::PoolBuffer& Buffer : Boot.Platform().LiveBuffers()) {
    const auto* Start = static_cast<const uint8_t*>(Buffer.Address);
    if (Table >= Start && Table < Start + Buffer.Size) Size = Buffer.Size - static_cast<size_t>(Table - Start);
  }
  if (Size < 8) return Records;
  uint64_t Number;
  std::memcpy(&Number, Table, 8);
  *Count = Number;
  size_t Offset = 8;
  // Number is the table's own claim, so the walk is bounded by the buffer as well. Callers that
  // want just the count pass SIZE_MAX as First: no index below Number can reach it, so no record
  // is built.
  for (uint64_t Index = 0; Index < Number; Index++) {
    // Offset grows only by sizes already checked against what is left, so this subtraction can't
    // wrap.
    if (Size - Offset < 8) break;
    uint32_t Action, InfoSize;
    std::memcpy(&Action, Table + Offset, 4);
    std::memcpy(&InfoSize, Table + Offset + 4, 4);
    // InfoSize counts its own 8-byte head. A smaller value would leave the walk on the same record
    // or inside its head, and a larger one would lead it out of the buffer. Either ends the walk
    // and keeps the records read so far.
    if (InfoSize < 8 || InfoSize > Size - Offset) break;
    if (Index >= First) {
      const uint8_t* Record = Table + Offset;
      Json Entry = {{"action", Action}, {"actionName", ActionName(Action)}};
      // Name: UCS-2 up to its NUL, then the device path, then an optional signature list.
      size_t At = 8;
      std::string Name;
      // At never passes InfoSize, so the remainder can't wrap. A name without a terminator just
      // runs to the end of the record and leaves nothing for the path.
      while (InfoSize - At >= 2) {
        uint16_t C;
        std::memcpy(&C, Record + At, 2);
        At += 2;
        if (C == 0) break;
        // Anything beyond ASCII becomes a question mark, which keeps the string valid for the JSON
        // writer; nlohmann's dump rejects text that isn't UTF-8.
        Name += C < 0x80 ? static_cast<char>(C) : '?';
      }
      Entry["name"] = Name;
      const size_t PathStart = At;
      // A device path node starts with type, subtype and a two-byte length that includes these
      // four bytes. The walk finds where the path stops, because the optional signature list
      // starts right after it.
      while (InfoSize - At >= 4) {
        uint16_t Length;
        std::memcpy(&Length, Record + At + 2, 2);
        const bool End = Record[At] == 0x7F && Record[At + 1] == 0xFF;
        // A length under 4 would not even cover the node's head, and zero would loop forever. The
        // bad node is left out of the path shown.
        if (Length < 4 || Length > InfoSize - At) break;
        At += Length;
        if (End) break;
      }
      Entry["devicePath"] = Boot.PathText(std::span(Record + PathStart, At - PathStart), true);
      // The record may simply end after its device path; then there is no "signatureList" member,
      // which PrintCheckResult tests for.
      if (InfoSize - At >= sizeof(EFI_SIGNATURE_LIST)) {
        EFI_SIGNATURE_LIST List;
        std::memcpy(&List, Record + At, sizeof(List));
        const char* Type = SignatureTypeName(List.SignatureType);
        // The data follows the list's 28-byte head, its optional header and the 16-byte owner
        // GUID. Without an optional header it starts 44 bytes after At, and a SignatureSize of 48
        // leaves 32 bytes, one SHA-256 digest.
        const size_t DataStart = At + sizeof(EFI_SIGNATURE_LIST) + List.SignatureHeaderSize + sizeof(EFI_GUID);
        Json Signature = {{"type", Type != nullptr ? Type : GuidText(List.SignatureType)}};
        // The order matters: the comparisons on DataStart and on the minimum SignatureSize make
        // the two subtractions in the last one free of wrapping. If any fails, the type is still
        // reported, without "data". Just the first signature of the list is read.
        if (List.SignatureHeaderSize <= InfoSize && DataStart <= InfoSize && List.SignatureSize >= sizeof(EFI_GUID) &&
            List.SignatureSize - sizeof(EFI_GUID) <= InfoSize - DataStart) {
          Signature["data"] = HexBytes(
              std::vector<uint8_t>(Record + DataStart, Record + DataStart + List.SignatureSize - sizeof(EFI_GUID)));
        }
        Entry["signatureList"] = Signature;
      }
      Entry["actionWords"] = ActionWords(Action);
      Records.push_back(Entry);
    }
    // Reached for skipped records too, as the walk has to pass the old records to find the new
    // ones.
    Offset += InfoSize;
  }
  return Records;
}

// "db list 1 entry 0 (certificate CN=...)": where an entry is and, briefly, what it holds.
std::string EntryWords(const Json& Entry) {
  // Works from the JSON that EntryJson made, so it can word an entry long after the database was
  // searched. A certificate without a common name adds nothing, and digests are cut to 16
  // characters to keep the reason line readable.
  std::string Text = Entry["database"].get<std::string>() + " list " + std::to_string(Entry["list"].get<size_t>()) +
                     " entry " + std::to_string(Entry["entry"].get<size_t>());
  if (Entry.contains("certificateCN")) Text += " (certificate \"" + Entry["certificateCN"].get<std::string>() + "\")";
  if (Entry.contains("certificateDigest")) {
    Text += " (certificate digest " + Entry["certificateDigest"].get<std::string>().substr(0, 16) + "..., " +
            RevokedWords(Entry["revocationTime"].get<std::string>()) + ")";
  }
  if (Entry.contains("digest")) Text += " (digest " + Entry["digest"].get<std::string>().substr(0, 16) + "...)";
  return Text;
}

// The same with the owner and the certificate's whole subject, for the detail lines.
std::string EntryDetail(const Json& Entry) {
  // Leaves out the database's name because the lines that use this text already say db, dbx or dbt
  // in front of it.
  std::string Text = "list " + std::to_string(Entry["list"].get<size_t>()) + " entry " +
                     std::to_string(Entry["entry"].get<size_t>()) + ", owner " + Entry["owner"].get<std::string>();
  if (Entry.contains("certificate")) Text += ", " + Entry["certificate"].get<std::string>();
  if (Entry.contains("certificateDigest")) {
    Text += ", certificate digest " + Entry["certificateDigest"].get<std::string>() + ", " +
            RevokedWords(Entry["revocationTime"].get<std::string>());
  }
  if (Entry.contains("digest")) Text += ", " + Entry["digest"].get<std::string>();
  return Text;
}

// ": the service could not decide (why), which counts as caught" for a catch given by default.
std::string UndecidedWords(const Json& Entry) {
  // Empty for an ordinary match, so callers can append the result without a test of their own.
  if (!Entry.contains("undecided")) return "";
  return ": the crypto service could not decide (" + Entry["undecided"].get<std::string>() +
         "), which counts as forbidden";
}

// Why the db entries did not accept one signature, from the service's record: " (db list 0
// entry 0: chain not found)" for each distinct answer, or what kept the signature from being
// asked about at all.
std::string RefusalWords(const Json& Signature) {
  // "unreadable" occurs twice with different meanings: as the value of "digestAlgorithm" it says
  // the service gave no digest index, and as a member of its own it carries the reason, which may
  // be absent.
  if (Signature["digestAlgorithm"] == "unreadable") {
    return Signature.contains("unreadable") ? " (unreadable: " + Signature["unreadable"].get<std::string>() + ")"
                                            : " (unreadable)";
  }
  // Explain creates "dbRefusals" at the first failed db check, so its absence means no such
  // failure was recorded for this signature.
  if (!Signature.contains("dbRefusals")) return " (no db certificate entry was asked about it)";
  std::vector<std::string> Parts;
  for (const Json& Answer : Signature["dbRefusals"]) {
    std::string Part = Answer["refusal"].get<std::string>();
    // "chain not found" speaks for itself, while the other kinds need their reason. The comparison
    // depends on the exact text from host::RefusalName.
    if (Answer["refusal"] != "chain not found") Part += ": " + Answer["why"].get<std::string>();
    // The entry is present only if the trusted data could be located in db; without it the answer
    // is given with no place in front.
    if (Answer.contains("entry")) {
      Part = Answer["entry"]["database"].get<std::string>() + " list " +
             std::to_string(Answer["entry"]["list"].get<size_t>()) + " entry " +
             std::to_string(Answer["entry"]["entry"].get<size_t>()) + ": " + Part;
    }
    Parts.push_back(Part);
  }
  std::string Text = " (";
  for (size_t Index = 0; Index < Parts.size(); Index++) Text += (Index ? "; " : "") + Parts[Index];
  return Text + ")";
}

// Gives, for example, signature 0 (SHA-256, signed by "Example CA"); the signer part drops out
// when the certificate could not be read.
std::string SignatureWords(const Json& Signature) {
  std::string Text = "signature " + std::to_string(Signature["index"].get<size_t>()) + " (" +
                     Signature["digestAlgorithm"].get<std::string>();
  if (Signature["signer"].contains("subjectCN")) {
    Text += ", signed by \"" + Signature["signer"]["subjectCN"].get<std::string>() + "\"";
  }
  return Text + ")";
}

// The reason in words, from the facts gathered for one request.
std::string Reason(const Json& Result, const BOOT_SETTINGS& Settings) {
  // The first matching cause wins, from strongest to weakest: nothing was checked, dbx caught it,
  // db accepted it, and finally why db did not. Result must already hold its verdict, signatures,
  // image digests and execution records.
  const bool Admitted = Result["verdict"] == "ADMIT";
  const Json& Signatures = Result["signatures"];
  const Json& Digests = Result["imageDigests"];
  // Both an absent setting and any value other than 1 count as audit mode off.
  const bool Audit = Settings.AuditMode && *Settings.AuditMode == 1;
  // With neither a signature question nor a digest on record there is no check to explain, so the
  // settings and the execution records have to supply the wording.
  if (Signatures.empty() && Digests.empty()) {
    if (Settings.SecureBoot && *Settings.SecureBoot == 0 && !Audit) {
      return Admitted ? "Secure Boot is off: admitted without a check" : "refused before any check";
    }
    if (!Result["executionRecords"].empty()) return "refused before any signature or digest check";
    return Admitted ? "admitted without a signature check (platform firmware, or no verification handler)"
                    : "refused before any signature or digest check";
  }
  auto StampWords = [](const Json& Signature, bool Before) {
    // Needs the signature's "dbt" member, and callers must make sure of it: operator[] on a const
    // Json does not create a missing key, and reading one is undefined behaviour.
    std::string Text = std::string("; its time stamp of ") + Signature["dbt"]["signingTime"].get<std::string>() +
                       " (accepted by " + EntryWords(Signature["dbt"]["entry"]) + ") is ";
    // The driver asks whether "dbx" names the time stamp only for a stamp earlier than the
    // revocation: such a question answered "forbidden" is why the stamp did not count.
    if (!Before && Signature.contains("timeStampForbiddenBy")) {
      const Json& By = Signature["timeStampForbiddenBy"];
      return Text + "earlier than the revocation, but " + EntryWords(By) +
             (By.contains("namesTimeStampChain") ? " names the time stamp's chain"
                                                 : " names the dbt certificate that accepted the time stamp") +
             UndecidedWords(By);
    }
    return Text + (Before ? "earlier than" : "not earlier than") + " the revocation";
  };
  // Holds the first catch found. Signatures are searched before digests, so a digest in dbx is
  // named only when no signature was caught.
  std::string Catch;
  for (const Json& Signature : Signatures) {
    if (Catch.empty() && Signature.contains("dbx")) {
      const Json& By = Signature["dbx"];
      Catch = SignatureWords(Signature) + (By.contains("undecided") ? " is counted as caught by " : " is caught by ") +
              EntryWords(By);
      if (By.contains("namesAnchor")) {
        // An empty "namesAnchor" means the forbidden certificate was found in neither db nor dbt,
        // so there is no place to add in brackets.
        Catch += By["namesAnchor"].empty()
                     ? ", which names the certificate that accepted it"
                     : ", which names the certificate that accepted it (" + EntryWords(By["namesAnchor"]) + ")";
      }
      Catch += UndecidedWords(By);
      // The time stamp matters only against a revocation time; a dbx entry without one catches the
      // signature whatever its stamp says.
      if (Signature.contains("dbt") && By.contains("revocationTime")) Catch += StampWords(Signature, false);
    }
  }
  for (const Json& Digest : Digests) {
    if (Catch.empty() && Digest.contains("inDbx")) {
      Catch = "its " + Digest["algorithm"].get<std::string>() + " digest is listed in " + EntryWords(Digest["inDbx"]);
    }
  }
  // Filled like Catch, first from signatures and then from digests. Both may be set, and the
  // verdict decides below which of them is told.
  std::string Accept;
  for (const Json& Signature : Signatures) {
    if (Accept.empty() && Signature.contains("db")) {
      Accept = SignatureWords(Signature) + " is accepted by " + EntryWords(Signature["db"]);
      if (Signature.contains("dbxNotApplied")) {
        // Explain sets "dbxNotApplied" only on a signature that also has "dbt", which is what
        // StampWords needs here.
        Accept += "; " + EntryWords(Signature["dbxNotApplied"]) + " names its signer" + StampWords(Signature, true);
      }
    }
  }
  for (const Json& Digest : Digests) {
    if (Accept.empty() && Digest.contains("inDb")) {
      Accept = "its " + Digest["algorithm"].get<std::string>() + " digest is listed in " + EntryWords(Digest["inDb"]);
    }
  }
  if (Admitted) {
    if (!Catch.empty()) return "audit mode: admitted although " + Catch;
    if (!Accept.empty()) return (Audit ? "audit mode: " : "") + Accept;
    return Audit ? "audit mode: admitted although nothing in db accepts it" : "admitted";
  }
  if (!Catch.empty()) return Catch;
  // This cause is inferred and not read from a recorded fact: db accepted the image, nothing in
  // dbx caught it, and yet the driver refused.
  if (!Accept.empty()) return Accept + ", yet refused: the certificate table does not end where its size says";
  // Some digest was computed, since the case with neither signatures nor digests has already
  // returned.
  if (Signatures.empty()) return "unsigned, and none of its digests is listed in db";
  // What the crypto service recorded against each signature: a digest that differs says all.
  for (const Json& Signature : Signatures) {
    // value() supplies an empty array for signatures without refusals, where operator[] on the
    // const object would have no member to read.
    for (const Json& Answer : Signature.value("dbRefusals", Json::array())) {
      if (Answer.contains("signedDigest")) {
        return SignatureWords(Signature) + " vouches for the " + Signature["digestAlgorithm"].get<std::string>() +
               " digest " + Answer["signedDigest"].get<std::string>() + ", but the image's digest is " +
               Answer["imageDigest"].get<std::string>() + ": the image was changed after it was signed";
      }
    }
  }
  std::string Words = "no db entry accepts ";
  for (size_t Index = 0; Index < Signatures.size(); Index++) {
    // Joins the signatures into one sentence, for example: no db entry accepts signature 0
    // (SHA-256) (db list 0 entry 0: chain not found) or signature 1 (...), and none of its digests
    // is listed in db.
    Words += (Index ? " or " : "") + SignatureWords(Signatures[Index]) + RefusalWords(Signatures[Index]);
  }
  return Words + ", and none of its digests is listed in db";
}

// The order db, dbx, dbt is fixed: Explain picks the databases by position, and Sources below must
// follow the same order.
std::vector<DATABASE> ReadDatabases(const BOOT_SETTINGS& Settings) {
  std::vector<DATABASE> Databases = {
      {"db", {}, Settings.DbSources, {}}, {"dbx", {}, Settings.DbxSources, {}}, {"dbt", {}, Settings.DbtSources, {}}};
  const std::optional<std::vector<uint8_t>>* Sources[] = {&Settings.Db, &Settings.Dbx, &Settings.Dbt};
  for (size_t Index = 0; Index < 3; Index++) {
    // A variable that was not given leaves Bytes empty, so lookups in it find nothing and need no
    // special case.
    if (*Sources[Index]) {
      Databases[Index].Bytes = **Sources[Index];
    }
  }
  return Databases;
}

// Takes every call the recorder holds as belonging to this request, so earlier requests must have
// been forgotten and no later one may have run. RecordsBefore is the record count from before the
// request. Calls are replayed in order because a check belongs to the signature most recently
// asked about.
Json Explain(DriverBoot& Boot, const BOOT_SETTINGS& Settings, const std::vector<DATABASE>& Databases,
             const std::string& File, EFI_STATUS Status, const std::vector<uint8_t>& Path, size_t RecordsBefore) {
  const host::CryptoRecorder& Recorder = Boot.Crypto();
  Json Result = {{"file", File},
                 {"verdict", Status == EFI_SUCCESS ? "ADMIT" : "REFUSE"},
                 {"status", StatusName(Status)},
                 {"devicePath", Boot.PathText(Path)}};
  const DATABASE& Db = Databases[0];
  const DATABASE& Dbx = Databases[1];
  const DATABASE& Dbt = Databases[2];

  Json Signatures = Json::array();
  std::vector<std::vector<uint8_t>> Seen;
  Json* Current = nullptr;
  for (const host::CryptoRecorder::SIGNATURE_CALL& Call : Recorder.SignatureCalls()) {
    if (Call.Operation == CRYPTO_OP_DIGEST_ALGORITHM) {
      // Pushed before the index is taken, so the first signature gets index 0.
      Seen.push_back(Call.Signature);
      Json Signature = {{"index", Seen.size() - 1},
                        {"size", Call.Signature.size()},
                        {"digestAlgorithm", Call.DigestIndex ? DigestName(*Call.DigestIndex) : "unreadable"},
                        {"signer", SignerJson(Boot.Service(), Call.Signature)}};
      if (!Call.DigestIndex && Call.Refusal.Kind != host::REFUSAL::NONE) {
        Signature["unreadable"] = std::string(host::RefusalName(Call.Refusal.Kind)) + ": " + Call.Refusal.Reason;
      }
      Signatures.push_back(Signature);
      // Taken again after each push because growing the array may move its elements and leave the
      // old pointer dangling.
      Current = &Signatures.back();
      continue;
    }
    // A check that comes before any digest algorithm question has no signature to be filed under.
    if (Current == nullptr) continue;
    if (Call.Operation == CRYPTO_OP_CHECK_DB && EFI_ERROR(Call.Status)) {
      // Why this db entry did not accept the signature, as the service recorded it.
      Json Answer = {{"refusal", host::RefusalName(Call.Refusal.Kind)}, {"why", Call.Refusal.Reason}};
      if (std::optional<Json> Entry = LocateTrusted(Db, Call.TrustedData)) Answer["entry"] = *Entry;
      // Only a mismatch carries both digests. Reason looks for "signedDigest" to say that the
      // image changed after signing, so the member must not be set for other refusals.
      if (Call.Refusal.Kind == host::REFUSAL::DIGEST_MISMATCH) {
        Answer["signedDigest"] = HexBytes(Call.Refusal.SignedDigest);
        Answer["imageDigest"] = HexBytes(Call.Digest);
      }
      (*Current)["dbRefusals"].push_back(Answer);
      continue;
    }
    // From here on a call counts only if it succeeded. For the dbx operations success means the
    // entry forbids something, so a failed dbx check is the harmless answer and is dropped.
    if (EFI_ERROR(Call.Status)) continue;
    const bool Forbids = Call.Operation == CRYPTO_OP_CHECK_DBX || Call.Operation == CRYPTO_OP_CHECK_DBX_ANCHOR ||
                         Call.Operation == CRYPTO_OP_CHECK_DBX_TIME_STAMP;
    // If the trusted data can't be located in dbx this stays empty, and the call leaves no trace
    // in the report.
    std::optional<Json> Forbidding = Forbids ? LocateTrusted(Dbx, Call.TrustedData) : std::nullopt;
    if (Forbidding && Call.Refusal.Undecided) {
      (*Forbidding)["undecided"] = std::string(host::RefusalName(Call.Refusal.Kind)) + ": " + Call.Refusal.Reason;
    }
    if (Forbidding && Call.Operation == CRYPTO_OP_CHECK_DBX_ANCHOR) {
      // The certificate asked about is the db entry that accepted the signature, or the dbt
      // entry that accepted its time stamp.
      const std::optional<Json> InDb = LocateCertificate(Db, Call.Anchor);
      // dbt is searched only when db does not hold the certificate, so one present in both counts
      // as the db entry.
      const std::optional<Json> InDbt = InDb ? std::nullopt : LocateCertificate(Dbt, Call.Anchor);
      if (InDb) (*Forbidding)["namesAnchor"] = *InDb;
      if (InDbt) (*Forbidding)["namesAnchor"] = *InDbt;
      // An empty object still records that a certificate was asked about, which Reason words
      // differently from a match on the signer.
      if (!InDb && !InDbt) (*Forbidding)["namesAnchor"] = Json::object();
      // A forbidden dbt certificate spoils the time stamp and not the signature itself. It is
      // therefore kept apart from "dbxMatch", where it would read as a direct catch.
      if (InDbt) {
        if (!Current->contains("timeStampForbiddenBy")) (*Current)["timeStampForbiddenBy"] = *Forbidding;
        continue;
      }
    }
    if (Forbidding && Call.Operation == CRYPTO_OP_CHECK_DBX_TIME_STAMP) {
      (*Forbidding)["namesTimeStampChain"] = true;
      // The first match is kept here, whereas "dbxMatch" keeps the last.
      if (!Current->contains("timeStampForbiddenBy")) (*Current)["timeStampForbiddenBy"] = *Forbidding;
      continue;
    }
    if (Forbidding) {
      (*Current)["dbxMatch"] = *Forbidding;  // the last: an earlier one may have given way to a time stamp
    } else if (Call.Operation == CRYPTO_OP_CHECK_DB && !Current->contains("db")) {
      // The first db entry that accepted the signature is kept; later successes change nothing.
      if (std::optional<Json> Entry = LocateTrusted(Db, Call.TrustedData)) (*Current)["db"] = *Entry;
    } else if (Call.Operation == CRYPTO_OP_CHECK_DBT && !Current->contains("dbt")) {
      if (std::optional<Json> Entry = LocateTrusted(Dbt, Call.TrustedData)) {
        // The signing time arrives through the call's output size, as seconds in its low 32 bits.
        const uint32_t Seconds = static_cast<uint32_t>(Call.OutSizeOut);
        (*Current)["dbt"] = {{"entry", *Entry}, {"signingTime", DateText(Seconds)}, {"signingSeconds", Seconds}};
      }
    }
  }
  // A dbx entry naming the signer catches it unless a dbt-accepted time stamp predates the
  // revocation; the driver's answer tells which: a refusal with no other cause is the catch.
  const bool Refused = Status != EFI_SUCCESS;
  // Settles the interim "dbxMatch" into "dbx" (it caught the signature) or "dbxNotApplied" (a time
  // stamp outweighed it), so the interim name never reaches the report.
  for (Json& Signature : Signatures) {
    if (!Signature.contains("dbxMatch")) continue;
    // A copy and not a reference, because the erase below destroys the member it comes from.
    const Json Entry = Signature["dbxMatch"];
    Signature.erase("dbxMatch");
    // A match with a revocation time beside an accepted time stamp becomes "dbxNotApplied" if the
    // image was admitted. The same facts with a refusal, or an entry without a revocation time,
    // become "dbx".
    if (Entry.contains("revocationTime") && Signature.contains("dbt") && !Refused) {
      Signature["dbxNotApplied"] = Entry;
    } else {
      Signature["dbx"] = Entry;
    }
  }
  Result["signatures"] = Signatures;

  Json Digests = Json::array();
  std::map<std::string, size_t> ByAlgorithm;
  for (const host::CryptoRecorder::HASH_CALL& Call : Recorder.HashCalls()) {
    // A failed or empty hash has nothing to look up, and its algorithm is then listed as not
    // computed unless another call succeeded.
    if (EFI_ERROR(Call.Status) || Call.Digest.empty()) continue;
    Json Digest = {{"algorithm", HashName(Call.Algorithm)}, {"digest", HexBytes(Call.Digest)}};
    if (const EFI_GUID* Type = ListTypeOfHash(Call.Algorithm)) {
      // Both databases are searched even after a dbx match, so the report shows a digest that is
      // listed in each.
      if (std::optional<Json> Entry = LocateDigest(Dbx, *Type, Call.Digest)) Digest["inDbx"] = *Entry;
      if (std::optional<Json> Entry = LocateDigest(Db, *Type, Call.Digest)) Digest["inDb"] = *Entry;
    }
    const std::string Name = Digest["algorithm"];
    // When the same algorithm was hashed more than once, the latest digest replaces the earlier
    // one in its place, which leaves the order of the report and the stored positions intact.
    if (ByAlgorithm.count(Name) != 0) {
      Digests[ByAlgorithm[Name]] = Digest;
    } else {
      // The size before the push is the position the new element will get.
      ByAlgorithm[Name] = Digests.size();
      Digests.push_back(Digest);
    }
  }
  Result["imageDigests"] = Digests;
  // The driver computes a digest only when a list of its type and size, an audit record or a
  // refusal's record reads it: the types it left alone.
  Json NotComputed = Json::array();
  for (const char* Name : {"SHA-1", "SHA-224", "SHA-256", "SHA-384", "SHA-512"}) {
    if (ByAlgorithm.count(Name) == 0) NotComputed.push_back(Name);
  }
  Result["imageDigestsNotComputed"] = NotComputed;

  // ExecutionRecords insists on somewhere to put the count, but it is of no use here:
  // RecordsBefore alone selects the new records.
  size_t Count = 0;
  Result["executionRecords"] = ExecutionRecords(Boot, RecordsBefore, &Count);
  if (const std::optional<host::linked::SIGNER_STATISTICS> Statistics =
          host::linked::PublishedSignerStatistics(Boot.Platform())) {
    Json Published = {{"offset", Statistics->Offset}, {"size", Statistics->Size}};
    // A size of zero names no entry, whatever the offset says, so no lookup is made. A nonzero
    // size that matches no entry start is reported without "entry".
    if (Statistics->Size != 0) {
      if (std::optional<Json> Entry = LocateOffset(Db, Statistics->Offset)) Published["entry"] = *Entry;
    }
    Result["signerStatistics"] = Published;
  }
  // Comes last because the wording is drawn from the members filled in above.
  Result["reason"] = Reason(Result, Settings);
  return Result;
}

Json CheckOne(DriverBoot& Boot, const CHECK_SETTINGS& Settings, const std::vector<DATABASE>& Databases,
              const CHECK_IMAGE& Image) {
  const std::vector<uint8_t> Path = Settings.DevicePath.empty() ? Boot.PathFor(Settings.Origin) : Settings.DevicePath;
  // Every image is answered as the first request of its own boot would be, whichever images
  // the same boot judged before it.
  Boot.ForgetEarlierRequests();
  // Counted after the boot has forgotten earlier requests and before this one runs. Counting on
  // the other side of either step would make the report show old records or miss new ones.
  size_t RecordsBefore = 0;
  (void)ExecutionRecords(Boot, SIZE_MAX, &RecordsBefore);
  const EFI_STATUS Status = Boot.Authenticate(Image.Bytes, Path);
  return Explain(Boot, Settings.Boot, Databases, Image.File, Status, Path, RecordsBefore);
}

// Writes the bytes as they are and adds no line end. The loop is needed because write may accept
// part of the data. An error ends it silently; the parent still notices, since a cut frame or an
// unanswered image makes CheckImagesInWorkers throw.
void WriteLine(int Fd, const std::string& Line) {
  size_t Done = 0;
  while (Done < Line.size()) {
    const ssize_t Wrote = write(Fd, Line.data() + Done, Line.size() - Done);
    if (Wrote <= 0) return;
    Done += static_cast<size_t>(Wrote);
  }
}

}  // namespace

// Keeps the databases, and their cached splits, alive from one explained request to the next.
// Being defined here, it lets DATABASE stay private to this source.
struct RequestExplainer::STATE {
  std::vector<DATABASE> Databases;
};

RequestExplainer::RequestExplainer(const BOOT_SETTINGS& Settings)
    : settings_(Settings), state_(std::make_unique<STATE>(STATE{ReadDatabases(Settings)})) {}
// Defaulted here and not in the class, because destroying the unique_ptr needs the complete STATE.
RequestExplainer::~RequestExplainer() = default;

// Meant to be called before a request runs; its result is what Explain takes as RecordsBefore.
size_t RequestExplainer::RecordCount(DriverBoot& Boot) const {
  size_t Count = 0;
  (void)ExecutionRecords(Boot, SIZE_MAX, &Count);
  return Count;
}

Json RequestExplainer::Explain(DriverBoot& Boot, const std::string& File, EFI_STATUS Status,
                               const std::vector<uint8_t>& Path, size_t RecordsBefore) const {
  // The qualification is needed: inside the class a plain Explain would name this member and not
  // the free function.
  return tool::Explain(Boot, settings_, state_->Databases, File, Status, Path, RecordsBefore);
}

// All images share one boot, and CheckOne makes it forget earlier requests before each of them.
// The results come back in the order of Images.
std::vector<Json> CheckImages(const CHECK_SETTINGS& Settings, const std::vector<CHECK_IMAGE>& Images) {
  const std::vector<DATABASE> Databases = ReadDatabases(Settings.Boot);
  DriverBoot Boot(Settings.Boot);
  std::vector<Json> Results;
  for (const CHECK_IMAGE& Image : Images) Results.push_back(CheckOne(Boot, Settings, Databases, Image));
  return Results;
}

namespace {

// A worker's answers, one frame each: a tag byte, the image's index and the payload's size
// (8 bytes each, this machine's order: both ends are the same program), then the payload. A
// rendered result's payload is 'A' (admitted) or 'N' followed by the text.
enum : char { FRAME_RESULT = 'R', FRAME_RENDERED = 'T', FRAME_ERROR = 'E', FRAME_SKIPPED = 'S', FRAME_FAILURE = 'F' };
// One tag byte and two 8-byte numbers make 17 bytes, so a frame with a 5-byte payload takes 22.
constexpr size_t FRAME_HEAD = 1 + 2 * sizeof(uint64_t);
// A worker's frames go out in one write once they hold this many bytes, and when it is done.
constexpr size_t FRAME_BATCH = 32768;

// Borrows the descriptor and does not close it. There is no flush on destruction, so whoever adds
// frames must call Flush at the end or the last batch is lost.
class FRAME_WRITER {
 public:
  explicit FRAME_WRITER(int Fd) : fd_(Fd) {}
  void Add(char Tag, uint64_t Index, std::string_view Payload) {
    const uint64_t Length = Payload.size();
    char Head[FRAME_HEAD];
    // The fields are copied one by one so that no struct padding gets between them; the reader in
    // CheckImagesInWorkers uses the same offsets.
    Head[0] = Tag;
    std::memcpy(Head + 1, &Index, sizeof(Index));
    std::memcpy(Head + 1 + sizeof(Index), &Length, sizeof(Length));
    pending_.append(Head, FRAME_HEAD);
    pending_.append(Payload);
    // The limit is tested after the whole frame was added, so a large payload is never split
    // between batches and may exceed the limit.
    if (pending_.size() >= FRAME_BATCH) Flush();
  }
  void Flush() {
    WriteLine(fd_, pending_);
    pending_.clear();
  }

 private:
  int fd_;
  std::string pending_;
};

// The index of the next image no worker has taken, in memory every forked worker shares.
class SHARED_COUNTER {
 public:
  SHARED_COUNTER() {
    // The mapping must exist before the workers are forked: MAP_SHARED is what lets their
    // additions reach one another, where ordinary memory would give each child its own counter.
    void* Memory =
        mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (Memory == MAP_FAILED) throw std::runtime_error("no shared memory for the workers");
    next_ = new (Memory) std::atomic<uint64_t>(0);
  }
  // The atomic has a trivial destructor, so giving the memory back is enough. Children leave
  // through _exit and do not get here.
  ~SHARED_COUNTER() { munmap(next_, sizeof(*next_)); }
  SHARED_COUNTER(const SHARED_COUNTER&) = delete;
  SHARED_COUNTER& operator=(const SHARED_COUNTER&) = delete;
  // Hands out each number once, however many processes ask. Relaxed order is enough because
  // nothing but the counter's own value passes between the workers.
  uint64_t Take() { return next_->fetch_add(1, std::memory_order_relaxed); }

 private:
  // An atomic that used a lock could keep it outside the mapping, where each process would have
  // its own copy and exclude nobody.
  static_assert(std::atomic<uint64_t>::is_always_lock_free, "the counter is shared between processes");
  std::atomic<uint64_t>* next_;
};

// One worker: takes the next image until none is left, reads it here if it came without its
// bytes, checks it in one boot started at the first image read.
void RunWorker(FRAME_WRITER& Frames, const CHECK_SETTINGS& Settings, const std::vector<CHECK_IMAGE>& Images,
               SHARED_COUNTER& Next, const IMAGE_READER& Reader, const RESULT_RENDERER& Render) {
  // Both stay empty until an image is ready to be checked, so a worker that meets only unreadable
  // or skipped images pays for neither the databases nor a boot.
  std::unique_ptr<std::vector<DATABASE>> Databases;
  std::unique_ptr<DriverBoot> Boot;
  // Numbers past the end mean the work is done. With 3 images and 2 workers, 0, 1 and 2 are
  // checked, then each worker draws one more number, 3 or 4, and stops.
  for (uint64_t Index = Next.Take(); Index < Images.size(); Index = Next.Take()) {
    // A private copy for the reader to fill in, so the bytes of an image are released at the end
    // of its round instead of piling up.
    CHECK_IMAGE Image = Images[Index];
    const IMAGE_READ Read = Reader ? Reader(Index, Image) : IMAGE_READ{};
    if (!Read.Error.empty()) {
      Frames.Add(FRAME_ERROR, Index, Read.Error);
      continue;
    }
    if (!Read.Skipped.empty()) {
      Frames.Add(FRAME_SKIPPED, Index, Read.Skipped);
      continue;
    }
    if (!Boot) {
      Databases = std::make_unique<std::vector<DATABASE>>(ReadDatabases(Settings.Boot));
      Boot = std::make_unique<DriverBoot>(Settings.Boot);
    }
    const Json Result = CheckOne(*Boot, Settings, *Databases, Image);
    if (Render) {
      // The parent gets no JSON in this mode, so the verdict travels as a letter in front of the
      // text. The text must not be empty: the parent treats a one-byte payload as garbled.
      std::string Payload(1, Result["verdict"] == "ADMIT" ? 'A' : 'N');
      Payload += Render(Result);
      Frames.Add(FRAME_RENDERED, Index, Payload);
    } else {
      // A compact binary form from which the parent rebuilds the same Json.
      const std::vector<uint8_t> Packed = Json::to_msgpack(Result);
      Frames.Add(FRAME_RESULT, Index, std::string_view(reinterpret_cast<const char*>(Packed.data()), Packed.size()));
    }
  }
}

}  // namespace

std::vector<WORKER_ANSWER> CheckImagesInWorkers(const CHECK_SETTINGS& Settings, const std::vector<CHECK_IMAGE>& Images,
                                                unsigned Jobs, const std::function<void(size_t)>& Progress,
                                                const IMAGE_READER& Reader, const RESULT_RENDERER& Render) {
  // No more workers than images, but at least one: 8 jobs for 3 images give 3, and 0 jobs or 0
  // images give 1. With no images that worker draws one number and ends.
  Jobs = std::max(1u, std::min<unsigned>(Jobs, static_cast<unsigned>(Images.size())));
  struct WORKER {
    pid_t Pid;
    int Fd;
    // Bytes received but not yet consumed, because a read may stop in the middle of a frame.
    std::string Pending;
    bool Open = true;
  };
  std::vector<WORKER> Workers;
  SHARED_COUNTER Next;
  // Text still buffered here would be copied into the children and could come out again when one
  // of them writes.
  std::cout.flush();
  std::cerr.flush();
  for (unsigned Job = 0; Job < Jobs; Job++) {
    int Pipe[2];
    if (pipe(Pipe) != 0) throw std::runtime_error("no pipe for a worker");
    const pid_t Pid = fork();
    if (Pid < 0) throw std::runtime_error("a worker could not be started");
    if (Pid == 0) {
      close(Pipe[0]);
      // The child inherited the read ends of the workers started before it and has no use for
      // them.
      for (const WORKER& Other : Workers) close(Other.Fd);
      int Exit = 0;
      FRAME_WRITER Frames(Pipe[1]);
      try {
        RunWorker(Frames, Settings, Images, Next, Reader, Render);
        Frames.Flush();
      } catch (const std::exception& Error) {
        // The index is a placeholder; the parent tests for this tag before it looks at the index.
        // Answers still pending are sent ahead of the failure, in the same flush.
        Frames.Add(FRAME_FAILURE, 0, Error.what());
        Frames.Flush();
        Exit = 2;
      }
      close(Pipe[1]);
      // _exit and not exit or a return, so the child runs none of the destructors, exit handlers
      // or stream flushes that belong to the parent.
      _exit(Exit);
    }
    // Must happen before the next fork. If a later worker inherited this write end, the pipe would
    // stay open after its own worker ended, and the parent would not see the end of its data until
    // that other worker ended too.
    close(Pipe[1]);
    Workers.push_back({Pid, Pipe[0], "", true});
  }
  std::vector<WORKER_ANSWER> Answers(Images.size());
  // Kept apart from the answers so that a second frame for the same image is noticed.
  std::vector<bool> Answered(Images.size(), false);
  size_t Done = 0;
  std::string Failure;
  bool Garbled = false;
  while (std::any_of(Workers.begin(), Workers.end(), [](const WORKER& W) { return W.Open; })) {
    std::vector<pollfd> Polls;
    for (const WORKER& Worker : Workers) {
      if (Worker.Open) Polls.push_back({Worker.Fd, POLLIN, 0});
    }
    // A failed poll, for instance one interrupted by a signal, is tried again with a freshly built
    // list.
    if (poll(Polls.data(), Polls.size(), -1) < 0) continue;
    for (WORKER& Worker : Workers) {
      if (!Worker.Open) continue;
      auto Found = std::find_if(Polls.begin(), Polls.end(), [&](const pollfd& P) { return P.fd == Worker.Fd; });
      // Any event leads to a read, including a hang-up without data; the read then returns 0 and
      // the worker is closed below.
      if (Found == Polls.end() || Found->revents == 0) continue;
      char Buffer[65536];
      const ssize_t Got = read(Worker.Fd, Buffer, sizeof(Buffer));
      if (Got <= 0) {
        Worker.Open = false;
        close(Worker.Fd);
        // A frame cut short: the worker ended in the middle of an answer.
        Garbled = Garbled || !Worker.Pending.empty();
        continue;
      }
      Worker.Pending.append(Buffer, static_cast<size_t>(Got));
      size_t At = 0;
      // One read may bring several frames or part of one. With 30 bytes pending and a first frame
      // of 22, that frame is consumed, and the remaining 8 are fewer than a frame's 17-byte head
      // and wait for the next read.
      while (Worker.Pending.size() - At >= FRAME_HEAD) {
        uint64_t Index = 0, Length = 0;
        std::memcpy(&Index, Worker.Pending.data() + At + 1, sizeof(Index));
        std::memcpy(&Length, Worker.Pending.data() + At + 1 + sizeof(Index), sizeof(Length));
        // Compared by subtraction because a damaged Length near the top of its range would make a
        // sum wrap and pass the test.
        if (Worker.Pending.size() - At - FRAME_HEAD < Length) break;
        const char Tag = Worker.Pending[At];
        // Points into Pending and stays valid because nothing is erased until the loop has ended.
        const char* Payload = Worker.Pending.data() + At + FRAME_HEAD;
        At += FRAME_HEAD + Length;
        if (Tag == FRAME_FAILURE) {
          // Handled ahead of the index test, since its index of 0 would otherwise collide with the
          // first image.
          Failure.assign(Payload, Length);
          continue;
        }
        // Guards the two vectors against an index out of range and keeps a repeated answer from
        // overwriting the first.
        if (Index >= Images.size() || Answered[Index]) {
          Garbled = true;
          continue;
        }
        WORKER_ANSWER& Answer = Answers[Index];
        if (Tag == FRAME_RESULT) {
          Answer.Result = Json::from_msgpack(Payload, Payload + Length);
        } else if (Tag == FRAME_RENDERED && Length > 1) {
          Answer.Admitted = Payload[0] == 'A';
          Answer.Rendered.assign(Payload + 1, Length - 1);
        } else if (Tag == FRAME_ERROR) {
          Answer.Error.assign(Payload, Length);
        } else if (Tag == FRAME_SKIPPED) {
          Answer.Skipped.assign(Payload, Length);
        } else {
          Garbled = true;
          continue;
        }
        Answered[Index] = true;
        // Reports how many answers have arrived, starting from 1. Workers finish in any order, so
        // the number says nothing about which image it was.
        if (Progress) Progress(++Done);
      }
      Worker.Pending.erase(0, At);
    }
  }
  bool Crashed = Garbled;
  for (const WORKER& Worker : Workers) {
    int Status = 0;
    // Collects each child, so none is left as a zombie. The pipes have all been closed by now, so
    // the wait covers just the end of the process.
    waitpid(Worker.Pid, &Status, 0);
    // A nonzero exit with a failure message is already explained and will be thrown with its own
    // words. Without one, or when the worker was killed by a signal, it counts as a crash.
    Crashed = Crashed || !WIFEXITED(Status) || (WEXITSTATUS(Status) != 0 && Failure.empty());
  }
  if (!Failure.empty()) throw std::runtime_error(Failure);
  for (size_t Index = 0; Index < Answers.size(); Index++) {
    const WORKER_ANSWER& Answer = Answers[Index];
    const bool Empty =
        Answer.Result.is_null() && Answer.Rendered.empty() && Answer.Error.empty() && Answer.Skipped.empty();
    // Either every image has a usable answer or the call throws: after a crash or a garbled frame
    // even the answers that arrived whole are withheld.
    if (!Answered[Index] || Empty || Crashed) {
      throw std::runtime_error("the boot checking " + Images[Index].File + " ended without an answer");
    }
  }
  return Answers;
}

// Prints from the report's members alone, so it works equally on a Json that a worker sent back.
// Optional members are tested with contains before they are read, as the const object demands.
void PrintCheckResult(const Json& Result, std::ostream& Out) {
  Out << Result["verdict"].get<std::string>() << "  " << Result["file"].get<std::string>() << "  ("
      << Result["status"].get<std::string>() << ")\n";
  Out << Wrapped("  why: " + Result["reason"].get<std::string>(), 7) << "\n";
  for (const Json& Signature : Result["signatures"]) {
    Out << "  signature " << Signature["index"].get<size_t>() << ": "
        << Signature["digestAlgorithm"].get<std::string>();
    if (Signature["signer"].contains("subject")) {
      Out << ", signer " << Signature["signer"]["subject"].get<std::string>() << "\n              issuer "
          << Signature["signer"]["issuer"].get<std::string>();
    }
    Out << "\n";
    if (Signature.contains("dbx")) Out << Wrapped("    dbx caught it: " + EntryDetail(Signature["dbx"]), 6) << "\n";
    if (Signature.contains("dbxNotApplied")) {
      Out << Wrapped("    dbx names its signer, revocation not applied: " + EntryDetail(Signature["dbxNotApplied"]), 6)
          << "\n";
    }
    if (Signature.contains("db")) Out << Wrapped("    db accepted it: " + EntryDetail(Signature["db"]), 6) << "\n";
    // Refusals are listed only when no db entry accepted the signature; after an acceptance the
    // entries that did not match explain nothing.
    if (!Signature.contains("db")) {
      for (const Json& Answer : Signature.value("dbRefusals", Json::array())) {
        std::string Line = "    db did not accept it: ";
        if (Answer.contains("entry")) Line += EntryDetail(Answer["entry"]) + ": ";
        Line += Answer["refusal"].get<std::string>() + " (" + Answer["why"].get<std::string>() + ")";
        Out << Wrapped(Line, 6) << "\n";
      }
    }
    if (Signature.contains("dbt")) {
      Out << Wrapped("    dbt accepted its time stamp of " + Signature["dbt"]["signingTime"].get<std::string>() + ": " +
                         EntryDetail(Signature["dbt"]["entry"]),
                     6)
          << "\n";
    }
  }
  for (const Json& Digest : Result["imageDigests"]) {
    const bool Listed = Digest.contains("inDbx") || Digest.contains("inDb");
    // SHA-256 is printed regardless, as the image's usual identification, and the other digests
    // only when a database lists them.
    if (!Listed && Digest["algorithm"] != "SHA-256") continue;
    Out << "  " << Digest["algorithm"].get<std::string>() << " " << Digest["digest"].get<std::string>() << "\n";
    if (Digest.contains("inDbx")) Out << Wrapped("    in dbx: " + EntryDetail(Digest["inDbx"]), 6) << "\n";
    if (Digest.contains("inDb")) Out << Wrapped("    in db: " + EntryDetail(Digest["inDb"]), 6) << "\n";
  }
  for (const Json& Record : Result["executionRecords"]) {
    Out << "  " << Record["actionWords"].get<std::string>();
    if (Record.contains("signatureList")) {
      Out << " (" << RecordedWords(Record["signatureList"]["type"].get<std::string>()) << " recorded)";
    }
    Out << "\n";
  }
  if (Result["verdict"] == "ADMIT" && Result.contains("signerStatistics")) {
    const Json& Statistics = Result["signerStatistics"];
    // A nonzero size for which no entry was found prints nothing.
    if (Statistics.contains("entry")) {
      Out << Wrapped("  the driver's signer statistics name db " + EntryDetail(Statistics["entry"]), 4) << "\n";
    } else if (Statistics["size"] == 0) {
      Out << "  the driver's signer statistics name no db entry (offset 0, size 0)\n";
    }
  }
}

// Indents one image's entry for its place inside the report. Line breaks within JSON strings are
// escaped by dump, so each newline seen here belongs to the layout. The first line gets no indent
// because ReportWithImages adds it.
std::string ImageEntryJson(const Json& Entry) {
  const std::string Dump = Entry.dump(2);
  std::string Text;
  Text.reserve(Dump.size() + Dump.size() / 8);
  for (const char C : Dump) {
    Text += C;
    if (C == '\n') Text += "    ";
  }
  return Text;
}

// Splices in entries that were already rendered, so their Json objects need not be kept or sent
// between processes. The result has the layout dump(2) would give if the images were members of
// Report.
std::string ReportWithImages(const Json& Report, const std::vector<std::string>& Entries) {
  Json Head = Report;
  // Assigning to a key that exists keeps its position in an ordered Json. The array is therefore
  // last only if Report had no "images" or already had it last, and the test on the ending below
  // enforces that.
  Head["images"] = Json::array();
  std::string Text = Head.dump(2);
  const std::string_view Empty = "\"images\": []\n}";
  if (!Text.ends_with(Empty)) throw std::logic_error("\"images\" is not the report's last member");
  // With no entries the empty array that dump wrote is already correct.
  if (Entries.empty()) return Text;
  Text.resize(Text.size() - 4);  // "[]\n}"
  Text += "[\n";
  for (size_t Index = 0; Index < Entries.size(); Index++) {
    Text += "    ";
    Text += Entries[Index];
    // A comma follows every entry except the last, since JSON allows no trailing one.
    Text += Index + 1 < Entries.size() ? ",\n" : "\n";
  }
  Text += "  ]\n}";
  return Text;
}

}  // namespace tool
