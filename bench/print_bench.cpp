// Print engine and device path text against snprintf producing the same ASCII text.
// Run (optimised build, prints the ratios after the usual table):
//   cmake --preset release
//   cmake --build --preset release --target bench_print_bench && build/release/bin/bench_print_bench
// Each "ratio <ours>/<snprintf>: X.XX" line is our time divided by snprintf's, from the same run;
// the goals are 1.5 or less for the device path text and 1.1 or less for FormatAscii. Ours
// copies every node into pool, grows its text through pool and writes UCS-2; snprintf writes
// ASCII into a stack buffer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "BenchSupport.h"
#include "DevicePathNodes.h"
#include "lib/DevicePathText.h"
#include "lib/PrintEngine.h"

namespace {

using BYTES = std::vector<uint8_t>;

// Appends Value lowest byte first, the order device path fields use. Put(B, 0x800, 8) appends 00
// 08 and six zero bytes. Size must not exceed 8, since a 64-bit value can't be shifted by 64 or
// more.
void Put(BYTES& B, uint64_t Value, int Size) {
  for (int I = 0; I < Size; I++) B.push_back(static_cast<uint8_t>(Value >> (8 * I)));
}
// Length covers the whole node, these four bytes included, so it must match what the caller
// appends next.
void Header(BYTES& B, uint8_t Type, uint8_t SubType, uint16_t Length) {
  B.push_back(Type);
  B.push_back(SubType);
  Put(B, Length, 2);
}

// Both sides read this one constant: DiskPath copies its raw bytes, SnprintfDiskPath prints its
// fields.
const EFI_GUID PARTITION = {0x0C8A5B2E, 0x1F9D, 0x4E3B, {0x9A, 0x41, 0x6D, 0x2C, 0x7E, 0x0B, 0xF4, 0xA1}};
const char16_t FILE_NAME[] = u"\\EFI\\BOOT\\BOOTX64.EFI";

// PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)/NVMe(0x1,...)/HD(1,GPT,...)/\EFI\BOOT\BOOTX64.EFI
BYTES DiskPath() {
  BYTES B;
  Header(B, 2, 1, 12);
  Put(B, 0x0A0341D0, 4);
  Put(B, 0, 4);
  Header(B, 1, 1, 6);
  // The function number is stored before the device number, but the text prints the device first:
  // 0 then 0x1C becomes Pci(0x1C,0x0).
  B.push_back(0);
  B.push_back(0x1C);
  Header(B, 1, 1, 6);
  B.push_back(0);
  B.push_back(0);
  Header(B, 3, MSG_NVME_NAMESPACE_DP, 16);
  Put(B, 1, 4);
  // Stored lowest byte first, while the text starts from the highest byte:
  // 00-25-38-5B-71-B0-5C-41.
  Put(B, 0x0025385B71B05C41ull, 8);
  // 42 is the header's 4 bytes, then 4 + 8 + 8 for the numbers, 16 for the GUID and 1 + 1 for the
  // two type bytes.
  Header(B, 4, 1, 42);
  Put(B, 1, 4);
  Put(B, 0x800, 8);
  Put(B, 0x100000, 8);
  const uint8_t* G = reinterpret_cast<const uint8_t*>(&PARTITION);
  B.insert(B.end(), G, G + 16);
  B.push_back(2);
  B.push_back(2);
  // sizeof counts the terminator, which the node must carry: 21 characters and the null give 22,
  // so the length is 4 + 44 = 48.
  size_t NameChars = sizeof(FILE_NAME) / 2;
  Header(B, 4, 4, static_cast<uint16_t>(4 + NameChars * 2));
  for (size_t I = 0; I < NameChars; I++) Put(B, FILE_NAME[I], 2);
  // The end node is a bare header; without it a reader would walk past the buffer.
  Header(B, 0x7F, 0xFF, 4);
  return B;
}

// The library may call this several times while it settles the iteration count, so the set-up runs
// again each time, outside the timed loop. Node points into Path, which must stay unchanged while
// the loop runs.
void BM_DevicePathToText(benchmark::State& State) {
  bench::InstallPool();
  BYTES Path = DiskPath();
  const auto* Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path.data());
  for (auto _ : State) {
    CHAR16* Text = DevicePathToText(Node, TRUE);
    benchmark::DoNotOptimize(Text);
    // Each text is a new pool buffer owned by the caller, so the measured time includes its
    // release.
    gBootServices->FreePool(Text);
  }
}
BENCHMARK(BM_DevicePathToText);

