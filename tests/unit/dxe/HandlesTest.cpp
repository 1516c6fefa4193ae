#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "host/dxe/DevicePathBuilder.h"
#include "host/dxe/Platform.h"

namespace {

EFI_GUID ProtocolA = {0xA0000001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
EFI_GUID ProtocolB = {0xB0000002, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
EFI_GUID DevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
int InterfaceA, InterfaceB, InterfaceC;

std::vector<EFI_HANDLE> DrainNotify(EFI_BOOT_SERVICES* Bs, void* Key) {
  std::vector<EFI_HANDLE> Handles;
  // Bounded: a registration that hands the same handle out again must fail, not hang.
  while (Handles.size() < 16) {
    EFI_HANDLE Handle = nullptr;
    UINTN Size = sizeof(Handle);
    if (Bs->LocateHandle(ByRegisterNotify, nullptr, Key, &Size, &Handle) != EFI_SUCCESS) {
      return Handles;
    }
    EXPECT_EQ(Size, sizeof(EFI_HANDLE));
    Handles.push_back(Handle);
  }
  ADD_FAILURE() << "the registration keeps handing out handles";
  return Handles;
}

VOID EFIAPI CountNotify(EFI_EVENT, VOID* Context) { ++*static_cast<int*>(Context); }

TEST(Handles, InstallMultipleCreatesOneHandleWithEveryInterface) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &ProtocolA, &InterfaceA, &ProtocolB, &InterfaceB, nullptr),
            EFI_SUCCESS);
  ASSERT_NE(Handle, nullptr);
  EXPECT_EQ(Platform.Handles(), std::vector<EFI_HANDLE>{Handle});
  void* Found = nullptr;
  EXPECT_EQ(Bs->HandleProtocol(Handle, &ProtocolB, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &InterfaceB);

  EFI_GUID** Guids = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(Bs->ProtocolsPerHandle(Handle, &Guids, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(*Guids[0], ProtocolA);
  EXPECT_EQ(*Guids[1], ProtocolB);
  EXPECT_TRUE(Platform.IsLivePool(Guids)) << "the caller frees the list";
  EXPECT_EQ(Bs->FreePool(Guids), EFI_SUCCESS);

  // A second call adds to the same handle.
  int Other = 0;
  EFI_GUID ProtocolC = {0xC0000003, 0, 0, {}};
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &ProtocolC, &Other, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Platform.ProtocolsOn(Handle).size(), 3u);
}

TEST(Handles, RefusedMultipleInstallLeavesNothingInstalledOrSignalled) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  std::vector<uint8_t> Path = host::DevicePathBuilder().Pci(0, 1).Build();
  EFI_HANDLE Existing = Platform.CreateDeviceHandle(Path);
  std::vector<uint8_t> SamePath = Path;  // a separate copy with the same bytes

  int Notified = 0;
  EFI_EVENT Event = nullptr;
  void* Key = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &Notified, &Event), EFI_SUCCESS);
  ASSERT_EQ(Bs->RegisterProtocolNotify(&ProtocolA, Event, &Key), EFI_SUCCESS);

  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &ProtocolA, &InterfaceA, &DevicePathGuid, SamePath.data(),
                                                  nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(Handle, nullptr);
  EXPECT_TRUE(Platform.HandlesWith(ProtocolA).empty());
  EXPECT_EQ(Platform.Handles(), std::vector<EFI_HANDLE>{Existing});

  // On an existing handle: a protocol it already carries, and a protocol named twice.
  EFI_HANDLE Same = Existing;
  EXPECT_EQ(
      Bs->InstallMultipleProtocolInterfaces(&Same, &ProtocolA, &InterfaceA, &DevicePathGuid, &InterfaceB, nullptr),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Same, &ProtocolA, &InterfaceA, &ProtocolA, &InterfaceB, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Same, Existing);
  EXPECT_EQ(Platform.ProtocolsOn(Existing), std::vector<EFI_GUID>{DevicePathGuid});
  EXPECT_EQ(Notified, 0);
  EXPECT_TRUE(DrainNotify(Bs, Key).empty());

  // The single-interface service does not look at device paths.
  EFI_HANDLE Twin = nullptr;
  EXPECT_EQ(Bs->InstallProtocolInterface(&Twin, &DevicePathGuid, EFI_NATIVE_INTERFACE, SamePath.data()), EFI_SUCCESS);
}

