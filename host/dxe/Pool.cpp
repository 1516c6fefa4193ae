// Pool: every buffer is accounted by memory type and allocation number, so a test can say what
// a boot leaked; any allocation (the services' own included) can be made to fail. Fresh pool
// is filled with 0xAF and freed pool with 0xDF, so reliance on zeroed or stale memory shows.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/dxe/PlatformState.h"

// Present when the AddressSanitizer runtime is linked in, even where this file is not
// instrumented: the driver may have poisoned parts of a pool block it owns (the scratch arena).
extern "C" void __asan_unpoison_memory_region(void const volatile* Address, size_t Size) __attribute__((weak));

namespace host {

namespace {

// The platform's own records of a call and of a buffer are C++ containers. When one of them
// cannot grow, an allocation is a pool shortage like any other and a free still frees: no C++
// exception crosses a boot-service call.
EFI_STATUS EFIAPI ServiceAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  try {
    return CurrentState().Enter("AllocatePool", TPL_NOTIFY).AllocatePool(PoolType, Size, Buffer);
  } catch (const std::bad_alloc&) {
    return EFI_OUT_OF_RESOURCES;
  }
}

EFI_STATUS EFIAPI ServiceFreePool(VOID* Buffer) {
  Platform::State& State = CurrentState();
  try {
    State.Enter("FreePool", TPL_NOTIFY);
  } catch (const std::bad_alloc&) {
    // the call goes unrecorded
  }
  return State.FreePool(Buffer);
}

std::string Describe(const std::vector<Platform::PoolBuffer>& Buffers) {
  std::string Report;
  for (const auto& Buffer : Buffers) {
    char Line[112];
    std::snprintf(Line, sizeof(Line), "type %u size %zu address %p allocation #%zu\n",
                  static_cast<unsigned>(Buffer.Type), Buffer.Size, Buffer.Address, Buffer.Sequence);
    Report += Line;
  }
  return Report;
}

}  // namespace

void FillPoolServices(EFI_BOOT_SERVICES& Bs) {
  Bs.AllocatePool = ServiceAllocatePool;
  Bs.FreePool = ServiceFreePool;
}

EFI_STATUS Platform::State::AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  AllocationsMade++;
  bool Fail = (FailNth != 0 && AllocationsMade == FailNth) || (FailFrom != 0 && AllocationsMade >= FailFrom);
  if (Buffer == nullptr || static_cast<UINT32>(PoolType) >= EfiMaxMemoryType) {
    return EFI_INVALID_PARAMETER;
  }
  if (Fail) {
    return EFI_OUT_OF_RESOURCES;
  }
  void* Memory = std::malloc(Size == 0 ? 1 : Size);
  if (Memory == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(Memory, 0xAF, Size);
  try {
    Pool[Memory] = PoolBlock{PoolType, Size, AllocationsMade};
  } catch (const std::bad_alloc&) {
    std::free(Memory);
    return EFI_OUT_OF_RESOURCES;
  }
  *Buffer = Memory;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::State::FreePool(VOID* Buffer) {
  auto It = Pool.find(Buffer);
  if (It == Pool.end()) {
    BadFrees++;
    return EFI_INVALID_PARAMETER;
  }
  if (__asan_unpoison_memory_region != nullptr) {
    __asan_unpoison_memory_region(Buffer, It->second.Size);
  }
  std::memset(Buffer, 0xDF, It->second.Size);
  std::free(Buffer);
  Pool.erase(It);
  return EFI_SUCCESS;
}

size_t Platform::LiveAllocations() const { return state_->Pool.size(); }
size_t Platform::LiveAllocations(EFI_MEMORY_TYPE Type) const {
  return static_cast<size_t>(std::count_if(state_->Pool.begin(), state_->Pool.end(),
                                           [Type](const auto& Entry) { return Entry.second.Type == Type; }));
}
size_t Platform::LiveBytes(EFI_MEMORY_TYPE Type) const {
  size_t Total = 0;
  for (const auto& [Buffer, Block] : state_->Pool) {
    if (Block.Type == Type) {
      Total += Block.Size;
    }
  }
  return Total;
}
bool Platform::IsLivePool(const void* Buffer) const { return state_->Pool.count(const_cast<void*>(Buffer)) != 0; }

std::vector<Platform::PoolBuffer> Platform::LiveBuffers() const { return LiveBuffersSince(0); }

std::vector<Platform::PoolBuffer> Platform::LiveBuffersSince(size_t Mark) const {
  std::vector<PoolBuffer> Buffers;
  for (const auto& [Buffer, Block] : state_->Pool) {
    if (Block.Sequence > Mark) {
      Buffers.push_back(PoolBuffer{Buffer, Block.Type, Block.Size, Block.Sequence});
    }
  }
  std::sort(Buffers.begin(), Buffers.end(),
            [](const PoolBuffer& A, const PoolBuffer& B) { return A.Sequence < B.Sequence; });
  return Buffers;
}

std::string Platform::LeakReport() const { return Describe(LiveBuffers()); }
std::string Platform::LeakReportSince(size_t Mark) const { return Describe(LiveBuffersSince(Mark)); }
size_t Platform::FreeErrors() const { return state_->BadFrees; }
size_t Platform::AllocationsMade() const { return state_->AllocationsMade; }
void Platform::FailAllocation(size_t Nth) { state_->FailNth = Nth == 0 ? 0 : state_->AllocationsMade + Nth; }
void Platform::FailAllocationsFrom(size_t Nth) { state_->FailFrom = Nth == 0 ? 0 : state_->AllocationsMade + Nth; }
void Platform::ClearAllocationFaults() { state_->FailNth = state_->FailFrom = 0; }

}  // namespace host
