/*
 * Boots the image authentication driver inside a simulated platform and puts requests to it. The
 * constructor lays out variables, HOBs and the recording crypto service before it starts the
 * driver, then raises the events the settings ask for. A request usually takes a device path from
 * PathFor, which creates the matching simulated device on first use, and passes it with the image
 * to Authenticate. Authenticate and DriverDigest both clear the shared crypto recorder first, so
 * what it holds describes the latest request only. ForgetEarlierRequests removes the tables that
 * requests leave behind.
 */
#include "tools/imageauth/DriverBoot.h"

#include <cstring>
#include <stdexcept>

#include "DevicePath.h"
#include "DevicePathNodes.h"
#include "Guids.h"
#include "Protocol/PciIo.h"
#include "Protocol/SecureBootTrigger.h"
#include "Protocol/Security.h"
#include "host/devices/RegionListData.h"
#include "host/dxe/DevicePathBuilder.h"
#include "host/dxe/HobList.h"
#include "host/loader/LinkedDriver.h"
#include "tools/imageauth/DefaultPlatform.h"

namespace tool {

namespace {

constexpr uint32_t DB_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                   EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

struct ORIGIN_ROW {
  ORIGIN_CHOICE Origin;
  const char* Name;
};
// Read in both directions, by OriginByName and OriginName, so a name added here works for parsing
// and for printing.
constexpr ORIGIN_ROW ORIGINS[] = {
    {ORIGIN_CHOICE::Firmware, "firmware"},   {ORIGIN_CHOICE::OptionRom, "option-rom"},
    {ORIGIN_CHOICE::Removable, "removable"}, {ORIGIN_CHOICE::Fixed, "fixed"},
    {ORIGIN_CHOICE::Network, "network"},     {ORIGIN_CHOICE::None, "none"},
};

// The first four bytes are the compressed EISA id 0x0A0341D0 in little-endian order, the next four
// the _UID.
std::vector<uint8_t> PciRootNode() {
  const uint8_t Hid[] = {0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00};  // PNP0A03, _UID 0
  return host::DevicePathBuilder().Node(ACPI_DEVICE_PATH, ACPI_DP, Hid).Nodes();
}

// Node writes its own four-byte header from the type and subtype, so the header already in Root is
// skipped and only its payload passed on. The builder is returned open, letting callers append
// further nodes.
host::DevicePathBuilder PciPath(uint8_t Device) {
  host::DevicePathBuilder Builder;
  const std::vector<uint8_t> Root = PciRootNode();
  Builder.Node(Root[0], Root[1], std::span(Root).subspan(4));
  Builder.Pci(0, Device);
  return Builder;
}

// Widens char by char without decoding, which is right for ASCII names only.
std::u16string Wide(const std::string& Text) { return std::u16string(Text.begin(), Text.end()); }

}  // namespace

// The match is exact, case included; an unknown name gives nullopt for the caller to report.
std::optional<ORIGIN_CHOICE> OriginByName(const std::string& Name) {
  for (const ORIGIN_ROW& Row : ORIGINS) {
    if (Name == Row.Name) return Row.Origin;
  }
  return std::nullopt;
}

const char* OriginName(ORIGIN_CHOICE Origin) {
  for (const ORIGIN_ROW& Row : ORIGINS) {
    if (Row.Origin == Origin) return Row.Name;
  }
  return "?";
}

// The order matters: variables, crypto service and HOB list are in place before Start, while the
// events come after it, when the driver has had the chance to register for them.
DriverBoot::DriverBoot(const BOOT_SETTINGS& Settings, const PLATFORM_SETUP& Setup) {
  driver_ = Settings.Efi
                ? host::LoadEfiDriverFile(Settings.EfiFile.empty() ? host::BuiltDriverPath() : Settings.EfiFile)
                : host::LoadLinkedDriver();
  platform_ = std::make_unique<host::Platform>();
  host::Platform& P = *platform_;
  const DRIVER_SOURCE Source = SetUpDefaultPlatform(P);
  // The default platform's Secure Boot variables give way to the chosen ones.
  P.DeleteVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE);
  P.DeleteVariable(u"AuditMode", EFI_GLOBAL_VARIABLE);
  // Without a chosen value the variable stays deleted, which lets a caller boot a machine that has
  // no SecureBoot variable at all. SetupMode keeps the default platform's 0.
  if (Settings.SecureBoot)
    P.SetVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, Settings.SecureBootAttributes, {*Settings.SecureBoot});
  if (Settings.AuditMode) {
    P.SetVariable(u"AuditMode", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                  {*Settings.AuditMode});
  }
  if (Settings.Db) P.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, DB_ATTRIBUTES, *Settings.Db);
  if (Settings.Dbx) P.SetVariable(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, DB_ATTRIBUTES, *Settings.Dbx);
  if (Settings.Dbt) P.SetVariable(u"dbt", EFI_IMAGE_SECURITY_DATABASE_GUID, DB_ATTRIBUTES, *Settings.Dbt);
  if (Settings.NamedAuthorityMode != 0) {
    // The chosen mode is the fourth byte of this seven-byte value; the three policy bytes behind
    // it all say deny on failure.
    P.SetVariable(u"SecureBootSetup", host::linked::SECURE_BOOT_SETUP_VARIABLE_GUID,
                  EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                  {1, 1, 0, Settings.NamedAuthorityMode, host::linked::POLICY_DENY_ON_FAILURE,
                   host::linked::POLICY_DENY_ON_FAILURE, host::linked::POLICY_DENY_ON_FAILURE});
  }
  crypto_ = std::make_unique<host::RecordedCryptoService>(P);
  if (Setup) {
    // Setup runs while the driver is not yet started, so whatever it adds to the platform is there
    // from the driver's first instruction. An empty result keeps the default HOB list.
    const std::vector<std::vector<uint8_t>> Records = Setup(P);
    if (!Records.empty()) {
      // The default platform's trace hub HOB again, then the region list.
      std::vector<uint8_t> TraceData(24, 0);
      const uint32_t Base = DEFAULT_TRACE_BASE;
      std::memcpy(TraceData.data() + 20, &Base, sizeof(Base));
      // The first 24 bytes of the block are left out below: that is the length of the GUID HOB
      // header, which the builder's Guid call writes itself.
      const std::vector<uint8_t> Block = host::RegionBlock(Records);
      P.InstallHobList(host::HobListBuilder()
                           .Handoff()
                           .Guid(TRACE_HUB_HOB_GUID, TraceData)
                           .Guid(host::REGION_LIST_BLOCK_GUID, std::span(Block).subspan(24))
                           .End());
    }
  }
  // A failing status is stored, not thrown, so the constructor still finishes.
  entryStatus_ = driver_->Start(P, Source.Volume, Source.FilePath);
  // The tool's own calls into the linked library (device path text, certificates) need the
  // platform's services and an arena even when the driver started is the .efi.
  host::linked::Seed(P.BootServices());
  if (Settings.EndOfDxe) P.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  if (Settings.Trigger) InstallTrigger();
  // Remembers whether either table existed before any request was made. ForgetEarlierRequests
  // depends on this to know that the tables it removes come from requests.
  tablesAtSetUp_ = P.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID) != nullptr ||
                   P.FindConfigurationTable(host::linked::SIGNER_STATISTICS_TABLE_GUID) != nullptr;
}

