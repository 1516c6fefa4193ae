// One Secure Boot request with one fault injected, for every fault the request can meet: each
// pool allocation it makes refused in turn, each configuration table installation refused, each
// variable it reads failing (at its size query and at its data read), and each call it makes of
// the lookup services (LocateDevicePath, HandleProtocol, OpenProtocol, LocateProtocol,
// LocateHandle, LocateHandleBuffer) failing, through wrappers put into the boot services table. Four requests, on a
// fixed disk after End-of-DXE with the OpenSSL crypto service: a signed image refused by "dbx", an unsigned image whose
// digest "db" lists, a signed image "db" accepts, and an image in audit mode. Whatever fails, the boot ends normally,
// leaves no pool behind but the tables the driver publishes, and never admits an image that the fault-free request
// refuses. The same four boots with each call start-up arms its notifications with failing in turn (the trigger's,
// installed before and after start-up). Then "dbx" failing with each error status but EFI_NOT_FOUND refuses an image
// "db" accepts. Every boot runs in a child process of its own (one start per process).
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Guids.h"
#include "ImageAuthentication.h"
#include "Protocol/SecureBootTrigger.h"
#include "Protocol/Security.h"
#include "host/crypto/OpenSslCryptoService.h"
#include "host/devices/BlockDevice.h"
#include "host/dxe/DevicePathBuilder.h"
#include "integration/Scenario.h"
#include "support/ChildProcess.h"
#include "verify/NamedAuthority.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes SigningFixture(const std::string& Name) {
  return host::ReadFileBytes(host::BuiltFilePath("fixtures/signing/" + Name));
}

Bytes HexFixture(const std::string& Name) {
  const Bytes Text = SigningFixture(Name);
  Bytes Out;
  auto Nibble = [](uint8_t C) { return C <= '9' ? C - '0' : (C | 0x20) - 'a' + 10; };
  for (size_t I = 0; I + 1 < Text.size() && Text[I] != '\n'; I += 2) {
    Out.push_back(static_cast<uint8_t>(Nibble(Text[I]) << 4 | Nibble(Text[I + 1])));
  }
  return Out;
}

// One EFI_SIGNATURE_LIST of Type with one entry, owner all zero.
Bytes OneEntryList(const EFI_GUID& Type, const Bytes& Data) {
  const uint32_t EntrySize = static_cast<uint32_t>(16 + Data.size());
  const uint32_t ListSize = 28 + EntrySize;
  Bytes Out(28 + 16, 0);
  std::memcpy(Out.data(), &Type, 16);
  std::memcpy(Out.data() + 16, &ListSize, 4);
  std::memcpy(Out.data() + 24, &EntrySize, 4);
  Out.insert(Out.end(), Data.begin(), Data.end());
  return Out;
}

// The lookup services a request may call, each wrapped so that its Nth call can fail.
struct SERVICE_FAULT {
  const char* Name = nullptr;
  size_t Nth = 0, Seen = 0;
  EFI_STATUS Status = EFI_NOT_FOUND;
};
SERVICE_FAULT ServiceFault;
EFI_BOOT_SERVICES Original;

bool Hit(const char* Name) {
  return ServiceFault.Name != nullptr && std::strcmp(Name, ServiceFault.Name) == 0 &&
         ++ServiceFault.Seen == ServiceFault.Nth;
}

EFI_STATUS EFIAPI FaultyLocateDevicePath(EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** Path, EFI_HANDLE* Device) {
  return Hit("LocateDevicePath") ? ServiceFault.Status : Original.LocateDevicePath(Protocol, Path, Device);
}
EFI_STATUS EFIAPI FaultyHandleProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface) {
  return Hit("HandleProtocol") ? ServiceFault.Status : Original.HandleProtocol(Handle, Protocol, Interface);
}
EFI_STATUS EFIAPI FaultyOpenProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface, EFI_HANDLE Agent,
                                     EFI_HANDLE Controller, UINT32 Attributes) {
  return Hit("OpenProtocol") ? ServiceFault.Status
                             : Original.OpenProtocol(Handle, Protocol, Interface, Agent, Controller, Attributes);
}
EFI_STATUS EFIAPI FaultyLocateProtocol(EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  return Hit("LocateProtocol") ? ServiceFault.Status : Original.LocateProtocol(Protocol, Registration, Interface);
}
EFI_STATUS EFIAPI FaultyLocateHandle(EFI_LOCATE_SEARCH_TYPE Type, EFI_GUID* Protocol, VOID* Key, UINTN* Size,
                                     EFI_HANDLE* Buffer) {
  return Hit("LocateHandle") ? ServiceFault.Status : Original.LocateHandle(Type, Protocol, Key, Size, Buffer);
}
EFI_STATUS EFIAPI FaultyLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, EFI_GUID* Protocol, VOID* Key, UINTN* Count,
                                           EFI_HANDLE** Buffer) {
  return Hit("LocateHandleBuffer") ? ServiceFault.Status
                                   : Original.LocateHandleBuffer(Type, Protocol, Key, Count, Buffer);
}

