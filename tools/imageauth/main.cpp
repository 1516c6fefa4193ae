// imageauth: boots the image-authentication driver in an emulated platform and reports.
// Exit status: 0 done, 1 something refused, 2 usage or input error.
#include <openssl/crypto.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <stdexcept>

#include "tools/imageauth/BootReport.h"
#include "tools/imageauth/Commands.h"
#include "tools/imageauth/FrontEnd.h"

namespace {

// A worker count: a whole number from 1 to 1024, said in one line when it is not.
std::string JobsCheck(std::string& Value) {
  // CLI11 takes the returned text as the error message, and an empty text as acceptance.
  constexpr unsigned long MAX_JOBS = 1024;
  // The length limit and the digits-only test come first because std::stoul throws on text without
  // a number and on values out of range, and it accepts a sign or leading blanks. "0016" passes as
  // 16, while "+5", "-1", "" and "00016" are refused before any conversion.
  const bool Digits = !Value.empty() && Value.size() <= 4 && Value.find_first_not_of("0123456789") == std::string::npos;
  if (!Digits || std::stoul(Value) == 0 || std::stoul(Value) > MAX_JOBS) {
    return "\"" + Value + "\" is not a number of worker boots from 1 to " + std::to_string(MAX_JOBS);
  }
  return "";
}

}  // namespace

