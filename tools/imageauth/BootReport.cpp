#include "tools/imageauth/BootReport.h"

#include <cstring>

#include "Protocol/Security.h"
#include "core/AuthHandlers.h"
#include "core/DriverEntry.h"
#include "core/Globals.h"
#include "parse/ScratchArena.h"
#include "tools/imageauth/DefaultPlatform.h"
#include "tools/imageauth/Names.h"
#include "trace/TraceHandle.h"

namespace tool {

namespace {

// PciRoot(0x0)/Pci(0x1F,0x0)/\EFI\BOOT\BOOTX64.EFI, terminated.
std::vector<uint8_t> SamplePath() {
  std::vector<uint8_t> Path = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,  // PciRoot(0)
                               0x01, 0x01, 0x06, 0x00, 0x00, 0x1F};                                     // Pci(0,1F)
  const char16_t Name[] = u"\\EFI\\BOOT\\BOOTX64.EFI";
  uint16_t Length = static_cast<uint16_t>(4 + sizeof(Name));
  Path.insert(Path.end(), {0x04, 0x04, static_cast<uint8_t>(Length), static_cast<uint8_t>(Length >> 8)});
  const auto* Bytes = reinterpret_cast<const uint8_t*>(Name);
  Path.insert(Path.end(), Bytes, Bytes + sizeof(Name));
  Path.insert(Path.end(), {0x7F, 0xFF, 0x04, 0x00});
  return Path;
}

void CollectPool(const host::Platform& Platform, BOOT_REPORT& Report) {
  for (EFI_MEMORY_TYPE Type : {EfiBootServicesData, EfiRuntimeServicesData}) {
    if (Platform.LiveAllocations(Type) != 0) {
      Report.Pool.push_back({MemoryTypeName(Type), Platform.LiveAllocations(Type), Platform.LiveBytes(Type)});
    }
  }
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
  DefaultPlatform Defaults(Platform);
  EFI_SYSTEM_TABLE* SystemTable = Platform.SystemTable();
  std::vector<EFI_GUID> TablesBefore;
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    TablesBefore.push_back(SystemTable->ConfigurationTable[Index].VendorGuid);
  }

  static int ImageHandleStandIn = 0;
  Report.EntryStatus = DriverEntry(&ImageHandleStandIn, SystemTable);

  // Pool first: the tool's own questions below allocate through the same services.
  CollectPool(Platform, Report);
  CollectConfigurationTables(SystemTable, TablesBefore, Report);
  CollectDriverState(Report);
  AskRequests(Platform.BootServices(), Report);
  return Report;
}

}  // namespace tool
