// imageauth db and imageauth cert: what a database or a certificate holds, its certificates
// read by the driver's own X.509 parser (the linked driver is started for its scratch arena).
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "Guids.h"
#include "host/loader/LinkedDriver.h"
#include "tools/imageauth/CertificateText.h"
#include "tools/imageauth/Commands.h"
#include "tools/imageauth/DriverBoot.h"
#include "tools/imageauth/Names.h"
#include "tools/inputs/DatabaseInput.h"

namespace tool {

namespace {

// Pairs one input with its split lists. The offsets inside Lists count from the start of
// Input.Lists, not from the start of the file, so Input.ListsOffset has to be added before one is
// shown to the user.
struct READ_DATABASE {
  DATABASE_INPUT Input;
  std::vector<SIGNATURE_LIST> Lists;
};

// Entries of these three types hold a digest followed by a time, not a certificate, so callers
// must cut the data in two instead of handing it to the parser.
bool IsCertificateDigestList(const EFI_GUID& Type) {
  return Type == EFI_CERT_X509_SHA256_GUID || Type == EFI_CERT_X509_SHA384_GUID || Type == EFI_CERT_X509_SHA512_GUID;
}

// The EFI_TIME after a certificate digest, as "YYYY-MM-DD HH:MM:SS".
std::string RevocationText(const std::vector<uint8_t>& Data, size_t DigestSize) {
  // Data starts after the owner GUID and must hold the digest and the 16 bytes of an EFI_TIME: 32
  // + 16 = 48 bytes for SHA-256. Shorter data gives "?" and is never read past its end.
  if (Data.size() < DigestSize + sizeof(EFI_TIME)) return "?";
  EFI_TIME Time;
  // Copied instead of cast, because a position inside a byte vector carries no alignment promise
  // for EFI_TIME.
  std::memcpy(&Time, Data.data() + DigestSize, sizeof(Time));
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%04u-%02u-%02u %02u:%02u:%02u", Time.Year, Time.Month, Time.Day, Time.Hour,
                Time.Minute, Time.Second);
  return Text;
}

// The rows of the driver's named-authority table that FindNamedAuthority recognises in this one
// list (the driver asks about the one list that holds a matching "db" entry).
std::vector<std::string> NamedAuthorities(const DATABASE_INPUT& Input, const SIGNATURE_LIST& List) {
  // The span runs over the whole list, its EFI_SIGNATURE_LIST header included, since ListSize
  // counts that header too. List must come from this same Input, or the offset points into
  // unrelated bytes.
  return host::linked::NamedAuthorities(std::span(Input.Lists.data() + List.Offset, List.ListSize));
}

// A type without a known name keeps its GUID in the text, so an unfamiliar list can still be
// identified in the report.
std::string ListTypeText(const EFI_GUID& Type) {
  const char* Name = SignatureTypeName(Type);
  return Name != nullptr ? Name : "unknown type " + GuidText(Type);
}

// The list type alone decides which keys follow offset and owner: a parsed certificate, a digest
// with its time, or the raw data in hex. Base turns the entry's offset into one within the file.
nlohmann::ordered_json EntryJson(const SIGNATURE_LIST& List, const SIGNATURE_ENTRY& Entry, uint64_t Base) {
  nlohmann::ordered_json Json = {{"offset", Base + Entry.Offset}, {"owner", GuidText(Entry.Owner)}};
  if (List.Type == EFI_CERT_X509_GUID) {
    Json["certificate"] = CertificateJson(DescribeCertificate(Entry.Data));
  } else if (IsCertificateDigestList(List.Type)) {
    // SignatureSize covers the 16-byte owner, the digest and the 16-byte EFI_TIME, so taking off
    // 32 leaves the digest: 64 gives 32 (SHA-256), 80 gives 48 (SHA-384), 96 gives 64 (SHA-512).
    const size_t DigestSize = List.SignatureSize - 32;
    Json["tbsDigest"] = HexBytes(std::vector<uint8_t>(Entry.Data.begin(), Entry.Data.begin() + DigestSize));
    Json["revocationTime"] = RevocationText(Entry.Data, DigestSize);
  } else {
    Json["data"] = HexBytes(Entry.Data);
  }
  return Json;
}

// Text twin of EntryJson, choosing by the same three cases; a new entry kind has to be added to
// both. The first line is left open here because each case ends it differently.
void PrintEntry(const SIGNATURE_LIST& List, const SIGNATURE_ENTRY& Entry, size_t Index, uint64_t Base,
                std::ostream& Out) {
  Out << "    entry " << Index << " at offset " << Base + Entry.Offset << ", owner " << GuidText(Entry.Owner);
  if (List.Type == EFI_CERT_X509_GUID) {
    Out << "\n";
    PrintCertificate(DescribeCertificate(Entry.Data), "      ", Out);
  } else if (IsCertificateDigestList(List.Type)) {
    // Same arithmetic as in EntryJson: what remains after the owner and the time is the digest,
    // and the time is read right behind it.
    const size_t DigestSize = List.SignatureSize - 32;
    Out << "\n      TBSCertificate digest "
        << HexBytes(std::vector<uint8_t>(Entry.Data.begin(), Entry.Data.begin() + DigestSize)) << "\n"
        << "      " << RevokedWords(RevocationText(Entry.Data, DigestSize)) << "\n";
  } else {
    Out << ": " << HexBytes(Entry.Data) << "\n";
  }
}

}  // namespace

