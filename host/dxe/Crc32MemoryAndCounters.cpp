// The boot services that compute and copy rather than keep a database: CalculateCrc32 (and
// Crc32, which the table headers use), CopyMem, SetMem, Stall (returns at once, counting
// nothing) and GetNextMonotonicCount (the one counter, in the platform state).
#include <array>
#include <cstring>

#include "host/dxe/PlatformState.h"

namespace host {

namespace {

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> Table{};
  for (uint32_t I = 0; I < 256; I++) {
    uint32_t Value = I;
    for (int Bit = 0; Bit < 8; Bit++) {
      Value = (Value & 1) != 0 ? (Value >> 1) ^ 0xEDB88320u : Value >> 1;
    }
    Table[I] = Value;
  }
  return Table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

EFI_STATUS EFIAPI ServiceCalculateCrc32(VOID* Data, UINTN DataSize, UINT32* Crc) {
  CurrentState().Enter("CalculateCrc32", TPL_HIGH_LEVEL);
  if (Data == nullptr || DataSize == 0 || Crc == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Crc = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

VOID EFIAPI ServiceCopyMem(VOID* Destination, VOID* Source, UINTN Length) {
  CurrentState().Enter("CopyMem", TPL_HIGH_LEVEL);
  if (Length != 0) {
    std::memmove(Destination, Source, Length);  // the regions may overlap
  }
}

VOID EFIAPI ServiceSetMem(VOID* Buffer, UINTN Size, UINT8 Value) {
  CurrentState().Enter("SetMem", TPL_HIGH_LEVEL);
  if (Size != 0) {
    std::memset(Buffer, Value, Size);
  }
}

EFI_STATUS EFIAPI ServiceStall(UINTN) {
  CurrentState().Enter("Stall", TPL_HIGH_LEVEL);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ServiceGetNextMonotonicCount(UINT64* Count) {
  Platform::State& S = CurrentState().Enter("GetNextMonotonicCount", TPL_HIGH_LEVEL);
  if (Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Count = S.MonotonicCount++;
  return EFI_SUCCESS;
}

}  // namespace

uint32_t Crc32(const void* Data, size_t Size) {
  const auto* Bytes = static_cast<const uint8_t*>(Data);
  uint32_t Crc = 0xFFFFFFFFu;
  for (size_t I = 0; I < Size; I++) {
    Crc = kCrcTable[(Crc ^ Bytes[I]) & 0xFF] ^ (Crc >> 8);
  }
  return Crc ^ 0xFFFFFFFFu;
}

void FillCrc32MemoryAndCounterServices(EFI_BOOT_SERVICES& Bs) {
  Bs.CalculateCrc32 = ServiceCalculateCrc32;
  Bs.CopyMem = ServiceCopyMem;
  Bs.SetMem = ServiceSetMem;
  Bs.Stall = ServiceStall;
  Bs.GetNextMonotonicCount = ServiceGetNextMonotonicCount;
}

}  // namespace host