void DriverBoot::ForgetEarlierRequests() {
  // Tables published during start could not be told from those of a request, and removing them
  // would change the state the driver booted into.
  if (tablesAtSetUp_) throw std::logic_error("the driver published request tables while it started");
  EFI_BOOT_SERVICES* Bs = platform_->BootServices();
  for (const EFI_GUID* Guid : {&EFI_IMAGE_SECURITY_DATABASE_GUID, &host::linked::SIGNER_STATISTICS_TABLE_GUID}) {
    // Removing a table that is not installed returns an error under UEFI rules, so an absent one
    // is skipped and not taken for a failure.
    if (platform_->FindConfigurationTable(*Guid) == nullptr) continue;
    // Installing a null table under a GUID is how UEFI removes the entry.
    if (EFI_ERROR(Bs->InstallConfigurationTable(const_cast<EFI_GUID*>(Guid), nullptr))) {
      throw std::runtime_error("a configuration table of an earlier request could not be taken away");
    }
  }
}

// The null handle asks for a new one, and the interface is null because the protocol has no
// functions to offer: its arrival is the whole message.
void DriverBoot::InstallTrigger() {
  EFI_HANDLE Trigger = nullptr;
  if (EFI_ERROR(platform_->InstallProtocol(Trigger, SECURE_BOOT_TRIGGER_PROTOCOL_GUID, nullptr))) {
    throw std::runtime_error("the Secure Boot trigger protocol could not be installed");
  }
}

