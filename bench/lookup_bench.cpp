// Signature database lookups and one whole verification. The lookups walk a "dbx" the size of
// the real revocation lists (450 SHA-256 entries, none matching: the whole list is read); the
// reference is a plain memcmp scan of the same entries already in memory, so the ratio is what
// reading the variable, the list walk and its bounds checks cost on top. The verification is a
// signed fixture image accepted by "db" past that "dbx", with the OpenSSL crypto service.
// Run (optimised build):
//   cmake --preset release
//   cmake --build --preset release --target bench_lookup_bench && build/release/bin/bench_lookup_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Guids.h"
#include "host/crypto/OpenSslCryptoService.h"
#include "host/dxe/DevicePathBuilder.h"
#include "host/dxe/Platform.h"
#include "parse/ScratchArena.h"
#include "verify/ImageDigest.h"
#include "verify/SignatureDatabase.h"
#include "verify/VerifyHandler.h"
#include "verify/VerifySettings.h"
#include "verify/VerifyState.h"

namespace {

using BYTES = std::vector<uint8_t>;
constexpr size_t DBX_ENTRIES = 450;

BYTES Read(const std::string& Name) {
  std::ifstream File(std::string(IMAGEAUTH_SIGNING_FIXTURES) + "/" + Name, std::ios::binary);
  return BYTES(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

BYTES Sha256List(size_t Entries, uint8_t Seed) {
  BYTES L(28 + Entries * 48, 0);
  std::memcpy(L.data(), &EFI_CERT_SHA256_GUID, 16);
  uint32_t Size = static_cast<uint32_t>(L.size()), SigSize = 48;
  std::memcpy(&L[16], &Size, 4);
  std::memcpy(&L[24], &SigSize, 4);
  for (size_t I = 28; I < L.size(); I++) L[I] = static_cast<uint8_t>(I * 131 + Seed);
  return L;
}

// One variable, served without the emulator's call recording.
BYTES gDbx;
EFI_RUNTIME_SERVICES gRuntime;
EFI_STATUS EFIAPI GetDbx(CHAR16*, EFI_GUID*, UINT32* Attributes, UINTN* Size, VOID* Data) {
  if (Attributes != nullptr) *Attributes = 0x27;
  if (*Size < gDbx.size()) {
    *Size = gDbx.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Data, gDbx.data(), gDbx.size());
  *Size = gDbx.size();
  return EFI_SUCCESS;
}

void BM_DigestLookupDbx450(benchmark::State& State) {
  bench::InstallPool();
  std::memset(&gRuntime, 0, sizeof(gRuntime));
  gRuntime.GetVariable = GetDbx;
  gRuntimeServices = &gRuntime;
  gDbx = Sha256List(DBX_ENTRIES, 1);
  VerifyImageState.DigestSize = 32;
  VerifyImageState.DigestCertType = EFI_CERT_SHA256_GUID;
  std::memset(VerifyImageState.Digest, 0xEE, 32);
  for (auto _ : State) {
    benchmark::DoNotOptimize(IsDigestInDatabase(u"dbx"));
  }
}
BENCHMARK(BM_DigestLookupDbx450);

void BM_MemcmpScan450(benchmark::State& State) {
  BYTES List = Sha256List(DBX_ENTRIES, 1);
  uint8_t Digest[32];
  std::memset(Digest, 0xEE, sizeof(Digest));
  for (auto _ : State) {
    bool Found = false;
    for (size_t At = 28 + 16; At + 32 <= List.size() && !Found; At += 48) {
      Found = std::memcmp(List.data() + At, Digest, 32) == 0;
    }
    benchmark::DoNotOptimize(Found);
  }
}
BENCHMARK(BM_MemcmpScan450);

void BM_VerifySignedImage(benchmark::State& State) {
  host::Platform Platform;
  gSystemTable = Platform.SystemTable();
  gBootServices = Platform.BootServices();
  gRuntimeServices = Platform.RuntimeServices();
  CreateScratchArena();
  auto Crypto = host::InstallCryptoService(Platform);
  CryptoService = Crypto->Protocol();
  SecureBootEnabled = 1;
  BYTES Leaf = Read("leaf.der");
  BYTES Db(28 + 16 + Leaf.size(), 0);
  std::memcpy(Db.data(), &EFI_CERT_X509_GUID, 16);
  uint32_t Size = static_cast<uint32_t>(Db.size()), SigSize = static_cast<uint32_t>(16 + Leaf.size());
  std::memcpy(&Db[16], &Size, 4);
  std::memcpy(&Db[24], &SigSize, 4);
  std::memcpy(&Db[44], Leaf.data(), Leaf.size());
  Platform.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, Db);
  Platform.SetVariable(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, Sha256List(DBX_ENTRIES, 2));
  BYTES Image = Read("osslsigncode-sha256.efi");
  BYTES Path = host::DevicePathBuilder().Pci(0, 0x1F).Build();
  for (auto _ : State) {
    EFI_STATUS Status = VerifyImageHandler(0, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path.data()),
                                           Image.data(), Image.size(), FALSE);
    if (Status != EFI_SUCCESS) State.SkipWithError("the image was refused");
  }
  CryptoService = nullptr;
}
BENCHMARK(BM_VerifySignedImage)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int Argc, char** Argv) {
  benchmark::Initialize(&Argc, Argv);
  bench::RunWithRatios({{"BM_DigestLookupDbx450", "BM_MemcmpScan450"}});
  return 0;
}
