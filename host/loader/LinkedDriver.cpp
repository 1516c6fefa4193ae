// Implementation notes
// - Every call forwards to the driver library; nothing here decides what the driver decides.
// - Module state is read, never written, except by Seed (boot services and scratch arena, only
//   where the library has none) and by ImageDigest (the verification state's image fields, as
//   the verification handler sets them before it hashes).
// - Certificate facts and named authorities reset the scratch arena before and after, so no
//   parse result outlives a call.
#include "host/loader/LinkedDriver.h"

#include <algorithm>
#include <stdexcept>

#include "core/AuthHandlers.h"
#include "core/Deferral.h"
#include "core/DriverEntry.h"
#include "core/Globals.h"
#include "lib/DevicePathText.h"
#include "origin/ImageOrigin.h"
#include "origin/VolumeTracking.h"
#include "parse/NameText.h"
#include "parse/PeCoffReader.h"
#include "parse/ScratchArena.h"
#include "parse/X509.h"
#include "trace/TraceHandle.h"
#include "verify/ImageDigest.h"
#include "verify/NamedAuthority.h"
#include "verify/TriggerWatch.h"
#include "verify/VerifySettings.h"
#include "verify/VerifyState.h"

namespace host::linked {

const EFI_GUID SECURE_BOOT_SETUP_VARIABLE_GUID = ::SECURE_BOOT_SETUP_VARIABLE_GUID;
const uint8_t POLICY_DENY_ON_FAILURE = ::POLICY_DENY_ON_FAILURE;
const EFI_GUID FIRMWARE_VENDOR_MEDIA_GUID = ::FIRMWARE_VENDOR_MEDIA_GUID;
const EFI_GUID SIGNER_STATISTICS_TABLE_GUID = ::SIGNER_STATISTICS_TABLE_GUID;

namespace {

bool gSeeded = false;

void RequireSeed() {
  if (!gSeeded) throw std::logic_error("the linked driver library was asked before it was given boot services");
}

struct NOTIFY_NAME {
  EFI_EVENT_NOTIFY Notify;
  const char* Name;
};
const NOTIFY_NAME NOTIFY_NAMES[] = {
    {LoadVerificationSettings, "LoadVerificationSettings"},
    {OnEndOfDxe, "OnEndOfDxe"},
    {OnSmmReadyToLock, "OnSmmReadyToLock"},
    {OnVolumeInstalled, "OnVolumeInstalled"},
    {OnReadyToBoot, "OnReadyToBoot"},
};

std::string OidText(const OID_ARCS& Oid) {
  static const struct {
    std::vector<uint32_t> Arcs;
    const char* Name;
  } KNOWN[] = {
      {{1, 2, 840, 113549, 1, 1, 1}, "rsaEncryption"},
      {{1, 2, 840, 10045, 2, 1}, "id-ecPublicKey"},
      {{1, 2, 840, 113549, 1, 1, 11}, "sha256WithRSAEncryption"},
  };
  for (const auto& Row : KNOWN) {
    if (Row.Arcs.size() == Oid.Count && std::equal(Row.Arcs.begin(), Row.Arcs.end(), Oid.Arcs)) return Row.Name;
  }
  std::string Text;
  for (uint64_t Index = 0; Index < Oid.Count; Index++) Text += (Index ? "." : "") + std::to_string(Oid.Arcs[Index]);
  return Text;
}

std::string NameLine(const CERT_NAME& Name) {
  char Buffer[1024];
  FormatName(&Name, Buffer, sizeof(Buffer));
  return Buffer;
}

std::string FirstCn(const CERT_NAME& Name) {
  for (uint64_t Index = 0; Index < Name.Count; Index++) {
    if (Name.Entries[Index].Code == NAME_ATTRIBUTE_COMMON_NAME) return Name.Entries[Index].Text;
  }
  return "";
}

bool IsRsa(const OID_ARCS& Oid) { return OidText(Oid) == "rsaEncryption"; }

EFI_STATUS EFIAPI ReadHandleImage(VOID* ReadHandle, UINT64 FileOffset, UINT64* ReadSize, VOID* Buffer) {
  return ReadVerifyImage(ReadHandle, FileOffset, ReadSize, Buffer);
}

}  // namespace

EFI_IMAGE_ENTRY_POINT EntryPoint() { return DriverEntry; }

MODULE_STATE ReadModuleState() {
  MODULE_STATE State;
  State.TraceBase = gTraceBase;
  State.TraceChannelAddress = TraceHandle != nullptr ? reinterpret_cast<uint64_t>(TraceHandle->ChannelAddress) : 0;
  State.ScratchArena = ScratchArena != nullptr;
  for (UINT32 Index = 0; Index < SecurityHandlerTable.HandlerCount; Index++) {
    State.HandlerOperations.push_back(SecurityHandlerTable.Entries[Index].Operations);
  }
  return State;
}

const char* NotifyFunctionName(EFI_EVENT_NOTIFY Notify) {
  for (const NOTIFY_NAME& Row : NOTIFY_NAMES) {
    if (Row.Notify == Notify) return Row.Name;
  }
  return nullptr;
}

void Seed(EFI_BOOT_SERVICES* BootServices) {
  if (gSeeded) return;
  gSeeded = true;
  if (gBootServices == nullptr) gBootServices = BootServices;
  if (ScratchArena == nullptr) CreateScratchArena();
}

std::string DevicePathText(const EFI_DEVICE_PATH_PROTOCOL* Path, bool Shortcuts) {
  RequireSeed();
  CHAR16* Text = ::DevicePathToText(Path, Shortcuts ? TRUE : FALSE);
  std::string Result;
  for (const CHAR16* C = Text; C != nullptr && *C != 0; C++) Result += *C < 0x80 ? static_cast<char>(*C) : '?';
  if (Text != nullptr) gBootServices->FreePool(Text);
  return Result;
}

CERTIFICATE_FACTS DescribeCertificate(std::span<const uint8_t> Der) {
  RequireSeed();
  CERTIFICATE_FACTS Facts;
  ArenaReset();
  const PARSED_CERTIFICATE* Certificate = ParseCertificate(Der.data(), Der.size());
  if (Certificate != nullptr) {
    Facts.Parsed = true;
    Facts.Version = Certificate->Version;
    static const char DIGITS[] = "0123456789ABCDEF";
    for (uint64_t Index = 0; Index < Certificate->SerialNumberLength; Index++) {
      Facts.Serial += DIGITS[Certificate->SerialNumber[Index] >> 4];
      Facts.Serial += DIGITS[Certificate->SerialNumber[Index] & 15];
    }
    if (Facts.Serial.empty()) Facts.Serial = "00";
    Facts.Subject = NameLine(Certificate->Subject);
    Facts.Issuer = NameLine(Certificate->Issuer);
    Facts.SubjectCn = FirstCn(Certificate->Subject);
    Facts.IssuerCn = FirstCn(Certificate->Issuer);
    Facts.NotBefore = Certificate->NotBefore;
    Facts.NotAfter = Certificate->NotAfter;
    Facts.KeyAlgorithm = OidText(Certificate->PublicKeyAlgorithm);
    const UINT8* Modulus = nullptr;
    UINT64 ModulusLength = 0;
    if (IsRsa(Certificate->PublicKeyAlgorithm) && GetRsaModulus(Certificate, &Modulus, &ModulusLength) == 0 &&
        ModulusLength != 0) {
      // Bits of the magnitude: whole octets after the first, and the first octet's used bits.
      unsigned Top = Modulus[0];
      unsigned TopBits = 0;
      while (Top != 0) {
        TopBits++;
        Top >>= 1;
      }
      Facts.ModulusBits = (ModulusLength - 1) * 8 + TopBits;
    }
    Facts.HasKeyUsage = (Certificate->ExtensionFlags & CERT_EXTENSION_KEY_USAGE) != 0;
    Facts.KeyUsage = Certificate->KeyUsage;
    Facts.HasBasicConstraints = (Certificate->ExtensionFlags & CERT_EXTENSION_BASIC_CONSTRAINTS) != 0;
    Facts.IsCa = Certificate->IsCa != 0;
    Facts.HasPathLength = (Certificate->ExtensionFlags & CERT_EXTENSION_PATH_LENGTH) != 0;
    Facts.PathLength = Certificate->PathLength;
    Facts.Tbs.assign(Certificate->Tbs, Certificate->Tbs + Certificate->TbsLength);
  }
  ArenaReset();
  return Facts;
}

std::vector<std::string> NamedAuthorities(std::span<const uint8_t> List) {
  RequireSeed();
  std::vector<std::string> Names;
  for (const NAMED_AUTHORITY* Row = NamedAuthorityTable; Row->Name != nullptr; Row++) {
    if (FindNamedAuthority(Row, List.data(), List.size()) == EFI_SUCCESS) Names.emplace_back(Row->Name);
  }
  return Names;
}

std::vector<uint8_t> ImageDigest(std::span<const uint8_t> Image, uint32_t Index) {
  RequireSeed();
  const uint8_t* Buffer = Image.data();
  VERIFY_IMAGE_STATE& State = VerifyImageState;
  State.ImageBuffer = Buffer;
  State.ImageBufferSize = Image.size();
  IMAGE_HEADER_CONTEXT Context{};
  Context.ReadFile = ReadHandleImage;
  Context.ReadHandle = const_cast<uint8_t*>(Buffer);
  if (EFI_ERROR(ReadImageInfo(&Context)) || Context.IsTerse != 0) return {};
  State.PeHeaderOffset = Context.HeaderOffset;
  State.PeHeader = Buffer + Context.HeaderOffset;
  if (!ComputeImageDigest(Index)) return {};
  return std::vector<uint8_t>(State.Digest, State.Digest + State.DigestSize);
}

std::optional<SIGNER_STATISTICS> PublishedSignerStatistics(const Platform& Platform) {
  const auto* Table =
      static_cast<const SIGNER_STATISTICS_TABLE*>(Platform.FindConfigurationTable(::SIGNER_STATISTICS_TABLE_GUID));
  if (Table == nullptr) return std::nullopt;
  return SIGNER_STATISTICS{Table->StatisticsOffset, Table->StatisticsSize};
}

}  // namespace host::linked
