// Whole boots around deferral: requests go through the security protocol the driver installed,
// the deferred images are listed through its deferred image load protocol, End-of-DXE and SMM
// ready-to-lock come from the platform, and the status code service records what is reported.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Guids.h"
#include "Protocol/Security.h"
#include "Protocol/SmmReadyToLock.h"
#include "host/devices/BlockDevice.h"
#include "host/devices/FirmwareVolume.h"
#include "host/devices/PciDevice.h"
#include "host/devices/RegionListData.h"
#include "host/dxe/DevicePathBuilder.h"
#include "host/services/EmulatedSmmReadyToLock.h"
#include "host/services/EmulatedStatusCode.h"
#include "integration/Scenario.h"
#include "support/ChildProcess.h"

// A platform with a source for every image origin: a volume in a trusted region and one in no
// region, a PCI device with an embedded ROM and one with an option ROM, fixed and removable
// disks. Built before the driver starts; it must outlive the boot.
struct ORIGIN_DEVICES {
  static constexpr EFI_GUID TRUSTED_VOLUME = {
      0x3C1F7A02, 0x51D4, 0x4B6E, {0x9A, 0x21, 0x6E, 0x0D, 0x8B, 0x44, 0x15, 0xC7}};
  static constexpr EFI_GUID OTHER_VOLUME = {
      0x3C1F7A03, 0x51D4, 0x4B6E, {0x9A, 0x21, 0x6E, 0x0D, 0x8B, 0x44, 0x15, 0xC7}};
  static constexpr EFI_GUID IMAGE_FILE = {0x7D20C4E9, 0x0B3A, 0x4F55, {0x8C, 0x61, 0x2A, 0x93, 0x5E, 0x17, 0xD0, 0x48}};

  explicit ORIGIN_DEVICES(host::Platform& Platform) {
    RegionTable = host::RegionBlock({host::RegionRecord(TRUSTED_VOLUME, 0xFF000000, 0x100000, host::REGION_TRUSTED)});
    Platform.InstallConfigurationTable(host::REGION_LIST_BLOCK_GUID, RegionTable.data());
    for (const EFI_GUID* Name : {&TRUSTED_VOLUME, &OTHER_VOLUME}) {
      host::FirmwareVolume::Options Settings;
      Settings.DevicePath = host::DevicePathBuilder().FvVolume(*Name).Build();
      Volumes.push_back(std::make_unique<host::FirmwareVolume>(Platform, std::move(Settings)));
      Volumes.back()->Install();
    }
    EmbeddedRom = std::make_unique<host::PciDevice>(Platform, host::DevicePathBuilder().Pci(0, 2).Build(), 0x4000);
    OptionRom = std::make_unique<host::PciDevice>(Platform, host::DevicePathBuilder().Pci(0, 3).Build(), 0);
    FixedDisk = std::make_unique<host::BlockDevice>(
        Platform, host::BlockDevice::Options{host::DevicePathBuilder().Pci(0, 0x17).Build(), false, true, false});
    RemovableDisk = std::make_unique<host::BlockDevice>(
        Platform, host::BlockDevice::Options{host::DevicePathBuilder().Pci(0, 0x14).Build(), true, true, false});
  }

  // Both volumes serve Image as IMAGE_FILE's PE32 section and both PCI devices hold it as their
  // ROM, so the firmware sources serve exactly those bytes (until the next Serve).
  void Serve(const std::vector<uint8_t>& Image) {
    for (auto& Volume : Volumes) Volume->SetSection(IMAGE_FILE, EFI_SECTION_PE32, Image);
    EmbeddedRom->SetRom(Image);
    OptionRom->SetRom(Image);
  }
  static std::vector<uint8_t> VolumeFile(const EFI_GUID& Volume) {
    return host::DevicePathBuilder().FvVolume(Volume).FvFile(IMAGE_FILE).Build();
  }
  // Pci(0,Device)/Offset(0x0,Size - 1): a ROM image of that PCI device of Size bytes.
  static std::vector<uint8_t> Rom(uint8_t Device, uint64_t Size = 64) {
    uint8_t Range[20] = {};
    const uint64_t Last = Size - 1;
    std::memcpy(Range + 12, &Last, sizeof(Last));
    return host::DevicePathBuilder().Pci(0, Device).Node(MEDIA_DEVICE_PATH, 8, Range).Build();
  }
  static std::vector<uint8_t> DiskFile(uint8_t Device) {
    return host::DevicePathBuilder().Pci(0, Device).FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI").Build();
  }
  // Pci(0,0x19)/Mac(...): an image fetched over the network.
  static std::vector<uint8_t> Network() {
    uint8_t Mac[33] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    Mac[32] = 1;
    return host::DevicePathBuilder().Pci(0, 0x19).Node(MESSAGING_DEVICE_PATH, 11, Mac).Build();
  }

