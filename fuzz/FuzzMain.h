// The plain main() of a fuzz target built without libFuzzer (IMAGEAUTH_FUZZ_STANDALONE): every
// file named on the command line, or found under a named folder, goes once to
// LLVMFuzzerTestOneInput as an exact-size heap copy, as libFuzzer would pass it, in a child
// process of its own, so every input meets the linked driver's module state as a fresh image
// has it. Exits 1 when no input was found (a missing seed folder fails the test) or when any
// input failed; the failing files are named.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

int main(int Argc, char** Argv) {
  size_t Inputs = 0, Failed = 0;
  auto Run = [&Inputs, &Failed](const std::filesystem::path& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    std::cout.flush();
    const pid_t Child = fork();
    if (Child == 0) {
      std::unique_ptr<uint8_t[]> Copy(new uint8_t[Bytes.size() == 0 ? 1 : Bytes.size()]);
      if (!Bytes.empty()) std::memcpy(Copy.get(), Bytes.data(), Bytes.size());
      LLVMFuzzerTestOneInput(Copy.get(), Bytes.size());
      std::cout.flush();
      _exit(0);
    }
    int Status = 0;
    if (Child < 0 || waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
      std::cerr << "input failed: " << Path.string() << "\n";
      Failed++;
    }
    Inputs++;
  };
  for (int I = 1; I < Argc; I++) {
    std::filesystem::path Path(Argv[I]);
    if (std::filesystem::is_directory(Path)) {
      for (const auto& Entry : std::filesystem::recursive_directory_iterator(Path))
        if (Entry.is_regular_file()) Run(Entry.path());
    } else if (std::filesystem::exists(Path)) {
      Run(Path);
    }
  }
  std::cout << std::filesystem::path(Argv[0]).filename().string() << ": ran " << Inputs << " inputs, " << Failed
            << " failed\n";
  return Inputs != 0 && Failed == 0 ? 0 : 1;
}
