// imageauth check and imageauth dbx-impact: the options turned into one boot's settings, the
// images checked by worker boots, the answers printed.
#include <unistd.h>

#include <iostream>
#include <thread>

#include "tools/imageauth/CheckReport.h"
#include "tools/imageauth/Commands.h"
#include "tools/inputs/DatabaseInput.h"
#include "tools/inputs/DevicePathInput.h"

namespace tool {

namespace {

using Json = nlohmann::ordered_json;

// No files gives nullopt, while files without entries give an empty vector. Settings relies on the
// difference: nullopt leaves a database as it was, and an empty vector replaces it. Several files
// are joined in argument order.
std::optional<std::vector<uint8_t>> Concatenate(const std::vector<std::string>& Files, const EFI_GUID& Owner) {
  if (Files.empty()) return std::nullopt;
  std::vector<uint8_t> Lists;
  for (const std::string& File : Files) {
    const DATABASE_INPUT Input = ReadDatabaseArgument(File, Owner);
    Lists.insert(Lists.end(), Input.Lists.begin(), Input.Lists.end());
  }
  return Lists;
}

// Settings and images from the options; throws InputError for anything unreadable.
CHECK_SETTINGS Settings(const CHECK_OPTIONS& Options, std::vector<CHECK_IMAGE>& Images) {
  CHECK_SETTINGS Settings;
  const EFI_GUID Owner = OwnerOption(Options.Owner);
  BOOT_SETTINGS& Boot = Settings.Boot;
  Boot.Efi = Options.Efi;
  Boot.EfiFile = Options.EfiFile;
  // The efivars directory is read first because the options below are meant to override it one by
  // one; moving this block down would reverse the precedence.
  if (!Options.Efivars.empty()) {
    const EFIVARS Vars = ReadEfivarsDirectory(Options.Efivars);
    if (Vars.Db) Boot.Db = Vars.Db->Lists;
    if (Vars.Dbx) Boot.Dbx = Vars.Dbx->Lists;
    if (Vars.Dbt) Boot.Dbt = Vars.Dbt->Lists;
    if (Vars.SecureBoot) {
      // Data[0] below needs at least one byte. An empty SecureBoot value stops the run, while an
      // empty AuditMode is ignored.
      if (Vars.SecureBoot->Data.empty()) throw InputError(Options.Efivars, 0, "SecureBoot variable without a value");
      Boot.SecureBoot = Vars.SecureBoot->Data[0];
      Boot.SecureBootAttributes = Vars.SecureBoot->Attributes;
    }
    if (Vars.AuditMode && !Vars.AuditMode->Data.empty()) Boot.AuditMode = Vars.AuditMode->Data[0];
  }
  // A database given by option replaces the one from efivars as a whole; the two are not merged.
  // With --db alone, dbx and dbt still come from efivars.
  if (std::optional<std::vector<uint8_t>> Db = Concatenate(Options.Db, Owner)) Boot.Db = Db;
  if (std::optional<std::vector<uint8_t>> Dbx = Concatenate(Options.Dbx, Owner)) Boot.Dbx = Dbx;
  if (std::optional<std::vector<uint8_t>> Dbt = Concatenate(Options.Dbt, Owner)) Boot.Dbt = Dbt;
  // Any text other than "on" or "off" changes nothing here, so the value from efivars or the
  // default stays.
  if (Options.SecureBoot == "on") {
    Boot.SecureBoot = 1;
    Boot.SecureBootAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  } else if (Options.SecureBoot == "off") {
    Boot.SecureBoot = 0;
    Boot.SecureBootAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  }
  // The option can switch audit mode on but not off, so a value from efivars survives when it is
  // not given.
  if (Options.Audit) Boot.AuditMode = 1;
  if (Options.NamedAuthorities) Boot.NamedAuthorityMode = 2;
  // An explicit device path makes the origin irrelevant, and an unknown origin name is then not
  // reported.
  if (!Options.DevicePath.empty()) {
    Settings.DevicePath = ParseDevicePathText(Options.DevicePath);
  } else {
    const std::optional<ORIGIN_CHOICE> Origin = OriginByName(Options.Origin);
    if (!Origin) throw InputError("--origin " + Options.Origin, 0, "unknown origin");
    Settings.Origin = *Origin;
  }
  for (const std::string& File : Options.Images) {
    CHECK_IMAGE Image{File, ReadInputFile(File)};
    // Checked while reading, so a bad file ends the command before the first boot. On a throw,
    // Images may already hold the earlier files.
    CheckPeImage(Image.Bytes, File);
    Images.push_back(std::move(Image));
  }
  return Settings;
}

// A job count of 0 means one per core. hardware_concurrency may itself return 0 when it cannot
// tell, and one job is used then.
unsigned JobCount(const CHECK_OPTIONS& Options) {
  if (Options.Jobs != 0) return Options.Jobs;
  const unsigned Cores = std::thread::hardware_concurrency();
  return Cores == 0 ? 1 : Cores;
}

// "checked 12 of 400" on a terminal, for long runs.
std::function<void(size_t)> ProgressFor(size_t Total) {
  // Returns an empty function for fewer than 8 images or when stderr is not a terminal. Calling an
  // empty std::function throws, so the receiver has to test it first.
  if (Total < 8 || !isatty(STDERR_FILENO)) return {};
  return [Total](size_t Done) {
    std::cerr << "\rchecked " << Done << " of " << Total << (Done == Total ? "\n" : "") << std::flush;
  };
}

}  // namespace

// Returns 0 when each image is admitted, 1 when at least one is not, and 2 when the input cannot
// be read. All input is read before any image is checked.
int RunCheck(const CHECK_OPTIONS& Options, std::ostream& Out, std::ostream& Err) {
  std::vector<CHECK_IMAGE> Images;
  CHECK_SETTINGS Check;
  try {
    Check = Settings(Options, Images);
  } catch (const InputError& Error) {
    Err << "imageauth: " << Error.what() << "\n";
    return 2;
  }
  // A single image needs a single boot, which this process can run itself: a worker process
  // would only add its start and the wait for it.
  const std::vector<Json> Results =
      Images.size() == 1 ? CheckImages(Check, Images)
                         : CheckImagesInWorkers(Check, Images, JobCount(Options), ProgressFor(Images.size()));
  int Exit = 0;
  for (const Json& Result : Results) {
    // Anything but ADMIT counts as a failure, and the exit code is the same for text and JSON
    // output.
    if (Result["verdict"] != "ADMIT") Exit = 1;
  }
  if (Options.Json) {
    Out << Json(Results).dump(2) << "\n";
    return Exit;
  }
  for (size_t Index = 0; Index < Results.size(); Index++) {
    if (Index != 0) Out << "\n";
    PrintCheckResult(Results[Index], Out);
  }
  return Exit;
}

// Checks the same images against two dbx settings and reports what changes. The first --dbx is the
// new list and any further ones together form the old: for "--dbx N --dbx A --dbx B", N is
// compared with A and B joined. Returns 1 if an image is newly refused, 0 if none is, and 2 for
// bad input.
int RunDbxImpact(const CHECK_OPTIONS& Options, std::ostream& Out, std::ostream& Err) {
  if (Options.Dbx.empty()) {
    Err << "imageauth: dbx-impact needs --dbx NEW\n";
    return 2;
  }
  CHECK_OPTIONS New = Options;
  New.Dbx = {Options.Dbx.front()};
  CHECK_OPTIONS Old = Options;
  // With a single --dbx this leaves the list empty, so Settings keeps the dbx from efivars, if
  // there is one, as the old side.
  Old.Dbx.assign(Options.Dbx.begin() + 1, Options.Dbx.end());
  std::vector<CHECK_IMAGE> Images, Unused;
  CHECK_SETTINGS NewSettings, OldSettings;
  try {
    NewSettings = Settings(New, Images);
    // Settings reads the image files again here, but both runs below use Images, so the second
    // copy is dropped.
    OldSettings = Settings(Old, Unused);
  } catch (const InputError& Error) {
    Err << "imageauth: " << Error.what() << "\n";
    return 2;
  }
  const unsigned Jobs = JobCount(Options);
  const std::vector<Json> Before = CheckImagesInWorkers(OldSettings, Images, Jobs, {});
  const std::vector<Json> After = CheckImagesInWorkers(NewSettings, Images, Jobs, ProgressFor(Images.size()));
  Json Report = Json::array();
  size_t Newly = 0;
  // Before and After are matched to Images by position, so the workers' results have to come back
  // in the order of the images.
  for (size_t Index = 0; Index < Images.size(); Index++) {
    const bool WasAdmitted = Before[Index]["verdict"] == "ADMIT";
    const bool IsAdmitted = After[Index]["verdict"] == "ADMIT";
    Json Entry = {{"file", Images[Index].File},
                  {"old", Before[Index]["verdict"]},
                  {"new", After[Index]["verdict"]},
                  {"newlyRefused", WasAdmitted && !IsAdmitted},
                  {"reason", After[Index]["reason"]}};
    Json Entries = Json::array();
    // After is const, and a const lookup cannot add a missing key, so each result must contain
    // "signatures" and "imageDigests". The dbx keys inside them are optional and are tested first.
    for (const Json& Signature : After[Index]["signatures"]) {
      if (Signature.contains("dbx")) Entries.push_back(Signature["dbx"]);
    }
    for (const Json& Digest : After[Index]["imageDigests"]) {
      if (Digest.contains("inDbx")) Entries.push_back(Digest["inDbx"]);
    }
    Entry["dbxEntries"] = Entries;
    // Counts just the step from admitted to refused; an image that the old dbx already refused is
    // not the new one's doing.
    if (WasAdmitted && !IsAdmitted) Newly++;
    Report.push_back(Entry);
  }
  if (Options.Json) {
    Out << Json({{"newlyRefused", Newly}, {"images", Report}}).dump(2) << "\n";
    return Newly != 0 ? 1 : 0;
  }
  for (const Json& Entry : Report) {
    const std::string Old = Entry["old"], NewVerdict = Entry["new"];
    if (Entry["newlyRefused"].get<bool>()) {
      Out << "NEWLY REFUSED  " << Entry["file"].get<std::string>() << "\n  why: " << Entry["reason"].get<std::string>()
          << "\n";
    } else {
      // Both labels are padded to ten characters to keep the verdicts aligned. "changed" here
      // covers a move to ADMIT as well as a move between two verdicts that both refuse.
      Out << (Old == NewVerdict ? "unchanged " : "changed   ") << Old << " -> " << NewVerdict << "  "
          << Entry["file"].get<std::string>() << "\n";
    }
  }
  Out << "\n"
      << Newly << " of " << Report.size() << (Report.size() == 1 ? " image" : " images")
      << " refused by the new dbx that the old one admitted\n";
  return Newly != 0 ? 1 : 0;
}

}  // namespace tool
