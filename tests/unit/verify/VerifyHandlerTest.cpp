#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/AuthHandlers.h"
#include "host/devices/BlockDevice.h"
#include "host/devices/LoadFileDevice.h"
#include "host/dxe/DevicePathBuilder.h"
#include "host/loader/PeFile.h"
#include "origin/ImageOrigin.h"
#include "unit/verify/VerifyTestSupport.h"
#include "verify/NamedAuthority.h"
#include "verify/TriggerWatch.h"
#include "verify/VerifyHandler.h"

namespace {

using namespace verifytest;
using host::DevicePathBuilder;

// These are exactly the attributes "AuditMode" must have to be honoured: one bit more or less and
// the handler ignores the variable.
constexpr UINT32 BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// ---- Images: the signing fixtures and small documented changes to their certificate table ----

size_t SecurityDirectory(const BYTES& File) {
  const auto Layout = host::FindPeHeaders(File);
  if (!Layout) throw std::runtime_error("not a PE image");
  return Layout->DirectoryAt(EFI_IMAGE_DIRECTORY_ENTRY_SECURITY);
}

// File with its certificate table replaced by Table (appended at the end for an unsigned file).
// The directory entry and the table are outside the Authenticode digest, so the digests stay.
BYTES WithTable(BYTES File, const BYTES& Table) {
  size_t Directory = SecurityDirectory(File);
  uint32_t At = fixtures::Le32(File, Directory);
  if (At == 0) At = static_cast<uint32_t>(File.size());
  // Drops the old table and whatever follows it, so the new table ends exactly where the file
  // ends.
  File.resize(At);
  Append(File, Table);
  PutLe32(File, Directory, At);
  PutLe32(File, Directory + 4, static_cast<uint32_t>(Table.size()));
  return File;
}

// A WIN_CERTIFICATE of Type around Payload, padded to 8 bytes unless Pad is false.
BYTES CertEntry(uint16_t Type, const BYTES& Payload, bool Pad = true) {
  BYTES Out(8, 0);
  // dwLength covers the 8-byte header and the payload but not the padding: 13 payload bytes give
  // 21, and the entry is then filled up to 24. A reader has to round up to find the next entry.
  // Bytes 4 and 5 are the revision 0x0200 in little-endian order.
  PutLe32(Out, 0, static_cast<uint32_t>(8 + Payload.size()));
  Out[4] = 0x00;
  Out[5] = 0x02;
  Out[6] = static_cast<uint8_t>(Type);
  Out[7] = static_cast<uint8_t>(Type >> 8);
  Append(Out, Payload);
  if (Pad) Out.resize((Out.size() + 7) & ~size_t{7}, 0);
  return Out;
}
// The 16-byte CertType counts as payload, so dwLength is 24 plus the size of the signature.
BYTES GuidEntry(const EFI_GUID& CertType, const BYTES& Signature) {
  return CertEntry(WIN_CERT_TYPE_EFI_GUID, Concat({GuidBytes(CertType), Signature}));
}
BYTES Pkcs(const std::string& Image, size_t Index = 0) {
  return CertEntry(WIN_CERT_TYPE_PKCS_SIGNED_DATA, fixtures::Signature(Image, Index));
}

BYTES Image(const std::string& Name) { return fixtures::Read(Name); }
BYTES Unsigned() { return Image("image.efi"); }
BYTES Signed() { return Image("osslsigncode-sha256.efi"); }

// The list of a refusal record or digest-loop record: the image digest, all-zero owner.
BYTES DigestRecordList(int Bits) {
  const EFI_GUID* Types[] = {&EFI_CERT_SHA256_GUID, &EFI_CERT_SHA384_GUID, &EFI_CERT_SHA512_GUID};
  BYTES L = List(*Types[Bits == 256 ? 0 : Bits == 384 ? 1 : 2], {fixtures::ImageDigest(Bits)});
  // The owner is the first 16 bytes of the entry, directly behind the 28-byte list header. Lists
  // in records carry a zero owner whatever owner the database entry has.
  std::memset(L.data() + 28, 0, 16);
  return L;
}
BYTES CertificateRecordList(const std::string& Name) {
  BYTES L = List(EFI_CERT_X509_GUID, {fixtures::Read(Name + ".der")});
  std::memset(L.data() + 28, 0, 16);
  return L;
}
BYTES DigestDb(int Bits) {
  BYTES L = DigestRecordList(Bits);
  // The non-zero owner makes this list differ from the one expected in a record, so copying the
  // database entry into the record would be noticed.
  std::memset(L.data() + 28, 0x42, 16);  // any owner
  return L;
}
BYTES X509Db(const std::string& Name) { return List(EFI_CERT_X509_GUID, {fixtures::Read(Name + ".der")}); }

// ---- The handler in a platform with the real crypto service ----

struct EXPECTED_RECORD {
  uint32_t Action;
  BYTES Signature;  // empty: no list
};

class Handler : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    AuditModeFlag = 0;
    Platform.SetVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, BS_RT, {1});
  }

  // Runs the handler once on a copy, so that a write into the buffer cannot alter a fixture used
  // again later. An empty File is passed as a null pointer with size 0, which is how the
  // missing-buffer case is made. The check on remembered signatures applies to refusals too.
  EFI_STATUS Run(const BYTES& File, const BYTES* DevicePath = nullptr) {
    const BYTES& P = DevicePath ? *DevicePath : Path;
    BYTES Copy = File;
    EFI_STATUS Status = VerifyImageHandler(0, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(P.data()),
                                           Copy.empty() ? nullptr : Copy.data(), Copy.size(), FALSE);
    EXPECT_EQ(Crypto->RememberedSignatures(), 0u) << "every signature was closed with op 0";
    return Status;
  }
  void SetAuditMode(uint32_t Attributes, BYTES Value) {
    Platform.SetVariable(u"AuditMode", EFI_GLOBAL_VARIABLE, Attributes, std::move(Value));
  }
  // Takes the execution information table down (the signer statistics too when All).
  void ResetTable(bool All = false) {
    // Comparing the GUID pointers is enough, since the loop runs over the addresses of these same
    // objects. A table is uninstalled before its memory is freed, so the platform is not left
    // pointing at released memory.
    for (const EFI_GUID* Guid : {&EFI_IMAGE_SECURITY_DATABASE_GUID, &SIGNER_STATISTICS_TABLE_GUID}) {
      void* Table = Platform.FindConfigurationTable(*Guid);
      if (Table != nullptr && (All || Guid == &EFI_IMAGE_SECURITY_DATABASE_GUID)) {
        Platform.InstallConfigurationTable(*Guid, nullptr);
        gBootServices->FreePool(Table);
      }
    }
  }
  // The published signer statistics {offset, size}, or {~0, ~0} without a table.
  std::pair<uint32_t, uint32_t> Statistics() const {
    const auto* Table =
        static_cast<const SIGNER_STATISTICS_TABLE*>(Platform.FindConfigurationTable(SIGNER_STATISTICS_TABLE_GUID));
    // {~0, ~0} keeps "no table" apart from a published {0, 0}, which stands for an image admitted
    // without an accepting certificate entry.
    return Table ? std::pair{Table->StatisticsOffset, Table->StatisticsSize} : std::pair{~0u, ~0u};
  }
  void ExpectRecords(const std::vector<EXPECTED_RECORD>& Expected, const std::string& Why,
                     const BYTES* RecordPath = nullptr) {
    auto Got = Records();
    // ASSERT leaves only this function: the loop cannot index past Expected, and the calling test
    // still goes on with its next row.
    ASSERT_EQ(Got.size(), Expected.size()) << Why;
    for (size_t I = 0; I < Got.size(); I++) {
      EXPECT_EQ(Got[I].Action, Expected[I].Action) << Why << ", record " << I;
      // PathText describes the default Path, so the name is compared only when the test ran with
      // that path.
      if (RecordPath == nullptr) {
        EXPECT_EQ(Got[I].Name, PathText) << Why << ", record " << I;
      }
      EXPECT_EQ(Got[I].Path, RecordPath ? *RecordPath : Path) << Why << ", record " << I;
      EXPECT_EQ(Got[I].Signature, Expected[I].Signature) << Why << ", record " << I;
    }
  }
  void TearDown() override {
    // Both tables outlive the handler that allocated them, so they have to go before the base
    // class checks for leaks.
    ResetTable(true);
    DriverTest::TearDown();
  }

  // No classifier node: ORIGIN_NONE, policy 4.
  BYTES Path = DevicePathBuilder().Pci(0, 0x1F).Build();
  std::u16string PathText = u"Pci(0x1F,0x0)";
};

