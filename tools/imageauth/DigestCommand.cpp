// imageauth digest: the Authenticode digests of each image as the driver computes them. The
// linked driver is started in the default platform and its own digest operation is run on
// each image, hashing through the recording crypto service; nothing here chooses a byte range.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "Guids.h"
#include "ImageAuthentication.h"
#include "tools/imageauth/Commands.h"
#include "tools/imageauth/DriverBoot.h"
#include "tools/inputs/DatabaseInput.h"

namespace tool {

namespace {

// Ties the driver's digest number, which is the row's position, to the two output names and to the
// signature list type that holds such digests.
struct ALGORITHM_ROW {
  const char* Name;
  const char* JsonName;
  const EFI_GUID* ListType;
};
// The order is part of the contract: a row's position is passed to DriverDigest as the algorithm
// index and compared with Options.EslAlgorithm. Moving a row would put digests under the wrong
// name and list type.
constexpr ALGORITHM_ROW ALGORITHMS[] = {
    {"SHA-1", "sha1", &EFI_CERT_SHA1_GUID},
    {"SHA-256", "sha256", &EFI_CERT_SHA256_GUID},
    {"SHA-384", "sha384", &EFI_CERT_SHA384_GUID},
    {"SHA-512", "sha512", &EFI_CERT_SHA512_GUID},
};

}  // namespace

// Two lowercase digits a byte, high half first: 0x0A gives "0a". Empty input gives an empty
// string.
std::string HexBytes(const std::vector<uint8_t>& Bytes) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string Text;
  for (uint8_t Byte : Bytes) {
    Text += DIGITS[Byte >> 4];
    Text += DIGITS[Byte & 15];
  }
  return Text;
}

// No text means the all-zero GUID; text that does not parse throws InputError, so callers keep
// this inside their try block.
EFI_GUID OwnerOption(const std::string& Text) {
  if (Text.empty()) return EFI_GUID{};
  std::optional<EFI_GUID> Guid = ParseGuid(Text);
  if (!Guid) throw InputError("--owner " + Text, "not a GUID in registry format");
  return *Guid;
}

