/*
 * Builds the firmware tables of one emulated boot and serves its configuration tables, call log
 * and planned faults. The constructor makes its platform the current one, fills the service tables
 * and computes their checksums. Service functions get no context argument, so they find the state
 * through CurrentState() and log themselves with Enter before doing their work. Host-side methods
 * go straight to state_, which leaves the log and the fault counters alone unless changing them is
 * their purpose.
 */
#include "host/dxe/Platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "host/dxe/PlatformState.h"

namespace host {

namespace {

Platform* gCurrent = nullptr;

constexpr UINT32 kTableRevision = 0x0002004B;  // UEFI 2.75

EFI_STATUS EFIAPI ServiceInstallConfigurationTable(EFI_GUID* Guid, VOID* Table) {
  // Enter and Take run before the GUID check, so a call with a null GUID is still logged and still
  // counts towards a planned fault.
  Platform::State& S = CurrentState().Enter("InstallConfigurationTable", TPL_NOTIFY);
  EFI_STATUS Injected = EFI_SUCCESS;
  if (S.TableFaults.Take(Injected)) {
    return Injected;
  }
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return S.Owner->InstallConfigurationTable(*Guid, Table);
}

}  // namespace

Platform::State& CurrentState() {
  if (gCurrent == nullptr) {
    // A service called between boots: nothing sensible can answer it.
    std::fprintf(stderr, "imageauth emulator: boot service called with no platform\n");
    std::abort();
  }
  return gCurrent->Internal();
}

Platform::State& Platform::State::Enter(const char* Service, EFI_TPL MaxTpl) {
  Calls.emplace_back(Service);
  // A call at MaxTpl itself is allowed: with TPL_NOTIFY (16) as the limit, 16 passes and 17 is
  // noted.
  if (Tpl > MaxTpl) {
    TplViolations.push_back(std::string(Service) + " at TPL " + std::to_string(Tpl));
  }
  return *this;
}

void* Platform::State::Keep(const void* Bytes, size_t Size) {
  // Rounds up to whole 8-byte words and adds one, so Size 0 still yields a distinct block and zero
  // bytes follow the data: 9 bytes take 2 + 1 = 3 words.
  auto Block = std::make_unique<uint64_t[]>((Size + 7) / 8 + 1);
  if (Size != 0) {
    std::memcpy(Block.get(), Bytes, Size);
  }
  void* Address = Block.get();
  // Moving the owner into Kept leaves the block where it is, so Address stays valid as Kept grows.
  Kept.push_back(std::move(Block));
  return Address;
}

void Platform::State::UpdateTableCrcs() {
  // Firmware keeps each table header's CRC32 current (computed with the field itself zero).
  auto Update = [](EFI_TABLE_HEADER& Hdr) {
    Hdr.CRC32 = 0;
    Hdr.CRC32 = Crc32(&Hdr, Hdr.HeaderSize);
  };
  // HeaderSize is the size of the whole table, so the checksum covers its pointers and counts too.
  // Call this again after changing any of them.
  Update(BootServices.Hdr);
  Update(RuntimeServices.Hdr);
  Update(SystemTable.Hdr);
}

std::string GuidToString(const EFI_GUID& Guid) {
  // The text takes 36 characters and a terminator.
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1, Guid.Data2,
                Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
                Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

Platform::Platform() : state_(std::make_unique<State>()) {
  if (gCurrent != nullptr) {
    // Thrown before gCurrent changes. The destructor doesn't run for an object whose constructor
    // threw, so the existing platform stays current.
    throw std::logic_error("only one emulated platform may exist at a time");
  }
  gCurrent = this;
  State& S = *state_;
  S.Owner = this;

  EFI_BOOT_SERVICES& Bs = S.BootServices;
  std::memset(&Bs, 0, sizeof(Bs));
  Bs.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, kTableRevision, sizeof(EFI_BOOT_SERVICES), 0, 0};
  EFI_RUNTIME_SERVICES& Rt = S.RuntimeServices;
  std::memset(&Rt, 0, sizeof(Rt));
  Rt.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, kTableRevision, sizeof(EFI_RUNTIME_SERVICES), 0, 0};

  // The stubs go in first; the calls below overwrite the members that are implemented, so a stub
  // fill placed later would undo them.
  FillUnsupportedServices(Bs, Rt);
  FillPoolServices(Bs);
  FillHandleServices(Bs);
  FillEventServices(Bs);
  FillCrc32MemoryAndCounterServices(Bs);
  FillVariableServices(Rt);
  Bs.InstallConfigurationTable = ServiceInstallConfigurationTable;