// One image with its databases and the expected outcome. A database that is not named does not
// exist during the row, as the loop clears them all first.
struct DECISION {
  const char* Why;
  BYTES File;
  std::vector<std::pair<const char16_t*, BYTES>> Databases;
  EFI_STATUS Status;
  std::vector<EXPECTED_RECORD> Records;
};

TEST_F(Handler, DecisionTable) {
  const BYTES Sig = fixtures::Signature("osslsigncode-sha256.efi");
  // The walk over the certificate table must land exactly on its end. Four stray bytes leave no
  // room for another 8-byte header, so the walk stops short and an accepted signature no longer
  // counts; a digest in "db" can still admit the image. A 5-byte payload gives dwLength 13, and
  // the next entry is looked for at 16.
  const BYTES Table = Pkcs("osslsigncode-sha256.efi");
  // The digest in a refusal record is the one that was current when the decision fell. After the
  // full digest loop that is SHA-512. When "dbx" catches a certificate it is the digest of that
  // signature, SHA-256 in these rows. When "dbx" holds an image digest it is the one that was
  // found.
  const DECISION Rows[] = {
      {"signed, db holds the leaf", Signed(), {{u"db", X509Db("leaf")}}, EFI_SUCCESS, {}},
      {"signed, db holds the root", Signed(), {{u"db", X509Db("root")}}, EFI_SUCCESS, {}},
      {"signed, db holds its SHA-256 digest", Signed(), {{u"db", DigestDb(256)}}, EFI_SUCCESS, {}},
      {"signed, db holds its SHA-512 digest", Signed(), {{u"db", DigestDb(512)}}, EFI_SUCCESS, {}},
      {"signed, db unrelated: table consumed, nothing accepted",
       Signed(),
       {{u"db", X509Db("other")}},
       EFI_ACCESS_DENIED,
       {{EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND, DigestRecordList(512)}}},
      {"signed, dbx holds the leaf",
       Signed(),
       {{u"db", X509Db("leaf")}, {u"dbx", X509Db("leaf")}},
       EFI_ACCESS_DENIED,
       {{EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, DigestRecordList(256)}}},
      {"signed, dbx holds its SHA-256 digest: caught through the signature",
       Signed(),
       {{u"db", X509Db("leaf")}, {u"dbx", DigestDb(256)}},
       EFI_ACCESS_DENIED,
       {{EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, DigestRecordList(256)}}},
      {"signed, accepted, but dbx holds its SHA-512 digest",
       Signed(),
       {{u"db", X509Db("leaf")}, {u"dbx", DigestDb(512)}},
       EFI_ACCESS_DENIED,
       {{EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, DigestRecordList(512)}}},
      {"SHA-384 signature, dbx holds its SHA-384 digest",
       Image("osslsigncode-sha384.efi"),
       {{u"db", X509Db("leaf")}, {u"dbx", DigestDb(384)}},
       EFI_ACCESS_DENIED,
       {{EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, DigestRecordList(384)}}},
      {"SHA-512 signature, db holds the intermediate", Image("osslsigncode-sha512.efi"), {{u"db", X509Db("inter")}},
       EFI_SUCCESS, {}},
      {"EC signature, db holds the EC root", Image("ec-sha256.efi"), {{u"db", X509Db("ecroot")}}, EFI_SUCCESS, {}},
      {"unsigned, nothing listed",
       Unsigned(),
       {{u"db", X509Db("leaf")}},
       EFI_ACCESS_DENIED,
       {{EFI_IMAGE_EXECUTION_AUTH_UNTESTED, DigestRecordList(512)}}},
      {"unsigned, db holds its SHA-384 digest", Unsigned(), {{u"db", DigestDb(384)}}, EFI_SUCCESS, {}},
      {"unsigned, db SHA-384 but dbx SHA-512",
       Unsigned(),
       {{u"db", DigestDb(384)}, {u"dbx", DigestDb(512)}},
       EFI_ACCESS_DENIED,
       {{EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, DigestRecordList(512)}}},
      {"unsigned, dbx SHA-256 stops at once",
       Unsigned(),
       {{u"db", DigestDb(512)}, {u"dbx", DigestDb(256)}},
       EFI_ACCESS_DENIED,
       {{EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, DigestRecordList(256)}}},
      {"accepted signature and 4 stray bytes after the table",
       WithTable(Signed(), Concat({Table, BYTES(4, 0)})),
       {{u"db", X509Db("leaf")}},
       EFI_ACCESS_DENIED,
       {{EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, DigestRecordList(512)}}},
      {"4 stray bytes, but db holds the SHA-256 digest",
       WithTable(Signed(), Concat({Table, BYTES(4, 0)})),
       {{u"db", Concat({X509Db("leaf"), DigestDb(256)})}},
       EFI_SUCCESS,
       {}},
      {"a UEFI-GUID entry of another CertType is skipped",
       WithTable(Signed(), Concat({GuidEntry(EFI_CERT_TYPE_RSA2048_SHA256_GUID, BYTES(256, 7)), Table})),
       {{u"db", X509Db("leaf")}},
       EFI_SUCCESS,
       {}},
      {"a signature in a UEFI-GUID entry of another CertType is not looked at",
       WithTable(Signed(), Concat({GuidEntry(EFI_CERT_TYPE_RSA2048_SHA256_GUID, fixtures::Signature("two-entries.efi", 1)),
                                   Table})),
       {{u"db", X509Db("leaf")}, {u"dbx", X509Db("leaf2")}},
       EFI_SUCCESS,
       {}},
      {"the signature in a UEFI-GUID PKCS7 entry", WithTable(Signed(), GuidEntry(EFI_CERT_TYPE_PKCS7_GUID, Sig)),
       {{u"db", X509Db("leaf")}}, EFI_SUCCESS, {}},
      {"an entry of unknown type is skipped",
       WithTable(Signed(), Concat({CertEntry(WIN_CERT_TYPE_EFI_PKCS115, BYTES(13, 1)), Table})),
       {{u"db", X509Db("leaf")}},
       EFI_SUCCESS,
       {}},
      {"a PKCS entry of header only ends the walk short of the end",
       WithTable(Signed(), Concat({CertEntry(WIN_CERT_TYPE_PKCS_SIGNED_DATA, {}), Table})),
       {{u"db", X509Db("leaf")}},
       EFI_ACCESS_DENIED,
       {{EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, DigestRecordList(512)}}},
      {"dwLength not a multiple of 8: the next entry at the rounded offset",
       WithTable(Signed(), Concat({CertEntry(WIN_CERT_TYPE_EFI_PKCS115, BYTES(5, 1)), Table})),
       {{u"db", X509Db("leaf")}},
       EFI_SUCCESS,
       {}},
      {"the last entry unpadded: the walk steps past the table's end, not onto it",
       WithTable(Signed(), CertEntry(WIN_CERT_TYPE_PKCS_SIGNED_DATA, Concat({Sig, BYTES(3, 0)}), false)),
       {{u"db", X509Db("leaf")}},
       EFI_ACCESS_DENIED,
       {{EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, DigestRecordList(512)}}},
      {"two entries: the first refused, the second accepted", Image("two-entries.efi"), {{u"db", X509Db("leaf2")}},
       EFI_SUCCESS, {}},
      {"two entries: the first caught by dbx stops the walk",
       Image("two-entries.efi"),
       {{u"db", X509Db("leaf2")}, {u"dbx", X509Db("leaf")}},
       EFI_ACCESS_DENIED,
       {{EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, DigestRecordList(256)}}},
      {"two entries: the second caught by dbx after the first was accepted",
       Image("two-entries.efi"),
       {{u"db", X509Db("leaf")}, {u"dbx", X509Db("leaf2")}},
       EFI_ACCESS_DENIED,
       {{EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, DigestRecordList(256)}}},
      {"time-stamped 2019-06-01, leaf revoked 2020-01-01, dbt vouches",
       Image("timestamped-20190601.efi"),
       {{u"db", X509Db("root")},
        {u"dbx", List(EFI_CERT_X509_SHA256_GUID, {RevocationEntry("leaf", 256, Time(2020, 1, 1))})},
        {u"dbt", X509Db("tsaroot")}},
       EFI_SUCCESS,
       {}},
      {"time-stamped 2021-06-01, leaf revoked 2020-01-01",
       Image("timestamped-20210601.efi"),
       {{u"db", X509Db("root")},
        {u"dbx", List(EFI_CERT_X509_SHA256_GUID, {RevocationEntry("leaf", 256, Time(2020, 1, 1))})},
        {u"dbt", X509Db("tsaroot")}},
       EFI_ACCESS_DENIED,
       {{EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, DigestRecordList(256)}}},
      // The header reader already refuses a table that runs past the file.
      {"certificate table past the end of the file",
       [] {
         BYTES F = Signed();
         // One byte more than the table really has makes it run past the end of the file. The
         // layout is refused, so there is no digest to record and the list is empty.
         PutLe32(F, SecurityDirectory(F) + 4, fixtures::Le32(F, SecurityDirectory(F) + 4) + 1);
         return F;
       }(),
       {{u"db", X509Db("leaf")}},
       EFI_ACCESS_DENIED,
       {{EFI_IMAGE_EXECUTION_AUTH_UNTESTED, {}}}},
      {"a 63-byte file",
       [] {
         BYTES F = Signed();
         // The field at 0x3C occupies bytes 60 to 63, so a file of 63 bytes lacks its last byte
         // and cannot hold a whole 64-byte DOS header.
         F.resize(63);
         return F;
       }(), {{u"db", DigestDb(256)}}, EFI_ACCESS_DENIED,
       {{EFI_IMAGE_EXECUTION_AUTH_UNTESTED, {}}}},
      {"no PE signature",
       [] {
         BYTES F = Signed();
         F[fixtures::Le32(F, 0x3C) + 1] = 'X';
         return F;
       }(),
       {{u"db", X509Db("leaf")}},
       EFI_ACCESS_DENIED,
       {{EFI_IMAGE_EXECUTION_AUTH_UNTESTED, {}}}},
  };
  for (const DECISION& R : Rows) {
    ClearDatabases();
    // Records of earlier rows stay in the installed table, so it has to be taken down before the
    // next comparison.
    ResetTable();
    for (const auto& [Name, Data] : R.Databases) SetDatabase(Name, Data);
    EXPECT_EQ(Run(R.File), R.Status) << R.Why;
    ExpectRecords(R.Records, R.Why);
  }
}

