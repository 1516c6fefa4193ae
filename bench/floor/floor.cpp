// The whole-process floor the imageauth tool is compared with: read an image, hash its bytes
// with OpenSSL EVP and make one PKCS#7 check of its first signature against a certificate
// (PKCS7_verify, chain to that certificate, no clock, no purpose). Three floors:
//   (default)     SHA-256, SHA-384 and SHA-512 over the image, then the PKCS#7 check: what a
//                 verifier that judges all three "dbx"/"db" digests must do at least;
//   --one-digest  the signature's own digest alone (the algorithm its SignerInfo names), then
//                 the PKCS#7 check: the least any verifier of the image must do;
//   --sha256      SHA-256 alone, printed in hex (no check): the least a digest tool must do.
// It decides nothing a verifier would need beyond that. The image is mapped, not copied (a
// pipe or any other file that cannot be mapped is read into memory that is not cleared first);
// a file that shrinks while it is mapped ends the program with an error, not a crash.
// Usage: bench_floor [--sha256 | --one-digest] [--cert CERT.pem|CERT.der] IMAGE
// Exit status: 0 done (and the check passed), 1 the check failed, 2 bad arguments or input.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/loader/PeFile.h"

namespace {

// The bytes of one input file: a read-only private mapping of a regular file, or a buffer
// read() fills (malloc: nothing clears it first). Either way no page is touched before the
// hash or the parser reads it.
class INPUT {
 public:
  INPUT() = default;
  INPUT(const INPUT&) = delete;
  INPUT& operator=(const INPUT&) = delete;
  ~INPUT() {
    if (map_ != nullptr) munmap(map_, size_);
    std::free(copy_);
  }
  const uint8_t* data() const { return map_ != nullptr ? static_cast<const uint8_t*>(map_) : copy_; }
  size_t size() const { return size_; }

