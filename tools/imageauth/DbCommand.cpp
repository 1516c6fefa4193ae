// imageauth db and imageauth cert: what a database or a certificate holds, its certificates
// read by the driver's own X.509 parser (the linked driver is started for its scratch arena).
#include <iostream>
#include <nlohmann/json.hpp>

#include "Guids.h"
#include "host/loader/LinkedDriver.h"
#include "tools/imageauth/CertificateText.h"
#include "tools/imageauth/Commands.h"
#include "tools/imageauth/DriverBoot.h"
#include "tools/imageauth/Names.h"
#include "tools/inputs/DatabaseInput.h"

namespace tool {

namespace {

struct READ_DATABASE {
  DATABASE_INPUT Input;
  std::vector<SIGNATURE_LIST> Lists;
};

bool IsCertificateDigestList(const EFI_GUID& Type) {
  return Type == EFI_CERT_X509_SHA256_GUID || Type == EFI_CERT_X509_SHA384_GUID || Type == EFI_CERT_X509_SHA512_GUID;
}

// The EFI_TIME after a certificate digest, as "YYYY-MM-DD HH:MM:SS".
std::string RevocationText(const std::vector<uint8_t>& Data, size_t DigestSize) {
  if (Data.size() < DigestSize + sizeof(EFI_TIME)) return "?";
  EFI_TIME Time;
  std::memcpy(&Time, Data.data() + DigestSize, sizeof(Time));
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%04u-%02u-%02u %02u:%02u:%02u", Time.Year, Time.Month, Time.Day, Time.Hour,
                Time.Minute, Time.Second);
  return Text;
}

// The rows of the driver's named-authority table that FindNamedAuthority recognises in this one
// list (the driver asks about the one list that holds a matching "db" entry).
std::vector<std::string> NamedAuthorities(const DATABASE_INPUT& Input, const SIGNATURE_LIST& List) {
  return host::linked::NamedAuthorities(std::span(Input.Lists.data() + List.Offset, List.ListSize));
}

std::string ListTypeText(const EFI_GUID& Type) {
  const char* Name = SignatureTypeName(Type);
  return Name != nullptr ? Name : "unknown type " + GuidText(Type);
}

nlohmann::ordered_json EntryJson(const SIGNATURE_LIST& List, const SIGNATURE_ENTRY& Entry, uint64_t Base) {
  nlohmann::ordered_json Json = {{"offset", Base + Entry.Offset}, {"owner", GuidText(Entry.Owner)}};
  if (List.Type == EFI_CERT_X509_GUID) {
    Json["certificate"] = CertificateJson(DescribeCertificate(Entry.Data));
  } else if (IsCertificateDigestList(List.Type)) {
    const size_t DigestSize = List.SignatureSize - 32;
    Json["tbsDigest"] = HexBytes(std::vector<uint8_t>(Entry.Data.begin(), Entry.Data.begin() + DigestSize));
    Json["revocationTime"] = RevocationText(Entry.Data, DigestSize);
  } else {
    Json["data"] = HexBytes(Entry.Data);
  }
  return Json;
}

void PrintEntry(const SIGNATURE_LIST& List, const SIGNATURE_ENTRY& Entry, size_t Index, uint64_t Base,
                std::ostream& Out) {
  Out << "    entry " << Index << " at offset " << Base + Entry.Offset << ", owner " << GuidText(Entry.Owner);
  if (List.Type == EFI_CERT_X509_GUID) {
    Out << "\n";
    PrintCertificate(DescribeCertificate(Entry.Data), "      ", Out);
  } else if (IsCertificateDigestList(List.Type)) {
    const size_t DigestSize = List.SignatureSize - 32;
    Out << "\n      TBSCertificate digest "
        << HexBytes(std::vector<uint8_t>(Entry.Data.begin(), Entry.Data.begin() + DigestSize)) << "\n"
        << "      revoked from " << RevocationText(Entry.Data, DigestSize) << "\n";
  } else {
    Out << ": " << HexBytes(Entry.Data) << "\n";
  }
}

}  // namespace

int RunDb(const DB_OPTIONS& Options, std::ostream& Out, std::ostream& Err) {
  std::vector<READ_DATABASE> Databases;
  try {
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
  DriverBoot Boot(Settings);
  nlohmann::ordered_json Json = nlohmann::ordered_json::array();
  for (const READ_DATABASE& Database : Databases) {
    const DATABASE_INPUT& Input = Database.Input;
    const uint64_t Base = Input.ListsOffset;
    nlohmann::ordered_json FileJson = {{"file", Input.File},
                                       {"format", DatabaseFormatName(Input.Format)},
                                       {"listsOffset", Base},
                                       {"listsSize", Input.Lists.size()}};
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
      FileJson["lists"].push_back(ListJson);
    }
    Json.push_back(FileJson);
  }
  if (Options.Json) {
    nlohmann::ordered_json Report = JsonReport("db");
    Report["files"] = Json;
    Out << Report.dump(2) << "\n";
  }
  return 0;
}

int RunCert(const CERT_OPTIONS& Options, std::ostream& Out, std::ostream& Err) {
  std::vector<std::pair<std::string, std::vector<std::vector<uint8_t>>>> Files;
  try {
    for (const std::string& File : Options.Files) Files.emplace_back(File, ReadCertificates(ReadInputFile(File), File));
  } catch (const InputError& Error) {
    Err << "imageauth: " << Error.what() << "\n";
    return 2;
  }
  BOOT_SETTINGS Settings;
  DriverBoot Boot(Settings);
  nlohmann::ordered_json Json = nlohmann::ordered_json::array();
  int Exit = 0;
  for (const auto& [File, Certificates] : Files) {
    for (size_t Index = 0; Index < Certificates.size(); Index++) {
      const CERTIFICATE_FACTS Facts = DescribeCertificate(Certificates[Index]);
      nlohmann::ordered_json Entry = {{"file", File}, {"index", Index}};
      Entry.update(CertificateJson(Facts));
      Json.push_back(Entry);
      if (!Facts.Parsed) Exit = 1;
      if (Options.Json) continue;
      Out << File;
      if (Certificates.size() > 1) Out << " (certificate " << Index << ")";
      Out << "\n";
      if (!Facts.Parsed) {
        Out << "  the driver's X.509 parser does not accept this certificate\n";
        continue;
      }
      Out << "  version      " << Facts.Version + 1 << "\n";
      Out << "  serial       " << Facts.Serial << "\n";
      Out << "  subject      " << Facts.Subject << "\n";
      Out << "  subject CN   " << Facts.SubjectCn << "\n";
      Out << "  issuer       " << Facts.Issuer << "\n";
      Out << "  issuer CN    " << Facts.IssuerCn << "\n";
      Out << "  not before   " << DateText(Facts.NotBefore) << " (" << Facts.NotBefore << ")\n";
      Out << "  not after    " << DateText(Facts.NotAfter) << " (" << Facts.NotAfter << ")\n";
      Out << "  key          " << Facts.KeyAlgorithm;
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
    }
  }
  if (Options.Json) {
    nlohmann::ordered_json Report = JsonReport("cert");
    Report["certificates"] = Json;
    Out << Report.dump(2) << "\n";
  }
  return Exit;
}

}  // namespace tool