// e_lfanew is read whole: the unsigned image with 64 KiB more between its DOS header and its PE
// header (sections, SizeOfHeaders and SizeOfImage moved along) is verified like the original,
// refused with its SHA-512 digest in the record, not refused unread for want of a PE signature.
TEST_F(Handler, HeadersBehindA64KiBDosStubAreFound) {
  constexpr uint32_t SHIFT = 0x10000;
  BYTES File = Unsigned();
  const auto Before = host::FindPeHeaders(File);
  ASSERT_TRUE(Before && Before->Plus && Before->Security.Size == 0);
  File.insert(File.begin() + static_cast<std::ptrdiff_t>(Before->Nt), SHIFT, 0);
  PutLe32(File, __builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew), static_cast<uint32_t>(Before->Nt + SHIFT));
  const auto After = host::FindPeHeaders(File);
  ASSERT_TRUE(After && After->Nt == Before->Nt + SHIFT);
  for (size_t Field : {__builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfHeaders),
                       __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfImage)}) {
    PutLe32(File, After->Nt + Field, fixtures::Le32(File, After->Nt + Field) + SHIFT);
  }
  for (uint32_t Index = 0; Index < After->NumberOfSections; Index++) {
    for (size_t Field : {__builtin_offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress),
                         __builtin_offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData)}) {
      const size_t At = After->SectionAt(Index) + Field;
      PutLe32(File, At, fixtures::Le32(File, At) + SHIFT);
    }
  }
  for (const BYTES& Image : {Unsigned(), File}) {
    ResetTable();
    EXPECT_EQ(Run(Image), EFI_ACCESS_DENIED);
    ASSERT_EQ(Records().size(), 1u);
    EXPECT_EQ(Records()[0].Action, EFI_IMAGE_EXECUTION_AUTH_UNTESTED);
    EXPECT_EQ(Records()[0].Signature.size(), sizeof(EFI_SIGNATURE_LIST) + sizeof(EFI_GUID) + 64)
        << "the record carries the last digest: the headers were read";
    EXPECT_EQ(VerifyImageState.PeHeaderOffset, host::PeHeaderOffset(Image));
  }
}

