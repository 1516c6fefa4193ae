// Cost of "db" and "dbx" size: whole requests through FileAuthentication of the real
// ImageAuthDxe.efi with 1 to 10,000 digest entries or 1 to 50 certificate entries, each
// request walking every entry (the match, if any, is the last entry).
// Run (optimised build):
//   cmake --preset release
//   cmake --build --preset release --target bench_database_bench && build/release/bin/bench_database_bench
// - BM_DbxDigests/N: the signed 64 KiB image, "db" its root CA, "dbx" one SHA-256 list of N
//   digests that are not the image's (the signature and the three image digests walk it).
// - BM_DbDigests/N: the small unsigned image, "db" one SHA-256 list of N digests whose last is
//   the image's (admitted by the last entry).
// - BM_DbCertificates/N: the signed 64 KiB image, "db" N X.509 lists (one certificate each, as
//   cert-to-efi-sig-list writes them): N - 1 unrelated certificates, then the root CA.
// - BM_DbxCertificates/N: the signed image, "db" the root CA, "dbx" N unrelated certificates.
// "per entry" lines give (time(N) - time(1)) / (N - 1) between neighbouring sizes: flat means
// linear growth, a rising figure would be a quadratic step.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "VerifyBoot.h"

namespace {

using bench::Bytes;

Bytes gSigned, gUnsigned, gUnsignedDigest, gRootDer;
std::vector<Bytes> gUnrelated;  // self-signed certificates nobody signed with

Bytes RandomBytes(size_t Size) {
  Bytes Out(Size);
  RAND_bytes(Out.data(), static_cast<int>(Size));
  return Out;
}

// A fresh self-signed certificate with an EC P-256 key (OpenSSL), DER.
Bytes UnrelatedCertificate(int Serial) {
  EVP_PKEY* Key = EVP_EC_gen("P-256");
  X509* Certificate = X509_new();
  X509_set_version(Certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(Certificate), Serial);
  X509_gmtime_adj(X509_getm_notBefore(Certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(Certificate), 3600L * 24 * 3650);
  X509_set_pubkey(Certificate, Key);
  X509_NAME* Name = X509_get_subject_name(Certificate);
  const std::string Cn = "imageauth bench unrelated CA " + std::to_string(Serial);
  X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(Cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(Certificate, Name);
  X509_sign(Certificate, Key, EVP_sha256());
  unsigned char* Der = nullptr;
  const int Length = i2d_X509(Certificate, &Der);
  Bytes Out(Der, Der + (Length > 0 ? Length : 0));
  OPENSSL_free(Der);
  X509_free(Certificate);
  EVP_PKEY_free(Key);
  return Out;
}

Bytes RootDb() {
  Bytes Db;
  bench::AppendList(Db, EFI_CERT_X509_GUID, {gRootDer});
  return Db;
}

std::vector<Bytes> Digests(int64_t Count) {
  std::vector<Bytes> Out;
  for (int64_t I = 0; I < Count; I++) Out.push_back(RandomBytes(32));
  return Out;
}

// Runs requests for Image against Databases; the answer must be an admission.
void Measure(benchmark::State& State, const bench::VerifyBoot::DATABASES& Databases, const Bytes& Image) {
  bench::VerifyBoot Boot(Databases);
  void* Path = Boot.PathTo(u"BOOTX64.EFI");
  void* Buffer = Boot.Keep(Image);
  if (Boot.Authenticate(Path, Buffer, Image.size()) != EFI_SUCCESS) {
    State.SkipWithError("the driver refuses the image");
    return;
  }
  for (auto _ : State) {
    benchmark::DoNotOptimize(Boot.Authenticate(Path, Buffer, Image.size()));
  }
  State.counters["entries"] = static_cast<double>(State.range(0));
  State.counters["db_bytes"] = static_cast<double>(Databases.Db.size());
  State.counters["dbx_bytes"] = static_cast<double>(Databases.Dbx.size());
}

void BM_DbxDigests(benchmark::State& State) {
  Bytes Dbx;
  bench::AppendList(Dbx, EFI_CERT_SHA256_GUID, Digests(State.range(0)));
  Measure(State, {RootDb(), Dbx}, gSigned);
}

void BM_DbDigests(benchmark::State& State) {
  std::vector<Bytes> Entries = Digests(State.range(0) - 1);
  Entries.push_back(gUnsignedDigest);
  Bytes Db;
  bench::AppendList(Db, EFI_CERT_SHA256_GUID, Entries);
  Measure(State, {Db, {}}, gUnsigned);
}

void BM_DbCertificates(benchmark::State& State) {
  Bytes Db;
  for (int64_t I = 0; I + 1 < State.range(0); I++) bench::AppendList(Db, EFI_CERT_X509_GUID, {gUnrelated.at(I)});
  bench::AppendList(Db, EFI_CERT_X509_GUID, {gRootDer});
  Measure(State, {Db, {}}, gSigned);
}

void BM_DbxCertificates(benchmark::State& State) {
  Bytes Dbx;
  for (int64_t I = 0; I < State.range(0); I++) bench::AppendList(Dbx, EFI_CERT_X509_GUID, {gUnrelated.at(I)});
  Measure(State, {RootDb(), Dbx}, gSigned);
}

constexpr int64_t DIGEST_COUNTS[] = {1, 10, 100, 1000, 10000};
constexpr int64_t CERTIFICATE_COUNTS[] = {1, 2, 5, 10, 20, 50};

struct FAMILY_ROW {
  const char* Name;
  void (*Function)(benchmark::State&);
  bool Certificates;
};
constexpr FAMILY_ROW FAMILIES[] = {
    {"BM_DbxDigests", BM_DbxDigests, false},
    {"BM_DbDigests", BM_DbDigests, false},
    {"BM_DbCertificates", BM_DbCertificates, true},
    {"BM_DbxCertificates", BM_DbxCertificates, true},
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gSigned = bench::BenchFile("signed-64k.efi");
  gUnsigned = bench::BenchFile("image-small.efi");
  const Bytes List = bench::BenchFile("image-small-sha256.esl");
  gUnsignedDigest.assign(List.end() - 32, List.end());
  gRootDer = bench::BenchFile("root.der");
  for (int I = 0; I < 50; I++) gUnrelated.push_back(UnrelatedCertificate(1000 + I));

  for (const FAMILY_ROW& Family : FAMILIES) {
    auto* Registered = benchmark::RegisterBenchmark(Family.Name, Family.Function)->Unit(benchmark::kMicrosecond);
    if (Family.Certificates) {
      for (int64_t N : CERTIFICATE_COUNTS) Registered->Arg(N);
    } else {
      for (int64_t N : DIGEST_COUNTS) Registered->Arg(N);
    }
  }
  bench::RatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  for (const FAMILY_ROW& Family : FAMILIES) {
    const std::string Prefix = std::string(Family.Name) + "/";
    auto Base = Reporter.Times.find(Prefix + "1");
    if (Base == Reporter.Times.end()) continue;
    int64_t LastN = 1;
    double LastTime = Base->second;
    for (int64_t N : Family.Certificates
                         ? std::vector<int64_t>(std::begin(CERTIFICATE_COUNTS), std::end(CERTIFICATE_COUNTS))
                         : std::vector<int64_t>(std::begin(DIGEST_COUNTS), std::end(DIGEST_COUNTS))) {
      auto Run = Reporter.Times.find(Prefix + std::to_string(N));
      if (N == 1 || Run == Reporter.Times.end()) continue;
      std::printf("per entry %s at %lld: %.4f us overall, %.4f us from %lld\n", Family.Name, static_cast<long long>(N),
                  (Run->second - Base->second) / static_cast<double>(N - 1),
                  (Run->second - LastTime) / static_cast<double>(N - LastN), static_cast<long long>(LastN));
      LastN = N;
      LastTime = Run->second;
    }
  }
  benchmark::Shutdown();
  return 0;
}
