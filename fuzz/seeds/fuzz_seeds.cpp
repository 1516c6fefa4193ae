// Writes the seed corpora of the fuzz targets that have no fixture folder of their own:
//   OUT/devicepath/  real device paths (disk, USB, network, firmware volume file, vendor,
//                    multi-instance), each ending with its End Entire node;
//   OUT/hob/         well-formed HOB lists made with host::HobListBuilder, without the final
//                    end-of-list HOB (the harness adds it);
//   OUT/origin/      inputs of the origin target (OriginPlatform.h): an image path for every
//                    kind of device of its platform, and extra volumes judged by region or parent;
//   OUT/startup/     inputs of the startup target: region lists as HOB, table and section, with
//                    volume HOBs naming the target's volumes and the trace hub HOB;
//   OUT/verify/      inputs of the verify target: the signed, nested, two-entry and time-stamped
//                    fixture images and Debian's signed shim and GRUB, each with the "db" that
//                    accepts it, a "dbx" that refuses it or in audit mode;
//   OUT/siglist/     signature lists ending with the digest entry the siglist target looks for,
//                    behind certificate and malformed lists;
//   OUT/signature/   the PKCS#7 bytes of every certificate-table entry of the signed images in
//                    the signing fixtures folder.
// Usage: fuzz_seeds OUT SIGNING_FIXTURES_DIR [DEBIAN_FIXTURES_DIR]. Exits 1 when a folder would be left empty.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "Guids.h"
#include "OriginPlatform.h"
#include "PiHob.h"
#include "host/devices/RegionListData.h"
#include "host/dxe/HobList.h"
#include "host/loader/PeFile.h"