TEST_F(Handler, AuditModeOnlyFromAVolatileVariableHoldingOne) {
  struct Row {
    const char* Why;
    // No value means the variable does not exist. An existing one counts only with exactly the
    // attributes BS_RT, a size of one byte and the value 1; with anything else the image is judged
    // as if audit mode were off, and no error results.
    std::optional<std::pair<uint32_t, BYTES>> AuditMode;
    UINT8 SecureBoot;
    EFI_STATUS Status;
    UINT8 Flag;
    size_t Records;
  };
  // The three records are the SHA-256, SHA-384 and SHA-512 steps for an unsigned image, while an
  // ordinary refusal leaves one. With Secure Boot off and audit mode inactive there is no
  // verification and hence no record.
  const Row Rows[] = {
      {"absent, Secure Boot off", std::nullopt, 0, EFI_SUCCESS, 0, 0},
      {"BS|RT 1, Secure Boot off: verified, recorded, admitted", {{BS_RT, {1}}}, 0, EFI_SUCCESS, 1, 3},
      {"BS|RT 1, Secure Boot on", {{BS_RT, {1}}}, 1, EFI_SUCCESS, 1, 3},
      {"absent, Secure Boot on", std::nullopt, 1, EFI_ACCESS_DENIED, 0, 1},
      {"BS|RT 0", {{BS_RT, {0}}}, 1, EFI_ACCESS_DENIED, 0, 1},
      {"BS|RT 2 is not audit mode", {{BS_RT, {2}}}, 1, EFI_ACCESS_DENIED, 0, 1},
      {"BS|RT 0xFF", {{BS_RT, {0xFF}}}, 1, EFI_ACCESS_DENIED, 0, 1},
      {"non-volatile 1", {{BS_RT | EFI_VARIABLE_NON_VOLATILE, {1}}}, 1, EFI_ACCESS_DENIED, 0, 1},
      {"non-volatile 1, Secure Boot off: no check at all",
       {{BS_RT | EFI_VARIABLE_NON_VOLATILE, {1}}},
       0,
       EFI_SUCCESS,
       0,
       0},
      {"boot-service only 1", {{EFI_VARIABLE_BOOTSERVICE_ACCESS, {1}}}, 1, EFI_ACCESS_DENIED, 0, 1},
      {"authenticated BS|RT 1", {{BS_RT | 0x20, {1}}}, 1, EFI_ACCESS_DENIED, 0, 1},
      {"two bytes 1, 0", {{BS_RT, {1, 0}}}, 1, EFI_ACCESS_DENIED, 0, 1},
      {"empty", {{BS_RT, {}}}, 1, EFI_ACCESS_DENIED, 0, 1},
  };
  for (const Row& R : Rows) {
    ResetTable();
    Platform.DeleteVariable(u"AuditMode", EFI_GLOBAL_VARIABLE);
    if (R.AuditMode) SetAuditMode(R.AuditMode->first, R.AuditMode->second);
    // The handler goes by this global: the "SecureBoot" variable keeps the value 1 from SetUp in
    // all rows, including those where Secure Boot counts as off.
    SecureBootEnabled = R.SecureBoot;
    // The odd starting value shows that the handler sets the flag on each run, even where it then
    // skips the verification.
    AuditModeFlag = 0x55;
    EXPECT_EQ(Run(Unsigned()), R.Status) << R.Why;
    EXPECT_EQ(AuditModeFlag, R.Flag) << R.Why;
    EXPECT_EQ(Records().size(), R.Records) << R.Why;
  }
}

TEST_F(Handler, AuditModeRecordsEveryStepAndStillRecordsRefusalsAsRefusals) {
  // Audit mode adds the value 8 to the action of a step: an untested digest is recorded as 0 | 8 =
  // 8, a digest found in "dbx" as 4 | 8 = 12.
  constexpr uint32_t I = EFI_IMAGE_EXECUTION_INITIALIZED;
  SetAuditMode(BS_RT, {1});
  struct Row {
    const char* Why;
    BYTES File;
    std::vector<std::pair<const char16_t*, BYTES>> Databases;
    std::vector<EXPECTED_RECORD> Records;
  };
  // Here the digest loop runs to its end whatever it finds, but a "dbx" hit sticks: with SHA-256
  // in "dbx", the SHA-384 step is still recorded as found there although "db" holds that digest. A
  // signature caught by "dbx" sticks in the same way as failed. Certificate records name the leaf
  // and the intermediate but not the root, which the signature does not carry. A record that
  // repeats an earlier one is not added, so the closing refusal leaves no extra entry.
  const Row Rows[] = {
      {"unsigned, nothing listed: the refusal record repeats the last step",
       Unsigned(),
       {},
       {{0 | I, DigestRecordList(256)}, {0 | I, DigestRecordList(384)}, {0 | I, DigestRecordList(512)}}},
      {"unsigned, db SHA-384, dbx SHA-512: bit 8 stays on every later action",
       Unsigned(),
       {{u"db", DigestDb(384)}, {u"dbx", DigestDb(512)}},
       {{0 | I, DigestRecordList(256)},
        {EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED | I, DigestRecordList(384)},
        {EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND | I, DigestRecordList(512)}}},
      {"unsigned, dbx SHA-256 does not stop the loop, and db SHA-384 no longer accepts",
       Unsigned(),
       {{u"db", DigestDb(384)}, {u"dbx", DigestDb(256)}},
       {{EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND | I, DigestRecordList(256)},
        {EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND | I, DigestRecordList(384)},
        {EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND | I, DigestRecordList(512)}}},
      {"signed and accepted: the outcome certificates as passed, no refusal",
       Signed(),
       {{u"db", X509Db("leaf")}},
       {{EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED | I, CertificateRecordList("leaf")},
        {EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED | I, CertificateRecordList("inter")},
        {EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND | I, DigestRecordList(256)},
        {EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND | I, DigestRecordList(384)},
        {EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND | I, DigestRecordList(512)}}},
      {"signed, not accepted: failed certificates once (the outcome ones repeat them)",
       Signed(),
       {{u"db", X509Db("other")}},
       {{EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED | I, CertificateRecordList("leaf")},
        {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED | I, CertificateRecordList("inter")},
        {EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND | I, DigestRecordList(256)},
        {EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND | I, DigestRecordList(384)},
        {EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND | I, DigestRecordList(512)}}},
      // Without audit mode "dbx" refuses this image; nothing later may record it as passed.
      {"signed, dbx holds the leaf, db the SHA-256 digest: still refused",
       Signed(),
       {{u"db", Concat({X509Db("leaf"), DigestDb(256)})}, {u"dbx", X509Db("leaf")}},
       {{EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED | I, CertificateRecordList("leaf")},
        {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED | I, CertificateRecordList("inter")},
        {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED | I, DigestRecordList(256)},
        {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED | I, DigestRecordList(384)},
        {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED | I, DigestRecordList(512)}}},
      {"two entries, the first caught by dbx: the walk goes on to the second",
       Image("two-entries.efi"),
       {{u"db", X509Db("leaf2")}, {u"dbx", X509Db("leaf")}},
       {{EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED | I, CertificateRecordList("leaf")},
        {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED | I, CertificateRecordList("inter")},
        {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED | I, CertificateRecordList("leaf2")},
        {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED | I, DigestRecordList(256)},
        {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED | I, DigestRecordList(384)},
        {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED | I, DigestRecordList(512)}}},
  };
  for (const Row& R : Rows) {
    ClearDatabases();
    ResetTable();
    for (const auto& [Name, Data] : R.Databases) SetDatabase(Name, Data);
    // Audit mode admits the image in each row, also in those whose records describe a refusal, so
    // the status alone would tell nothing.
    EXPECT_EQ(Run(R.File), EFI_SUCCESS) << R.Why;
    ExpectRecords(R.Records, R.Why);
  }
}

