// Writes the seed corpora of the fuzz targets that have no fixture folder of their own:
//   OUT/devicepath/  real device paths (disk, USB, network, firmware volume file, vendor,
//                    multi-instance), each ending with its End Entire node;
//   OUT/hob/         well-formed HOB lists made with host::HobListBuilder, without the final
//                    end-of-list HOB (the harness adds it);
//   OUT/origin/      inputs of the origin target (OriginPlatform.h): an image path for every
//                    kind of device of its platform, and extra volumes judged by region or parent;
//   OUT/startup/     inputs of the startup target: region lists as HOB, table and section, with
//                    volume HOBs naming the target's volumes and the trace hub HOB;
//   OUT/verify/      inputs of the verify target: the signed, nested, two-entry, time-stamped,
//                    PE32 and TE fixture images, Debian's signed shim and GRUB, and signatures
//                    moved into a WIN_CERT_TYPE_EFI_GUID entry or countersigned, each with the
//                    "db" that accepts it and a "dbx" (certificates, certificate digests with
//                    revocation times, image digests of every type, RSA2048 keys, mis-sized
//                    lists) and "dbt" that decide it, or in audit mode;
//   OUT/database/    "db", "dbx" and "dbt" content of the database target: certificate digests of
//                    its signature's chain revoked before and after its time stamp, with and
//                    without the time-stamping root;
//   OUT/pe/          images of the pe target whose layout the digest refuses or must sort out;
//   OUT/policy/      scripts of the policy target: the trigger before and after start-up and
//                    with its notification unarmed, the settings and audit mode switched, made
//                    unreadable and deleted, the policy forbidding, disks and images measured
//                    (PE32+, PE32 and TE fixture images, firmware applications and drivers),
//                    services arriving late, pool faults;
//   OUT/siglist/     signature lists ending with the digest entry the siglist target looks for,
//                    behind certificate and malformed lists;
//   OUT/signature/   the PKCS#7 bytes of every certificate-table entry of the signed images in
//                    the signing fixtures folder.
// Usage: fuzz_seeds OUT SIGNING_FIXTURES_DIR SECUREBOOT_FIXTURES_DIR IMAGE_FIXTURES_DIR [DEBIAN_FIXTURES_DIR].
// Exits 1 when a folder would be left empty or a fixture is not what a seed needs.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Guids.h"
#include "ImageAuthentication.h"
#include "OriginPlatform.h"
#include "PeImage.h"
#include "PiHob.h"
#include "host/devices/RegionListData.h"
#include "host/dxe/HobList.h"
#include "host/loader/PeFile.h"

namespace {

using BYTES = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Replaces any file already at Path. The folder must exist, so each function that calls this
// creates it first. A failed open leaves the stream in a failed state, so the one test after the
// write covers that case too.
void Write(const fs::path& Path, const BYTES& Bytes) {
  std::ofstream Out(Path, std::ios::binary);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  if (!Out) throw std::runtime_error("cannot write " + Path.string());
}

// Appends the low Bytes bytes of Value, least significant first, and drops higher bits without
// notice: Le(Out, 0x1234, 2) appends 34 12. Bytes must not exceed 8, the width of Value.
void Le(BYTES& Out, uint64_t Value, int Bytes) {
  for (int I = 0; I < Bytes; I++) Out.push_back(static_cast<uint8_t>(Value >> (8 * I)));
}

// Gives the 16 bytes of a GUID as UEFI stores it: the three integer fields little-endian, Data4 in
// the order written. PARTITION therefore starts 7E 3A 4C 1B, 02 9F, 6B 4D and goes on with 8A 31.
BYTES GuidBytes(const EFI_GUID& Guid) {
  BYTES Out;
  Le(Out, Guid.Data1, 4);
  Le(Out, Guid.Data2, 2);
  Le(Out, Guid.Data3, 2);
  Out.insert(Out.end(), std::begin(Guid.Data4), std::end(Guid.Data4));
  return Out;
}

// Builds one device path node. The 16-bit length counts its own 4-byte header, so an empty body
// gives length 4, and a body may hold at most 65531 bytes before the length field wraps.
BYTES Node(uint8_t Type, uint8_t SubType, const BYTES& Body = {}) {
  BYTES Out{Type, SubType};
  Le(Out, 4 + Body.size(), 2);
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

// Joins the parts exactly as given and adds no terminator, so a caller that wants a complete
// device path passes END as the last part.
BYTES Cat(std::initializer_list<BYTES> Parts) {
  BYTES Out;
  for (const BYTES& Part : Parts) Out.insert(Out.end(), Part.begin(), Part.end());
  return Out;
}

// Both are bare 4-byte headers of type 0x7F. Subtype 0xFF ends the whole path, while 0x01 only
// ends one instance and lets another follow.
const BYTES END = {0x7F, 0xFF, 0x04, 0x00};
const BYTES END_INSTANCE = {0x7F, 0x01, 0x04, 0x00};
const EFI_GUID PARTITION = {0x1B4C3A7E, 0x9F02, 0x4D6B, {0x8A, 0x31, 0x5C, 0x0E, 0x77, 0x21, 0xA9, 0x4F}};
const EFI_GUID VOLUME = {0x6E2D41A0, 0x3C5B, 0x4F17, {0x92, 0x08, 0xB1, 0x4A, 0x6D, 0x3E, 0x55, 0x07}};
const EFI_GUID FILE = {0xA3C0D5E2, 0x7B19, 0x4C84, {0xBE, 0x51, 0x02, 0x9F, 0x6A, 0x73, 0xC8, 0x1D}};
const EFI_GUID VENDOR = {0x4F1E0C7B, 0x2A6D, 0x4E93, {0xA7, 0x15, 0x38, 0xC2, 0x9B, 0x0F, 0x64, 0xD1}};

// Hid is a compressed EISA identifier, not text. The body is two 32-bit values, which makes the
// node 12 bytes long.
BYTES Acpi(uint32_t Hid, uint32_t Uid) {
  BYTES Body;
  Le(Body, Hid, 4);
  Le(Body, Uid, 4);
  return Node(2, 1, Body);
}
BYTES PciRoot() { return Acpi(0x0A0341D0, 0); }
// The node stores the function before the device, the reverse of the parameter order: Pci(0x1F, 2)
// becomes 01 01 06 00 02 1F.
BYTES Pci(uint8_t Device, uint8_t Function) { return Node(1, 1, {Function, Device}); }
// The name is stored as 16-bit characters with a terminating zero that counts towards the length.
// The 21 characters of \EFI\BOOT\BOOTX64.EFI take 44 bytes, so that node is 48 bytes long.
BYTES FilePath(const std::u16string& Name) {
  BYTES Body;
  for (char16_t C : Name) Le(Body, C, 2);
  Le(Body, 0, 2);
  return Node(4, 4, Body);
}
// Start and Size are in blocks. The body is always 4 + 8 + 8 + 16 + 1 + 1 = 38 bytes, giving a
// 42-byte node for both partition schemes.
BYTES HardDrive(uint32_t Number, uint64_t Start, uint64_t Size, bool Gpt) {
  BYTES Body;
  Le(Body, Number, 4);
  Le(Body, Start, 8);
  Le(Body, Size, 8);
  // The signature field is 16 bytes wide whatever the scheme. A GPT partition GUID fills it, while
  // an MBR disk signature has only 4 bytes, so the resize below pads it with zeros to keep the two
  // type bytes at their fixed offsets.
  BYTES Signature = Gpt ? GuidBytes(PARTITION) : BYTES{0x78, 0x56, 0x34, 0x12};
  Signature.resize(16, 0);
  Body.insert(Body.end(), Signature.begin(), Signature.end());
  Body.push_back(Gpt ? 2 : 1);  // partition format
  Body.push_back(Gpt ? 2 : 1);  // signature type
  return Node(4, 1, Body);
}
// A Multiplier of 0xFFFF, as the paths below pass, says that the disk is attached directly and not
// through a port multiplier.
BYTES Sata(uint16_t Port, uint16_t Multiplier, uint16_t Lun) {
  BYTES Body;
  Le(Body, Port, 2);
  Le(Body, Multiplier, 2);
  Le(Body, Lun, 2);
  return Node(3, 0x12, Body);
}
// The address field is 32 bytes wide although an Ethernet address fills only 6. The zero padding
// keeps the interface type at offset 32 of the body, and the node is 37 bytes long.
BYTES Mac() {
  BYTES Body = {0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E};
  Body.resize(32, 0);
  Body.push_back(1);  // Ethernet
  return Node(3, 11, Body);
}
// Field order is local address, remote address, local port, remote port, protocol (17 is UDP), the
// static-address flag, gateway and subnet mask. That is a 27-byte node; the ports are those of a
// DHCP client and server.
BYTES Ipv4() {
  BYTES Body = {192, 168, 1, 20, 192, 168, 1, 1};
  Le(Body, 68, 2);
  Le(Body, 67, 2);
  Le(Body, 17, 2);
  Body.push_back(0);
  Body.insert(Body.end(), {192, 168, 1, 1, 255, 255, 255, 0});
  return Node(3, 12, Body);
}
// Same start as the IPv4 node with 16-byte addresses, but the fields after the protocol differ:
// origin, prefix length and a gateway, left all zero here. The body is 32 + 6 + 2 + 16 = 56 bytes,
// the node 60.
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
// The text carries no terminating zero; a reader learns where it ends only from the node length.
BYTES Uri(const std::string& Text) { return Node(3, 24, BYTES(Text.begin(), Text.end())); }
BYTES Usb(uint8_t Port, uint8_t Interface) { return Node(3, 5, {Port, Interface}); }
// The vendor node has a different subtype under each node type: 3 for media (4), 10 for messaging
// (3), and 4 for the hardware type (1) used below. Data may be empty, which leaves a 20-byte node
// holding just the GUID.
BYTES Vendor(uint8_t Type, const BYTES& Data) {
  return Node(Type, Type == 4 ? 3 : (Type == 3 ? 10 : 4), Cat({GuidBytes(VENDOR), Data}));
}

// These paths come only from the byte helpers above, not from host::DevicePathBuilder, so a change
// in that class does not alter them. They range from a lone End node of 4 bytes to paths of three
// instances. The raw body in the memory-mapped entry reads as type 11, start 0xFFF00000 and end
// 0xFFFFFFFF.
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
  // The last GUID HOB has no data at all, which covers the empty payload next to the 12-byte and
  // 5-byte ones.
  Guids.Handoff().Guid(TRACE_HUB_HOB_GUID, Trace).Guid(VENDOR, Data).Guid(PARTITION);
  Volumes.Handoff()
      .Fv(0xFFC00000, 0x400000)
      .Fv2(0xFF800000, 0x200000, VOLUME, FILE)
      .Fv3(0x7E000000, 0x100000, 0, true, VOLUME, FILE)
      .Fv3(0x7E100000, 0x80000, 1, false, FILE, VOLUME);
  // HOBs of unrelated types stand before and between the volume and GUID HOBs, so a walker has to
  // step over them by their length to reach the trace HOB at the end.
  Mixed.Handoff()
      .Hob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, BYTES(40, 0))
      .Fv2(0xFF800000, 0x200000, VOLUME, FILE)
      .Guid(VENDOR, Data)
      .Hob(EFI_HOB_TYPE_UNUSED)
      .Guid(TRACE_HUB_HOB_GUID, Trace);
  fs::create_directories(Out);
  // Holds pointers to the builders declared above, which must outlive the loop below.
  const struct {
    const char* Name;
    const host::HobListBuilder* List;
  } Lists[] = {{"guid-hobs", &Guids}, {"fv-fv2-fv3", &Volumes}, {"mixed", &Mixed}};
  for (const auto& List : Lists) {
    // Build() includes the end-of-list HOB, and EndOffset() tells where it starts, so shrinking to
    // that offset removes it and nothing before it.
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
      // Multi-node volume paths: a trusted range behind a PCI node, a trusted range after an
      // untrusted one, a path cut by a node shorter than its header, a region after an End
      // Instance node (where the walk ends).
      {"volume-three-nodes", PciPath(0x1F, 0).Append(MemMap(TRUSTED_BASE + 0x9000)).FvVolume(Name(24)).Build(), 0,
       With(PciPath(0x1F, 0).Append(MemMap(TRUSTED_BASE + 0x9000)).FvVolume(Name(24)), File)},
      {"volume-untrusted-then-trusted",
       MemMap(UNTRUSTED_BASE + 0x2000).Append(MemMap(TRUSTED_BASE + 0x2000)).FvVolume(Name(25)).Build(), 0,
       With(DevicePathBuilder().FvVolume(Name(25)), File)},
      {"volume-short-node", Cat({FilePath(u"x"), BYTES{4, 4, 2, 0}, Node(4, 7, GuidBytes(TRUSTED)), END}), 0,
       With(DevicePathBuilder().FvVolume(TRUSTED), File)},
      {"volume-after-end-instance",
       Cat({Node(4, 7, GuidBytes(Name(26))), END_INSTANCE, Node(4, 7, GuidBytes(TRUSTED)), END}), 0,
       With(DevicePathBuilder().FvVolume(Name(26)), File)},
      // Volumes with implausible headers that a volume HOB names (never trusted).
      {"fv-no-signature", {}, 0, With(DevicePathBuilder().FvVolume(Name(30)), File)},
      {"fv-header-length-short", {}, 0, With(DevicePathBuilder().FvVolume(Name(31)), File)},
      {"fv-length-below-header", {}, 0, With(DevicePathBuilder().FvVolume(Name(32)), File)},
      {"fv-past-address-space", {}, 0, With(DevicePathBuilder().FvVolume(Name(33)), File)},
      // A volume whose parent is the chain's last volume: 17 volumes under judgement, one over
      // the bound, so it is not trusted; through the one before it, 16, trusted.
      {"volume-chain-over-bound", DevicePathBuilder().FvVolume(Name(27)).Build(), PARENT_CHAIN,
       With(DevicePathBuilder().FvVolume(Name(27)), File)},
      {"volume-chain-at-bound", DevicePathBuilder().FvVolume(Name(28)).Build(), PARENT_CHAIN | CHAIN_SHORTER,
       With(DevicePathBuilder().FvVolume(Name(28)), File)},
  };
  fs::create_directories(Out);
  for (const auto& Input : Inputs) {
    Write(Out / (std::string(Input.Name) + ".in"), originplatform::Input(Input.Volume, Input.Flags, Input.Image));
  }
}

