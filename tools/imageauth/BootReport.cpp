#include "tools/imageauth/BootReport.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "Protocol/Security.h"
#include "core/AuthHandlers.h"
#include "core/Deferral.h"
#include "core/DriverEntry.h"
#include "core/Globals.h"
#include "host/dxe/DevicePathBuilder.h"
#include "parse/ScratchArena.h"
#include "tools/imageauth/DefaultPlatform.h"
#include "tools/imageauth/Names.h"
#include "trace/TraceHandle.h"
#include "verify/VerifySettings.h"

namespace tool {

namespace {

// PciRoot(0x0)/Pci(0x1F,0x0)/\EFI\BOOT\BOOTX64.EFI, terminated.
std::vector<uint8_t> SamplePath() {
  const uint8_t PciRoot[] = {0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00};  // _HID PNP0A03, _UID 0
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
  for (size_t Index = 0; Index < All.size(); Index++) {
    EFI_HANDLE Handle = All[Index];
    bool Existed = std::find(Before.begin(), Before.end(), Handle) != Before.end();
    if (Existed && Handle != ImageHandle) continue;
    HANDLE_PROTOCOLS Entry;
    Entry.Handle =
        "handle #" + std::to_string(Index + 1) +
        (Handle == ImageHandle ? " (the driver's image handle, from the platform)" : " (created by the driver)");
    for (const EFI_GUID& Protocol : Platform.ProtocolsOn(Handle)) Entry.Protocols.push_back(GuidName(Protocol));
    Report.Handles.push_back(Entry);
  }
}

std::string NotifyName(EFI_EVENT_NOTIFY Notify) {
  if (Notify == LoadVerificationSettings) return "LoadVerificationSettings";
  if (Notify == OnEndOfDxe) return "OnEndOfDxe";
  return Notify == nullptr ? "no notify function" : "notify function " + Hex(reinterpret_cast<uint64_t>(Notify));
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
      return "TPL " + std::to_string(Tpl);
  }
}

std::string EventTypeName(UINT32 Type) {
  if (Type == EVT_NOTIFY_SIGNAL) return "EVT_NOTIFY_SIGNAL";
  if (Type == EVT_NOTIFY_WAIT) return "EVT_NOTIFY_WAIT";
  return "event type " + Hex(Type, 8);
}

void CollectEvents(const host::Platform& Platform, BOOT_REPORT& Report) {
  for (const host::Platform::EventInfo& Info : Platform.Events()) {
    ARMED_EVENT Event;
    Event.Type = EventTypeName(Info.Type);
    Event.Tpl = TplName(Info.NotifyTpl);
    Event.Notify = NotifyName(Info.NotifyFunction);
    if (Info.HasGroup) {
      Event.Trigger = "member of the " + GuidName(Info.Group);
    } else if (!Info.NotifyProtocols.empty()) {
      Event.Trigger = "on installation of " + GuidName(Info.NotifyProtocols.front());
    } else {
      Event.Trigger = "no group, no protocol";
    }
    Event.Trigger += ", notified " + std::to_string(Info.NotifyCount) + (Info.NotifyCount == 1 ? " time" : " times");
    Event.Closed = Info.Closed;
    Report.Events.push_back(Event);
  }
}

void CollectPool(const host::Platform& Platform, size_t Mark, BOOT_REPORT& Report) {
  std::map<EFI_MEMORY_TYPE, POOL_USE> ByType;
  for (const host::Platform::PoolBuffer& Buffer : Platform.LiveBuffersSince(Mark)) {
    POOL_USE& Use = ByType[Buffer.Type];
    Use.Type = MemoryTypeName(Buffer.Type);
    Use.Buffers++;
    Use.Bytes += Buffer.Size;
  }
  for (const auto& [Type, Use] : ByType) Report.Pool.push_back(Use);
}

void CollectConfigurationTables(const EFI_SYSTEM_TABLE* SystemTable, const std::vector<EFI_GUID>& Before,
                                BOOT_REPORT& Report) {
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    const EFI_GUID& Guid = SystemTable->ConfigurationTable[Index].VendorGuid;
    bool Existed = false;
    for (const EFI_GUID& Old : Before) Existed = Existed || Old == Guid;
    Report.ConfigurationTables.push_back({GuidText(Guid), GuidName(Guid), !Existed});
  }
}

void CollectDriverState(BOOT_REPORT& Report) {
  Report.TraceBase = gTraceBase;
  Report.TraceChannelAddress = TraceHandle != nullptr ? reinterpret_cast<uint64_t>(TraceHandle->ChannelAddress) : 0;
  Report.ScratchArena = ScratchArena != nullptr;
  for (UINT32 Index = 0; Index < SecurityHandlerTable.HandlerCount; Index++) {
    Report.Handlers.push_back("operations mask " + Hex(SecurityHandlerTable.Entries[Index].Operations, 8));
  }
}

