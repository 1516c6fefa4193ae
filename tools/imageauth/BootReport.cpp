/*
 * Starts one driver image in a fresh emulated platform and records what changed and how the driver
 * answers. RunDefaultBoot snapshots the platform's handles, allocation count and configuration
 * tables after setup and before Start, and the Collect functions compare the later state with
 * those snapshots or read it directly. All of them append to one BOOT_REPORT, turning GUIDs, types
 * and addresses into text on the way. AskRequests comes last because its calls allocate memory and
 * can change what the platform would show.
 */
#include "tools/imageauth/BootReport.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "Protocol/Security.h"
#include "host/dxe/DevicePathBuilder.h"
#include "host/loader/DriverImage.h"
#include "host/loader/LinkedDriver.h"
#include "tools/imageauth/DefaultPlatform.h"
#include "tools/imageauth/Names.h"

namespace tool {

namespace {

// PciRoot(0x0)/Pci(0x1F,0x0)/\EFI\BOOT\BOOTX64.EFI, terminated.
std::vector<uint8_t> SamplePath() {
  // The ids are stored little-endian: D0 41 03 0A reads as 0x0A0341D0, the compressed form of
  // PNP0A03.
  const uint8_t PciRoot[] = {0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00};  // _HID PNP0A03, _UID 0
  // Pci takes the function first and the device second, the reverse of the text form: Pci(0x00,
  // 0x1F) is written Pci(0x1F,0x0).
  return host::DevicePathBuilder()
      .Node(ACPI_DEVICE_PATH, ACPI_DP, PciRoot)
      .Pci(0x00, 0x1F)
      .FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")
      .Build();
}

// The driver's image handle and the handles the driver created, with their protocols.
void CollectHandles(const host::Platform& Platform, const std::vector<EFI_HANDLE>& Before, EFI_HANDLE ImageHandle,
                    BOOT_REPORT& Report) {
  std::vector<EFI_HANDLE> All = Platform.Handles();
  // The number is the position among all handles, the platform's own included, so the reported
  // numbers can have gaps. With six handles before the start, the first one the driver creates is
  // "handle #7".
  for (size_t Index = 0; Index < All.size(); Index++) {
    EFI_HANDLE Handle = All[Index];
    bool Existed = std::find(Before.begin(), Before.end(), Handle) != Before.end();
    // The image handle is kept even when it was there before the start, since the driver may have
    // installed protocols on it.
    if (Existed && Handle != ImageHandle) continue;
    HANDLE_PROTOCOLS Entry;
    Entry.Handle =
        "handle #" + std::to_string(Index + 1) +
        (Handle == ImageHandle ? " (the driver's image handle, from the platform)" : " (created by the driver)");
    for (const EFI_GUID& Protocol : Platform.ProtocolsOn(Handle)) Entry.Protocols.push_back(GuidName(Protocol));
    Report.Handles.push_back(Entry);
  }
}

// The linked driver's notify functions by name; inside a loaded .efi, by offset in the image.
std::string NotifyName(EFI_EVENT_NOTIFY Notify, const host::DriverImage& Image) {
  if (Notify == nullptr) return "no notify function";
  if (Image.Kind() == host::DriverKind::Linked) {
    // A linked function without a known name falls through to the address forms below.
    if (const char* Name = host::linked::NotifyFunctionName(Notify)) return Name;
  }
  const auto Address = reinterpret_cast<uintptr_t>(Notify);
  const auto Base = reinterpret_cast<uintptr_t>(Image.Base());
  // Testing Address >= Base first keeps the unsigned subtraction from wrapping, and comparing the
  // difference avoids computing Base + Size. With Base 0x10000 and Size 0x4000, address 0x11230
  // gives offset 0x1230, while 0x14000 is already outside.
  if (Base != 0 && Address >= Base && Address - Base < Image.Size()) {
    return "notify function at image offset " + Hex(Address - Base);
  }
  return "notify function " + Hex(Address);
}

std::string TplName(EFI_TPL Tpl) {
  switch (Tpl) {
    case TPL_APPLICATION:
      return "TPL_APPLICATION";
    case TPL_CALLBACK:
      return "TPL_CALLBACK";
    case TPL_NOTIFY:
      return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL:
      return "TPL_HIGH_LEVEL";
    default:
      // Levels between the named ones are legal in UEFI and print in decimal, so level 10 becomes
      // "TPL 10".
      return "TPL " + std::to_string(Tpl);
  }
}

std::string EventTypeName(UINT32 Type) {
  // The whole value is compared, not single bits: a timer event with a signal notify (0x80000200)
  // matches neither name and prints as hex.
  if (Type == EVT_NOTIFY_SIGNAL) return "EVT_NOTIFY_SIGNAL";
  if (Type == EVT_NOTIFY_WAIT) return "EVT_NOTIFY_WAIT";
  return "event type " + Hex(Type, 8);
}

void CollectEvents(const host::Platform& Platform, const host::DriverImage& Image, BOOT_REPORT& Report) {
  for (const host::Platform::EventInfo& Info : Platform.Events()) {
    ARMED_EVENT Event;
    Event.Type = EventTypeName(Info.Type);
    Event.Tpl = TplName(Info.NotifyTpl);
    Event.Notify = NotifyName(Info.NotifyFunction, Image);
    // A group wins over a protocol, and of several protocols only the first is named. The notify
    // count is appended in all three cases.
    if (Info.HasGroup) {
      Event.Trigger = "member of the " + GuidName(Info.Group);
    } else if (!Info.NotifyProtocols.empty()) {
      Event.Trigger = "on installation of " + GuidName(Info.NotifyProtocols.front());
    } else {
      Event.Trigger = "no group, no protocol";
    }
    Event.Trigger += ", notified " + std::to_string(Info.NotifyCount) + (Info.NotifyCount == 1 ? " time" : " times");
    // A closed event stays in the report with this flag instead of being filtered out.
    Event.Closed = Info.Closed;
    Report.Events.push_back(Event);
  }
}

void CollectPool(const host::Platform& Platform, size_t Mark, BOOT_REPORT& Report) {
  std::map<EFI_MEMORY_TYPE, POOL_USE> ByType;
  // Mark is the allocation count from before the start, so the platform's earlier buffers stay
  // out, and so does whatever the driver has already freed.
  for (const host::Platform::PoolBuffer& Buffer : Platform.LiveBuffersSince(Mark)) {
    // The first buffer of a type creates its entry with zero counts. Two buffers of 100 and 28
    // bytes of one type end as Buffers 2, Bytes 128.
    POOL_USE& Use = ByType[Buffer.Type];
    Use.Type = MemoryTypeName(Buffer.Type);
    Use.Buffers++;
    Use.Bytes += Buffer.Size;
  }
  // The map is ordered by memory type value, so the rows come out in the same order whatever the
  // allocation order was.
  for (const auto& [Type, Use] : ByType) Report.Pool.push_back(Use);
}

void CollectConfigurationTables(const EFI_SYSTEM_TABLE* SystemTable, const std::vector<EFI_GUID>& Before,
                                BOOT_REPORT& Report) {
  // The count and the array pointer are read from the system table again here, because installing
  // a table can change both.
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    const EFI_GUID& Guid = SystemTable->ConfigurationTable[Index].VendorGuid;
    bool Existed = false;
    // Tables are matched by GUID alone: one that existed before and now points to other data still
    // counts as the platform's.
    for (const EFI_GUID& Old : Before) Existed = Existed || Old == Guid;
    Report.ConfigurationTables.push_back({GuidText(Guid), GuidName(Guid), !Existed});
  }
}

// The linked driver's module state, read from the library linked into this program.
void CollectDriverState(BOOT_REPORT& Report) {
  // Meaningful only when the linked driver is the one that was started; RunDefaultBoot checks the
  // image kind before calling this.
  const host::linked::MODULE_STATE State = host::linked::ReadModuleState();
  Report.DriverStateShown = true;
  Report.TraceBase = State.TraceBase;
  Report.TraceChannelAddress = State.TraceChannelAddress;
  Report.ScratchArena = State.ScratchArena;
  // The masks keep the table's order, so an entry's index in Handlers is the handler's position.
  for (uint32_t Operations : State.HandlerOperations)
    Report.Handlers.push_back("operations mask " + Hex(Operations, 8));
}

// Returns nullptr when the lookup fails, which the caller turns into a note. The cast from VOID*
// is unchecked, so PROTOCOL must be the type that belongs to Guid.
template <typename PROTOCOL>
PROTOCOL* Locate(EFI_BOOT_SERVICES* Bs, const EFI_GUID& Guid) {
  VOID* Interface = nullptr;
  if (EFI_ERROR(Bs->LocateProtocol(const_cast<EFI_GUID*>(&Guid), nullptr, &Interface))) return nullptr;
  return static_cast<PROTOCOL*>(Interface);
}

// The requests go through the interfaces the platform hands out, as the DXE core's would.
void AskRequests(EFI_BOOT_SERVICES* Bs, BOOT_REPORT& Report) {
  // The path texts come from the device path library linked into this program; when the
  // linked driver was not started its pool wrappers still need the platform's services.
  host::linked::Seed(Bs);
  // Path below points into this vector's storage, so the vector must stay alive and unchanged
  // until the last request.
  std::vector<uint8_t> PathBytes = SamplePath();
  Report.RequestPath = "PciRoot(0x0)/Pci(0x1F,0x0)/\\EFI\\BOOT\\BOOTX64.EFI";
  const auto* Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(PathBytes.data());
  // Only the two signature bytes are set; the other 510 are zero, so the buffer starts like an
  // image but holds no PE headers.
  std::vector<uint8_t> Image(512, 0);
  Image[0] = 'M';
  Image[1] = 'Z';

  auto* Security2 = Locate<EFI_SECURITY2_ARCH_PROTOCOL>(Bs, EFI_SECURITY2_ARCH_PROTOCOL_GUID);
  auto* Security = Locate<EFI_SECURITY_ARCH_PROTOCOL>(Bs, EFI_SECURITY_ARCH_PROTOCOL_GUID);
  auto* Deferred = Locate<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL>(Bs, EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID);
  if (Security2 != nullptr) {
    Report.Requests.push_back(
        {"FileAuthentication(path, no buffer)", Security2->FileAuthentication(Security2, Path, nullptr, 0, FALSE), ""});
    // The status is kept in a variable because both the answer and its detail need it, and a
    // second call would be another request to the driver.
    EFI_STATUS Status = Security2->FileAuthentication(Security2, Path, Image.data(), Image.size(), FALSE);
    // Before End-of-DXE an image that is not platform firmware is refused with
    // EFI_ACCESS_DENIED and listed as deferred (the listing below shows it).
    Report.Requests.push_back(
        {"FileAuthentication(path, 512-byte buffer)", Status,
         Status == EFI_ACCESS_DENIED ? "not platform firmware, before End-of-DXE: deferred" : ""});
    Report.Requests.push_back({"FileAuthentication(null path, null buffer)",
                               Security2->FileAuthentication(Security2, nullptr, nullptr, 0, FALSE),
                               "refused before any handler"});
  } else {
    Report.Notes.push_back("EFI_SECURITY2_ARCH_PROTOCOL could not be located: FileAuthentication not asked");
  }
  if (Security != nullptr) {
    Report.Requests.push_back(
        {"FileAuthenticationState(0, path)", Security->FileAuthenticationState(Security, 0, Path), ""});
  } else {
    Report.Notes.push_back("EFI_SECURITY_ARCH_PROTOCOL could not be located: FileAuthenticationState not asked");
  }
  // This has to follow the FileAuthentication requests, because an image deferred by them is
  // listed here.
  if (Deferred != nullptr) {
    // The deferred image table as a boot manager lists it: from index 0 to EFI_NOT_FOUND.
    for (UINTN Index = 0;; Index++) {
      EFI_DEVICE_PATH_PROTOCOL* ImagePath = nullptr;
      VOID* ImageBuffer = nullptr;
      UINTN ImageSize = 0;
      BOOLEAN BootOption = FALSE;
      EFI_STATUS Status = Deferred->GetImageInfo(Deferred, Index, &ImagePath, &ImageBuffer, &ImageSize, &BootOption);
      // The detail for the call that ends the loop. With one deferred image, index 0 succeeds and
      // index 1 says "end of the list"; with none, index 0 gives the single row "no deferred
      // image".
      std::string Detail = Index == 0 ? "no deferred image" : "end of the list";
      if (Status == EFI_SUCCESS) {
        Detail = host::linked::DevicePathText(ImagePath, false);
        Detail += BootOption ? ", boot option" : ", not a boot option";
      }
      Report.Requests.push_back({"GetImageInfo(index " + std::to_string(Index) + ")", Status, Detail});
      // Any status but success ends the loop, not just EFI_NOT_FOUND, and the failing call is
      // still recorded.
      if (Status != EFI_SUCCESS) break;
    }
  } else {
    Report.Notes.push_back("EFI_DEFERRED_IMAGE_LOAD_PROTOCOL could not be located: GetImageInfo not asked");
  }
}

}  // namespace

