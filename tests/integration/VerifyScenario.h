// Whole boots around Secure Boot verification: the databases and switches as variables, the
// OpenSSL crypto service behind a recorder, the trigger protocol, requests through the
// security protocol the driver installed, and the published execution information table and
// signer statistics decoded the way an OS loader or an auditor reads them.
// Fixture files come from tests/fixtures/secureboot (IMAGEAUTH_SECUREBOOT_FIXTURES) and
// tests/fixtures/debian (IMAGEAUTH_DEBIAN_FIXTURES); a missing file throws.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Guids.h"
#include "ImageAuthentication.h"
#include "Protocol/Security.h"
#include "host/crypto/CryptoRecorder.h"
#include "host/dxe/DevicePathBuilder.h"
#include "host/loader/PeFile.h"
#include "host/services/EmulatedSecureBootTrigger.h"
#include "host/services/EmulatedSmmReadyToLock.h"
#include "integration/DeferralScenario.h"
#include "support/ChildProcess.h"

namespace verifyscenario {

using Bytes = std::vector<uint8_t>;

// EFI_IMAGE_EXECUTION_ACTION values.
constexpr uint32_t ACTION_UNTESTED = 0;
constexpr uint32_t ACTION_SIG_FAILED = 1;
constexpr uint32_t ACTION_SIG_PASSED = 2;
constexpr uint32_t ACTION_SIG_NOT_FOUND = 3;
constexpr uint32_t ACTION_SIG_FOUND = 4;
constexpr uint32_t ACTION_INITIALIZED = 8;

// Attributes: the firmware's own volatile switches, and the databases as firmware keeps them.
constexpr uint32_t BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | BS_RT;
constexpr uint32_t DATABASE_ATTRIBUTES = NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

inline constexpr EFI_GUID SIGNER_STATISTICS_TABLE_GUID = {
    0x6683D10C, 0xCF6E, 0x4914, {0xB5, 0xB4, 0xAB, 0x8E, 0xD7, 0x37, 0x0E, 0xD7}};
inline constexpr EFI_GUID SECURE_BOOT_SETUP_GUID = {
    0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
// Owner of every entry the fixture script writes.
inline constexpr EFI_GUID FIXTURE_OWNER = {
    0x5AB3C0DE, 0x1A6E, 0x4A57, {0x8B, 0x1E, 0x5E, 0xCB, 0x00, 0x70, 0x00, 0x01}};

inline Bytes ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw std::runtime_error("cannot read fixture " + Path);
  return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}
inline Bytes Fixture(std::string_view Name) { return ReadFile(std::string(IMAGEAUTH_SECUREBOOT_FIXTURES "/") += Name); }
inline Bytes DebianFixture(std::string_view Name) {
  return ReadFile(std::string(IMAGEAUTH_DEBIAN_FIXTURES "/") += Name);
}
inline Bytes FromHex(std::string_view Hex) {
  Bytes Out;
  auto Nibble = [](char C) -> int {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
  };
  for (size_t I = 0; I + 1 < Hex.size(); I += 2) {
    int High = Nibble(Hex[I]), Low = Nibble(Hex[I + 1]);
    if (High < 0 || Low < 0) break;
    Out.push_back(static_cast<uint8_t>(High << 4 | Low));
  }
  return Out;
}
// The bytes of a fixture .hex file (one line of lower-case hex).
inline Bytes HexFixture(std::string_view Name) {
  Bytes Text = Fixture(Name);
  return FromHex(std::string_view(reinterpret_cast<const char*>(Text.data()), Text.size()));
}

inline Bytes Join(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes& Part : Parts) Out.insert(Out.end(), Part.begin(), Part.end());
  return Out;
}
inline void PutU16(Bytes& B, size_t Offset, uint16_t V) { std::memcpy(B.data() + Offset, &V, sizeof(V)); }
inline void PutU32(Bytes& B, size_t Offset, uint32_t V) { std::memcpy(B.data() + Offset, &V, sizeof(V)); }
inline uint16_t GetU16(const Bytes& B, size_t Offset) {
  uint16_t V;
  std::memcpy(&V, B.data() + Offset, sizeof(V));
  return V;
}
inline uint32_t GetU32(const Bytes& B, size_t Offset) {
  uint32_t V;
  std::memcpy(&V, B.data() + Offset, sizeof(V));
  return V;
}
inline Bytes GuidBytes(const EFI_GUID& Guid) {
  const auto* P = reinterpret_cast<const uint8_t*>(&Guid);
  return Bytes(P, P + sizeof(EFI_GUID));
}