TEST(Handles, RemovingTheLastInterfaceEndsTheHandle) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &ProtocolA, &InterfaceA, &ProtocolB, &InterfaceB, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Bs->UninstallProtocolInterface(Handle, &ProtocolA, &InterfaceB), EFI_NOT_FOUND) << "wrong interface";
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(Handle, &ProtocolA, &InterfaceA, &ProtocolB, &InterfaceC, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Platform.ProtocolsOn(Handle).size(), 2u) << "a refused uninstall removes nothing";
  ASSERT_EQ(Bs->UninstallMultipleProtocolInterfaces(Handle, &ProtocolA, &InterfaceA, &ProtocolB, &InterfaceB, nullptr),
            EFI_SUCCESS);
  EXPECT_FALSE(Platform.IsLiveHandle(Handle));
  void* Found = &InterfaceC;
  EXPECT_EQ(Bs->HandleProtocol(Handle, &ProtocolA, &Found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Found, nullptr);
  EFI_HANDLE Stale = Handle;
  EXPECT_EQ(Bs->InstallProtocolInterface(&Stale, &ProtocolA, EFI_NATIVE_INTERFACE, &InterfaceA), EFI_INVALID_PARAMETER);
  UINTN Size = 0;
  EXPECT_EQ(Bs->LocateHandle(AllHandles, nullptr, nullptr, &Size, nullptr), EFI_NOT_FOUND);
}

TEST(Handles, FreedHandleValuesComeBackOnlyWhenAskedMostRecentFirst) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  auto Install = [Bs](const EFI_GUID& Protocol, void* Interface) {
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Bs->InstallProtocolInterface(&Handle, const_cast<EFI_GUID*>(&Protocol), EFI_NATIVE_INTERFACE, Interface),
              EFI_SUCCESS);
    return Handle;
  };
  EFI_HANDLE First = Install(ProtocolA, &InterfaceA);
  EFI_HANDLE Second = Install(ProtocolA, &InterfaceB);
  EFI_HANDLE Kept = Install(ProtocolB, &InterfaceC);
  ASSERT_EQ(Bs->UninstallProtocolInterface(First, &ProtocolA, &InterfaceA), EFI_SUCCESS);
  ASSERT_EQ(Bs->UninstallProtocolInterface(Second, &ProtocolA, &InterfaceB), EFI_SUCCESS);

  // By default a freed value stays out of use.
  EFI_HANDLE Fresh = Install(ProtocolA, &InterfaceA);
  EXPECT_NE(Fresh, First);
  EXPECT_NE(Fresh, Second);

  // Asked to, new handles take the freed values, the most recently freed first; each comes
  // back empty and joins the end of the handle list.
  int Notified = 0;
  EFI_EVENT Event = nullptr;
  void* Key = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &Notified, &Event), EFI_SUCCESS);
  ASSERT_EQ(Bs->RegisterProtocolNotify(&ProtocolB, Event, &Key), EFI_SUCCESS);
  Platform.ReuseFreedHandles(true);
  EXPECT_EQ(Install(ProtocolB, &InterfaceB), Second);
  EXPECT_EQ(Platform.ProtocolsOn(Second), std::vector<EFI_GUID>{ProtocolB});
  EXPECT_EQ(DrainNotify(Bs, Key), std::vector<EFI_HANDLE>{Second}) << "a reused handle is announced as a new one";
  EXPECT_EQ(Install(ProtocolA, &InterfaceC), First);
  EXPECT_EQ(Platform.Handles(), (std::vector<EFI_HANDLE>{Kept, Fresh, Second, First}));
  EXPECT_EQ(Platform.HandlesWith(ProtocolA), (std::vector<EFI_HANDLE>{Fresh, First}));
  EXPECT_NE(Install(ProtocolA, &InterfaceB), nullptr) << "nothing left to reuse: a fresh value";
}