// Flags, u16-prefixed HOB bytes, u16-prefixed table, section (startup_fuzz.cpp).
BYTES StartupInput(uint8_t Flags, const BYTES& Hobs, const BYTES& Table, const BYTES& Section) {
  // Section has no length of its own: it is whatever follows the table. Hobs and Table must each
  // stay below 65536 bytes, or their 16-bit prefix would no longer match the bytes written. Empty
  // parts still write a prefix of zero.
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
  // Bytes with the Width-byte little-endian field at At set to Value.
  auto SetAt = [](BYTES Bytes, size_t At, int Width, uint64_t Value) {
    for (int I = 0; I < Width; I++) Bytes.at(At + I) = static_cast<uint8_t>(Value >> (8 * I));
    return Bytes;
  };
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
      // Region lists the reader refuses or finds empty: a table whose records are smaller than
      // a record, whose stride cannot hold one, which is shorter than its header or holds no
      // record; sections of another signature, record size or a count past the maximum or past
      // the section.
      {"table-record-size-small", StartupInput(1, {}, SetAt(Block, 28, 4, 39), {})},
      {"table-stride-small", StartupInput(1, {}, SetAt(Block, 32, 8, 47), {})},
      {"table-shorter-than-header", StartupInput(1, {}, SetAt(BYTES(Block.begin(), Block.begin() + 36), 2, 2, 36), {})},
      {"table-no-records", StartupInput(1, {}, host::RegionBlock({}), {})},
      {"section-other-signature", StartupInput(2, {}, {}, SetAt(host::RegionSection(Records), 16, 4, 0x4C4D4F53))},
      {"section-other-record-size", StartupInput(2, {}, {}, SetAt(host::RegionSection(Records), 24, 4, 41))},
      {"section-too-many-records", StartupInput(2, {}, {}, SetAt(host::RegionSection(Records), 28, 4, 1365))},
      {"section-records-past-end", StartupInput(2, {}, {}, SetAt(host::RegionSection(Records), 28, 4, 4))},
      {"section-header-cut", StartupInput(2, {}, {}, BYTES(20, 0))},
  };
  fs::create_directories(Out);
  for (const auto& Input : Inputs) Write(Out / (std::string(Input.Name) + ".in"), Input.Input);
}

