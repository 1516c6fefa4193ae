// The input reader's memory for large files: the span of a mapping it keeps holds the file's
// bytes in whole 2 MiB pages from a 2 MiB boundary, inside the mapping; a file read through it
// comes back byte for byte.
#include "tools/inputs/DatabaseInput.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using tool::HUGE_PAGE_SIZE;

TEST(HugePageSpan, HoldsTheBytesInWholeAlignedPagesInsideTheMapping) {
  const uintptr_t Base = uintptr_t{0x7f0000000000};
  const uintptr_t Mappings[] = {Base, Base + 4096, Base + HUGE_PAGE_SIZE - 4096, Base + HUGE_PAGE_SIZE + 8192};
  const size_t Sizes[] = {
      HUGE_PAGE_SIZE, HUGE_PAGE_SIZE + 1, 2 * HUGE_PAGE_SIZE - 1, 2 * HUGE_PAGE_SIZE, 8263616 /* Debian's kernel */,
      0xFFFFFFFFu};
  for (uintptr_t Mapped : Mappings) {
    for (size_t Size : Sizes) {
      const tool::HUGE_PAGE_SPAN Span = tool::HugePageSpan(Mapped, Size);
      const size_t Length = tool::HugePageMappingLength(Size);
      SCOPED_TRACE(std::to_string(Mapped - Base) + " into the mapping, " + std::to_string(Size) + " bytes");
      EXPECT_EQ(Span.Start % HUGE_PAGE_SIZE, 0u);
      EXPECT_EQ(Span.Length % HUGE_PAGE_SIZE, 0u);
      EXPECT_GE(Span.Start, Mapped);
      EXPECT_LT(Span.Start - Mapped, HUGE_PAGE_SIZE) << "the first boundary";
      EXPECT_GE(Span.Length, Size);
      EXPECT_LT(Span.Length - Size, HUGE_PAGE_SIZE) << "no page more than the bytes need";
      EXPECT_LE(Span.Start + Span.Length, Mapped + Length) << "inside the mapping";
    }
  }
}

// A file of Size pseudo-random bytes in the test's scratch folder.
std::vector<uint8_t> WriteFile(const std::string& Path, size_t Size) {
  std::vector<uint8_t> Bytes(Size);
  std::mt19937 Random(static_cast<unsigned>(Size));
  for (uint8_t& Byte : Bytes) Byte = static_cast<uint8_t>(Random());
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(Bytes.data()), Bytes.size());
  return Bytes;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool HEAP_ONLY = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool HEAP_ONLY = true;
#else
constexpr bool HEAP_ONLY = false;
#endif
#else
constexpr bool HEAP_ONLY = false;
#endif

TEST(ReadInputFile, LargeAndSmallFilesComeBackByteForByte) {
  const std::string Folder = std::filesystem::temp_directory_path() / ("imageauth-inputs-" + std::to_string(getpid()));
  std::filesystem::create_directories(Folder);
  for (size_t Size :
       {size_t{1} << 20, HUGE_PAGE_SIZE - 1, HUGE_PAGE_SIZE, HUGE_PAGE_SIZE + 1, 3 * HUGE_PAGE_SIZE + 123}) {
    const std::string Path = Folder + "/" + std::to_string(Size) + ".bin";
    const std::vector<uint8_t> Bytes = WriteFile(Path, Size);
    const tool::INPUT_BYTES Read = tool::ReadInputFile(Path);
    ASSERT_EQ(Read.size(), Size);
    EXPECT_TRUE(std::equal(Read.begin(), Read.end(), Bytes.begin())) << Size;
    if (!HEAP_ONLY && Size >= HUGE_PAGE_SIZE) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(Read.data()) % HUGE_PAGE_SIZE, 0u)
          << Size << " bytes: in whole 2 MiB pages";
    }
  }
  std::filesystem::remove_all(Folder);
}

}  // namespace