// A removable-media path (a MAC node), a fixed-disk path (a file on a non-removable block
// device) and a path of no known origin.
class Policy : public Handler {
 protected:
  void SetUp() override {
    Handler::SetUp();
    // The device sits at Pci(0, 2), the same path that Fixed starts with, so Fixed leads to a
    // block device that is present and not removable.
    Disk = std::make_unique<host::BlockDevice>(
        Platform, host::BlockDevice::Options{DevicePathBuilder().Pci(0, 2).Build(), false, true, false});
    // The device is destroyed with the fixture, after TearDown, so its allocations would be taken
    // for leaks if the mark were not moved past them.
    Mark = Platform.AllocationsMade();
  }
  // The data of a MAC address node is 32 address bytes and one interface type byte, hence 33. The
  // bytes not listed are zero.
  const uint8_t MacAddress[33] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  BYTES Removable = DevicePathBuilder().Pci(0, 3).Node(MESSAGING_DEVICE_PATH, 0x0B, MacAddress).Build();
  BYTES Fixed = DevicePathBuilder().Pci(0, 2).FilePath(u"\\a.efi").Build();
  std::unique_ptr<host::BlockDevice> Disk;
};

TEST_F(Policy, EachOriginTakesItsPolicyByte) {
  struct Row {
    const char* Why;
    const BYTES* Path;
    IMAGE_ORIGIN Origin;
    SECURE_BOOT_SETUP Setup;
    EFI_STATUS Status;
    std::vector<EXPECTED_RECORD> Records;
    bool ReadsAuditMode;
  };
  const std::vector<EXPECTED_RECORD> Refused = {{EFI_IMAGE_EXECUTION_AUTH_UNTESTED, DigestRecordList(512)}};
  const std::vector<EXPECTED_RECORD> Never = {{EFI_IMAGE_EXECUTION_INITIALIZED, {}}};
  const Row Rows[] = {
      {"removable, policy 0 admits at once",
       &Removable,
       ORIGIN_REMOVABLE,
       {{1, 1, 0}, 0, 4, 0, 4},
       EFI_SUCCESS,
       {},
       false},
      {"removable, policy 1 never",
       &Removable,
       ORIGIN_REMOVABLE,
       {{1, 1, 0}, 0, 4, 1, 4},
       EFI_ACCESS_DENIED,
       Never,
       true},
      {"removable, policy 3 defers",
       &Removable,
       ORIGIN_REMOVABLE,
       {{1, 1, 0}, 0, 4, 3, 4},
       EFI_SECURITY_VIOLATION,
       Refused,
       true},
      {"removable, policy 4 denies",
       &Removable,
       ORIGIN_REMOVABLE,
       {{1, 1, 0}, 0, 0, 4, 0},
       EFI_ACCESS_DENIED,
       Refused,
       true},
      {"removable, policy 6 denies",
       &Removable,
       ORIGIN_REMOVABLE,
       {{1, 1, 0}, 0, 4, 6, 4},
       EFI_ACCESS_DENIED,
       Refused,
       true},
      {"fixed, policy 0 admits at once", &Fixed, ORIGIN_FIXED, {{1, 1, 0}, 0, 4, 4, 0}, EFI_SUCCESS, {}, false},
      {"fixed, policy 3 defers", &Fixed, ORIGIN_FIXED, {{1, 1, 0}, 0, 0, 0, 3}, EFI_SECURITY_VIOLATION, Refused, true},
      {"no known origin always takes policy 4",
       &Path,
       ORIGIN_NONE,
       {{1, 1, 0}, 0, 0, 0, 0},
       EFI_ACCESS_DENIED,
       Refused,
       true},
  };
  for (const Row& R : Rows) {
    ASSERT_EQ(ClassifyImageOrigin(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(R.Path->data()), nullptr, 0),
              R.Origin)
        << R.Why;
    ResetTable();
    SecureBootSetup = R.Setup;
    size_t Reads = Platform.VariableReads().size();
    EXPECT_EQ(Run(Unsigned(), R.Path), R.Status) << R.Why;
    ExpectRecords(R.Records, R.Why, R.Path);
    bool ReadAuditMode = false;
    for (size_t I = Reads; I < Platform.VariableReads().size(); I++) {
      ReadAuditMode |= Platform.VariableReads()[I] == u"AuditMode";
    }
    EXPECT_EQ(ReadAuditMode, R.ReadsAuditMode) << R.Why;
  }
}

TEST_F(Handler, FirmwareImagesAreAdmittedWithoutReadingAnyVariable) {
  BYTES Vendor = DevicePathBuilder().Vendor(MEDIA_DEVICE_PATH, FIRMWARE_VENDOR_MEDIA_GUID).Build();
  host::LoadFileDevice Device(Platform, Vendor);
  Mark = Platform.AllocationsMade();
  ASSERT_EQ(ClassifyImageOrigin(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Vendor.data()), nullptr, 0),
            ORIGIN_FIRMWARE);
  SetDatabase(u"dbx", DigestDb(256));
  size_t Reads = Platform.VariableReads().size();
  EXPECT_EQ(Run(Unsigned(), &Vendor), EFI_SUCCESS);
  EXPECT_EQ(Run(BYTES(10, 0), &Vendor), EFI_SUCCESS);
  EXPECT_EQ(Platform.VariableReads().size(), Reads);
  EXPECT_EQ(Records().size(), 0u);
}

