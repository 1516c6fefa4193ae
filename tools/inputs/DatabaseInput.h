// Readers of what users hand the tool as a signature database, an image or a machine's
// variables: raw signature lists, authenticated updates (.auth), efivarfs files, PEM or DER
// certificates and "sha256:HEX" digests, told apart by their content.
// Every reader is a plain function over bytes; anything it cannot read throws InputError
// naming the file, the byte offset and what is wrong. Nothing is read past the given bytes.
// Caveats: certificates are decoded, not judged (no chain, no dates); a list of a type this
// reader does not know is kept as it is, since the driver passes over such lists itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "ImageAuthentication.h"
#include "Uefi.h"

namespace tool {

class InputError : public std::runtime_error {
 public:
  InputError(std::string File, uint64_t Offset, std::string What);
  std::string File;
  uint64_t Offset;
  std::string What;
};

enum class DATABASE_FORMAT { SignatureLists, AuthenticatedUpdate, Efivarfs, Certificate, Digest };
const char* DatabaseFormatName(DATABASE_FORMAT Format);

struct SIGNATURE_ENTRY {
  uint64_t Offset;  // of the EFI_SIGNATURE_DATA, from the start of the lists
  EFI_GUID Owner;
  std::vector<uint8_t> Data;
};

struct SIGNATURE_LIST {
  uint64_t Offset;  // from the start of the lists
  EFI_GUID Type;
  uint32_t ListSize;
  uint32_t HeaderSize;
  uint32_t SignatureSize;
  std::vector<SIGNATURE_ENTRY> Entries;
};

struct DATABASE_INPUT {
  std::string File;  // the path, or the argument for a digest
  DATABASE_FORMAT Format = DATABASE_FORMAT::SignatureLists;
  std::vector<uint8_t> Lists;  // the signature lists as the variable holds them
  uint64_t ListsOffset = 0;    // where the lists start in the file
  uint32_t Attributes = 0;     // an efivarfs file's attributes
  EFI_TIME TimeStamp{};        // an authenticated update's time stamp
};

// The type's name ("EFI_CERT_SHA256_GUID"), or null for a type this reader does not know.
const char* SignatureTypeName(const EFI_GUID& Type);
// The SignatureSize every list of Type has, 0 when it varies (X.509) or the type is unknown.
uint32_t ExpectedSignatureSize(const EFI_GUID& Type);

// The lists back to back; offsets in errors are BaseOffset + the offset in Lists.
std::vector<SIGNATURE_LIST> SplitSignatureLists(std::span<const uint8_t> Lists, const std::string& File,
                                                uint64_t BaseOffset = 0);

// A database file's content, its format told from the bytes. A certificate becomes one
// EFI_CERT_X509_GUID list per certificate, each entry owned by Owner.
DATABASE_INPUT ReadDatabase(std::span<const uint8_t> Bytes, const std::string& File, const EFI_GUID& Owner);
// "sha256:HEX" (or sha384:, sha512:) as one digest list owned by Owner; otherwise the file.
DATABASE_INPUT ReadDatabaseArgument(const std::string& Argument, const EFI_GUID& Owner);

// A regular file's bytes; a missing, unreadable or non-regular file throws InputError.
std::vector<uint8_t> ReadInputFile(const std::string& Path);

// Throws InputError unless Bytes start like a PE/COFF image: a DOS header with "MZ", e_lfanew
// inside the file and the "PE\0\0" signature there.
void CheckPeImage(std::span<const uint8_t> Bytes, const std::string& File);

// Registry format, with or without braces; std::nullopt when the text is not a GUID.
std::optional<EFI_GUID> ParseGuid(const std::string& Text);

struct EFIVARS_VARIABLE {
  uint32_t Attributes;
  std::vector<uint8_t> Data;
};
// The Secure Boot variables of an efivarfs folder (/sys/firmware/efi/efivars or a copy).
struct EFIVARS {
  std::optional<DATABASE_INPUT> Db, Dbx, Dbt;
  std::optional<EFIVARS_VARIABLE> SecureBoot, AuditMode, SetupMode;
};
// Throws InputError for a folder that is missing or holds none of db, dbx, dbt, SecureBoot and
// AuditMode, and for a variable file that is not an efivarfs file.
EFIVARS ReadEfivarsDirectory(const std::string& Directory);

// DER certificates of a PEM or DER file (one for DER); throws InputError for anything else.
std::vector<std::vector<uint8_t>> ReadCertificates(std::span<const uint8_t> Bytes, const std::string& File);

}  // namespace tool
