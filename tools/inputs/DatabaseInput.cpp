// Implementation notes
// - Formats are told apart in this order: PEM text, an authenticated update (a WIN_CERTIFICATE
//   of type EFI_GUID and revision 2.0 carrying PKCS#7 at byte 16), one DER certificate that
//   fills the file, raw lists (the first 16 bytes a known list type), an efivarfs file (an
//   attribute word of known bits, then nothing or a known list type).
// - A file too short for the list header whose bytes begin a known list type is reported as a
//   cut list, so a truncated ESL is never called "not a database".
// - Every length is tested by subtraction against the bytes left (Remaining = Size - Offset),
//   never by adding to an offset, so no 32-bit size field can wrap a test.
// - Lists are checked for shape only (sizes that add up, entries the size their type has);
//   what an entry means is the driver's business.
#include "tools/inputs/DatabaseInput.h"

#include <fcntl.h>
#include <openssl/asn1t.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cctype>
#include <cstring>
#include <filesystem>

#include "Guids.h"

namespace tool {

namespace {

// The list header is a 16-byte type GUID and three 32-bit sizes, 28 bytes together. The error
// texts below spell that 28 out, so they have to agree with this value.
constexpr uint64_t LIST_HEADER_SIZE = sizeof(EFI_SIGNATURE_LIST);
constexpr uint64_t OWNER_SIZE = sizeof(EFI_GUID);
constexpr uint64_t AUTH_TIME_SIZE = sizeof(EFI_TIME);
constexpr uint64_t AUTH_HEADER_SIZE = 24;  // WIN_CERTIFICATE_UEFI_GUID up to CertData
// A leading word with any bit outside this mask rules a file out as an efivarfs file.
constexpr uint32_t EFIVARFS_KNOWN_ATTRIBUTES = 0x7F;
constexpr uint64_t EFIVARFS_ATTRIBUTES_SIZE = 4;

// SignatureSize counts the 16-byte owner together with the data, as the field of the same name in
// a list header does, so the two can be compared directly.
struct TYPE_ROW {
  const EFI_GUID* Type;
  const char* Name;
  uint32_t SignatureSize;  // 0: varies
};

// One table serves three purposes: recognising a file by its first GUID, naming types in messages
// and fixing entry sizes. A SHA-256 entry is 16 + 32 = 48 bytes. A new row therefore also makes
// WalkLists refuse lists of that type with another entry size, unless the size is given as 0.
// EFI_CERT_EXTERNAL_MANAGEMENT_GUID has no row and is tested separately by KnownTypeAt and
// SignatureTypeName.
constexpr TYPE_ROW TYPES[] = {
    {&EFI_CERT_SHA1_GUID, "EFI_CERT_SHA1_GUID", 16 + 20},
    {&EFI_CERT_SHA224_GUID, "EFI_CERT_SHA224_GUID", 16 + 28},
    {&EFI_CERT_SHA256_GUID, "EFI_CERT_SHA256_GUID", 16 + 32},
    {&EFI_CERT_SHA384_GUID, "EFI_CERT_SHA384_GUID", 16 + 48},
    {&EFI_CERT_SHA512_GUID, "EFI_CERT_SHA512_GUID", 16 + 64},
    {&EFI_CERT_RSA2048_GUID, "EFI_CERT_RSA2048_GUID", OWNER_SIZE + EFI_CERT_RSA2048_SIZE},
    {&EFI_CERT_RSA2048_SHA256_GUID, "EFI_CERT_RSA2048_SHA256_GUID", 16 + 256},
    {&EFI_CERT_RSA2048_SHA1_GUID, "EFI_CERT_RSA2048_SHA1_GUID", 16 + 256},
    {&EFI_CERT_X509_GUID, "EFI_CERT_X509_GUID", 0},
    {&EFI_CERT_X509_SHA256_GUID, "EFI_CERT_X509_SHA256_GUID", OWNER_SIZE + sizeof(EFI_CERT_X509_SHA256)},
    {&EFI_CERT_X509_SHA384_GUID, "EFI_CERT_X509_SHA384_GUID", OWNER_SIZE + sizeof(EFI_CERT_X509_SHA384)},
    {&EFI_CERT_X509_SHA512_GUID, "EFI_CERT_X509_SHA512_GUID", OWNER_SIZE + sizeof(EFI_CERT_X509_SHA512)},
};

// The result points into the static table, so it stays valid and must not be freed; an unknown
// type gives null.
const TYPE_ROW* FindType(const EFI_GUID& Type) {
  for (const TYPE_ROW& Row : TYPES) {
    if (std::memcmp(Row.Type, &Type, sizeof(EFI_GUID)) == 0) return &Row;
  }
  return nullptr;
}

// Reads little-endian without a bounds test: the caller must have made sure that Offset + 2 bytes
// exist. The bytes 00 02 give 0x0200.
uint16_t U16(std::span<const uint8_t> Bytes, uint64_t Offset) {
  return static_cast<uint16_t>(Bytes[Offset] | Bytes[Offset + 1] << 8);
}

uint32_t U32(std::span<const uint8_t> Bytes, uint64_t Offset) {
  // Each byte is widened to uint32_t before its shift. Left as a promoted int, a top byte of 0x80
  // or more shifted by 24 would run into the sign bit.
  return static_cast<uint32_t>(Bytes[Offset]) | static_cast<uint32_t>(Bytes[Offset + 1]) << 8 |
         static_cast<uint32_t>(Bytes[Offset + 2]) << 16 | static_cast<uint32_t>(Bytes[Offset + 3]) << 24;
}

EFI_GUID GuidAt(std::span<const uint8_t> Bytes, uint64_t Offset) {
  // Copied rather than read through a cast pointer, because a GUID inside a file may start at any
  // address, aligned or not. The caller guarantees 16 bytes at Offset.
  EFI_GUID Guid;
  std::memcpy(&Guid, Bytes.data() + Offset, sizeof(Guid));
  return Guid;
}

bool KnownTypeAt(std::span<const uint8_t> Bytes, uint64_t Offset) {
  // Offset is compared with the size first, so the subtraction cannot wrap, and both tests stand
  // before GuidAt, which checks nothing itself.
  return Offset <= Bytes.size() && Bytes.size() - Offset >= sizeof(EFI_GUID) &&
         (FindType(GuidAt(Bytes, Offset)) != nullptr ||
          std::memcmp(Bytes.data() + Offset, &EFI_CERT_EXTERNAL_MANAGEMENT_GUID, sizeof(EFI_GUID)) == 0);
}

// The bytes from Offset on are the first bytes of some known list type's GUID.
bool BeginsKnownType(std::span<const uint8_t> Bytes, uint64_t Offset) {
  // Offset must not exceed the size, or this wraps. The callers pass 0, or 4 after testing for at
  // least 4 bytes.
  const uint64_t Left = Bytes.size() - Offset;
  // With nothing left, a comparison of zero bytes would match the first row; with 16 bytes or more
  // the whole GUID is there and KnownTypeAt decides.
  if (Left == 0 || Left >= sizeof(EFI_GUID)) return false;
  for (const TYPE_ROW& Row : TYPES) {
    if (std::memcmp(Row.Type, Bytes.data() + Offset, Left) == 0) return true;
  }
  return false;
}

// Takes 64 bits so that byte counts of a whole buffer print in full beside the 32-bit header
// fields.
std::string U32Text(uint64_t Value) { return std::to_string(Value); }

std::string TypeText(const EFI_GUID& Type) {
  const char* Name = SignatureTypeName(Type);
  if (Name != nullptr) return Name;
  // The text form of a GUID is 36 characters, 37 with the terminator, so it fits.
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Type.Data1, Type.Data2,
                Type.Data3, Type.Data4[0], Type.Data4[1], Type.Data4[2], Type.Data4[3], Type.Data4[4], Type.Data4[5],
                Type.Data4[6], Type.Data4[7]);
  return std::string("type {") + Text + "}";
}

// One EFI_CERT_X509_GUID list of one entry.
void AppendCertificateList(std::vector<uint8_t>& Lists, std::span<const uint8_t> Der, const EFI_GUID& Owner) {
  // Both sizes are derived from the certificate: 1000 bytes of DER give a SignatureSize of 16 +
  // 1000 = 1016 and a SignatureListSize of 28 + 1016 = 1044. They have to match the bytes appended
  // below, because WalkLists finds the next list from them.
  const uint32_t SignatureSize = static_cast<uint32_t>(OWNER_SIZE + Der.size());
  const uint32_t ListSize = static_cast<uint32_t>(LIST_HEADER_SIZE + SignatureSize);
  EFI_SIGNATURE_LIST Header{EFI_CERT_X509_GUID, ListSize, 0, SignatureSize};
  const auto* Raw = reinterpret_cast<const uint8_t*>(&Header);
  Lists.insert(Lists.end(), Raw, Raw + sizeof(Header));
  const auto* OwnerBytes = reinterpret_cast<const uint8_t*>(&Owner);
  Lists.insert(Lists.end(), OwnerBytes, OwnerBytes + sizeof(Owner));
  Lists.insert(Lists.end(), Der.begin(), Der.end());
}

// OpenSSL's templates of an X.509 Certificate, with the SubjectPublicKeyInfo read as its two
// fields (AlgorithmIdentifier, BIT STRING) instead of a key. d2i_X509 does not refuse a key it
// cannot decode (a key is decoded for later use, and its failure is dropped), so these accept
// exactly what d2i_X509 accepts, without OpenSSL 3's key decoding: its provider look-ups cost
// more than the rest of the certificate, and their first use sets up every decoder.
struct KEY_FIELDS {
  X509_ALGOR* Algorithm;
  ASN1_BIT_STRING* Key;
};
// The fields are pointers because OpenSSL's template code allocates each part and stores it here;
// an optional part that is absent stays null. A member's type and its line in the ASN1_SEQUENCE
// template below must be changed together, and the order of the template lines is the order in
// which the DER is read.
struct TBS_FIELDS {
  ASN1_INTEGER* Version;
  ASN1_INTEGER* Serial;
  X509_ALGOR* Signature;
  X509_NAME* Issuer;
  X509_VAL* Validity;
  X509_NAME* Subject;
  KEY_FIELDS* Key;
  ASN1_BIT_STRING* IssuerUid;
  ASN1_BIT_STRING* SubjectUid;
  STACK_OF(X509_EXTENSION) * Extensions;
};
struct CERTIFICATE_FIELDS {
  TBS_FIELDS* Tbs;
  X509_ALGOR* Algorithm;
  ASN1_BIT_STRING* Signature;
};

// clang-format off
ASN1_SEQUENCE(KEY_FIELDS) = {
  ASN1_SIMPLE(KEY_FIELDS, Algorithm, X509_ALGOR),
  ASN1_SIMPLE(KEY_FIELDS, Key, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(KEY_FIELDS)

ASN1_SEQUENCE(TBS_FIELDS) = {
  ASN1_EXP_OPT(TBS_FIELDS, Version, ASN1_INTEGER, 0),
  ASN1_SIMPLE(TBS_FIELDS, Serial, ASN1_INTEGER),
  ASN1_SIMPLE(TBS_FIELDS, Signature, X509_ALGOR),
  ASN1_SIMPLE(TBS_FIELDS, Issuer, X509_NAME),
  ASN1_SIMPLE(TBS_FIELDS, Validity, X509_VAL),
  ASN1_SIMPLE(TBS_FIELDS, Subject, X509_NAME),
  ASN1_SIMPLE(TBS_FIELDS, Key, KEY_FIELDS),
  ASN1_IMP_OPT(TBS_FIELDS, IssuerUid, ASN1_BIT_STRING, 1),
  ASN1_IMP_OPT(TBS_FIELDS, SubjectUid, ASN1_BIT_STRING, 2),
  ASN1_EXP_SEQUENCE_OF_OPT(TBS_FIELDS, Extensions, X509_EXTENSION, 3),
} ASN1_SEQUENCE_END(TBS_FIELDS)

ASN1_SEQUENCE(CERTIFICATE_FIELDS) = {
  ASN1_SIMPLE(CERTIFICATE_FIELDS, Tbs, TBS_FIELDS),
  ASN1_SIMPLE(CERTIFICATE_FIELDS, Algorithm, X509_ALGOR),
  ASN1_SIMPLE(CERTIFICATE_FIELDS, Signature, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(CERTIFICATE_FIELDS)
    // clang-format on

    bool StartsWithPem(std::span<const uint8_t> Bytes) {
  uint64_t Offset = 0;
  while (Offset < Bytes.size() && std::isspace(Bytes[Offset])) Offset++;
  // The leading white space skipped above is also skipped by ReadPem, so both agree on where the
  // first block starts. sizeof counts the terminating zero, hence the "- 1" that leaves 11
  // characters to compare.
  static constexpr char BEGIN[] = "-----BEGIN ";
  return Bytes.size() - Offset >= sizeof(BEGIN) - 1 &&
         std::memcmp(Bytes.data() + Offset, BEGIN, sizeof(BEGIN) - 1) == 0;
}

// Every "-----BEGIN CERTIFICATE-----" block, decoded; anything but white space outside the
// blocks, another kind of block, or a block that does not decode to one certificate throws.
std::vector<std::vector<uint8_t>> ReadPem(std::span<const uint8_t> Bytes, const std::string& File) {
  static constexpr char BEGIN[] = "-----BEGIN ";
  static constexpr char END[] = "-----END ";
  std::vector<std::vector<uint8_t>> Certificates;
  // A view of the caller's bytes, not a copy; offsets in it are file offsets and go into the
  // errors as they are.
  const std::string_view Text(reinterpret_cast<const char*>(Bytes.data()), Bytes.size());
  size_t Offset = 0;
  while (true) {
    while (Offset < Text.size() && std::isspace(static_cast<unsigned char>(Text[Offset]))) Offset++;
    if (Offset == Text.size()) break;
    if (Text.compare(Offset, sizeof(BEGIN) - 1, BEGIN) != 0) {
      throw InputError(File, Offset, "text outside a PEM block");
    }
    const size_t EndMarker = Text.find(END, Offset);
    // The block ends after the newline that closes its END line. When the file stops right after
    // the marker there is no newline, and the block runs to the end of the text.
    const size_t LineEnd = EndMarker == std::string_view::npos ? EndMarker : Text.find('\n', EndMarker);
    if (EndMarker == std::string_view::npos) {
      throw InputError(File, Offset, "PEM block without its END line");
    }
    const size_t BlockEnd = LineEnd == std::string_view::npos ? Text.size() : LineEnd + 1;
    // The BIO reads the caller's memory in place and is given one block only, so a damaged block
    // fails by itself instead of PEM_read_bio going on to a later one.
    BIO* Bio = BIO_new_mem_buf(Text.data() + Offset, static_cast<int>(BlockEnd - Offset));
    char* Name = nullptr;
    char* Header = nullptr;
    unsigned char* Data = nullptr;
    long Length = 0;
    const int Read = Bio != nullptr ? PEM_read_bio(Bio, &Name, &Header, &Data, &Length) : 0;
    BIO_free(Bio);
    // Name and data are copied into C++ objects before OpenSSL's buffers are freed, and the errors
    // are thrown only after that, so a refused block leaks nothing. After a failed read the
    // pointers are still null, which OPENSSL_free accepts.
    const std::string BlockName = Read == 1 ? Name : "";
    std::vector<uint8_t> Der;
    if (Read == 1) Der.assign(Data, Data + Length);
    OPENSSL_free(Name);
    OPENSSL_free(Header);
    OPENSSL_free(Data);
    if (Read != 1) throw InputError(File, Offset, "PEM block whose base64 does not decode");
    if (BlockName != "CERTIFICATE") {
      throw InputError(File, Offset, "PEM block \"" + BlockName + "\" is not a CERTIFICATE");
    }
    // PEM_read_bio only undoes the base64; this test makes sure that the bytes are a certificate
    // and that nothing follows it inside the block.
    if (!IsDerCertificate(Der)) {
      throw InputError(File, Offset, "PEM CERTIFICATE block that is not one X.509 certificate");
    }
    Certificates.push_back(std::move(Der));
    // The next round starts right behind this block, so text between two blocks is found and
    // refused at its own offset.
    Offset = BlockEnd;
  }
  if (Certificates.empty()) throw InputError(File, "PEM file without a certificate");
  return Certificates;
}

// Declared ahead for FromLists. The definition stands in a later unnamed namespace block, which
// within one source file is the same namespace.
std::vector<SIGNATURE_LIST> WalkLists(std::span<const uint8_t> Lists, const std::string& File, uint64_t BaseOffset,
                                      bool Entries);

// Copies everything from Offset to the end and checks its shape before returning, so a
// DATABASE_INPUT made here holds well-formed lists. Offset must not exceed the size; when it
// equals the size the result is an empty database, which is accepted. It is also passed on as the
// base, so that errors give positions in the file and not in the copy.
DATABASE_INPUT FromLists(std::span<const uint8_t> Bytes, const std::string& File, DATABASE_FORMAT Format,
                         uint64_t Offset) {
  DATABASE_INPUT Input;
  Input.File = File;
  Input.Format = Format;
  Input.ListsOffset = Offset;
  Input.Lists.assign(Bytes.begin() + static_cast<std::ptrdiff_t>(Offset), Bytes.end());
  (void)WalkLists(Input.Lists, File, Offset, false);
  return Input;
}

// Returns -1 for anything but a hex digit; callers test for a negative value before they combine
// two digits.
int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

}  // namespace

// The base class is built before the members, so the message copies FileName and Problem before
// they are moved from. Moving either one in the base initialiser would leave its member empty.
InputError::InputError(std::string FileName, uint64_t At, std::string Problem)
    : std::runtime_error(FileName + ": offset " + std::to_string(At) + ": " + Problem),
      File(std::move(FileName)),
      Offset(At),
      What(std::move(Problem)) {}

// For problems that have no position in the file, such as one that cannot be opened; the message
// then carries no offset.
InputError::InputError(std::string FileName, std::string Problem)
    : std::runtime_error(FileName + ": " + Problem), File(std::move(FileName)), What(std::move(Problem)) {}

const char* DatabaseFormatName(DATABASE_FORMAT Format) {
  switch (Format) {
    case DATABASE_FORMAT::SignatureLists:
      return "signature lists";
    case DATABASE_FORMAT::AuthenticatedUpdate:
      return "authenticated update";
    case DATABASE_FORMAT::Efivarfs:
      return "efivarfs variable";
    case DATABASE_FORMAT::Certificate:
      return "certificate";
    case DATABASE_FORMAT::Digest:
      return "digest";
  }
  return "?";
}

// Null means an unknown type. TypeText depends on that to fall back to printing the GUID.
const char* SignatureTypeName(const EFI_GUID& Type) {
  const TYPE_ROW* Row = FindType(Type);
  if (Row != nullptr) return Row->Name;
  if (std::memcmp(&Type, &EFI_CERT_EXTERNAL_MANAGEMENT_GUID, sizeof(EFI_GUID)) == 0)
    return "EFI_CERT_EXTERNAL_MANAGEMENT_GUID";
  return nullptr;
}

// 0 stands both for a type whose entries vary in size and for an unknown type; WalkLists skips its
// size comparison in either case.
uint32_t ExpectedSignatureSize(const EFI_GUID& Type) {
  const TYPE_ROW* Row = FindType(Type);
  return Row != nullptr ? Row->SignatureSize : 0;
}

namespace {

// The lists back to back, each with its entries when Entries is set (without them, only the
// checks: the same errors, nothing copied).
std::vector<SIGNATURE_LIST> WalkLists(std::span<const uint8_t> Lists, const std::string& File, uint64_t BaseOffset,
                                      bool Entries) {
  std::vector<SIGNATURE_LIST> Result;
  uint64_t Offset = 0;
  while (Offset < Lists.size()) {
    const uint64_t Left = Lists.size() - Offset;
    // At is the position in the user's file and is used only in errors, while List.Offset stays
    // relative to Lists. AppendSignatureLists indexes its buffer with List.Offset, so the two must
    // not be mixed.
    const uint64_t At = BaseOffset + Offset;
    if (Left < LIST_HEADER_SIZE) {
      throw InputError(File, At, "signature list cut short: " + U32Text(Left) + " bytes left, its header needs 28");
    }
    SIGNATURE_LIST List;
    List.Offset = Offset;
    List.Type = GuidAt(Lists, Offset);
    List.ListSize = U32(Lists, Offset + 16);
    List.HeaderSize = U32(Lists, Offset + 20);
    List.SignatureSize = U32(Lists, Offset + 24);
    const std::string Type = TypeText(List.Type);
    // This must come before the subtraction that gives Body, which would otherwise wrap. It also
    // guarantees progress: a size of 0 would leave Offset where it is and the loop would not end.
    if (List.ListSize < LIST_HEADER_SIZE) {
      throw InputError(
          File, At,
          Type + " list: SignatureListSize " + U32Text(List.ListSize) + " is smaller than the 28-byte list header");
    }
    // From here on the whole list lies inside the buffer, which is what allows the entry loop to
    // copy without tests of its own.
    if (List.ListSize > Left) {
      throw InputError(File, At,
                       Type + " list cut short: SignatureListSize " + U32Text(List.ListSize) + " but " + U32Text(Left) +
                           " bytes left");
    }
    const uint64_t Body = List.ListSize - LIST_HEADER_SIZE;
    if (List.HeaderSize > Body) {
      throw InputError(File, At,
                       Type + " list: SignatureHeaderSize " + U32Text(List.HeaderSize) +
                           " does not fit in SignatureListSize " + U32Text(List.ListSize));
    }
    // For a SHA-256 list of 124 bytes without a signature header, Body is 124 - 28 = 96 and
    // EntryBytes is 96, which is two entries of 48. A list without entries is valid whatever its
    // SignatureSize says, hence the "EntryBytes != 0" in the tests below.
    const uint64_t EntryBytes = Body - List.HeaderSize;
    // Stands before the remainder below, which would divide by zero for a SignatureSize of 0.
    if (EntryBytes != 0 && List.SignatureSize <= OWNER_SIZE) {
      throw InputError(
          File, At,
          Type + " list: SignatureSize " + U32Text(List.SignatureSize) + " leaves no data after the 16-byte owner");
    }
    if (EntryBytes != 0 && EntryBytes % List.SignatureSize != 0) {
      throw InputError(File, At,
                       Type + " list: " + U32Text(EntryBytes) + " bytes of entries are not a whole number of " +
                           U32Text(List.SignatureSize) + "-byte entries");
    }
    // Compared after the general tests, so a size that is impossible for any type is reported as
    // such first.
    const uint32_t Expected = ExpectedSignatureSize(List.Type);
    if (Expected != 0 && EntryBytes != 0 && List.SignatureSize != Expected) {
      throw InputError(File, At,
                       Type + " list: SignatureSize " + U32Text(List.SignatureSize) + ", its entries are " +
                           U32Text(Expected) + " bytes");
    }
    uint64_t Entry = Offset + LIST_HEADER_SIZE + List.HeaderSize;
    const uint64_t ListEnd = Offset + List.ListSize;
    // The entries were found to divide evenly, so Entry lands exactly on ListEnd. With Entries
    // unset the loop is skipped and List.Entries stays empty.
    while (Entries && Entry < ListEnd) {
      SIGNATURE_ENTRY Item;
      Item.Offset = Entry;
      Item.Owner = GuidAt(Lists, Entry);
      Item.Data.assign(Lists.begin() + static_cast<std::ptrdiff_t>(Entry + OWNER_SIZE),
                       Lists.begin() + static_cast<std::ptrdiff_t>(Entry + List.SignatureSize));
      List.Entries.push_back(std::move(Item));
      Entry += List.SignatureSize;
    }
    Result.push_back(std::move(List));
    Offset = ListEnd;
  }
  return Result;
}

}  // namespace

// BaseOffset only shifts the positions given in errors; the offsets in the result count from the
// start of Lists.
std::vector<SIGNATURE_LIST> SplitSignatureLists(std::span<const uint8_t> Lists, const std::string& File,
                                                uint64_t BaseOffset) {
  return WalkLists(Lists, File, BaseOffset, true);
}

bool IsDerCertificate(std::span<const uint8_t> Bytes) {
  // A certificate is a DER SEQUENCE, whose tag is 0x30, so other input is turned away without
  // starting the parser.
  if (Bytes.size() < 2 || Bytes[0] != 0x30) return false;
  const unsigned char* Cursor = Bytes.data();
  ASN1_VALUE* Fields =
      ASN1_item_d2i(nullptr, &Cursor, static_cast<long>(Bytes.size()), ASN1_ITEM_rptr(CERTIFICATE_FIELDS));
  // A failed attempt is normal here, as callers use this to tell formats apart. The queue is
  // emptied so that its errors are not taken for those of a later OpenSSL call.
  ERR_clear_error();
  if (Fields == nullptr) return false;
  ASN1_item_free(Fields, ASN1_ITEM_rptr(CERTIFICATE_FIELDS));
  // The parser moved Cursor past what it consumed. Bytes left over mean that this is not exactly
  // one certificate, and the answer is false.
  return Cursor == Bytes.data() + Bytes.size();
}

// Whatever the format, the result carries plain signature lists, so callers need not care where
// they came from. Owner is used only where the input names none, that is for certificates; lists
// keep the owners in their entries.
DATABASE_INPUT ReadDatabase(std::span<const uint8_t> Bytes, const std::string& File, const EFI_GUID& Owner) {
  if (Bytes.empty()) throw InputError(File, "empty file");

  if (StartsWithPem(Bytes)) {
    DATABASE_INPUT Input;
    Input.File = File;
    Input.Format = DATABASE_FORMAT::Certificate;
    // Each certificate gets a list of its own, since all entries of one list share a single
    // SignatureSize and certificates differ in length.
    for (const std::vector<uint8_t>& Der : ReadPem(Bytes, File)) AppendCertificateList(Input.Lists, Der, Owner);
    return Input;
  }

  // EFI_VARIABLE_AUTHENTICATION_2: a time stamp, then a WIN_CERTIFICATE_UEFI_GUID whose
  // dwLength counts its own 24-byte header and the PKCS#7 after it.
  if (Bytes.size() >= AUTH_TIME_SIZE + AUTH_HEADER_SIZE && U16(Bytes, 20) == WIN_CERT_REVISION_2_0 &&
      U16(Bytes, 22) == WIN_CERT_TYPE_EFI_GUID &&
      std::memcmp(Bytes.data() + 24, &EFI_CERT_TYPE_PKCS7_GUID, sizeof(EFI_GUID)) == 0) {
    const uint32_t Length = U32(Bytes, 16);
    const uint64_t Left = Bytes.size() - AUTH_TIME_SIZE;
    // Length is held against the bytes after the time stamp, so the offset of the lists cannot
    // pass the end of the file. A dwLength of 1224 puts them at 16 + 1224 = 1240; if the file ends
    // there, the update holds no lists and is still accepted.
    if (Length < AUTH_HEADER_SIZE || Length > Left) {
      throw InputError(File, AUTH_TIME_SIZE,
                       "authenticated update: dwLength " + U32Text(Length) + " but " + U32Text(Left) +
                           " bytes follow the time stamp");
    }
    DATABASE_INPUT Input = FromLists(Bytes, File, DATABASE_FORMAT::AuthenticatedUpdate, AUTH_TIME_SIZE + Length);
    std::memcpy(&Input.TimeStamp, Bytes.data(), sizeof(EFI_TIME));
    return Input;
  }

  if (IsDerCertificate(Bytes)) {
    DATABASE_INPUT Input;
    Input.File = File;
    Input.Format = DATABASE_FORMAT::Certificate;
    AppendCertificateList(Input.Lists, Bytes, Owner);
    return Input;
  }

  // Only the first type is looked at here. A later list of unknown type still passes if its sizes
  // add up.
  if (KnownTypeAt(Bytes, 0)) return FromLists(Bytes, File, DATABASE_FORMAT::SignatureLists, 0);
  if (BeginsKnownType(Bytes, 0)) {
    throw InputError(File, 0,
                     "signature list cut short: " + U32Text(Bytes.size()) + " bytes left, its header needs 28");
  }

  if (Bytes.size() >= EFIVARFS_ATTRIBUTES_SIZE && (U32(Bytes, 0) & ~EFIVARFS_KNOWN_ATTRIBUTES) == 0) {
    // Four bytes alone are a variable with empty content. Otherwise the data must start like a
    // list, since a small first word by itself is weak evidence of this format.
    if (Bytes.size() == EFIVARFS_ATTRIBUTES_SIZE || KnownTypeAt(Bytes, EFIVARFS_ATTRIBUTES_SIZE) ||
        BeginsKnownType(Bytes, EFIVARFS_ATTRIBUTES_SIZE)) {
      if (BeginsKnownType(Bytes, EFIVARFS_ATTRIBUTES_SIZE)) {
        throw InputError(File, EFIVARFS_ATTRIBUTES_SIZE,
                         "signature list cut short: " + U32Text(Bytes.size() - EFIVARFS_ATTRIBUTES_SIZE) +
                             " bytes left, its header needs 28");
      }
      DATABASE_INPUT Input = FromLists(Bytes, File, DATABASE_FORMAT::Efivarfs, EFIVARFS_ATTRIBUTES_SIZE);
      Input.Attributes = U32(Bytes, 0);
      return Input;
    }
  }

  throw InputError(File, 0,
                   "not a signature list, authenticated update (.auth), efivarfs file, PEM or DER certificate");
}

// A digest prefix wins over a file of that name; such a file can still be named with a path, as in
// "./sha256:x". The prefixes are matched in lower case only, whereas the digits may be in either
// case.
DATABASE_INPUT ReadDatabaseArgument(const std::string& Argument, const EFI_GUID& Owner) {
  struct PREFIX {
    const char* Text;
    const EFI_GUID* Type;
    size_t DigestSize;
  };
  static constexpr PREFIX PREFIXES[] = {
      {"sha256:", &EFI_CERT_SHA256_GUID, 32},
      {"sha384:", &EFI_CERT_SHA384_GUID, 48},
      {"sha512:", &EFI_CERT_SHA512_GUID, 64},
  };
  for (const PREFIX& Prefix : PREFIXES) {
    const size_t PrefixLength = std::strlen(Prefix.Text);
    if (Argument.compare(0, PrefixLength, Prefix.Text) != 0) continue;
    const std::string Hex = Argument.substr(PrefixLength);
    // The exact length is required before the loop, so the loop can read two digits at a time
    // without passing the end: 64 for SHA-256, 96 for SHA-384 and 128 for SHA-512.
    if (Hex.size() != 2 * Prefix.DigestSize) {
      throw InputError(Argument, "a " + std::to_string(Prefix.DigestSize) + "-byte digest needs " +
                                     std::to_string(2 * Prefix.DigestSize) + " hex digits, not " +
                                     std::to_string(Hex.size()));
    }
    std::vector<uint8_t> Digest;
    for (size_t Index = 0; Index < Hex.size(); Index += 2) {
      const int High = HexValue(Hex[Index]);
      const int Low = HexValue(Hex[Index + 1]);
      if (High < 0 || Low < 0) {
        // The column is counted from 1 over the whole argument: the first digit after "sha256:",
        // which is 7 characters long, is in column 8.
        throw InputError(Argument, "column " + std::to_string(PrefixLength + Index + 1) + ": not a hex digit");
      }
      Digest.push_back(static_cast<uint8_t>(High << 4 | Low));
    }
    DATABASE_INPUT Input;
    Input.File = Argument;
    Input.Format = DATABASE_FORMAT::Digest;
    const uint32_t SignatureSize = static_cast<uint32_t>(OWNER_SIZE + Digest.size());
    // For SHA-256 the entry is 16 + 32 = 48 bytes and the list 28 + 48 = 76. The same three parts
    // are then written in file order: header, owner, digest.
    EFI_SIGNATURE_LIST Header{*Prefix.Type, static_cast<uint32_t>(LIST_HEADER_SIZE + SignatureSize), 0, SignatureSize};
    const auto* Raw = reinterpret_cast<const uint8_t*>(&Header);
    Input.Lists.assign(Raw, Raw + sizeof(Header));
    const auto* OwnerBytes = reinterpret_cast<const uint8_t*>(&Owner);
    Input.Lists.insert(Input.Lists.end(), OwnerBytes, OwnerBytes + sizeof(Owner));
    Input.Lists.insert(Input.Lists.end(), Digest.begin(), Digest.end());
    return Input;
  }
  // The argument itself serves as the file name in errors, and "-" is read from standard input.
  return ReadDatabase(ReadInputFile(Argument), Argument, Owner);
}

namespace {

// The number of bytes read before a HEAD_CHECK is asked, and also the first buffer size for
// streams, which ReadStream's loop builds on.
constexpr size_t HEAD_SIZE = 4096;
bool StandardInputTaken = false;  // "-" can be read once only

// Reads errno, so it must be called before anything else that may change it.
std::string SystemReason() { return std::strerror(errno); }

// Up to Size bytes into To, fewer only at the end of the file.
size_t ReadUpTo(int Fd, uint8_t* To, size_t Size, const std::string& Name) {
  size_t Done = 0;
  // A single read may return less than was asked for, above all from a pipe, so a short count is
  // not taken for the end; only a read of 0 bytes is.
  while (Done < Size) {
    const ssize_t Got = read(Fd, To + Done, Size - Done);
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) throw InputError(Name, "cannot be read: " + SystemReason());
    if (Got == 0) break;
    Done += static_cast<size_t>(Got);
  }
  return Done;
}

// Memory for a regular file's Size bytes, not cleared here. From 2 MiB on it is whole 2 MiB
// pages of a mapping, starting on a 2 MiB boundary, with transparent huge pages asked for, so
// that reading a large image faults in a few 2 MiB pages instead of one 4 KiB page at a time
// (without huge pages it is ordinary pages, as from the heap); what the mapping held around them
// is given back, so a stray access beyond them faults. Below 2 MiB, and under AddressSanitizer
// (which watches the heap's bounds, not a mapping's), the heap.
#if defined(__SANITIZE_ADDRESS__)
#define HEAP_BUFFERS_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HEAP_BUFFERS_ONLY 1
#endif
#endif
std::shared_ptr<uint8_t[]> FileBuffer(size_t Size) {
#ifndef HEAP_BUFFERS_ONLY
  if (Size >= HUGE_PAGE_SIZE) {
    // The mapping is one huge page longer than the rounded size, so an aligned span fits wherever
    // the kernel places it.
    const size_t Length = HugePageMappingLength(Size);
    void* Mapped = mmap(nullptr, Length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Mapped != MAP_FAILED) {
      const uintptr_t Begin = reinterpret_cast<uintptr_t>(Mapped);
      const HUGE_PAGE_SPAN Span = HugePageSpan(Begin, Size);
      if (Span.Start > Begin) munmap(Mapped, Span.Start - Begin);
      // For 3 MiB the mapping is 6 MiB and the span 4 MiB. If it begins 1 MiB before a boundary, 1
      // MiB is returned in front and 1 MiB behind; if it begins on a boundary, 2 MiB are returned
      // behind.
      if (Begin + Length > Span.Start + Span.Length) {
        munmap(reinterpret_cast<void*>(Span.Start + Span.Length), Begin + Length - (Span.Start + Span.Length));
      }
      auto* Start = reinterpret_cast<uint8_t*>(Span.Start);
      (void)madvise(Start, Span.Length, MADV_HUGEPAGE);  // only a hint
      // Only the span is still mapped, so the deleter keeps a copy of it and unmaps its length,
      // not Size. Memory from mmap must not reach the default delete[].
      return std::shared_ptr<uint8_t[]>(Start, [Span](uint8_t* Pages) { munmap(Pages, Span.Length); });
    }
  }
#endif
  // Also taken when the mapping fails, so a lack of mappable space is not yet an error. An array
  // new without an initialiser leaves the bytes unset, and a size of 0 still yields one byte to
  // point at.
  return std::shared_ptr<uint8_t[]>(new uint8_t[Size == 0 ? 1 : Size]);
}

[[noreturn]] void TooBig(const std::string& Name, const std::string& Size) {
  throw InputError(Name, Size + " bytes, more than the driver can take (4 GiB less one byte)");
}

// A pipe, a terminal or a device: read to its end in growing buffers, none of them cleared.
INPUT_BYTES ReadStream(int Fd, const std::string& Name, HEAD_CHECK Head) {
  size_t Capacity = HEAD_SIZE;
  std::shared_ptr<uint8_t[]> Data(new uint8_t[Capacity]);
  size_t Size = ReadUpTo(Fd, Data.get(), HEAD_SIZE, Name);
  // A first read shorter than HEAD_SIZE has met the end, so the total is known. Otherwise
  // UINT64_MAX stands for "not known yet", which keeps a check from calling an offset outside the
  // file too early.
  if (Head != nullptr) Head({Data.get(), Size}, Size < HEAD_SIZE ? Size : UINT64_MAX, Name);
  // A full buffer means that more may follow, a partly filled one that the end was met. A stream
  // of exactly 4096 bytes is therefore grown once to 8192 and then reads nothing more.
  while (Size == Capacity) {
    // Tested before doubling, so an endless stream is stopped instead of using up memory. Size
    // equals Capacity here, so the limit has really been passed.
    if (Capacity > MAX_INPUT_SIZE) TooBig(Name, "more than " + std::to_string(MAX_INPUT_SIZE));
    std::shared_ptr<uint8_t[]> Larger(new uint8_t[2 * Capacity]);
    std::memcpy(Larger.get(), Data.get(), Size);
    Data = std::move(Larger);
    Capacity *= 2;
    Size += ReadUpTo(Fd, Data.get() + Size, Capacity - Size, Name);
  }
  // The last buffer can be larger than the limit, so the final size needs a test of its own.
  if (Size > MAX_INPUT_SIZE) TooBig(Name, std::to_string(Size));
  return INPUT_BYTES(std::move(Data), Size);
}

}  // namespace

// Head may be null; when given, it sees the first bytes and refuses the input by throwing. The
// result holds the entire content, or an InputError is thrown.
INPUT_BYTES ReadFileBytes(const std::string& Path, HEAD_CHECK Head) {
  const bool Standard = Path == "-";
  const std::string Name = Standard ? "standard input" : Path;
  int Fd = STDIN_FILENO;
  if (Standard) {
    if (StandardInputTaken) throw InputError(Name, "already read for an earlier argument");
    StandardInputTaken = true;
  } else {
    Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) throw InputError(Path, "cannot be opened: " + SystemReason());
  }
  // Closes the descriptor on each way out, including the throws below. Standard input is given as
  // -1 and so stays open.
  struct CLOSER {
    int Fd;
    ~CLOSER() {
      if (Fd >= 0) close(Fd);
    }
  } Closer{Standard ? -1 : Fd};
  struct stat Status;
  if (fstat(Fd, &Status) != 0) throw InputError(Name, "cannot be read: " + SystemReason());
  // Opening a directory for reading succeeds, so it has to be recognised here to get a clear
  // message.
  if (S_ISDIR(Status.st_mode)) throw InputError(Name, "a directory, not a file");
  // The size that fstat gives is meaningful for regular files only; other kinds are read until
  // they end.
  if (!S_ISREG(Status.st_mode)) return ReadStream(Fd, Name, Head);

  // A regular file: its first bytes are judged before any memory is set aside for the rest,
  // then it is read into one buffer of the size it has now. The buffer is never cleared:
  // every byte of it is read before it is used, or the file is refused.
  const uint64_t Size = static_cast<uint64_t>(Status.st_size);
  if (Size > MAX_INPUT_SIZE) TooBig(Name, std::to_string(Size));
  uint8_t First[HEAD_SIZE];
  const size_t HeadSize = static_cast<size_t>(std::min<uint64_t>(Size, HEAD_SIZE));
  size_t Done = ReadUpTo(Fd, First, HeadSize, Name);
  std::shared_ptr<uint8_t[]> Data;
  // When even the head came up short, no buffer is made and the size test below reports the file.
  // An empty file passes through with zero bytes, and Head, if given, decides about it.
  if (Done == HeadSize) {
    if (Head != nullptr) Head({First, Done}, Size, Name);
    Data = FileBuffer(static_cast<size_t>(Size));
    std::memcpy(Data.get(), First, Done);
    Done += ReadUpTo(Fd, Data.get() + Done, static_cast<size_t>(Size) - Done, Name);
  }
  if (Done != Size) {
    throw InputError(Name, "could read only " + std::to_string(Done) + " of its " + std::to_string(Size) +
                               " bytes: it changed while it was read");
  }
  return INPUT_BYTES(std::move(Data), static_cast<size_t>(Size));
}

// Size is rounded up to whole huge pages and one page is added for alignment: 3 MiB becomes 4 + 2
// = 6 MiB.
size_t HugePageMappingLength(size_t Size) {
  return (Size + HUGE_PAGE_SIZE - 1) / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE + HUGE_PAGE_SIZE;
}

HUGE_PAGE_SPAN HugePageSpan(uintptr_t Mapped, size_t Size) {
  // Adding one less than the page size and clearing the low bits rounds Mapped up to a boundary
  // and leaves an aligned address as it is; this needs a page size that is a power of two. The
  // length is the mapping's without the spare page.
  return {(Mapped + HUGE_PAGE_SIZE - 1) & ~(HUGE_PAGE_SIZE - 1), HugePageMappingLength(Size) - HUGE_PAGE_SIZE};
}

INPUT_BYTES ReadInputFile(const std::string& Path) { return ReadFileBytes(Path, nullptr); }

INPUT_BYTES ReadImageFile(const std::string& Path) {
  // The header is judged twice: on the first bytes, so that a wrong file is refused before the
  // rest is loaded, and then on the whole content, because the PE signature may lie beyond those
  // first bytes.
  INPUT_BYTES Bytes = ReadFileBytes(Path, CheckPeHeader);
  CheckPeImage(Bytes, Path == "-" ? "standard input" : Path);
  return Bytes;
}

void CheckPeImage(std::span<const uint8_t> Bytes, const std::string& File) { CheckPeHeader(Bytes, Bytes.size(), File); }

// Bytes may be just the beginning of the file, while FileSize is the length of all of it. Offsets
// are therefore held against FileSize, but memory is read only within Bytes.
void CheckPeHeader(std::span<const uint8_t> Bytes, uint64_t FileSize, const std::string& File) {
  constexpr uint64_t DOS_HEADER_SIZE = 64;
  constexpr uint64_t LFANEW_OFFSET = 60;
  if (FileSize == 0) throw InputError(File, "empty file, not a PE/COFF image");
  if (Bytes.size() < 2 || Bytes[0] != 'M' || Bytes[1] != 'Z') {
    throw InputError(File, 0, "not a PE/COFF image: no \"MZ\" DOS header");
  }
  if (Bytes.size() < DOS_HEADER_SIZE) {
    throw InputError(File, Bytes.size(), "not a PE/COFF image: the DOS header is cut short");
  }
  const uint32_t PeOffset = U32(Bytes, LFANEW_OFFSET);
  // Written as a subtraction so that an e_lfanew close to 4 GiB cannot wrap the test. The four
  // signature bytes must fit: in a file of 200 bytes, 196 passes and 197 does not.
  if (PeOffset > FileSize || FileSize - PeOffset < 4) {
    throw InputError(File, LFANEW_OFFSET,
                     "not a PE/COFF image: e_lfanew " + U32Text(PeOffset) + " lies outside the file");
  }
  // Only the first bytes may be here yet: a signature beyond them is checked with the rest.
  if (PeOffset <= Bytes.size() && Bytes.size() - PeOffset >= 4 && U32(Bytes, PeOffset) != 0x00004550) {
    throw InputError(File, PeOffset, "not a PE/COFF image: no \"PE\\0\\0\" signature at e_lfanew");
  }
}

std::optional<EFI_GUID> ParseGuid(const std::string& Input) {
  std::string Text = Input;
  // 38 characters are the 36 of the plain form and a pair of braces; a single brace leaves the
  // length wrong and is refused below.
  if (Text.size() == 38 && Text.front() == '{' && Text.back() == '}') Text = Text.substr(1, 36);
  if (Text.size() != 36) return std::nullopt;
  std::vector<int> Nibbles;
  for (size_t Index = 0; Index < Text.size(); Index++) {
    // These are the places of the four dashes in the 8-4-4-4-12 form. The other 32 characters must
    // be hex digits, so Nibbles holds exactly 32 values when the loop ends.
    if (Index == 8 || Index == 13 || Index == 18 || Index == 23) {
      if (Text[Index] != '-') return std::nullopt;
      continue;
    }
    const int Value = HexValue(Text[Index]);
    if (Value < 0) return std::nullopt;
    Nibbles.push_back(Value);
  }
  auto Field = [&](size_t From, size_t Count) {
    uint64_t Value = 0;
    for (size_t Index = From; Index < From + Count; Index++) Value = Value << 4 | static_cast<uint64_t>(Nibbles[Index]);
    return Value;
  };
  EFI_GUID Guid;
  // The first three fields are numbers and the last eight are single bytes in text order. In
  // "d719b2cb-3d3a-4596-a3bc-dad00e67656f", Data1 is 0xd719b2cb, Data2 0x3d3a, Data3 0x4596, and
  // Data4 starts a3, bc, da.
  Guid.Data1 = static_cast<uint32_t>(Field(0, 8));
  Guid.Data2 = static_cast<uint16_t>(Field(8, 4));
  Guid.Data3 = static_cast<uint16_t>(Field(12, 4));
  for (size_t Index = 0; Index < 8; Index++) Guid.Data4[Index] = static_cast<uint8_t>(Field(16 + 2 * Index, 2));
  return Guid;
}

EFIVARS ReadEfivarsDirectory(const std::string& Directory) {
  std::error_code Error;
  if (!std::filesystem::is_directory(Directory, Error)) throw InputError(Directory, "not a directory");
  EFIVARS Vars;
  // An efivarfs file name is the variable's name, a dash and its vendor GUID. The databases and
  // the mode variables have different vendors, hence two suffixes.
  const std::string Db = "-d719b2cb-3d3a-4596-a3bc-dad00e67656f";
  const std::string Global = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";
  auto Path = [&](const std::string& Name) { return (std::filesystem::path(Directory) / Name).string(); };
  auto ReadVariable = [&](const std::string& Name) -> std::optional<EFIVARS_VARIABLE> {
    const std::string File = Path(Name);
    if (!std::filesystem::exists(File, Error)) return std::nullopt;
    const INPUT_BYTES Bytes = ReadInputFile(File);
    if (Bytes.size() < EFIVARFS_ATTRIBUTES_SIZE) {
      throw InputError(
          File, "an efivarfs file starts with 4 bytes of attributes; this one has " + U32Text(Bytes.size()) + " bytes");
    }
    // The attributes are split from the data here, so a file of exactly 4 bytes is a variable that
    // exists with empty data, which differs from the nullopt of a missing file.
    return EFIVARS_VARIABLE{U32(Bytes, 0), std::vector<uint8_t>(Bytes.begin() + 4, Bytes.end())};
  };
  // Parses nothing by guesswork: in this folder the format is known, so the data goes straight to
  // WalkLists, and a malformed list throws instead of being tried as another format.
  auto ReadList = [&](const std::string& Name) -> std::optional<DATABASE_INPUT> {
    const std::string File = Path(Name);
    std::optional<EFIVARS_VARIABLE> Variable = ReadVariable(Name);
    if (!Variable) return std::nullopt;
    DATABASE_INPUT Input;
    Input.File = File;
    Input.Format = DATABASE_FORMAT::Efivarfs;
    Input.Attributes = Variable->Attributes;
    Input.ListsOffset = EFIVARFS_ATTRIBUTES_SIZE;
    Input.Lists = std::move(Variable->Data);
    (void)WalkLists(Input.Lists, File, EFIVARFS_ATTRIBUTES_SIZE, false);
    return Input;
  };
  Vars.Db = ReadList("db" + Db);
  Vars.Dbx = ReadList("dbx" + Db);
  Vars.Dbt = ReadList("dbt" + Db);
  Vars.SecureBoot = ReadVariable("SecureBoot" + Global);
  Vars.AuditMode = ReadVariable("AuditMode" + Global);
  Vars.SetupMode = ReadVariable("SetupMode" + Global);
  // SetupMode is left out of this test, so a folder with that variable alone is still refused.
  if (!Vars.Db && !Vars.Dbx && !Vars.Dbt && !Vars.SecureBoot && !Vars.AuditMode) {
    throw InputError(Directory, "no db, dbx, dbt, SecureBoot or AuditMode variable file in this directory");
  }
  return Vars;
}

std::vector<std::vector<uint8_t>> ReadCertificates(std::span<const uint8_t> Bytes, const std::string& File) {
  if (Bytes.empty()) throw InputError(File, "empty file");
  if (StartsWithPem(Bytes)) return ReadPem(Bytes, File);
  // Like ReadPem, this returns the DER bytes unchanged, so callers get the same form from both
  // encodings.
  if (IsDerCertificate(Bytes)) return {std::vector<uint8_t>(Bytes.begin(), Bytes.end())};
  throw InputError(File, 0, "neither a PEM nor a DER X.509 certificate");
}

// The current content is kept byte for byte and the update's new entries are added behind it as
// lists of their own. Both inputs must be well formed, or SplitSignatureLists throws. Added and
// AlreadyPresent count entries, not lists.
APPENDED_LISTS AppendSignatureLists(std::span<const uint8_t> Current, std::span<const uint8_t> Update,
                                    const std::string& File) {
  APPENDED_LISTS Result;
  Result.Lists.assign(Current.begin(), Current.end());
  // What the database holds so far, by list type and SignatureSize: the EFI_SIGNATURE_DATA.
  std::vector<std::pair<std::pair<EFI_GUID, uint32_t>, std::vector<uint8_t>>> Held;
  // The owner is part of what is compared, so the same digest under another owner counts as a new
  // entry.
  auto Whole = [](const SIGNATURE_ENTRY& Entry) {
    std::vector<uint8_t> Bytes(sizeof(EFI_GUID) + Entry.Data.size());
    std::memcpy(Bytes.data(), &Entry.Owner, sizeof(EFI_GUID));
    std::memcpy(Bytes.data() + sizeof(EFI_GUID), Entry.Data.data(), Entry.Data.size());
    return Bytes;
  };
  for (const SIGNATURE_LIST& List : SplitSignatureLists(Current, "the current dbx")) {
    for (const SIGNATURE_ENTRY& Entry : List.Entries) Held.push_back({{List.Type, List.SignatureSize}, Whole(Entry)});
  }
  for (const SIGNATURE_LIST& List : SplitSignatureLists(Update, File)) {
    std::vector<std::vector<uint8_t>> Kept;
    for (const SIGNATURE_ENTRY& Entry : List.Entries) {
      std::pair<std::pair<EFI_GUID, uint32_t>, std::vector<uint8_t>> Key{{List.Type, List.SignatureSize}, Whole(Entry)};
      const bool Present = std::any_of(Held.begin(), Held.end(), [&](const auto& Other) {
        // List type and entry size must match as well as the bytes, since equal bytes under
        // another type mean something else.
        return std::memcmp(&Other.first.first, &Key.first.first, sizeof(EFI_GUID)) == 0 &&
               Other.first.second == Key.first.second && Other.second == Key.second;
      });
      if (Present) {
        Result.AlreadyPresent++;
        continue;
      }
      // Copied here first, because the next line moves the bytes away. Adding the entry to Held
      // makes a repeat inside the update count as already present too.
      Kept.push_back(Key.second);
      Held.push_back(std::move(Key));
    }
    // A list whose entries are all held already, or that has none, leaves no empty header behind.
    if (Kept.empty()) continue;
    // The list's own header and SignatureHeader, then the entries kept.
    EFI_SIGNATURE_LIST Header;
    std::memcpy(&Header, Update.data() + List.Offset, sizeof(Header));
    // Only the total size changes; type, header size and entry size stay as in the update. A
    // SHA-256 list of three entries, one of them already held, shrinks from 28 + 3 * 48 = 172 to
    // 28 + 2 * 48 = 124 bytes.
    Header.SignatureListSize =
        static_cast<uint32_t>(sizeof(EFI_SIGNATURE_LIST) + List.HeaderSize + Kept.size() * List.SignatureSize);
    const auto* HeaderBytes = reinterpret_cast<const uint8_t*>(&Header);
    Result.Lists.insert(Result.Lists.end(), HeaderBytes, HeaderBytes + sizeof(Header));
    // List.Offset counts from the start of Update, because the split above was called without a
    // base offset. The header bytes lie inside the buffer, as the walk has checked.
    const uint8_t* SignatureHeader = Update.data() + List.Offset + sizeof(EFI_SIGNATURE_LIST);
    Result.Lists.insert(Result.Lists.end(), SignatureHeader, SignatureHeader + List.HeaderSize);
    for (const std::vector<uint8_t>& Entry : Kept) Result.Lists.insert(Result.Lists.end(), Entry.begin(), Entry.end());
    Result.Added += Kept.size();
  }
  return Result;
}

}  // namespace tool