namespace {

using BYTES = std::vector<uint8_t>;
namespace fs = std::filesystem;

void Write(const fs::path& Path, const BYTES& Bytes) {
  std::ofstream Out(Path, std::ios::binary);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  if (!Out) throw std::runtime_error("cannot write " + Path.string());
}

void Le(BYTES& Out, uint64_t Value, int Bytes) {
  for (int I = 0; I < Bytes; I++) Out.push_back(static_cast<uint8_t>(Value >> (8 * I)));
}

BYTES GuidBytes(const EFI_GUID& Guid) {
  BYTES Out;
  Le(Out, Guid.Data1, 4);
  Le(Out, Guid.Data2, 2);
  Le(Out, Guid.Data3, 2);
  Out.insert(Out.end(), std::begin(Guid.Data4), std::end(Guid.Data4));
  return Out;
}

BYTES Node(uint8_t Type, uint8_t SubType, const BYTES& Body = {}) {
  BYTES Out{Type, SubType};
  Le(Out, 4 + Body.size(), 2);
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

BYTES Cat(std::initializer_list<BYTES> Parts) {
  BYTES Out;
  for (const BYTES& Part : Parts) Out.insert(Out.end(), Part.begin(), Part.end());
  return Out;
}

const BYTES END = {0x7F, 0xFF, 0x04, 0x00};
const BYTES END_INSTANCE = {0x7F, 0x01, 0x04, 0x00};
const EFI_GUID PARTITION = {0x1B4C3A7E, 0x9F02, 0x4D6B, {0x8A, 0x31, 0x5C, 0x0E, 0x77, 0x21, 0xA9, 0x4F}};
const EFI_GUID VOLUME = {0x6E2D41A0, 0x3C5B, 0x4F17, {0x92, 0x08, 0xB1, 0x4A, 0x6D, 0x3E, 0x55, 0x07}};
const EFI_GUID FILE = {0xA3C0D5E2, 0x7B19, 0x4C84, {0xBE, 0x51, 0x02, 0x9F, 0x6A, 0x73, 0xC8, 0x1D}};
const EFI_GUID VENDOR = {0x4F1E0C7B, 0x2A6D, 0x4E93, {0xA7, 0x15, 0x38, 0xC2, 0x9B, 0x0F, 0x64, 0xD1}};

BYTES Acpi(uint32_t Hid, uint32_t Uid) {
  BYTES Body;
  Le(Body, Hid, 4);
  Le(Body, Uid, 4);
  return Node(2, 1, Body);
}
BYTES PciRoot() { return Acpi(0x0A0341D0, 0); }
BYTES Pci(uint8_t Device, uint8_t Function) { return Node(1, 1, {Function, Device}); }
BYTES FilePath(const std::u16string& Name) {
  BYTES Body;
  for (char16_t C : Name) Le(Body, C, 2);
  Le(Body, 0, 2);
  return Node(4, 4, Body);
}
BYTES HardDrive(uint32_t Number, uint64_t Start, uint64_t Size, bool Gpt) {
  BYTES Body;
  Le(Body, Number, 4);
  Le(Body, Start, 8);
  Le(Body, Size, 8);
  BYTES Signature = Gpt ? GuidBytes(PARTITION) : BYTES{0x78, 0x56, 0x34, 0x12};
  Signature.resize(16, 0);
  Body.insert(Body.end(), Signature.begin(), Signature.end());
  Body.push_back(Gpt ? 2 : 1);  // partition format
  Body.push_back(Gpt ? 2 : 1);  // signature type
  return Node(4, 1, Body);
}
BYTES Sata(uint16_t Port, uint16_t Multiplier, uint16_t Lun) {
  BYTES Body;
  Le(Body, Port, 2);
  Le(Body, Multiplier, 2);
  Le(Body, Lun, 2);
  return Node(3, 0x12, Body);
}
BYTES Mac() {
  BYTES Body = {0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E};
  Body.resize(32, 0);
  Body.push_back(1);  // Ethernet
  return Node(3, 11, Body);
}
BYTES Ipv4() {
  BYTES Body = {192, 168, 1, 20, 192, 168, 1, 1};
  Le(Body, 68, 2);
  Le(Body, 67, 2);
  Le(Body, 17, 2);
  Body.push_back(0);
  Body.insert(Body.end(), {192, 168, 1, 1, 255, 255, 255, 0});
  return Node(3, 12, Body);
}
BYTES Ipv6() {
  BYTES Body = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1B, 0x21, 0xFF, 0xFE, 0x3C, 0x4D, 0x5E};
  BYTES Remote = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Body.insert(Body.end(), Remote.begin(), Remote.end());
  Le(Body, 546, 2);
  Le(Body, 547, 2);
  Le(Body, 17, 2);
  Body.push_back(1);   // address origin
  Body.push_back(64);  // prefix length
  Body.resize(Body.size() + 16, 0);
  return Node(3, 13, Body);
}
BYTES Uri(const std::string& Text) { return Node(3, 24, BYTES(Text.begin(), Text.end())); }
BYTES Usb(uint8_t Port, uint8_t Interface) { return Node(3, 5, {Port, Interface}); }
BYTES Vendor(uint8_t Type, const BYTES& Data) {
  return Node(Type, Type == 4 ? 3 : (Type == 3 ? 10 : 4), Cat({GuidBytes(VENDOR), Data}));
}

void DevicePaths(const fs::path& Out) {
  const std::u16string Loader = u"\\EFI\\BOOT\\BOOTX64.EFI";
  const struct {
    const char* Name;
    BYTES Path;
  } Paths[] = {
      {"sata-gpt-file",
       Cat({PciRoot(), Pci(0x1F, 2), Sata(0, 0xFFFF, 0), HardDrive(1, 0x800, 0x100000, true), FilePath(Loader), END})},
      {"usb-mbr-file", Cat({PciRoot(), Pci(0x14, 0), Usb(3, 0), HardDrive(1, 0x3F, 0x200000, false),
                            FilePath(u"\\EFI\\tools\\shell.efi"), END})},
      {"nvme-namespace", Cat({PciRoot(), Pci(0x1D, 0), Pci(0, 0), Node(3, 0x17, {1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}),
                              HardDrive(2, 0x100800, 0x400000, true), FilePath(Loader), END})},
      {"pxe-ipv4", Cat({PciRoot(), Pci(0x1C, 0), Pci(0, 0), Mac(), Ipv4(), END})},
      {"http-ipv6",
       Cat({PciRoot(), Pci(0x1C, 0), Pci(0, 0), Mac(), Ipv6(), Uri("http://[2001:db8::1]/boot.efi"), END})},
      {"fv-file", Cat({Node(4, 7, GuidBytes(VOLUME)), Node(4, 6, GuidBytes(FILE)), END})},
      {"memory-mapped-fv-file",
       Cat({Node(1, 3, {0x0B, 0, 0, 0, 0, 0, 0xF0, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}),
            Node(4, 6, GuidBytes(FILE)), END})},
      {"vendor-nodes", Cat({Vendor(1, {1, 2, 3}), Vendor(3, {}), Vendor(4, {0xAA, 0xBB, 0xCC, 0xDD}), END})},
      {"multi-instance", Cat({PciRoot(), Pci(0x1F, 2), Sata(0, 0xFFFF, 0), END_INSTANCE, PciRoot(), Pci(0x14, 0),
                              Usb(1, 0), END_INSTANCE, Node(4, 7, GuidBytes(VOLUME)), END})},
      {"end-only", END},
  };
  fs::create_directories(Out);
  for (const auto& Path : Paths) Write(Out / (std::string(Path.Name) + ".dp"), Path.Path);
}

void HobLists(const fs::path& Out) {
  const BYTES Trace = {0x00, 0x00, 0x00, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  const BYTES Data = {1, 2, 3, 4, 5};
  host::HobListBuilder Guids, Volumes, Mixed;
  Guids.Handoff().Guid(TRACE_HUB_HOB_GUID, Trace).Guid(VENDOR, Data).Guid(PARTITION);
  Volumes.Handoff()
      .Fv(0xFFC00000, 0x400000)
      .Fv2(0xFF800000, 0x200000, VOLUME, FILE)
      .Fv3(0x7E000000, 0x100000, 0, true, VOLUME, FILE)
      .Fv3(0x7E100000, 0x80000, 1, false, FILE, VOLUME);
  Mixed.Handoff()
      .Hob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, BYTES(40, 0))
      .Fv2(0xFF800000, 0x200000, VOLUME, FILE)
      .Guid(VENDOR, Data)
      .Hob(EFI_HOB_TYPE_UNUSED)
      .Guid(TRACE_HUB_HOB_GUID, Trace);
  fs::create_directories(Out);
  const struct {
    const char* Name;
    const host::HobListBuilder* List;
  } Lists[] = {{"guid-hobs", &Guids}, {"fv-fv2-fv3", &Volumes}, {"mixed", &Mixed}};
  for (const auto& List : Lists) {
    BYTES Bytes = List.List->Build();
    Bytes.resize(List.List->EndOffset());  // without the end-of-list HOB
    Write(Out / (std::string(List.Name) + ".hob"), Bytes);
  }
}

void OriginInputs(const fs::path& Out) {
  using namespace originplatform;
  using host::DevicePathBuilder;
  const BYTES File = DevicePathBuilder().FvFile(FILE).Build();
  auto With = [](DevicePathBuilder Path, const BYTES& Tail) {
    BYTES Out = Path.Nodes();
    Out.insert(Out.end(), Tail.begin(), Tail.end());
    return Out;
  };
  const BYTES HardDrivePayload(38, 0);
  const DevicePathBuilder Loader =
      DevicePathBuilder().Node(4, 1, HardDrivePayload).FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI");
  const struct {
    const char* Name;
    BYTES Volume;
    uint8_t Flags;
    BYTES Image;
  } Inputs[] = {
      {"fv-trusted", {}, 0, With(DevicePathBuilder().FvVolume(TRUSTED), File)},
      {"fv-untrusted", {}, 4, With(DevicePathBuilder().FvVolume(UNTRUSTED), File)},
      {"fv-child", {}, 0, With(DevicePathBuilder().FvVolume(CHILD), File)},
      {"fv-extracted", {}, 0, With(DevicePathBuilder().FvVolume(EXTRACTED), File)},
      {"fv-nested", {}, 0, With(DevicePathBuilder().FvVolume(TRUSTED).FvVolume(CHILD), File)},
      {"memmap-fv", {}, 0, With(MemMap(TRUSTED_BASE + 0x1000), File)},
      {"memmap-fv-untrusted", {}, 0, With(MemMap(UNTRUSTED_BASE + 0x1000), File)},
      {"pci-embedded", {}, 0, PciPath(0x1F, 0).Append(Offset()).Build()},
      {"pci-option-rom", {}, 0, PciPath(0x1C, 0).Append(Offset()).Build()},
      {"pci-attributes-fail", {}, 0, PciPath(0x1D, 0).Append(Offset()).Build()},
      {"pci-memmap", {}, 0, PciPath(0x1F, 0).Append(MemMap(0xC0000)).Build()},
      {"sata-file", {}, 4, originplatform::Sata().Append(Loader).Build()},
      {"usb-file", {}, 0, originplatform::Usb().Append(Loader).Build()},
      {"nvme-file", {}, 0, Nvme().Append(Loader).Build()},
      {"network", {}, 0, originplatform::Mac().Build()},
      {"vendor-firmware", {}, 0, DevicePathBuilder().Vendor(4, FIRMWARE_VENDOR_MEDIA).Build()},
      {"vendor-firmware-file", {}, 0, With(DevicePathBuilder().Vendor(4, FIRMWARE_VENDOR_MEDIA), File)},
      {"vendor-other", {}, 0, DevicePathBuilder().Vendor(4, OTHER_VENDOR).Build()},
      {"volume-by-parent", DevicePathBuilder().FvVolume(Name(20)).Build(), 1,
       With(DevicePathBuilder().FvVolume(Name(20)), File)},
      {"volume-untrusted-parent", DevicePathBuilder().FvVolume(Name(21)).Build(), 2,
       With(DevicePathBuilder().FvVolume(Name(21)), File)},
      {"volume-by-address", MemMap(TRUSTED_BASE + 0x8000).Build(), 0, With(MemMap(TRUSTED_BASE + 0x8000), File)},
      {"fv-trusted-other-bytes", {}, 8, With(DevicePathBuilder().FvVolume(TRUSTED), File)},
      {"fv-trusted-other-file",
       {},
       0,
       With(DevicePathBuilder().FvVolume(TRUSTED), DevicePathBuilder().FvFile(Name(51)).Build())},
      {"pci-embedded-other-bytes", {}, 8, PciPath(0x1F, 0).Append(Offset()).Build()},
      {"volume-trusted-name-untrusted-parent", DevicePathBuilder().FvVolume(Name(22)).FvVolume(TRUSTED).Build(), 2,
       With(DevicePathBuilder().FvVolume(Name(22)).FvVolume(TRUSTED), File)},
      {"volume-untrusted-under-trusted", DevicePathBuilder().FvVolume(TRUSTED).FvVolume(UNTRUSTED).Build(), 0,
       With(DevicePathBuilder().FvVolume(TRUSTED).FvVolume(UNTRUSTED), File)},
      {"volume-one-past-region", MemMap(TRUSTED_BASE + RANGE).Build(), 0, With(MemMap(TRUSTED_BASE + RANGE), File)},
      {"volume-region-last-byte", MemMap(TRUSTED_BASE + RANGE - 1).Build(), 0,
       With(MemMap(TRUSTED_BASE + RANGE - 1), File)},
      {"volume-two-regions",
       DevicePathBuilder().MemoryMapped(11, UNTRUSTED_BASE, UNTRUSTED_BASE + 1).FvVolume(TRUSTED).Build(), 0,
       With(DevicePathBuilder().MemoryMapped(11, UNTRUSTED_BASE, UNTRUSTED_BASE + 1).FvVolume(TRUSTED), File)},
  };
  fs::create_directories(Out);
  for (const auto& Input : Inputs) {
    Write(Out / (std::string(Input.Name) + ".in"), originplatform::Input(Input.Volume, Input.Flags, Input.Image));
  }
}

// Flags, u16-prefixed HOB bytes, u16-prefixed table, section (startup_fuzz.cpp).
BYTES StartupInput(uint8_t Flags, const BYTES& Hobs, const BYTES& Table, const BYTES& Section) {
  BYTES Out{Flags};
  Le(Out, Hobs.size(), 2);
  Out.insert(Out.end(), Hobs.begin(), Hobs.end());
  Le(Out, Table.size(), 2);
  Out.insert(Out.end(), Table.begin(), Table.end());
  Out.insert(Out.end(), Section.begin(), Section.end());
  return Out;
}

void StartupInputs(const fs::path& Out) {
  auto Named = [](uint32_t N) { return EFI_GUID{0xE0000000u | N, 0x4321, 0x8765, {8, 7, 6, 5, 4, 3, 2, 1}}; };
  const std::vector<host::Bytes> Records = {host::RegionRecord(Named(1), 0, 0, 0x200),
                                            host::RegionRecord(Named(2), 0, 0, 0),
                                            host::RegionRecord(Named(90), 0xFF000000, 0x100000, 0x200)};
  const host::Bytes Block = host::RegionBlock(Records);
  const BYTES Trace = {0x00, 0x00, 0x00, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  auto Without = [](const host::HobListBuilder& List) {
    BYTES Bytes = List.Build();
    Bytes.resize(List.EndOffset());
    return Bytes;
  };
  host::HobListBuilder RegionHob, VolumeHobs, Both;
  RegionHob.Guid(host::REGION_LIST_BLOCK_GUID, std::span(Block).subspan(24)).Guid(TRACE_HUB_HOB_GUID, Trace);
  // Base addresses 1 to 3 stand for the target's volumes; 0x10000 is their FvLength.
  VolumeHobs.Fv3(3, 0x10000, 0, true, Named(1), FILE).Fv2(2, 0x10000, Named(3), FILE);
  Both.Guid(host::REGION_LIST_BLOCK_GUID, std::span(Block).subspan(24))
      .Fv3(3, 0x10000, 0, true, Named(1), FILE)
      .Fv3(2, 0x10000, 0, false, Named(2), FILE)
      .Fv2(2, 0x10000, Named(1), FILE);
  const struct {
    const char* Name;
    BYTES Input;
  } Inputs[] = {
      {"hob", StartupInput(0, Without(RegionHob), {}, {})},
      {"table", StartupInput(1, Without(VolumeHobs), Block, {})},
      {"table-and-hob", StartupInput(1, Without(Both), Block, {})},
      {"section-own", StartupInput(2, Without(VolumeHobs), {}, host::RegionSection(Records))},
      {"section-other", StartupInput(4, {}, {}, host::RegionSection(Records))},
      {"hob-and-volumes", StartupInput(0, Without(Both), {}, {})},
  };
  fs::create_directories(Out);
  for (const auto& Input : Inputs) Write(Out / (std::string(Input.Name) + ".in"), Input.Input);
}

BYTES Read(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw std::runtime_error("cannot read " + Path.string());
  return BYTES(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

BYTES HexFile(const fs::path& Path) {
  BYTES Text = Read(Path), Out;
  auto Nibble = [](uint8_t C) { return C <= '9' ? C - '0' : (C | 0x20) - 'a' + 10; };
  for (size_t I = 0; I + 1 < Text.size() && Text[I] != '\n'; I += 2)
    Out.push_back(static_cast<uint8_t>(Nibble(Text[I]) << 4 | Nibble(Text[I + 1])));
  return Out;
}

// The entry prefixes of the signature target: the fixture root, the intermediate, a certificate
// and TBS digest entries (digest + 16-byte revocation time) given in the input.
std::vector<std::pair<std::string, BYTES>> SignatureEntries(const fs::path& Signing) {
  auto Given = [](uint8_t Kind, BYTES Entry) {
    BYTES Out{Kind};
    Le(Out, Entry.size(), 2);
    Out.insert(Out.end(), Entry.begin(), Entry.end());
    return Out;
  };
  auto Digest = [&](const char* Name) {
    BYTES Entry = HexFile(Signing / Name);
    Entry.resize(Entry.size() + 16, 0);
    return Entry;
  };
  return {{"", BYTES{0}},
          {".inter", BYTES{1}},
          {".leaf-cert", Given(2, Read(Signing / "leaf.der"))},
          {".root-sha256", Given(3, Digest("root.tbs.sha256.hex"))},
          {".inter-sha384", Given(3, Digest("inter.tbs.sha384.hex"))},
          {".leaf-sha512", Given(3, Digest("leaf.tbs.sha512.hex"))}};
}

// One EFI_SIGNATURE_LIST of Type with one entry (all-zero owner).
BYTES SignatureList(const EFI_GUID& Type, const BYTES& Data) {
  BYTES Out = GuidBytes(Type);
  Le(Out, 28 + 16 + Data.size(), 4);
  Le(Out, 0, 4);
  Le(Out, 16 + Data.size(), 4);
  Out.resize(Out.size() + 16, 0);
  Out.insert(Out.end(), Data.begin(), Data.end());
  return Out;
}

// Flags, "SecureBoot" and "AuditMode" bytes, u16-prefixed db, dbx, dbt, the image (verify_fuzz.cpp).
BYTES VerifyInput(uint8_t Flags, uint8_t AuditMode, const BYTES& Db, const BYTES& Dbx, const BYTES& Dbt,
                  const BYTES& Image) {
  BYTES Out{Flags, 1, AuditMode};
  for (const BYTES* Part : {&Db, &Dbx, &Dbt}) {
    Le(Out, Part->size(), 2);
    Out.insert(Out.end(), Part->begin(), Part->end());
  }
  Out.insert(Out.end(), Image.begin(), Image.end());
  return Out;
}

void VerifyInputs(const fs::path& Signing, const fs::path& Debian, const fs::path& Out) {
  fs::create_directories(Out);
  const BYTES Root = SignatureList(EFI_CERT_X509_GUID, Read(Signing / "root.der"));
  const BYTES EcRoot = SignatureList(EFI_CERT_X509_GUID, Read(Signing / "ecroot.der"));
  const BYTES TimeStampRoot = SignatureList(EFI_CERT_X509_GUID, Read(Signing / "tsaroot.der"));
  const BYTES Digest = SignatureList(EFI_CERT_SHA256_GUID, HexFile(Signing / "image.sha256.hex"));
  constexpr uint8_t DB = 4, DBX = 8, DBT = 16, AUDIT = 2;
  const struct {
    const char* Name;
    const char* Image;
    uint8_t Flags;
    uint8_t AuditMode;
    const BYTES* Db;
    const BYTES* Dbx;
  } Inputs[] = {
      {"sbsign-db", "sbsign-sha256.efi", DB, 0, &Root, nullptr},
      {"sbsign-dbx", "sbsign-sha256.efi", DB | DBX, 0, &Root, &Digest},
      {"sbsign-audit", "sbsign-sha256.efi", AUDIT | DBX, 1, nullptr, &Digest},
      {"unsigned-digest-db", "image.efi", DB, 0, &Digest, nullptr},
      {"unsigned-audit", "image.efi", AUDIT, 1, nullptr, nullptr},
      {"two-entries", "two-entries.efi", DB, 0, &Root, nullptr},
      {"nested", "nested.efi", DB, 0, &Root, nullptr},
      {"timestamped", "timestamped.efi", DB | DBT, 0, &Root, &TimeStampRoot},
      {"sha384", "osslsigncode-sha384.efi", DB, 0, &Root, nullptr},
      {"sha512", "osslsigncode-sha512.efi", DB, 0, &Root, nullptr},
      {"ec", "ec-sha256.efi", DB, 0, &EcRoot, nullptr},
  };
  for (const auto& Input : Inputs) {
    const BYTES* Dbt = Input.Flags & DBT ? Input.Dbx : nullptr;
    const BYTES Empty;
    Write(Out / (std::string(Input.Name) + ".in"),
          VerifyInput(static_cast<uint8_t>(Input.Flags | 1), Input.AuditMode, Input.Db ? *Input.Db : Empty,
                      Input.Dbx && !Dbt ? *Input.Dbx : Empty, Dbt ? *Dbt : Empty, Read(Signing / Input.Image)));
  }
  // Debian's signed shim under the CA it chains to, GRUB under its own signer.
  if (fs::exists(Debian / "shimx64.efi")) {
    Write(Out / "debian-shim.in",
          VerifyInput(1 | DB, 0, SignatureList(EFI_CERT_X509_GUID, Read(Debian / "certs/shimx64-2.der")), {}, {},
                      Read(Debian / "shimx64.efi")));
    Write(Out / "debian-grub.in",
          VerifyInput(1 | DB, 0, SignatureList(EFI_CERT_X509_GUID, Read(Debian / "certs/grubx64-1.der")), {}, {},
                      Read(Debian / "grubx64.efi")));
  }
}

void SiglistInputs(const fs::path& Signing, const fs::path& Out) {
  fs::create_directories(Out);
  auto Cat2 = [](const BYTES& A, const BYTES& B) {
    BYTES Out = A;
    Out.insert(Out.end(), B.begin(), B.end());
    return Out;
  };
  const BYTES Root = SignatureList(EFI_CERT_X509_GUID, Read(Signing / "root.der"));
  const BYTES Sha256 = SignatureList(EFI_CERT_SHA256_GUID, HexFile(Signing / "image.sha256.hex"));
  const BYTES Sha384 = SignatureList(EFI_CERT_SHA384_GUID, HexFile(Signing / "image.sha384.hex"));
  const BYTES Sha512 = SignatureList(EFI_CERT_SHA512_GUID, HexFile(Signing / "image.sha512.hex"));
  BYTES Bad = Sha256;
  Bad[24] = 47;  // SignatureSize that does not divide the list
  const struct {
    const char* Name;
    BYTES Lists;
  } Inputs[] = {{"sha256", Sha256},
                {"sha384", Sha384},
                {"sha512", Sha512},
                {"x509-then-sha256", Cat2(Root, Sha256)},
                {"malformed-then-sha256", Cat2(Bad, Sha256)},
                {"sha256-twice", Cat2(Sha256, Sha256)}};
  for (const auto& Input : Inputs) Write(Out / (std::string(Input.Name) + ".esl"), Input.Lists);
}

size_t Signatures(const fs::path& Signing, const fs::path& Out) {
  fs::create_directories(Out);
  const auto Entries = SignatureEntries(Signing);
  size_t Written = 0;
  for (const auto& Entry : fs::directory_iterator(Signing)) {
    if (Entry.path().extension() != ".efi") continue;
    BYTES File = Read(Entry.path());
    auto Layout = host::FindPeHeaders(File);
    if (!Layout) throw std::runtime_error("not a PE image: " + Entry.path().string());
    const auto Table = host::ReadCertificateTable(File, *Layout);
    for (size_t Index = 0; Index < Table.Entries.size() && Table.Entries[Index].Length > 8; Index++) {
      const auto Content = Table.Entries[Index].Content(File);
      BYTES Signature(Content.begin(), Content.end());
      const std::string Stem = Entry.path().stem().string() + "." + std::to_string(Index);
      for (const auto& [Suffix, Prefix] : Entries) {
        BYTES Input = Prefix;
        Input.insert(Input.end(), Signature.begin(), Signature.end());
        Write(Out / (Stem + Suffix + ".p7"), Input);
      }
      Written++;
    }
  }
  return Written;
}

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc != 3 && Argc != 4) {
    std::cerr << "usage: fuzz_seeds OUT SIGNING_FIXTURES_DIR [DEBIAN_FIXTURES_DIR]\n";
    return 2;
  }
  try {
    fs::path Out(Argv[1]);
    DevicePaths(Out / "devicepath");
    HobLists(Out / "hob");
    OriginInputs(Out / "origin");
    StartupInputs(Out / "startup");
    SiglistInputs(Argv[2], Out / "siglist");
    VerifyInputs(Argv[2], Argc == 4 ? fs::path(Argv[3]) : fs::path(), Out / "verify");
    if (Signatures(Argv[2], Out / "signature") == 0) {
      std::cerr << "fuzz_seeds: no signed image in " << Argv[2] << "\n";
      return 1;
    }
  } catch (const std::exception& Error) {
    std::cerr << "fuzz_seeds: " << Error.what() << "\n";
    return 1;
  }
  return 0;
}
