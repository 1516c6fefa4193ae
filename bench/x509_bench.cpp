// Certificate parsing: the driver's ParseCertificate against OpenSSL's d2i_X509 on the same
// DER bytes, every certificate Debian's ca-certificates ships (/usr/share/ca-certificates).
// Run (optimised build):
//   cmake --preset release
//   cmake --build --preset release --target bench_x509_bench && build/release/bin/bench_x509_bench
// "ratio BM_OpenSslD2iX509/BM_ParseCertificate: X.XX" is how many times longer OpenSSL takes
// for one pass over the whole set; the goal is 3 or more (the parser reads less: no signature,
// no extension it does not use, no string conversion beyond the name attributes).
// Each iteration parses every certificate once; the arena is reset before each parse, as the
// driver does.
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "parse/ScratchArena.h"
#include "parse/X509.h"

namespace {

std::vector<std::vector<uint8_t>> gCertificates;

std::vector<std::vector<uint8_t>> LoadCaCertificates() {
  std::vector<std::vector<uint8_t>> Out;
  const std::filesystem::path Root = "/usr/share/ca-certificates";
  if (!std::filesystem::exists(Root)) return Out;
  for (const auto& Entry : std::filesystem::recursive_directory_iterator(Root)) {
    if (!Entry.is_regular_file() || Entry.path().extension() != ".crt") continue;
    FILE* File = std::fopen(Entry.path().c_str(), "r");
    if (File == nullptr) continue;
    X509* Certificate = PEM_read_X509(File, nullptr, nullptr, nullptr);
    std::fclose(File);
    if (Certificate == nullptr) continue;
    unsigned char* Der = nullptr;
    int Length = i2d_X509(Certificate, &Der);
    if (Length > 0) Out.emplace_back(Der, Der + Length);
    OPENSSL_free(Der);
    X509_free(Certificate);
  }
  return Out;
}

void BM_ParseCertificate(benchmark::State& State) {
  for (auto _ : State) {
    for (const auto& Der : gCertificates) {
      ArenaReset();
      benchmark::DoNotOptimize(ParseCertificate(Der.data(), Der.size()));
    }
  }
  State.counters["certificates"] = static_cast<double>(gCertificates.size());
}
BENCHMARK(BM_ParseCertificate);

void BM_OpenSslD2iX509(benchmark::State& State) {
  for (auto _ : State) {
    for (const auto& Der : gCertificates) {
      const unsigned char* Cursor = Der.data();
      X509* Certificate = d2i_X509(nullptr, &Cursor, static_cast<long>(Der.size()));
      benchmark::DoNotOptimize(Certificate);
      X509_free(Certificate);
    }
  }
  State.counters["certificates"] = static_cast<double>(gCertificates.size());
}
BENCHMARK(BM_OpenSslD2iX509);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::InstallPool();
  CreateScratchArena();
  gCertificates = LoadCaCertificates();
  if (gCertificates.empty() || ScratchArena == nullptr) {
    std::fprintf(stderr, "no certificates under /usr/share/ca-certificates (install ca-certificates)\n");
    return 1;
  }
  // Both must read the same set, or the ratio compares different work.
  size_t Parsed = 0;
  for (const auto& Der : gCertificates) {
    ArenaReset();
    if (ParseCertificate(Der.data(), Der.size()) != nullptr) Parsed++;
  }
  std::printf("certificates: %zu, parsed by the driver: %zu\n", gCertificates.size(), Parsed);
  if (Parsed != gCertificates.size()) {
    std::fprintf(stderr, "the driver's parser refused %zu of them\n", gCertificates.size() - Parsed);
    return 1;
  }
  bench::RunWithRatios({{"BM_OpenSslD2iX509", "BM_ParseCertificate"}});
  benchmark::Shutdown();
  return 0;
}