  host::Bytes RegionTable;
  std::vector<std::unique_ptr<host::FirmwareVolume>> Volumes;
  std::unique_ptr<host::PciDevice> EmbeddedRom, OptionRom;
  std::unique_ptr<host::BlockDevice> FixedDisk, RemovableDisk;
};

// What a boot watched from outside did at SMM ready-to-lock (DeferralScenario::RunLockingBoot).
struct LOCK_MESSAGE {
  enum KIND : uint32_t { Report = 1, Locking = 2, Returned = 3, SetupFailed = 4, AfterLockPassed = 5 };
  uint32_t Kind;
  uint32_t Type;
  uint32_t Value;
  uint32_t Instance;
  uint32_t HasCallerId;
  uint32_t HasData;
  EFI_GUID CallerId;
};

struct LOCK_OBSERVED {
  std::vector<LOCK_MESSAGE> Reports;
  bool Locking = false;
  bool Returned = false;
  bool SetupFailed = false;
  bool AfterLockPassed = false;  // what ran after the lock came back, and held
  bool StillRunning = false;     // the child had not ended when it was killed
  bool Halted() const { return Locking && !Returned && StillRunning; }
};

// Which call of CreateEvent and of RegisterProtocolNotify, counted from the first of the boot,
// start-up makes for the pre-lock guard; 0 when none was found.
struct GUARD_CALLS {
  size_t CreateEvent = 0;
  size_t RegisterProtocolNotify = 0;
};

class DeferralScenario : public Scenario {
 protected:
  // A guard that halts by mistake would hang the test for good: the watchdog ends the process
  // instead (SIGALRM), which fails the case. Children made by fork do not inherit it.
  void SetUp() override { alarm(120); }
  void TearDown() override { alarm(0); }

  struct LISTED {
    std::vector<uint8_t> Path;  // the bytes of the path GetImageInfo handed out
    BOOLEAN BootOption;
    EFI_DEVICE_PATH_PROTOCOL* Pointer;
  };

  // Starts the driver and takes the two protocols every deferral scenario drives.
  void Start() {
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    Security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(Platform.LocateProtocol(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
    Deferred =
        static_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL*>(Platform.LocateProtocol(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID));
    ASSERT_NE(Security2, nullptr);
    ASSERT_NE(Deferred, nullptr);
  }

  // A path no device of the platform claims (origin ORIGIN_NONE), kept for the whole boot.
  const EFI_DEVICE_PATH_PROTOCOL* Path(std::u16string_view File) {
    return Keep(host::DevicePathBuilder().Pci(0, 0x1F).FilePath(File).Build());
  }
  const EFI_DEVICE_PATH_PROTOCOL* Keep(const std::vector<uint8_t>& Bytes) {
    return static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Platform.Keep(Bytes));
  }
  static std::vector<uint8_t> Bytes(const EFI_DEVICE_PATH_PROTOCOL* P) {
    const auto* B = reinterpret_cast<const uint8_t*>(P);
    size_t Offset = 0;
    while (!(B[Offset] == 0x7F && B[Offset + 1] == 0xFF)) Offset += B[Offset + 2] | B[Offset + 3] << 8;
    return std::vector<uint8_t>(B, B + Offset + 4);
  }

  // FileAuthentication with an image buffer, as the DXE core asks before it starts an image.
  EFI_STATUS Present(const EFI_DEVICE_PATH_PROTOCOL* P, BOOLEAN BootPolicy = FALSE) {
    return Security2->FileAuthentication(Security2, P, Image, sizeof(Image), BootPolicy);
  }

  EFI_STATUS Info(UINTN Index, LISTED& Out) {
    EFI_DEVICE_PATH_PROTOCOL* P = nullptr;
    VOID* Buffer = reinterpret_cast<VOID*>(1);
    UINTN Size = 99;
    BOOLEAN Boot = 7;
    EFI_STATUS Status = Deferred->GetImageInfo(Deferred, Index, &P, &Buffer, &Size, &Boot);
    if (Status == EFI_SUCCESS) {
      EXPECT_EQ(Buffer, nullptr);
      EXPECT_EQ(Size, 0u);
      Out = {Bytes(P), Boot, P};
    }
    return Status;
  }
  // The list as a boot manager reads it: index 0 (which drops admitted rows), 1, ... until
  // EFI_NOT_FOUND.
  std::vector<LISTED> List() {
    std::vector<LISTED> Out;
    for (UINTN Index = 0;; Index++) {
      LISTED Row;
      EFI_STATUS Status = Info(Index, Row);
      if (Status != EFI_SUCCESS) {
        EXPECT_EQ(Status, EFI_NOT_FOUND);
        return Out;
      }
      Out.push_back(Row);
    }
  }
  std::vector<std::vector<uint8_t>> ListedPaths() {
    std::vector<std::vector<uint8_t>> Out;
    for (const LISTED& Row : List()) Out.push_back(Row.Path);
    return Out;
  }

  void EndOfDxe() { ASSERT_GE(Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID), 1u); }

