// Verification of a real signed image (clang/lld-link, sbsign) of 64 KiB to 128 MiB through
// FileAuthentication of the real ImageAuthDxe.efi, against two floors over the same bytes in
// memory, each with one PKCS#7 check of the image's signature against the same "db"
// certificate (d2i_PKCS7 and PKCS7_verify with the chain):
//   BM_FloorOneDigest  the signature's own digest (SHA-256) alone: the least the specified
//                      behaviour needs, and the floor the goal is measured against;
//   BM_Floor           SHA-256, SHA-384 and SHA-512: what judging all three digests needs.
// Run (optimised build):
//   cmake --preset release
//   cmake --build --preset release --target bench_verify_bench && build/release/bin/bench_verify_bench
// "ratio BM_Verify/N/BM_FloorOneDigest/N: X.XX" is our time over the one-digest floor's for the
// same file (the goal: 1.05 or less from 1 MiB up); "ratio BM_Verify/N/BM_Floor/N" is the same
// against the three-digest floor. "per MiB" lines show linear growth; "pool peak" lines give
// the driver's largest live pool per memory type during one request, which must not grow with
// the image. "db" holds the signer's root CA; "dbx" holds 371 SHA-256 digests, the size of the
// revocation list published in 2023, none of which is the image's.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "VerifyBoot.h"

namespace {

struct SIZE_ROW {
  const char* Name;
  int Arg;  // KiB, for the benchmark's name
};
constexpr SIZE_ROW SIZES[] = {{"64k", 64}, {"1m", 1024}, {"8m", 8192}, {"32m", 32768}, {"128m", 131072}};

const char* NameOf(int64_t Arg) {
  for (const SIZE_ROW& Row : SIZES) {
    if (Row.Arg == Arg) return Row.Name;
  }
  return "64k";
}

bench::Bytes gRootDer;

bench::Bytes RealisticDbx() {
  std::vector<bench::Bytes> Digests(371, bench::Bytes(32));
  for (bench::Bytes& D : Digests) RAND_bytes(D.data(), static_cast<int>(D.size()));
  bench::Bytes Dbx;
  bench::AppendList(Dbx, EFI_CERT_SHA256_GUID, Digests);
  return Dbx;
}

bench::Bytes Db() {
  bench::Bytes Db;
  bench::AppendList(Db, EFI_CERT_X509_GUID, {gRootDer});
  return Db;
}

void BM_Verify(benchmark::State& State) {
  const bench::Bytes Image = bench::BenchFile(std::string("signed-") + NameOf(State.range(0)) + ".efi");
  bench::VerifyBoot Boot({Db(), RealisticDbx()});
  void* Path = Boot.PathTo(u"BOOTX64.EFI");
  void* Buffer = Boot.Keep(Image);
  EFI_STATUS Status = EFI_SUCCESS;
  const auto Peak = Boot.PoolPeak(Path, Buffer, Image.size(), &Status);
  if (Status != EFI_SUCCESS) {
    State.SkipWithError("the driver refuses the image");
    return;
  }
  for (auto _ : State) {
    benchmark::DoNotOptimize(Boot.Authenticate(Path, Buffer, Image.size()));
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Image.size()));
  auto At = [&](EFI_MEMORY_TYPE Type) {
    auto Found = Peak.find(Type);
    return Found == Peak.end() ? 0.0 : static_cast<double>(Found->second);
  };
  State.counters["pool_peak_bs"] = At(EfiBootServicesData);
  State.counters["pool_peak_rt"] = At(EfiRuntimeServicesData);
}

// One PKCS#7 check as a single-purpose verifier makes it: parse, then PKCS7_verify of the
// signer's signature over the SpcIndirectDataContent and its chain to the "db" certificate.
class FloorCheck {
 public:
  explicit FloorCheck(const bench::Bytes& Root) {
    store_ = X509_STORE_new();
    const unsigned char* Cursor = Root.data();
    X509* Certificate = d2i_X509(nullptr, &Cursor, static_cast<long>(Root.size()));
    X509_STORE_add_cert(store_, Certificate);
    X509_free(Certificate);
    // Firmware has no clock and judges no purposes: neither does the floor.
    X509_STORE_set_flags(store_, X509_V_FLAG_NO_CHECK_TIME | X509_V_FLAG_PARTIAL_CHAIN);
    X509_STORE_set_purpose(store_, X509_PURPOSE_ANY);
  }
  ~FloorCheck() { X509_STORE_free(store_); }
  FloorCheck(const FloorCheck&) = delete;
  FloorCheck& operator=(const FloorCheck&) = delete;

