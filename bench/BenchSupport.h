// What every benchmark program shares: a plain malloc/free pool for the driver (so the
// emulator's call recording and accounting stay out of the measurement) and a console reporter
// that keeps each benchmark's time per iteration, so ratios come from the very same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/Globals.h"

namespace bench {

inline EFI_BOOT_SERVICES gBenchBootServices;

inline void InstallPool() {
  std::memset(&gBenchBootServices, 0, sizeof(gBenchBootServices));
  gBenchBootServices.AllocatePool = [](EFI_MEMORY_TYPE, UINTN Size, VOID** Buffer) EFIAPI -> EFI_STATUS {
    *Buffer = std::malloc(Size == 0 ? 1 : Size);
    return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  };
  gBenchBootServices.FreePool = [](VOID* Buffer) EFIAPI -> EFI_STATUS {
    std::free(Buffer);
    return EFI_SUCCESS;
  };
  gBootServices = &gBenchBootServices;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& Runs) override {
    for (const Run& R : Runs) {
      if (R.run_type == Run::RT_Iteration) Times[R.benchmark_name()] = R.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(Runs);
  }
  std::map<std::string, double> Times;
};

// Runs the registered benchmarks and prints "ratio <ours>/<reference>: X.XX" for each pair
// both of whose benchmarks ran.
inline void RunWithRatios(const std::vector<std::pair<std::string, std::string>>& Pairs) {
  RatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  for (const auto& [Ours, Reference] : Pairs) {
    auto A = Reporter.Times.find(Ours);
    auto B = Reporter.Times.find(Reference);
    if (A != Reporter.Times.end() && B != Reporter.Times.end() && B->second > 0) {
      std::printf("ratio %s/%s: %.2f\n", Ours.c_str(), Reference.c_str(), A->second / B->second);
    }
  }
}

}  // namespace bench
