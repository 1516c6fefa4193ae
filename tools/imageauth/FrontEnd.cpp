// The version line, the search for ImageAuthDxe.efi from the program's own location, and the
// messages for command words and options the tool cannot take.
#include "tools/imageauth/FrontEnd.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#ifndef IMAGEAUTH_VERSION
// Used when the build defines no IMAGEAUTH_VERSION of its own, so the version line still has text.
#define IMAGEAUTH_VERSION "unknown"
#endif

namespace tool {

namespace {

// The folder this program was started from, through the kernel's link to it.
std::filesystem::path ProgramFolder() {
  // The error-code form keeps read_symlink from throwing. On failure the path is empty, and
  // EfiCandidates then leaves out the places that depend on the program's folder.
  std::error_code Error;
  const std::filesystem::path Self = std::filesystem::read_symlink("/proc/self/exe", Error);
  return Error ? std::filesystem::path() : Self.parent_path();
}

// Edits (insert, delete, replace, swap two neighbours) from A to B.
size_t Distance(const std::string& A, const std::string& B) {
  std::vector<std::vector<size_t>> D(A.size() + 1, std::vector<size_t>(B.size() + 1));
  for (size_t I = 0; I <= A.size(); I++) D[I][0] = I;
  for (size_t J = 0; J <= B.size(); J++) D[0][J] = J;
  for (size_t I = 1; I <= A.size(); I++) {
    for (size_t J = 1; J <= B.size(); J++) {
      const size_t Cost = A[I - 1] == B[J - 1] ? 0 : 1;
      D[I][J] = std::min({D[I - 1][J] + 1, D[I][J - 1] + 1, D[I - 1][J - 1] + Cost});
      // Two neighbours in the wrong order cost one edit: "chekc" to "check" is 1 here, where
      // replacing both letters would make it 2.
      if (I > 1 && J > 1 && A[I - 1] == B[J - 2] && A[I - 2] == B[J - 1])
        D[I][J] = std::min(D[I][J], D[I - 2][J - 2] + 1);
    }
  }
  return D[A.size()][B.size()];
}

std::vector<std::string> CommandNames(const CLI::App& App) {
  std::vector<std::string> Names;
  // An empty filter gives the App's whole list of subcommands. The call without an argument, as in
  // UsageErrorLine, gives just those the parser met.
  for (const CLI::App* Command : App.get_subcommands({})) Names.push_back(Command->get_name());
  return Names;
}

std::string Joined(const std::vector<std::string>& Names) {
  std::string Text;
  for (const std::string& Name : Names) Text += (Text.empty() ? "" : ", ") + Name;
  return Text;
}

}  // namespace

std::vector<std::string> EfiCandidates() {
  std::vector<std::string> Candidates;
  const char* Override = std::getenv("IMAGEAUTH_EFI");
  // A variable set to empty text counts as not set, here and in DefaultEfiPath.
  if (Override != nullptr && Override[0] != '\0') Candidates.emplace_back(Override);
  const std::filesystem::path Folder = ProgramFolder();
  if (!Folder.empty()) {
    Candidates.push_back((Folder / "ImageAuthDxe.efi").string());
    // For a program in /usr/bin this is /usr/lib/imageauth/ImageAuthDxe.efi.
    Candidates.push_back((Folder.parent_path() / "lib" / "imageauth" / "ImageAuthDxe.efi").string());
    Candidates.push_back((Folder.parent_path() / "share" / "imageauth" / "ImageAuthDxe.efi").string());
  }
  return Candidates;
}

std::string DefaultEfiPath() {
  // A file named in the environment is the one meant, found or not.
  const char* Override = std::getenv("IMAGEAUTH_EFI");
  if (Override != nullptr && Override[0] != '\0') return Override;
  const std::vector<std::string> Candidates = EfiCandidates();
  for (const std::string& Candidate : Candidates) {
    // With an error code, a place that cannot be examined counts as not found and the search goes
    // on to the next.
    std::error_code Error;
    if (std::filesystem::is_regular_file(Candidate, Error)) return Candidate;
  }
  throw std::runtime_error("--efi: no ImageAuthDxe.efi found (looked for " + Joined(Candidates) +
                           "); name one with --efi FILE");
}

std::string VersionText() {
  std::string Text = std::string("imageauth ") + IMAGEAUTH_VERSION + "\n";
  // The version must print even when there is no driver file, so the search's message takes the
  // place of the path.
  try {
    Text += "--efi loads " + DefaultEfiPath();
  } catch (const std::runtime_error& Error) {
    Text += Error.what();
  }
  return Text;
}

std::string UnknownCommand(const CLI::App& App, const std::string& Word) {
  const std::vector<std::string> Names = CommandNames(App);
  std::string Nearest;
  size_t Best = SIZE_MAX;
  for (const std::string& Name : Names) {
    const size_t Edits = Distance(Word, Name);
    // The strict comparison keeps the earlier name when two commands are equally near.
    if (Edits < Best) {
      Best = Edits;
      Nearest = Name;
    }
  }
  // A word that shares little with every command gets the list instead of a guess.
  if (!Nearest.empty() && Best <= std::max<size_t>(2, Word.size() / 3)) {
    // The limit grows with the word: 5 letters allow 2 edits, 12 letters allow 4.
    return "unknown command '" + Word + "' (the nearest is '" + Nearest + "')";
  }
  return "unknown command '" + Word + "' (commands: " + Joined(Names) + ")";
}

std::optional<std::string> CommandProblem(const CLI::App& App, int argc, char** argv) {
  const std::vector<std::string> Names = CommandNames(App);
  // Only argv[1] is judged, since each branch of the body returns. Without it the loop does not
  // run and the message for a missing command follows.
  for (int Index = 1; Index < argc; Index++) {
    const std::string Word = argv[Index];
    if (!Word.empty() && Word[0] == '-') return std::nullopt;  // --help, --version, or CLI11's to report
    if (std::find(Names.begin(), Names.end(), Word) != Names.end()) return std::nullopt;
    return UnknownCommand(App, Word);
  }
  return "no command given (commands: " + Joined(Names) + "; imageauth help COMMAND shows one)";
}

std::string UsageErrorLine(const CLI::App& App, const CLI::Error& Error) {
  std::string Command;
  // These are the commands the parser had reached when it failed, and the last one names the
  // message. With none, Command stays empty and the general help is pointed to.
  for (const CLI::App* Sub : App.get_subcommands()) Command = Sub->get_name();
  std::string What = Error.what();
  while (!What.empty() && What.back() == '\n') What.pop_back();
  // Line breaks inside the message become spaces to keep it on one line. Those at its end were
  // removed first, or they would leave trailing spaces.
  std::replace(What.begin(), What.end(), '\n', ' ');
  if (Command.empty()) return "imageauth: " + What + " (imageauth help shows the commands)";
  return "imageauth " + Command + ": " + What + " (imageauth help " + Command + " shows its options)";
}

}  // namespace tool
