// Fuzz entry for the X.509 parser (certificates read from "db" are untrusted). Each input is
// parsed from a fresh arena; a parse must stay inside the input (AddressSanitizer, and the arena
// poisons what it has not handed out), take no pool memory, and hand back a record whose
// pointers lie in the input and texts in the arena. When OpenSSL's parser accepts the same
// bytes too, both must read the same serial number, validity, RSA modulus and subject common
// name (where OpenSSL can say: a non-negative serial, times it can convert, a key it decodes, a
// subject whose every RDN holds one attribute, since only the first of a SET is read here).
// Built with -fsanitize=fuzzer under clang; with IMAGEAUTH_FUZZ_STANDALONE a plain main() runs
// every file named on the command line (directories are walked) once.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "core/Globals.h"
#include "host/dxe/Platform.h"
#include "parse/NameText.h"
#include "parse/ScratchArena.h"
#include "parse/X509.h"

namespace {

// OpenSSL keeps the errors of a failed parse (with strings it allocates for them) in its
// per-thread queue until later errors overwrite their slots, so an input's allocations would
// not balance and libFuzzer would give up leak detection after each input: every input leaves
// the queue empty.
struct ERRORS_CLEARED {
  ~ERRORS_CLEARED() { ERR_clear_error(); }
};

host::Platform* Boot() {
  static host::Platform* Platform = [] {
    auto* Created = new host::Platform();
    gBootServices = Created->BootServices();
    gSystemTable = Created->SystemTable();
    CreateScratchArena();
    if (ScratchArena == nullptr) __builtin_trap();
    return Created;
  }();
  return Platform;
}

void Require(bool Condition) {
  if (!Condition) __builtin_trap();
}

bool Inside(const void* Pointer, uint64_t Length, const uint8_t* Base, size_t Size) {
  auto At = reinterpret_cast<uintptr_t>(Pointer), Start = reinterpret_cast<uintptr_t>(Base);
  return At >= Start && At <= Start + Size && Length <= Start + Size - At;
}

bool InArena(const void* Pointer) {
  auto At = reinterpret_cast<uintptr_t>(Pointer);
  return At >= reinterpret_cast<uintptr_t>(ScratchArena->DataStart) &&
         At < reinterpret_cast<uintptr_t>(ScratchArena->TopDescriptor);
}

void CheckName(const CERT_NAME& Name) {
  Require(Name.Count <= NAME_MAX_ATTRIBUTES);
  for (uint64_t I = 0; I < Name.Count; I++) {
    Require(Name.Entries[I].Code >= 1 && Name.Entries[I].Code <= 7);
    Require(InArena(Name.Entries[I].Text));
    Require(std::strlen(Name.Entries[I].Text) < ARENA_MAX_BLOCKS * ARENA_BLOCK_SIZE);
  }
  Require(Name.EmailAddress == nullptr || InArena(Name.EmailAddress));
  char Small[24], Large[4096];
  FormatName(&Name, Small, sizeof(Small));
  FormatName(&Name, Large, sizeof(Large));
  Require(std::strlen(Small) < sizeof(Small) && std::strlen(Large) < sizeof(Large));
}

// Seconds since 1970 as the parser stores them (0 before 1970), or -1 when OpenSSL cannot
// convert the time or it lies beyond 32 bits.
int64_t OpenSslSeconds(const ASN1_TIME* Time) {
  struct tm Fields = {};
  if (Time == nullptr || ASN1_TIME_to_tm(Time, &Fields) != 1) return -1;
  const int64_t Seconds = timegm(&Fields);
  if (Seconds > 0xFFFFFFFFLL) return -1;
  return Seconds < 0 ? 0 : Seconds;
}

void CompareWithOpenSsl(const PARSED_CERTIFICATE* Certificate) {
  const unsigned char* Cursor = Certificate->Der;
  X509* Theirs = d2i_X509(nullptr, &Cursor, static_cast<long>(Certificate->DerLength));
  if (Theirs == nullptr) return;

  const ASN1_INTEGER* Serial = X509_get0_serialNumber(Theirs);
  if (Serial != nullptr && ASN1_STRING_type(Serial) == V_ASN1_INTEGER) {
    const unsigned char* Bytes = ASN1_STRING_get0_data(Serial);
    size_t Length = static_cast<size_t>(ASN1_STRING_length(Serial));
    while (Length != 0 && Bytes[0] == 0) {
      Bytes++;
      Length--;
    }
    Require(Length == Certificate->SerialNumberLength && std::memcmp(Bytes, Certificate->SerialNumber, Length) == 0);
  }

  const int64_t NotBefore = OpenSslSeconds(X509_get0_notBefore(Theirs));
  const int64_t NotAfter = OpenSslSeconds(X509_get0_notAfter(Theirs));
  if (NotBefore >= 0) Require(NotBefore == Certificate->NotBefore);
  if (NotAfter >= 0) Require(NotAfter == Certificate->NotAfter);

  EVP_PKEY* Key = X509_get0_pubkey(Theirs);
  BIGNUM* N = nullptr;
  const UINT8* Modulus = nullptr;
  UINT64 ModulusLength = 0;
  if (Key != nullptr && EVP_PKEY_get_base_id(Key) == EVP_PKEY_RSA &&
      EVP_PKEY_get_bn_param(Key, OSSL_PKEY_PARAM_RSA_N, &N) == 1 &&
      GetRsaModulus(Certificate, &Modulus, &ModulusLength) == 0) {
    std::vector<unsigned char> Expected(static_cast<size_t>(BN_num_bytes(N)));
    BN_bn2bin(N, Expected.data());
    // The same number: OpenSSL takes a modulus INTEGER with surplus leading zero octets, which
    // stay in front of the magnitude here (only the one sign octet is dropped).
    while (ModulusLength != 0 && Modulus[0] == 0) {
      Modulus++;
      ModulusLength--;
    }
    Require(ModulusLength == Expected.size() && std::memcmp(Modulus, Expected.data(), Expected.size()) == 0);
  }
  BN_free(N);

  const X509_NAME* Subject = X509_get_subject_name(Theirs);
  const int Entries = X509_NAME_entry_count(Subject);
  bool SingleValued = true;
  for (int I = 0; I < Entries; I++) {
    SingleValued = SingleValued && X509_NAME_ENTRY_set(X509_NAME_get_entry(Subject, I)) == I;
  }
  const int At = X509_NAME_get_index_by_NID(Subject, NID_commonName, -1);
  if (SingleValued) {
    const char* Ours = nullptr;
    for (uint64_t I = 0; I < Certificate->Subject.Count && Ours == nullptr; I++) {
      if (Certificate->Subject.Entries[I].Code == 2) Ours = Certificate->Subject.Entries[I].Text;
    }
    const ASN1_STRING* Value = At < 0 ? nullptr : X509_NAME_ENTRY_get_data(X509_NAME_get_entry(Subject, At));
    // OpenSSL keeps a value of a type that is not a character string as its whole encoding.
    const int STRING_TYPES[] = {V_ASN1_UTF8STRING,      V_ASN1_NUMERICSTRING,  V_ASN1_PRINTABLESTRING,
                                V_ASN1_T61STRING,       V_ASN1_VIDEOTEXSTRING, V_ASN1_IA5STRING,
                                V_ASN1_GRAPHICSTRING,   V_ASN1_VISIBLESTRING,  V_ASN1_GENERALSTRING,
                                V_ASN1_UNIVERSALSTRING, V_ASN1_BMPSTRING};
    const bool Text = Value != nullptr && std::find(std::begin(STRING_TYPES), std::end(STRING_TYPES),
                                                    ASN1_STRING_type(Value)) != std::end(STRING_TYPES);
    if (At < 0) {
      Require(Ours == nullptr);
    } else if (Text) {
      std::string Expected;
      for (int I = 0; I < ASN1_STRING_length(Value); I++) {
        if (ASN1_STRING_get0_data(Value)[I] != 0)
          Expected.push_back(static_cast<char>(ASN1_STRING_get0_data(Value)[I]));
      }
      Require(Ours != nullptr && Expected == Ours);
    }
  }
  X509_free(Theirs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const ERRORS_CLEARED Cleared;
  host::Platform* Platform = Boot();
  ArenaReset();
  size_t Allocations = Platform->AllocationsMade();
  PARSED_CERTIFICATE* Certificate = ParseCertificate(Data, Size);
  if (Certificate != nullptr) {
    Require(InArena(Certificate));
    Require(Certificate->Der == Data && Certificate->DerLength <= Size);
    Require(Inside(Certificate->Tbs, Certificate->TbsLength, Data, Certificate->DerLength));
    Require(Inside(Certificate->PublicKey, Certificate->PublicKeyLength, Data, Certificate->DerLength));
    Require(Inside(Certificate->SignatureValue, Certificate->SignatureValueLength, Data, Certificate->DerLength));
    Require(Certificate->SerialNumberLength <= CERT_MAX_SERIAL_LENGTH && Certificate->Version <= 2);
    CheckName(Certificate->Subject);
    CheckName(Certificate->Issuer);
    const UINT8* Modulus;
    UINT64 ModulusLength;
    if (GetRsaModulus(Certificate, &Modulus, &ModulusLength) == 0) {
      Require(Inside(Modulus, ModulusLength, Certificate->PublicKey, Certificate->PublicKeyLength));
    }
    CompareWithOpenSsl(Certificate);
  }
  Require(Platform->AllocationsMade() == Allocations);
  Require(ScratchArena->TopDescriptor <= ScratchArena->BottomDescriptor);
  return 0;
}

#ifdef IMAGEAUTH_FUZZ_STANDALONE
#include "FuzzMain.h"
#endif