// Throws when the file cannot be opened, so a missing fixture stops the whole run; an empty file
// gives an empty vector.
BYTES Read(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw std::runtime_error("cannot read " + Path.string());
  return BYTES(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// Decodes the first line, two digits per byte, and stops at a newline in the first position of a
// pair or when fewer than two characters remain. The digits are not validated, so the file must
// hold plain hex with no spaces.
BYTES HexFile(const fs::path& Path) {
  BYTES Text = Read(Path), Out;
  // Setting bit 0x20 folds upper case to lower case, so both 'A' and 'a' give 10.
  auto Nibble = [](uint8_t C) { return C <= '9' ? C - '0' : (C | 0x20) - 'a' + 10; };
  for (size_t I = 0; I + 1 < Text.size() && Text[I] != '\n'; I += 2)
    Out.push_back(static_cast<uint8_t>(Nibble(Text[I]) << 4 | Nibble(Text[I + 1])));
  return Out;
}

// The entry prefixes of the signature target: the fixture root, the intermediate, a certificate
// and TBS digest entries (digest + 16-byte revocation time) given in the input.
std::vector<std::pair<std::string, BYTES>> SignatureEntries(const fs::path& Signing) {
  // Kinds 2 and 3 carry their entry in the input, behind a 16-bit length. Kinds 0 and 1 in the
  // table below are a single byte with nothing after it.
  auto Given = [](uint8_t Kind, BYTES Entry) {
    BYTES Out{Kind};
    Le(Out, Entry.size(), 2);
    Out.insert(Out.end(), Entry.begin(), Entry.end());
    return Out;
  };
  // The 16 appended zero bytes are the revocation time, so a SHA-256 entry is 32 + 16 = 48 bytes
  // long.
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
  // The fixed header is 28 bytes: the type GUID, then the list size, header size and signature
  // size. The signature size includes the 16-byte owner, so a SHA-256 digest gives a list size of
  // 76 and a signature size of 48.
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
  // The image comes last without a length and runs to the end of the input, whereas each database
  // has a 16-bit length and so must stay below 65536 bytes.
  BYTES Out{Flags, 1, AuditMode};
  for (const BYTES* Part : {&Db, &Dbx, &Dbt}) {
    Le(Out, Part->size(), 2);
    Out.insert(Out.end(), Part->begin(), Part->end());
  }
  Out.insert(Out.end(), Image.begin(), Image.end());
  return Out;
}

// The certificate table of a signed image: file offset and size (directory 4, through the host's
// PE layout reader), which must end the file.
struct TABLE {
  uint32_t Offset, Size;
  size_t Directory;  // file offset of the directory entry
};

TABLE CertificateTable(const BYTES& File) {
  const auto Layout = host::FindPeHeaders(File);
  if (!Layout) throw std::runtime_error("not a PE image");
  TABLE Table{Layout->Security.VirtualAddress, Layout->Security.Size,
              static_cast<size_t>(Layout->DirectoryAt(EFI_IMAGE_DIRECTORY_ENTRY_SECURITY))};
  if (Table.Size == 0 || Table.Offset > File.size() || Table.Size != File.size() - Table.Offset) {
    throw std::runtime_error("certificate table is not the end of the file");
  }
  return Table;
}

// The PKCS#7 bytes of the first certificate-table entry.
BYTES FirstSignature(const BYTES& File) {
  const auto Layout = host::FindPeHeaders(File);
  if (!Layout) throw std::runtime_error("not a PE image");
  const auto Table = host::ReadCertificateTable(File, *Layout);
  if (Table.Entries.empty() || Table.Entries[0].Length <= 8) throw std::runtime_error("bad first certificate entry");
  const auto Content = Table.Entries[0].Content(File);
  return BYTES(Content.begin(), Content.end());
}

// File with its certificate table replaced by one entry: a WIN_CERTIFICATE of Type whose
// content is Prefix then Signature. The Authenticode digest does not cover the table, so the
// signature still matches the image.
BYTES WithEntry(const BYTES& File, uint16_t Type, const BYTES& Prefix, const BYTES& Signature) {
  const TABLE Table = CertificateTable(File);
  BYTES Out(File.begin(), File.begin() + Table.Offset);
  const size_t Length = 8 + Prefix.size() + Signature.size();
  Le(Out, Length, 4);
  Le(Out, 0x0200, 2);
  Le(Out, Type, 2);
  Out.insert(Out.end(), Prefix.begin(), Prefix.end());
  Out.insert(Out.end(), Signature.begin(), Signature.end());
  Out.resize(Table.Offset + ((Length + 7) & ~size_t{7}), 0);
  const uint32_t Size = static_cast<uint32_t>(Out.size() - Table.Offset);
  for (int I = 0; I < 4; I++) Out[Table.Directory + 4 + I] = static_cast<uint8_t>(Size >> (8 * I));
  return Out;
}

// Signature with a PKCS#9 countersignature (signingTime At) by NAME.key / NAME.der of Signing
// added to its SignerInfo, and NAME's certificate to its certificates; made with OpenSSL, as no
// signing tool makes one without a time-stamping server.
BYTES CounterSigned(const BYTES& Signature, const fs::path& Signing, const std::string& Name, int64_t At) {
  auto Fail = [](const char* What) { return std::runtime_error(std::string("countersignature: ") + What); };
  const unsigned char* In = Signature.data();
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> P7(d2i_PKCS7(nullptr, &In, static_cast<long>(Signature.size())),
                                                   PKCS7_free);
  const BYTES CertificateDer = Read(Signing / (Name + ".der"));
  const unsigned char* CertificateIn = CertificateDer.data();
  std::unique_ptr<X509, decltype(&X509_free)> Certificate(
      d2i_X509(nullptr, &CertificateIn, static_cast<long>(CertificateDer.size())), X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> KeyFile(BIO_new_file((Signing / (Name + ".key")).c_str(), "r"), BIO_free);
  if (!P7 || !Certificate || !KeyFile) throw Fail("inputs");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> Key(
      PEM_read_bio_PrivateKey(KeyFile.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  PKCS7_SIGNER_INFO* Info = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(P7.get()), 0);
  if (!Key || Info == nullptr) throw Fail("key or signer");
  // The countersignature's message digest covers the signature value.
  uint8_t Digest[32];
  unsigned DigestSize = 0;
  if (EVP_Digest(ASN1_STRING_get0_data(Info->enc_digest), ASN1_STRING_length(Info->enc_digest), Digest, &DigestSize,
                 EVP_sha256(), nullptr) != 1) {
    throw Fail("digest");
  }
  std::unique_ptr<PKCS7_SIGNER_INFO, decltype(&PKCS7_SIGNER_INFO_free)> Counter(PKCS7_SIGNER_INFO_new(),
                                                                                PKCS7_SIGNER_INFO_free);
  ASN1_TIME* Time = ASN1_TIME_set(nullptr, static_cast<time_t>(At));
  if (!Counter || PKCS7_SIGNER_INFO_set(Counter.get(), Certificate.get(), Key.get(), EVP_sha256()) != 1 ||
      Time == nullptr || PKCS7_add0_attrib_signing_time(Counter.get(), Time) != 1 ||
      PKCS7_add1_attrib_digest(Counter.get(), Digest, static_cast<int>(DigestSize)) != 1 ||
      PKCS7_SIGNER_INFO_sign(Counter.get()) != 1) {
    throw Fail("signing");
  }
  unsigned char* CounterDer = nullptr;
  const int CounterSize = i2d_PKCS7_SIGNER_INFO(Counter.get(), &CounterDer);
  if (CounterSize <= 0) throw Fail("encoding");
  ASN1_STRING* Sequence = ASN1_STRING_new();
  ASN1_STRING_set(Sequence, CounterDer, CounterSize);
  OPENSSL_free(CounterDer);
  if (PKCS7_add_attribute(Info, NID_pkcs9_countersignature, V_ASN1_SEQUENCE, Sequence) != 1 ||
      PKCS7_add_certificate(P7.get(), Certificate.get()) != 1) {
    throw Fail("adding");
  }
  unsigned char* Der = nullptr;
  const int Size = i2d_PKCS7(P7.get(), &Der);
  if (Size <= 0) throw Fail("encoding the signature");
  BYTES Out(Der, Der + Size);
  OPENSSL_free(Der);
  return Out;
}

BYTES Cat2(const BYTES& A, const BYTES& B) {
  BYTES Out = A;
  Out.insert(Out.end(), B.begin(), B.end());
  return Out;
}

// One EFI_CERT_X509_SHA256/384/512 list: the TBSCertificate digest of a hex file, revoked at Year-01-01.
BYTES CertificateDigestList(const EFI_GUID& Type, const fs::path& Hex, uint16_t Year) {
  BYTES Entry = HexFile(Hex);
  Le(Entry, Year, 2);
  Entry.insert(Entry.end(), {1, 1});  // January 1st, 00:00:00
  Entry.resize(Entry.size() + 12, 0);
  return SignatureList(Type, Entry);
}

// Images whose layout the header reader takes but the image digest refuses or must sort out:
// unsigned fixture images with sections out of file order, past the file, overlapping, without
// raw data, one raw section too many and a range too many, a certificate table longer than what
// follows the sections, no certificate-table directory at all; and signed ones whose signer's
// digest algorithm is SHA-224 or unknown.
std::vector<std::pair<std::string, BYTES>> LayoutInputs(const fs::path& SecureBoot, const fs::path& Images) {
  auto U32At = [](const BYTES& Bytes, uint64_t At) {
    uint32_t Value = 0;
    for (int I = 3; I >= 0; I--) Value = Value << 8 | Bytes.at(At + I);
    return Value;
  };
  auto SetU32 = [](BYTES& Bytes, uint64_t At, uint32_t Value) {
    for (int I = 0; I < 4; I++) Bytes.at(At + I) = static_cast<uint8_t>(Value >> (8 * I));
  };
  auto Layout = [](const BYTES& File) {
    auto Found = host::FindPeHeaders(File);
    if (!Found || Found->NumberOfSections < 3) throw std::runtime_error("image without three sections");
    return *Found;
  };
  constexpr uint64_t SIZE_OF_RAW_DATA = 16, POINTER_TO_RAW_DATA = 20;
  const BYTES Image = Read(SecureBoot / "image.efi");
  const auto L = Layout(Image);
  std::vector<std::pair<std::string, BYTES>> Out;

  BYTES Reversed = Image;  // the first two section headers swapped
  std::swap_ranges(Reversed.begin() + static_cast<std::ptrdiff_t>(L.SectionAt(0)),
                   Reversed.begin() + static_cast<std::ptrdiff_t>(L.SectionAt(1)),
                   Reversed.begin() + static_cast<std::ptrdiff_t>(L.SectionAt(1)));
  Out.emplace_back("layout-sections-out-of-order", Reversed);
  BYTES PastFile = Image;
  SetU32(PastFile, L.SectionAt(2) + SIZE_OF_RAW_DATA, U32At(Image, L.SectionAt(2) + SIZE_OF_RAW_DATA) + 0x1000);
  Out.emplace_back("layout-section-past-file", PastFile);
  BYTES Overlap = Image;  // the first section runs to the end of the file, over the others
  SetU32(Overlap, L.SectionAt(0) + SIZE_OF_RAW_DATA,
         static_cast<uint32_t>(Image.size() - U32At(Image, L.SectionAt(0) + POINTER_TO_RAW_DATA)));
  Out.emplace_back("layout-sections-overlap", Overlap);
  BYTES NoRaw = Image;  // the middle section without raw data: its bytes become trailing data
  SetU32(NoRaw, L.SectionAt(1) + SIZE_OF_RAW_DATA, 0);
  Out.emplace_back("layout-section-without-raw-data", NoRaw);
  BYTES OnePast = NoRaw;  // and the last section one byte past the file, the sum still inside it
  SetU32(OnePast, L.SectionAt(2) + SIZE_OF_RAW_DATA, U32At(Image, L.SectionAt(2) + SIZE_OF_RAW_DATA) + 1);
  Out.emplace_back("layout-section-one-past-file", OnePast);
  // The last section 16 bytes shorter, and a certificate table of 32 bytes at those 16.
  BYTES LongTable = Image;
  SetU32(LongTable, L.SectionAt(2) + SIZE_OF_RAW_DATA, U32At(Image, L.SectionAt(2) + SIZE_OF_RAW_DATA) - 16);
  SetU32(LongTable, L.DirectoryAt(4), static_cast<uint32_t>(Image.size() - 16));
  SetU32(LongTable, L.DirectoryAt(4) + 4, 32);
  SetU32(LongTable, Image.size() - 16, 32);
  SetU32(LongTable, Image.size() - 12, 0x00020200);
  Out.emplace_back("layout-certificate-table-past-remainder", LongTable);
  // Four directories only: the optional header 96 bytes shorter and the section table moved up.
  BYTES NoDirectory = Image;
  const uint64_t Moved = 12 * sizeof(EFI_IMAGE_DATA_DIRECTORY);
  SetU32(NoDirectory, L.NumberOfRvaAndSizesAt(), 4);
  NoDirectory.at(L.Nt + 20) = static_cast<uint8_t>(L.SizeOfOptionalHeader - Moved);
  NoDirectory.at(L.Nt + 21) = static_cast<uint8_t>((L.SizeOfOptionalHeader - Moved) >> 8);
  std::copy(Image.begin() + static_cast<std::ptrdiff_t>(L.SectionTable),
            Image.begin() + static_cast<std::ptrdiff_t>(L.SectionTable + 40 * L.NumberOfSections),
            NoDirectory.begin() + static_cast<std::ptrdiff_t>(L.SectionTable - Moved));
  std::fill(NoDirectory.begin() + static_cast<std::ptrdiff_t>(L.SectionTable - Moved + 40 * L.NumberOfSections),
            NoDirectory.begin() + static_cast<std::ptrdiff_t>(L.SectionTable + 40 * L.NumberOfSections), 0);
  Out.emplace_back("layout-no-certificate-directory", NoDirectory);

  // 24 raw sections fill every range: trailing data is one range too many, and a 25th raw
  // section (a copy of the last header) one section too many.
  const BYTES Many = Read(Images / "sections24.efi");
  const auto M = host::FindPeHeaders(Many);
  if (!M || M->NumberOfSections != 24 || U32At(Many, M->Optional + 60) < M->SectionAt(25)) {
    throw std::runtime_error("sections24.efi has no room for a 25th section header");
  }
  BYTES Trailing = Many;
  Trailing.insert(Trailing.end(), 16, 0xA5);
  Out.emplace_back("layout-ranges-full-trailing-data", Trailing);
  BYTES TooMany = Many;
  std::copy(Many.begin() + static_cast<std::ptrdiff_t>(M->SectionAt(23)),
            Many.begin() + static_cast<std::ptrdiff_t>(M->SectionAt(24)),
            TooMany.begin() + static_cast<std::ptrdiff_t>(M->SectionAt(24)));
  TooMany.at(M->Nt + 6) = 25;
  Out.emplace_back("layout-one-section-too-many", TooMany);

  // The SHA-256 OID of a signed image's PKCS#7 (every occurrence) turned into SHA-224's, then
  // into one no algorithm has.
  const BYTES Signed = Read(SecureBoot / "sha256.efi");
  const BYTES Sha256Oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  for (const auto& [Name, Last] : {std::pair<const char*, uint8_t>{"signer-digest-sha224", 4},
                                   std::pair<const char*, uint8_t>{"signer-digest-unknown", 0x63}}) {
    BYTES Patched = Signed;
    size_t Count = 0;
    for (auto At = Patched.begin();
         (At = std::search(At, Patched.end(), Sha256Oid.begin(), Sha256Oid.end())) != Patched.end(); At++) {
      At[10] = Last;
      Count++;
    }
    if (Count == 0) throw std::runtime_error("sha256.efi carries no SHA-256 OID");
    Out.emplace_back(Name, Patched);
  }
  return Out;
}

// Inputs of the pe target: the layouts above and headers the reader refuses but the digest is
// still fed: a file ending inside the PE header, a magic of neither layout, SizeOfHeaders past
// the file, inside the directories or (without the certificate-table directory) before the
// CheckSum's end, more section headers than the file holds, a section table past the file.
void PeInputs(const fs::path& SecureBoot, const fs::path& Images, const fs::path& Out) {
  fs::create_directories(Out);
  for (const auto& Input : LayoutInputs(SecureBoot, Images)) Write(Out / (Input.first + ".efi"), Input.second);
  const BYTES Image = Read(SecureBoot / "image.efi");
  const auto L = host::FindPeHeaders(Image);
  if (!L) throw std::runtime_error("image.efi is not a PE image");
  auto With = [&](uint64_t At, uint32_t Value, int Bytes) {
    BYTES Out = Image;
    for (int I = 0; I < Bytes; I++) Out.at(At + I) = static_cast<uint8_t>(Value >> (8 * I));
    return Out;
  };
  const uint64_t SizeOfHeaders = L->Optional + 60, Magic = L->Optional;
  const BYTES NoDirectory = [&] {
    for (auto& Input : LayoutInputs(SecureBoot, Images))
      if (Input.first == "layout-no-certificate-directory") return Input.second;
    throw std::runtime_error("no layout without the certificate-table directory");
  }();
  BYTES EarlyHeaders = NoDirectory;
  for (int I = 0; I < 4; I++) EarlyHeaders.at(SizeOfHeaders + I) = static_cast<uint8_t>(0x40 >> (8 * I));
  const struct {
    const char* Name;
    BYTES Bytes;
  } Inputs[] = {
      {"header-cut", BYTES(Image.begin(), Image.begin() + static_cast<std::ptrdiff_t>(L->Nt + 100))},
      {"header-other-magic", With(Magic, 0x0107, 2)},
      {"headers-past-file", With(SizeOfHeaders, static_cast<uint32_t>(Image.size() + 1), 4)},
      {"headers-inside-directories", With(SizeOfHeaders, static_cast<uint32_t>(L->DirectoryAt(4)), 4)},
      {"headers-before-checksum-end", EarlyHeaders},
      {"sections-more-than-file", With(L->Nt + 6, 0xFFFF, 2)},
      {"section-table-past-file", With(L->Nt + 20, 0xFFFF, 2)},
  };
  for (const auto& Input : Inputs) Write(Out / (std::string(Input.Name) + ".efi"), Input.Bytes);
}

// Inputs of the database target, which is "db", "dbx" and "dbt" at once and asks about the
// signature of the signing fixtures' timestamped-20190601.efi: certificate digests of its
// signer, intermediate and root (SHA-256, SHA-384, SHA-512) revoked after the time stamp (2024)
// or before it (2018), beside the time-stamping root that lets "dbt" accept the stamp, or
// without it; the time-stamping authority named too; the "db" root beside the time-stamping
// root. (The content being all three, the stamp's root is in "dbx" too, so a revocation always
// holds here: the verify target's seeds show it giving way.)
void DatabaseInputs(const fs::path& Signing, const fs::path& Out) {
  fs::create_directories(Out);
  const BYTES Root = SignatureList(EFI_CERT_X509_GUID, Read(Signing / "root.der"));
  const BYTES StampRoot = SignatureList(EFI_CERT_X509_GUID, Read(Signing / "tsaroot.der"));
  auto Revoked = [&](const EFI_GUID& Type, const char* Hex, uint16_t Year) {
    return CertificateDigestList(Type, Signing / Hex, Year);
  };
  const struct {
    const char* Name;
    BYTES Lists;
  } Inputs[] = {
      {"leaf-sha256-after-stamp", Cat({Revoked(EFI_CERT_X509_SHA256_GUID, "leaf.tbs.sha256.hex", 2024), StampRoot})},
      {"leaf-sha256-before-stamp", Cat({Revoked(EFI_CERT_X509_SHA256_GUID, "leaf.tbs.sha256.hex", 2018), StampRoot})},
      {"leaf-sha256-no-stamp-root", Revoked(EFI_CERT_X509_SHA256_GUID, "leaf.tbs.sha256.hex", 2024)},
      {"inter-sha384-after-stamp", Cat({StampRoot, Revoked(EFI_CERT_X509_SHA384_GUID, "inter.tbs.sha384.hex", 2024)})},
      {"leaf-sha512-after-stamp", Cat({Revoked(EFI_CERT_X509_SHA512_GUID, "leaf.tbs.sha512.hex", 2024), StampRoot})},
      {"root-sha512-after-stamp", Cat({Revoked(EFI_CERT_X509_SHA512_GUID, "root.tbs.sha512.hex", 2024), StampRoot})},
      {"tsa-named-after-stamp", Cat({Revoked(EFI_CERT_X509_SHA256_GUID, "leaf.tbs.sha256.hex", 2024), StampRoot,
                                     Revoked(EFI_CERT_X509_SHA256_GUID, "tsa.tbs.sha256.hex", 2024)})},
      {"root-and-stamp-root", Cat({Root, StampRoot})},
  };
  for (const auto& Input : Inputs) Write(Out / (std::string(Input.Name) + ".esl"), Input.Lists);
}

void VerifyInputs(const fs::path& Signing, const fs::path& SecureBoot, const fs::path& Images, const fs::path& Debian,
                  const fs::path& Out) {
  fs::create_directories(Out);
  const BYTES Root = SignatureList(EFI_CERT_X509_GUID, Read(Signing / "root.der"));
  const BYTES EcRoot = SignatureList(EFI_CERT_X509_GUID, Read(Signing / "ecroot.der"));
  const BYTES TimeStampRoot = SignatureList(EFI_CERT_X509_GUID, Read(Signing / "tsaroot.der"));
  const BYTES Digest = SignatureList(EFI_CERT_SHA256_GUID, HexFile(Signing / "image.sha256.hex"));
  // The code signer revoked on 2024-01-01, after timestamped.efi's time stamp (2023-11-14).
  const BYTES SignerRevoked = CertificateDigestList(EFI_CERT_X509_SHA256_GUID, Signing / "leaf.tbs.sha256.hex", 2024);
  // The same digest without the revocation time: SignatureSize 48 where 64 is the only size.
  const BYTES MisSized = SignatureList(EFI_CERT_X509_SHA256_GUID, HexFile(Signing / "leaf.tbs.sha256.hex"));
  const BYTES Rsa2048MisSized = SignatureList(EFI_CERT_RSA2048_GUID, BYTES(255, 0xA5));
  const BYTES SignedImage = Read(Signing / "osslsigncode-sha256.efi");
  const BYTES Pkcs7 = FirstSignature(SignedImage);
  // The lists of the Secure Boot fixtures, as efitools and the project's list writer made them.
  auto List = [&](const char* Name) { return Read(SecureBoot / Name); };
  const BYTES SbRoot = List("root.esl"), SbTimeStampRoot = List("tsaroot.esl"),
              SbLeafRevoked = List("leaf-tbs-sha256.esl");
  const BYTES Empty;
  // One named change to a list or an image: a u32 at At set to Value.
  auto Patched = [](BYTES Bytes, size_t At, uint32_t Value) {
    if (At > Bytes.size() || Bytes.size() - At < 4) throw std::runtime_error("patch past the end");
    for (int I = 0; I < 4; I++) Bytes[At + I] = static_cast<uint8_t>(Value >> (8 * I));
    return Bytes;
  };
  constexpr size_t LIST_SIZE = 16, HEADER_SIZE = 20, SIGNATURE_SIZE = 24;
  const BYTES OtherDigest = SignatureList(EFI_CERT_SHA256_GUID, BYTES(32, 0x11));
  const BYTES OtherKey = SignatureList(EFI_CERT_RSA2048_GUID, BYTES(256, 0x5A));
  const BYTES Sha384Digest = SignatureList(EFI_CERT_SHA384_GUID, HexFile(Signing / "image.sha384.hex"));
  const BYTES PkcsEntry = WithEntry(SignedImage, WIN_CERT_TYPE_PKCS_SIGNED_DATA, {}, Pkcs7);
  const uint32_t TableOffset = CertificateTable(SignedImage).Offset;
  constexpr uint8_t DB = 4, DBX = 8, DBT = 16, AUDIT = 2;
  enum FOLDER { SIGNING, SECUREBOOT, IMAGES, MADE };
  const struct {
    const char* Name;
    FOLDER Folder;
    const char* Image;  // or, for MADE, the image bytes below
    uint8_t Flags;
    uint8_t AuditMode;
    BYTES Db, Dbx, Dbt;
    BYTES Made;
  } Inputs[] = {
      {"sbsign-db", SIGNING, "sbsign-sha256.efi", DB, 0, Root, Empty, Empty, {}},
      {"sbsign-dbx", SIGNING, "sbsign-sha256.efi", DB | DBX, 0, Root, Digest, Empty, {}},
      {"sbsign-audit", SIGNING, "sbsign-sha256.efi", AUDIT | DBX, 1, Empty, Digest, Empty, {}},
      {"unsigned-digest-db", SIGNING, "image.efi", DB, 0, Digest, Empty, Empty, {}},
      {"unsigned-audit", SIGNING, "image.efi", AUDIT, 1, Empty, Empty, Empty, {}},
      // Refused with its digest recorded.
      {"unsigned-refused", SECUREBOOT, "image.efi", DB, 0, SbRoot, Empty, Empty, {}},
      {"two-entries", SIGNING, "two-entries.efi", DB, 0, Root, Empty, Empty, {}},
      {"nested", SIGNING, "nested.efi", DB, 0, Root, Empty, Empty, {}},
      // "dbx" revokes the signer after the time stamp: "dbt" is asked and the stamp holds.
      {"timestamped", SIGNING, "timestamped.efi", DB | DBX | DBT, 0, Root, SignerRevoked, TimeStampRoot, {}},
      {"sha384", SIGNING, "osslsigncode-sha384.efi", DB, 0, Root, Empty, Empty, {}},
      {"sha512", SIGNING, "osslsigncode-sha512.efi", DB, 0, Root, Empty, Empty, {}},
      {"ec", SIGNING, "ec-sha256.efi", DB, 0, EcRoot, Empty, Empty, {}},
      // Certificate-digest revocations (2020-01-01) of the signer, the intermediate and the
      // "db" root, with time stamps from before (2019-06-01) and after (2021-06-01) them.
      {"x509-sha256-stamp-before",
       SECUREBOOT,
       "ts-20190601.efi",
       DB | DBX | DBT,
       0,
       SbRoot,
       SbLeafRevoked,
       SbTimeStampRoot,
       {}},
      {"x509-sha256-stamp-after",
       SECUREBOOT,
       "ts-20210601.efi",
       DB | DBX | DBT,
       0,
       SbRoot,
       SbLeafRevoked,
       SbTimeStampRoot,
       {}},
      {"x509-sha384-stamp-before",
       SECUREBOOT,
       "ts-20190601.efi",
       DB | DBX | DBT,
       0,
       SbRoot,
       List("inter-tbs-sha384.esl"),
       SbTimeStampRoot,
       {}},
      {"x509-sha512-stamp-after",
       SECUREBOOT,
       "ts-20210601.efi",
       DB | DBX | DBT,
       0,
       SbRoot,
       List("leaf-tbs-sha512.esl"),
       SbTimeStampRoot,
       {}},
      {"x509-sha256-no-stamp", SECUREBOOT, "sha256.efi", DB | DBX, 0, SbRoot, SbLeafRevoked, Empty, {}},
      // The "db" root, which the signature does not carry, named by "dbx" as a certificate and
      // as a certificate digest (before and after a time stamp).
      {"db-anchor-x509", SECUREBOOT, "sha256.efi", DB | DBX, 0, SbRoot, SbRoot, Empty, {}},
      {"db-anchor-sha256-stamp-before",
       SECUREBOOT,
       "ts-20190601.efi",
       DB | DBX | DBT,
       0,
       SbRoot,
       List("root-tbs-sha256.esl"),
       SbTimeStampRoot,
       {}},
      {"db-anchor-sha512-stamp-after",
       SECUREBOOT,
       "ts-20210601.efi",
       DB | DBX | DBT,
       0,
       SbRoot,
       List("root-tbs-sha512.esl"),
       SbTimeStampRoot,
       {}},
      // A stamp from before the revocation whose authority "dbx" forbids: its certificate, the
      // "dbt" root's digest, or a mis-sized list after the revocation (cannot tell).
      {"stamp-authority-x509",
       SECUREBOOT,
       "ts-20190601.efi",
       DB | DBX | DBT,
       0,
       SbRoot,
       Cat2(SbLeafRevoked, List("tsa.esl")),
       SbTimeStampRoot,
       {}},
      {"stamp-authority-dbt-root",
       SECUREBOOT,
       "ts-20190601.efi",
       DB | DBX | DBT,
       0,
       SbRoot,
       Cat2(SbLeafRevoked, List("tsaroot-tbs-sha256.esl")),
       SbTimeStampRoot,
       {}},
      {"stamp-authority-missized",
       SECUREBOOT,
       "ts-20190601.efi",
       DB | DBX | DBT,
       0,
       SbRoot,
       Cat2(SbLeafRevoked, MisSized),
       SbTimeStampRoot,
       {}},
      // Time stamps by an authority that a non-CA issued; a signer that a non-CA issued.
      {"stamp-non-ca-issuer",
       SECUREBOOT,
       "ts-tsaissued-20190601.efi",
       DB | DBX | DBT,
       0,
       SbRoot,
       SbLeafRevoked,
       List("tsa.esl"),
       {}},
      {"stamp-by-signer-key",
       SIGNING,
       "tsa-issued-by-signer.efi",
       DB | DBX | DBT,
       0,
       Root,
       SignerRevoked,
       SignatureList(EFI_CERT_X509_GUID, Read(Signing / "leaf.der")),
       {}},
      {"signer-non-ca-issuer", SECUREBOOT, "leaf-issued.efi", DB, 0, List("leaf.esl"), Empty, Empty, {}},
      // Mis-sized certificate-digest and RSA2048 lists: "dbx" cannot tell.
      {"dbx-missized-x509-sha256", SECUREBOOT, "sha256.efi", DB | DBX, 0, SbRoot, MisSized, Empty, {}},
      {"dbx-missized-rsa2048", SECUREBOOT, "sha256.efi", DB | DBX, 0, SbRoot, Rsa2048MisSized, Empty, {}},
      // Image digests of every type in "dbx" (SHA-1 and SHA-224 only there), RSA2048 keys, and
      // "db" admitting by SHA-384 and SHA-512 digests.
      {"dbx-image-sha1", SECUREBOOT, "sha256.efi", DB | DBX, 0, SbRoot, List("image-sha1.esl"), Empty, {}},
      {"dbx-image-sha224", SECUREBOOT, "sha256.efi", DB | DBX, 0, SbRoot, List("image-sha224.esl"), Empty, {}},
      {"dbx-image-sha384", SECUREBOOT, "sha256.efi", DB | DBX, 0, SbRoot, List("image-sha384.esl"), Empty, {}},
      {"dbx-image-sha512", SECUREBOOT, "sha512.efi", DB | DBX, 0, SbRoot, List("image-sha512.esl"), Empty, {}},
      {"dbx-rsa2048", SECUREBOOT, "sha256.efi", DB | DBX, 0, SbRoot, List("leaf-rsa2048.esl"), Empty, {}},
      // "dbx" catches the signature; the digest "db" also holds must not admit the image then.
      {"dbx-rsa2048-db-digest",
       SECUREBOOT,
       "sha256.efi",
       DB | DBX,
       0,
       Cat2(SbRoot, List("image-sha256.esl")),
       List("leaf-rsa2048.esl"),
       Empty,
       {}},
      {"db-image-sha384", SECUREBOOT, "image.efi", DB, 0, List("image-sha384.esl"), Empty, Empty, {}},
      {"db-image-sha512-dbx-other-sha1",
       SECUREBOOT,
       "image.efi",
       DB | DBX,
       0,
       List("image-sha512.esl"),
       SignatureList(EFI_CERT_SHA1_GUID, BYTES(20, 0x22)),
       Empty,
       {}},
      // Audit mode: a signature and a digest that "db" accepts, each step recorded, admitted.
      {"audit-db-signature", SECUREBOOT, "sha256.efi", AUDIT | DB, 1, SbRoot, Empty, Empty, {}},
      {"audit-db-digest",
       SECUREBOOT,
       "image.efi",
       AUDIT | DB | DBX,
       1,
       List("image-sha256.esl"),
       List("image-sha1.esl"),
       Empty,
       {}},
      // PE32 and TE images.
      {"pe32", IMAGES, "app32-sha256.efi", DB, 0, Root, Empty, Empty, {}},
      {"te", IMAGES, "aligned64.te", DB, 0, Root, Empty, Empty, {}},
      // The signature in a WIN_CERT_TYPE_EFI_GUID entry (PKCS#7 cert type): accepted by "db",
      // caught by "dbx" naming the signer; an entry of another cert type is passed over.
      {"guid-entry", MADE, nullptr, DB, 0, Root, Empty, Empty,
       WithEntry(SignedImage, WIN_CERT_TYPE_EFI_GUID, GuidBytes(EFI_CERT_TYPE_PKCS7_GUID), Pkcs7)},
      {"guid-entry-dbx", MADE, nullptr, DB | DBX, 0, Root,
       SignatureList(EFI_CERT_X509_GUID, Read(Signing / "leaf.der")), Empty,
       WithEntry(SignedImage, WIN_CERT_TYPE_EFI_GUID, GuidBytes(EFI_CERT_TYPE_PKCS7_GUID), Pkcs7)},
      {"guid-entry-other-type", MADE, nullptr, DB, 0, Root, Empty, Empty,
       WithEntry(SignedImage, WIN_CERT_TYPE_EFI_GUID, GuidBytes(EFI_CERT_SHA256_GUID), Pkcs7)},
      // Malformed "dbx" lists: shorter than a list header, a header past the list, entries
      // too small for their owner, a list past the data; and an empty "dbx".
      {"dbx-list-size-below-header",
       SECUREBOOT,
       "sha256.efi",
       DB | DBX,
       0,
       SbRoot,
       Patched(SbLeafRevoked, LIST_SIZE, 20),
       Empty,
       {}},
      {"dbx-header-size-past-list",
       SECUREBOOT,
       "sha256.efi",
       DB | DBX,
       0,
       SbRoot,
       Patched(SbLeafRevoked, HEADER_SIZE, 65),
       Empty,
       {}},
      {"dbx-signature-size-below-owner",
       SECUREBOOT,
       "sha256.efi",
       DB | DBX,
       0,
       SbRoot,
       Patched(OtherDigest, SIGNATURE_SIZE, 8),
       Empty,
       {}},
      {"dbx-list-past-data",
       SECUREBOOT,
       "sha256.efi",
       DB | DBX,
       0,
       SbRoot,
       Patched(SbLeafRevoked, LIST_SIZE, static_cast<uint32_t>(SbLeafRevoked.size() + 1)),
       Empty,
       {}},
      {"dbx-trailing-bytes",
       SECUREBOOT,
       "sha256.efi",
       DB | DBX,
       0,
       SbRoot,
       Cat2(OtherDigest, BYTES(10, 0xEE)),
       Empty,
       {}},
      {"dbx-sha1-signature-digest", SECUREBOOT, "sha1.efi", DB | DBX, 0, SbRoot, List("image-sha1.esl"), Empty, {}},
      {"dbx-empty", SECUREBOOT, "sha256.efi", DB | DBX, 0, SbRoot, Empty, Empty, {}},
      // A SHA-384 signature whose image digest "dbx" lists; a revocation time that is no time
      // (year 1969: revoked whatever the stamp says).
      {"dbx-sha384-signature-digest", SIGNING, "osslsigncode-sha384.efi", DB | DBX, 0, Root, Sha384Digest, Empty, {}},
      {"x509-sha256-invalid-time",
       SIGNING,
       "timestamped.efi",
       DB | DBX | DBT,
       0,
       Root,
       CertificateDigestList(EFI_CERT_X509_SHA256_GUID, Signing / "leaf.tbs.sha256.hex", 1969),
       TimeStampRoot,
       {}},
      // Lists the anchor and time-stamp questions pass over: an image digest of another image
      // after the revocation, an RSA2048 key of another signer.
      {"stamp-before-other-lists",
       SECUREBOOT,
       "ts-20190601.efi",
       DB | DBX | DBT,
       0,
       SbRoot,
       Cat2(SbLeafRevoked, OtherDigest),
       SbTimeStampRoot,
       {}},
      {"db-anchor-other-rsa2048", SECUREBOOT, "sha256.efi", DB | DBX, 0, SbRoot, OtherKey, Empty, {}},
      // Certificate tables the walk stops in: an entry longer than the table, a PKCS entry with
      // no content, a GUID entry with no room for content, an entry of another type (passed
      // over), one of another type shorter than its header, a table past the file (which the
      // header reader already refuses).
      {"table-entry-past-table", MADE, nullptr, DB, 0, Root, Empty, Empty,
       Patched(PkcsEntry, TableOffset, static_cast<uint32_t>(PkcsEntry.size() - TableOffset + 1))},
      {"table-pkcs-empty", MADE, nullptr, DB, 0, Root, Empty, Empty, Patched(PkcsEntry, TableOffset, 8)},
      {"table-guid-no-content", MADE, nullptr, DB, 0, Root, Empty, Empty,
       WithEntry(SignedImage, WIN_CERT_TYPE_EFI_GUID, GuidBytes(EFI_CERT_TYPE_PKCS7_GUID), {})},
      {"table-other-type", MADE, nullptr, DB, 0, Root, Empty, Empty, WithEntry(SignedImage, 0x0001, {}, Pkcs7)},
      {"table-other-type-short", MADE, nullptr, DB, 0, Root, Empty, Empty,
       Patched(WithEntry(SignedImage, 0x0001, {}, Pkcs7), TableOffset, 4)},
      {"table-past-file", MADE, nullptr, DB, 0, Root, Empty, Empty, BYTES(SignedImage.begin(), SignedImage.end() - 8)},
      // PKCS#9 countersignatures by the time-stamping authority: before the signer's revocation
      // (2024) and, at 2025, after it.
      {"countersigned-before", MADE, nullptr, DB | DBX | DBT, 0, Root, SignerRevoked, TimeStampRoot,
       WithEntry(SignedImage, WIN_CERT_TYPE_PKCS_SIGNED_DATA, {}, CounterSigned(Pkcs7, Signing, "tsa", 1700003600))},
      {"countersigned-after", MADE, nullptr, DB | DBX | DBT, 0, Root, SignerRevoked, TimeStampRoot,
       WithEntry(SignedImage, WIN_CERT_TYPE_PKCS_SIGNED_DATA, {}, CounterSigned(Pkcs7, Signing, "tsa", 1735689600))},
  };
  std::map<std::string, BYTES> Written;
  for (const auto& Input : LayoutInputs(SecureBoot, Images)) {
    Write(Out / (Input.first + ".in"), VerifyInput(1 | DB, 0, List("image-sha256.esl"), {}, {}, Input.second));
  }
  for (const auto& Input : Inputs) {
    const fs::path Folder = Input.Folder == SIGNING ? Signing : Input.Folder == SECUREBOOT ? SecureBoot : Images;
    Written[Input.Name] = VerifyInput(static_cast<uint8_t>(Input.Flags | 1), Input.AuditMode, Input.Db, Input.Dbx,
                                      Input.Dbt, Input.Folder == MADE ? Input.Made : Read(Folder / Input.Image));
    Write(Out / (std::string(Input.Name) + ".in"), Written[Input.Name]);
  }
  // Faults during the request (flag bits 6 and 7 and their bytes): the Nth pool allocation (the
  // device path's text takes about ten; then the recorded digest's list and the records table),
  // the crypto service's Mth allocation, the records table's installation, in checks that
  // record, audit, time-stamp, catch and admit by digest.
  const uint8_t POOL_FAULT = 0x40, SERVICE_FAULT = 0x80;
  const struct {
    const char* Suffix;
    uint8_t Flag, Value;
  } Faults[] = {{"pool-1", POOL_FAULT, 1},           {"pool-2", POOL_FAULT, 2},
                {"pool-3", POOL_FAULT, 3},           {"pool-4", POOL_FAULT, 4},
                {"pool-6", POOL_FAULT, 6},           {"pool-9", POOL_FAULT, 9},
                {"pool-11", POOL_FAULT, 11},         {"pool-12", POOL_FAULT, 12},
                {"pool-13", POOL_FAULT, 13},         {"crypto-1", SERVICE_FAULT, 1},
                {"crypto-2", SERVICE_FAULT, 2},      {"crypto-4", SERVICE_FAULT, 4},
                {"table-once", SERVICE_FAULT, 0x10}, {"table-always", SERVICE_FAULT, 0x20}};
  for (const char* Base : {"timestamped", "sbsign-audit", "unsigned-digest-db", "unsigned-refused", "guid-entry-dbx"}) {
    for (const auto& Fault : Faults) {
      BYTES Input = Written.at(Base);
      Input[0] |= Fault.Flag;
      Input.insert(Input.begin() + 3, Fault.Value);
      Write(Out / (std::string(Base) + "-" + Fault.Suffix + ".in"), Input);
    }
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

// Start-up byte, services byte, u16-prefixed script, the image (policy_fuzz.cpp).
BYTES PolicyInput(uint8_t Start, uint8_t Services, std::initializer_list<BYTES> Script, const BYTES& Image) {
  const BYTES Steps = Cat(Script);
  BYTES Out{Start, Services};
  Le(Out, Steps.size(), 2);
  Out.insert(Out.end(), Steps.begin(), Steps.end());
  Out.insert(Out.end(), Image.begin(), Image.end());
  return Out;
}

void PolicyInputs(const fs::path& Images, const fs::path& Out) {
  fs::create_directories(Out);
  // Script steps (policy_fuzz.cpp): a request with its path kind and bits, the trigger, a
  // variable written, deleted or made unreadable, a service installed or removed, the policy's
  // and the measurement's answers, End-of-DXE, the trigger look-up's answer, a pool fault and
  // the disk-measurement setting.
  constexpr uint8_t FIXED = 0, REMOVABLE = 1, NETWORK = 2, FIRMWARE = 3, FIRMWARE_FILE = 4, NO_PATH = 5, NO_DEVICE = 6,
                    WHOLE_DISK = 7;
  constexpr uint8_t NO_BUFFER = 8, PATH_ONLY = 0x10, BOOT_POLICY = 0x20, HALF = 0x40;
  constexpr uint8_t SETUP = 0, SECURE_BOOT = 1, AUDIT_MODE = 2;
  constexpr uint8_t POLICY = 0, MEASUREMENT = 1, CONFIG = 2, TCG = 3, CRYPTO = 4, REMOVE = 8;
  auto R = [](uint8_t A) { return BYTES{0, A}; };
  const BYTES TRIGGER = {1}, END_OF_DXE = {8};
  auto Set = [](uint8_t Variable, uint8_t Attributes, const BYTES& Data) {
    return Cat({BYTES{2, Variable, Attributes, static_cast<uint8_t>(Data.size())}, Data});
  };
  auto Delete = [](uint8_t Variable) { return BYTES{3, Variable}; };
  auto ReadFault = [](uint8_t Variable, uint8_t Stage) { return BYTES{4, Variable, Stage}; };
  auto Service = [](uint8_t Which) { return BYTES{5, Which}; };
  auto Rule = [](uint8_t Status, uint8_t Decision, uint8_t Prefix) { return BYTES{6, Status, Decision, Prefix}; };
  auto Answers = [](uint8_t Disk, uint8_t Image) { return BYTES{7, Disk, Image}; };
  auto Lookup = [](uint8_t Answer) { return BYTES{9, Answer}; };
  auto Pool = [](uint8_t Nth) { return BYTES{10, Nth}; };
  auto Setting = [](uint8_t On) { return BYTES{11, On}; };
  // Start-up bits: arming (0-1), trigger before start, End-of-DXE, crypto service.
  constexpr uint8_t CREATE_EVENT_FAILS = 1, NOTIFY_FAILS = 2, LOOKUP_FAILS = 3, TRIGGER_FIRST = 4, EOD = 8,
                    WITH_CRYPTO = 0x10;
  constexpr uint8_t ALL = 0x0F;
  const BYTES App = Read(Images / "app64.efi"), Driver = Read(Images / "driver64.efi"),
              App32 = Read(Images / "app32.efi"), Te = Read(Images / "aligned64.te");
  const BYTES OneToNine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const struct {
    const char* Name;
    BYTES Input;
  } Inputs[] = {
      {"trigger-after-start", PolicyInput(EOD | WITH_CRYPTO, ALL,
                                          {R(FIXED), TRIGGER, R(FIXED), R(REMOVABLE), R(FIRMWARE), R(PATH_ONLY)}, App)},
      {"trigger-before-start",
       PolicyInput(TRIGGER_FIRST | EOD | WITH_CRYPTO, ALL, {R(FIXED), R(FIRMWARE), R(FIRMWARE_FILE), R(NO_PATH)}, App)},
      {"create-event-fails", PolicyInput(CREATE_EVENT_FAILS | EOD | WITH_CRYPTO, ALL,
                                         {R(FIXED), TRIGGER, R(FIRMWARE), R(FIXED), TRIGGER, R(REMOVABLE)}, App)},
      {"register-notify-fails",
       PolicyInput(NOTIFY_FAILS | TRIGGER_FIRST | EOD | WITH_CRYPTO, 0, {R(NETWORK), TRIGGER, R(REMOVABLE)}, App)},
      {"startup-lookup-fails", PolicyInput(LOOKUP_FAILS | TRIGGER_FIRST | EOD | WITH_CRYPTO, 0,
                                           {Lookup(1), R(FIXED), Lookup(0), R(FIXED), R(NO_DEVICE)}, App)},
      {"watch-lookup-not-found",
       PolicyInput(CREATE_EVENT_FAILS | EOD, 0, {Lookup(2), TRIGGER, R(FIXED), Lookup(0), R(FIXED)}, App)},
      {"secure-boot-off", PolicyInput(EOD | WITH_CRYPTO, 0,
                                      {Set(SECURE_BOOT, 0, {0}), TRIGGER, R(FIXED), R(REMOVABLE),
                                       Set(SECURE_BOOT, 0, {1}), TRIGGER, R(FIXED)},
                                      App)},
      {"secure-boot-off-not-volatile",
       PolicyInput(EOD | WITH_CRYPTO, 0,
                   {Set(SECURE_BOOT, 1, {0}), TRIGGER, R(FIXED), Set(SECURE_BOOT, 0, {0, 0}), TRIGGER, R(FIXED),
                    Set(SECURE_BOOT, 0, {}), TRIGGER, R(FIXED)},
                   App)},
      {"audit-mode", PolicyInput(EOD | WITH_CRYPTO, 0,
                                 {Set(AUDIT_MODE, 0, {1}), TRIGGER, R(FIXED), Set(AUDIT_MODE, 1, {1}), R(FIXED),
                                  Set(AUDIT_MODE, 0, {1, 1}), R(FIXED), Set(AUDIT_MODE, 0, {2}), R(FIXED),
                                  Set(AUDIT_MODE, 0, {1}), R(FIXED)},
                                 App)},
      // Audit mode that is not on (another value, not volatile, two bytes): the first request
      // is judged.
      {"audit-mode-other-value",
       PolicyInput(EOD | WITH_CRYPTO, 0, {Set(AUDIT_MODE, 0, {2}), TRIGGER, R(FIXED), R(REMOVABLE)}, App)},
      {"audit-mode-not-volatile", PolicyInput(EOD | WITH_CRYPTO, 0, {Set(AUDIT_MODE, 1, {1}), TRIGGER, R(FIXED)}, App)},
      {"audit-mode-two-bytes", PolicyInput(EOD | WITH_CRYPTO, 0, {Set(AUDIT_MODE, 0, {1, 0}), TRIGGER, R(FIXED)}, App)},
      {"secure-boot-off-after-enforcing",
       PolicyInput(EOD | WITH_CRYPTO, 0,
                   {Set(SECURE_BOOT, 0, {0}), TRIGGER, R(FIXED), Set(SECURE_BOOT, 0, {1}), TRIGGER, R(FIXED),
                    Set(SECURE_BOOT, 0, {0}), TRIGGER, R(FIXED), Set(AUDIT_MODE, 0, {1}), R(FIXED)},
                   App)},
      {"setup-variable", PolicyInput(EOD | WITH_CRYPTO, 0,
                                     {Set(SETUP, 1, {1, 1, 0, 1, 0, 0, 0}), TRIGGER, R(FIXED), Set(SETUP, 1, {1, 2}),
                                      TRIGGER, R(REMOVABLE), Set(SETUP, 1, OneToNine), TRIGGER, R(NETWORK)},
                                     App)},
      {"read-faults",
       PolicyInput(EOD | WITH_CRYPTO, 0,
                   {Set(SECURE_BOOT, 0, {0}), ReadFault(SECURE_BOOT, 2), TRIGGER, R(FIXED), Set(AUDIT_MODE, 0, {1}),
                    ReadFault(AUDIT_MODE, 3), R(FIXED), ReadFault(SETUP, 1), R(FIXED), ReadFault(SETUP, 0), R(FIXED)},
                   App)},
      {"policy-forbids",
       PolicyInput(EOD | WITH_CRYPTO, 1 << POLICY,
                   {Rule(0, 1, 1), R(FIXED), R(REMOVABLE), Rule(0, 1, 3), R(FIRMWARE), R(PATH_ONLY | REMOVABLE),
                    Rule(1, 1, 3), R(FIXED), Rule(0, 2, 3), R(REMOVABLE), R(NO_PATH)},
                   App)},
      {"measure-removable-tcg", PolicyInput(EOD | WITH_CRYPTO, 1 << MEASUREMENT | 1 << TCG,
                                            {R(REMOVABLE), Answers(1, 0), R(REMOVABLE), Answers(3, 1), R(REMOVABLE),
                                             R(FIXED), R(NETWORK), R(NO_PATH), R(WHOLE_DISK)},
                                            App)},
      {"measure-config-setting", PolicyInput(EOD | WITH_CRYPTO, 1 << MEASUREMENT | 1 << CONFIG,
                                             {Setting(1), R(REMOVABLE), R(FIXED), Setting(0), R(REMOVABLE),
                                              Service(CONFIG | REMOVE), R(REMOVABLE)},
                                             App)},
      {"measure-firmware-application",
       PolicyInput(WITH_CRYPTO, 1 << MEASUREMENT, {R(FIRMWARE), R(FIRMWARE_FILE), END_OF_DXE, R(FIRMWARE)}, App)},
      {"measure-firmware-driver",
       PolicyInput(EOD | WITH_CRYPTO, 1 << MEASUREMENT | 1 << TCG, {R(FIRMWARE), R(REMOVABLE), R(FIXED)}, Driver)},
      {"measure-pe32", PolicyInput(EOD | WITH_CRYPTO, 1 << MEASUREMENT | 1 << TCG,
                                   {R(REMOVABLE), R(FIRMWARE), TRIGGER, R(FIXED)}, App32)},
      {"measure-te",
       PolicyInput(EOD | WITH_CRYPTO, 1 << MEASUREMENT | 1 << TCG, {R(REMOVABLE), R(FIRMWARE), TRIGGER, R(FIXED)}, Te)},
      {"measure-half-image",
       PolicyInput(EOD | WITH_CRYPTO, 1 << MEASUREMENT, {R(HALF | REMOVABLE), R(HALF | FIRMWARE)}, App)},
      {"services-late", PolicyInput(EOD, 0,
                                    {R(FIXED), Service(POLICY), Service(MEASUREMENT), Service(TCG), R(REMOVABLE),
                                     Service(POLICY | REMOVE), R(REMOVABLE), Service(CRYPTO), TRIGGER, R(FIXED),
                                     Service(CRYPTO | REMOVE), TRIGGER, R(FIXED)},
                                    App)},
      {"before-end-of-dxe",
       PolicyInput(WITH_CRYPTO, ALL, {R(FIXED), R(FIRMWARE), TRIGGER, R(REMOVABLE), END_OF_DXE, R(FIXED)}, App)},
      {"pool-faults",
       PolicyInput(EOD | WITH_CRYPTO, ALL,
                   {Pool(1), TRIGGER, R(FIXED), Pool(0), R(FIXED), Pool(2), R(REMOVABLE), Pool(3), R(REMOVABLE)}, App)},
      // Pool running out in the measurement handler: the copy of the path, then the copy cut at
      // the disk.
      {"pool-faults-measurement", PolicyInput(EOD | WITH_CRYPTO, 1 << MEASUREMENT | 1 << TCG,
                                              {Pool(1), R(FIXED), Pool(2), R(FIXED), Pool(3), R(REMOVABLE), Pool(4),
                                               R(REMOVABLE), Pool(5), R(REMOVABLE)},
                                              App)},
      {"no-buffer-and-path-only",
       PolicyInput(
           EOD | WITH_CRYPTO, ALL,
           {TRIGGER, R(NO_BUFFER | FIXED), R(PATH_ONLY | FIXED), R(PATH_ONLY | NO_PATH), R(NO_BUFFER | NO_PATH)}, App)},
      {"boot-policy", PolicyInput(EOD | WITH_CRYPTO, ALL, {TRIGGER, R(BOOT_POLICY | REMOVABLE), R(BOOT_POLICY)}, App)},
      {"no-crypto", PolicyInput(EOD, 0, {TRIGGER, R(FIXED), Service(CRYPTO), R(FIXED), TRIGGER, R(FIXED)}, App)},
      {"watch-trigger-twice", PolicyInput(CREATE_EVENT_FAILS | EOD | WITH_CRYPTO, 0,
                                          {TRIGGER, R(FIXED), Set(SECURE_BOOT, 0, {0}), TRIGGER, R(FIXED)}, App)},
      {"delete-variables", PolicyInput(EOD | WITH_CRYPTO, 0,
                                       {Set(SECURE_BOOT, 0, {0}), TRIGGER, R(FIXED), Delete(SECURE_BOOT), TRIGGER,
                                        R(FIXED), Set(AUDIT_MODE, 0, {1}), R(FIXED), Delete(AUDIT_MODE), R(FIXED)},
                                       App)},
  };
  for (const auto& Input : Inputs) Write(Out / (std::string(Input.Name) + ".in"), Input.Input);
}

void SiglistInputs(const fs::path& Signing, const fs::path& Out) {
  fs::create_directories(Out);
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
  if (Argc != 5 && Argc != 6) {
    std::cerr << "usage: fuzz_seeds OUT SIGNING_FIXTURES_DIR SECUREBOOT_FIXTURES_DIR IMAGE_FIXTURES_DIR "
                 "[DEBIAN_FIXTURES_DIR]\n";
    return 2;
  }
  try {
    fs::path Out(Argv[1]);
    DevicePaths(Out / "devicepath");
    HobLists(Out / "hob");
    OriginInputs(Out / "origin");
    StartupInputs(Out / "startup");
    SiglistInputs(Argv[2], Out / "siglist");
    PolicyInputs(Argv[4], Out / "policy");
    PeInputs(Argv[3], Argv[4], Out / "pe");
    DatabaseInputs(Argv[2], Out / "database");
    VerifyInputs(Argv[2], Argv[3], Argv[4], Argc == 6 ? fs::path(Argv[5]) : fs::path(), Out / "verify");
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
