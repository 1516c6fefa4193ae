// imageauth scenario: a whole boot described in a TOML file, run in a child process (a boot may
// end in the pre-lock halt, which never returns) and printed as a timeline of requests and
// answers, with the deferred-image list at the end.
//
//   [variables]  secure_boot = 1, audit_mode = 0, db = ["db.esl"], dbx = [...], dbt = [...]
//   [volume.NAME] guid = "...", trusted = true, parent = "OTHER", base = 0xFF000000, length = 0x10000
//   [image.NAME]  file = "x.efi", origin = "removable" | ... | "volume", volume = "NAME",
//                 path = "\\EFI\\BOOT\\BOOTX64.EFI", boot_option = false
//   [[step]]      load = "NAME" | install = "VOLUME" | event = "trigger" | "end-of-dxe" |
//                 "smm-ready-to-lock" | "ready-to-boot"
// Volumes named in the file are installed before the driver starts unless a step installs
// them; file names are relative to the scenario file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "Guids.h"
#include "Protocol/Security.h"
#include "host/devices/FirmwareVolume.h"
#include "host/devices/RegionListData.h"
#include "host/dxe/DevicePathBuilder.h"
#include "host/dxe/HobList.h"
#include "host/services/EmulatedSmmReadyToLock.h"
#include "host/services/EmulatedStatusCode.h"
#include "tools/imageauth/CheckReport.h"
#include "tools/imageauth/Commands.h"
#include "tools/imageauth/DriverBoot.h"
#include "tools/imageauth/Names.h"
#include "tools/inputs/DatabaseInput.h"

