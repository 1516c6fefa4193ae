// Readers of what users hand the tool as a signature database, an image or a machine's
// variables: raw signature lists, authenticated updates (.auth), efivarfs files, PEM or DER
// certificates and "sha256:HEX" digests, told apart by their content.
// Every reader is a plain function over bytes; anything it cannot read throws InputError
// naming the file, the byte offset where one exists, and what is wrong. Nothing is read past
// the given bytes. The path "-" names standard input.
// Caveats: certificates are decoded, not judged (no chain, no dates); a list of a type this
// reader does not know is kept as it is, since the driver passes over such lists itself.
#pragma once

#include <cstdint>
#include <memory>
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
  // "FILE: offset N: WHAT", for a fault at a byte offset of the input.
  InputError(std::string File, uint64_t Offset, std::string What);
  // "FILE: WHAT", for a fault of the input as a whole (missing, unreadable, empty, too big) or
  // of an argument that has no bytes (an option's value).
  InputError(std::string File, std::string What);
  std::string File;
  std::optional<uint64_t> Offset;
  std::string What;
};

// The largest input the driver can take: PE/COFF offsets and variable sizes are 32-bit.
constexpr uint64_t MAX_INPUT_SIZE = 0xFFFFFFFF;

// A file's bytes, held in memory that was never cleared (a zero fill would only be
// overwritten); copies share the bytes. Converts to a span wherever bytes are read.
class INPUT_BYTES {
 public:
  INPUT_BYTES() = default;
  INPUT_BYTES(std::shared_ptr<uint8_t[]> Data, size_t Size) : data_(std::move(Data)), size_(Size) {}
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_.get(); }
  const uint8_t* end() const { return data_.get() + size_; }
  uint8_t operator[](size_t Index) const { return data_[Index]; }
  operator std::span<const uint8_t>() const { return {data_.get(), size_}; }

 private:
  std::shared_ptr<uint8_t[]> data_;
  size_t size_ = 0;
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

// Update appended to Current as firmware appends to an image-security database: every list of
// Update in order, less the EFI_SIGNATURE_DATA (owner and data) a list of the same type and
// SignatureSize already holds in Current or earlier in Update; a list left without entries is
// not added. Both must be well-formed lists (InputError otherwise, naming File).
struct APPENDED_LISTS {
  std::vector<uint8_t> Lists;
  size_t Added = 0;           // entries added
  size_t AlreadyPresent = 0;  // entries of Update left out
};
APPENDED_LISTS AppendSignatureLists(std::span<const uint8_t> Current, std::span<const uint8_t> Update,
                                    const std::string& File);

// A database file's content, its format told from the bytes. A certificate becomes one
// EFI_CERT_X509_GUID list per certificate, each entry owned by Owner.
DATABASE_INPUT ReadDatabase(std::span<const uint8_t> Bytes, const std::string& File, const EFI_GUID& Owner);
// Whether Bytes are one whole DER X.509 certificate, as d2i_X509 decides it (without decoding
// its public key).
bool IsDerCertificate(std::span<const uint8_t> Bytes);
// "sha256:HEX" (or sha384:, sha512:) as one digest list owned by Owner; otherwise the file.
DATABASE_INPUT ReadDatabaseArgument(const std::string& Argument, const EFI_GUID& Owner);

// A file's bytes ("-": standard input, read once); a missing, unreadable or directory path, or
// a file larger than MAX_INPUT_SIZE, throws InputError (an unreadable one with the system's
// reason). A regular file is sized once and read into a buffer of that size: if it shrinks
// while it is read, InputError says so; what it gains meanwhile is not read.
INPUT_BYTES ReadInputFile(const std::string& Path);
// The same for an image, checked as CheckPeImage does; the first bytes are checked (with the
// file's size) before the rest is read, so a large file that is no image is refused unread.
INPUT_BYTES ReadImageFile(const std::string& Path);
// The reader under both: Head (may be null) sees the first bytes (up to 4 KiB; all of them for
// a file whose size is not known before it is read) and the file's size, and throws to refuse
// the file before the rest is read.
using HEAD_CHECK = void (*)(std::span<const uint8_t> Head, uint64_t FileSize, const std::string& File);
INPUT_BYTES ReadFileBytes(const std::string& Path, HEAD_CHECK Head);
// Where the reader puts a regular file of HUGE_PAGE_SIZE bytes or more (outside
// AddressSanitizer builds): a mapping of HugePageMappingLength(Size) bytes at Mapped, of which
// it keeps the span of whole 2 MiB pages from the first 2 MiB boundary that holds Size bytes.
constexpr size_t HUGE_PAGE_SIZE = size_t{2} << 20;
struct HUGE_PAGE_SPAN {
  uintptr_t Start;
  size_t Length;
};
size_t HugePageMappingLength(size_t Size);
HUGE_PAGE_SPAN HugePageSpan(uintptr_t Mapped, size_t Size);

// Throws InputError unless Bytes start like a PE/COFF image: a DOS header with "MZ", e_lfanew
// inside the file and the "PE\0\0" signature there. FileSize is the whole file's size when
// Bytes are only its first bytes.
void CheckPeImage(std::span<const uint8_t> Bytes, const std::string& File);
void CheckPeHeader(std::span<const uint8_t> Bytes, uint64_t FileSize, const std::string& File);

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