  // The live event waiting for the ready-to-lock protocol, or null.
  EFI_EVENT GuardEvent() const {
    for (const host::Platform::EventInfo& Info : Platform.Events()) {
      for (const EFI_GUID& Protocol : Info.NotifyProtocols) {
        if (Protocol == EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID) return Info.Event;
      }
    }
    return nullptr;
  }

  // The calls start-up makes for the guard, read off a fault-free start in a child (the test's
  // own process keeps its one start). The guard's event is the one registered for the
  // ready-to-lock protocol; it is made by the CreateEvent call that made it, and registered by
  // the first RegisterProtocolNotify call after that one. Setup runs before the start.
  template <typename SETUP>
  GUARD_CALLS FindGuardCalls(SETUP Setup) {
    int Pipe[2];
    GUARD_CALLS Found;
    if (pipe(Pipe) != 0) return Found;
    test_support::RunInChild([&] {
      Setup();
      Start();
      GUARD_CALLS Calls;
      const std::vector<host::Platform::EventInfo> Events = Platform.Events();
      size_t Guard = Events.size();
      for (size_t I = 0; I < Events.size(); I++) {
        for (const EFI_GUID& Protocol : Events[I].NotifyProtocols) {
          if (Protocol == EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID) Guard = I;
        }
      }
      // Every creation of this boot succeeded, so the I-th event is the I-th creation call.
      size_t Made = 0, Plain = 0, Registrations = 0;
      for (const std::string& Call : Platform.Calls()) {
        if (Call == "CreateEvent" || Call == "CreateEventEx") {
          if (Call == "CreateEvent") Plain++;
          if (Made++ == Guard) Calls.CreateEvent = Plain;
        } else if (Call == "RegisterProtocolNotify") {
          Registrations++;
          if (Calls.CreateEvent != 0 && Calls.RegisterProtocolNotify == 0) Calls.RegisterProtocolNotify = Registrations;
        }
      }
      if (Made != Events.size() || Calls.CreateEvent == 0) return false;
      return write(Pipe[1], &Calls, sizeof(Calls)) == static_cast<ssize_t>(sizeof(Calls));
    });
    if (read(Pipe[0], &Found, sizeof(Found)) != static_cast<ssize_t>(sizeof(Found))) Found = GUARD_CALLS{};
    close(Pipe[0]);
    close(Pipe[1]);
    return Found;
  }

