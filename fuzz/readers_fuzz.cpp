// libFuzzer target for the tool's readers of what users hand it: one file's bytes read as a
// signature database (raw lists, an authenticated update, an efivarfs file, PEM or DER
// certificates), as certificates, as the start of a PE image, and split into signature lists.
// A reader either answers or throws InputError naming the file; nothing else may escape, and
// what it answers must add up: the lists it hands on split again into the same lists, whose
// sizes cover the bytes exactly, each entry SignatureSize bytes at its offset with its data
// there; lists taken from the file are the file's own bytes at ListsOffset; certificates are
// ones OpenSSL decodes, and the bytes are one certificate exactly when d2i_X509 says so. Runs in
// the host build (the readers are host code).
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <span>
#include <vector>

#include "tools/inputs/DatabaseInput.h"

namespace {

// OpenSSL keeps the errors of a failed parse (with strings it allocates for them) in its
// per-thread queue until later errors overwrite their slots, so an input's allocations would
// not balance and libFuzzer would give up leak detection after each input: every input leaves
// the queue empty.
struct ERRORS_CLEARED {
  ~ERRORS_CLEARED() { ERR_clear_error(); }
};

void Require(bool Condition) {
  if (!Condition) __builtin_trap();
}

const EFI_GUID OWNER = {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};

// The lists cover Bytes exactly and every entry lies where it says, holding those bytes.
void CheckLists(const std::vector<tool::SIGNATURE_LIST>& Lists, std::span<const uint8_t> Bytes) {
  uint64_t Offset = 0;
  for (const tool::SIGNATURE_LIST& List : Lists) {
    Require(List.Offset == Offset && List.ListSize >= 28 && List.ListSize <= Bytes.size() - Offset);
    Require(List.HeaderSize <= List.ListSize - 28);
    // A list without entries may carry any SignatureSize, 0 included.
    Require(List.SignatureSize == 0
                ? List.Entries.empty() && List.ListSize == 28 + List.HeaderSize
                : (List.ListSize - 28 - List.HeaderSize) / List.SignatureSize == List.Entries.size());
    uint64_t Entry = Offset + 28 + List.HeaderSize;
    for (const tool::SIGNATURE_ENTRY& E : List.Entries) {
      Require(E.Offset == Entry && E.Data.size() + 16 == List.SignatureSize);
      Require(std::memcmp(&E.Owner, Bytes.data() + Entry, 16) == 0);
      Require(std::memcmp(E.Data.data(), Bytes.data() + Entry + 16, E.Data.size()) == 0);
      Entry += List.SignatureSize;
    }
    Offset += List.ListSize;
  }
  Require(Offset == Bytes.size());
}

template <typename BODY>
void Reader(BODY Body) {
  try {
    Body();
  } catch (const tool::InputError& Error) {
    Require(Error.File == "input" && !Error.What.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const ERRORS_CLEARED Cleared;
  const std::vector<uint8_t> Bytes(Data, Data + Size);
  Reader([&] {
    const tool::DATABASE_INPUT Database = tool::ReadDatabase(Bytes, "input", OWNER);
    const auto Lists = tool::SplitSignatureLists(Database.Lists, "input");
    CheckLists(Lists, Database.Lists);
    if (Database.Format == tool::DATABASE_FORMAT::SignatureLists ||
        Database.Format == tool::DATABASE_FORMAT::AuthenticatedUpdate ||
        Database.Format == tool::DATABASE_FORMAT::Efivarfs) {
      Require(Database.ListsOffset <= Bytes.size() && Database.Lists.size() <= Bytes.size() - Database.ListsOffset);
      Require(Database.Lists.empty() ||
              std::memcmp(Database.Lists.data(), Bytes.data() + Database.ListsOffset, Database.Lists.size()) == 0);
    }
  });
  Reader([&] { CheckLists(tool::SplitSignatureLists(Bytes, "input"), Bytes); });
  Reader([&] {
    for (const auto& Der : tool::ReadCertificates(Bytes, "input")) {
      const unsigned char* Cursor = Der.data();
      X509* Certificate = d2i_X509(nullptr, &Cursor, static_cast<long>(Der.size()));
      Require(Certificate != nullptr);
      X509_free(Certificate);
    }
  });
  Reader([&] { tool::CheckPeImage(Bytes, "input"); });
  {
    // The certificate test skips the key's decoding; its answer must be d2i_X509's.
    const unsigned char* Cursor = Bytes.data();
    X509* Certificate = d2i_X509(nullptr, &Cursor, static_cast<long>(Bytes.size()));
    const bool Whole = Certificate != nullptr && Cursor == Bytes.data() + Bytes.size();
    X509_free(Certificate);
    Require(tool::IsDerCertificate(Bytes) == Whole);
  }
  return 0;
}

#ifdef IMAGEAUTH_FUZZ_STANDALONE
#include "FuzzMain.h"
#endif