// Control runs in a fixed order: each command's options are bound to a local struct, the command
// word is checked, CLI11 fills the structs, help is answered, and one command runs. CLI11 keeps
// references to the bound variables, so they must be declared here, outside any inner scope, and
// still be alive when App.parse runs.
int main(int argc, char** argv) {
  // Firmware has no OpenSSL configuration: the host's file must not bear on an answer, and
  // reading it is a tenth of a small check's start. The tool never prints OpenSSL's error
  // texts, and loading them was a fourteenth of a small check; nor does OpenSSL free its tables
  // at exit (the process ends anyway), a twentieth.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT,
                      nullptr);
  CLI::App App{"imageauth: the image-authentication driver in an emulated UEFI platform", "imageauth"};
  // A positive argument sets both the minimum and the maximum, so a successful parse leaves
  // exactly one command parsed; the dispatch below relies on that.
  App.require_subcommand(1);
  App.set_version_flag("--version", [] { return tool::VersionText(); });

  bool BootJson = false;
  CLI::App* Boot = App.add_subcommand(
      "boot", "Start the driver in the built-in default platform and show what it installed and how it answers");
  Boot->add_flag("--json", BootJson, "Print the report as JSON");
  tool::BOOT_OPTIONS BootOptions;
  // With expected(0, 1) the option may stand without a value. EfiFile then stays empty although
  // the option counts as given, and EfiChosen later tells that case from an absent option.
  CLI::Option* EfiOption =
      Boot->add_option("--efi", BootOptions.EfiFile,
                       "Start a real ImageAuthDxe.efi through the PE loader instead of the linked driver "
                       "(the one installed beside the tool when no file is named)")
          ->expected(0, 1);

  tool::DIGEST_OPTIONS Digest;
  CLI::App* DigestCommand =
      App.add_subcommand("digest", "Authenticode SHA-1/256/384/512 digests of images, as the driver computes them");
  DigestCommand->add_option("IMAGE", Digest.Images, "PE/COFF images")->required();
  DigestCommand->add_flag("--json", Digest.Json, "Print JSON");
  DigestCommand->add_option("--esl", Digest.Esl, "Write one signature list of the images' digests to this file");
  DigestCommand->add_option("--owner", Digest.Owner, "Owner GUID of the list's entries (default all zero)");
  // These three only record which flag was seen; they are turned into Digest.EslAlgorithm and
  // Digest.OnlyEslAlgorithm after the parse.
  bool UseSha256 = false, UseSha384 = false, UseSha512 = false;
  CLI::Option* Sha256 =
      DigestCommand->add_flag("--sha256", UseSha256, "SHA-256 only; the list holds SHA-256 digests (the default)");
  CLI::Option* Sha384 = DigestCommand->add_flag("--sha384", UseSha384, "SHA-384 only; the list holds SHA-384 digests");
  CLI::Option* Sha512 = DigestCommand->add_flag("--sha512", UseSha512, "SHA-512 only; the list holds SHA-512 digests");
  // CLI11 makes an exclusion hold in both directions, so these two lines cover all three pairs and
  // at most one of the flags is true after a parse. A further algorithm flag has to be excluded
  // against each of them.
  Sha256->excludes(Sha384)->excludes(Sha512);
  Sha384->excludes(Sha512);

  tool::DB_OPTIONS Db;
  CLI::App* DbCommand = App.add_subcommand("db", "List what signature databases hold");
  DbCommand->add_option("FILE", Db.Files, "ESL, .auth, efivarfs file, certificate or sha256:HEX")->required();
  DbCommand->add_option("--owner", Db.Owner, "Owner GUID given to a certificate or digest argument");
  DbCommand->add_flag("--json", Db.Json, "Print JSON");

  tool::CERT_OPTIONS Cert;
  CLI::App* CertCommand = App.add_subcommand("cert", "A certificate as the driver's X.509 parser reads it");
  CertCommand->add_option("FILE", Cert.Files, "PEM or DER certificates, or images (their signatures' certificates)")
      ->required();
  CertCommand->add_flag("--json", Cert.Json, "Print JSON");
  CertCommand->add_option("--export", Cert.Export, "Write every certificate shown into this folder as DER");

  tool::CHECK_OPTIONS Check;
  // "check" and "dbx-impact" share these options but each passes its own struct, because
  // add_option binds a reference to the field it is given. Impact changes only the help text of
  // --dbx here; the difference in meaning lies in RunDbxImpact.
  auto AddCheckOptions = [](CLI::App* Command, tool::CHECK_OPTIONS& Options, bool Impact) {
    Command->add_option("IMAGE", Options.Images, "PE/COFF images")->required();
    // Each occurrence takes one file, so images may follow a database option.
    Command->add_option("--db", Options.Db, "\"db\" content (repeatable, concatenated in order)")
        ->allow_extra_args(false);
    Command
        ->add_option("--dbx", Options.Dbx,
                     Impact ? "The new \"dbx\" first, then the old one's files (concatenated)"
                            : "\"dbx\" content (repeatable, concatenated in order)")
        ->allow_extra_args(false);
    Command->add_option("--dbt", Options.Dbt, "\"dbt\" content (repeatable, concatenated in order)")
        ->allow_extra_args(false);
    Command->add_option("--efivars", Options.Efivars,
                        "A machine's efivarfs folder: db, dbx, dbt, SecureBoot and AuditMode from there");
    Command->add_option("--secure-boot", Options.SecureBoot, "\"SecureBoot\": on or off")
        ->check(CLI::IsMember({"on", "off"}));
    Command->add_flag("--audit", Options.Audit, "\"AuditMode\" = 1");
    // The pointer is kept so that --device-path below can exclude it: an image's place is given
    // either as a named origin or as a device path, not both.
    CLI::Option* Origin =
        Command->add_option("--origin", Options.Origin, "Where the images come from (default removable)")
            ->check(CLI::IsMember({"firmware", "option-rom", "removable", "fixed", "network", "none"}));
    Command->add_option("--device-path", Options.DevicePath, "The images' device path, as text")->excludes(Origin);
    Command->add_flag("--named-authorities", Options.NamedAuthorities, "Named-authority detection on (mode 2)");
    Command
        ->add_option("--efi", Options.EfiFile,
                     "Run the real ImageAuthDxe.efi (the one installed beside the tool by default)")
        ->expected(0, 1);
    Command->add_flag("--json", Options.Json, "Print JSON");
    // The validator runs on the text while it is parsed, so a bad count ends as a usage error with
    // status 2 and no command starts. "N" is what the help shows for the value.
    Command->add_option("--jobs", Options.Jobs, "Worker boots, 1 to 1024 (default: every core)")
        ->check(CLI::Validator(JobsCheck, "N"));
    Command->add_option("--owner", Options.Owner, "Owner GUID given to certificate and digest arguments");
  };
  CLI::App* CheckCommand =
      App.add_subcommand("check", "Would this firmware admit these images, and why (exit 1 when one is refused)");
  AddCheckOptions(CheckCommand, Check, false);
  tool::CHECK_OPTIONS Impact;
  CLI::App* ImpactCommand = App.add_subcommand(
      "dbx-impact", "Which images a new \"dbx\" refuses that the old one admitted, and by which entries");
  AddCheckOptions(ImpactCommand, Impact, true);
  // Registered outside AddCheckOptions because only this command has it; "check --update" is
  // therefore a usage error.
  ImpactCommand->add_option("--update", Impact.Update,
                            "Append this update (.auth or lists) to the current \"dbx\" (--efivars, or every --dbx) "
                            "as firmware does, instead of the first --dbx replacing it");

  tool::SCENARIO_OPTIONS Scenario;
  CLI::App* ScenarioCommand =
      App.add_subcommand("scenario", "Run a whole boot described in a TOML file and print its timeline");
  ScenarioCommand->add_option("FILE", Scenario.File, "The scenario (TOML)")->required();
  ScenarioCommand->add_flag("--json", Scenario.Json, "Print JSON");
  // The option pointer is kept for EfiChosen. The check commands get theirs by name instead, since
  // AddCheckOptions returns nothing.
  CLI::Option* ScenarioEfi =
      ScenarioCommand
          ->add_option("--efi", Scenario.EfiFile,
                       "Run the real ImageAuthDxe.efi (the one installed beside the tool by default)")
          ->expected(0, 1);

  CLI::App* HelpCommand = App.add_subcommand("help", "Show the commands, or one command's options");
  std::string HelpTopic;
  HelpCommand->add_option("COMMAND", HelpTopic, "The command to show");

  // The command word is checked before CLI11 sees it: a misspelt one is named, with the
  // nearest command, instead of "A subcommand is required".
  if (const std::optional<std::string> Problem = tool::CommandProblem(App, argc, argv)) {
    std::cerr << "imageauth: " << *Problem << "\n";
    return 2;
  }
  try {
    App.parse(argc, argv);
  } catch (const CLI::ParseError& Error) {
    // CLI11 reports --help and --version as parse errors with exit code 0; App.exit prints their
    // text and returns that code. The remaining errors are folded into status 2 below, whatever
    // number CLI11 gives them.
    if (Error.get_exit_code() == 0) return App.exit(Error);  // --help, --version
    std::cerr << tool::UsageErrorLine(App, Error) << "\n";
    return 2;
  }
  if (HelpCommand->parsed()) {
    // App.help() would show the help command's own options once it is the parsed one.
    if (HelpTopic.empty()) {
      std::cout << App.get_formatter()->make_help(&App, App.get_name(), CLI::AppFormatMode::Normal);
      return 0;
    }
    // The empty filter selects every registered command; a call without an argument would return
    // only the parsed ones, which here is "help" itself.
    for (const CLI::App* Command : App.get_subcommands({})) {
      if (Command->get_name() == HelpTopic) {
        std::cout << Command->help(App.get_name());
        return 0;
      }
    }
    std::cerr << "imageauth: " << tool::UnknownCommand(App, HelpTopic) << "\n";
    return 2;
  }
  // --efi without a file: the ImageAuthDxe.efi installed or built beside this program.
  auto EfiChosen = [](const CLI::Option* Option, std::string& File) {
    if (Option->count() == 0) return false;
    if (File.empty()) File = tool::DefaultEfiPath();
    return true;
  };

  // What a command throws, such as an InputError for a bad file, becomes one line on standard
  // error and status 2; otherwise the Run functions' return value is the exit status.
  try {
    if (DigestCommand->parsed()) {
      // The index is 1 for SHA-256, 2 for SHA-384 and 3 for SHA-512. No flag and --sha256 both
      // give 1, so OnlyEslAlgorithm is needed to tell a requested single digest from the default
      // choice for the list.
      Digest.EslAlgorithm = UseSha384 ? 2 : UseSha512 ? 3 : 1;
      Digest.OnlyEslAlgorithm = UseSha256 || UseSha384 || UseSha512;
      return tool::RunDigest(Digest, std::cout, std::cerr);
    }
    if (CheckCommand->parsed()) {
      // get_option throws when no option has this name, so a rename in AddCheckOptions must be
      // repeated here and in the dbx-impact branch.
      Check.Efi = EfiChosen(CheckCommand->get_option("--efi"), Check.EfiFile);
      return tool::RunCheck(Check, std::cout, std::cerr);
    }
    if (ImpactCommand->parsed()) {
      Impact.Efi = EfiChosen(ImpactCommand->get_option("--efi"), Impact.EfiFile);
      return tool::RunDbxImpact(Impact, std::cout, std::cerr);
    }
    if (DbCommand->parsed()) return tool::RunDb(Db, std::cout, std::cerr);
    if (CertCommand->parsed()) return tool::RunCert(Cert, std::cout, std::cerr);
    if (ScenarioCommand->parsed()) {
      Scenario.Efi = EfiChosen(ScenarioEfi, Scenario.EfiFile);
      return tool::RunScenario(Scenario, std::cout, std::cerr);
    }
    if (Boot->parsed()) {
      BootOptions.Efi = EfiChosen(EfiOption, BootOptions.EfiFile);
      tool::BOOT_REPORT Report = tool::RunDefaultBoot(BootOptions);
      if (BootJson) {
        // The common report object is made first and the boot fields are merged into it.
        // ordered_json keeps insertion order, so the common fields are printed before the new
        // ones; a field of the same name would be overwritten.
        nlohmann::ordered_json Json = tool::JsonReport("boot");
        Json.update(tool::BootReportJson(Report));
        std::cout << Json.dump(2) << "\n";
      } else {
        tool::PrintBootReport(Report, std::cout);
      }
    }
  } catch (const std::exception& Error) {
    std::cerr << "imageauth: " << Error.what() << "\n";
    return 2;
  }
  // Only "boot" gets here, since the other commands return their own status; a finished boot
  // report therefore ends with 0 whatever it shows.
  return 0;
}