  bool Read(const char* Path) {
    const int File = open(Path, O_RDONLY | O_CLOEXEC);
    if (File < 0) return false;
    struct stat Info;
    bool Ok = fstat(File, &Info) == 0;
    if (Ok && S_ISREG(Info.st_mode) && Info.st_size > 0) {
      void* Map = mmap(nullptr, static_cast<size_t>(Info.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, File, 0);
      if (Map != MAP_FAILED) {
        map_ = Map;
        size_ = static_cast<size_t>(Info.st_size);
        close(File);
        return true;
      }
    }
    // Not mappable (a pipe, an empty or special file): read to the end into a growing buffer.
    size_t Capacity = Ok && S_ISREG(Info.st_mode) && Info.st_size > 0 ? static_cast<size_t>(Info.st_size) : 1 << 16;
    while (Ok) {
      if (size_ == Capacity || copy_ == nullptr) {
        if (copy_ != nullptr) Capacity *= 2;
        auto* Grown = static_cast<uint8_t*>(std::realloc(copy_, Capacity));
        if (Grown == nullptr) {
          Ok = false;
          break;
        }
        copy_ = Grown;
      }
      const ssize_t Got = read(File, copy_ + size_, Capacity - size_);
      if (Got < 0) {
        Ok = false;
      } else if (Got == 0) {
        break;
      } else {
        size_ += static_cast<size_t>(Got);
      }
    }
    close(File);
    return Ok;
  }

 private:
  void* map_ = nullptr;
  uint8_t* copy_ = nullptr;
  size_t size_ = 0;
};

// A mapped file cut shorter by someone else while it is read raises SIGBUS at the first page
// past its new end: the handler jumps back to main, which reports it.
sigjmp_buf gCutShort;
const char* gImagePath = "";
void OnBusError(int) { siglongjmp(gCutShort, 1); }

std::vector<uint8_t> ReadSmall(const char* Path) {
  INPUT In;
  if (!In.Read(Path)) return {};
  return std::vector<uint8_t>(In.data(), In.data() + In.size());
}

X509* ReadCertificate(const std::vector<uint8_t>& Bytes) {
  if (Bytes.empty()) return nullptr;
  const unsigned char* Cursor = Bytes.data();
  X509* Certificate = d2i_X509(nullptr, &Cursor, static_cast<long>(Bytes.size()));
  if (Certificate != nullptr) return Certificate;
  BIO* Pem = BIO_new_mem_buf(Bytes.data(), static_cast<int>(Bytes.size()));
  Certificate = PEM_read_bio_X509(Pem, nullptr, nullptr, nullptr);
  BIO_free(Pem);
  return Certificate;
}

// The first certificate-table entry's SignedData (PE32+), or null.
PKCS7* FirstSignature(const INPUT& Image) {
  const std::span<const uint8_t> File(Image.data(), Image.size());
  const auto Layout = host::FindPeHeaders(File);
  if (!Layout) return nullptr;
  const auto Table = host::ReadCertificateTable(File, *Layout);
  if (Table.Entries.empty()) return nullptr;
  const auto Content = Table.Entries[0].Content(File);
  const unsigned char* Cursor = Content.data();
  PKCS7* P7 = d2i_PKCS7(nullptr, &Cursor, static_cast<long>(Content.size()));
  if (P7 != nullptr && (!PKCS7_type_is_signed(P7) || P7->d.sign->contents->d.other == nullptr ||
                        P7->d.sign->contents->d.other->type != V_ASN1_SEQUENCE)) {
    PKCS7_free(P7);
    return nullptr;
  }
  return P7;
}

// The digest the signature's first SignerInfo names, or null.
const EVP_MD* SignatureDigest(PKCS7* P7) {
  STACK_OF(PKCS7_SIGNER_INFO)* Signers = PKCS7_get_signer_info(P7);
  if (Signers == nullptr || sk_PKCS7_SIGNER_INFO_num(Signers) < 1) return nullptr;
  return EVP_get_digestbyobj(sk_PKCS7_SIGNER_INFO_value(Signers, 0)->digest_alg->algorithm);
}

// PKCS7_verify of the SignedData over its SpcIndirectDataContent value, chained to Anchor.
bool CheckSignature(PKCS7* P7, X509* Anchor) {
  const ASN1_STRING* Inner = P7->d.sign->contents->d.other->value.sequence;
  const unsigned char* Value = Inner->data;
  long ValueLength = 0;
  int Tag = 0, Class = 0;
  bool Ok = false;
  if ((ASN1_get_object(&Value, &ValueLength, &Tag, &Class, Inner->length) & 0x80) == 0) {
    X509_STORE* Store = X509_STORE_new();
    X509_STORE_add_cert(Store, Anchor);
    X509_STORE_set_flags(Store, X509_V_FLAG_NO_CHECK_TIME | X509_V_FLAG_PARTIAL_CHAIN);
    X509_STORE_set_purpose(Store, X509_PURPOSE_ANY);
    BIO* Content = BIO_new_mem_buf(Value, static_cast<int>(ValueLength));
    Ok = PKCS7_verify(P7, nullptr, Store, Content, nullptr, PKCS7_BINARY) == 1;
    BIO_free(Content);
    X509_STORE_free(Store);
  }
  return Ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool Sha256Only = false;
  bool OneDigest = false;
  const char* CertPath = nullptr;
  const char* ImagePath = nullptr;
  for (int I = 1; I < argc; I++) {
    if (std::strcmp(argv[I], "--sha256") == 0) {
      Sha256Only = true;
    } else if (std::strcmp(argv[I], "--one-digest") == 0) {
      OneDigest = true;
    } else if (std::strcmp(argv[I], "--cert") == 0 && I + 1 < argc) {
      CertPath = argv[++I];
    } else if (ImagePath == nullptr) {
      ImagePath = argv[I];
    } else {
      ImagePath = nullptr;
      break;
    }
  }
  if (ImagePath == nullptr || (Sha256Only && OneDigest) || (!Sha256Only && CertPath == nullptr)) {
    std::fprintf(stderr, "usage: bench_floor [--sha256 | --one-digest] [--cert CERT] IMAGE\n");
    return 2;
  }
  X509* Anchor = nullptr;
  if (!Sha256Only) {
    Anchor = ReadCertificate(ReadSmall(CertPath));
    if (Anchor == nullptr) {
      std::fprintf(stderr, "bench_floor: %s: cannot be read as a certificate\n", CertPath);
      return 2;
    }
  }
  INPUT Image;
  if (!Image.Read(ImagePath)) {
    std::fprintf(stderr, "bench_floor: %s: cannot be read\n", ImagePath);
    X509_free(Anchor);
    return 2;
  }
  gImagePath = ImagePath;
  struct sigaction Action = {};
  Action.sa_handler = OnBusError;
  sigaction(SIGBUS, &Action, nullptr);
  if (sigsetjmp(gCutShort, 1) != 0) {
    // Jumped out of a hash or a parse: nothing is cleaned up, the process just ends.
    std::fprintf(stderr, "bench_floor: %s: became shorter while it was read\n", gImagePath);
    std::_Exit(2);
  }

  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int DigestSize = 0;
  if (Sha256Only) {
    EVP_Digest(Image.data(), Image.size(), Digest, &DigestSize, EVP_sha256(), nullptr);
    for (unsigned int I = 0; I < DigestSize; I++) std::printf("%02x", Digest[I]);
    std::printf("\n");
    return 0;
  }
  PKCS7* P7 = FirstSignature(Image);
  const EVP_MD* Own = P7 != nullptr ? SignatureDigest(P7) : nullptr;
  bool Ok = Own != nullptr;
  if (OneDigest) {
    if (Ok) EVP_Digest(Image.data(), Image.size(), Digest, &DigestSize, Own, nullptr);
  } else {
    for (const EVP_MD* Md : {EVP_sha256(), EVP_sha384(), EVP_sha512()}) {
      EVP_Digest(Image.data(), Image.size(), Digest, &DigestSize, Md, nullptr);
    }
  }
  Ok = Ok && CheckSignature(P7, Anchor);
  PKCS7_free(P7);
  X509_free(Anchor);
  std::printf("%s\n", Ok ? "ok" : "failed");
  return Ok ? 0 : 1;
}
