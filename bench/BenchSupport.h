// What every benchmark program shares: a plain malloc/free pool for the driver (so the
// emulator's call recording and accounting stay out of the measurement) and a console reporter
// that keeps each benchmark's time per iteration, so ratios come from the very same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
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

// Keeps each benchmark's time per iteration (in its own time unit) and its counters. With
// --benchmark_repetitions the median of the repetitions is kept, so a noisy machine gives the
// middle run rather than the last one.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& Runs) override {
    for (const Run& R : Runs) {
      const std::string Name = R.run_name.str();
      const bool Median = R.run_type == Run::RT_Aggregate && R.aggregate_name == "median";
      if (Median || (R.run_type == Run::RT_Iteration && medians_.count(Name) == 0)) {
        Times[Name] = R.GetAdjustedRealTime();
        for (const auto& [Key, Counter] : R.counters) Counters[Name][Key] = Counter.value;
        if (Median) medians_.insert(Name);
      }
    }
    ConsoleReporter::ReportRuns(Runs);
  }
  std::map<std::string, double> Times;
  std::map<std::string, std::map<std::string, double>> Counters;

 private:
  std::set<std::string> medians_;
};

// Prints "ratio <ours>/<reference>: X.XX" for each pair both of whose benchmarks ran.
inline void PrintRatios(const RatioReporter& Reporter, const std::vector<std::pair<std::string, std::string>>& Pairs) {
  for (const auto& [Ours, Reference] : Pairs) {
    auto A = Reporter.Times.find(Ours);
    auto B = Reporter.Times.find(Reference);
    if (A != Reporter.Times.end() && B != Reporter.Times.end() && B->second > 0) {
      std::printf("ratio %s/%s: %.2f\n", Ours.c_str(), Reference.c_str(), A->second / B->second);
    }
  }
}

// Runs the registered benchmarks, then prints the ratio of each pair.
inline void RunWithRatios(const std::vector<std::pair<std::string, std::string>>& Pairs) {
  RatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  PrintRatios(Reporter, Pairs);
}

}  // namespace bench
