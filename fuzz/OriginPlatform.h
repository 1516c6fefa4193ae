// The fixed platform of the origin target and the paths its seeds are made of: a region list
// naming one trusted and one untrusted volume and one trusted and one untrusted address range,
// firmware volumes judged by name, by address, through a parent and through an extracted-volume
// HOB, PCI controllers with and without an embedded ROM (and one whose Attributes fails),
// block devices (fixed, removable, second-generation only) and two load-file devices; volumes
// whose headers are implausible (no signature, HeaderLength below the fixed header, FvLength
// below HeaderLength, a volume that would end past the address space), each named by an
// extracted-volume HOB for the trusted volume; and a chain of CHAIN_LENGTH volumes without the
// volume protocol, each the parent of the next, the first a child of the trusted volume. Every
// volume holds IMAGE as the PE32 section of FILE; the embedded ROM holds it at ROM_IMAGE_FIRST.
// Input of the target: byte 0 = K, bytes 1..K = the device path of one more volume installed
// after start-up, byte K+1 = flags (bits 0-1: that volume's parent, 0 none, 1 the trusted volume,
// 2 the untrusted one, 3 the chain's last volume, or with bit 4 the one before it; bit 2:
// BootPolicy; bit 3: the image presented differs from IMAGE in its last byte), the rest = the
// image's device path.
#pragma once

#include <cstdint>
#include <vector>

#include "host/dxe/DevicePathBuilder.h"

namespace originplatform {

using BYTES = std::vector<uint8_t>;

inline EFI_GUID Name(uint32_t N) { return EFI_GUID{0xE0000000u | N, 0x4321, 0x8765, {8, 7, 6, 5, 4, 3, 2, 1}}; }
inline const EFI_GUID TRUSTED = Name(1), UNTRUSTED = Name(2), CHILD = Name(10), EXTRACTED = Name(11),
                      UNTRUSTED_CHILD = Name(12), FILE = Name(50);
inline const EFI_GUID FIRMWARE_VENDOR_MEDIA = {
    0x5023B95C, 0xDB26, 0x429B, {0xA6, 0x48, 0xBD, 0x47, 0x66, 0x4C, 0x80, 0x12}};
inline const EFI_GUID OTHER_VENDOR = Name(60);
constexpr uint64_t TRUSTED_BASE = 0xFF000000, UNTRUSTED_BASE = 0xFE000000, RANGE = 0x100000;
constexpr uint64_t PCI_EMBEDDED_ROM = 0x4000;
// Judging a volume whose parent is the chain's last volume puts CHAIN_LENGTH + 1 volumes under
// judgement at once; the one before it, CHAIN_LENGTH.
constexpr size_t CHAIN_LENGTH = 16;
inline EFI_GUID ChainName(size_t Index) { return Name(100 + static_cast<uint32_t>(Index)); }
constexpr uint8_t PARENT_CHAIN = 3, CHAIN_SHORTER = 0x10;
// The image bytes the sources serve, and where the embedded ROM (ROM_SIZE bytes) holds them.
constexpr size_t IMAGE_SIZE = 64, ROM_IMAGE_FIRST = 32, ROM_SIZE = 128;
inline BYTES Image() {
  BYTES Bytes(IMAGE_SIZE, 0);
  Bytes[0] = 'M';
  Bytes[1] = 'Z';
  return Bytes;
}

inline host::DevicePathBuilder PciRoot() {
  const uint8_t Acpi[] = {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0};
  return host::DevicePathBuilder().Node(2, 1, Acpi);
}
inline host::DevicePathBuilder PciPath(uint8_t Device, uint8_t Function) { return PciRoot().Pci(Function, Device); }
inline host::DevicePathBuilder MemMap(uint64_t Start) {
  return host::DevicePathBuilder().MemoryMapped(11, Start, Start + 0xFFF);
}
inline host::DevicePathBuilder Sata() {
  const uint8_t Port[] = {0, 0, 0xFF, 0xFF, 0, 0};
  return PciPath(0x1F, 2).Node(3, 0x12, Port);
}
inline host::DevicePathBuilder Usb() {
  const uint8_t Port[] = {3, 0};
  return PciPath(0x14, 0).Node(3, 5, Port);
}
inline host::DevicePathBuilder Nvme() {
  const uint8_t Namespace[] = {1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  return PciPath(0x1D, 1).Node(3, 0x17, Namespace);
}
inline host::DevicePathBuilder Mac() {
  BYTES Body = {0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E};
  Body.resize(32, 0);
  Body.push_back(1);
  return PciPath(0x1C, 3).Node(3, 11, Body);
}
// The offset node naming where the embedded ROM holds IMAGE.
inline host::DevicePathBuilder Offset() {
  const uint8_t Range[] = {0, 0, 0, 0, ROM_IMAGE_FIRST, 0, 0, 0, 0, 0, 0, 0, ROM_IMAGE_FIRST + IMAGE_SIZE - 1, 0, 0, 0,
                           0, 0, 0, 0};
  return host::DevicePathBuilder().Node(4, 8, Range);
}

// One input: the extra volume's path, its flags, the image path.
inline BYTES Input(const BYTES& VolumePath, uint8_t Flags, const BYTES& ImagePath) {
  BYTES Out{static_cast<uint8_t>(VolumePath.size())};
  Out.insert(Out.end(), VolumePath.begin(), VolumePath.end());
  Out.push_back(Flags);
  Out.insert(Out.end(), ImagePath.begin(), ImagePath.end());
  return Out;
}

}  // namespace originplatform