std::vector<DEFERRED_ENTRY> DriverBoot::DeferredImages() {
  std::vector<DEFERRED_ENTRY> Entries;
  VOID* Interface = nullptr;
  EFI_BOOT_SERVICES* Bs = platform_->BootServices();
  if (EFI_ERROR(
          Bs->LocateProtocol(const_cast<EFI_GUID*>(&EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID), nullptr, &Interface))) {
    // No such protocol means nothing to list, and the result is the same empty vector as for a
    // driver that deferred no image.
    return Entries;
  }
  auto* Deferred = static_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL*>(Interface);
  // The protocol has no call that returns a count, so the index rises until GetImageInfo returns
  // an error.
  for (UINTN Index = 0;; Index++) {
    EFI_DEVICE_PATH_PROTOCOL* Path = nullptr;
    VOID* Image = nullptr;
    UINTN Size = 0;
    BOOLEAN BootOption = FALSE;
    if (EFI_ERROR(Deferred->GetImageInfo(Deferred, Index, &Path, &Image, &Size, &BootOption))) break;
    Entries.push_back({host::linked::DevicePathText(Path, false), BootOption != FALSE});
  }
  return Entries;
}

DriverBoot::~DriverBoot() = default;

std::vector<uint8_t> DriverBoot::PathFor(ORIGIN_CHOICE Origin, const std::string& FileName) {
  host::Platform& P = *platform_;
  switch (Origin) {
    case ORIGIN_CHOICE::Removable:
    case ORIGIN_CHOICE::Fixed: {
      const bool Removable = Origin == ORIGIN_CHOICE::Removable;
      // Each device is created once and kept by the object, so repeated calls return paths on the
      // same device and do not install a second one.
      std::unique_ptr<host::BlockDevice>& Device = Removable ? removable_ : fixed_;
      host::DevicePathBuilder Disk = PciPath(Removable ? 0x14 : 0x17);
      if (!Device) {
        host::BlockDevice::Options Options;
        // Built before the file node is appended, so the device gets the path of the disk alone,
        // of which the returned path is an extension.
        Options.DevicePath = Disk.Build();
        Options.Removable = Removable;
        Device = std::make_unique<host::BlockDevice>(P, Options);
      }
      return Disk.FilePath(Wide(FileName)).Build();
    }
    case ORIGIN_CHOICE::OptionRom: {
      host::DevicePathBuilder Card = PciPath(0x02);
      if (!optionRom_) optionRom_ = std::make_unique<host::PciDevice>(P, Card.Build(), 0);
      // Only the end is filled in, at 4 + 8 = 12. The range 0 to 0xFFFF is inclusive and so spans
      // 64 KiB.
      uint8_t Offsets[20] = {};  // Reserved u32, StartingOffset u64 0, EndingOffset u64
      const uint64_t End = 0xFFFF;
      std::memcpy(Offsets + 12, &End, sizeof(End));
      return Card.Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, Offsets).Build();
    }
    case ORIGIN_CHOICE::Network: {
      // The node's address field is 32 bytes wide; a MAC address uses the first six, the rest stay
      // zero, and the interface type follows at index 32. No device is created for this origin.
      uint8_t Mac[33] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
      Mac[32] = 1;  // IfType: Ethernet
      return PciPath(0x03).Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Mac).Build();
    }
    case ORIGIN_CHOICE::Firmware: {
      host::DevicePathBuilder Device;
      Device.Vendor(MEDIA_DEVICE_PATH, host::linked::FIRMWARE_VENDOR_MEDIA_GUID);
      // Build is called here while the path holds only the vendor node; the file node is added
      // afterwards for the returned path.
      if (!firmware_) firmware_ = std::make_unique<host::LoadFileDevice>(P, Device.Build());
      const EFI_GUID File = {0x7F1E35A4, 0x1C39, 0x4B7E, {0x8F, 0x61, 0x2D, 0x55, 0x0B, 0x9A, 0x44, 0x31}};
      return Device.FvFile(File).Build();
    }
    case ORIGIN_CHOICE::None:
      break;
  }
  // A vendor-defined hardware path for which no device is created, standing for an image whose
  // origin belongs to none of the other choices.
  const EFI_GUID Vendor = {0x9A1F2B3C, 0x4D5E, 0x4F60, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};
  return host::DevicePathBuilder().Vendor(HARDWARE_DEVICE_PATH, Vendor).Build();
}