TEST_F(Handler, WhatCannotBeVerifiedIsRefusedWithAction8) {
  struct Row {
    const char* Why;
    bool Crypto;
    bool Buffer;
  };
  // Each row withholds one input. Without the crypto service or without a buffer no digest can be
  // computed, so the record has its action but no list.
  const Row Rows[] = {{"no crypto service", false, true}, {"no file buffer", true, false}};
  for (const Row& R : Rows) {
    ResetTable();
    SetDatabase(u"db", X509Db("leaf"));
    // Assigned in both rows, which brings the service back after the first row took it away.
    CryptoService = R.Crypto ? Crypto->Protocol() : nullptr;
    EXPECT_EQ(Run(R.Buffer ? Signed() : BYTES{}), EFI_ACCESS_DENIED) << R.Why;
    ExpectRecords({{EFI_IMAGE_EXECUTION_INITIALIZED, {}}}, R.Why);
  }
  // Secure Boot off and no audit mode: admitted, nothing recorded, the service never asked.
  ResetTable();
  // The null service does no harm here, because the choice to skip verification is made before the
  // service is needed.
  SecureBootEnabled = 0;
  CryptoService = nullptr;
  EXPECT_EQ(Run(Unsigned()), EFI_SUCCESS);
  EXPECT_EQ(Records().size(), 0u);
}

TEST_F(Handler, AnUnreadableDbxRefusesEveryImageAnUnreadableDbOnlyDigestlessOnes) {
  using Stage = host::Platform::VariableReadStage;
  struct Row {
    const char* Why;
    const char16_t* Failing;
    BYTES File;
    BYTES Db;
    EFI_STATUS Status;
  };
  // "dbx" holds an unrelated digest, so a readable one would let the accepted images through, and
  // the refusals in its rows come from the fault alone. With "db" unreadable nothing is left to
  // accept the image. "dbt" bears on revocation times, and these databases contain none.
  const Row Rows[] = {
      {"dbx unreadable, signed and accepted", u"dbx", Signed(), X509Db("leaf"), EFI_ACCESS_DENIED},
      {"dbx unreadable, unsigned, digest in db", u"dbx", Unsigned(), DigestDb(256), EFI_ACCESS_DENIED},
      {"db unreadable, signed", u"db", Signed(), X509Db("leaf"), EFI_ACCESS_DENIED},
      {"db unreadable, unsigned", u"db", Unsigned(), DigestDb(256), EFI_ACCESS_DENIED},
      {"dbt unreadable, signed and accepted", u"dbt", Signed(), X509Db("leaf"), EFI_SUCCESS},
  };
  for (const Row& R : Rows) {
    for (Stage When : {Stage::SizeQuery, Stage::DataRead}) {
      ClearDatabases();
      ResetTable();
      Platform.ClearVariableFaults();
      SetDatabase(u"db", R.Db);
      SetDatabase(u"dbx", List(EFI_CERT_SHA256_GUID, {BYTES(32, 9)}));
      Platform.FailVariableRead(R.Failing, EFI_IMAGE_SECURITY_DATABASE_GUID, EFI_DEVICE_ERROR, When);
      EXPECT_EQ(Run(R.File), R.Status) << R.Why;
    }
  }
}

// The crypto service whose HashRanges fails for SHA-384: a digest the loop cannot compute.
CRYPTO_SERVICE_PROTOCOL* RealService = nullptr;
// The protocol holds plain function pointers, which cannot capture state, so a test must set
// RealService before the handler runs. The first parameter is the substitute protocol; forwarded
// calls pass the real service its own instance instead.
EFI_STATUS EFIAPI HashRangesFailingSha384(CRYPTO_SERVICE_PROTOCOL*, const EFI_GUID* Algorithm, UINTN Count,
                                          const VOID* const* Starts, const UINTN* Lengths, UINT8* Digest) {
  if (*Algorithm == EFI_HASH_ALGORITHM_SHA384_GUID) return EFI_DEVICE_ERROR;
  return RealService->HashRanges(RealService, Algorithm, Count, Starts, Lengths, Digest);
}
EFI_STATUS EFIAPI ForwardHashRanges(CRYPTO_SERVICE_PROTOCOL*, const EFI_GUID* Algorithm, UINTN Count,
                                    const VOID* const* Starts, const UINTN* Lengths, UINT8* Digest) {
  return RealService->HashRanges(RealService, Algorithm, Count, Starts, Lengths, Digest);
}
EFI_STATUS EFIAPI ForwardSignatureOperation(CRYPTO_SERVICE_PROTOCOL*, const UINT8* Signature, UINTN SignatureSize,
                                            const UINT8* Trusted, UINTN TrustedSize, VOID** Out, UINTN* OutSize,
                                            UINT8 Operation, UINT32 Options) {
  return RealService->SignatureOperation(RealService, Signature, SignatureSize, Trusted, TrustedSize, Out, OutSize,
                                         Operation, Options);
}

// A digest the loop cannot compute refuses even an accepted image once a list of its type and
// size compares it; one nothing compares cannot change the answer and does not refuse.
TEST_F(Handler, ADigestTheLoopCannotComputeRefusesAnAcceptedImageWhenAListComparesIt) {
  RealService = Crypto->Protocol();
  CRYPTO_SERVICE_PROTOCOL Failing = {nullptr, ForwardSignatureOperation, HashRangesFailingSha384};
  CryptoService = &Failing;
  SetDatabase(u"db", X509Db("leaf"));
  EXPECT_EQ(Run(Signed()), EFI_SUCCESS) << "no list compares a SHA-384 digest";
  ExpectRecords({}, "admitted");
  SetDatabase(u"dbx", List(EFI_CERT_SHA384_GUID, {BYTES(48, 9)}));
  EXPECT_EQ(Run(Signed()), EFI_ACCESS_DENIED);
  ExpectRecords({{EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND, {}}}, "accepted signature, SHA-384 fails");

  ResetTable();
  SecureBootEnforced = FALSE;  // as in a boot of its own: this one has not enforced
  SetAuditMode(BS_RT, {1});
  EXPECT_EQ(Run(Signed()), EFI_SUCCESS) << "audit mode admits";
  auto Got = Records();
  ASSERT_FALSE(Got.empty());
  EXPECT_EQ(Got.back().Action, EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND | EFI_IMAGE_EXECUTION_INITIALIZED);
  EXPECT_EQ(Got.back().Signature, BYTES{}) << "the refusal is recorded, without a list";
}

// A service with either member missing cannot verify anything: every image it would have to
// judge is refused with action 8 (no list), whatever "db" holds, and nothing is hashed.
TEST_F(Handler, AServiceWithoutSignatureOperationOrHashRangesRefusesWithAction8) {
  RealService = Crypto->Protocol();
  CRYPTO_SERVICE_PROTOCOL NoSignatures = {nullptr, nullptr, ForwardHashRanges};
  CRYPTO_SERVICE_PROTOCOL NoHashing = {nullptr, ForwardSignatureOperation, nullptr};
  SetDatabase(u"db", Concat({X509Db("leaf"), List(EFI_CERT_SHA256_GUID, {fixtures::ImageDigest(256)})}));
  for (CRYPTO_SERVICE_PROTOCOL* Service : {&NoSignatures, &NoHashing}) {
    ResetTable();
    CryptoService = Service;
    EXPECT_EQ(Run(Signed()), EFI_ACCESS_DENIED);
    EXPECT_EQ(Run(Unsigned()), EFI_ACCESS_DENIED);
    ExpectRecords({{EFI_IMAGE_EXECUTION_INITIALIZED, {}}, {EFI_IMAGE_EXECUTION_INITIALIZED, {}}},
                  Service == &NoHashing ? "no HashRanges" : "no SignatureOperation");
  }
  // Control: both members there, "db" admits both images.
  ResetTable();
  CRYPTO_SERVICE_PROTOCOL Both = {nullptr, ForwardSignatureOperation, ForwardHashRanges};
  CryptoService = &Both;
  EXPECT_EQ(Run(Signed()), EFI_SUCCESS);
  EXPECT_EQ(Run(Unsigned()), EFI_SUCCESS);
  CryptoService = Crypto->Protocol();
}