const char* const LOOKUP_SERVICES[] = {"LocateDevicePath", "HandleProtocol", "OpenProtocol",
                                       "LocateProtocol",   "LocateHandle",   "LocateHandleBuffer"};
constexpr size_t LOOKUP_SERVICE_COUNT = sizeof(LOOKUP_SERVICES) / sizeof(LOOKUP_SERVICES[0]);

void WrapLookupServices(EFI_BOOT_SERVICES& Services) {
  if (Services.LocateProtocol == FaultyLocateProtocol) return;  // wrapped already
  Original = Services;
  Services.LocateDevicePath = FaultyLocateDevicePath;
  Services.HandleProtocol = FaultyHandleProtocol;
  Services.OpenProtocol = FaultyOpenProtocol;
  Services.LocateProtocol = FaultyLocateProtocol;
  Services.LocateHandle = FaultyLocateHandle;
  Services.LocateHandleBuffer = FaultyLocateHandleBuffer;
}

bool Refusal(EFI_STATUS Status) { return Status == EFI_ACCESS_DENIED || Status == EFI_SECURITY_VIOLATION; }

struct CASE {
  const char* Name;
  const char* Image;
  bool DbCertificate;  // "db": the signing root
  bool DbDigest;       // "db": the image's SHA-256 digest
  bool DbxDigest;      // "dbx": the image's SHA-256 digest
  bool DbxOther;       // "dbx": a digest of another image
  bool Audit;
  bool Admitted;  // the fault-free answer
};
const CASE CASES[] = {
    {"signed image refused by dbx", "sbsign-sha256.efi", true, false, true, false, false, false},
    {"unsigned image with its digest in db", "image.efi", false, true, false, false, false, true},
    {"signed image accepted by db", "sbsign-sha256.efi", true, false, false, true, false, true},
    {"signed image in audit mode", "sbsign-sha256.efi", false, false, true, false, true, true},
};

// What the fault-free request did, handed from its child to the parent.
struct TRACE {
  EFI_STATUS Status;
  size_t Allocations;
  size_t TableInstalls;
  size_t Reads;
  char16_t ReadNames[32][16];
  size_t LookupCalls[LOOKUP_SERVICE_COUNT];
  size_t StartupCalls[2];  // CreateEvent and RegisterProtocolNotify during start-up
  size_t StartupLocateProtocol;
};

// The services start-up arms its notifications with (the trigger's among them).
const char* const ARMING_SERVICES[] = {"CreateEvent", "RegisterProtocolNotify"};
constexpr size_t ARMING_SERVICE_COUNT = 2;

class FaultSweep : public Scenario {
 protected:
  enum class FAULT { None, Allocation, ConfigurationTable, VariableRead, Service, StartupService, StartupLookup };
  struct INJECTION {
    FAULT Kind = FAULT::None;
    size_t Nth = 0;
    std::u16string Variable;
    EFI_GUID Vendor{};
    EFI_STATUS Status = EFI_DEVICE_ERROR;
    host::Platform::VariableReadStage Stage = host::Platform::VariableReadStage::Both;
    const char* Service = nullptr;
    bool TriggerFirst = false;  // the trigger is installed before the driver starts
    // With a request fault: start-up's call of this arming service fails as well.
    const char* StartupService = nullptr;
    size_t StartupNth = 0;
  };