// Works in two phases: every file is read and split first, then the driver is booted and the
// report is made. One bad file therefore ends the command with 2 before any report text is
// written.
int RunDb(const DB_OPTIONS& Options, std::ostream& Out, std::ostream& Err) {
  std::vector<READ_DATABASE> Databases;
  try {
    // Inside the try block because OwnerOption throws InputError for text that is not a GUID.
    const EFI_GUID Owner = OwnerOption(Options.Owner);
    for (const std::string& File : Options.Files) {
      READ_DATABASE Read;
      Read.Input = ReadDatabaseArgument(File, Owner);
      Read.Lists = SplitSignatureLists(Read.Input.Lists, File, Read.Input.ListsOffset);
      Databases.push_back(std::move(Read));
    }
  } catch (const InputError& Error) {
    Err << "imageauth: " << Error.what() << "\n";
    return 2;
  }

  BOOT_SETTINGS Settings;
  // Nothing below names Boot, yet it has to live until the loop ends: its constructor seeds the
  // linked library that NamedAuthorities and DescribeCertificate call into, and it owns the
  // platform behind those services.
  DriverBoot Boot(Settings);
  nlohmann::ordered_json Json = nlohmann::ordered_json::array();
  for (const READ_DATABASE& Database : Databases) {
    const DATABASE_INPUT& Input = Database.Input;
    const uint64_t Base = Input.ListsOffset;
    // Built in text mode as well, since the text output takes the named authorities from the JSON.
    // The ordered type keeps the keys in the order written here.
    nlohmann::ordered_json FileJson = {{"file", Input.File},
                                       {"format", DatabaseFormatName(Input.Format)},
                                       {"listsOffset", Base},
                                       {"listsSize", Input.Lists.size()}};
    // An efivarfs file starts with the variable's attributes, ahead of its data; the other formats
    // have no such value to report.
    if (Input.Format == DATABASE_FORMAT::Efivarfs) FileJson["attributes"] = Hex(Input.Attributes, 8);
    if (!Options.Json) {
      Out << Input.File << ": " << DatabaseFormatName(Input.Format);
      if (Input.Format == DATABASE_FORMAT::Efivarfs) Out << " (attributes " << Hex(Input.Attributes, 8) << ")";
      Out << ", " << Database.Lists.size() << (Database.Lists.size() == 1 ? " list" : " lists") << " in "
          << Input.Lists.size() << " bytes from offset " << Base << "\n";
    }
    FileJson["lists"] = nlohmann::ordered_json::array();
    for (size_t ListIndex = 0; ListIndex < Database.Lists.size(); ListIndex++) {
      const SIGNATURE_LIST& List = Database.Lists[ListIndex];
      // Offsets are shown relative to the file: with a ListsOffset of 4, the list at offset 0 is
      // reported at 4. The named authorities are looked up once here and reused for the text
      // below.
      nlohmann::ordered_json ListJson = {{"offset", Base + List.Offset},
                                         {"type", ListTypeText(List.Type)},
                                         {"typeGuid", GuidText(List.Type)},
                                         {"signatureListSize", List.ListSize},
                                         {"signatureHeaderSize", List.HeaderSize},
                                         {"signatureSize", List.SignatureSize},
                                         {"namedAuthorities", NamedAuthorities(Input, List)},
                                         {"entries", nlohmann::ordered_json::array()}};
      if (!Options.Json) {
        Out << "  list " << ListIndex << " at offset " << Base + List.Offset << ": " << ListTypeText(List.Type)
            << ", SignatureListSize " << List.ListSize << ", SignatureHeaderSize " << List.HeaderSize
            << ", SignatureSize " << List.SignatureSize << ", " << List.Entries.size()
            << (List.Entries.size() == 1 ? " entry" : " entries") << "\n";
        for (const auto& Name : ListJson["namedAuthorities"]) {
          Out << "    named authority the driver recognises: \"" << Name.get<std::string>() << "\"\n";
        }
      }
      for (size_t EntryIndex = 0; EntryIndex < List.Entries.size(); EntryIndex++) {
        ListJson["entries"].push_back(EntryJson(List, List.Entries[EntryIndex], Base));
        if (!Options.Json) PrintEntry(List, List.Entries[EntryIndex], EntryIndex, Base, Out);
      }
      // push_back copies ListJson, so its entries must be complete by now; anything added
      // afterwards would be lost from the report.
      FileJson["lists"].push_back(ListJson);
    }
    Json.push_back(FileJson);
  }
  // Written once after all files, so standard output carries a single JSON document rather than
  // one for each file.
  if (Options.Json) {
    nlohmann::ordered_json Report = JsonReport("db");
    Report["files"] = Json;
    Out << Report.dump(2) << "\n";
  }
  // A certificate the parser refuses does not change this result, unlike in RunCert, which returns
  // 1 for it.
  return 0;
}