  // Runs a boot in a child that sends every status code report (and its own progress) down a
  // pipe as it happens; reads them, waits a short bounded time after the last one, notes whether
  // the child is still spinning and then ends it. Boot drives the boot up to the point just
  // before ready-to-lock; the child then installs the protocol, and when that returns runs
  // AfterLock. Answer is what the status code service returns to the report.
  template <typename BOOT, typename AFTER>
  LOCK_OBSERVED RunLockingBoot(bool WithStatusCode, BOOT Boot, AFTER AfterLock, EFI_STATUS Answer = EFI_SUCCESS) {
    using namespace std::chrono_literals;
    int Pipe[2];
    EXPECT_EQ(pipe(Pipe), 0);
    std::fflush(nullptr);
    pid_t Child = fork();
    if (Child == 0) {
      test_support::StartChildCoverage();
      close(Pipe[0]);
      const int Fd = Pipe[1];
      auto Send = [Fd](const LOCK_MESSAGE& Message) {
        // A short write only makes the parent see less, which fails the test.
        if (write(Fd, &Message, sizeof(Message)) != static_cast<ssize_t>(sizeof(Message))) _exit(3);
      };
      std::optional<host::EmulatedStatusCode> StatusCode;
      if (WithStatusCode) {
        StatusCode.emplace(Platform);
        StatusCode->SetAnswer(Answer);
        StatusCode->SetObserver([Send](const host::STATUS_CODE_REPORT& Report) {
          Send(LOCK_MESSAGE{LOCK_MESSAGE::Report, Report.Type, Report.Value, Report.Instance, Report.HasCallerId,
                            Report.HasData, Report.CallerId});
        });
      }
      if (!Boot()) {
        Send(LOCK_MESSAGE{LOCK_MESSAGE::SetupFailed, 0, 0, 0, 0, 0, {}});
        test_support::EndChild(1);
      }
      Send(LOCK_MESSAGE{LOCK_MESSAGE::Locking, 0, 0, 0, 0, 0, {}});
      host::InstallSmmReadyToLock(Platform);
      Send(LOCK_MESSAGE{LOCK_MESSAGE::Returned, 0, 0, 0, 0, 0, {}});
      if (AfterLock()) Send(LOCK_MESSAGE{LOCK_MESSAGE::AfterLockPassed, 0, 0, 0, 0, 0, {}});
      close(Fd);
      test_support::EndChild(0);
    }
    close(Pipe[1]);

    LOCK_OBSERVED Seen;
    // Start-up of the .efi under a loaded machine can take a while: a generous bound to reach
    // the lock, a short one for the report that follows at once, and a quiet spell at the end.
    auto Wait = [&](std::chrono::milliseconds Timeout) {
      pollfd Poll{Pipe[0], POLLIN, 0};
      if (poll(&Poll, 1, static_cast<int>(Timeout.count())) <= 0) return false;
      LOCK_MESSAGE Message{};
      if (read(Pipe[0], &Message, sizeof(Message)) != static_cast<ssize_t>(sizeof(Message))) return false;
      switch (Message.Kind) {
        case LOCK_MESSAGE::Report:
          Seen.Reports.push_back(Message);
          break;
        case LOCK_MESSAGE::Locking:
          Seen.Locking = true;
          break;
        case LOCK_MESSAGE::Returned:
          Seen.Returned = true;
          break;
        case LOCK_MESSAGE::SetupFailed:
          Seen.SetupFailed = true;
          break;
        case LOCK_MESSAGE::AfterLockPassed:
          Seen.AfterLockPassed = true;
          break;
      }
      return true;
    };
    while (!Seen.Locking && !Seen.SetupFailed && Wait(30000ms)) {
    }
    if (Seen.Locking && WithStatusCode) {
      while (Seen.Reports.empty() && !Seen.Returned && Wait(10000ms)) {
      }
    }
    while (Seen.Locking && Wait(500ms)) {
    }
    int Status = 0;
    Seen.StillRunning = waitpid(Child, &Status, WNOHANG) == 0;
    kill(Child, SIGKILL);
    waitpid(Child, &Status, 0);
    close(Pipe[0]);
    return Seen;
  }
  template <typename BOOT>
  LOCK_OBSERVED RunLockingBoot(bool WithStatusCode, BOOT Boot, EFI_STATUS Answer = EFI_SUCCESS) {
    return RunLockingBoot(
        WithStatusCode, Boot, [] { return true; }, Answer);
  }

  EFI_SECURITY2_ARCH_PROTOCOL* Security2 = nullptr;
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* Deferred = nullptr;
  uint8_t Image[64] = {'M', 'Z'};
  std::vector<uint8_t> ImageBytes() const { return std::vector<uint8_t>(Image, Image + sizeof(Image)); }
};