// One EFI_SIGNATURE_LIST of Type with one entry {Owner, data} per element of Data (all the
// same size), SignatureHeaderSize 0.
inline Bytes SignatureList(const EFI_GUID& Type, const std::vector<Bytes>& Data,
                           const EFI_GUID& Owner = FIXTURE_OWNER) {
  const uint32_t EntrySize = static_cast<uint32_t>(sizeof(EFI_GUID) + (Data.empty() ? 0 : Data[0].size()));
  Bytes List = GuidBytes(Type);
  List.resize(sizeof(EFI_SIGNATURE_LIST));
  PutU32(List, 16, static_cast<uint32_t>(sizeof(EFI_SIGNATURE_LIST) + Data.size() * EntrySize));
  PutU32(List, 24, EntrySize);
  for (const Bytes& Entry : Data) {
    if (Entry.size() + sizeof(EFI_GUID) != EntrySize) throw std::invalid_argument("entries differ in size");
    List = Join({List, GuidBytes(Owner), Entry});
  }
  return List;
}
// The list a record carries: one entry with an all-zero owner.
inline Bytes RecordList(const EFI_GUID& Type, const Bytes& Data) { return SignatureList(Type, {Data}, EFI_GUID{}); }
// A certificate-digest entry's data: the digest, then its EFI_TIME revocation time.
inline Bytes RevokedAt(const Bytes& Digest, uint16_t Year, uint8_t Month, uint8_t Day) {
  Bytes Time(sizeof(EFI_TIME), 0);
  PutU16(Time, 0, Year);
  Time[2] = Month;
  Time[3] = Day;
  return Join({Digest, Time});
}

// ---- The certificate table of a PE32+ image ----
// From the PE signature.
constexpr size_t PE32PLUS_SECURITY_ENTRY =
    __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY]);

inline uint32_t PeOffset(const Bytes& Image) { return host::PeHeaderOffset(Image); }
inline host::PeHeaderLayout PeLayout(const Bytes& Image) {
  auto Layout = host::FindPeHeaders(Image);
  if (!Layout || !Layout->Plus) throw std::runtime_error("not a PE32+ fixture");
  return *Layout;
}
inline std::pair<uint32_t, uint32_t> CertTable(const Bytes& Image) {
  const auto Security = PeLayout(Image).Security;
  return {Security.VirtualAddress, Security.Size};
}
// The entries of a signed image's table as they lie there (dwLength bytes each).
inline std::vector<Bytes> TableEntries(const Bytes& Image) {
  const auto Table = host::ReadCertificateTable(Image, PeLayout(Image));
  if (!Table.Complete) throw std::runtime_error("bad certificate table fixture");
  std::vector<Bytes> Entries;
  for (const auto& Entry : Table.Entries) {
    Entries.emplace_back(Image.begin() + Entry.Offset, Image.begin() + Entry.Offset + Entry.Length);
  }
  return Entries;
}
// The SignedData of a WIN_CERT_TYPE_PKCS_SIGNED_DATA entry.
inline Bytes SignedDataOf(const Bytes& Entry) { return Bytes(Entry.begin() + 8, Entry.end()); }
inline Bytes WinCertificate(uint16_t Type, const Bytes& Payload) {
  Bytes Entry(8, 0);
  PutU32(Entry, 0, static_cast<uint32_t>(8 + Payload.size()));
  PutU16(Entry, 4, WIN_CERT_REVISION_2_0);
  PutU16(Entry, 6, Type);
  return Join({Entry, Payload});
}
inline Bytes PkcsEntry(const Bytes& SignedData) { return WinCertificate(WIN_CERT_TYPE_PKCS_SIGNED_DATA, SignedData); }
inline Bytes GuidEntry(const EFI_GUID& CertType, const Bytes& Data) {
  return WinCertificate(WIN_CERT_TYPE_EFI_GUID, Join({GuidBytes(CertType), Data}));
}
// Zero bytes up to the next multiple of 8, as the table's entries are laid out.
inline Bytes Padded(Bytes Entry) {
  Entry.resize((Entry.size() + 7) & ~size_t{7}, 0);
  return Entry;
}
// Image with its certificate table (which must end the file) replaced by Table; the security
// directory then names Table at the same offset with Size = Table's size + SizeDelta.
inline Bytes WithTable(const Bytes& Image, const Bytes& Table, int64_t SizeDelta = 0) {
  auto [Offset, Size] = CertTable(Image);
  if (Size != 0 && static_cast<size_t>(Offset) + Size != Image.size()) throw std::runtime_error("table is not last");
  size_t At = Size == 0 ? (Image.size() + 7) & ~size_t{7} : Offset;
  Bytes Out(Image.begin(), Image.begin() + std::min(At, Image.size()));
  Out.resize(At, 0);
  Out.insert(Out.end(), Table.begin(), Table.end());
  size_t Entry = PeOffset(Out) + PE32PLUS_SECURITY_ENTRY;
  PutU32(Out, Entry, static_cast<uint32_t>(At));
  PutU32(Out, Entry + 4, static_cast<uint32_t>(static_cast<int64_t>(Table.size()) + SizeDelta));
  return Out;
}

