// Fuzz entry for the signature databases: the input is the data of "db", "dbx" and "dbt" at
// once, searched for the fixture image's SHA-256 digest and for a time-stamped fixture
// signature (certificate entries judged by the OpenSSL crypto service, revocations asking "dbt").
// Every walk must stay inside the variable's data (AddressSanitizer), end, give back every pool
// buffer, and fail closed: whatever "db" admits, "dbx" must catch as well for a list of image
// digests, and the lookups only write a known MATCH_KIND. Seeds: the authority fixture lists.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Guids.h"
#include "Protocol/CryptoService.h"
#include "core/Globals.h"
#include "host/crypto/OpenSslCryptoService.h"
#include "host/dxe/Platform.h"
#include "host/loader/PeFile.h"
#include "parse/ScratchArena.h"
#include "verify/ImageDigest.h"
#include "verify/SignatureDatabase.h"
#include "verify/VerifySettings.h"
#include "verify/VerifyState.h"

namespace {

using BYTES = std::vector<uint8_t>;

void Require(bool Condition) {
  if (!Condition) __builtin_trap();
}

BYTES Fixture(const std::string& Name) {
  const char* Override = std::getenv("IMAGEAUTH_SIGNING_FIXTURES");
  std::ifstream In(std::string(Override != nullptr ? Override : IMAGEAUTH_SIGNING_FIXTURES) + "/" + Name,
                   std::ios::binary);
  Require(static_cast<bool>(In));
  return BYTES(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

struct WORLD {
  host::Platform Platform;
  std::unique_ptr<host::CryptoService> Crypto;
  BYTES Signature;  // the first certificate-table entry of the time-stamped fixture image
  BYTES Digest;
};

WORLD& World() {
  static WORLD* Made = [] {
    auto* W = new WORLD();
    gBootServices = W->Platform.BootServices();
    gSystemTable = W->Platform.SystemTable();
    gRuntimeServices = W->Platform.RuntimeServices();
    CreateScratchArena();
    W->Crypto = host::InstallCryptoService(W->Platform);
    CryptoService = W->Crypto->Protocol();
    SecureBootSetup.NamedAuthorityMode = 2;
    BYTES Image = Fixture("timestamped-20190601.efi");
    auto Layout = host::FindPeHeaders(Image);
    Require(Layout.has_value());
    auto Table = host::ReadCertificateTable(Image, *Layout);
    Require(!Table.Entries.empty() && Table.Entries[0].Length > 8);
    auto Content = Table.Entries[0].Content(Image);
    W->Signature.assign(Content.begin(), Content.end());
    BYTES Text = Fixture("image.sha256.hex");
    auto Nibble = [](uint8_t C) { return C <= '9' ? C - '0' : (C | 0x20) - 'a' + 10; };
    for (size_t I = 0; I + 1 < Text.size() && Text[I] != '\n'; I += 2) {
      W->Digest.push_back(static_cast<uint8_t>(Nibble(Text[I]) << 4 | Nibble(Text[I + 1])));
    }
    Require(W->Digest.size() == 32);
    return W;
  }();
  return *Made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  WORLD& W = World();
  // The platform lives as long as the run: its call records must not grow with every input.
  W.Platform.ForgetCalls();
  BYTES Content(Data, Data + Size);
  for (const char16_t* Name : {u"db", u"dbx", u"dbt"}) {
    W.Platform.SetVariable(Name, EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, Content);
  }
  VERIFY_IMAGE_STATE* State = &VerifyImageState;
  std::memset(State->Digest, 0, sizeof(State->Digest));
  std::memcpy(State->Digest, W.Digest.data(), W.Digest.size());
  State->DigestSize = W.Digest.size();
  State->DigestCertType = EFI_CERT_SHA256_GUID;
  State->DigestIndex = DIGEST_INDEX_SHA256;
  const size_t Live = W.Platform.LiveAllocations();

  bool InDb = IsDigestInDatabase(u"db");
  bool InDbx = IsDigestInDatabase(u"dbx");
  Require(!InDb || InDbx);

  MATCH_KIND Kind = 0xEE;
  (void)IsSignatureInDatabase(W.Signature.data(), W.Signature.size(), u"dbx", CRYPTO_OP_CHECK_DBX, &Kind);
  Require(Kind == 0xEE || Kind <= MATCH_KIND_X509_SHA512);
  Kind = 0xEE;
  State->StatisticsOffset = State->StatisticsSize = 0;
  if (IsSignatureInDatabase(W.Signature.data(), W.Signature.size(), u"db", CRYPTO_OP_CHECK_DB, &Kind)) {
    // A reported entry lies inside the data, its size past the owner.
    Require(State->StatisticsSize == 0 || (State->StatisticsSize >= 16 && State->StatisticsOffset <= Size &&
                                           State->StatisticsSize <= Size - State->StatisticsOffset));
  }
  Require(Kind == 0xEE || Kind <= MATCH_KIND_X509_SHA512);
  CRYPTO_SERVICE_PROTOCOL* Service = W.Crypto->Protocol();
  (void)Service->SignatureOperation(Service, W.Signature.data(), W.Signature.size(), nullptr, 0, nullptr, nullptr,
                                    CRYPTO_OP_DONE, 0);
  Require(W.Platform.LiveAllocations() == Live);
  return 0;
}

#ifdef IMAGEAUTH_FUZZ_STANDALONE
#include "FuzzMain.h"
#endif