TEST(Handles, RegisterNotifyHandsOutEachNewHandleOncePerRegistration) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  EFI_HANDLE Before = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&Before, &ProtocolA, EFI_NATIVE_INTERFACE, &InterfaceA), EFI_SUCCESS);

  int NotifiedFirst = 0, NotifiedSecond = 0;
  EFI_EVENT First = nullptr, Second = nullptr;
  void *FirstKey = nullptr, *SecondKey = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &NotifiedFirst, &First), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &NotifiedSecond, &Second), EFI_SUCCESS);
  ASSERT_EQ(Bs->RegisterProtocolNotify(&ProtocolA, First, &FirstKey), EFI_SUCCESS);
  ASSERT_EQ(Bs->RegisterProtocolNotify(&ProtocolA, Second, &SecondKey), EFI_SUCCESS);
  EXPECT_EQ(NotifiedFirst, 0) << "registering signals nothing";
  EXPECT_TRUE(DrainNotify(Bs, FirstKey).empty()) << "handles from before the registration are not new";

  EFI_HANDLE H1 = nullptr, H2 = nullptr, Unrelated = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&H1, &ProtocolA, EFI_NATIVE_INTERFACE, &InterfaceA), EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallProtocolInterface(&Unrelated, &ProtocolB, EFI_NATIVE_INTERFACE, &InterfaceB), EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallProtocolInterface(&H2, &ProtocolA, EFI_NATIVE_INTERFACE, &InterfaceB), EFI_SUCCESS);
  EXPECT_EQ(NotifiedFirst, 2) << "one notification per install, run before the install returned";

  // A too-small buffer reports the size of one handle and hands nothing out.
  UINTN Size = 0;
  EXPECT_EQ(Bs->LocateHandle(ByRegisterNotify, nullptr, FirstKey, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(EFI_HANDLE));
  EXPECT_EQ(DrainNotify(Bs, FirstKey), (std::vector<EFI_HANDLE>{H1, H2}));
  EXPECT_TRUE(DrainNotify(Bs, FirstKey).empty());

  // Reinstalling makes the handle new again; an uninstall before the read takes it back.
  ASSERT_EQ(Bs->ReinstallProtocolInterface(H1, &ProtocolA, &InterfaceA, &InterfaceC), EFI_SUCCESS);
  EXPECT_EQ(NotifiedFirst, 3);
  EXPECT_EQ(Bs->ReinstallProtocolInterface(H1, &ProtocolA, &InterfaceA, &InterfaceC), EFI_NOT_FOUND);
  EXPECT_EQ(DrainNotify(Bs, FirstKey), std::vector<EFI_HANDLE>{H1});
  ASSERT_EQ(Bs->UninstallProtocolInterface(H2, &ProtocolA, &InterfaceB), EFI_SUCCESS);

  // The second registration has its own record: H1 twice (install, reinstall), H2 withdrawn.
  EXPECT_EQ(DrainNotify(Bs, SecondKey), (std::vector<EFI_HANDLE>{H1}));
  EXPECT_EQ(NotifiedSecond, 3);

  // LocateProtocol with the key hands out the same way.
  EFI_HANDLE H3 = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&H3, &ProtocolA, EFI_NATIVE_INTERFACE, &InterfaceB), EFI_SUCCESS);
  void* Interface = nullptr;
  EXPECT_EQ(Bs->LocateProtocol(&ProtocolA, FirstKey, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &InterfaceB);
  EXPECT_EQ(Bs->LocateProtocol(&ProtocolA, FirstKey, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ(Interface, nullptr);
  EXPECT_EQ(Bs->LocateProtocol(&ProtocolA, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &InterfaceA) << "without a key: the first interface installed";
  EXPECT_EQ(Platform.LocateProtocol(ProtocolA), &InterfaceA);

  // Once the event is closed its registration yields nothing.
  ASSERT_EQ(Bs->CloseEvent(Second), EFI_SUCCESS);
  EFI_HANDLE H4 = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&H4, &ProtocolA, EFI_NATIVE_INTERFACE, &InterfaceC), EFI_SUCCESS);
  EXPECT_TRUE(DrainNotify(Bs, SecondKey).empty());
  EXPECT_EQ(NotifiedSecond, 4) << "H3 was the last install it saw";
}

// A notify function that drains its registration the way a driver does.
struct Drainer {
  void* Key = nullptr;
  std::vector<EFI_HANDLE> Seen;
  EFI_TPL SeenAt = 0;
};

VOID EFIAPI DrainOnNotify(EFI_EVENT, VOID* Context) {
  auto* D = static_cast<Drainer*>(Context);
  D->SeenAt = host::Platform::Current()->CurrentTpl();
  for (EFI_HANDLE Handle : DrainNotify(host::Platform::Current()->BootServices(), D->Key)) D->Seen.push_back(Handle);
}

TEST(Handles, NotificationsOfAMultipleInstallSeeTheCompleteHandle) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  Drainer D;
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DrainOnNotify, &D, &Event), EFI_SUCCESS);
  ASSERT_EQ(Bs->RegisterProtocolNotify(&ProtocolA, Event, &D.Key), EFI_SUCCESS);
  // Signalled once at registration time by the caller, as drivers do: nothing is new yet.
  ASSERT_EQ(Bs->SignalEvent(Event), EFI_SUCCESS);
  EXPECT_TRUE(D.Seen.empty());

  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &ProtocolA, &InterfaceA, &ProtocolB, &InterfaceB, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(D.Seen, std::vector<EFI_HANDLE>{Handle});
  EXPECT_EQ(D.SeenAt, TPL_CALLBACK);
  EXPECT_EQ(Platform.CurrentTpl(), TPL_APPLICATION);
}

