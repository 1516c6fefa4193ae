// Fuzz entry for the X.509 parser (certificates read from "db" are untrusted). Each input is
// parsed from a fresh arena; a parse must stay inside the input (AddressSanitizer), take no
// pool memory, and hand back a record whose pointers lie in the input and texts in the arena.
// Built with -fsanitize=fuzzer under clang; with IMAGEAUTH_FUZZ_STANDALONE a plain main() runs
// every file named on the command line (directories are walked) once.
#include <cstdint>
#include <cstring>

#include "core/Globals.h"
#include "host/dxe/Platform.h"
#include "parse/NameText.h"
#include "parse/ScratchArena.h"
#include "parse/X509.h"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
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
  }
  Require(Platform->AllocationsMade() == Allocations);
  Require(ScratchArena->TopDescriptor <= ScratchArena->BottomDescriptor);
  return 0;
}

#ifdef IMAGEAUTH_FUZZ_STANDALONE
#include "FuzzMain.h"
#endif
