// imageauth check and imageauth dbx-impact: the options turned into one boot's settings, the
// images checked by worker boots, the answers printed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "tools/imageauth/CheckReport.h"
#include "tools/imageauth/Commands.h"
#include "tools/inputs/DatabaseInput.h"
#include "tools/inputs/DevicePathInput.h"

namespace tool {

namespace {

using Json = nlohmann::ordered_json;

std::optional<std::vector<uint8_t>> Concatenate(const std::vector<std::string>& Files, const EFI_GUID& Owner,
                                                std::vector<LIST_SOURCE>& Sources) {
  if (Files.empty()) return std::nullopt;
  std::vector<uint8_t> Lists;
  Sources.clear();
  for (const std::string& File : Files) {
    const DATABASE_INPUT Input = ReadDatabaseArgument(File, Owner);
    Sources.push_back({Input.File, Lists.size(), Lists.size() + Input.Lists.size()});
    Lists.insert(Lists.end(), Input.Lists.begin(), Input.Lists.end());
  }
  return Lists;
}

// One variable read from an efivarfs folder.
std::vector<uint8_t> FromEfivars(const DATABASE_INPUT& Input, std::vector<LIST_SOURCE>& Sources) {
  Sources = {{Input.File, 0, Input.Lists.size()}};
  return Input.Lists;
}

// Settings from the options; throws InputError for anything unreadable.
CHECK_SETTINGS Settings(const CHECK_OPTIONS& Options) {
  CHECK_SETTINGS Settings;
  const EFI_GUID Owner = OwnerOption(Options.Owner);
  BOOT_SETTINGS& Boot = Settings.Boot;
  Boot.Efi = Options.Efi;
  Boot.EfiFile = Options.EfiFile;
  if (!Options.Efivars.empty()) {
    const EFIVARS Vars = ReadEfivarsDirectory(Options.Efivars);
    if (Vars.Db) Boot.Db = FromEfivars(*Vars.Db, Boot.DbSources);
    if (Vars.Dbx) Boot.Dbx = FromEfivars(*Vars.Dbx, Boot.DbxSources);
    if (Vars.Dbt) Boot.Dbt = FromEfivars(*Vars.Dbt, Boot.DbtSources);
    if (Vars.SecureBoot) {
      if (Vars.SecureBoot->Data.empty()) throw InputError(Options.Efivars, "SecureBoot variable without a value");
      Boot.SecureBoot = Vars.SecureBoot->Data[0];
      Boot.SecureBootAttributes = Vars.SecureBoot->Attributes;
    }
    if (Vars.AuditMode && !Vars.AuditMode->Data.empty()) Boot.AuditMode = Vars.AuditMode->Data[0];
  }
  if (std::optional<std::vector<uint8_t>> Db = Concatenate(Options.Db, Owner, Boot.DbSources)) Boot.Db = Db;
  if (std::optional<std::vector<uint8_t>> Dbx = Concatenate(Options.Dbx, Owner, Boot.DbxSources)) Boot.Dbx = Dbx;
  if (std::optional<std::vector<uint8_t>> Dbt = Concatenate(Options.Dbt, Owner, Boot.DbtSources)) Boot.Dbt = Dbt;
  if (Options.SecureBoot == "on") {
    Boot.SecureBoot = 1;
    Boot.SecureBootAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  } else if (Options.SecureBoot == "off") {
    Boot.SecureBoot = 0;
    Boot.SecureBootAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  }
  if (Options.Audit) Boot.AuditMode = 1;
  if (Options.NamedAuthorities) Boot.NamedAuthorityMode = 2;
  if (!Options.DevicePath.empty()) {
    try {
      Settings.DevicePath = ParseDevicePathText(Options.DevicePath);
    } catch (const InputError& Error) {
      throw InputError("--device-path " + Error.File, Error.What);
    }
  } else {
    const std::optional<ORIGIN_CHOICE> Origin = OriginByName(Options.Origin);
    if (!Origin) throw InputError("--origin " + Options.Origin, "unknown origin");
    Settings.Origin = *Origin;
  }
  return Settings;
}

// One argument's worth of the batch, in the order the answers are given: an image to check,
// a file or folder that could not be read (its one-line error), or a file of a folder that is
// not an image.
struct INPUT {
  CHECK_IMAGE Image;
  std::string Error;    // not empty: an input error, the line said for it
  std::string Skipped;  // not empty: a folder's file that is not an image, and why
  bool Unread = false;  // a file not read yet: the worker that checks it reads it
  bool FromFolder = false;
};

struct NOT_AN_IMAGE {
  std::string Why;
};

// A folder's file is an image when it starts like one; anything else is passed over.
void ImageByContent(std::span<const uint8_t> Head, uint64_t Size, const std::string& File) {
  if (Size == 0) throw NOT_AN_IMAGE{"empty file"};
  if (Head.size() < 2 || Head[0] != 'M' || Head[1] != 'Z') throw NOT_AN_IMAGE{"not a PE/COFF image"};
  CheckPeHeader(Head, Size, File);
}

// Reads an unread input's file: its bytes, or the error or reason to skip it said for it.
IMAGE_READ ReadImage(const std::string& File, bool FromFolder, INPUT_BYTES& Bytes) {
  IMAGE_READ Read;
  try {
    Bytes = ReadFileBytes(File, FromFolder ? ImageByContent : CheckPeHeader);
    CheckPeImage(Bytes, File);
  } catch (const NOT_AN_IMAGE& Not) {
    Bytes = {};
    Read.Skipped = Not.Why;
  } catch (const InputError& Error) {
    Bytes = {};
    Read.Error = Error.what();
  }
  return Read;
}

void ReadNow(INPUT& Input) {
  if (!Input.Unread) return;
  Input.Unread = false;
  const IMAGE_READ Read = ReadImage(Input.Image.File, Input.FromFolder, Input.Image.Bytes);
  Input.Error = Read.Error;
  Input.Skipped = Read.Skipped;
}

// A file is read when it is checked (standard input at once: it can be read only once).
void AddFile(const std::string& File, bool FromFolder, std::vector<INPUT>& Inputs) {
  INPUT Input;
  Input.Image.File = File;
  Input.Unread = true;
  Input.FromFolder = FromFolder;
  if (File == "-") ReadNow(Input);
  Inputs.push_back(std::move(Input));
}

// What a folder's entry is, as far as the walk cares: from the folder's own listing where it
// says, else from lstat; a link is followed once to see what it names.
enum class ENTRY_KIND { Folder, File, LinkToFolder, Other };

ENTRY_KIND EntryKind(int FolderFd, const dirent& Entry) {
  mode_t Mode = 0;
  if (Entry.d_type == DT_DIR) return ENTRY_KIND::Folder;
  if (Entry.d_type == DT_REG) return ENTRY_KIND::File;
  struct stat Status;
  if (Entry.d_type == DT_UNKNOWN) {
    if (fstatat(FolderFd, Entry.d_name, &Status, AT_SYMLINK_NOFOLLOW) != 0) return ENTRY_KIND::Other;
    Mode = Status.st_mode;
    if (S_ISDIR(Mode)) return ENTRY_KIND::Folder;
    if (S_ISREG(Mode)) return ENTRY_KIND::File;
    if (!S_ISLNK(Mode)) return ENTRY_KIND::Other;
  } else if (Entry.d_type != DT_LNK) {
    return ENTRY_KIND::Other;
  }
  if (fstatat(FolderFd, Entry.d_name, &Status, 0) != 0) return ENTRY_KIND::Other;
  if (S_ISDIR(Status.st_mode)) return ENTRY_KIND::LinkToFolder;
  return S_ISREG(Status.st_mode) ? ENTRY_KIND::File : ENTRY_KIND::Other;
}

// A folder's files, depth first, each folder's entries in byte order of their names; links
// to folders are not followed (a loop would never end), links to files are.
void AddFolder(const std::string& Folder, std::vector<INPUT>& Inputs) {
  std::vector<std::pair<std::string, ENTRY_KIND>> Entries;
  DIR* Listing = opendir(Folder.c_str());
  int Failure = Listing == nullptr ? errno : 0;
  while (Listing != nullptr) {
    errno = 0;
    const dirent* Entry = readdir(Listing);
    if (Entry == nullptr) {
      Failure = errno;
      break;
    }
    const std::string_view Name = Entry->d_name;
    if (Name == "." || Name == "..") continue;
    Entries.emplace_back(Name, EntryKind(dirfd(Listing), *Entry));
  }
  if (Listing != nullptr) closedir(Listing);
  if (Failure != 0) {
    INPUT Input;
    Input.Image.File = Folder;
    Input.Error =
        InputError(Folder, "folder cannot be read: " + std::error_code(Failure, std::generic_category()).message())
            .what();
    Inputs.push_back(std::move(Input));
    return;
  }
  std::sort(Entries.begin(), Entries.end(), [](const auto& A, const auto& B) { return A.first < B.first; });
  // The entries' paths as std::filesystem::path's "/" writes them: a separator unless the
  // folder's own ends in one.
  const std::string Prefix = Folder.ends_with('/') ? Folder : Folder + "/";
  for (const auto& [Name, Kind] : Entries) {
    const std::string Path = Prefix + Name;
    if (Kind == ENTRY_KIND::Folder) {
      AddFolder(Path, Inputs);
    } else if (Kind == ENTRY_KIND::File) {
      AddFile(Path, true, Inputs);
    } else {
      INPUT Input;
      Input.Image.File = Path;
      Input.Skipped = Kind == ENTRY_KIND::LinkToFolder ? "link to a folder, not followed" : "not a regular file";
      Inputs.push_back(std::move(Input));
    }
  }
}

std::vector<INPUT> ReadInputs(const std::vector<std::string>& Arguments) {
  std::vector<INPUT> Inputs;
  for (const std::string& Argument : Arguments) {
    std::error_code Error;
    if (Argument != "-" && std::filesystem::is_directory(Argument, Error)) {
      AddFolder(Argument, Inputs);
    } else {
      AddFile(Argument, false, Inputs);
    }
  }
  return Inputs;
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

// One input's answer: its result, or (when a renderer was given) the result as the report
// prints it and whether it was admitted. Checked is false for an input that is not an image.
struct CHECKED {
  bool Checked = false;
  Json Result;
  std::string Text;
  bool Admitted = false;
};

// The images among the inputs, checked by worker boots; answers in the inputs' order.
// A lone image is checked in this process when Alone allows (one linked driver per process).
// Inputs still unread are read by the worker that checks them, so this process never holds
// every image (nor copies their pages into each worker it starts); a worker's read error or
// reason to skip comes back into the input. With Render the workers send each result as
// Render makes it, not the result itself.
std::vector<CHECKED> CheckInputs(const CHECK_SETTINGS& Check, std::vector<INPUT>& Inputs, unsigned Jobs, bool Progress,
                                 bool Alone, const RESULT_RENDERER& Render = {}) {
  std::vector<size_t> Candidates;
  for (size_t Index = 0; Index < Inputs.size(); Index++) {
    if (Inputs[Index].Error.empty() && Inputs[Index].Skipped.empty()) Candidates.push_back(Index);
  }
  // A single image needs a single boot, which this process can run itself: a worker process
  // would only add its start and the wait for it.
  if (Candidates.size() == 1 && Alone) {
    INPUT& Input = Inputs[Candidates.front()];
    ReadNow(Input);
    std::vector<CHECKED> Results(Inputs.size());
    if (!Input.Error.empty() || !Input.Skipped.empty()) return Results;
    CHECKED& Answer = Results[Candidates.front()];
    Answer.Checked = true;
    Answer.Result = CheckImages(Check, {Input.Image}).front();
    if (Render) {
      Answer.Text = Render(Answer.Result);
      Answer.Admitted = Answer.Result["verdict"] == "ADMIT";
    }
    return Results;
  }
  std::vector<CHECK_IMAGE> Images;
  std::vector<char> Unread;
  for (const size_t Index : Candidates) {
    Images.push_back(Inputs[Index].Image);
    Unread.push_back(Inputs[Index].Unread ? (Inputs[Index].FromFolder ? 'f' : 'a') : 0);
  }
  std::vector<WORKER_ANSWER> Answers;
  if (!Images.empty()) {
    const IMAGE_READER Reader = [&Unread](size_t Index, CHECK_IMAGE& Image) {
      return Unread[Index] == 0 ? IMAGE_READ{} : ReadImage(Image.File, Unread[Index] == 'f', Image.Bytes);
    };
    Answers =
        CheckImagesInWorkers(Check, Images, Jobs, Progress ? ProgressFor(Images.size()) : nullptr, Reader, Render);
  }
  std::vector<CHECKED> Results(Inputs.size());
  for (size_t Next = 0; Next < Candidates.size(); Next++) {
    INPUT& Input = Inputs[Candidates[Next]];
    WORKER_ANSWER& Answer = Answers[Next];
    Input.Unread = false;
    Input.Error = std::move(Answer.Error);
    Input.Skipped = std::move(Answer.Skipped);
    if (!Input.Error.empty() || !Input.Skipped.empty()) continue;
    Results[Candidates[Next]] = {true, std::move(Answer.Result), std::move(Answer.Rendered), Answer.Admitted};
  }
  return Results;
}

}  // namespace

// Which files each database variable was made of, in order.
Json DatabasesJson(const BOOT_SETTINGS& Boot) {
  Json Databases = Json::object();
  const std::pair<const char*, const std::vector<LIST_SOURCE>*> Named[] = {
      {"db", &Boot.DbSources}, {"dbx", &Boot.DbxSources}, {"dbt", &Boot.DbtSources}};
  for (const auto& [Name, Sources] : Named) {
    Json Files = Json::array();
    for (const LIST_SOURCE& Source : *Sources) {
      Files.push_back({{"file", Source.File}, {"start", Source.Start}, {"size", Source.End - Source.Start}});
    }
    Databases[Name] = Files;
  }
  return Databases;
}

namespace {

// The JSON entry of an input that was not checked.
Json Unchecked(const INPUT& Input) {
  if (!Input.Error.empty()) return {{"file", Input.Image.File}, {"verdict", "ERROR"}, {"error", Input.Error}};
  return {{"file", Input.Image.File}, {"verdict", "SKIPPED"}, {"reason", Input.Skipped}};
}

// A checked image in the text report.
std::string ResultText(const Json& Result) {
  std::ostringstream Text;
  PrintCheckResult(Result, Text);
  return Text.str();
}

// Says an unchecked input in the text report: an error on Err, after what Out holds so far
// (the two stay in order on one terminal or in one file), a skipped file on Out.
void SayUnchecked(const INPUT& Input, std::ostream& Out, std::ostream& Err) {
  if (!Input.Error.empty()) {
    Out.flush();
    Err << "imageauth: " << Input.Error << "\n";
    Err.flush();
  } else {
    Out << "SKIPPED  " << Input.Image.File << "  (" << Input.Skipped << ")\n";
  }
}

}  // namespace

int RunCheck(const CHECK_OPTIONS& Options, std::ostream& Out, std::ostream& Err) {
  CHECK_SETTINGS Check;
  try {
    Check = Settings(Options);
  } catch (const InputError& Error) {
    Err << "imageauth: " << Error.what() << "\n";
    return 2;
  }
  std::vector<INPUT> Inputs = ReadInputs(Options.Images);
  // Each worker writes the text of the images it checked; here they are only put in order.
  const RESULT_RENDERER Render = Options.Json ? RESULT_RENDERER(ImageEntryJson) : RESULT_RENDERER(ResultText);
  std::vector<CHECKED> Results = CheckInputs(Check, Inputs, JobCount(Options), true, true, Render);
  // The worst answer: an input error, else a refusal, else every image admitted.
  int Exit = 0;
  for (size_t Index = 0; Index < Inputs.size(); Index++) {
    if (!Inputs[Index].Error.empty()) Exit = 2;
    if (Exit == 0 && Results[Index].Checked && !Results[Index].Admitted) Exit = 1;
  }
  if (Options.Json) {
    std::vector<std::string> Entries;
    Entries.reserve(Inputs.size());
    for (size_t Index = 0; Index < Inputs.size(); Index++) {
      Entries.push_back(Results[Index].Checked ? std::move(Results[Index].Text)
                                               : ImageEntryJson(Unchecked(Inputs[Index])));
    }
    Json Report = JsonReport("check");
    Report["databases"] = DatabasesJson(Check.Boot);
    Report["images"] = Json::array();
    const std::string Text = ReportWithImages(Report, Entries) + "\n";
    Out.write(Text.data(), static_cast<std::streamsize>(Text.size()));
    return Exit;
  }
  // The checked images' texts go out together, up to the next unchecked input.
  std::string Text;
  bool First = true;
  for (size_t Index = 0; Index < Inputs.size(); Index++) {
    if (!Results[Index].Checked) {
      Out.write(Text.data(), static_cast<std::streamsize>(Text.size()));
      Text.clear();
      SayUnchecked(Inputs[Index], Out, Err);
      continue;
    }
    if (!First) Text += "\n";
    First = false;
    Text += Results[Index].Text;
  }
  Out.write(Text.data(), static_cast<std::streamsize>(Text.size()));
  return Exit;
}

int RunDbxImpact(const CHECK_OPTIONS& Options, std::ostream& Out, std::ostream& Err) {
  const bool Append = !Options.Update.empty();
  if (Options.Dbx.empty() && !Append) {
    Err << "imageauth: dbx-impact needs --dbx NEW or --update FILE\n";
    return 2;
  }
  CHECK_SETTINGS NewSettings, OldSettings;
  APPENDED_LISTS Appended;
  try {
    if (Append) {
      // The current "dbx" as given, and the same with the update appended.
      OldSettings = Settings(Options);
      NewSettings = OldSettings;
      const DATABASE_INPUT Update = ReadDatabaseArgument(Options.Update, OwnerOption(Options.Owner));
      const std::vector<uint8_t> Current = OldSettings.Boot.Dbx.value_or(std::vector<uint8_t>{});
      Appended = AppendSignatureLists(Current, Update.Lists, Update.File);
      NewSettings.Boot.Dbx = Appended.Lists;
      if (Appended.Lists.size() > Current.size()) {
        NewSettings.Boot.DbxSources.push_back({Update.File, Current.size(), Appended.Lists.size()});
      }
    } else {
      CHECK_OPTIONS New = Options;
      New.Dbx = {Options.Dbx.front()};
      CHECK_OPTIONS Old = Options;
      Old.Dbx.assign(Options.Dbx.begin() + 1, Options.Dbx.end());
      NewSettings = Settings(New);
      OldSettings = Settings(Old);
    }
  } catch (const InputError& Error) {
    Err << "imageauth: " << Error.what() << "\n";
    return 2;
  }
  // How the new "dbx" came to be, said first.
  Json Change = {{"how", Append ? "append" : "replace"}};
  std::string ChangeLine;
  if (Append) {
    Change["update"] = Options.Update;
    Change["added"] = Appended.Added;
    Change["alreadyPresent"] = Appended.AlreadyPresent;
    ChangeLine = "new dbx: " + Options.Update + " appended to the current dbx as firmware appends it (" +
                 std::to_string(Appended.Added) + (Appended.Added == 1 ? " entry" : " entries") + " added, " +
                 std::to_string(Appended.AlreadyPresent) + " already present)";
  } else {
    Change["file"] = Options.Dbx.front();
    ChangeLine = "new dbx: " + Options.Dbx.front() + " replaces the current dbx";
  }
  // An empty "db" accepts nothing: every signed image is refused whatever "dbx" holds.
  const bool EmptyDb = !NewSettings.Boot.Db || NewSettings.Boot.Db->empty();
  const std::string EmptyDbLine =
      "warning: db is empty, so every image that is not in it is refused already, whatever dbx holds";
  // Both runs check the same bytes: every input is read once, here.
  std::vector<INPUT> Inputs = ReadInputs(Options.Images);
  for (INPUT& Input : Inputs) ReadNow(Input);
  const unsigned Jobs = JobCount(Options);
  std::vector<CHECKED> OldAnswers = CheckInputs(OldSettings, Inputs, Jobs, false, false);
  std::vector<CHECKED> NewAnswers = CheckInputs(NewSettings, Inputs, Jobs, true, false);
  std::vector<Json> Before(Inputs.size()), After(Inputs.size());
  for (size_t Index = 0; Index < Inputs.size(); Index++) {
    Before[Index] = std::move(OldAnswers[Index].Result);
    After[Index] = std::move(NewAnswers[Index].Result);
  }
  Json Report = Json::array();
  size_t Newly = 0, Checked = 0;
  bool InputErrors = false;
  for (size_t Index = 0; Index < Inputs.size(); Index++) {
    if (After[Index].is_null()) {
      InputErrors = InputErrors || !Inputs[Index].Error.empty();
      Report.push_back(Unchecked(Inputs[Index]));
      continue;
    }
    Checked++;
    const bool WasAdmitted = Before[Index]["verdict"] == "ADMIT";
    const bool IsAdmitted = After[Index]["verdict"] == "ADMIT";
    Json Entry = {{"file", Inputs[Index].Image.File},
                  {"old", Before[Index]["verdict"]},
                  {"new", After[Index]["verdict"]},
                  {"newlyRefused", WasAdmitted && !IsAdmitted},
                  {"reason", After[Index]["reason"]}};
    Json Entries = Json::array();
    for (const Json& Signature : After[Index]["signatures"]) {
      if (Signature.contains("dbx")) Entries.push_back(Signature["dbx"]);
    }
    for (const Json& Digest : After[Index]["imageDigests"]) {
      if (Digest.contains("inDbx")) Entries.push_back(Digest["inDbx"]);
    }
    Entry["dbxEntries"] = Entries;
    if (WasAdmitted && !IsAdmitted) Newly++;
    Report.push_back(Entry);
  }
  const int Exit = InputErrors ? 2 : Newly != 0 ? 1 : 0;
  if (Options.Json) {
    Json Whole = JsonReport("dbx-impact");
    Whole["newDbx"] = Change;
    Whole["databases"] = DatabasesJson(NewSettings.Boot);
    if (EmptyDb) Whole["warnings"] = Json::array({EmptyDbLine});
    Whole["newlyRefused"] = Newly;
    Whole["images"] = Report;
    Out << Whole.dump(2) << "\n";
    return Exit;
  }
  Out << ChangeLine << "\n";
  if (EmptyDb) Out << EmptyDbLine << "\n";
  Out << "\n";
  for (size_t Index = 0; Index < Inputs.size(); Index++) {
    const Json& Entry = Report[Index];
    if (After[Index].is_null()) {
      SayUnchecked(Inputs[Index], Out, Err);
    } else if (Entry["newlyRefused"].get<bool>()) {
      Out << "NEWLY REFUSED  " << Entry["file"].get<std::string>() << "\n  why: " << Entry["reason"].get<std::string>()
          << "\n";
    } else {
      const std::string Old = Entry["old"], NewVerdict = Entry["new"];
      Out << (Old == NewVerdict ? "unchanged " : "changed   ") << Old << " -> " << NewVerdict << "  "
          << Entry["file"].get<std::string>() << "\n";
    }
  }
  Out << "\n"
      << Newly << " of " << Checked << (Checked == 1 ? " image" : " images")
      << " refused by the new dbx that the old one admitted\n";
  return Exit;
}

}  // namespace tool