  bool Check(const bench::Bytes& SignedData) const {
    // sbsign writes a ContentInfo; the content to verify is the SpcIndirectDataContent value.
    const unsigned char* Cursor = SignedData.data();
    PKCS7* P7 = d2i_PKCS7(nullptr, &Cursor, static_cast<long>(SignedData.size()));
    if (P7 == nullptr || !PKCS7_type_is_signed(P7)) {
      PKCS7_free(P7);
      return false;
    }
    const ASN1_TYPE* Inner = P7->d.sign->contents->d.other;
    bool Ok = false;
    if (Inner != nullptr && Inner->type == V_ASN1_SEQUENCE) {
      const unsigned char* Der = Inner->value.sequence->data;
      long Length = 0;
      int Tag = 0, Class = 0;
      const unsigned char* Value = Der;
      if ((ASN1_get_object(&Value, &Length, &Tag, &Class, Inner->value.sequence->length) & 0x80) == 0) {
        BIO* Content = BIO_new_mem_buf(Value, static_cast<int>(Length));
        Ok = PKCS7_verify(P7, nullptr, store_, Content, nullptr, PKCS7_BINARY) == 1;
        BIO_free(Content);
      }
    }
    PKCS7_free(P7);
    return Ok;
  }

 private:
  X509_STORE* store_ = nullptr;
};

void RunFloor(benchmark::State& State, std::initializer_list<const EVP_MD*> Digests) {
  const bench::Bytes Image = bench::BenchFile(std::string("signed-") + NameOf(State.range(0)) + ".efi");
  const bench::Bytes Signature = bench::FirstSignature(Image);
  const FloorCheck Check(gRootDer);
  if (!Check.Check(Signature)) {
    State.SkipWithError("PKCS7_verify refuses the signature");
    return;
  }
  unsigned char Digest[EVP_MAX_MD_SIZE];
  for (auto _ : State) {
    for (const EVP_MD* Md : Digests) {
      EVP_Digest(Image.data(), Image.size(), Digest, nullptr, Md, nullptr);
      benchmark::DoNotOptimize(Digest);
    }
    benchmark::DoNotOptimize(Check.Check(Signature));
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Image.size()));
}

// sbsign signs with SHA-256: the signature's digest is SHA-256.
void BM_FloorOneDigest(benchmark::State& State) { RunFloor(State, {EVP_sha256()}); }
void BM_Floor(benchmark::State& State) { RunFloor(State, {EVP_sha256(), EVP_sha384(), EVP_sha512()}); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gRootDer = bench::BenchFile("root.der");
  // Each size's pair runs back to back, so a change in the machine's load between the two
  // runs of a pair stays small.
  std::vector<std::pair<std::string, std::string>> Pairs;
  for (const SIZE_ROW& Row : SIZES) {
    benchmark::RegisterBenchmark("BM_Verify", BM_Verify)->Arg(Row.Arg)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_FloorOneDigest", BM_FloorOneDigest)->Arg(Row.Arg)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Floor", BM_Floor)->Arg(Row.Arg)->Unit(benchmark::kMillisecond);
    Pairs.push_back({"BM_Verify/" + std::to_string(Row.Arg), "BM_FloorOneDigest/" + std::to_string(Row.Arg)});
    Pairs.push_back({"BM_Verify/" + std::to_string(Row.Arg), "BM_Floor/" + std::to_string(Row.Arg)});
  }
  bench::RatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  bench::PrintRatios(Reporter, Pairs);
  // Linear growth: time per MiB at each size, and the slope between neighbouring sizes.
  for (const char* Which : {"BM_Verify", "BM_FloorOneDigest", "BM_Floor"}) {
    double LastTime = 0, LastSize = 0;
    for (const SIZE_ROW& Row : SIZES) {
      auto Found = Reporter.Times.find(std::string(Which) + "/" + std::to_string(Row.Arg));
      if (Found == Reporter.Times.end()) continue;
      const double Mib = Row.Arg / 1024.0;
      std::printf("per MiB %s at %s: %.3f ms", Which, Row.Name, Found->second / Mib);
      if (LastSize > 0)
        std::printf(" (slope from the size before: %.3f ms/MiB)", (Found->second - LastTime) / (Mib - LastSize));
      std::printf("\n");
      LastTime = Found->second;
      LastSize = Mib;
    }
  }
  for (const SIZE_ROW& Row : SIZES) {
    auto Found = Reporter.Counters.find("BM_Verify/" + std::to_string(Row.Arg));
    if (Found == Reporter.Counters.end()) continue;
    std::printf("pool peak at %s: boot-services data %.0f bytes, runtime data %.0f bytes\n", Row.Name,
                Found->second["pool_peak_bs"], Found->second["pool_peak_rt"]);
  }
  benchmark::Shutdown();
  return 0;
}
