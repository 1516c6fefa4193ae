// libFuzzer target for the two readers of an untrusted image: the header reader (through the
// verification handler's bounded read function) and the Authenticode digest, with real hashing.
// The input is copied into a heap block of exactly its size, so any read past it is an ASan
// report, and every range the digest hands to the hashing must lie in it. Seeds: the image fixtures
// (build/<preset>/fixtures/images). Built with -fsanitize=fuzzer under clang; with IMAGEAUTH_FUZZ_STANDALONE a plain
// main() runs every file under the directories or files named on the command line once.
#include <cstdint>
#include <vector>

#include "Protocol/CryptoService.h"
#include "core/Globals.h"
#include "host/crypto/OpenSslCryptoService.h"
#include "host/dxe/Platform.h"
#include "host/loader/PeFile.h"
#include "parse/PeCoffReader.h"
#include "verify/ImageDigest.h"
#include "verify/VerifySettings.h"
#include "verify/VerifyState.h"

namespace {

// The hashing happens in OpenSSL, out of AddressSanitizer's sight: every range the digest hands
// over must lie in the image, which the input's copy is.
host::CryptoService* Real = nullptr;
const uint8_t* ImageStart = nullptr;
size_t ImageLength = 0;

EFI_STATUS EFIAPI CheckedHashRanges(CRYPTO_SERVICE_PROTOCOL*, const EFI_GUID* HashAlgorithm, UINTN RangeCount,
                                    const VOID* const* RangeStarts, const UINTN* RangeLengths, UINT8* Digest) {
  for (UINTN Index = 0; Index < RangeCount; Index++) {
    const auto* Start = static_cast<const uint8_t*>(RangeStarts[Index]);
    if (Start < ImageStart || Start > ImageStart + ImageLength ||
        RangeLengths[Index] > static_cast<size_t>(ImageStart + ImageLength - Start)) {
      __builtin_trap();
    }
  }
  CRYPTO_SERVICE_PROTOCOL* Service = Real->Protocol();
  return Service->HashRanges(Service, HashAlgorithm, RangeCount, RangeStarts, RangeLengths, Digest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static host::Platform* Platform = new host::Platform();
  static host::CryptoService* Crypto = new host::CryptoService(Platform->BootServices());
  static CRYPTO_SERVICE_PROTOCOL Checked = {nullptr, nullptr, CheckedHashRanges};  // only the digest is asked
  Real = Crypto;
  gBootServices = Platform->BootServices();
  CryptoService = &Checked;

  // Each input starts from the state of a fresh boot and must give back every pool buffer.
  VerifyImageState = VERIFY_IMAGE_STATE{nullptr, 0, 0, nullptr, {}, 0, {}, DIGEST_INDEX_NONE, 0, 0};
  const size_t Live = Platform->LiveAllocations();

  std::vector<uint8_t> Image(Data, Data + Size);
  Image.shrink_to_fit();
  VerifyImageState.ImageBuffer = Image.data();
  VerifyImageState.ImageBufferSize = Image.size();
  ImageStart = Image.data();
  ImageLength = Image.size();
  const uint32_t Offset = host::PeHeaderOffset(Image);
  VerifyImageState.PeHeaderOffset = Offset;
  VerifyImageState.PeHeader = Offset <= Size ? Image.data() + Offset : Image.data();

  IMAGE_HEADER_CONTEXT Context{};
  Context.ReadHandle = Image.data();
  Context.ReadFile = ReadVerifyImage;
  (void)ReadImageInfo(&Context);
  // The digest is also fed headers the reader refused: it must hold its own bounds.
  for (UINT32 Index = 0; Index < DIGEST_INDEX_NONE; Index++) {
    (void)ComputeImageDigest(Index);
  }
  if (Platform->LiveAllocations() != Live || Platform->FreeErrors() != 0) __builtin_trap();
  VerifyImageState.ImageBuffer = VerifyImageState.PeHeader = nullptr;
  return 0;
}

#ifdef IMAGEAUTH_FUZZ_STANDALONE
#include "FuzzMain.h"
#endif