BOOT_REPORT RunDefaultBoot(const BOOT_OPTIONS& Options) {
  BOOT_REPORT Report;
  std::unique_ptr<host::DriverImage> Image;
  if (Options.Efi) {
    // An empty file name selects the build's own driver. Loading comes before the platform is
    // built, so a file that is refused or unreadable throws before any boot work.
    Report.Driver = Options.EfiFile.empty() ? host::BuiltDriverPath() : Options.EfiFile;
    Image = host::LoadEfiDriverFile(Report.Driver);
  } else {
    Report.Driver = "linked driver";
    Image = host::LoadLinkedDriver();
  }
  // Declared after Image, so it is destroyed first: the events it holds can point to notify
  // functions inside the image.
  host::Platform Platform;
  const DRIVER_SOURCE Source = SetUpDefaultPlatform(Platform);
  EFI_SYSTEM_TABLE* SystemTable = Platform.SystemTable();
  // The snapshots belong between setup and Start. Taken earlier, they would make the platform's
  // own handles and tables look like the driver's; taken later, they would hide what the driver
  // added.
  const std::vector<EFI_HANDLE> HandlesBefore = Platform.Handles();
  const size_t AllocationsBefore = Platform.AllocationsMade();
  std::vector<EFI_GUID> TablesBefore;
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    TablesBefore.push_back(SystemTable->ConfigurationTable[Index].VendorGuid);
  }

  // A failing entry status is recorded, not thrown, and collection goes on, so the report also
  // shows what a failed driver left behind.
  Report.EntryStatus = Image->Start(Platform, Source.Volume, Source.FilePath);
  EFI_HANDLE ImageHandle = Image->ImageHandle();

  // Pool first: the tool's own questions below allocate through the same services.
  CollectPool(Platform, AllocationsBefore, Report);
  CollectHandles(Platform, HandlesBefore, ImageHandle, Report);
  CollectEvents(Platform, *Image, Report);
  CollectConfigurationTables(SystemTable, TablesBefore, Report);
  if (Image->Kind() == host::DriverKind::Linked) {
    CollectDriverState(Report);
  } else {
    Report.Notes.push_back(
        "the driver's own state (trace, arena, handler table) lies inside the loaded image: not shown");
    Report.Notes.push_back(
        "the loaded image carries no names for its notify functions: each is shown by its offset in the image");
  }
  AskRequests(Platform.BootServices(), Report);
  return Report;
}

}  // namespace tool
