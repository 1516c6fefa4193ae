/*
 * Fills one media record and two protocol tables over it, then puts the chosen tables on a new
 * handle. Each table is the first member of a record that also holds the owning device, so a
 * static member function gets from the interface pointer back to the device without global state.
 * From there every protocol member takes the same path: its name goes into the call log and the
 * call is refused, with no other argument looked at. The device must stay at its address while the
 * protocols are installed.
 */
#include "host/devices/BlockDevice.h"

#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace host {

struct BlockStubs {
  // The cast works because Protocol is the first member of a standard-layout record and so shares
  // its address. This must be the pointer that was installed: a copy of the protocol structure has
  // no Owner behind it.
  static BlockDevice* From(const EFI_BLOCK_IO_PROTOCOL* This) {
    static_assert(std::is_standard_layout_v<BlockDevice::IoRecord>);
    return reinterpret_cast<const BlockDevice::IoRecord*>(This)->Owner;
  }
  static BlockDevice* From(const EFI_BLOCK_IO2_PROTOCOL* This) {
    static_assert(std::is_standard_layout_v<BlockDevice::Io2Record>);
    return reinterpret_cast<const BlockDevice::Io2Record*>(This)->Owner;
  }
  template <typename Protocol>
  static EFI_STATUS Refuse(Protocol* This, const char* Member) {
    From(This)->Calls_.emplace_back(Member);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL* This, BOOLEAN) { return Refuse(This, "Reset"); }
  static EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL* This, UINT32, EFI_LBA, UINTN, VOID*) {
    return Refuse(This, "ReadBlocks");
  }
  static EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL* This, UINT32, EFI_LBA, UINTN, VOID*) {
    return Refuse(This, "WriteBlocks");
  }
  static EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL* This) { return Refuse(This, "FlushBlocks"); }
  // Logged as "Reset2" because both protocols write to one call list, where "Reset" stands for the
  // other protocol's member.
  static EFI_STATUS EFIAPI ResetEx(EFI_BLOCK_IO2_PROTOCOL* This, BOOLEAN) { return Refuse(This, "Reset2"); }
  static EFI_STATUS EFIAPI ReadBlocksEx(EFI_BLOCK_IO2_PROTOCOL* This, UINT32, EFI_LBA, EFI_BLOCK_IO2_TOKEN*, UINTN,
                                        VOID*) {
    return Refuse(This, "ReadBlocksEx");
  }
  static EFI_STATUS EFIAPI WriteBlocksEx(EFI_BLOCK_IO2_PROTOCOL* This, UINT32, EFI_LBA, EFI_BLOCK_IO2_TOKEN*, UINTN,
                                         VOID*) {
    return Refuse(This, "WriteBlocksEx");
  }
  static EFI_STATUS EFIAPI FlushBlocksEx(EFI_BLOCK_IO2_PROTOCOL* This, EFI_BLOCK_IO2_TOKEN*) {
    return Refuse(This, "FlushBlocksEx");
  }
};

BlockDevice::BlockDevice(Platform& Owner, Options Settings) {
  std::memset(&Media_, 0, sizeof(Media_));
  Media_.MediaId = 1;
  Media_.RemovableMedia = Settings.Removable ? TRUE : FALSE;
  Media_.MediaPresent = TRUE;
  Media_.BlockSize = 512;
  Media_.IoAlign = 0;
  // The last block address is inclusive: 0x3FFFF means 0x40000 blocks of 512 bytes, 128 MiB.
  Media_.LastBlock = 0x3FFFF;
  Media_.LogicalBlocksPerPhysicalBlock = 1;

  std::memset(&Io_, 0, sizeof(Io_));
  Io_.Owner = this;
  Io_.Protocol.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
  Io_.Protocol.Media = &Media_;
  Io_.Protocol.Reset = BlockStubs::Reset;
  Io_.Protocol.ReadBlocks = BlockStubs::ReadBlocks;
  Io_.Protocol.WriteBlocks = BlockStubs::WriteBlocks;
  Io_.Protocol.FlushBlocks = BlockStubs::FlushBlocks;

  std::memset(&Io2_, 0, sizeof(Io2_));
  Io2_.Owner = this;
  // Both tables point at the same record, so a change made through Media() shows in either
  // protocol at once.
  Io2_.Protocol.Media = &Media_;
  Io2_.Protocol.Reset = BlockStubs::ResetEx;
  Io2_.Protocol.ReadBlocksEx = BlockStubs::ReadBlocksEx;
  Io2_.Protocol.WriteBlocksEx = BlockStubs::WriteBlocksEx;
  Io2_.Protocol.FlushBlocksEx = BlockStubs::FlushBlocksEx;

  Handle_ = Owner.CreateDeviceHandle(Settings.DevicePath);
  if (Settings.BlockIo && EFI_ERROR(Owner.InstallProtocol(Handle_, EFI_BLOCK_IO_PROTOCOL_GUID, &Io_.Protocol))) {
    throw std::runtime_error("block I/O protocol install refused");
  }
  if (Settings.BlockIo2 && EFI_ERROR(Owner.InstallProtocol(Handle_, EFI_BLOCK_IO2_PROTOCOL_GUID, &Io2_.Protocol))) {
    throw std::runtime_error("block I/O 2 protocol install refused");
  }
}

}  // namespace host