TEST(Handles, LocateHandleReportsTheSizeItNeeds) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  EFI_HANDLE H1 = nullptr, H2 = nullptr, H3 = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&H1, &ProtocolA, EFI_NATIVE_INTERFACE, &InterfaceA), EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallProtocolInterface(&H2, &ProtocolB, EFI_NATIVE_INTERFACE, &InterfaceB), EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallProtocolInterface(&H3, &ProtocolA, EFI_NATIVE_INTERFACE, &InterfaceC), EFI_SUCCESS);
  struct Row {
    EFI_LOCATE_SEARCH_TYPE Type;
    EFI_GUID* Protocol;
    std::vector<EFI_HANDLE> Expected;
  };
  const Row Rows[] = {{AllHandles, nullptr, {H1, H2, H3}}, {ByProtocol, &ProtocolA, {H1, H3}}};
  for (const Row& R : Rows) {
    UINTN Size = sizeof(EFI_HANDLE);  // room for one
    EFI_HANDLE Buffer[4] = {};
    EXPECT_EQ(Bs->LocateHandle(R.Type, R.Protocol, nullptr, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(Size, R.Expected.size() * sizeof(EFI_HANDLE));
    EXPECT_EQ(Buffer[0], nullptr) << "nothing written when it does not fit";
    EXPECT_EQ(Bs->LocateHandle(R.Type, R.Protocol, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
    ASSERT_EQ(Bs->LocateHandle(R.Type, R.Protocol, nullptr, &Size, Buffer), EFI_SUCCESS);
    EXPECT_EQ(std::vector<EFI_HANDLE>(Buffer, Buffer + Size / sizeof(EFI_HANDLE)), R.Expected);
  }
  EFI_GUID Absent = {0xDEAD, 0, 0, {}};
  UINTN Size = 64;
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, &Absent, nullptr, &Size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, nullptr, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->LocateHandle(ByRegisterNotify, nullptr, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->LocateHandle(static_cast<EFI_LOCATE_SEARCH_TYPE>(7), nullptr, nullptr, &Size, nullptr),
            EFI_INVALID_PARAMETER);
}

TEST(Handles, LocateHandleBufferAllocatesForTheCallerAndFailsCleanly) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  EFI_HANDLE H1 = nullptr, H2 = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&H1, &ProtocolA, EFI_NATIVE_INTERFACE, &InterfaceA), EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallProtocolInterface(&H2, &ProtocolA, EFI_NATIVE_INTERFACE, &InterfaceB), EFI_SUCCESS);

  UINTN Count = 99;
  EFI_HANDLE* Buffer = nullptr;
  ASSERT_EQ(Bs->LocateHandleBuffer(ByProtocol, &ProtocolA, nullptr, &Count, &Buffer), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Buffer[0], H1);
  EXPECT_EQ(Buffer[1], H2);
  EXPECT_EQ(Platform.LiveBytes(EfiBootServicesData), 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(Bs->FreePool(Buffer), EFI_SUCCESS);

  Platform.FailAllocation(1);
  Count = 99;
  Buffer = reinterpret_cast<EFI_HANDLE*>(&Count);
  EXPECT_EQ(Bs->LocateHandleBuffer(ByProtocol, &ProtocolA, nullptr, &Count, &Buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(Buffer, nullptr);
  EXPECT_EQ(Platform.LiveAllocations(), 0u);
  EXPECT_EQ(Platform.CallCount("AllocatePool"), 0u) << "the service's own allocation is not the caller's call";

  EFI_GUID Absent = {0xDEAD, 0, 0, {}};
  EXPECT_EQ(Bs->LocateHandleBuffer(ByProtocol, &Absent, nullptr, &Count, &Buffer), EFI_NOT_FOUND);
  EXPECT_EQ(Buffer, nullptr);
  EXPECT_EQ(Platform.LiveAllocations(), 0u);

  // By registration: one new handle per call; a failed allocation hands nothing out.
  int Notified = 0;
  EFI_EVENT Event = nullptr;
  void* Key = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &Notified, &Event), EFI_SUCCESS);
  ASSERT_EQ(Bs->RegisterProtocolNotify(&ProtocolA, Event, &Key), EFI_SUCCESS);
  EFI_HANDLE H3 = nullptr, H4 = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&H3, &ProtocolA, EFI_NATIVE_INTERFACE, &InterfaceA), EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallProtocolInterface(&H4, &ProtocolA, EFI_NATIVE_INTERFACE, &InterfaceA), EFI_SUCCESS);
  Platform.FailAllocation(1);
  EXPECT_EQ(Bs->LocateHandleBuffer(ByRegisterNotify, nullptr, Key, &Count, &Buffer), EFI_OUT_OF_RESOURCES);
  for (EFI_HANDLE Expected : {H3, H4}) {
    ASSERT_EQ(Bs->LocateHandleBuffer(ByRegisterNotify, nullptr, Key, &Count, &Buffer), EFI_SUCCESS);
    ASSERT_EQ(Count, 1u);
    EXPECT_EQ(Buffer[0], Expected);
    EXPECT_EQ(Bs->FreePool(Buffer), EFI_SUCCESS);
  }
  EXPECT_EQ(Bs->LocateHandleBuffer(ByRegisterNotify, nullptr, Key, &Count, &Buffer), EFI_NOT_FOUND);
  EXPECT_EQ(Platform.LiveAllocations(), 0u);
}