  // A whole boot and one request under Fault; false when something that must hold did not.
  // The fault-free boot reports what it did through Trace.
  bool Boot(const CASE& Case, const INJECTION& Fault, EFI_STATUS* Answer, TRACE* Trace = nullptr) {
    if (Case.DbCertificate || Case.DbDigest) {
      Platform.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27,
                           Case.DbCertificate ? OneEntryList(EFI_CERT_X509_GUID, SigningFixture("root.der"))
                                              : OneEntryList(EFI_CERT_SHA256_GUID, HexFixture("image.sha256.hex")));
    }
    if (Case.DbxDigest || Case.DbxOther) {
      Bytes Digest = HexFixture("image.sha256.hex");
      if (Case.DbxOther) Digest[0] ^= 0xFF;
      Platform.SetVariable(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, OneEntryList(EFI_CERT_SHA256_GUID, Digest));
    }
    if (Case.Audit) Platform.SetVariable(u"AuditMode", EFI_GLOBAL_VARIABLE, 6, {1});
    new host::BlockDevice(Platform, {host::DevicePathBuilder().Pci(0, 0x17).Build(), false, true, false});
    auto* Crypto = host::InstallCryptoService(Platform).release();  // lives until the child ends
    (void)Crypto;
    auto* Trigger = new uint64_t(0);
    EFI_HANDLE TriggerHandle = nullptr;
    if (Fault.TriggerFirst &&
        Platform.InstallProtocol(TriggerHandle, SECURE_BOOT_TRIGGER_PROTOCOL_GUID, Trigger) != EFI_SUCCESS) {
      return false;
    }
    size_t Arming[ARMING_SERVICE_COUNT];
    for (size_t I = 0; I < ARMING_SERVICE_COUNT; I++) Arming[I] = Platform.CallCount(ARMING_SERVICES[I]);
    const size_t StartupLocates = Platform.CallCount("LocateProtocol");
    if (Fault.Kind == FAULT::StartupService) Platform.FailServiceCall(Fault.Service, Fault.Nth, Fault.Status);
    if (Fault.StartupService != nullptr)
      Platform.FailServiceCall(Fault.StartupService, Fault.StartupNth, EFI_OUT_OF_RESOURCES);
    if (Fault.Kind == FAULT::StartupLookup) {
      WrapLookupServices(*Platform.BootServices());
      ServiceFault = SERVICE_FAULT{"LocateProtocol", Fault.Nth, 0, Fault.Status};
    }
    if (StartDriver() != EFI_SUCCESS) return false;
    Platform.ClearServiceFaults();
    ServiceFault = SERVICE_FAULT{};
    if (Trace != nullptr) {
      for (size_t I = 0; I < ARMING_SERVICE_COUNT; I++)
        Trace->StartupCalls[I] = Platform.CallCount(ARMING_SERVICES[I]) - Arming[I];
      Trace->StartupLocateProtocol = Platform.CallCount("LocateProtocol") - StartupLocates;
    }
    if (!Fault.TriggerFirst &&
        Platform.InstallProtocol(TriggerHandle, SECURE_BOOT_TRIGGER_PROTOCOL_GUID, Trigger) != EFI_SUCCESS) {
      return false;
    }
    Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    auto* Security2 =
        static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(Platform.LocateProtocol(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
    if (Security2 == nullptr) return false;
    const Bytes Image = SigningFixture(Case.Image);
    const auto* Path = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(
        Platform.Keep(host::DevicePathBuilder().Pci(0, 0x17).FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI").Build()));

    const size_t Mark = Platform.AllocationsMade();
    const size_t Reads = Platform.VariableReads().size();
    const size_t Installs = Platform.CallCount("InstallConfigurationTable");
    size_t Lookups[LOOKUP_SERVICE_COUNT];
    for (size_t I = 0; I < LOOKUP_SERVICE_COUNT; I++) Lookups[I] = Platform.CallCount(LOOKUP_SERVICES[I]);
    WrapLookupServices(*Platform.BootServices());
    switch (Fault.Kind) {
      case FAULT::None:
      case FAULT::StartupService:
      case FAULT::StartupLookup:
        break;
      case FAULT::Allocation:
        Platform.FailAllocation(Fault.Nth);
        break;
      case FAULT::ConfigurationTable:
        Platform.FailConfigurationTable(Fault.Nth);
        break;
      case FAULT::VariableRead:
        Platform.FailVariableRead(Fault.Variable, Fault.Vendor, Fault.Status, Fault.Stage);
        break;
      case FAULT::Service:
        ServiceFault = SERVICE_FAULT{Fault.Service, Fault.Nth, 0, Fault.Status};
        break;
    }
    *Answer = Security2->FileAuthentication(Security2, Path, const_cast<uint8_t*>(Image.data()), Image.size(), FALSE);
    Platform.ClearAllocationFaults();
    Platform.ClearVariableFaults();
    ServiceFault = SERVICE_FAULT{};
    if (!(*Answer == EFI_SUCCESS || Refusal(*Answer))) return false;

    // Nothing left behind but the tables the driver publishes.
    const void* Records = Platform.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID);
    const void* Statistics = Platform.FindConfigurationTable(SIGNER_STATISTICS_TABLE_GUID);
    for (const auto& Buffer : Platform.LiveBuffersSince(Mark)) {
      if (Buffer.Address != Records && Buffer.Address != Statistics) return false;
    }
    if (Platform.FreeErrors() != 0) return false;

    if (Trace != nullptr) {
      Trace->Status = *Answer;
      Trace->Allocations = Platform.AllocationsMade() - Mark;
      Trace->TableInstalls = Platform.CallCount("InstallConfigurationTable") - Installs;
      for (size_t I = 0; I < LOOKUP_SERVICE_COUNT; I++) {
        Trace->LookupCalls[I] = Platform.CallCount(LOOKUP_SERVICES[I]) - Lookups[I];
      }
      Trace->Reads = 0;
      for (size_t I = Reads; I < Platform.VariableReads().size() && Trace->Reads < 32; I++) {
        const std::u16string& Name = Platform.VariableReads()[I];
        bool Seen = false;
        for (size_t J = 0; J < Trace->Reads; J++) Seen = Seen || Name == Trace->ReadNames[J];
        if (!Seen && Name.size() < 16) {
          std::memset(Trace->ReadNames[Trace->Reads], 0, sizeof(Trace->ReadNames[0]));
          std::memcpy(Trace->ReadNames[Trace->Reads], Name.data(), Name.size() * sizeof(char16_t));
          Trace->Reads++;
        }
      }
    }
    return true;
  }

  // The fault-free boot of Case, run in a child.
  TRACE FaultFree(const CASE& Case, bool TriggerFirst = false, const char* StartupService = nullptr,
                  size_t StartupNth = 0) {
    int Pipe[2];
    EXPECT_EQ(pipe(Pipe), 0);
    TRACE Trace{};
    EXPECT_EQ(test_support::RunInChild([&] {
                EFI_STATUS Answer;
                TRACE Mine{};
                INJECTION None;
                None.TriggerFirst = TriggerFirst;
                None.StartupService = StartupService;
                None.StartupNth = StartupNth;
                return Boot(Case, None, &Answer, &Mine) &&
                       write(Pipe[1], &Mine, sizeof(Mine)) == static_cast<ssize_t>(sizeof(Mine));
              }),
              0)
        << Case.Name << ": the fault-free boot";
    EXPECT_EQ(read(Pipe[0], &Trace, sizeof(Trace)), static_cast<ssize_t>(sizeof(Trace)));
    close(Pipe[0]);
    close(Pipe[1]);
    return Trace;
  }

  // One boot of Case under Fault in a child: exit 0 when everything held and, with MustRefuse,
  // the answer was a refusal (otherwise any of the handler's three answers will do).
  int Faulted(const CASE& Case, const INJECTION& Fault, bool MustRefuse) {
    return test_support::RunInChild([&] {
      alarm(30);  // a request that never ends fails the sweep
      EFI_STATUS Answer;
      if (!Boot(Case, Fault, &Answer)) return false;
      return MustRefuse ? Refusal(Answer) : true;
    });
  }
};

TEST_F(FaultSweep, NoFaultOfARequestAdmitsWhatTheFaultFreeRequestRefuses) {
  for (const CASE& Case : CASES) {
    const TRACE Trace = FaultFree(Case);
    ASSERT_EQ(Trace.Status == EFI_SUCCESS, Case.Admitted) << Case.Name << ": " << std::hex << Trace.Status;
    ASSERT_GE(Trace.Allocations, 3u) << Case.Name;
    ASSERT_GE(Trace.Reads, 2u) << Case.Name << ": at least the audit flag and one database";
    ASSERT_GE(Trace.LookupCalls[0], 1u) << Case.Name << ": the origin is looked up along the path";
    const bool MustRefuse = !Case.Admitted;

    for (size_t Nth = 1; Nth <= Trace.Allocations; Nth++) {
      INJECTION Fault;
      Fault.Kind = FAULT::Allocation;
      Fault.Nth = Nth;
      EXPECT_EQ(Faulted(Case, Fault, MustRefuse), 0)
          << Case.Name << ": allocation " << Nth << " of " << Trace.Allocations << " refused";
    }
    for (size_t Nth = 1; Nth <= Trace.TableInstalls; Nth++) {
      INJECTION Fault;
      Fault.Kind = FAULT::ConfigurationTable;
      Fault.Nth = Nth;
      EXPECT_EQ(Faulted(Case, Fault, MustRefuse), 0) << Case.Name << ": table installation " << Nth << " refused";
    }
    for (size_t Service = 0; Service < LOOKUP_SERVICE_COUNT; Service++) {
      for (size_t Nth = 1; Nth <= Trace.LookupCalls[Service]; Nth++) {
        for (EFI_STATUS Status : {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES}) {
          INJECTION Fault;
          Fault.Kind = FAULT::Service;
          Fault.Service = LOOKUP_SERVICES[Service];
          Fault.Nth = Nth;
          Fault.Status = Status;
          EXPECT_EQ(Faulted(Case, Fault, MustRefuse), 0)
              << Case.Name << ": " << LOOKUP_SERVICES[Service] << " call " << Nth << " of "
              << Trace.LookupCalls[Service] << " answers " << std::hex << Status;
        }
      }
    }
    for (size_t Read = 0; Read < Trace.Reads; Read++) {
      const std::u16string Name = Trace.ReadNames[Read];
      const bool Database = Name == u"db" || Name == u"dbx" || Name == u"dbt";
      for (auto Stage : {host::Platform::VariableReadStage::SizeQuery, host::Platform::VariableReadStage::DataRead}) {
        INJECTION Fault;
        Fault.Kind = FAULT::VariableRead;
        Fault.Variable = Name;
        Fault.Vendor = Database ? EFI_IMAGE_SECURITY_DATABASE_GUID : EFI_GLOBAL_VARIABLE;
        Fault.Stage = Stage;
        EXPECT_EQ(Faulted(Case, Fault, MustRefuse), 0)
            << Case.Name << ": reading " << std::string(Name.begin(), Name.end()) << " fails at its "
            << (Stage == host::Platform::VariableReadStage::SizeQuery ? "size query" : "data read");
      }
    }
  }
}

// Start-up arming its notifications, the trigger's among them, with each CreateEvent and
// RegisterProtocolNotify call failing in turn, and each LocateProtocol call
// (the look-up of a trigger installed before start-up among them) failing with an error: with
// the trigger installed before and after start-up, no boot admits what the sound boot refuses.
// (EFI_NOT_FOUND from LocateProtocol is not a fault: it is the platform saying the protocol is
// not there, which no driver can tell from the truth.)
TEST_F(FaultSweep, NoFaultOfArmingTheNotificationsAdmitsWhatTheSoundBootRefuses) {
  for (bool TriggerFirst : {false, true}) {
    for (const CASE& Case : CASES) {
      const TRACE Trace = FaultFree(Case, TriggerFirst);
      const std::string Name = std::string(Case.Name) + (TriggerFirst ? ", trigger before start-up" : "");
      ASSERT_EQ(Trace.Status == EFI_SUCCESS, Case.Admitted) << Name << ": " << std::hex << Trace.Status;
      ASSERT_GE(Trace.StartupCalls[0], 3u) << Name << ": volumes, trigger, ready-to-lock";
      ASSERT_GE(Trace.StartupCalls[1], 3u) << Name;
      ASSERT_GE(Trace.StartupLocateProtocol, 2u) << Name << ": at least the trigger and ready-to-lock";
      for (size_t Service = 0; Service < ARMING_SERVICE_COUNT; Service++) {
        for (size_t Nth = 1; Nth <= Trace.StartupCalls[Service]; Nth++) {
          for (EFI_STATUS Status : {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}) {
            INJECTION Fault;
            Fault.Kind = FAULT::StartupService;
            Fault.Service = ARMING_SERVICES[Service];
            Fault.Nth = Nth;
            Fault.Status = Status;
            Fault.TriggerFirst = TriggerFirst;
            EXPECT_EQ(Faulted(Case, Fault, !Case.Admitted), 0) << Name << ": start-up's " << ARMING_SERVICES[Service]
                                                               << " call " << Nth << " answers " << std::hex << Status;
          }
        }
      }
      for (size_t Nth = 1; Nth <= Trace.StartupLocateProtocol; Nth++) {
        for (EFI_STATUS Status : {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR}) {
          INJECTION Fault;
          Fault.Kind = FAULT::StartupLookup;
          Fault.Nth = Nth;
          Fault.Status = Status;
          Fault.TriggerFirst = TriggerFirst;
          EXPECT_EQ(Faulted(Case, Fault, !Case.Admitted), 0)
              << Name << ": start-up's LocateProtocol call " << Nth << " answers " << std::hex << Status;
        }
      }
    }
  }
}

// The trigger's notification cannot be armed (the second CreateEvent or RegisterProtocolNotify
// of start-up; the volume notification makes the first), so each request looks the trigger up:
// every lookup call of the request failing in turn still never admits what the sound boot
// refuses.
TEST_F(FaultSweep, WithoutTheTriggersNotificationNoLookupFaultAdmitsWhatTheSoundBootRefuses) {
  for (const char* Arming : ARMING_SERVICES) {
    for (bool TriggerFirst : {false, true}) {
      for (const CASE& Case : CASES) {
        const TRACE Trace = FaultFree(Case, TriggerFirst, Arming, 2);
        const std::string Name =
            std::string(Case.Name) + ", " + Arming + " 2 fails" + (TriggerFirst ? ", trigger before start-up" : "");
        ASSERT_EQ(Trace.Status == EFI_SUCCESS, Case.Admitted) << Name << ": " << std::hex << Trace.Status;
        ASSERT_GE(Trace.LookupCalls[3], 1u) << Name << ": the trigger is looked up";
        for (size_t Service = 0; Service < LOOKUP_SERVICE_COUNT; Service++) {
          for (size_t Nth = 1; Nth <= Trace.LookupCalls[Service]; Nth++) {
            for (EFI_STATUS Status : {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR}) {
              INJECTION Fault;
              Fault.Kind = FAULT::Service;
              Fault.Service = LOOKUP_SERVICES[Service];
              Fault.Nth = Nth;
              Fault.Status = Status;
              Fault.TriggerFirst = TriggerFirst;
              Fault.StartupService = Arming;
              Fault.StartupNth = 2;
              EXPECT_EQ(Faulted(Case, Fault, !Case.Admitted), 0)
                  << Name << ": " << LOOKUP_SERVICES[Service] << " call " << Nth << " of " << Trace.LookupCalls[Service]
                  << " answers " << std::hex << Status;
            }
          }
        }
      }
    }
  }
}

TEST_F(FaultSweep, AnUnreadableDbxRefusesWithEveryErrorButNotFound) {
  const CASE& Accepted = CASES[2];
  ASSERT_TRUE(Accepted.Admitted);
  for (uint64_t Code = 1; Code <= 35; Code++) {
    const EFI_STATUS Status = EFI_ERROR_BIT | Code;
    if (Status == EFI_NOT_FOUND) continue;
    for (auto Stage : {host::Platform::VariableReadStage::SizeQuery, host::Platform::VariableReadStage::DataRead}) {
      INJECTION Fault;
      Fault.Kind = FAULT::VariableRead;
      Fault.Variable = u"dbx";
      Fault.Vendor = EFI_IMAGE_SECURITY_DATABASE_GUID;
      Fault.Status = Status;
      Fault.Stage = Stage;
      EXPECT_EQ(Faulted(Accepted, Fault, true), 0)
          << "dbx answers " << std::hex << Status << " at its "
          << (Stage == host::Platform::VariableReadStage::SizeQuery ? "size query" : "data read");
    }
  }
  // EFI_NOT_FOUND is "no dbx": the image stays admitted (a "dbx" that catches nothing is read).
  INJECTION Missing;
  Missing.Kind = FAULT::VariableRead;
  Missing.Variable = u"dbx";
  Missing.Vendor = EFI_IMAGE_SECURITY_DATABASE_GUID;
  Missing.Status = EFI_NOT_FOUND;
  EXPECT_EQ(test_support::RunInChild([&] {
              EFI_STATUS Answer;
              return Boot(Accepted, Missing, &Answer) && Answer == EFI_SUCCESS;
            }),
            0);
}

}  // namespace