  EFI_SYSTEM_TABLE& St = S.SystemTable;
  std::memset(&St, 0, sizeof(St));
  St.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, kTableRevision, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  St.FirmwareVendor = const_cast<CHAR16*>(u"imageauth emulated platform");
  St.FirmwareRevision = 0x00010000;
  St.RuntimeServices = &Rt;
  St.BootServices = &Bs;
  St.NumberOfTableEntries = 0;
  St.ConfigurationTable = nullptr;
  // Must come last, since the checksums cover the members assigned above.
  S.UpdateTableCrcs();
}

Platform::~Platform() {
  // Pool blocks are raw malloc memory that the map doesn't own, so those still live are freed
  // here.
  for (auto& [Buffer, Block] : state_->Pool) {
    std::free(Buffer);
  }
  gCurrent = nullptr;
}

Platform* Platform::Current() { return gCurrent; }
Platform::State& Platform::Internal() { return *state_; }
EFI_SYSTEM_TABLE* Platform::SystemTable() { return &state_->SystemTable; }
EFI_BOOT_SERVICES* Platform::BootServices() { return &state_->BootServices; }
EFI_RUNTIME_SERVICES* Platform::RuntimeServices() { return &state_->RuntimeServices; }

const std::vector<std::string>& Platform::Calls() const { return state_->Calls; }
size_t Platform::CallCount(std::string_view Service) const {
  return static_cast<size_t>(std::count(state_->Calls.begin(), state_->Calls.end(), Service));
}
void Platform::RecordCall(std::string_view Service) { state_->Calls.emplace_back(Service); }
const std::vector<std::string>& Platform::TplViolations() const { return state_->TplViolations; }
void Platform::ForgetCalls() {
  state_->Calls.clear();
  state_->TplViolations.clear();
  state_->VariableReads.clear();
}

void* Platform::Keep(std::span<const uint8_t> Bytes) { return state_->Keep(Bytes.data(), Bytes.size()); }

EFI_STATUS Platform::InstallConfigurationTable(const EFI_GUID& Guid, void* Table) {
  auto& Tables = state_->ConfigurationTables;
  auto It = std::find_if(Tables.begin(), Tables.end(),
                         [&Guid](const EFI_CONFIGURATION_TABLE& Entry) { return Entry.VendorGuid == Guid; });
  if (It != Tables.end()) {
    if (Table == nullptr) {
      Tables.erase(It);
    } else {
      It->VendorTable = Table;
    }
  } else if (Table == nullptr) {
    return EFI_NOT_FOUND;
  } else {
    Tables.push_back(EFI_CONFIGURATION_TABLE{Guid, Table});
  }
  // Adding an entry can move the vector's storage, so the pointer is published again with the
  // count, before the checksums are recomputed.
  state_->SystemTable.NumberOfTableEntries = Tables.size();
  state_->SystemTable.ConfigurationTable = Tables.empty() ? nullptr : Tables.data();
  state_->UpdateTableCrcs();
  return EFI_SUCCESS;
}

// Plan turns Nth into an absolute call number: after 3 calls, Nth 2 makes call 5 fail.
void Platform::FailConfigurationTable(size_t Nth, EFI_STATUS Status) { state_->TableFaults.Plan(Nth, false, Status); }

void Platform::FailConfigurationTablesFrom(size_t Nth, EFI_STATUS Status) {
  state_->TableFaults.Plan(Nth, true, Status);
}

void Platform::FailCreateEventEx(size_t Nth, EFI_STATUS Status) { state_->EventExFaults.Plan(Nth, false, Status); }

void Platform::FailCreateEventExFrom(size_t Nth, EFI_STATUS Status) { state_->EventExFaults.Plan(Nth, true, Status); }

void Platform::FailCreateEventExFor(const EFI_GUID& Group, EFI_STATUS Status) {
  // Holds one group at a time; a later call replaces the earlier group and status.
  state_->EventExFailGroupSet = true;
  state_->EventExFailGroup = Group;
  state_->EventExFailGroupStatus = Status;
}

void Platform::ClearCreateEventExFaults() {
  // CallsMade is kept, because later plans count on from it.
  state_->EventExFaults.FailNth = 0;
  state_->EventExFaults.FailFrom = 0;
  state_->EventExFailGroupSet = false;
}

void* Platform::FindConfigurationTable(const EFI_GUID& Guid) const {
  for (const auto& Entry : state_->ConfigurationTables) {
    if (Entry.VendorGuid == Guid) {
      return Entry.VendorTable;
    }
  }
  // Null can only mean the GUID is absent, as installing a null table removes the entry.
  return nullptr;
}

}  // namespace host

bool operator==(const EFI_GUID& First, const EFI_GUID& Second) {
  // Comparing bytes is exact because EFI_GUID's 4 + 2 + 2 + 8 bytes leave no padding.
  return std::memcmp(&First, &Second, sizeof(EFI_GUID)) == 0;
}
