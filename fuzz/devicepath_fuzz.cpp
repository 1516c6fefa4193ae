// libFuzzer target for device paths from the outside (image file paths, handles' paths): the
// validation, size, duplication and concatenation primitives and the text conversion with and
// without shortcuts, each on a fresh emulated platform whose pool must be empty afterwards.
// These walks go node by node until the End Entire node by design, so every path handed over
// keeps every node the walk reaches inside its buffer: the input is cut before the first node
// whose Length runs past the input (or after a header whose Length is below 4, where walks end)
// and copied into an exact-size heap block followed by 7F FF 04 00; when the input itself
// reaches an End Entire node it is also tried as it stands, as an exact-size copy.
// Seeds: fuzz_seeds writes real paths to build/<preset>/fuzz/seeds/devicepath.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/Globals.h"
#include "host/dxe/Platform.h"
#include "lib/DevicePathText.h"
#include "lib/DevicePathUtil.h"

namespace {

void Require(bool Condition) {
  if (!Condition) __builtin_trap();
}

const EFI_DEVICE_PATH_PROTOCOL* Dp(const uint8_t* Bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Bytes);
}

// Bytes of the input the walks may read; *Terminated when they end at an End Entire node in it.
size_t WalkablePrefix(const uint8_t* Data, size_t Size, bool* Terminated) {
  size_t Offset = 0;
  *Terminated = false;
  while (Size - Offset >= 4) {
    uint16_t Length = static_cast<uint16_t>(Data[Offset + 2] | Data[Offset + 3] << 8);
    if (Data[Offset] == END_DEVICE_PATH_TYPE && Data[Offset + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      *Terminated = true;
      return Offset + 4;
    }
    if (Length < 4) return Offset + 4;
    if (Length > Size - Offset) return Offset;
    Offset += Length;
  }
  return Offset;
}

// The pool block holding Text must hold its terminator.
void CheckText(host::Platform& Platform, const CHAR16* Text) {
  Require(Text != nullptr && Platform.IsLivePool(Text));
  size_t Bytes = 0;
  for (const auto& Buffer : Platform.LiveBuffers())
    if (Buffer.Address == Text) Bytes = Buffer.Size;
  size_t Length = 0;
  while (Length * sizeof(CHAR16) + 1 < Bytes && Text[Length] != 0) Length++;
  Require(Length * sizeof(CHAR16) + 1 < Bytes);
}

void Free(void* Buffer) {
  if (Buffer != nullptr) Require(gBootServices->FreePool(Buffer) == EFI_SUCCESS);
}

void Exercise(host::Platform& Platform, const uint8_t* Bytes, size_t Size) {
  const EFI_DEVICE_PATH_PROTOCOL* Path = Dp(Bytes);
  bool Valid = DevicePathIsValid(Path);
  UINTN PathSize = DevicePathSize(Path);
  Require((PathSize != 0) == Valid && PathSize <= Size);
  if (Valid) Require(DevicePathIsEndEntire(Dp(Bytes + PathSize - 4)));

  EFI_DEVICE_PATH_PROTOCOL* Copy = DevicePathDuplicate(Path);
  Require((Copy != nullptr) == Valid);
  if (Copy != nullptr) {
    Require(DevicePathSize(Copy) == PathSize && std::memcmp(Copy, Bytes, PathSize) == 0);
  }

  // Appending to itself, to the empty path and to nothing: the size rule of the concatenation.
  const EFI_DEVICE_PATH_PROTOCOL* Seconds[] = {Path, &EMPTY_DEVICE_PATH, nullptr};
  for (const EFI_DEVICE_PATH_PROTOCOL* Second : Seconds) {
    EFI_DEVICE_PATH_PROTOCOL* Joined = DevicePathAppend(Path, Second);
    UINTN SecondSize = Second == nullptr ? 4 : DevicePathSize(Second);
    Require((Joined != nullptr) == Valid);
    if (Joined != nullptr) {
      Require(DevicePathSize(Joined) == PathSize + SecondSize - 4);
      Require(std::memcmp(Joined, Bytes, PathSize - 4) == 0);
    }
    Free(Joined);
  }
  EFI_DEVICE_PATH_PROTOCOL* Before = DevicePathAppend(&EMPTY_DEVICE_PATH, Path);
  Require((Before != nullptr) == Valid && (Before == nullptr || DevicePathSize(Before) == PathSize));
  Free(Before);

  for (BOOLEAN Shortcuts : {TRUE, FALSE}) {
    CHAR16* Text = DevicePathToText(Path, Shortcuts);
    CheckText(Platform, Text);
    if (Copy != nullptr) {
      // The copy reads the same.
      CHAR16* Again = DevicePathToText(Copy, Shortcuts);
      CheckText(Platform, Again);
      size_t Length = 0;
      while (Text[Length] != 0) Length++;
      Require(std::memcmp(Text, Again, (Length + 1) * sizeof(CHAR16)) == 0);
      Free(Again);
    }
    Free(Text);
  }
  Free(Copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  host::Platform Platform;
  gBootServices = Platform.BootServices();
  gSystemTable = Platform.SystemTable();

  bool Terminated = false;
  size_t Walkable = WalkablePrefix(Data, Size, &Terminated);
  std::unique_ptr<uint8_t[]> Ended(new uint8_t[Walkable + 4]);
  std::copy(Data, Data + Walkable, Ended.get());
  std::memcpy(Ended.get() + Walkable, &EMPTY_DEVICE_PATH, 4);
  Exercise(Platform, Ended.get(), Walkable + 4);
  if (Terminated) {
    std::unique_ptr<uint8_t[]> AsIs(new uint8_t[Size]);
    std::copy(Data, Data + Size, AsIs.get());
    Exercise(Platform, AsIs.get(), Size);
  }

  Require(Platform.LiveAllocations() == 0 && Platform.FreeErrors() == 0);
  gBootServices = nullptr;
  gSystemTable = nullptr;
  return 0;
}

#ifdef IMAGEAUTH_FUZZ_STANDALONE
#include "FuzzMain.h"
#endif
