// Execution records: 1 to 2,000 refusals in one boot of the real ImageAuthDxe.efi. Each refusal
// appends one record to EFI_IMAGE_EXECUTION_INFO_TABLE by copying the whole table into a new
// runtime pool buffer, so the Nth append copies N - 1 records: per refusal the cost grows
// linearly with the table, and a boot's total grows with the square of its refusals.
// Run (optimised build):
//   cmake --preset release
//   cmake --build --preset release --target bench_records_bench && build/release/bin/bench_records_bench
// - BM_Refusals/N: N refusals of the small unsigned image from N different paths (so no
//   record repeats another): the table ends with N records.
// - BM_RepeatedRefusals/N: the same N refusals from one path: every record after the first is
//   an exact repeat and is skipped, so the table stays at one record. The difference between
//   the two is what the growing table costs.
// Each iteration is a fresh boot; only the refusals are timed. "per refusal" lines give the
// mean cost of a refusal and the marginal cost of the refusals since the size before.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "VerifyBoot.h"

namespace {

using bench::Bytes;

Bytes gUnsigned;

std::u16string FileName(int64_t N) {
  std::string Name = "IMAGE" + std::to_string(100000 + N) + ".EFI";
  return std::u16string(Name.begin(), Name.end());
}

void Refusals(benchmark::State& State, bool Distinct) {
  const int64_t Count = State.range(0);
  size_t TableBytes = 0;
  for (auto _ : State) {
    State.PauseTiming();
    {
      bench::VerifyBoot Boot({});
      void* Buffer = Boot.Keep(gUnsigned);
      std::vector<void*> Paths;
      for (int64_t I = 0; I < Count; I++) Paths.push_back(Boot.PathTo(FileName(Distinct ? I : 0)));
      State.ResumeTiming();
      for (int64_t I = 0; I < Count; I++) {
        if (Boot.Authenticate(Paths[static_cast<size_t>(I)], Buffer, gUnsigned.size()) != EFI_ACCESS_DENIED) {
          State.SkipWithError("an unsigned image was not refused");
          break;
        }
      }
      State.PauseTiming();
      TableBytes = Boot.Platform().LiveBytes(EfiRuntimeServicesData);
    }
    State.ResumeTiming();
  }
  State.counters["refusals"] = static_cast<double>(Count);
  State.counters["runtime_pool_bytes"] = static_cast<double>(TableBytes);
}

void BM_Refusals(benchmark::State& State) { Refusals(State, true); }
void BM_RepeatedRefusals(benchmark::State& State) { Refusals(State, false); }

constexpr int64_t COUNTS[] = {1, 10, 100, 500, 1000, 2000};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gUnsigned = bench::BenchFile("image-small.efi");
  for (auto* Function : {BM_Refusals, BM_RepeatedRefusals}) {
    auto* Registered =
        benchmark::RegisterBenchmark(Function == BM_Refusals ? "BM_Refusals" : "BM_RepeatedRefusals", Function)
            ->Unit(benchmark::kMillisecond);
    for (int64_t N : COUNTS) Registered->Arg(N);
  }
  bench::RatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  for (const char* Family : {"BM_Refusals", "BM_RepeatedRefusals"}) {
    int64_t LastN = 0;
    double LastTime = 0;
    for (int64_t N : COUNTS) {
      auto Run = Reporter.Times.find(std::string(Family) + "/" + std::to_string(N));
      if (Run == Reporter.Times.end()) continue;
      std::printf("per refusal %s at %lld: mean %.2f us, marginal %.2f us\n", Family, static_cast<long long>(N),
                  1000 * Run->second / static_cast<double>(N),
                  1000 * (Run->second - LastTime) / static_cast<double>(N - LastN));
      LastN = N;
      LastTime = Run->second;
    }
  }
  for (int64_t N : COUNTS) {
    const std::string Suffix = "/" + std::to_string(N);
    bench::PrintRatios(Reporter, {{"BM_Refusals" + Suffix, "BM_RepeatedRefusals" + Suffix}});
  }
  benchmark::Shutdown();
  return 0;
}
