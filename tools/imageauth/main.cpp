// imageauth: boots the image-authentication driver in an emulated platform and reports.
// Exit status: 0 done, 2 usage error.
#include <CLI/CLI.hpp>
#include <iostream>

#include "tools/imageauth/BootReport.h"

int main(int argc, char** argv) {
  CLI::App App{"imageauth: the image-authentication driver in an emulated UEFI platform"};
  App.require_subcommand(1);

  bool Json = false;
  CLI::App* Boot = App.add_subcommand(
      "boot", "Start the driver in the built-in default platform and show what it installed and how it answers");
  Boot->add_flag("--json", Json, "Print the report as JSON");

  try {
    App.parse(argc, argv);
  } catch (const CLI::ParseError& Error) {
    int Status = App.exit(Error);
    return Status == 0 ? 0 : 2;
  }

  if (Boot->parsed()) {
    tool::BOOT_REPORT Report = tool::RunDefaultBoot();
    if (Json) {
      std::cout << tool::BootReportJson(Report).dump(2) << "\n";
    } else {
      tool::PrintBootReport(Report, std::cout);
    }
  }
  return 0;
}
