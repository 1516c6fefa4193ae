// The whole-process floor the imageauth tool is compared with: read an image, hash its bytes
// with OpenSSL EVP (SHA-256, SHA-384 and SHA-512, or SHA-256 alone with --sha256) and, unless
// --sha256, make one PKCS#7 check of its first signature against a certificate (PKCS7_verify,
// chain to that certificate, no clock, no purpose). It decides nothing a verifier would need
// beyond that; it is the least any such tool must do.
// Usage: bench_floor [--sha256] [--cert CERT.pem|CERT.der] IMAGE
// Exit status: 0 done (and the check passed), 1 the check failed, 2 bad arguments or input.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/loader/PeFile.h"

namespace {

bool ReadAll(const char* Path, std::vector<uint8_t>& Out) {
  FILE* File = std::fopen(Path, "rb");
  if (File == nullptr) return false;
  bool Ok = std::fseek(File, 0, SEEK_END) == 0;
  const long Size = Ok ? std::ftell(File) : -1;
  Ok = Ok && Size >= 0 && std::fseek(File, 0, SEEK_SET) == 0;
  if (Ok) {
    Out.resize(static_cast<size_t>(Size));
    Ok = std::fread(Out.data(), 1, Out.size(), File) == Out.size();
  }
  std::fclose(File);
  return Ok;
}

X509* ReadCertificate(const std::vector<uint8_t>& Bytes) {
  const unsigned char* Cursor = Bytes.data();
  X509* Certificate = d2i_X509(nullptr, &Cursor, static_cast<long>(Bytes.size()));
  if (Certificate != nullptr) return Certificate;
  BIO* Pem = BIO_new_mem_buf(Bytes.data(), static_cast<int>(Bytes.size()));
  Certificate = PEM_read_bio_X509(Pem, nullptr, nullptr, nullptr);
  BIO_free(Pem);
  return Certificate;
}

// PKCS7_verify of the first certificate-table entry's SignedData over its
// SpcIndirectDataContent value, chained to Anchor.
bool CheckSignature(const std::vector<uint8_t>& Image, X509* Anchor) {
  const auto Layout = host::FindPeHeaders(Image);
  if (!Layout) return false;
  const auto Table = host::ReadCertificateTable(Image, *Layout);
  if (Table.Entries.empty()) return false;
  const auto Content = Table.Entries[0].Content(Image);
  const unsigned char* Cursor = Content.data();
  PKCS7* P7 = d2i_PKCS7(nullptr, &Cursor, static_cast<long>(Content.size()));
  bool Ok = false;
  if (P7 != nullptr && PKCS7_type_is_signed(P7) && P7->d.sign->contents->d.other != nullptr &&
      P7->d.sign->contents->d.other->type == V_ASN1_SEQUENCE) {
    const ASN1_STRING* Inner = P7->d.sign->contents->d.other->value.sequence;
    const unsigned char* Value = Inner->data;
    long ValueLength = 0;
    int Tag = 0, Class = 0;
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
  }
  PKCS7_free(P7);
  return Ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool Sha256Only = false;
  const char* CertPath = nullptr;
  const char* ImagePath = nullptr;
  for (int I = 1; I < argc; I++) {
    if (std::strcmp(argv[I], "--sha256") == 0) {
      Sha256Only = true;
    } else if (std::strcmp(argv[I], "--cert") == 0 && I + 1 < argc) {
      CertPath = argv[++I];
    } else if (ImagePath == nullptr) {
      ImagePath = argv[I];
    } else {
      ImagePath = nullptr;
      break;
    }
  }
  if (ImagePath == nullptr || (!Sha256Only && CertPath == nullptr)) {
    std::fprintf(stderr, "usage: bench_floor [--sha256] [--cert CERT] IMAGE\n");
    return 2;
  }
  std::vector<uint8_t> Image, CertBytes;
  if (!ReadAll(ImagePath, Image)) {
    std::fprintf(stderr, "bench_floor: %s: cannot be read\n", ImagePath);
    return 2;
  }
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int DigestSize = 0;
  EVP_Digest(Image.data(), Image.size(), Digest, &DigestSize, EVP_sha256(), nullptr);
  if (Sha256Only) {
    for (unsigned int I = 0; I < DigestSize; I++) std::printf("%02x", Digest[I]);
    std::printf("\n");
    return 0;
  }
  EVP_Digest(Image.data(), Image.size(), Digest, &DigestSize, EVP_sha384(), nullptr);
  EVP_Digest(Image.data(), Image.size(), Digest, &DigestSize, EVP_sha512(), nullptr);
  if (!ReadAll(CertPath, CertBytes)) {
    std::fprintf(stderr, "bench_floor: %s: cannot be read\n", CertPath);
    return 2;
  }
  X509* Anchor = ReadCertificate(CertBytes);
  if (Anchor == nullptr) {
    std::fprintf(stderr, "bench_floor: %s: not a certificate\n", CertPath);
    return 2;
  }
  const bool Ok = CheckSignature(Image, Anchor);
  X509_free(Anchor);
  std::printf("%s\n", Ok ? "ok" : "failed");
  return Ok ? 0 : 1;
}