TEST(Handles, LocateDevicePathFindsTheLongestPrefixAndReturnsTheRest) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  host::DevicePathBuilder Root = host::DevicePathBuilder().Pci(0, 0x1C);
  host::DevicePathBuilder Disk = host::DevicePathBuilder(Root).Pci(0, 0);
  host::DevicePathBuilder Partition = host::DevicePathBuilder(Disk).Pci(1, 0);
  EFI_HANDLE RootHandle = Platform.CreateDeviceHandle(Root.Build());
  EFI_HANDLE DiskHandle = Platform.CreateDeviceHandle(Disk.Build());
  EFI_HANDLE PartitionHandle = Platform.CreateDeviceHandle(Partition.Build());
  // Only the root and the partition carry protocol A.
  ASSERT_EQ(Platform.InstallProtocol(RootHandle, ProtocolA, &InterfaceA), EFI_SUCCESS);
  ASSERT_EQ(Platform.InstallProtocol(PartitionHandle, ProtocolA, &InterfaceA), EFI_SUCCESS);

  const EFI_GUID FileName = {0xF11E, 1, 2, {}};
  // A file below the partition, the path cut where the partition's node begins: that node
  // becomes an End Entire node that keeps its Length (6), as a disk walk leaves it.
  std::vector<uint8_t> Cut = host::DevicePathBuilder(Partition).FilePath(u"\\a.efi").Build();
  const size_t CutAt = Disk.Nodes().size();
  Cut[CutAt] = END_DEVICE_PATH_TYPE;
  Cut[CutAt + 1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  struct Row {
    const char* Name;
    EFI_GUID* Protocol;
    std::vector<uint8_t> Query;
    EFI_STATUS Status;
    EFI_HANDLE Device;
    std::vector<uint8_t> Rest;
  };
  const Row Rows[] = {
      {"file below the disk", &DevicePathGuid, host::DevicePathBuilder(Disk).FilePath(u"\\a.efi").Build(), EFI_SUCCESS,
       DiskHandle, host::DevicePathBuilder().FilePath(u"\\a.efi").Build()},
      {"the disk itself", &DevicePathGuid, Disk.Build(), EFI_SUCCESS, DiskHandle, host::DevicePathBuilder().Build()},
      {"a sibling of the disk", &DevicePathGuid, host::DevicePathBuilder(Root).Pci(0, 1).FvFile(FileName).Build(),
       EFI_SUCCESS, RootHandle, host::DevicePathBuilder().Pci(0, 1).FvFile(FileName).Build()},
      {"below the partition", &DevicePathGuid, host::DevicePathBuilder(Partition).FvFile(FileName).Build(), EFI_SUCCESS,
       PartitionHandle, host::DevicePathBuilder().FvFile(FileName).Build()},
      {"protocol A skips the disk", &ProtocolA, host::DevicePathBuilder(Disk).Pci(2, 0).Build(), EFI_SUCCESS,
       RootHandle, host::DevicePathBuilder().Pci(0, 0).Pci(2, 0).Build()},
      {"first instance only", &DevicePathGuid, host::DevicePathBuilder(Root).EndInstance().Append(Partition).Build(),
       EFI_SUCCESS, RootHandle, host::DevicePathBuilder().EndInstance().Append(Partition).Build()},
      {"cut by an end node of a longer Length", &DevicePathGuid, Cut, EFI_SUCCESS, DiskHandle,
       std::vector<uint8_t>(Cut.begin() + static_cast<std::ptrdiff_t>(CutAt), Cut.end())},
      {"unrelated path", &DevicePathGuid, host::DevicePathBuilder().Pci(3, 3).Build(), EFI_NOT_FOUND, nullptr, {}},
      {"protocol nobody carries", &ProtocolB, Partition.Build(), EFI_NOT_FOUND, nullptr, {}},
      {"node shorter than its header",
       &DevicePathGuid,
       {0x01, 0x01, 0x02, 0x00, 0x7F, 0xFF, 0x04, 0x00},
       EFI_INVALID_PARAMETER,
       nullptr,
       {}},
      // The End node is judged too: one shorter than its header makes the path malformed.
      {"end node shorter than its header",
       &DevicePathGuid,
       {0x01, 0x01, 0x04, 0x00, 0x7F, 0xFF, 0x02, 0x00},
       EFI_INVALID_PARAMETER,
       nullptr,
       {}},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    std::vector<uint8_t> Query = R.Query;
    auto* Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Query.data());
    EFI_HANDLE Device = nullptr;
    ASSERT_EQ(Bs->LocateDevicePath(R.Protocol, &Path, &Device), R.Status);
    if (R.Status != EFI_SUCCESS) {
      EXPECT_EQ(Path, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Query.data())) << "path left alone";
      continue;
    }
    EXPECT_EQ(Device, R.Device);
    size_t Offset = reinterpret_cast<uint8_t*>(Path) - Query.data();
    EXPECT_EQ(std::vector<uint8_t>(Query.begin() + Offset, Query.end()), R.Rest);
  }
}