namespace tool {

namespace {

using Json = nlohmann::ordered_json;

// One [volume.NAME] table. RunChild builds its device path, its region record and the host volume
// from it.
struct SCENARIO_VOLUME {
  std::string Name;
  EFI_GUID Guid{};
  bool Trusted = false;
  std::string Parent;
  // Without a base the volume's device path has no memory-mapped node, just the volume's GUID.
  std::optional<uint64_t> Base;
  uint64_t Length = 0x10000;
  // Set while the steps are read. RunChild then creates the volume before the driver starts but
  // leaves its installation to the step.
  bool InstalledByStep = false;
};

// One [image.NAME] table with the file's contents. The driver is handed Bytes in place, so the
// SCENARIO that holds it must outlive the boot.
struct SCENARIO_IMAGE {
  std::string Name;
  std::string File;
  INPUT_BYTES Bytes;
  std::string Origin = "removable";
  std::string Volume;
  std::string Path = "\\EFI\\BOOT\\BOOTX64.EFI";
  bool BootOption = false;
};

// One [[step]] entry. What is an image name, a volume name or an event word, depending on Kind,
// and ReadScenario has checked it before RunChild sees it.
struct STEP {
  std::string Kind;  // "load", "install", "event"
  std::string What;
};

// The whole file after checking. It is read before the fork, so the child works on its own copy in
// memory and the parent keeps one for the report.
struct SCENARIO {
  BOOT_SETTINGS Settings;
  std::vector<SCENARIO_VOLUME> Volumes;
  std::map<std::string, SCENARIO_IMAGE> Images;
  std::vector<STEP> Steps;
};

// Ends reading at the place in the TOML file that is wrong. Because it never returns, the callers
// can use a pointer or an optional right after the check that calls it.
[[noreturn]] void Bad(const std::string& File, const toml::source_region& Where, const std::string& What) {
  throw InputError(File, "line " + std::to_string(Where.begin.line) + ", column " + std::to_string(Where.begin.column) +
                             ": " + What);
}

// The order is that of the TYPES texts in RequireKeys, which are indexed by these values.
enum class VALUE { String, Integer, Boolean, Byte };

// Every key of Table is one of Keys, its value of the type named there; anything else is
// refused where it stands (a misspelt key would otherwise be passed over in silence).
void RequireKeys(const std::string& File, const std::string& What, const toml::table& Table,
                 std::initializer_list<std::pair<const char*, VALUE>> Keys) {
  for (const auto& [Key, Node] : Table) {
    const std::string Name(Key.str());
    const auto Known =
        std::find_if(Keys.begin(), Keys.end(), [&](const std::pair<const char*, VALUE>& K) { return Name == K.first; });
    if (Known == Keys.end()) {
      // The message lists the accepted keys, so a misspelt one can be corrected without looking up
      // the format.
      std::string Expected;
      for (const auto& K : Keys) Expected += std::string(Expected.empty() ? "" : ", ") + K.first;
      Bad(File, Key.source(), What + ": unknown key \"" + Name + "\" (keys: " + Expected + ")");
    }
    const bool Right = Known->second == VALUE::String    ? Node.is_string()
                       : Known->second == VALUE::Integer ? Node.is_integer()
                       : Known->second == VALUE::Boolean ? Node.is_boolean()
                                                         : Node.is_integer() || Node.is_boolean();
    if (!Right) {
      static const char* const TYPES[] = {"a string", "an integer", "true or false", "a byte (0 or 1)"};
      Bad(File, Node.source(), What + ": " + Name + " is " + TYPES[static_cast<int>(Known->second)]);
    }
  }
}

// The GUID of a volume that names none. The position goes into the first field, so volume 0 gets
// 0x5CE0A000 and volume 1 gets 0x5CE0A001, and the same file gives the same GUIDs on each run.
EFI_GUID VolumeGuid(size_t Index) {
  return EFI_GUID{
      0x5CE0A000u + static_cast<uint32_t>(Index), 0x1D2E, 0x4F3A, {0x9B, 0x8C, 0x7D, 0x6E, 0x5F, 0x40, 0x31, 0x22}};
}

// Joins the files of one database into a single run of bytes and notes in Sources which part came
// from which file. An empty array gives a database that is present but empty, unlike a missing
// key, which leaves the setting without a value.
std::vector<uint8_t> ReadLists(const toml::node* Node, const std::string& File, const std::filesystem::path& Folder,
                               std::vector<LIST_SOURCE>& Sources) {
  std::vector<uint8_t> Lists;
  Sources.clear();
  const toml::array* Files = Node->as_array();
  if (Files == nullptr) Bad(File, Node->source(), "a database is a list of file names");
  for (const toml::node& Item : *Files) {
    const std::optional<std::string> Name = Item.value<std::string>();
    if (!Name) Bad(File, Item.source(), "a database file name must be a string");
    // Text that starts with "sha" and contains a colon is a digest argument, not a file, so it
    // must not be joined to the scenario's folder.
    const std::string Path =
        Name->rfind("sha", 0) == 0 && Name->find(':') != std::string::npos ? *Name : (Folder / *Name).string();
    DATABASE_INPUT Input = ReadDatabaseArgument(Path, EFI_GUID{});
    // The range is taken before the bytes are appended, while Lists.size() is still the start.
    // Inputs of 100 and 50 bytes get [0, 100) and [100, 150).
    Sources.push_back({Input.File, Lists.size(), Lists.size() + Input.Lists.size()});
    Lists.insert(Lists.end(), Input.Lists.begin(), Input.Lists.end());
  }
  return Lists;
}

// Reads and checks the file in an order that matters: volumes and images come before the steps
// that name them, and the link from image to volume is checked last. RunChild looks names up
// without testing the result and depends on these checks.
SCENARIO ReadScenario(const std::string& File) {
  const INPUT_BYTES Bytes = ReadInputFile(File);
  toml::table Root;
  try {
    Root = toml::parse(std::string_view(reinterpret_cast<const char*>(Bytes.data()), Bytes.size()), File);
  } catch (const toml::parse_error& Error) {
    // The parser's error is turned into an InputError, the type RunScenario reports with exit code
    // 2.
    throw InputError(File, "line " + std::to_string(Error.source().begin.line) + ", column " +
                               std::to_string(Error.source().begin.column) + ": " + std::string(Error.description()));
  }
  const std::filesystem::path Folder = std::filesystem::path(File).parent_path();
  SCENARIO Scenario;
  // Both are on by default in BOOT_SETTINGS. Here the steps decide when, and whether, each event
  // happens, so the boot itself must not raise them.
  Scenario.Settings.EndOfDxe = false;
  Scenario.Settings.Trigger = false;
  // Top-level names are checked first, because the lookups below ask just for the ones they know
  // and would pass over a misspelt section.
  for (const auto& [Key, Node] : Root) {
    const std::string Section(Key.str());
    if (Section != "variables" && Section != "volume" && Section != "image" && Section != "step") {
      Bad(File, Node.source(), "unknown section \"" + Section + "\"");
    }
  }
  if (const toml::table* Variables = Root["variables"].as_table()) {
    for (const auto& [Key, Node] : *Variables) {
      const std::string Name(Key.str());
      if (Name == "secure_boot" || Name == "audit_mode") {
        std::optional<int64_t> Value = Node.value<int64_t>();
        if (!Value && Node.is_boolean()) Value = *Node.value<bool>() ? 1 : 0;
        // The range is checked before the cast to a byte, which would otherwise turn 256 into 0. A
        // boolean has already become 1 or 0.
        if (!Value || *Value < 0 || *Value > 255) Bad(File, Node.source(), Name + " is a byte (0 or 1)");
        (Name == "secure_boot" ? Scenario.Settings.SecureBoot : Scenario.Settings.AuditMode) =
            static_cast<uint8_t>(*Value);
      } else if (Name == "db") {
        Scenario.Settings.Db = ReadLists(&Node, File, Folder, Scenario.Settings.DbSources);
      } else if (Name == "dbx") {
        Scenario.Settings.Dbx = ReadLists(&Node, File, Folder, Scenario.Settings.DbxSources);
      } else if (Name == "dbt") {
        Scenario.Settings.Dbt = ReadLists(&Node, File, Folder, Scenario.Settings.DbtSources);
      } else {
        Bad(File, Node.source(), "unknown variable \"" + Name + "\"");
      }
    }
  }
  if (const toml::table* Volumes = Root["volume"].as_table()) {
    for (const auto& [Key, Node] : *Volumes) {
      const toml::table* Table = Node.as_table();
      if (Table == nullptr) Bad(File, Node.source(), "a volume is a table");
      SCENARIO_VOLUME Volume;
      Volume.Name = std::string(Key.str());
      RequireKeys(File, "volume " + Volume.Name, *Table,
                  {{"guid", VALUE::String},
                   {"trusted", VALUE::Boolean},
                   {"parent", VALUE::String},
                   {"base", VALUE::Integer},
                   {"length", VALUE::Integer}});
      // The default comes first and a guid key replaces it. The index counts the volumes read so
      // far, including those with a guid of their own.
      Volume.Guid = VolumeGuid(Scenario.Volumes.size());
      if (std::optional<std::string> Text = (*Table)["guid"].value<std::string>()) {
        std::optional<EFI_GUID> Guid = ParseGuid(*Text);
        if (!Guid) Bad(File, Node.source(), "volume " + Volume.Name + ": guid is not a GUID");
        Volume.Guid = *Guid;
      }
      Volume.Trusted = (*Table)["trusted"].value_or(false);
      Volume.Parent = (*Table)["parent"].value_or(std::string());
      // TOML integers are signed 64-bit, hence the casts for an address and a length.
      if (std::optional<int64_t> Base = (*Table)["base"].value<int64_t>()) Volume.Base = static_cast<uint64_t>(*Base);
      Volume.Length = static_cast<uint64_t>((*Table)["length"].value_or(int64_t{0x10000}));
      Scenario.Volumes.push_back(Volume);
    }
  }
  if (const toml::table* Images = Root["image"].as_table()) {
    for (const auto& [Key, Node] : *Images) {
      const toml::table* Table = Node.as_table();
      if (Table == nullptr) Bad(File, Node.source(), "an image is a table");
      SCENARIO_IMAGE Image;
      Image.Name = std::string(Key.str());
      RequireKeys(File, "image " + Image.Name, *Table,
                  {{"file", VALUE::String},
                   {"origin", VALUE::String},
                   {"volume", VALUE::String},
                   {"path", VALUE::String},
                   {"boot_option", VALUE::Boolean}});
      const std::optional<std::string> ImageFile = (*Table)["file"].value<std::string>();
      // The file is the one key an image cannot do without; the others have defaults.
      if (!ImageFile) Bad(File, Node.source(), "image " + Image.Name + " has no file");
      Image.File = (Folder / *ImageFile).string();
      Image.Bytes = ReadImageFile(Image.File);
      Image.Origin = (*Table)["origin"].value_or(std::string("removable"));
      Image.Volume = (*Table)["volume"].value_or(std::string());
      Image.Path = (*Table)["path"].value_or(Image.Path);
      Image.BootOption = (*Table)["boot_option"].value_or(false);
      // Naming a volume decides the origin, whatever the origin key says. An image with origin
      // "volume" but no volume name passes the next check and is refused at the end of the
      // function.
      if (!Image.Volume.empty()) Image.Origin = "volume";
      if (Image.Origin != "volume" && !OriginByName(Image.Origin)) {
        Bad(File, Node.source(), "image " + Image.Name + ": unknown origin \"" + Image.Origin + "\"");
      }
      Scenario.Images[Image.Name] = Image;
    }
  }
  if (const toml::array* Steps = Root["step"].as_array()) {
    for (const toml::node& Node : *Steps) {
      const toml::table* Table = Node.as_table();
      // With exactly one key in the table, the step's kind is that key and its order among the
      // steps is beyond doubt. A second action needs its own [[step]].
      if (Table == nullptr || Table->size() != 1) Bad(File, Node.source(), "a step is one of load, install, event");
      // The iterator owns the pair its dereference yields: keep it alive.
      const auto First = Table->begin();
      const auto& [Key, Value] = *First;
      // A value that is not a string becomes empty text here and is refused on the next line,
      // before Step.What is used.
      STEP Step{std::string(Key.str()), Value.value_or(std::string())};
      if (!Value.is_string()) Bad(File, Value.source(), "step " + Step.Kind + ": its value is a name, a string");
      if (Step.Kind == "load" && Scenario.Images.count(Step.What) == 0) {
        Bad(File, Node.source(), "no image called \"" + Step.What + "\"");
      } else if (Step.Kind == "install") {
        auto Found = std::find_if(Scenario.Volumes.begin(), Scenario.Volumes.end(),
                                  [&](const SCENARIO_VOLUME& V) { return V.Name == Step.What; });
        if (Found == Scenario.Volumes.end()) Bad(File, Node.source(), "no volume called \"" + Step.What + "\"");
        // A volume with an install step is left out of the installation before the driver starts.
        Found->InstalledByStep = true;
      } else if (Step.Kind == "event") {
        // RunChild tells the events apart by these same words, so a new one needs a branch there
        // as well.
        static const char* const EVENTS[] = {"trigger", "end-of-dxe", "smm-ready-to-lock", "ready-to-boot"};
        if (std::find(std::begin(EVENTS), std::end(EVENTS), Step.What) == std::end(EVENTS)) {
          Bad(File, Node.source(), "unknown event \"" + Step.What + "\"");
        }
      } else if (Step.Kind != "load") {
        Bad(File, Node.source(), "unknown step \"" + Step.Kind + "\"");
      }
      Scenario.Steps.push_back(Step);
    }
  }
  // Done after all sections are read. RunChild dereferences the volume it finds for such an image
  // without testing for the end of the list.
  for (const auto& Entry : Scenario.Images) {
    const SCENARIO_IMAGE& Image = Entry.second;
    if (Image.Origin == "volume" && std::none_of(Scenario.Volumes.begin(), Scenario.Volumes.end(),
                                                 [&](const SCENARIO_VOLUME& V) { return V.Name == Image.Volume; })) {
      throw InputError(File, "image " + Entry.first + " names no volume of the scenario");
    }
  }
  return Scenario;
}

// One timeline event, written by the child as a JSON line.
void Emit(int Fd, const Json& Event) {
  // JSON escapes line breaks inside strings, so the newline added here marks the end of an event
  // and the parent can split on it.
  const std::string Line = Event.dump() + "\n";
  size_t Done = 0;
  while (Done < Line.size()) {
    // A pipe may take part of the line, so the rest is written in further rounds. When a write
    // fails the remainder of the event is dropped.
    const ssize_t Wrote = write(Fd, Line.data() + Done, Line.size() - Done);
    if (Wrote <= 0) return;
    Done += static_cast<size_t>(Wrote);
  }
}

// Any status other than EFI_SUCCESS is a refusal, a deferral included. RunScenario looks for the
// word "REFUSE" to set its exit code.
const char* Verdict(EFI_STATUS Status) { return Status == EFI_SUCCESS ? "ADMIT" : "REFUSE"; }

// Gives an image name the same GUID each time it is asked. The file put into the volume and the
// device path of its load step must carry the same one, or the path would not lead to the file.
const EFI_GUID& FileGuidFor(const std::string& Name) {
  static std::map<std::string, EFI_GUID> Files;
  auto Found = Files.find(Name);
  if (Found == Files.end()) {
    // The count before insertion numbers the names: the first gets 0x7F1E0000, the next
    // 0x7F1E0001. References into a std::map stay valid as it grows, so earlier results can be
    // kept.
    const uint32_t Number = static_cast<uint32_t>(Files.size());
    Found =
        Files
            .emplace(Name,
                     EFI_GUID{0x7F1E0000u + Number, 0x2C3D, 0x4E5F, {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18}})
            .first;
  }
  return Found->second;
}

// Returns the unfinished builder so that RunChild can add a file node to it, while VolumePath
// closes it as the path of the volume itself.
host::DevicePathBuilder VolumePathBuilder(const SCENARIO_VOLUME& Described) {
  host::DevicePathBuilder Builder;
  // The end address is inclusive: base 0xFF000000 with length 0x10000 ends at 0xFF00FFFF.
  if (Described.Base) Builder.MemoryMapped(11, *Described.Base, *Described.Base + Described.Length - 1);
  Builder.FvVolume(Described.Guid);
  return Builder;
}

std::vector<uint8_t> VolumePath(const SCENARIO_VOLUME& Described) { return VolumePathBuilder(Described).Build(); }

// Runs in the forked child and reports through Fd alone. Each result is sent as soon as it is
// known, so what happened before a halt has already reached the parent.
void RunChild(const SCENARIO& Scenario, int Fd) {
  // Volumes are made before the driver starts, so the region list can name them; they are
  // destroyed after the boot.
  std::map<std::string, std::unique_ptr<host::FirmwareVolume>> Volumes;
  // The lambda runs while Boot is being constructed, before the driver starts, so it must work on
  // the platform it is given and not on Boot.
  DriverBoot Boot(Scenario.Settings, [&](host::Platform& P) {
    std::vector<host::Bytes> Records;
    for (const SCENARIO_VOLUME& Described : Scenario.Volumes) {
      host::FirmwareVolume::Options Options;
      Options.DevicePath = VolumePath(Described);
      Options.FvLength = Described.Length;
      // The parent's handle exists only once that volume has been made, which is why the map is
      // asked first.
      if (!Described.Parent.empty() && Volumes.count(Described.Parent) != 0)
        Options.ParentHandle = Volumes[Described.Parent]->Handle();
      Volumes[Described.Name] = std::make_unique<host::FirmwareVolume>(P, Options);
      // The volume holds its images' files, so a firmware file is what the volume serves.
      for (const auto& [Name, Image] : Scenario.Images) {
        if (Image.Origin == "volume" && Image.Volume == Described.Name) {
          Volumes[Described.Name]->AddSection(FileGuidFor(Image.Name), EFI_SECTION_PE32,
                                              std::vector<uint8_t>(Image.Bytes.begin(), Image.Bytes.end()));
        }
      }
      // Each volume gets a record, also one that a later step installs, since the region list is
      // handed over once, before the driver starts.
      Records.push_back(host::RegionRecord(Described.Guid, 0, 0, Described.Trusted ? host::REGION_TRUSTED : 0));
      if (!Described.InstalledByStep) Volumes[Described.Name]->Install();
    }
    return Records;
  });
  const RequestExplainer Explainer(Scenario.Settings);
  Emit(Fd, {{"step", "start"}, {"status", StatusName(Boot.EntryStatus())}});
  // Set up after the driver's entry. From here on each status code becomes an event, and the
  // parent needs that event to recognise a halt.
  host::EmulatedStatusCode StatusCodes(Boot.Platform());
  StatusCodes.SetObserver([&](const host::STATUS_CODE_REPORT& Report) {
    Emit(Fd, {{"step", "status-code"}, {"type", Hex(Report.Type, 8)}, {"value", Hex(Report.Value, 8)}});
  });
  bool TriggerInstalled = false;
  // Only the value 1 counts as on; a missing variable or another value does not.
  const bool SecureBootOn = Scenario.Settings.SecureBoot && *Scenario.Settings.SecureBoot == 1;
  for (const STEP& Step : Scenario.Steps) {
    if (Step.Kind == "load") {
      const SCENARIO_IMAGE& Image = Scenario.Images.at(Step.What);
      std::vector<uint8_t> Path;
      if (Image.Origin == "volume") {
        const SCENARIO_VOLUME& Described =
            *std::find_if(Scenario.Volumes.begin(), Scenario.Volumes.end(),
                          [&](const SCENARIO_VOLUME& V) { return V.Name == Image.Volume; });
        Path = host::DevicePathBuilder(VolumePathBuilder(Described)).FvFile(FileGuidFor(Image.Name)).Build();
      } else {
        Path = Boot.PathFor(*OriginByName(Image.Origin), Image.Path);
      }
      // Taken before the request, so that Explain can tell the execution records this request
      // added from those already there.
      const size_t RecordsBefore = Explainer.RecordCount(Boot);
      // The driver may keep the image's buffer when it defers it. Image.Bytes belongs to the
      // scenario, which outlives Boot, so the buffer stays in place.
      const EFI_STATUS Status = Boot.Authenticate(Image.Bytes, Path, Image.BootOption);
      Json Facts = Explainer.Explain(Boot, Image.File, Status, Path, RecordsBefore);
      std::string Reason = Facts["reason"];
      // Neither a signature nor an image digest was looked at, so the reason must come from the
      // state of the boot and not from the databases.
      const bool Unchecked = Facts["signatures"].empty() && Facts["imageDigests"].empty();
      if (Status == EFI_SUCCESS && Unchecked && SecureBootOn && !TriggerInstalled) {
        // The driver registers its verification handler when the trigger protocol appears.
        Reason =
            "admitted without a signature check: the verification handler is not registered (no step has installed "
            "SecureBootTriggerProtocol yet)";
      }
      if (Status != EFI_SUCCESS && Unchecked) {
        // The driver's own deferred list says whether this refusal was a deferral.
        const std::string Text = Boot.PathText(Path, false);
        for (const DEFERRED_ENTRY& Entry : Boot.DeferredImages()) {
          if (Entry.Path == Text) Reason = "not platform firmware, before End-of-DXE: deferred";
        }
      }
      // The parent reads these keys by name for the text report, and passes the event on unchanged
      // in the JSON timeline.
      Emit(Fd, {{"step", "load"},
                {"image", Image.Name},
                {"file", Image.File},
                {"from", Image.Origin == "volume" ? "volume " + Image.Volume : Image.Origin},
                {"devicePath", Boot.PathText(Path)},
                {"status", StatusName(Status)},
                {"verdict", Verdict(Status)},
                {"reason", Reason},
                {"executionRecords", Facts["executionRecords"]}});
    } else if (Step.Kind == "install") {
      Volumes.at(Step.What)->Install();
      Emit(Fd, {{"step", "install"}, {"volume", Step.What}});
    } else if (Step.What == "trigger") {
      Boot.InstallTrigger();
      TriggerInstalled = true;
      Emit(Fd, {{"step", "event"}, {"event", "trigger"}, {"text", "SecureBootTriggerProtocol installed"}});
    } else if (Step.What == "end-of-dxe") {
      Boot.Platform().SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
      Emit(Fd, {{"step", "event"}, {"event", "end-of-dxe"}, {"text", "End-of-DXE signalled"}});
    } else if (Step.What == "smm-ready-to-lock") {
      // Sent before the protocol is installed, unlike the other events. If the installation
      // reports a status code or never returns, the timeline still shows the step, and in the
      // right order.
      Emit(Fd, {{"step", "event"}, {"event", "smm-ready-to-lock"}, {"text", "SMM ready-to-lock installed"}});
      host::InstallSmmReadyToLock(Boot.Platform());
    } else if (Step.What == "ready-to-boot") {
      Boot.Platform().SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
      Emit(Fd, {{"step", "event"}, {"event", "ready-to-boot"}, {"text", "ReadyToBoot signalled"}});
    }
  }
  // Read after the last step, so it shows the list as the whole boot left it. A boot that halts
  // does not get this far.
  Json Deferred = Json::array();
  for (const DEFERRED_ENTRY& Entry : Boot.DeferredImages()) {
    Deferred.push_back({{"devicePath", Entry.Path}, {"bootOption", Entry.BootOption}});
  }
  Emit(Fd, {{"step", "deferred"}, {"images", Deferred}});
  Emit(Fd, {{"step", "end"}});
}

// The child's events; a child that reports a status code and then stops answering is the
// pre-lock halt, ended after a short wait.
std::vector<Json> RunInChild(const SCENARIO& Scenario, bool& Halted) {
  int Pipe[2];
  if (pipe(Pipe) != 0) throw std::runtime_error("no pipe for the scenario's child");
  // Flushed before the fork, so that text still waiting in the buffers is not duplicated in the
  // child.
  std::cout.flush();
  std::cerr.flush();
  const pid_t Child = fork();
  if (Child < 0) throw std::runtime_error("the scenario's child could not be started");
  if (Child == 0) {
    close(Pipe[0]);
    int Exit = 0;
    try {
      RunChild(Scenario, Pipe[1]);
    } catch (const std::exception& Error) {
      // An exception cannot cross the process boundary, so its text travels as an "error" event,
      // which RunScenario prints.
      Emit(Pipe[1], {{"step", "error"}, {"text", Error.what()}});
      Exit = 2;
    }
    close(Pipe[1]);
    // Leaves without running the exit handlers and static destructors copied from the parent.
    _exit(Exit);
  }
  // The parent must give up its copy of the write end. With it open, read would never report the
  // end of the stream after the child has finished.
  close(Pipe[1]);
  std::vector<Json> Events;
  std::string Pending;
  bool Reported = false;
  Halted = false;
  auto ReportedAt = std::chrono::steady_clock::now();
  while (true) {
    pollfd Poll{Pipe[0], POLLIN, 0};
    // Waits at most 100 ms at a time, so the test for a halt below also runs while the child is
    // silent.
    const int Ready = poll(&Poll, 1, 100);
    if (Ready > 0) {
      char Buffer[4096];
      const ssize_t Got = read(Pipe[0], Buffer, sizeof(Buffer));
      // Zero is the closed pipe, the normal end; a read error ends the loop too.
      if (Got <= 0) break;
      Pending.append(Buffer, static_cast<size_t>(Got));
      size_t Newline;
      // One read may bring several events or part of one. Whole lines are parsed, and an
      // unfinished piece stays in Pending until the next read completes it.
      while ((Newline = Pending.find('\n')) != std::string::npos) {
        Events.push_back(Json::parse(Pending.substr(0, Newline)));
        Pending.erase(0, Newline + 1);
        if (Events.back()["step"] == "status-code") {
          Reported = true;
          // The wait is counted from the latest status code, so each further report starts it
          // again.
          ReportedAt = std::chrono::steady_clock::now();
        }
      }
    } else if (Reported && std::chrono::steady_clock::now() - ReportedAt > std::chrono::seconds(1)) {
      kill(Child, SIGKILL);
      Halted = true;
      break;
    }
  }
  close(Pipe[0]);
  int Status = 0;
  // Collects the child so that no zombie remains, after the kill as well as after a normal end.
  waitpid(Child, &Status, 0);
  return Events;
}

}  // namespace

// Exit codes: 0 when no loaded image was refused, 1 after a refusal or a halt, 2 when the scenario
// cannot be read or the child reports an error.
int RunScenario(const SCENARIO_OPTIONS& Options, std::ostream& Out, std::ostream& Err) {
  SCENARIO Scenario;
  try {
    Scenario = ReadScenario(Options.File);
  } catch (const InputError& Error) {
    Err << "imageauth: " << Error.what() << "\n";
    return 2;
  }
  // The choice between the linked driver and an .efi comes from the command line; the scenario
  // file has no key for it.
  Scenario.Settings.Efi = Options.Efi;
  Scenario.Settings.EfiFile = Options.EfiFile;
  bool Halted = false;
  const std::vector<Json> Events = RunInChild(Scenario, Halted);

  int Exit = 0;
  // What the scenario leaves out that a reader would expect to be there.
  Json Notes = Json::array();
  const bool SecureBootOn = Scenario.Settings.SecureBoot && *Scenario.Settings.SecureBoot == 1;
  const bool Triggered = std::any_of(Scenario.Steps.begin(), Scenario.Steps.end(),
                                     [](const STEP& Step) { return Step.Kind == "event" && Step.What == "trigger"; });
  // Judged from the steps and not from the events, so the note also appears when the scenario
  // loads no image.
  if (SecureBootOn && !Triggered) {
    Notes.push_back(
        "Secure Boot is on, but no step installs SecureBootTriggerProtocol: the verification handler was never "
        "registered, so no image was checked against db or dbx (add a step: event = \"trigger\")");
  }
  Json Timeline = Json::array();
  Json Deferred = Json::array();
  for (const Json& Event : Events) {
    const std::string Step = Event["step"];
    if (Step == "error") {
      Err << "imageauth: " << Options.File << ": " << Event["text"].get<std::string>() << "\n";
      // Returns before anything is written to Out, so a failed boot yields no partial report in
      // either format.
      return 2;
    }
    // The deferred list is printed in a section of its own and "end" carries nothing to show, so
    // neither gets a number in the timeline.
    if (Step == "deferred") {
      Deferred = Event["images"];
    } else if (Step != "end") {
      Timeline.push_back(Event);
    }
    // Only load events have a verdict, so the step is tested first: reading a missing key of a
    // const JSON object is not allowed.
    if (Step == "load" && Event["verdict"] == "REFUSE") Exit = 1;
  }
  if (Options.Json) {
    Json Report = JsonReport("scenario");
    Report["scenario"] = Options.File;
    Report["driver"] = Options.Efi ? "efi" : "linked";
    Report["databases"] = DatabasesJson(Scenario.Settings);
    Report["timeline"] = Timeline;
    Report["halted"] = Halted;
    if (Halted) Exit = 1;
    // After a halt the list was never received. The key is left out, as an empty array would claim
    // that nothing was deferred.
    if (!Halted) Report["deferred"] = Deferred;
    Report["notes"] = Notes;
    Out << Report.dump(2) << "\n";
    return Exit;
  }
  Out << "Scenario " << Options.File << " (" << (Options.Efi ? "ImageAuthDxe.efi" : "linked driver") << ")\n\n";
  size_t Number = 0;
  for (const Json& Event : Timeline) {
    const std::string Step = Event["step"];
    Out << "  " << std::setw(2) << ++Number << "  ";
    if (Step == "start") {
      Out << "DriverEntry -> " << Event["status"].get<std::string>() << "\n";
    } else if (Step == "load") {
      // The prefix "        -> " is 11 characters long, so the indent of 11 lines continuation
      // lines up under the status.
      Out << "load " << Event["image"].get<std::string>() << " (" << Event["from"].get<std::string>() << ")  "
          << Event["devicePath"].get<std::string>() << "\n"
          << Wrapped("        -> " + Event["status"].get<std::string>() + " (" +
                         (Event["verdict"] == "ADMIT" ? "admitted" : "refused") +
                         "): " + Event["reason"].get<std::string>(),
                     11)
          << "\n";
    } else if (Step == "install") {
      Out << "volume " << Event["volume"].get<std::string>() << " installed\n";
    } else if (Step == "event") {
      Out << Event["text"].get<std::string>() << "\n";
    } else if (Step == "status-code") {
      Out << "status code reported: type " << Event["type"].get<std::string>() << ", value "
          << Event["value"].get<std::string>() << "\n";
    }
  }
  // The indent of 8 is the length of "  Note: ", which puts continuation lines under the note's
  // first word.
  for (const Json& Note : Notes) Out << "\n" << Wrapped("  Note: " + Note.get<std::string>(), 8) << "\n";
  // Returns before the deferred section for the same reason the JSON report omits it: the child
  // was stopped before it could send the list.
  if (Halted) {
    Exit = 1;
    Out << "\n  The platform halted: an image was presented between End-of-DXE and SMM ready-to-lock.\n";
    return Exit;
  }
  Out << "\nDeferred images\n";
  if (Deferred.empty()) Out << "  none\n";
  for (size_t Index = 0; Index < Deferred.size(); Index++) {
    Out << "  " << Index << ": " << Deferred[Index]["devicePath"].get<std::string>()
        << (Deferred[Index]["bootOption"].get<bool>() ? " (boot option)" : "") << "\n";
  }
  return Exit;
}

}  // namespace tool