EFI_STATUS DriverBoot::Authenticate(std::span<const uint8_t> Image, std::span<const uint8_t> DevicePath,
                                    bool BootPolicy) {
  VOID* Interface = nullptr;
  EFI_BOOT_SERVICES* Bs = platform_->BootServices();
  if (EFI_ERROR(Bs->LocateProtocol(const_cast<EFI_GUID*>(&EFI_SECURITY2_ARCH_PROTOCOL_GUID), nullptr, &Interface))) {
    // Returned by this wrapper when the Security2 protocol is missing, for example because the
    // driver failed to start; the driver has then not judged the image.
    return EFI_NOT_FOUND;
  }
  auto* Security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(Interface);
  // The device path is the platform's, as the DXE core's would be; the image is read where
  // the caller holds it (a kernel is megabytes: a copy would cost as much as one of the
  // driver's digests).
  void* Path = platform_->Keep(DevicePath);
  // An empty span is passed as a null buffer with size 0. The cast is needed because the protocol
  // takes a non-const pointer.
  void* Buffer = Image.empty() ? nullptr : const_cast<uint8_t*>(Image.data());
  // Must come right before the request: ImageSignatures reads the recorder afterwards and would
  // otherwise count signatures of earlier images.
  crypto_->Recorder().Clear();
  return Security2->FileAuthentication(Security2, static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path), Buffer, Image.size(),
                                       BootPolicy ? TRUE : FALSE);
}

// Index is a position in the digest command's algorithm table. An empty result means that the
// driver does not hash this image.
std::vector<uint8_t> DriverBoot::DriverDigest(std::span<const uint8_t> Image, uint32_t Index) {
  // ImageDigest calls straight into the linked library, so with an .efi started the answer would
  // not come from the driver under test.
  if (driver_->Kind() != host::DriverKind::Linked) {
    throw std::logic_error("the driver's digest operation is reachable in the linked driver only");
  }
  crypto_->Recorder().Clear();
  return host::linked::ImageDigest(Image, Index);
}

std::string DriverBoot::PathText(std::span<const uint8_t> DevicePath, bool Shortcuts) {
  void* Path = platform_->Keep(DevicePath);
  return host::linked::DevicePathText(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path), Shortcuts);
}

}  // namespace tool