namespace {

// One certificate to show: from a certificate file, or carried by signature Signature of an
// image (the PKCS#7 the driver handed the crypto service, in the order it carries them).
struct SHOWN_CERTIFICATE {
  std::string File;
  // Zero-based number of the signature within its image; empty for a certificate that came from a
  // certificate file. ExportName and the report tell the two sources apart by this.
  std::optional<size_t> Signature;
  // Zero-based position in the certificate file, or within one signature, where it starts again at
  // 0 for the next signature.
  size_t Index;
  std::vector<uint8_t> Der;
};

// The signatures the driver reads from an image's certificate table, in order: the ones it
// asks the crypto service about in one FileAuthentication request.
std::vector<std::vector<uint8_t>> ImageSignatures(DriverBoot& Boot, std::span<const uint8_t> Image) {
  (void)Boot.Authenticate(Image, Boot.PathFor(ORIGIN_CHOICE::Removable));
  // The request above is made only for its side effect, so its status is dropped. Authenticate
  // clears the recorder before it calls the driver, which is why the calls read here belong to
  // this image alone.
  std::vector<std::vector<uint8_t>> Signatures;
  for (const host::CryptoRecorder::SIGNATURE_CALL& Call : Boot.Crypto().SignatureCalls()) {
    // The recorder keeps calls of other operations too. Looking at one kind only keeps them from
    // adding signatures or changing the order.
    if (Call.Operation != CRYPTO_OP_DIGEST_ALGORITHM) continue;
    // The driver may ask about the same signature more than once, and the first call sets its
    // place: calls for A, B, A give A, B. Two byte-identical signatures in an image therefore
    // count as one.
    if (std::find(Signatures.begin(), Signatures.end(), Call.Signature) == Signatures.end()) {
      Signatures.push_back(Call.Signature);
    }
  }
  return Signatures;
}

// The certificates a PKCS#7 SignedData carries, as DER, in order.
std::vector<std::vector<uint8_t>> CarriedCertificates(const std::vector<uint8_t>& Signature) {
  std::vector<std::vector<uint8_t>> Certificates;
  // d2i_PKCS7 moves the pointer it is given past what it read, so it gets a copy and not the
  // vector's own pointer.
  const unsigned char* Cursor = Signature.data();
  PKCS7* Pkcs7 = d2i_PKCS7(nullptr, &Cursor, static_cast<long>(Signature.size()));
  // d.sign is one member of a union and has meaning only for the signed type, so the type is
  // tested before it is touched. Bytes that do not decode give a null Pkcs7 and an empty result.
  if (Pkcs7 != nullptr && PKCS7_type_is_signed(Pkcs7) && Pkcs7->d.sign != nullptr) {
    // This stack is null when the signature carries no certificates; sk_X509_num then returns -1
    // and the loop does not run.
    STACK_OF(X509)* Carried = Pkcs7->d.sign->cert;
    for (int Index = 0; Index < sk_X509_num(Carried); Index++) {
      // A null pointer makes i2d_X509 allocate the output buffer itself; ownership passes to this
      // loop, which copies the bytes and releases them with OPENSSL_free.
      unsigned char* Der = nullptr;
      const int Length = i2d_X509(sk_X509_value(Carried, Index), &Der);
      if (Length > 0) Certificates.emplace_back(Der, Der + Length);
      OPENSSL_free(Der);
    }
  }
  // Also frees the certificates in Carried, which is why only copied bytes leave this function. A
  // null Pkcs7 is accepted.
  PKCS7_free(Pkcs7);
  // A failed decode leaves entries in OpenSSL's error queue for this thread, where a later,
  // unrelated call could mistake them for its own.
  ERR_clear_error();
  return Certificates;
}

// A digest by the crypto service the boot holds (HashRanges over one range).
std::vector<uint8_t> ServiceDigest(DriverBoot& Boot, const EFI_GUID& Algorithm, size_t Size,
                                   std::span<const uint8_t> Bytes) {
  CRYPTO_SERVICE_PROTOCOL* Service = Boot.Crypto().Protocol();
  // HashRanges takes parallel arrays of starts and lengths. With a count of 1, the addresses of
  // these two locals serve as arrays of one element.
  const VOID* Start = Bytes.data();
  const UINTN Length = Bytes.size();
  // Large enough for any digest the service returns. Size has to be the length that belongs to
  // Algorithm, 20 for SHA-1 for example, as only that many bytes are handed back.
  UINT8 Digest[CRYPTO_HASH_OUTPUT_SIZE] = {};
  // A refusal by the service becomes an empty vector, which HexBytes turns into an empty string in
  // the report.
  if (Service->HashRanges(Service, &Algorithm, 1, &Start, &Length, Digest) != EFI_SUCCESS) return {};
  return std::vector<uint8_t>(Digest, Digest + Size);
}

// Certificate 1 of signature 0 in "/boot/a.efi" becomes "a.efi-sig0-cert1.der"; certificate 0 of
// the file "ca.pem" becomes "ca.pem-cert0.der". Folders of the input path are dropped, so the
// result stays directly in the export folder.
std::string ExportName(const SHOWN_CERTIFICATE& Shown) {
  std::string Name = std::filesystem::path(Shown.File).filename().string();
  if (Name.empty() || Name == "-") Name = "stdin";
  if (Shown.Signature) Name += "-sig" + std::to_string(*Shown.Signature);
  return Name + "-cert" + std::to_string(Shown.Index) + ".der";
}

}  // namespace

