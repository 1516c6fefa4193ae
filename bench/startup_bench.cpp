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
// BM_FirmwareFile/S: one FileAuthentication of an S-byte image from a trusted volume before
// End-of-DXE, which the driver admits only after reading the file's PE32 section back through
// the volume and comparing it with the buffer. BM_CopyAndCompare/S is the least that costs (the
// emulated ReadSection copies the section into pool: one copy and one comparison of S bytes);
// BM_PathOnly/S the same request for a file the volume does not hold, refused once the read
// finds nothing (the classification and deferral around the read).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "BenchSupport.h"
#include "Protocol/Security.h"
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

const EFI_GUID FIRMWARE_FILE = {0xB1000000u, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

std::vector<uint8_t> ImageOf(size_t Size) {
  std::vector<uint8_t> Image(Size);
  for (size_t I = 0; I < Size; I++) Image[I] = static_cast<uint8_t>(I * 13 + 7);
  return Image;
}

// One boot: a trusted volume holding the image as FIRMWARE_FILE's PE32 section, the driver
// started; each iteration is one request. Held means the path names the file the volume holds.
void FirmwareRequest(benchmark::State& State, bool Held) {
  const auto Size = static_cast<size_t>(State.range(0));
  auto Platform = std::make_unique<host::Platform>();
  const host::Bytes Block = host::RegionBlock({host::RegionRecord(VolumeName(1), 0, 0, host::REGION_TRUSTED)});
  host::HobListBuilder Hobs;
  Hobs.Handoff().Guid(host::REGION_LIST_BLOCK_GUID, std::span(Block).subspan(24));
  Platform->InstallHobList(Hobs);
  host::FirmwareVolume::Options Settings;
  Settings.DevicePath = host::DevicePathBuilder().FvVolume(VolumeName(1)).Build();
  auto Volume = std::make_unique<host::FirmwareVolume>(*Platform, std::move(Settings));
  std::vector<uint8_t> Image = ImageOf(Size);
  Volume->AddSection(FIRMWARE_FILE, EFI_SECTION_PE32, Image);
  Volume->Install();
  auto Driver = host::LoadEfiDriver(gDriverFile);
  if (EFI_ERROR(Driver->Start(*Platform))) {
    State.SkipWithError("driver did not start");
    return;
  }
  auto* Security2 =
      static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(Platform->LocateProtocol(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
  const EFI_GUID File = Held ? FIRMWARE_FILE : VolumeName(99);
  const host::Bytes Path = host::DevicePathBuilder().FvVolume(VolumeName(1)).FvFile(File).Build();
  const auto* DevicePath = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path.data());
  const EFI_STATUS Expected = Held ? EFI_SUCCESS : EFI_ACCESS_DENIED;
  for (auto _ : State) {
    if (Security2->FileAuthentication(Security2, DevicePath, Image.data(), Image.size(), FALSE) != Expected) {
      State.SkipWithError("unexpected answer");
      break;
    }
  }
  Driver.reset();
  Volume.reset();
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Size));
}
void BM_FirmwareFile(benchmark::State& State) { FirmwareRequest(State, true); }
void BM_PathOnly(benchmark::State& State) { FirmwareRequest(State, false); }

void BM_CopyAndCompare(benchmark::State& State) {
  const auto Size = static_cast<size_t>(State.range(0));
  const std::vector<uint8_t> Section = ImageOf(Size), Image = ImageOf(Size);
  for (auto _ : State) {
    void* Copy = std::malloc(Size);
    std::memcpy(Copy, Section.data(), Size);
    benchmark::DoNotOptimize(std::memcmp(Copy, Image.data(), Size));
    std::free(Copy);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Size));
}
const int64_t IMAGE_SIZES[] = {64 << 10, 1 << 20, 8 << 20};
void ImageSizes(benchmark::internal::Benchmark* B) {
  for (int64_t Size : IMAGE_SIZES) B->Arg(Size);
  B->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_FirmwareFile)->Apply(ImageSizes);
BENCHMARK(BM_PathOnly)->Apply(ImageSizes);
BENCHMARK(BM_CopyAndCompare)->Apply(ImageSizes);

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
  for (const int64_t Size : IMAGE_SIZES) {
    const std::string Arg = "/" + std::to_string(Size);
    bench::PrintRatios(Reporter, {{"BM_FirmwareFile" + Arg, "BM_CopyAndCompare" + Arg},
                                  {"BM_FirmwareFile" + Arg, "BM_PathOnly" + Arg}});
  }
  benchmark::Shutdown();
  return 0;
}
