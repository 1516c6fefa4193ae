// The plain main() of a fuzz target built without libFuzzer (IMAGEAUTH_FUZZ_STANDALONE): every
// file named on the command line, or found under a named folder, goes once to
// LLVMFuzzerTestOneInput as an exact-size heap copy, as libFuzzer would pass it. Exits 1 when no
// input was found, so a missing seed folder fails the test.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

int main(int Argc, char** Argv) {
  size_t Inputs = 0;
  auto Run = [&Inputs](const std::filesystem::path& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    std::unique_ptr<uint8_t[]> Copy(new uint8_t[Bytes.size() == 0 ? 1 : Bytes.size()]);
    if (!Bytes.empty()) std::memcpy(Copy.get(), Bytes.data(), Bytes.size());
    LLVMFuzzerTestOneInput(Copy.get(), Bytes.size());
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
  std::cout << std::filesystem::path(Argv[0]).filename().string() << ": ran " << Inputs << " inputs\n";
  return Inputs != 0 ? 0 : 1;
}
