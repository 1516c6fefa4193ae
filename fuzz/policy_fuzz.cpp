// libFuzzer target for the handlers around verification and the settings they read: a driver
// started afresh for every input, then a script of platform events from the input (trigger
// installations, "SecureBootSetup", "SecureBoot" and "AuditMode" written, deleted or made
// unreadable, the other drivers' services installed and removed and their answers changed, the
// trigger's look-up made to fail, pool made to run out, End-of-DXE) between image requests
// through both security protocols, so the platform-policy and measurement handlers, the
// trigger's notification and watch, and the settings and audit-mode reading meet them in any
// order.
// Input: byte 0 start-up (bits 0-1: 0 the trigger's notification armed, 1 its CreateEvent
// fails, 2 its RegisterProtocolNotify fails, 3 the trigger look-up at start-up answers
// EFI_DEVICE_ERROR; bit 2 a trigger installed before start; bit 3 End-of-DXE right after start;
// bit 4 the crypto service installed), byte 1 the services installed before start (bit 0
// platform policy, 1 measurement, 2 configuration database, 3 TCG), a u16 LE script length and
// the script, then the image (requests hand it over as an exact-size heap block). Script
// operations are a byte (modulo OPERATIONS) and their argument bytes (0 past the end):
//   0 request a       a: bits 0-2 path (PATH_KIND: a fixed-disk file, a file in a nested
//                     removable partition, the network, the firmware's load-file media alone
//                     and with a volume file node, none, an NVMe path no device lies on, a
//                     file on the removable disk itself), 3 no buffer, 4 through the path-only
//                     protocol, 5 BootPolicy, 6 only the first half of the image
//   1 trigger         the trigger installed on a new handle
//   2 set v a n d[n]  variable v % 3 (SecureBootSetup, SecureBoot, AuditMode), attributes
//                     ATTRIBUTES[a % 4], n % 10 data bytes
//   3 delete v        4 read fault v s (s % 4: none, size query, data read, both; EFI_DEVICE_ERROR)
//   5 service w       w % 5 (policy, measurement, configuration, TCG, crypto); bit 3 removes it
//   6 policy s d p    the policy rule: STATUSES[s % 4], decision d % 3 (allowed, forbidden, 7),
//                     prefix p % 4 (none, fixed disk, removable disk, every path)
//   7 measure d i     MeasureDisk's and MeasureImage's answers, STATUSES[d % 4] and [i % 4]
//   8 End-of-DXE      9 look-up f: the trigger's LocateProtocol answers normally, EFI_DEVICE_ERROR
//                     or EFI_NOT_FOUND (f % 3)
//   10 pool n         the n % 8th allocation from now fails (0: no fault)
//   11 config b       the configuration database's disk-measurement setting (b & 1)
// Checked against what the platform's recording services were asked and the variables as the
// script left them: no image that is not platform firmware is admitted before End-of-DXE, nor
// after it while Secure Boot enforces (no "db" is ever set, so nothing can be accepted), unless
// the settings have never been read, the last read of "SecureBoot" switched it off before any
// request was enforced, or this request read "AuditMode" switched on before that; a trigger
// installed and found is seen by the first request the policy lets through, and while the
// watch stands in for the notification a failing look-up refuses that request; an answer
// IMAGE_POLICY_FORBIDDEN with EFI_SUCCESS refuses, and the policy is asked with the request's
// path; every measurement names the request's buffer, size and subsystem and, for firmware,
// only an application, without its path, and an image admitted while the service is there is
// measured once, after its disk when the TCG protocol or the setting asks for that; a request
// reads the settings only while they have never been read; a measured disk is the request's
// path cut at a hard-drive node; the request's path is left as it was handed over; and a
// request after End-of-DXE leaves no pool behind but the tables it publishes and the handler
// table.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "DriverState.h"
#include "Guids.h"
#include "ImageAuthentication.h"
#include "OriginPlatform.h"
#include "PeImage.h"
#include "Protocol/CryptoService.h"
#include "Protocol/SecureBootTrigger.h"
#include "Protocol/Security.h"
#include "core/AuthHandlers.h"
#include "core/DriverEntry.h"
#include "host/crypto/OpenSslCryptoService.h"
#include "host/devices/BlockDevice.h"
#include "host/devices/LoadFileDevice.h"
#include "host/dxe/DevicePathBuilder.h"
#include "host/dxe/Platform.h"
#include "host/services/EmulatedConfigDatabase.h"
#include "host/services/EmulatedMeasurementService.h"
#include "host/services/EmulatedPlatformImagePolicy.h"
#include "host/services/EmulatedTcg.h"
#include "host/services/RecordedPath.h"
#include "host/services/ServiceInstallation.h"
#include "verify/NamedAuthority.h"
#include "verify/VerifySettings.h"

