// Named-authority search: what one "db" acceptance costs with NamedAuthorityMode 2, the table's
// rows tried in order on the accepting list until one is found. Lists: the real "Microsoft UEFI
// CA 2023" (found by row 1), the real "Microsoft Corporation UEFI CA 2011" (row 2) and a
// self-made "Microsoft UEFI CA 2024" with the authorities' owner (all three rows parse it, none
// matches). The reference is OpenSSL
// reading the same certificate's subject CN (d2i_X509, X509_NAME_get_text_by_NID) once. The
// goal is absolute: each lookup, found or not, within 5 microseconds ("lookup" lines).
// Run (optimised build):
//   cmake --preset release
//   cmake --build --preset release --target bench_authority_bench && build/release/bin/bench_authority_bench
#include <benchmark/benchmark.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "parse/ScratchArena.h"
#include "verify/NamedAuthority.h"

namespace {

std::vector<uint8_t> Read(const std::string& Name) {
  std::ifstream File(std::string(IMAGEAUTH_AUTHORITY_FIXTURES) + "/" + Name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> gCa2023, gCa2011, gOther;

void SearchRows(benchmark::State& State, const std::vector<uint8_t>& List) {
  for (auto _ : State) {
    for (const NAMED_AUTHORITY* Row = NamedAuthorityTable; Row->Name != nullptr; Row++) {
      if (FindNamedAuthority(Row, List.data(), List.size()) == EFI_SUCCESS) break;
    }
  }
}
void BM_FindCa2023(benchmark::State& State) { SearchRows(State, gCa2023); }
void BM_FindCa2011(benchmark::State& State) { SearchRows(State, gCa2011); }
void BM_FindNone(benchmark::State& State) { SearchRows(State, gOther); }
BENCHMARK(BM_FindCa2023);
BENCHMARK(BM_FindCa2011);
BENCHMARK(BM_FindNone);

void BM_OpenSslCommonName(benchmark::State& State) {
  char Name[256];
  for (auto _ : State) {
    const unsigned char* Cursor = gCa2023.data() + 44;
    X509* Certificate = d2i_X509(nullptr, &Cursor, static_cast<long>(gCa2023.size() - 44));
    benchmark::DoNotOptimize(
        X509_NAME_get_text_by_NID(X509_get_subject_name(Certificate), NID_commonName, Name, sizeof(Name)));
    X509_free(Certificate);
  }
}
BENCHMARK(BM_OpenSslCommonName);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::InstallPool();
  CreateScratchArena();
  gCa2023 = Read("uefi-ca-2023.esl");
  gCa2011 = Read("uefi-ca-2011.esl");
  gOther = Read("self-near-2024.esl");
  if (gCa2023.size() <= 44 || gCa2011.empty() || gOther.empty() || ScratchArena == nullptr) {
    std::fprintf(stderr, "authority fixtures missing under %s\n", IMAGEAUTH_AUTHORITY_FIXTURES);
    return 1;
  }
  bench::RatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  bench::PrintRatios(Reporter, {{"BM_FindCa2023", "BM_OpenSslCommonName"},
                                {"BM_FindCa2011", "BM_OpenSslCommonName"},
                                {"BM_FindNone", "BM_OpenSslCommonName"}});
  // The goal is absolute: one lookup, found or not, within 5 microseconds.
  for (const char* Name : {"BM_FindCa2023", "BM_FindCa2011", "BM_FindNone"}) {
    auto Found = Reporter.Times.find(Name);
    if (Found == Reporter.Times.end()) continue;
    std::printf("lookup %s: %.2f us (goal <= 5 us: %s)\n", Name, Found->second / 1000.0,
                Found->second <= 5000.0 ? "met" : "MISSED");
  }
  benchmark::Shutdown();
  return 0;
}