// ---- What the driver published ----
struct EXECUTION_RECORD {
  uint32_t Action;
  uint32_t InfoSize;
  std::u16string Name;
  Bytes DevicePath;
  Bytes Signature;
  bool operator==(const EXECUTION_RECORD&) const = default;
};

// For failure messages: action, size, name, and the list's type and size.
inline void PrintTo(const EXECUTION_RECORD& R, std::ostream* Out) {
  *Out << "{action " << R.Action << ", InfoSize " << R.InfoSize << ", name \"";
  for (char16_t C : R.Name) *Out << (C < 0x80 ? static_cast<char>(C) : '?');
  *Out << "\", path " << R.DevicePath.size() << " bytes, list " << R.Signature.size() << " bytes";
  if (R.Signature.size() >= sizeof(EFI_GUID)) {
    EFI_GUID Type;
    std::memcpy(&Type, R.Signature.data(), sizeof(Type));
    *Out << " of type " << host::GuidToString(Type);
  }
  *Out << "}";
}

// Decodes EFI_IMAGE_EXECUTION_INFO_TABLE; throws when a record does not hold together.
inline std::vector<EXECUTION_RECORD> DecodeExecutionTable(const void* Table) {
  std::vector<EXECUTION_RECORD> Records;
  if (Table == nullptr) return Records;
  const auto* Base = static_cast<const uint8_t*>(Table);
  uint64_t Count;
  std::memcpy(&Count, Base, sizeof(Count));
  if (Count > 100000) throw std::runtime_error("implausible NumberOfImages");
  const uint8_t* At = Base + 8;
  for (uint64_t I = 0; I < Count; I++) {
    EXECUTION_RECORD R{};
    std::memcpy(&R.Action, At, 4);
    std::memcpy(&R.InfoSize, At + 4, 4);
    if (R.InfoSize < 10) throw std::runtime_error("record shorter than its header and name");
    const uint8_t* End = At + R.InfoSize;
    const uint8_t* P = At + 8;
    for (;; P += 2) {
      if (End - P < 2) throw std::runtime_error("record name without its NUL");
      char16_t C;
      std::memcpy(&C, P, 2);
      if (C == 0) break;
      R.Name.push_back(C);
    }
    P += 2;
    const uint8_t* Path = P;
    while (P < End) {
      if (End - P < 4) throw std::runtime_error("record device path cut");
      uint16_t Length = static_cast<uint16_t>(P[2] | P[3] << 8);
      if (Length < 4 || End - P < Length) throw std::runtime_error("record device path node cut");
      bool Last = P[0] == 0x7F && P[1] == 0xFF;
      P += Length;
      if (Last) break;
    }
    R.DevicePath.assign(Path, P);
    R.Signature.assign(P, End);
    Records.push_back(std::move(R));
    At = End;
  }
  return Records;
}

inline std::vector<uint32_t> ActionsOf(const std::vector<EXECUTION_RECORD>& Records) {
  std::vector<uint32_t> Actions;
  for (const auto& R : Records) Actions.push_back(R.Action);
  return Actions;
}

class VerifyScenario : public DeferralScenario {
 protected:
  using Bytes = verifyscenario::Bytes;  // hides DeferralScenario::Bytes(path)

  // The removable-media path most scenarios present: no device claims Pci(0,0x1F), so the
  // origin is ORIGIN_NONE, judged with policy 4.
  static Bytes DefaultPath() {
    return host::DevicePathBuilder().Pci(0, 0x1F).FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI").Build();
  }
  static constexpr std::u16string_view DEFAULT_NAME = u"Pci(0x1F,0x0)/\\EFI\\BOOT\\BOOTX64.EFI";

