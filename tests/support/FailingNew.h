// The global operator new replaced by one that fails with std::bad_alloc only while a test has
// armed it, and is malloc/free otherwise. It replaces the allocator of the whole program, so it
// is included by exactly one source of a program of its own (tests/unit/<folder>/
// XAllocationFaultTest.cpp, built apart from its folder's program).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace test_support {

inline std::size_t gFailAt = 0;  // the Nth allocation after ArmNew(N) fails; 0: none
inline bool gFailed = false;

// The Nth C++ allocation from now (1: the next one) fails.
inline void ArmNew(std::size_t Nth) {
  gFailed = false;
  gFailAt = Nth;
}
// Whether the armed allocation failed; disarms.
inline bool DisarmNew() {
  gFailAt = 0;
  return gFailed;
}

inline void* AllocateOrFail(std::size_t Size) {
  if (gFailAt != 0 && --gFailAt == 0) {
    gFailed = true;
    throw std::bad_alloc();
  }
  void* Pointer = std::malloc(Size == 0 ? 1 : Size);
  if (Pointer == nullptr) throw std::bad_alloc();
  return Pointer;
}

}  // namespace test_support

void* operator new(std::size_t Size) { return test_support::AllocateOrFail(Size); }
void* operator new[](std::size_t Size) { return test_support::AllocateOrFail(Size); }
void operator delete(void* Pointer) noexcept { std::free(Pointer); }
void operator delete[](void* Pointer) noexcept { std::free(Pointer); }
void operator delete(void* Pointer, std::size_t) noexcept { std::free(Pointer); }
void operator delete[](void* Pointer, std::size_t) noexcept { std::free(Pointer); }
