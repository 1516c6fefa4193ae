#include "host/devices/PciDevice.h"

#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace host {

struct PciStubs {
  // Shared end of the refused members. It ignores their arguments, so output pointers passed by
  // the caller are never written and may be null.
  static EFI_STATUS Refuse(EFI_PCI_IO_PROTOCOL* This, const char* Member) {
    PciDevice::From(This)->Calls_.emplace_back(Member);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI PollMem(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64,
                                   UINT64, UINT64*) {
    return Refuse(This, "PollMem");
  }
  static EFI_STATUS EFIAPI PollIo(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64,
                                  UINT64, UINT64*) {
    return Refuse(This, "PollIo");
  }
  static EFI_STATUS EFIAPI MemRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*) {
    return Refuse(This, "Mem.Read");
  }
  static EFI_STATUS EFIAPI MemWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*) {
    return Refuse(This, "Mem.Write");
  }
  static EFI_STATUS EFIAPI IoRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*) {
    return Refuse(This, "Io.Read");
  }
  static EFI_STATUS EFIAPI IoWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*) {
    return Refuse(This, "Io.Write");
  }
  static EFI_STATUS EFIAPI PciRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, VOID*) {
    return Refuse(This, "Pci.Read");
  }
  static EFI_STATUS EFIAPI PciWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, VOID*) {
    return Refuse(This, "Pci.Write");
  }
  static EFI_STATUS EFIAPI CopyMem(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8, UINT64,
                                   UINTN) {
    return Refuse(This, "CopyMem");
  }
  static EFI_STATUS EFIAPI Map(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_OPERATION, VOID*, UINTN*,
                               EFI_PHYSICAL_ADDRESS*, VOID**) {
    return Refuse(This, "Map");
  }
  static EFI_STATUS EFIAPI Unmap(EFI_PCI_IO_PROTOCOL* This, VOID*) { return Refuse(This, "Unmap"); }
  static EFI_STATUS EFIAPI AllocateBuffer(EFI_PCI_IO_PROTOCOL* This, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, VOID**,
                                          UINT64) {
    return Refuse(This, "AllocateBuffer");
  }
  static EFI_STATUS EFIAPI FreeBuffer(EFI_PCI_IO_PROTOCOL* This, UINTN, VOID*) { return Refuse(This, "FreeBuffer"); }
  static EFI_STATUS EFIAPI Flush(EFI_PCI_IO_PROTOCOL* This) { return Refuse(This, "Flush"); }
  static EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL* This, UINTN*, UINTN*, UINTN*, UINTN*) {
    return Refuse(This, "GetLocation");
  }
  static EFI_STATUS EFIAPI GetBarAttributes(EFI_PCI_IO_PROTOCOL* This, UINT8, UINT64*, VOID**) {
    return Refuse(This, "GetBarAttributes");
  }
  static EFI_STATUS EFIAPI SetBarAttributes(EFI_PCI_IO_PROTOCOL* This, UINT64, UINT8, UINT64*, UINT64*) {
    return Refuse(This, "SetBarAttributes");
  }

  // Get answers the setting; the other operations change nothing and are refused.
  static EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                      UINT64, UINT64* Result) {
    PciDevice* Self = PciDevice::From(This);
    if (Operation != EfiPciIoAttributeOperationGet) {
      // The operation goes into the log as its number, so that a test can tell the refused ones
      // apart: EfiPciIoAttributeOperationSet, value 1, appears as "Attributes(1)".
      Self->Calls_.emplace_back("Attributes(" + std::to_string(static_cast<int>(Operation)) + ")");
      return EFI_UNSUPPORTED;
    }
    Self->Calls_.emplace_back("Attributes(Get)");
    if (Result == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Checked after the null test, so a null Result answers EFI_INVALID_PARAMETER even when a
    // failure is configured. On a configured error *Result stays unwritten. A warning status is
    // not an error to EFI_ERROR, so it gives the value and EFI_SUCCESS.
    if (EFI_ERROR(Self->AttributesStatus_)) {
      return Self->AttributesStatus_;
    }
    *Result = Self->Attributes_;
    return EFI_SUCCESS;
  }
};

// Valid only for the table inside a PciRecord: Protocol has to stay its first member, so that the
// interface pointer is also the record's address.
PciDevice* PciDevice::From(const EFI_PCI_IO_PROTOCOL* This) {
  static_assert(std::is_standard_layout_v<PciRecord>);
  return reinterpret_cast<const PciRecord*>(This)->Owner;
}

PciDevice::PciDevice(Platform& Owner, std::vector<uint8_t> DevicePath, uint64_t Attributes, EFI_STATUS AttributesStatus)
    : Attributes_(Attributes), AttributesStatus_(AttributesStatus) {
  // Zeroed first, so that a table entry left out below would be null and not a random pointer.
  // Owner has to be set after this.
  std::memset(&Record_, 0, sizeof(Record_));
  Record_.Owner = this;
  EFI_PCI_IO_PROTOCOL& P = Record_.Protocol;
  P.PollMem = PciStubs::PollMem;
  P.PollIo = PciStubs::PollIo;
  // Each pair is filled by position, read before write. Both functions have the same signature, so
  // the compiler would accept a swap and the log would name the wrong access.
  P.Mem = {PciStubs::MemRead, PciStubs::MemWrite};
  P.Io = {PciStubs::IoRead, PciStubs::IoWrite};
  P.Pci = {PciStubs::PciRead, PciStubs::PciWrite};
  P.CopyMem = PciStubs::CopyMem;
  P.Map = PciStubs::Map;
  P.Unmap = PciStubs::Unmap;
  P.AllocateBuffer = PciStubs::AllocateBuffer;
  P.FreeBuffer = PciStubs::FreeBuffer;
  P.Flush = PciStubs::Flush;
  P.GetLocation = PciStubs::GetLocation;
  P.Attributes = PciStubs::Attributes;
  P.GetBarAttributes = PciStubs::GetBarAttributes;
  P.SetBarAttributes = PciStubs::SetBarAttributes;
  // Size 0 and a null image together say that the device has no option ROM.
  P.RomSize = 0;
  P.RomImage = nullptr;

  // Comes last because the table can be called as soon as it is installed; by then its entries and
  // Owner must be in place.
  Handle_ = Owner.CreateDeviceHandle(DevicePath);
  if (EFI_ERROR(Owner.InstallProtocol(Handle_, EFI_PCI_IO_PROTOCOL_GUID, &Record_.Protocol))) {
    throw std::runtime_error("PCI I/O protocol install refused");
  }
}

void PciDevice::SetRom(std::vector<uint8_t> Rom) {
  Rom_ = std::move(Rom);
  Record_.Protocol.RomSize = Rom_.size();
  Record_.Protocol.RomImage = Rom_.empty() ? nullptr : Rom_.data();
}

}  // namespace host