  void SetDatabase(std::u16string_view Name, const Bytes& Data, uint32_t Attributes = DATABASE_ATTRIBUTES) {
    Platform.SetVariable(Name, EFI_IMAGE_SECURITY_DATABASE_GUID, Attributes, Data);
  }
  void SetDb(const Bytes& Data) { SetDatabase(u"db", Data); }
  void SetDbx(const Bytes& Data) { SetDatabase(u"dbx", Data); }
  void SetDbt(const Bytes& Data) { SetDatabase(u"dbt", Data); }
  void SetSecureBoot(uint8_t Value, uint32_t Attributes = BS_RT) {
    Platform.SetVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, Attributes, {Value});
  }
  void SetAuditMode(uint8_t Value, uint32_t Attributes = BS_RT) {
    Platform.SetVariable(u"AuditMode", EFI_GLOBAL_VARIABLE, Attributes, {Value});
  }

  struct BOOT {
    bool Crypto = true;   // the recorded OpenSSL service is installed before the driver starts
    bool Trigger = true;  // the trigger protocol is installed once after start-up
  };
  // Starts the driver on a platform with every origin's devices, ends DXE and locks SMM (so
  // that neither deferral nor the pre-lock guard stands in the way), then pulls the trigger.
  void Boot() { Boot(BOOT{}); }
  void Boot(BOOT Options) {
    Devices = std::make_unique<ORIGIN_DEVICES>(Platform);
    if (Options.Crypto) CryptoService = std::make_unique<host::RecordedCryptoService>(Platform);
    Start();
    EndOfDxe();
    host::InstallSmmReadyToLock(Platform);
    if (Options.Trigger) host::InstallSecureBootTrigger(Platform);
  }

  // FileAuthentication with the image as its buffer (a boot-lifetime copy) and Path.
  EFI_STATUS Verify(const Bytes& Image, const Bytes& Path = DefaultPath()) {
    void* Buffer = Image.empty() ? nullptr : Platform.Keep(Image);
    return Security2->FileAuthentication(Security2, Keep(Path), Buffer, Image.size(), FALSE);
  }

  std::vector<EXECUTION_RECORD> Records() const {
    return DecodeExecutionTable(Platform.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID));
  }
  // {StatisticsOffset, StatisticsSize} of the published signer statistics, if any.
  std::optional<std::pair<uint32_t, uint32_t>> Statistics() const {
    const void* Table = Platform.FindConfigurationTable(SIGNER_STATISTICS_TABLE_GUID);
    if (Table == nullptr) return std::nullopt;
    uint32_t Fields[2];
    std::memcpy(Fields, Table, sizeof(Fields));
    return std::make_pair(Fields[0], Fields[1]);
  }
  host::CryptoRecorder& Crypto() { return CryptoService->Recorder(); }

  // The record a refusal of DefaultPath() writes.
  static EXECUTION_RECORD Refusal(uint32_t Action, const Bytes& List = {}) {
    Bytes Path = DefaultPath();
    const size_t NameSize = (DEFAULT_NAME.size() + 1) * 2;
    return EXECUTION_RECORD{Action, static_cast<uint32_t>(8 + NameSize + Path.size() + List.size()),
                            std::u16string(DEFAULT_NAME), Path, List};
  }
  // The image-digest lists a record carries, from the fixture digests of image.efi (1 is SHA-1).
  static Bytes DigestRecord(unsigned Bits) {
    switch (Bits) {
      case 1:
        return RecordList(EFI_CERT_SHA1_GUID, HexFixture("image.sha1.hex"));
      case 224:
        return RecordList(EFI_CERT_SHA224_GUID, HexFixture("image.sha224.hex"));
      case 256:
        return RecordList(EFI_CERT_SHA256_GUID, HexFixture("image.sha256.hex"));
      case 384:
        return RecordList(EFI_CERT_SHA384_GUID, HexFixture("image.sha384.hex"));
      default:
        return RecordList(EFI_CERT_SHA512_GUID, HexFixture("image.sha512.hex"));
    }
  }

  std::unique_ptr<ORIGIN_DEVICES> Devices;
  std::unique_ptr<host::RecordedCryptoService> CryptoService;
};

}  // namespace verifyscenario