// Returns 0 when every image was hashed, 1 when the driver refused one, and 2 for bad options, an
// unreadable image or a failed write.
int RunDigest(const DIGEST_OPTIONS& Options, std::ostream& Out, std::ostream& Err) {
  EFI_GUID Owner{};
  try {
    Owner = OwnerOption(Options.Owner);
  } catch (const InputError& Error) {
    Err << "imageauth: " << Error.what() << "\n";
    return 2;
  }
  // "--esl -": the list is the output, and nothing else may be written beside it.
  const bool ListOnly = Options.Esl == "-";
  if (ListOnly && Options.Json) {
    Err << "imageauth: --esl - writes the list to standard output; --json cannot write there too\n";
    return 2;
  }
  const bool Text = !Options.Json && !ListOnly;
  // Every image is read before the first boot, and one that cannot be read is said in its
  // place without stopping the others.
  std::vector<std::optional<INPUT_BYTES>> Images;
  // Runs parallel to Images and Options.Images: each pass below adds one element to both vectors,
  // so one index fits all three.
  std::vector<std::string> Errors;
  for (const std::string& File : Options.Images) {
    try {
      Images.emplace_back(ReadImageFile(File));
      Errors.emplace_back();
    } catch (const InputError& Error) {
      Images.emplace_back();
      Errors.emplace_back(Error.what());
    }
  }

  BOOT_SETTINGS Settings;
  DriverBoot Boot(Settings);
  int Exit = 0;
  nlohmann::ordered_json Json = nlohmann::ordered_json::array();
  std::vector<std::vector<uint8_t>> ListDigests;
  for (size_t Image = 0; Image < Images.size(); Image++) {
    const std::string& File = Options.Images[Image];
    if (!Images[Image]) {
      Exit = 2;
      Json.push_back({{"file", File}, {"error", Errors[Image]}});
      // Flushing on both sides keeps the message in its place among the results when both streams
      // go to the same terminal.
      Out.flush();
      Err << "imageauth: " << Errors[Image] << "\n";
      Err.flush();
      continue;
    }
    nlohmann::ordered_json Entry = {{"file", File}, {"size", Images[Image]->size()}};
    if (Text) Out << File << "\n";
    bool Hashed = true;
    for (uint32_t Index = 0; Index < std::size(ALGORITHMS); Index++) {
      if (Options.OnlyEslAlgorithm && Index != Options.EslAlgorithm) continue;
      const std::vector<uint8_t> Digest = Boot.DriverDigest(*Images[Image], Index);
      if (Digest.empty()) {
        // An empty digest is how DriverDigest reports a refused image; the other algorithms are
        // then not tried.
        Hashed = false;
        break;
      }
      // May leave a digest behind for an image that a later algorithm refuses. That does no harm,
      // because Exit is then not 0 and no list is written.
      if (Index == Options.EslAlgorithm) ListDigests.push_back(Digest);
      Entry[ALGORITHMS[Index].JsonName] = HexBytes(Digest);
      if (Text)
        Out << "  " << ALGORITHMS[Index].Name << std::string(9 - std::strlen(ALGORITHMS[Index].Name), ' ')
            << HexBytes(Digest) << "\n";
    }
    if (!Hashed) {
      // Keeps a 2 from an earlier unreadable image instead of lowering it to 1.
      Exit = std::max(Exit, 1);
      // Replaces the whole entry, so digests made before the refusal do not appear beside the
      // error.
      Entry = {{"file", File}, {"error", "the driver does not hash this image"}};
      if (Text) Out << "  the driver does not hash this image (its layout is refused)\n";
      if (ListOnly) Err << "imageauth: " << File << ": the driver does not hash this image (its layout is refused)\n";
    }
    Json.push_back(Entry);
  }
  if (Options.Json) {
    nlohmann::ordered_json Report = JsonReport("digest");
    Report["images"] = Json;
    Out << Report.dump(2) << "\n";
  }

  // A list is written only when it holds every image named.
  if (!Options.Esl.empty() && Exit == 0) {
    const ALGORITHM_ROW& Row = ALGORITHMS[Options.EslAlgorithm];
    // Each entry is an owner GUID and a digest: 16 + 32 = 48 bytes for SHA-256. With the 28-byte
    // header, a list of two images takes 28 + 2 * 48 = 124 bytes.
    const uint32_t SignatureSize = static_cast<uint32_t>(sizeof(EFI_GUID) + ListDigests.front().size());
    EFI_SIGNATURE_LIST Header{*Row.ListType,
                              static_cast<uint32_t>(sizeof(EFI_SIGNATURE_LIST) + SignatureSize * ListDigests.size()), 0,
                              SignatureSize};
    std::ofstream File;
    if (!ListOnly) File.open(Options.Esl, std::ios::binary | std::ios::trunc);
    std::ostream& List = ListOnly ? Out : File;
    List.write(reinterpret_cast<const char*>(&Header), sizeof(Header));
    for (const std::vector<uint8_t>& Digest : ListDigests) {
      List.write(reinterpret_cast<const char*>(&Owner), sizeof(Owner));
      List.write(reinterpret_cast<const char*>(Digest.data()), static_cast<std::streamsize>(Digest.size()));
    }
    // Pushes out buffered bytes first, so that a full disk or closed pipe shows in the test below.
    List.flush();
    if (!List) {
      Err << "imageauth: " << (ListOnly ? "standard output" : Options.Esl) << ": cannot be written\n";
      return 2;
    }
    if (Text) {
      Out << "wrote " << Options.Esl << ": one " << SignatureTypeName(*Row.ListType) << " list of "
          << ListDigests.size() << (ListDigests.size() == 1 ? " entry" : " entries") << "\n";
    }
  }
  return Exit;
}

}  // namespace tool