// A service that answers the audit certificate questions with a pool buffer and a size of 0.
EFI_STATUS EFIAPI EmptyAuditLists(CRYPTO_SERVICE_PROTOCOL*, const UINT8* Signature, UINTN SignatureSize,
                                  const UINT8* Trusted, UINTN TrustedSize, VOID** Out, UINTN* OutSize, UINT8 Operation,
                                  UINT32 Options) {
  // Success with size 0 still hands over a pool buffer, so the handler has to free it by looking
  // at the pointer, not at the size. Other operations go to the real service, and the signature is
  // accepted as usual.
  if (Operation == CRYPTO_OP_AUDIT_FAILED_CERTS || Operation == CRYPTO_OP_AUDIT_OUTCOME_CERTS) {
    if (gBootServices->AllocatePool(EfiBootServicesData, 16, Out) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
    *OutSize = 0;
    return EFI_SUCCESS;
  }
  return RealService->SignatureOperation(RealService, Signature, SignatureSize, Trusted, TrustedSize, Out, OutSize,
                                         Operation, Options);
}

TEST_F(Handler, AnEmptyAuditCertificateListIsFreedAndRecordsNothing) {
  RealService = Crypto->Protocol();
  CRYPTO_SERVICE_PROTOCOL Empty = {nullptr, EmptyAuditLists, ForwardHashRanges};
  CryptoService = &Empty;
  SetAuditMode(BS_RT, {1});
  SetDatabase(u"db", X509Db("leaf"));
  EXPECT_EQ(Run(Signed()), EFI_SUCCESS);
  constexpr uint32_t I = EFI_IMAGE_EXECUTION_INITIALIZED;
  // The leaf and intermediate records that an accepted image gives in audit mode are absent,
  // because both certificate questions came back empty. The digest steps do not depend on them.
  ExpectRecords({{EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND | I, DigestRecordList(256)},
                 {EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND | I, DigestRecordList(384)},
                 {EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND | I, DigestRecordList(512)}},
                "only the digest steps");
  // The tear-down's leak check sees both buffers freed.
}

// Each installation of the trigger registers the handler once more: a request then runs it twice.
TEST_F(Handler, ASecondTriggerRegistersTheHandlerAgain) {
  SecurityHandlerTable = SECURITY_HANDLER_TABLE{nullptr, 0, 0, 0};
  LoadVerificationSettings(nullptr, nullptr);
  LoadVerificationSettings(nullptr, nullptr);
  ASSERT_EQ(SecurityHandlerTable.HandlerCount, 2u);
  for (UINT32 I = 0; I < 2; I++) {
    EXPECT_EQ(SecurityHandlerTable.Entries[I].Handler, VerifyImageHandler);
    EXPECT_EQ(SecurityHandlerTable.Entries[I].Operations, 0x80000001u);
  }
  CryptoService = Crypto->Protocol();
  SetDatabase(u"db", X509Db("leaf"));
  // A run with this path reads "AuditMode" once, so the number of such reads tells how often the
  // handler ran. The read log keeps growing, which is why the checks compare it with an earlier
  // count.
  auto AuditModeReads = [&] {
    return std::count(Platform.VariableReads().begin(), Platform.VariableReads().end(), u"AuditMode");
  };
  // Goes through RunAuthHandlers and not through Run, since the point is how the registered
  // entries are called one after another and when that stops.
  auto Request = [&](const BYTES& File) {
    BYTES Copy = File;
    return RunAuthHandlers(OP_FILE_AUTHENTICATION, 0, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path.data()),
                           Copy.data(), Copy.size(), FALSE);
  };
  auto Before = AuditModeReads();
  EXPECT_EQ(Request(Signed()), EFI_SUCCESS);
  EXPECT_EQ(AuditModeReads() - Before, 2) << "an admitted image is verified twice";
  Before = AuditModeReads();
  EXPECT_EQ(Request(Unsigned()), EFI_ACCESS_DENIED);
  EXPECT_EQ(AuditModeReads() - Before, 1) << "the first refusal ends the pass";
  EXPECT_EQ(Records().size(), 1u);
  // The entries were allocated during registration. Freeing them and clearing the table keeps the
  // leak check quiet and leaves no stale pointer for a later test to call through.
  gBootServices->FreePool(SecurityHandlerTable.Entries);
  SecurityHandlerTable = SECURITY_HANDLER_TABLE{nullptr, 0, 0, 0};
}

// One full verification with every allocation point failed in turn, the crypto service's
// included: no crash, nothing leaked but the published table, and never an admission the
// fault-free run does not give.
TEST_F(Handler, EveryAllocationPointFailedInTurnFailsClosed) {
  struct Row {
    const char* Why;
    BYTES File;
    bool Audit;
    std::vector<std::pair<const char16_t*, BYTES>> Databases;
  };
  const Row Rows[] = {
      {"audit mode, signed, accepted by db, its SHA-384 digest in dbx",
       Signed(),
       true,
       {{u"db", X509Db("leaf")}, {u"dbx", DigestDb(384)}}},
      {"signed, accepted", Signed(), false, {{u"db", X509Db("leaf")}, {u"dbx", X509Db("other")}}},
      {"signed, caught by dbx", Signed(), false, {{u"db", X509Db("leaf")}, {u"dbx", X509Db("leaf")}}},
      {"time-stamped, revocation after the stamp",
       Image("timestamped-20190601.efi"),
       false,
       {{u"db", X509Db("root")},
        {u"dbx", List(EFI_CERT_X509_SHA256_GUID, {RevocationEntry("leaf", 256, Time(2020, 1, 1))})},
        {u"dbt", X509Db("tsaroot")}}},
      {"unsigned, digest in db", Unsigned(), false, {{u"db", DigestDb(512)}}},
      {"audit mode, unsigned, its SHA-512 digest in dbx", Unsigned(), true, {{u"dbx", DigestDb(512)}}},
  };
  for (const Row& R : Rows) {
    ClearDatabases();
    for (const auto& [Name, Data] : R.Databases) SetDatabase(Name, Data);
    Platform.DeleteVariable(u"AuditMode", EFI_GLOBAL_VARIABLE);
    if (R.Audit) SetAuditMode(BS_RT, {1});
    SecureBootEnforced = FALSE;  // each row as a boot of its own

    ResetTable();
    size_t Start = Platform.AllocationsMade();
    EFI_STATUS Clean = Run(R.File);
    size_t Points = Platform.AllocationsMade() - Start;
    auto CleanRecords = Records();
    ASSERT_GT(Points, 0u) << R.Why;
    for (size_t N = 1; N <= Points; N++) {
      ResetTable();
      size_t Before = Platform.AllocationsMade();
      Platform.FailAllocation(N);
      EFI_STATUS Status = Run(R.File);
      Platform.ClearAllocationFaults();
      if (!EFI_ERROR(Status)) {
        EXPECT_EQ(Status, Clean) << R.Why << ": allocation " << N << " failed admits what the clean run refuses";
      }
      if (R.Audit) {
        EXPECT_EQ(Status, EFI_SUCCESS) << R.Why << ", allocation " << N;
        auto Got = Records();
        EXPECT_LE(Got.size(), CleanRecords.size() + 1) << R.Why << ", allocation " << N;
        // Once a record carries bit 8, every later one does, whatever record was dropped.
        bool Seen = false;
        for (const RECORD& Record : Got) {
          bool Bit = (Record.Action & EFI_IMAGE_EXECUTION_INITIALIZED) != 0;
          EXPECT_TRUE(Bit || !Seen) << R.Why << ", allocation " << N << ": action " << Record.Action;
          Seen |= Bit;
        }
      }
      void* Table = Platform.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID);
      void* Statistics = Platform.FindConfigurationTable(SIGNER_STATISTICS_TABLE_GUID);
      for (const auto& Buffer : Platform.LiveBuffersSince(Before)) {
        if (Buffer.Address == Statistics) continue;
        EXPECT_EQ(Buffer.Address, Table) << R.Why << ": allocation " << N << " failed leaks " << Buffer.Size
                                         << " bytes";
      }
      EXPECT_EQ(Platform.FreeErrors(), 0u) << R.Why << ", allocation " << N;
    }
  }
}

