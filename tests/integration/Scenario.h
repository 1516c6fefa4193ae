// The frame of every integration scenario: a fresh emulated platform and a fresh driver image
// per test case. The program a scenario is linked into decides which image that is (the
// host-linked driver or the real ImageAuthDxe.efi), so each scenario is written once and runs
// against both. When a scenario ends, whatever it did, the boot is checked: no service was
// called above its task priority level, no FreePool was refused, and every pool buffer still
// live is one the driver keeps by design (DRIVER_KEPT_POOL below).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/AuthHandlers.h"
#include "core/CoreTestAccess.h"
#include "core/Deferral.h"
#include "host/dxe/Platform.h"
#include "host/loader/DriverImage.h"
#include "origin/OriginTestAccess.h"
#include "origin/RegionList.h"
#include "origin/VolumeTracking.h"
#include "parse/ScratchArena.h"
#include "trace/TraceHandle.h"

// Defined once per test program (kind/Driver_linked.cpp, kind/Driver_efi.cpp).
host::DriverKind ScenarioDriverKind();

namespace scenario_pool {

using host::Platform;
using Buffer = host::Platform::PoolBuffer;

// A well-formed device path (nodes of at least 4 bytes, up to an End Entire node) that fills
// the buffer exactly.
inline bool IsDevicePathCopy(const Platform&, const Buffer& B) {
  const auto* Bytes = static_cast<const uint8_t*>(B.Address);
  for (size_t Offset = 0; Offset <= B.Size && B.Size - Offset >= 4;) {
    const size_t Length = Bytes[Offset + 2] | static_cast<size_t>(Bytes[Offset + 3]) << 8;
    if (Length < 4 || Length > B.Size - Offset) return false;
    if (Bytes[Offset] == 0x7F && Bytes[Offset + 1] == 0xFF) return Length == 4 && Offset + 4 == B.Size;
    Offset += Length;
  }
  return false;
}

// The N-th 8-byte slot of a buffer.
inline uint64_t Slot(const Buffer& B, size_t N) {
  uint64_t Value = 0;
  std::memcpy(&Value, static_cast<const uint8_t*>(B.Address) + 8 * N, sizeof(Value));
  return Value;
}

inline bool IsInstalledTable(const Platform& P, const Buffer& B) {
  const EFI_SYSTEM_TABLE* St = const_cast<Platform&>(P).SystemTable();
  for (UINTN I = 0; I < St->NumberOfTableEntries; I++) {
    if (St->ConfigurationTable[I].VendorTable == B.Address) return true;
  }
  return false;
}

// Rows of {path copy, BootPolicy and Admitted}: each row's path is live pool.
inline bool IsDeferredRows(const Platform& P, const Buffer& B) {
  if (B.Size == 0 || B.Size % sizeof(DEFERRED_IMAGE_ROW) != 0) return false;
  for (size_t Row = 0; Row < B.Size / sizeof(DEFERRED_IMAGE_ROW); Row++) {
    if (!P.IsLivePool(reinterpret_cast<const void*>(Slot(B, 2 * Row)))) return false;
  }
  return true;
}

// Grown 10 entries {handle, volume interface} at a time and zero-filled: entries first, then
// empty slots.
inline bool IsTrustedHandles(const Platform&, const Buffer& B) {
  if (B.Size == 0 || B.Size % (TRUSTED_FV_HANDLES_STEP * sizeof(TRUSTED_FV_ENTRY)) != 0 || Slot(B, 0) == 0) {
    return false;
  }
  bool Empty = false;
  for (size_t N = 1; N < B.Size / sizeof(EFI_HANDLE); N++) {
    if (Slot(B, N) == 0) {
      Empty = true;
    } else if (Empty) {
      return false;
    }
  }
  return true;
}

inline bool IsHandlerTable(const Platform&, const Buffer& B) {
  return B.Size != 0 && B.Size % (HANDLER_TABLE_STEP * sizeof(AUTH_HANDLER_ENTRY)) == 0;
}

inline bool IsPackedRegionList(const Platform&, const Buffer& B) {
  return B.Size != 0 && B.Size % sizeof(FIRMWARE_REGION_RECORD) == 0;
}

// The HOB-shaped block the driver builds from the "ROML" section.
inline bool IsBuiltRegionBlock(const Platform&, const Buffer& B) {
  const auto* Bytes = static_cast<const uint8_t*>(B.Address);
  return B.Size >= REGION_BLOCK_HEADER_SIZE && (B.Size - REGION_BLOCK_HEADER_SIZE) % REGION_BLOCK_ENTRY_STRIDE == 0 &&
         Bytes[0] == EFI_HOB_TYPE_GUID_EXTENSION && Bytes[1] == 0 &&
         std::memcmp(Bytes + 8, &REGION_LIST_GUID, sizeof(EFI_GUID)) == 0;
}

template <size_t N>
bool SizeIs(const Platform&, const Buffer& B) {
  return B.Size == N;
}

// The signer statistics table: two u32 fields, installed as a configuration table.
inline bool IsSignerStatistics(const Platform& P, const Buffer& B) { return B.Size == 8 && IsInstalledTable(P, B); }

// One kind of pool buffer the driver keeps for the rest of the boot.
struct KEPT_POOL {
  const char* What;
  EFI_MEMORY_TYPE Type;
  bool (*Fits)(const Platform&, const Buffer&);
  size_t MaxCount;  // 0: any number
};

}  // namespace scenario_pool