// The values repeat by hand what DiskPath encodes. Change both together, or main stops at its
// comparison. The text is 157 characters, so a 256-byte buffer holds it whole.
int SnprintfDiskPath(char* Buffer, size_t Size) {
  const uint8_t* G = PARTITION.Data4;
  return std::snprintf(Buffer, Size,
                       "PciRoot(0x%X)/Pci(0x%X,0x%X)/Pci(0x%X,0x%X)/NVMe(0x%X,%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X)/"
                       "HD(%d,%s,%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X,0x%llX,0x%llX)/%s",
                       0u, 0x1Cu, 0u, 0u, 0u, 1u, 0x00, 0x25, 0x38, 0x5B, 0x71, 0xB0, 0x5C, 0x41, 1, "GPT",
                       PARTITION.Data1, PARTITION.Data2, PARTITION.Data3, G[0], G[1], G[2], G[3], G[4], G[5], G[6],
                       G[7], 0x800ull, 0x100000ull, "\\EFI\\BOOT\\BOOTX64.EFI");
}

void BM_SnprintfDiskPath(benchmark::State& State) {
  char Buffer[256];
  for (auto _ : State) {
    int N = SnprintfDiskPath(Buffer, sizeof(Buffer));
    benchmark::DoNotOptimize(N);
    // Makes the compiler assume Buffer is read, so the writes count as needed work.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SnprintfDiskPath);

void BM_FormatAscii(benchmark::State& State) {
  CHAR8 Buffer[256];
  for (auto _ : State) {
    // %a takes the ASCII strings that snprintf takes with %s. Keep the arguments in step with
    // BM_SnprintfAscii.
    UINTN N = FormatAscii(Buffer, sizeof(Buffer), "CN=%a, O=%a, C=%a, serial %08x, %d bits, %a", "Example Signing Key",
                          "Example Corporation", "US", 0x1A2B3C4Du, 2048, "valid");
    benchmark::DoNotOptimize(N);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FormatAscii);

void BM_SnprintfAscii(benchmark::State& State) {
  char Buffer[256];
  for (auto _ : State) {
    int N = std::snprintf(Buffer, sizeof(Buffer), "CN=%s, O=%s, C=%s, serial %08X, %d bits, %s", "Example Signing Key",
                          "Example Corporation", "US", 0x1A2B3C4Du, 2048, "valid");
    benchmark::DoNotOptimize(N);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SnprintfAscii);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The pair must print the same text, or the ratio compares different work.
  bench::InstallPool();
  BYTES Path = DiskPath();
  CHAR16* Ours = DevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path.data()), TRUE);
  char Reference[256];
  SnprintfDiskPath(Reference, sizeof(Reference));
  std::string Narrow;
  // Drops the high byte of each character, which loses nothing while the text is ASCII.
  for (const CHAR16* C = Ours; C != nullptr && *C != 0; C++) Narrow.push_back(static_cast<char>(*C));
  gBootServices->FreePool(Ours);
  if (Narrow != Reference) {
    std::fprintf(stderr, "texts differ:\n  %s\n  %s\n", Narrow.c_str(), Reference);
    return 1;
  }
  std::printf("text: %s\n", Reference);
  bench::RatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  bench::PrintRatios(Reporter,
                     {{"BM_DevicePathToText", "BM_SnprintfDiskPath"}, {"BM_FormatAscii", "BM_SnprintfAscii"}});
  // Ours and Reference are benchmark names here and hide the texts above. The pairs must match
  // those given to PrintRatios.
  for (const auto& [Ours, Reference, Goal] : {std::tuple{"BM_DevicePathToText", "BM_SnprintfDiskPath", 1.5},
                                              std::tuple{"BM_FormatAscii", "BM_SnprintfAscii", 1.1}}) {
    auto A = Reporter.Times.find(Ours);
    auto B = Reporter.Times.find(Reference);
    // A benchmark filter can leave out either half of a pair, and a zero time can't be a divisor.
    if (A == Reporter.Times.end() || B == Reporter.Times.end() || B->second <= 0) continue;
    // A missed goal is only printed; the exit code stays 0.
    std::printf("goal %s <= %.1f x %s: %s\n", Ours, Goal, Reference, A->second / B->second <= Goal ? "met" : "MISSED");
  }
  benchmark::Shutdown();
  return 0;
}