// Gathers certificates from all inputs into one list, then describes, exports and prints them in
// that order. Returns 0 when the driver's parser accepts each one, 1 when it refuses at least one,
// and 2 for unusable input or a failed export.
int RunCert(const CERT_OPTIONS& Options, std::ostream& Out, std::ostream& Err) {
  std::vector<std::pair<std::string, INPUT_BYTES>> Files;
  try {
    for (const std::string& File : Options.Files) Files.emplace_back(File, ReadInputFile(File));
    // Tested before the driver starts, so a mistyped folder is reported before any certificate is
    // processed.
    if (!Options.Export.empty() && !std::filesystem::is_directory(Options.Export)) {
      throw InputError(Options.Export, "not a folder (--export writes into an existing folder)");
    }
  } catch (const InputError& Error) {
    Err << "imageauth: " << Error.what() << "\n";
    return 2;
  }
  BOOT_SETTINGS Settings;
  DriverBoot Boot(Settings);
  std::vector<SHOWN_CERTIFICATE> Shown;
  try {
    for (const auto& [File, Bytes] : Files) {
      // An image is known by the "MZ" of its DOS header, not by its file name; the size test comes
      // first so that shorter input is not indexed. Everything else is treated as certificate
      // data.
      const bool Image = Bytes.size() >= 2 && Bytes[0] == 'M' && Bytes[1] == 'Z';
      if (!Image) {
        const std::vector<std::vector<uint8_t>> Certificates = ReadCertificates(Bytes, File);
        for (size_t Index = 0; Index < Certificates.size(); Index++) {
          Shown.push_back({File, std::nullopt, Index, Certificates[Index]});
        }
        continue;
      }
      CheckPeImage(Bytes, File);
      const std::vector<std::vector<uint8_t>> Signatures = ImageSignatures(Boot, Bytes);
      // One unsigned image ends the whole command with 2, and since printing has not begun,
      // certificates already gathered from earlier files are not shown either.
      if (Signatures.empty()) throw InputError(File, "the driver reads no signature in this image");
      // A signature that cannot be decoded adds no certificates but keeps its number: if the
      // second of three fails, the report shows signatures 0 and 2.
      for (size_t Signature = 0; Signature < Signatures.size(); Signature++) {
        const std::vector<std::vector<uint8_t>> Carried = CarriedCertificates(Signatures[Signature]);
        for (size_t Index = 0; Index < Carried.size(); Index++) {
          Shown.push_back({File, Signature, Index, Carried[Index]});
        }
      }
    }
  } catch (const InputError& Error) {
    Err << "imageauth: " << Error.what() << "\n";
    return 2;
  }
  nlohmann::ordered_json Json = nlohmann::ordered_json::array();
  int Exit = 0;
  std::map<std::string, size_t> PerFile;
  // Counted ahead of the printing loop, because the first certificate of a file already needs to
  // know whether others follow to be labelled with its index.
  for (const SHOWN_CERTIFICATE& Certificate : Shown) PerFile[Certificate.File]++;
  for (const SHOWN_CERTIFICATE& Certificate : Shown) {
    const CERTIFICATE_FACTS Facts = DescribeCertificate(Certificate.Der);
    nlohmann::ordered_json Entry = {{"file", Certificate.File}};
    if (Certificate.Signature) Entry["signature"] = *Certificate.Signature;
    Entry["index"] = Certificate.Index;
    Entry.update(CertificateJson(Facts));
    // Fingerprints over the whole DER; TBSCertificate digests (what EFI_CERT_X509_SHA* "dbx"
    // entries hold) over the TBSCertificate the driver's parser found.
    nlohmann::ordered_json Fingerprints = {
        {"sha1", HexBytes(ServiceDigest(Boot, EFI_HASH_ALGORITHM_SHA1_GUID, 20, Certificate.Der))},
        {"sha256", HexBytes(ServiceDigest(Boot, EFI_HASH_ALGORITHM_SHA256_GUID, 32, Certificate.Der))}};
    Entry["fingerprints"] = Fingerprints;
    // Only an accepted certificate has a TBSCertificate located by the parser; the fingerprints
    // above need just the raw bytes and are made either way.
    if (Facts.Parsed) {
      Entry["tbsDigests"] = {{"sha256", HexBytes(ServiceDigest(Boot, EFI_HASH_ALGORITHM_SHA256_GUID, 32, Facts.Tbs))},
                             {"sha384", HexBytes(ServiceDigest(Boot, EFI_HASH_ALGORITHM_SHA384_GUID, 48, Facts.Tbs))},
                             {"sha512", HexBytes(ServiceDigest(Boot, EFI_HASH_ALGORITHM_SHA512_GUID, 64, Facts.Tbs))}};
    }
    if (!Options.Export.empty()) {
      const std::string Path = (std::filesystem::path(Options.Export) / ExportName(Certificate)).string();
      std::ofstream File(Path, std::ios::binary | std::ios::trunc);
      File.write(reinterpret_cast<const char*>(Certificate.Der.data()),
                 static_cast<std::streamsize>(Certificate.Der.size()));
      File.close();
      // One test covers opening, writing and closing, as a failure in any of them stays set in the
      // stream. It must follow close, which flushes the last buffered bytes.
      if (!File) {
        Err << "imageauth: " << Path << ": cannot be written\n";
        return 2;
      }
      Entry["exported"] = Path;
    }
    Json.push_back(Entry);
    // A refused certificate marks the result but does not stop the loop, so the remaining ones are
    // still reported.
    if (!Facts.Parsed) Exit = 1;
    if (Options.Json) continue;
    Out << Certificate.File;
    if (Certificate.Signature) {
      Out << " (signature " << *Certificate.Signature << ", certificate " << Certificate.Index << ")";
    } else if (PerFile[Certificate.File] > 1) {
      Out << " (certificate " << Certificate.Index << ")";
    }
    Out << "\n";
    if (Entry.contains("exported")) Out << "  written to   " << Entry["exported"].get<std::string>() << "\n";
    // Without parsed fields only the fingerprints can be shown. Leaving here also keeps the lines
    // below from reading "tbsDigests", which this entry does not have.
    if (!Facts.Parsed) {
      Out << "  the driver's X.509 parser does not accept this certificate\n";
      Out << "  SHA-1 fingerprint    " << Fingerprints["sha1"].get<std::string>() << "\n";
      Out << "  SHA-256 fingerprint  " << Fingerprints["sha256"].get<std::string>() << "\n";
      continue;
    }
    // X.509 encodes the version counting from zero, so a stored 2 is printed as 3.
    Out << "  version      " << Facts.Version + 1 << "\n";
    Out << "  serial       " << Facts.Serial << "\n";
    Out << "  subject      " << Facts.Subject << "\n";
    Out << "  subject CN   " << Facts.SubjectCn << "\n";
    Out << "  issuer       " << Facts.Issuer << "\n";
    Out << "  issuer CN    " << Facts.IssuerCn << "\n";
    Out << "  not before   " << DateText(Facts.NotBefore) << " (" << Facts.NotBefore << ")\n";
    Out << "  not after    " << DateText(Facts.NotAfter) << " (" << Facts.NotAfter << ")\n";
    Out << "  key          " << Facts.KeyAlgorithm;
    // Zero means there is no modulus size to show, so the algorithm name stands alone.
    if (Facts.ModulusBits != 0) Out << ", modulus " << Facts.ModulusBits << " bits";
    Out << "\n";
    Out << "  key usage    " << (Facts.HasKeyUsage ? KeyUsageText(Facts.KeyUsage) : "absent") << "\n";
    Out << "  basic constraints ";
    if (!Facts.HasBasicConstraints) {
      Out << "absent\n";
    } else {
      Out << (Facts.IsCa ? "CA" : "not a CA");
      if (Facts.HasPathLength) Out << ", path length " << Facts.PathLength;
      Out << "\n";
    }
    Out << "  SHA-1 fingerprint    " << Fingerprints["sha1"].get<std::string>() << "\n";
    Out << "  SHA-256 fingerprint  " << Fingerprints["sha256"].get<std::string>() << "\n";
    Out << "  TBSCertificate SHA-256  " << Entry["tbsDigests"]["sha256"].get<std::string>() << "\n";
    Out << "  TBSCertificate SHA-384  " << Entry["tbsDigests"]["sha384"].get<std::string>() << "\n";
    Out << "  TBSCertificate SHA-512  " << Entry["tbsDigests"]["sha512"].get<std::string>() << "\n";
  }
  if (Options.Json) {
    nlohmann::ordered_json Report = JsonReport("cert");
    Report["certificates"] = Json;
    Out << Report.dump(2) << "\n";
  }
  return Exit;
}

}  // namespace tool