// What the driver keeps for the rest of the boot by design, by memory type: at the end of a
// scenario every live pool buffer must fit one row (each row takes at most MaxCount buffers,
// in row order). Anything else is reported as left behind. A component that gains a buffer it
// keeps for its life adds its row here; a scenario whose own fakes keep pool adds rows to
// ScenarioKeptPool.
inline constexpr scenario_pool::KEPT_POOL DRIVER_KEPT_POOL[] = {
    // EfiRuntimeServicesData
    {"scratch arena", EfiRuntimeServicesData, scenario_pool::SizeIs<ARENA_SIZE>, 1},
    {"trace header", EfiRuntimeServicesData, scenario_pool::SizeIs<sizeof(TRACE_HEADER)>, 1},
    {"trace handle", EfiRuntimeServicesData, scenario_pool::SizeIs<sizeof(TRACE_HANDLE)>, 1},
    // (the image execution information table among them: one installed copy, grown per record)
    {"a configuration table it installed", EfiRuntimeServicesData, scenario_pool::IsInstalledTable, 0},
    // EfiBootServicesData
    {"authentication handler table", EfiBootServicesData, scenario_pool::IsHandlerTable, 1},
    {"trusted volume handles", EfiBootServicesData, scenario_pool::IsTrustedHandles, 1},
    {"region list block built from the section", EfiBootServicesData, scenario_pool::IsBuiltRegionBlock, 1},
    {"packed region list", EfiBootServicesData, scenario_pool::IsPackedRegionList, 1},
    {"deferred image rows", EfiBootServicesData, scenario_pool::IsDeferredRows, 1},
    {"deferred image path copy", EfiBootServicesData, scenario_pool::IsDevicePathCopy, 0},
    {"signer statistics table", EfiBootServicesData, scenario_pool::IsSignerStatistics, 1},
};

class Scenario : public ::testing::Test {
 protected:
  // The checks run here rather than in TearDown, so a scenario that overrides TearDown keeps
  // them. Members of derived fixtures are gone by now; the platform and its pool are not.
  ~Scenario() override { CheckBootEnd(); }

  // Loads a fresh image and calls its entry point with a new image handle whose loaded image
  // names DeviceHandle, and this platform's system table.
  EFI_STATUS StartDriver(EFI_HANDLE DeviceHandle = nullptr) {
    Driver = host::LoadDriver(ScenarioDriverKind());
    return Driver->Start(Platform, DeviceHandle);
  }

  // Live pool buffers that fit no row of DRIVER_KEPT_POOL and ScenarioKeptPool, one line each.
  std::string PoolLeftBehind() const {
    std::vector<scenario_pool::KEPT_POOL> Rows(std::begin(DRIVER_KEPT_POOL), std::end(DRIVER_KEPT_POOL));
    Rows.insert(Rows.end(), ScenarioKeptPool.begin(), ScenarioKeptPool.end());
    std::vector<size_t> Taken(Rows.size(), 0);
    std::string Report;
    for (const auto& B : Platform.LiveBuffers()) {
      bool Kept = false;
      for (size_t R = 0; R < Rows.size() && !Kept; R++) {
        if (Rows[R].Type == B.Type && (Rows[R].MaxCount == 0 || Taken[R] < Rows[R].MaxCount) &&
            Rows[R].Fits(Platform, B)) {
          Taken[R]++;
          Kept = true;
        }
      }
      if (!Kept) {
        char Line[128];
        std::snprintf(Line, sizeof(Line), "  type %u size %zu (allocation #%zu)\n", static_cast<unsigned>(B.Type),
                      B.Size, B.Sequence);
        Report += Line;
      }
    }
    return Report;
  }

  // What the end-of-scenario checks find, as the text of their failure; empty when none.
  std::string BootEndProblems() const {
    std::string Problems;
    if (!Platform.TplViolations().empty()) {
      Problems += "boot services called above their task priority level:\n";
      for (const auto& V : Platform.TplViolations()) Problems += "  " + V + "\n";
    }
    if (Platform.FreeErrors() != 0) {
      Problems +=
          std::to_string(Platform.FreeErrors()) + " FreePool calls refused (not live pool: a double or foreign free)\n";
    }
    const std::string Left = PoolLeftBehind();
    if (!Left.empty()) {
      Problems +=
          "pool still live at the end of the scenario that the driver does not keep by design (see "
          "DRIVER_KEPT_POOL in tests/integration/Scenario.h):\n" +
          Left;
    }
    return Problems;
  }

  void CheckBootEnd() const {
    const std::string Problems = BootEndProblems();
    EXPECT_TRUE(Problems.empty()) << Problems;
  }

  host::Platform Platform;
  std::unique_ptr<host::DriverImage> Driver;
  // Pool a scenario's own fakes keep, checked after DRIVER_KEPT_POOL.
  std::vector<scenario_pool::KEPT_POOL> ScenarioKeptPool;
};