// A device handle's path must end with an End Entire node inside the bytes given, every node
// (the End node too) a header long at least and within them; the control row is accepted.
TEST(Handles, CreateDeviceHandleRefusesPathsThatDoNotEndInside) {
  const std::vector<uint8_t> Pci = host::DevicePathBuilder().Pci(0, 2).Nodes();
  auto With = [&](std::initializer_list<uint8_t> Tail) {
    std::vector<uint8_t> Path = Pci;
    Path.insert(Path.end(), Tail);
    return Path;
  };
  struct ROW {
    const char* Name;
    std::vector<uint8_t> Path;
    const char* Refusal;  // null: accepted
  };
  const ROW Rows[] = {
      {"ends inside", With({0x7F, 0xFF, 4, 0}), nullptr},
      {"no End node", Pci, "device path without its End node"},
      {"End node cut to 3 bytes", With({0x7F, 0xFF, 4}), "device path without its End node"},
      {"End node claims 8 bytes of 4", With({0x7F, 0xFF, 8, 0}), "device path node length out of range"},
      {"End node of Length 2", With({0x7F, 0xFF, 2, 0}), "device path node length out of range"},
      {"node claims past the bytes",
       {0x01, 0x01, 12, 0, 0, 0, 0x7F, 0xFF, 4, 0},
       "device path node length out of range"},
      {"node of Length 0", {0x01, 0x01, 0, 0, 0x7F, 0xFF, 4, 0}, "device path node length out of range"},
  };
  for (const ROW& R : Rows) {
    SCOPED_TRACE(R.Name);
    host::Platform Platform;
    if (R.Refusal == nullptr) {
      EXPECT_NE(Platform.CreateDeviceHandle(R.Path), nullptr);
      continue;
    }
    try {
      Platform.CreateDeviceHandle(R.Path);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& Error) {
      EXPECT_STREQ(Error.what(), R.Refusal);
    }
    EXPECT_TRUE(Platform.HandlesWith(DevicePathGuid).empty());
  }
}

