// What the tool says before any command runs: its version, where it finds ImageAuthDxe.efi,
// and the one-line messages for a command word or an option it cannot take.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
class Error;
}  // namespace CLI

namespace tool {

// Where --efi without a file looks, in order: $IMAGEAUTH_EFI (taken as it is), then beside the program (the
// build folder's bin/), then ../lib/imageauth and ../share/imageauth from the program's folder
// (an installed tree). Paths are found from the program's own location, never the build's.
std::vector<std::string> EfiCandidates();
// The first candidate that exists; throws std::runtime_error naming the places looked at.
std::string DefaultEfiPath();

// "imageauth VERSION" and the line saying which ImageAuthDxe.efi --efi loads.
std::string VersionText();

// A problem with the command word of argv (missing, or not a command of App), said in one line.
std::optional<std::string> CommandProblem(const CLI::App& App, int argc, char** argv);
// "unknown command 'chekc' (the nearest is 'check')".
std::string UnknownCommand(const CLI::App& App, const std::string& Word);
// A parse error of App or one of its commands, in one line with the command it belongs to.
std::string UsageErrorLine(const CLI::App& App, const CLI::Error& Error);

}  // namespace tool
