// The one door from host code into the driver library linked into this program: the only file
// outside driver/ that includes the driver's own headers (CMake gives no other host or tool
// file the driver's include folder). Through it host code reaches the linked driver's entry
// point, a snapshot of its module state (which a loaded .efi keeps inside its image), the
// library calls the tool makes outside a boot (device path text, certificate facts, named
// authorities, the Authenticode digest of a buffer), and the driver's names for what it reads
// and publishes (a variable, a configuration table, a vendor device path node).
// Failure: a library call before Seed throws std::logic_error; Seed itself never fails (a
// scratch arena whose pool allocation failed stays absent, and certificates then do not parse).
// Caller guarantees: the boot services handed to Seed outlive every later library call; one
// thread at a time (the library's module state is shared).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Uefi.h"
#include "host/dxe/Platform.h"

namespace host::linked {

// ---- The driver's entry point, for the loader ----
EFI_IMAGE_ENTRY_POINT EntryPoint();

// ---- Module state of the linked driver (never the .efi's) ----
struct MODULE_STATE {
  uint32_t TraceBase = 0;            // what start-up read from the trace hub HOB, 0 without one
  uint64_t TraceChannelAddress = 0;  // 0 while there is no trace handle
  bool ScratchArena = false;
  std::vector<uint32_t> HandlerOperations;  // operations mask of each registered handler, table order
};
MODULE_STATE ReadModuleState();

// The linked driver's name for one of its notify functions ("OnEndOfDxe"); null for any other
// function, a .efi's included.
const char* NotifyFunctionName(EFI_EVENT_NOTIFY Notify);

// ---- Library calls outside a boot ----
// Gives the library the platform's boot services and its scratch arena, each only where it has
// none (the linked driver's start-up sets both, a started .efi neither). Done once: later calls
// change nothing.
void Seed(EFI_BOOT_SERVICES* BootServices);

// The path as the driver's device path library writes it; "" when the library gives no text.
// Caller guarantees: the path holds every node up to its End Entire node.
std::string DevicePathText(const EFI_DEVICE_PATH_PROTOCOL* Path, bool Shortcuts);

// A certificate as the driver's X.509 parser reads it; Parsed is false when it refuses it.
struct CERTIFICATE_FACTS {
  bool Parsed = false;
  unsigned Version = 0;  // as encoded: 0 for v1, 2 for v3
  std::string Serial;    // upper-case hex, leading zeros removed
  std::string Subject, Issuer;
  std::string SubjectCn, IssuerCn;
  uint32_t NotBefore = 0, NotAfter = 0;
  std::string KeyAlgorithm;  // "rsaEncryption", "id-ecPublicKey" or the dotted OID
  uint64_t ModulusBits = 0;  // 0 when the key is not RSA or its modulus does not read
  bool HasKeyUsage = false;
  uint32_t KeyUsage = 0;
  bool HasBasicConstraints = false;
  bool IsCa = false;
  bool HasPathLength = false;
  uint32_t PathLength = 0;
  std::vector<uint8_t> Tbs;  // the TBSCertificate element the parser found, header included
};
CERTIFICATE_FACTS DescribeCertificate(std::span<const uint8_t> Der);

// The rows of the driver's named-authority table its search recognises in one signature list
// (the driver asks about the one list that holds a matching "db" entry), in table order.
std::vector<std::string> NamedAuthorities(std::span<const uint8_t> List);

// The driver's Authenticode digest (DIGEST_INDEX 0..3: SHA-1, SHA-256, SHA-384, SHA-512) of
// Image, after its PE/COFF header reader accepted it, hashing through the crypto service the
// platform holds; the image is read in place. Empty when the reader or the digest refuses it.
std::vector<uint8_t> ImageDigest(std::span<const uint8_t> Image, uint32_t Index);

// ---- The driver's names for what it reads and publishes ----
extern const EFI_GUID SECURE_BOOT_SETUP_VARIABLE_GUID;  // the "SecureBootSetup" variable
extern const uint8_t POLICY_DENY_ON_FAILURE;            // a policy byte of that variable
extern const EFI_GUID FIRMWARE_VENDOR_MEDIA_GUID;       // vendor media node of firmware files
extern const EFI_GUID SIGNER_STATISTICS_TABLE_GUID;

// The signer statistics table the driver published in Platform, absent when there is none.
struct SIGNER_STATISTICS {
  uint32_t Offset;  // of the accepting entry in the "db" data
  uint32_t Size;    // SignatureSize of that entry's list
};
std::optional<SIGNER_STATISTICS> PublishedSignerStatistics(const Platform& Platform);

}  // namespace host::linked