TEST(Handles, OpenProtocolServesGetTestAndByHandle) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  EFI_HANDLE Device = nullptr;
  ASSERT_EQ(Platform.InstallProtocol(Device, ProtocolA, &InterfaceA), EFI_SUCCESS);
  EFI_HANDLE Agent = Platform.CreateImageHandle(Device);

  void* Interface = nullptr;
  EXPECT_EQ(Bs->OpenProtocol(Device, &ProtocolA, &Interface, Agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(Interface, &InterfaceA);
  EXPECT_EQ(Bs->OpenProtocol(Device, &ProtocolA, &Interface, Agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(Bs->OpenProtocol(Device, &ProtocolA, &Interface, Agent, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL),
            EFI_SUCCESS);
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Opens = Platform.OpenInformation(Device, ProtocolA);
  ASSERT_EQ(Opens.size(), 2u);
  EXPECT_EQ(Opens[0].AgentHandle, Agent);
  EXPECT_EQ(Opens[0].OpenCount, 2u);

  EXPECT_EQ(Bs->OpenProtocol(Device, &ProtocolA, nullptr, Agent, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(Bs->OpenProtocol(Device, &ProtocolB, nullptr, Agent, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_UNSUPPORTED);
  EXPECT_EQ(Bs->OpenProtocol(Device, &ProtocolA, nullptr, Agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  Interface = &InterfaceC;
  EXPECT_EQ(Bs->OpenProtocol(Device, &ProtocolB, &Interface, Agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_UNSUPPORTED);
  EXPECT_EQ(Interface, nullptr);
  EXPECT_EQ(Bs->OpenProtocol(Device, &ProtocolA, &Interface, Agent, nullptr, 0x40), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Platform.OpenInformation(Device, ProtocolA).size(), 2u) << "test opens leave no record";

  EXPECT_EQ(Bs->CloseProtocol(Device, &ProtocolA, Agent, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Platform.OpenInformation(Device, ProtocolA).empty());
  EXPECT_EQ(Bs->CloseProtocol(Device, &ProtocolA, Agent, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->CloseProtocol(Device, &ProtocolA, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST(Handles, ImageHandleCarriesALoadedImageOfThisPlatform) {
  host::Platform Platform;
  EFI_BOOT_SERVICES* Bs = Platform.BootServices();
  EFI_HANDLE Device = Platform.CreateDeviceHandle(host::DevicePathBuilder().Pci(0, 2).Build());
  std::vector<uint8_t> File = host::DevicePathBuilder().FilePath(u"\\ImageAuthDxe.efi").Build();
  uint8_t Image[64] = {};
  host::Platform::ImageHandleOptions Options;
  Options.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(File.data());
  Options.ImageBase = Image;
  Options.ImageSize = sizeof(Image);
  EFI_HANDLE ImageHandle = Platform.CreateImageHandle(Device, Options);

  EFI_GUID LoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  void* Interface = nullptr;
  ASSERT_EQ(
      Bs->OpenProtocol(ImageHandle, &LoadedImageGuid, &Interface, ImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
      EFI_SUCCESS);
  auto* Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(Interface);
  EXPECT_EQ(Loaded->Revision, EFI_LOADED_IMAGE_PROTOCOL_REVISION);
  EXPECT_EQ(Loaded->DeviceHandle, Device);
  EXPECT_EQ(Loaded->SystemTable, Platform.SystemTable());
  EXPECT_EQ(Loaded->FilePath, Options.FilePath);
  EXPECT_EQ(Loaded->ImageBase, Image);
  EXPECT_EQ(Loaded->ImageSize, sizeof(Image));
  EXPECT_EQ(Loaded->ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(Loaded->ImageDataType, EfiBootServicesData);
  EXPECT_NE(ImageHandle, Device);
}

}  // namespace