namespace {

using BYTES = std::vector<uint8_t>;
using host::DevicePathBuilder;

void Require(bool Condition) {
  if (!Condition) __builtin_trap();
}

constexpr uint8_t OPERATIONS = 12;
constexpr uint32_t ATTRIBUTES[] = {6, 7, 3, 0x27};
constexpr EFI_STATUS STATUSES[] = {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_ACCESS_DENIED, EFI_NOT_FOUND};
constexpr uint32_t DECISIONS[] = {IMAGE_POLICY_ALLOWED, IMAGE_POLICY_FORBIDDEN, 7};
constexpr EFI_GUID PARTITION_1 = {0x9A4C0E21, 0x5B7D, 0x4E36, {0x81, 0x2F, 0x6D, 0x0B, 0x3A, 0x94, 0xC5, 0x01}};
constexpr EFI_GUID PARTITION_5 = {0x9A4C0E21, 0x5B7D, 0x4E36, {0x81, 0x2F, 0x6D, 0x0B, 0x3A, 0x94, 0xC5, 0x05}};
const BYTES HARD_DRIVE(38, 0);

// The devices the requests name: a fixed disk, a removable disk with partition 1 and partition
// 5 nested in it (all with block I/O), a network card, the firmware's load-file device, and an
// NVMe path no device lies on.
DevicePathBuilder FixedDisk() { return originplatform::Sata(); }
DevicePathBuilder RemovableDisk() { return originplatform::Usb(); }
DevicePathBuilder PartitionOne() { return RemovableDisk().HardDrive(1, 2048, 0x100000, PARTITION_1); }
DevicePathBuilder PartitionFive() { return PartitionOne().HardDrive(5, 4096, 0x8000, PARTITION_5); }
DevicePathBuilder FirmwareMedia() { return DevicePathBuilder().Vendor(4, originplatform::FIRMWARE_VENDOR_MEDIA); }

enum PATH_KIND : uint8_t { FIXED, REMOVABLE, NETWORK, FIRMWARE, FIRMWARE_FILE, NO_PATH, NO_DEVICE, WHOLE_DISK };
std::optional<BYTES> PathOf(uint8_t Kind) {
  const std::u16string_view Loader = u"\\EFI\\BOOT\\BOOTX64.EFI";
  switch (Kind) {
    case FIXED:
      return FixedDisk().Node(4, 1, HARD_DRIVE).FilePath(Loader).Build();
    case REMOVABLE:
      return PartitionFive().FilePath(Loader).Build();
    case NETWORK:
      return originplatform::Mac().Build();
    case FIRMWARE:
      return FirmwareMedia().Build();
    case FIRMWARE_FILE:
      return FirmwareMedia().FvFile(originplatform::FILE).Build();
    case NO_PATH:
      return std::nullopt;
    case NO_DEVICE:
      return originplatform::Nvme().Node(4, 1, HARD_DRIVE).FilePath(Loader).Build();
    default:
      return RemovableDisk().FilePath(Loader).Build();
  }
}

// A variable as the script left it, and the read fault set on it.
struct VARIABLE {
  const char16_t* Name = nullptr;
  EFI_GUID Vendor{};
  bool Present = false;
  uint32_t Attributes = 0;
  BYTES Data;
  host::Platform::VariableReadStage Stage = host::Platform::VariableReadStage::SizeQuery;
  bool Faulted = false;
  // What a one-byte read of the variable (as the settings are read) gets, or nullopt.
  std::optional<uint8_t> OneByte(bool* BootServiceAndRuntime) const {
    if (Faulted && Stage != host::Platform::VariableReadStage::SizeQuery) return std::nullopt;
    if (!Present || Data.size() != 1) return std::nullopt;
    *BootServiceAndRuntime = Attributes == (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
    return Data[0];
  }
};

// The trigger's LocateProtocol as the script wants it answered; every other call goes through.
EFI_LOCATE_PROTOCOL RealLocateProtocol = nullptr;
EFI_STATUS TriggerLookup = EFI_SUCCESS;
EFI_STATUS EFIAPI LocateProtocolWithFault(EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  if (TriggerLookup != EFI_SUCCESS && Protocol != nullptr && *Protocol == SECURE_BOOT_TRIGGER_PROTOCOL_GUID) {
    host::Platform::Current()->RecordCall("LocateProtocol");
    return TriggerLookup;
  }
  return RealLocateProtocol(Protocol, Registration, Interface);
}

struct READER {
  const uint8_t* Data;
  size_t Size;
  uint8_t Next() {
    if (Size == 0) return 0;
    Size--;
    return *Data++;
  }
};

// The Subsystem field of a PE or TE image's header, or -1 when the bytes are neither.
int Subsystem(const uint8_t* Image, size_t Size) {
  if (Size >= 6 && Image[0] == 'V' && Image[1] == 'Z') return Image[5];
  if (Size < 0x40 || Image[0] != 'M' || Image[1] != 'Z') return -1;
  const uint32_t Nt = Image[0x3C] | Image[0x3D] << 8 | Image[0x3E] << 16 | static_cast<uint32_t>(Image[0x3F]) << 24;
  if (Nt > Size || Size - Nt < 94 || std::memcmp(Image + Nt, "PE\0\0", 4) != 0) return -1;
  return Image[Nt + 92] | Image[Nt + 93] << 8;
}

size_t Reads(const host::Platform& Platform, std::u16string_view Name) {
  return static_cast<size_t>(std::count(Platform.VariableReads().begin(), Platform.VariableReads().end(), Name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 4) return 0;
  const uint8_t Start = Data[0], Services = Data[1];
  const size_t ScriptSize = std::min<size_t>(Data[2] | Data[3] << 8, Size - 4);
  READER Script{Data + 4, ScriptSize};
  const size_t ImageSize = Size - 4 - ScriptSize;
  std::unique_ptr<uint8_t[]> Image(new uint8_t[ImageSize == 0 ? 1 : ImageSize]);
  std::memcpy(Image.get(), Data + 4 + ScriptSize, ImageSize);

  FreshDriverState();
  {
    host::Platform Platform;
    RealLocateProtocol = Platform.BootServices()->LocateProtocol;
    Platform.BootServices()->LocateProtocol = LocateProtocolWithFault;
    TriggerLookup = EFI_SUCCESS;

    host::BlockDevice Fixed(Platform, {FixedDisk().Build(), false, true, false});
    host::BlockDevice Removable(Platform, {RemovableDisk().Build(), true, true, false});
    host::BlockDevice One(Platform, {PartitionOne().Build(), true, true, false});
    host::BlockDevice Five(Platform, {PartitionFive().Build(), true, true, false});
    host::LoadFileDevice Firmware(Platform, FirmwareMedia().Build());
    host::EmulatedPlatformImagePolicy Policy(Platform, (Services & 1) != 0);
    host::EmulatedMeasurementService Measurement(Platform, (Services & 2) != 0);
    host::EmulatedConfigDatabase Config(Platform, (Services & 4) != 0);
    host::EmulatedTcg Tcg(Platform, (Services & 8) != 0);
    host::CryptoService Service(Platform.BootServices());
    host::ServiceInstallation Crypto(Platform, CRYPTO_SERVICE_PROTOCOL_GUID, Service.Protocol());
    if ((Start & 0x10) != 0) Crypto.Install();
    host::ServiceInstallation* Installations[] = {&Policy.Installation(), &Measurement.Installation(),
                                                  &Config.Installation(), &Tcg.Installation(), &Crypto};

    std::array<VARIABLE, 3> Variables;
    Variables[0].Name = u"SecureBootSetup";
    Variables[0].Vendor = SECURE_BOOT_SETUP_VARIABLE_GUID;
    Variables[1].Name = u"SecureBoot";
    Variables[1].Vendor = EFI_GLOBAL_VARIABLE;
    Variables[2].Name = u"AuditMode";
    Variables[2].Vendor = EFI_GLOBAL_VARIABLE;
    VARIABLE& SecureBoot = Variables[1];
    VARIABLE& AuditMode = Variables[2];

    // The start-up's second CreateEvent and RegisterProtocolNotify calls arm the trigger's
    // notification (the volume notification makes the first).
    const uint8_t Arming = Start & 3;
    if (Arming == 1) Platform.FailServiceCall("CreateEvent", 2, EFI_OUT_OF_RESOURCES);
    if (Arming == 2) Platform.FailServiceCall("RegisterProtocolNotify", 2, EFI_OUT_OF_RESOURCES);
    if (Arming == 3) TriggerLookup = EFI_DEVICE_ERROR;
    size_t Triggers = 0;
    if ((Start & 4) != 0) {
      EFI_HANDLE Handle = nullptr;
      Require(Platform.InstallProtocol(Handle, SECURE_BOOT_TRIGGER_PROTOCOL_GUID, nullptr) == EFI_SUCCESS);
      Triggers++;
    }
    Require(DriverEntry(Platform.CreateImageHandle(nullptr), Platform.SystemTable()) == EFI_SUCCESS);
    TriggerLookup = EFI_SUCCESS;
    Platform.ClearServiceFaults();
    auto* Security2 =
        static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(Platform.LocateProtocol(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
    auto* Security = static_cast<EFI_SECURITY_ARCH_PROTOCOL*>(Platform.LocateProtocol(EFI_SECURITY_ARCH_PROTOCOL_GUID));
    Require(Security2 != nullptr && Security != nullptr);
    bool EndOfDxe = false;
    if ((Start & 8) != 0) {
      Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
      EndOfDxe = true;
    }

    // The settings as the driver last read them, worked out from the variables at each read.
    bool SettingsRead = false, Enabled = true, Enforced = false, PoolFaults = false, DiskSetting = false;
    // The sequence number of the allocation the script made fail (0: none pending).
    size_t FailingAllocation = 0;
    size_t SecureBootReads = 0;
    auto FollowSettingsReads = [&] {
      const size_t Now = Reads(Platform, u"SecureBoot");
      if (Now == SecureBootReads) return;
      SecureBootReads = Now;
      SettingsRead = true;
      bool Volatile = false;
      const std::optional<uint8_t> Value = SecureBoot.OneByte(&Volatile);
      Enabled = Enforced || !Value || !Volatile || *Value != 0;
    };
    FollowSettingsReads();

    for (int Steps = 0; Script.Size != 0 && Steps < 64; Steps++) {
      const uint8_t Operation = Script.Next() % OPERATIONS;
      if (Operation == 0) {
        const uint8_t A = Script.Next();
        const uint8_t Kind = A & 7;
        const std::optional<BYTES> Path = PathOf(Kind);
        const BYTES Handed = Path.value_or(BYTES());
        BYTES PathCopy = Handed;
        const auto* DevicePath = Path ? reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(PathCopy.data()) : nullptr;
        const bool PathOnly = (A & 0x10) != 0;
        VOID* Buffer = (A & 8) != 0 || PathOnly ? nullptr : Image.get();
        const UINTN Length = Buffer == nullptr ? 0 : (A & 0x40) != 0 ? ImageSize / 2 : ImageSize;
        const bool Firmware = Kind == FIRMWARE || Kind == FIRMWARE_FILE;

        const size_t Mark = Platform.AllocationsMade();
        const size_t Queries = Policy.Queries().size(), Images = Measurement.Images().size(),
                     Disks = Measurement.Disks().size(), AuditReads = Reads(Platform, u"AuditMode");
        const bool TriggerFindable = Triggers != 0 && TriggerLookup == EFI_SUCCESS;
        const EFI_STATUS Status =
            PathOnly ? Security->FileAuthenticationState(Security, 0, DevicePath)
                     : Security2->FileAuthentication(Security2, DevicePath, Buffer, Length, (A & 0x20) != 0);
        // A request reads the settings only in place of the notification, before it has seen a
        // trigger.
        Require(!SettingsRead || Reads(Platform, u"SecureBoot") == SecureBootReads);
        FollowSettingsReads();

        // The policy: asked with the request's path; a forbidding answer refuses.
        bool PolicyLetThrough = true;
        for (size_t Index = Queries; Index < Policy.Queries().size(); Index++) {
          const host::POLICY_QUERY& Query = Policy.Queries()[Index];
          Require(!Query.Path.Null && Query.Path.Bytes == Handed);
          if (Query.Status == EFI_SUCCESS && Query.Decision == IMAGE_POLICY_FORBIDDEN) {
            Require(Status != EFI_SUCCESS);
            PolicyLetThrough = false;
          }
        }
        // Whether the allocation the script made fail was asked for by this request.
        const bool PoolRanOut = FailingAllocation > Mark && FailingAllocation <= Platform.AllocationsMade();
        // The measurements: this request's buffer, and its path or, for firmware, none, and only
        // an application's; an image admitted while the service is there is measured once. The
        // path goes missing only when the pool ran out for its copy, and so does the disk.
        const int ImageKind = Buffer != nullptr ? Subsystem(Image.get(), Length) : -1;
        for (size_t Index = Images; Index < Measurement.Images().size(); Index++) {
          const host::MEASURED_IMAGE& Measured = Measurement.Images()[Index];
          Require(Buffer != nullptr && Measured.ImageAddress == reinterpret_cast<uint64_t>(Buffer) &&
                  Measured.ImageSize == Length);
          Require(ImageKind < 0 || Measured.Subsystem == ImageKind);
          if (Firmware) {
            Require(Measured.Path.Null && Measured.Subsystem == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION);
          } else {
            Require(Measured.Path.Null == !Path.has_value() || (PoolRanOut && Measured.Path.Null));
            Require(Measured.Path.Null || Measured.Path.Bytes == Handed);
          }
        }
        if (Status == EFI_SUCCESS && Buffer != nullptr && Measurement.Installation().Installed() && ImageKind >= 0) {
          const bool Measured = !Firmware || ImageKind == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION;
          Require(Measurement.Images().size() - Images == (Measured ? 1u : 0u));
        }
        // With the TCG protocol there, or the setting on, the disk of a file on a disk is
        // measured first: the path cut at its first hard-drive node.
        const bool DiskWanted = Tcg.Installation().Installed() || (Config.Installation().Installed() && DiskSetting);
        if (Measurement.Images().size() != Images && DiskWanted && (Kind == FIXED || Kind == REMOVABLE) &&
            !PoolRanOut) {
          const BYTES Disk = (Kind == FIXED ? FixedDisk() : RemovableDisk()).Build();
          Require(Measurement.Disks().size() != Disks && Measurement.Disks()[Disks].Path.Bytes == Disk);
        }
        for (size_t Index = Disks; Index < Measurement.Disks().size(); Index++) {
          const host::MEASURED_DISK& Disk = Measurement.Disks()[Index];
          const size_t Cut = Disk.Path.Bytes.size() - 4;
          Require(
              !Firmware && Path && !Disk.Path.Null && Disk.Path.Bytes.size() >= 4 && Cut + 4 <= Handed.size() &&
              std::equal(Handed.begin(), Handed.begin() + static_cast<std::ptrdiff_t>(Cut), Disk.Path.Bytes.begin()) &&
              Handed[Cut] == 4 && Handed[Cut + 1] == 1 && Disk.Path.EndLength == 42);
        }
        Require(PathCopy == Handed);

        // Secure Boot: an image that is not firmware, handed over with its bytes.
        if (!PathOnly && Buffer != nullptr && !Firmware) {
          const bool AuditRead = Reads(Platform, u"AuditMode") != AuditReads;
          bool Volatile = false;
          const std::optional<uint8_t> Audit = AuditMode.OneByte(&Volatile);
          const bool AuditOn = Audit && Volatile && *Audit == 1;
          if (Status == EFI_SUCCESS) {
            Require(EndOfDxe);
            Require(!SettingsRead || (!Enabled && !Enforced) || (AuditRead && AuditOn && !Enforced));
          }
          if (AuditRead && !Enforced && !AuditOn && Enabled) Enforced = true;
          // While the watch stands in for the notification, a look-up that fails refuses.
          if (EndOfDxe && PolicyLetThrough && !PoolFaults && Arming != 0 && !SettingsRead &&
              TriggerLookup == EFI_DEVICE_ERROR) {
            Require(Status != EFI_SUCCESS);
          }
          // A trigger the look-up finds is seen by the first request that reaches its handler.
          if (EndOfDxe && PolicyLetThrough && TriggerFindable && !PoolFaults) Require(SettingsRead);
        }

        if (EndOfDxe) {
          const void* Records = Platform.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID);
          const void* Statistics = Platform.FindConfigurationTable(SIGNER_STATISTICS_TABLE_GUID);
          for (const auto& Live : Platform.LiveBuffersSince(Mark)) {
            Require(Live.Address == Records || Live.Address == Statistics ||
                    Live.Address == SecurityHandlerTable.Entries);
          }
        }
      } else if (Operation == 1) {
        EFI_HANDLE Handle = nullptr;
        Require(Platform.InstallProtocol(Handle, SECURE_BOOT_TRIGGER_PROTOCOL_GUID, nullptr) == EFI_SUCCESS);
        Triggers++;
        FollowSettingsReads();
        // An armed notification reads the settings at each installation the look-up would find.
        if (Arming == 0 && !PoolFaults) Require(SecureBootReads != 0);
      } else if (Operation == 2) {
        VARIABLE& Variable = Variables[Script.Next() % 3];
        const uint32_t Attributes = ATTRIBUTES[Script.Next() % 4];
        BYTES Bytes(Script.Next() % 10);
        for (uint8_t& Byte : Bytes) Byte = Script.Next();
        Platform.SetVariable(Variable.Name, Variable.Vendor, Attributes, Bytes);
        Variable.Present = true;
        Variable.Attributes = Attributes;
        Variable.Data = Bytes;
      } else if (Operation == 3) {
        VARIABLE& Variable = Variables[Script.Next() % 3];
        Platform.DeleteVariable(Variable.Name, Variable.Vendor);
        Variable.Present = false;
      } else if (Operation == 4) {
        VARIABLE& Variable = Variables[Script.Next() % 3];
        const uint8_t Stage = Script.Next() % 4;
        if (Stage == 0) {
          // Faults are cleared all at once.
          Platform.ClearVariableFaults();
          for (VARIABLE& Each : Variables) Each.Faulted = false;
        } else {
          Variable.Stage = static_cast<host::Platform::VariableReadStage>(Stage - 1);
          Variable.Faulted = true;
          Platform.FailVariableRead(Variable.Name, Variable.Vendor, EFI_DEVICE_ERROR, Variable.Stage);
        }
      } else if (Operation == 5) {
        const uint8_t W = Script.Next();
        host::ServiceInstallation& Installation = *Installations[(W & 7) % 5];
        if ((W & 8) != 0) {
          Installation.Uninstall();
        } else {
          Installation.Install();
        }
      } else if (Operation == 6) {
        host::POLICY_RULE Rule;
        Rule.Status = STATUSES[Script.Next() % 4];
        Rule.Decision = DECISIONS[Script.Next() % 3];
        const uint8_t Prefix = Script.Next() % 4;
        if (Prefix == 1) Rule.ForbiddenPrefixes.push_back(FixedDisk().Build());
        if (Prefix == 2) Rule.ForbiddenPrefixes.push_back(RemovableDisk().Build());
        if (Prefix == 3) Rule.ForbiddenPrefixes.push_back(DevicePathBuilder().Build());
        Policy.SetRule(Rule);
      } else if (Operation == 7) {
        Measurement.SetDefaultDiskAnswer(STATUSES[Script.Next() % 4]);
        Measurement.SetImageAnswer(STATUSES[Script.Next() % 4]);
      } else if (Operation == 8) {
        Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
        EndOfDxe = true;
      } else if (Operation == 9) {
        const uint8_t F = Script.Next() % 3;
        TriggerLookup = F == 0 ? EFI_SUCCESS : F == 1 ? EFI_DEVICE_ERROR : EFI_NOT_FOUND;
      } else if (Operation == 10) {
        const uint8_t N = Script.Next() % 8;
        if (N == 0) {
          Platform.ClearAllocationFaults();
          FailingAllocation = 0;
        } else {
          Platform.FailAllocation(N);
          FailingAllocation = Platform.AllocationsMade() + N;
          PoolFaults = true;
        }
      } else {
        DiskSetting = (Script.Next() & 1) != 0;
        Config.SetBoolean(CONFIG_TOKEN_MEASURE_DISK, DiskSetting);
      }
    }
    Require(Platform.FreeErrors() == 0);
    TriggerLookup = EFI_SUCCESS;
    RealLocateProtocol = nullptr;
  }
  return 0;
}

#ifdef IMAGEAUTH_FUZZ_STANDALONE
#include "FuzzMain.h"
#endif