template <typename PROTOCOL>
PROTOCOL* Locate(EFI_BOOT_SERVICES* Bs, const EFI_GUID& Guid) {
  VOID* Interface = nullptr;
  if (EFI_ERROR(Bs->LocateProtocol(const_cast<EFI_GUID*>(&Guid), nullptr, &Interface))) return nullptr;
  return static_cast<PROTOCOL*>(Interface);
}

// The requests go through the interfaces the platform hands out, as the DXE core's would.
void AskRequests(EFI_BOOT_SERVICES* Bs, BOOT_REPORT& Report) {
  std::vector<uint8_t> PathBytes = SamplePath();
  Report.RequestPath = "PciRoot(0x0)/Pci(0x1F,0x0)/\\EFI\\BOOT\\BOOTX64.EFI";
  const auto* Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(PathBytes.data());
  std::vector<uint8_t> Image(512, 0);
  Image[0] = 'M';
  Image[1] = 'Z';
  const std::string Dispatch =
      SecurityHandlerTable.HandlerCount == 0 ? "no handler registered" : "through the handler table";

  auto* Security2 = Locate<EFI_SECURITY2_ARCH_PROTOCOL>(Bs, EFI_SECURITY2_ARCH_PROTOCOL_GUID);
  auto* Security = Locate<EFI_SECURITY_ARCH_PROTOCOL>(Bs, EFI_SECURITY_ARCH_PROTOCOL_GUID);
  auto* Deferred = Locate<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL>(Bs, EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID);
  if (Security2 != nullptr) {
    Report.Requests.push_back({"FileAuthentication(path, no buffer)",
                               Security2->FileAuthentication(Security2, Path, nullptr, 0, FALSE), Dispatch});
    Report.Requests.push_back({"FileAuthentication(path, 512-byte buffer)",
                               Security2->FileAuthentication(Security2, Path, Image.data(), Image.size(), FALSE),
                               Dispatch});
    Report.Requests.push_back({"FileAuthentication(null path, null buffer)",
                               Security2->FileAuthentication(Security2, nullptr, nullptr, 0, FALSE),
                               "refused before any handler"});
  } else {
    Report.Notes.push_back("EFI_SECURITY2_ARCH_PROTOCOL could not be located: FileAuthentication not asked");
  }
  if (Security != nullptr) {
    Report.Requests.push_back(
        {"FileAuthenticationState(0, path)", Security->FileAuthenticationState(Security, 0, Path), Dispatch});
  } else {
    Report.Notes.push_back("EFI_SECURITY_ARCH_PROTOCOL could not be located: FileAuthenticationState not asked");
  }
  if (Deferred != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL* ImagePath = nullptr;
    VOID* ImageBuffer = nullptr;
    UINTN ImageSize = 0;
    BOOLEAN BootOption = FALSE;
    EFI_STATUS Status = Deferred->GetImageInfo(Deferred, 0, &ImagePath, &ImageBuffer, &ImageSize, &BootOption);
    Report.Requests.push_back({"GetImageInfo(index 0)", Status,
                               Status == EFI_NOT_FOUND ? "no deferred image" : "a deferred image is listed"});
  } else {
    Report.Notes.push_back("EFI_DEFERRED_IMAGE_LOAD_PROTOCOL could not be located: GetImageInfo not asked");
  }
}

}  // namespace

BOOT_REPORT RunDefaultBoot() {
  BOOT_REPORT Report;
  host::Platform Platform;
  EFI_HANDLE ImageHandle = SetUpDefaultPlatform(Platform);
  EFI_SYSTEM_TABLE* SystemTable = Platform.SystemTable();
  const std::vector<EFI_HANDLE> HandlesBefore = Platform.Handles();
  const size_t AllocationsBefore = Platform.AllocationsMade();
  std::vector<EFI_GUID> TablesBefore;
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    TablesBefore.push_back(SystemTable->ConfigurationTable[Index].VendorGuid);
  }

  Report.EntryStatus = DriverEntry(ImageHandle, SystemTable);

  // Pool first: the tool's own questions below allocate through the same services.
  CollectPool(Platform, AllocationsBefore, Report);
  CollectHandles(Platform, HandlesBefore, ImageHandle, Report);
  CollectEvents(Platform, Report);
  CollectConfigurationTables(SystemTable, TablesBefore, Report);
  CollectDriverState(Report);
  AskRequests(Platform.BootServices(), Report);
  return Report;
}

}  // namespace tool
