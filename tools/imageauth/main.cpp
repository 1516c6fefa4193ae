// imageauth: boots the image-authentication driver in an emulated platform and reports.
// Exit status: 0 done, 2 usage error or a driver image that cannot be started.
#include <CLI/CLI.hpp>
#include <iostream>
#include <stdexcept>

#include "tools/imageauth/BootReport.h"

int main(int argc, char** argv) {
  CLI::App App{"imageauth: the image-authentication driver in an emulated UEFI platform"};
  App.require_subcommand(1);

  bool Json = false;
  CLI::App* Boot = App.add_subcommand(
      "boot", "Start the driver in the built-in default platform and show what it installed and how it answers");
  Boot->add_flag("--json", Json, "Print the report as JSON");
  tool::BOOT_OPTIONS Options;
  CLI::Option* EfiOption =
      Boot->add_option("--efi", Options.EfiFile,
                       "Start a real ImageAuthDxe.efi through the PE loader instead of the linked driver "
                       "(the build's own when no file is named)")
          ->expected(0, 1);

  try {
    App.parse(argc, argv);
  } catch (const CLI::ParseError& Error) {
    int Status = App.exit(Error);
    return Status == 0 ? 0 : 2;
  }

  if (Boot->parsed()) {
    Options.Efi = EfiOption->count() > 0;
    tool::BOOT_REPORT Report;
    try {
      Report = tool::RunDefaultBoot(Options);
    } catch (const std::exception& Error) {
      std::cerr << "imageauth: " << Error.what() << "\n";
      return 2;
    }
    if (Json) {
      std::cout << tool::BootReportJson(Report).dump(2) << "\n";
    } else {
      tool::PrintBootReport(Report, std::cout);
    }
  }
  return 0;
}