TEST_F(Handler, SignerStatisticsArePublishedOnlyForAnImageThatPassed) {
  const BYTES Prefix = List(EFI_CERT_SHA384_GUID, {BYTES(48, 0x33)});  // a list before the accepting one
  const BYTES Leaf = fixtures::Read("leaf.der");
  // The leaf's entry starts behind the prefix list, 28 + 16 + 48 = 92 bytes, and the 28-byte
  // header of its own list, at offset 120. Its size covers the 16-byte owner and the certificate.
  const uint32_t Offset = static_cast<uint32_t>(Prefix.size() + 28);
  const uint32_t Size = static_cast<uint32_t>(16 + Leaf.size());
  const std::pair<uint32_t, uint32_t> Accepted{Offset, Size};
  const std::pair<uint32_t, uint32_t> Zero{0, 0};
  struct Step {
    const char* Why;
    BYTES File;
    BYTES Db;
    bool Audit;
    UINT8 SecureBoot;
    std::pair<uint32_t, uint32_t> After;
  };
  // The steps run in order on one platform and the statistics table is not reset between them, so
  // each expectation depends on the steps before it. A refusal or a skipped verification keeps the
  // old values, while an image admitted by its digest replaces them with zeros. Moving a step can
  // change what the next ones must find.
  const Step Steps[] = {
      {"refused before anything passed: no table", Unsigned(), Concat({Prefix, X509Db("leaf")}), false, 1, {~0u, ~0u}},
      {"accepted by the leaf", Signed(), Concat({Prefix, X509Db("leaf")}), false, 1, Accepted},
      {"a refusal leaves it", Unsigned(), Concat({Prefix, X509Db("leaf")}), false, 1, Accepted},
      {"audit mode, refused: left as it was", Unsigned(), Concat({Prefix, X509Db("leaf")}), true, 1, Accepted},
      {"admitted by its digest: no entry to report", Unsigned(), DigestDb(256), false, 1, Zero},
      {"audit mode, accepted: published", Signed(), Concat({Prefix, X509Db("leaf")}), true, 1, Accepted},
      {"Secure Boot off: no verification, left as it was", Unsigned(), DigestDb(256), false, 0, Accepted},
  };
  for (const Step& S : Steps) {
    ClearDatabases();
    SetDatabase(u"db", S.Db);
    Platform.DeleteVariable(u"AuditMode", EFI_GLOBAL_VARIABLE);
    if (S.Audit) SetAuditMode(BS_RT, {1});
    SecureBootEnabled = S.SecureBoot;
    (void)Run(S.File);
    EXPECT_EQ(Statistics(), S.After) << S.Why;
  }
}

std::string Authority(const std::string& Name) { return std::string(IMAGEAUTH_AUTHORITY_FIXTURES) + "/" + Name; }
BYTES ReadAuthority(const std::string& Name) {
  std::ifstream File(Authority(Name), std::ios::binary);
  // Throws instead of returning an empty buffer, which the handler would otherwise be given as if
  // it were the image.
  if (!File) throw std::runtime_error("missing fixture " + Authority(Name));
  return BYTES(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

// An image signed under a certificate named "Microsoft Option ROM UEFI CA 2023" (self-made),
// accepted by a "db" list of that certificate made by cert-to-efi-sig-list.
TEST_F(Handler, NamedAuthorityModeTwoHidesAMatchInAnAuthoritysList) {
  const BYTES File = ReadAuthority("option-rom-signed.efi");
  const BYTES Prefix = List(EFI_CERT_SHA384_GUID, {BYTES(48, 0x33)});
  struct Row {
    UINT8 Mode;
    const char* List;
    bool Hidden;
  };
  // Hiding takes both mode 2 and the expected owner: the same mode leaves the list with the other
  // owner visible, and modes 0, 1 and 3 leave the matching list visible.
  const Row Rows[] = {
      {2, "option-rom-2023.esl", true},  {2, "option-rom-2023-other-owner.esl", false},
      {0, "option-rom-2023.esl", false}, {1, "option-rom-2023.esl", false},
      {3, "option-rom-2023.esl", false},
  };
  for (const Row& R : Rows) {
    // This variable hides the List helper for the rest of the loop body, so Prefix, which needs
    // the helper, is built before the loop.
    BYTES List = ReadAuthority(R.List);
    SetDatabase(u"db", Concat({Prefix, List}));
    SecureBootSetup.NamedAuthorityMode = R.Mode;
    // The mode changes only what is reported: the image is admitted in each row, hidden match or
    // not.
    EXPECT_EQ(Run(File), EFI_SUCCESS) << R.List << " mode " << +R.Mode;
    // The first entry starts behind the 28-byte list header and the SignatureHeaderSize bytes
    // given at offset 20, and is SignatureSize bytes long, given at offset 24. A hidden match is
    // published as {0, 0}, just like an admission by digest.
    std::pair<uint32_t, uint32_t> Expected{static_cast<uint32_t>(Prefix.size() + 28 + GetLe32(List, 20)),
                                           GetLe32(List, 24)};
    if (R.Hidden) Expected = {0, 0};
    EXPECT_EQ(Statistics(), Expected) << R.List << " mode " << +R.Mode;
  }
}

}  // namespace
