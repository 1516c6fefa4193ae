// Start-up with 0 to 200 firmware volumes present: the real ImageAuthDxe.efi, mapped afresh by
// the loader for every boot, judges each volume during start-up. Half the volumes are named in
// the region list as trusted, half are judged down to their physical address.
// Run (optimised build):
//   cmake --preset release
//   cmake --build --preset release --target bench_startup_bench && build/release/bin/bench_startup_bench
// Only the driver's entry point is timed; building the platform and mapping the image are not.
// "per volume" lines give (time(N) - time(0)) / N for each N: flat means linear growth.
// The emulator's own handle database is part of what is measured (LocateHandleBuffer walks
// every handle), as a real platform's would be.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "BenchSupport.h"
#include "host/devices/FirmwareVolume.h"
#include "host/devices/RegionListData.h"
#include "host/dxe/DevicePathBuilder.h"
#include "host/dxe/HobList.h"
#include "host/loader/DriverImage.h"

namespace {

EFI_GUID VolumeName(uint32_t N) { return EFI_GUID{0xB0000000u | N, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}}; }

std::vector<uint8_t> gDriverFile;

void BM_StartUp(benchmark::State& State) {
  const auto Count = static_cast<uint32_t>(State.range(0));
  for (auto _ : State) {
    State.PauseTiming();
    {
      auto Platform = std::make_unique<host::Platform>();
      std::vector<host::Bytes> Records;
      for (uint32_t I = 0; I < Count; I += 2) {
        Records.push_back(host::RegionRecord(VolumeName(I), 0, 0, host::REGION_TRUSTED));
      }
      host::HobListBuilder Hobs;
      Hobs.Handoff();
      const host::Bytes Block = host::RegionBlock(Records);
      if (!Records.empty()) Hobs.Guid(host::REGION_LIST_BLOCK_GUID, std::span(Block).subspan(24));
      Platform->InstallHobList(Hobs);
      std::vector<std::unique_ptr<host::FirmwareVolume>> Volumes;
      for (uint32_t I = 0; I < Count; I++) {
        host::FirmwareVolume::Options Settings;
        Settings.DevicePath = host::DevicePathBuilder().FvVolume(VolumeName(I)).Build();
        Volumes.push_back(std::make_unique<host::FirmwareVolume>(*Platform, std::move(Settings)));
        Volumes.back()->Install();
      }
      auto Driver = host::LoadEfiDriver(gDriverFile);
      State.ResumeTiming();
      benchmark::DoNotOptimize(Driver->Start(*Platform));
      State.PauseTiming();
      // The driver and its volumes go before the platform they live on.
      Driver.reset();
      Volumes.clear();
    }
    State.ResumeTiming();
  }
  State.counters["volumes"] = Count;
}
BENCHMARK(BM_StartUp)->Arg(0)->Arg(1)->Arg(10)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gDriverFile = host::ReadFileBytes(host::BuiltDriverPath());
  bench::RatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  auto Base = Reporter.Times.find("BM_StartUp/0");
  for (const int N : {1, 10, 50, 100, 200}) {
    auto Run = Reporter.Times.find("BM_StartUp/" + std::to_string(N));
    if (Base != Reporter.Times.end() && Run != Reporter.Times.end()) {
      std::printf("per volume at %d volumes: %.2f us\n", N, (Run->second - Base->second) / N);
    }
  }
  benchmark::Shutdown();
  return 0;
}
