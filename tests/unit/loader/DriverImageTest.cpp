// The PE loader: what it refuses (each a real image plus one named change), and how it maps,
// relocates and starts the images it accepts.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "PeImage.h"
#include "Protocol/LoadedImage.h"
#include "host/dxe/Platform.h"
#include "host/loader/DriverImage.h"
#include "host/loader/PeFile.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Where the fields of the real ImageAuthDxe.efi lie in its file.
struct FileMap {
  explicit FileMap(const Bytes& File) : Layout(host::ReadPeLayout(File)) {
    EFI_IMAGE_DOS_HEADER Dos;
    std::memcpy(&Dos, File.data(), sizeof(Dos));
    Nt = Dos.e_lfanew;
    FileHeader = Nt + EFI_IMAGE_NT_FILE_HEADER_OFFSET;
    Optional = Nt + EFI_IMAGE_NT_OPTIONAL_HEADER_OFFSET;
    uint16_t OptionalSize;
    std::memcpy(&OptionalSize, File.data() + FileHeader + 16, 2);
    SectionTable = Optional + OptionalSize;
  }
  size_t OptionalField(size_t Offset) const { return Optional + Offset; }
  size_t Directory(uint32_t Index) const {
    return Optional + __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) +
           Index * sizeof(EFI_IMAGE_DATA_DIRECTORY);
  }
  size_t FileOffsetOf(uint32_t Rva) const {
    for (const auto& Section : Layout.Sections) {
      if (Rva >= Section.VirtualAddress && Rva - Section.VirtualAddress < Section.RawSize) {
        return Section.RawOffset + (Rva - Section.VirtualAddress);
      }
    }
    throw std::logic_error("RVA not backed by the file");
  }
  size_t SectionHeader(const std::string& Name) const {
    for (size_t Index = 0; Index < Layout.Sections.size(); Index++) {
      if (Layout.Sections[Index].Name == Name) return SectionTable + Index * sizeof(EFI_IMAGE_SECTION_HEADER);
    }
    throw std::logic_error("no section " + Name);
  }
  host::PeLayout Layout;
  size_t Nt, FileHeader, Optional, SectionTable;
};

template <typename T>
void Put(Bytes& File, size_t Offset, T Value) {
  std::memcpy(File.data() + Offset, &Value, sizeof(T));
}

const Bytes& RealImage() {
  static const Bytes File = host::ReadFileBytes(host::BuiltDriverPath());
  return File;
}

struct RefusalRow {
  const char* Name;
  std::function<Bytes()> Make;
  const char* Expected;  // part of the refusal message
};

Bytes Mutated(const std::function<void(Bytes&, const FileMap&)>& Change) {
  Bytes File = RealImage();
  FileMap Map(File);
  Change(File, Map);
  return File;
}

std::vector<RefusalRow> RefusalRows() {
  return {
      {"truncated inside the headers", [] { return Bytes(RealImage().begin(), RealImage().begin() + 200); },
       "truncated: the file (200 bytes) ends inside the optional header"},
      {"truncated inside the last section", [] { return Bytes(RealImage().begin(), RealImage().end() - 16); },
       "truncated: the raw data of section"},
      {"shorter than a DOS header", [] { return Bytes(RealImage().begin(), RealImage().begin() + 10); },
       "shorter than a DOS header"},
      {"no MZ", [] { return Mutated([](Bytes& F, const FileMap&) { F[0] = 'X'; }); }, "no MZ signature"},
      {"PE header offset past the end",
       [] { return Mutated([](Bytes& F, const FileMap&) { Put<uint32_t>(F, 0x3C, 0x7FFFFFF0); }); },
       "ends inside the PE signature"},
      {"PE signature damaged", [] { return Mutated([](Bytes& F, const FileMap& M) { F[M.Nt + 1] = 'X'; }); },
       "no PE signature"},
      // A real IA-32 boot-service driver built by clang and lld-link.
      {"32-bit image", [] { return host::ReadFileBytes(host::BuiltFilePath("fixtures/loader/TinyDriverIa32.efi")); },
       "not a PE32+ image: optional header magic 0x10B (PE32, a 32-bit image)"},
      {"machine ARM64",
       [] { return Mutated([](Bytes& F, const FileMap& M) { Put<uint16_t>(F, M.FileHeader, 0xAA64); }); },
       "wrong machine 0xAA64"},
      {"EFI application",
       [] {
         return Mutated([](Bytes& F, const FileMap& M) {
           Put<uint16_t>(F, M.OptionalField(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem)), 10);
         });
       },
       "not a boot-service driver: subsystem 10 is an EFI application"},
      {"runtime driver",
       [] {
         return Mutated([](Bytes& F, const FileMap& M) {
           Put<uint16_t>(F, M.OptionalField(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem)), 12);
         });
       },
       "subsystem 12 is an EFI runtime driver"},
      {"entry point in data",
       [] {
         return Mutated([](Bytes& F, const FileMap& M) {
           Put<uint32_t>(F, M.OptionalField(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint)),
                         M.Layout.SizeOfImage - 4);
         });
       },
       "is not inside an executable section"},
      {"writable code",
       [] {
         return Mutated([](Bytes& F, const FileMap& M) {
           size_t At = M.SectionHeader(".text") + __builtin_offsetof(EFI_IMAGE_SECTION_HEADER, Characteristics);
           uint32_t Flags;
           std::memcpy(&Flags, F.data() + At, 4);
           Put<uint32_t>(F, At, Flags | EFI_IMAGE_SCN_MEM_WRITE);
         });
       },
       "section .text is both writable and executable"},
      {"section beyond SizeOfImage",
       [] {
         return Mutated([](Bytes& F, const FileMap& M) {
           Put<uint32_t>(F, M.OptionalField(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage)),
                         M.Layout.Sections.back().VirtualAddress);
         });
       },
       "lies outside the image"},
      {"headers shorter than the section table",
       [] {
         return Mutated([](Bytes& F, const FileMap& M) {
           Put<uint32_t>(F, M.OptionalField(__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeaders)), 0x80);
         });
       },
       "does not cover the headers and section table"},
      {"import directory",
       [] {
         return Mutated([](Bytes& F, const FileMap& M) {
           Put(F, M.Directory(EFI_IMAGE_DIRECTORY_ENTRY_IMPORT), EFI_IMAGE_DATA_DIRECTORY{0x1000, 40});
         });
       },
       "has an import directory (40 bytes)"},
      {"relocations stripped",
       [] {
         return Mutated([](Bytes& F, const FileMap& M) {
           Put(F, M.Directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC), EFI_IMAGE_DATA_DIRECTORY{0, 0});
         });
       },
       "has no base relocations"},
      {"relocation directory past the image",
       [] {
         return Mutated([](Bytes& F, const FileMap& M) {
           Put(F, M.Directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC),
               EFI_IMAGE_DATA_DIRECTORY{M.Layout.SizeOfImage - 4, 16});
         });
       },
       "relocation directory at RVA"},
      {"relocation entry past SizeOfImage",
       [] {
         return Mutated([](Bytes& F, const FileMap& M) {
           // The first block now names the page at the image's end: its entries point outside.
           Put<uint32_t>(F, M.FileOffsetOf(M.Layout.Relocations.VirtualAddress), M.Layout.SizeOfImage);
         });
       },
       "relocation outside the image: DIR64 slot at RVA"},
      {"relocation block longer than the directory",
       [] {
         return Mutated([](Bytes& F, const FileMap& M) {
           Put<uint32_t>(F, M.FileOffsetOf(M.Layout.Relocations.VirtualAddress) + 4, M.Layout.Relocations.Size + 8);
         });
       },
       "outside the relocation directory"},
      {"relocation of an unknown type",
       [] {
         return Mutated([](Bytes& F, const FileMap& M) {
           size_t Entry = M.FileOffsetOf(M.Layout.Relocations.VirtualAddress) + 8;
           uint16_t Value;
           std::memcpy(&Value, F.data() + Entry, 2);
           Put<uint16_t>(F, Entry, static_cast<uint16_t>((Value & 0x0FFF) | (EFI_IMAGE_REL_BASED_HIGHLOW << 12)));
         });
       },
       "unsupported relocation type 3"},
  };
}

TEST(Loader, RefusesEachMalformedImageWithItsOwnMessage) {
  std::set<std::string> Messages;
  const auto Rows = RefusalRows();
  for (const RefusalRow& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    const Bytes File = Row.Make();
    try {
      auto Image = host::LoadEfiDriver(File);
      ADD_FAILURE() << "accepted";
    } catch (const host::ImageRefused& Refusal) {
      EXPECT_NE(std::string(Refusal.what()).find(Row.Expected), std::string::npos) << Refusal.what();
      Messages.insert(Refusal.what());
    }
  }
  EXPECT_EQ(Messages.size(), Rows.size()) << "every refusal says what is wrong in its own words";
}

TEST(Loader, RefusesAFileThatCannotBeRead) {
  EXPECT_THROW(host::LoadEfiDriverFile("/nonexistent/ImageAuthDxe.efi"), std::runtime_error);
}

// The RVAs of the DIR64 slots, read from the file's relocation blocks without the loader.
std::vector<uint32_t> Dir64Slots(const Bytes& File, const FileMap& Map) {
  std::vector<uint32_t> Slots;
  size_t At = Map.FileOffsetOf(Map.Layout.Relocations.VirtualAddress);
  const size_t End = At + Map.Layout.Relocations.Size;
  while (At < End) {
    EFI_IMAGE_BASE_RELOCATION Block;
    std::memcpy(&Block, File.data() + At, sizeof(Block));
    if (Block.SizeOfBlock < sizeof(Block)) throw std::logic_error("bad relocation block in the built image");
    for (size_t Entry = At + sizeof(Block); Entry < At + Block.SizeOfBlock; Entry += 2) {
      uint16_t Value;
      std::memcpy(&Value, File.data() + Entry, 2);
      if ((Value >> 12) == EFI_IMAGE_REL_BASED_DIR64) Slots.push_back(Block.VirtualAddress + (Value & 0x0FFF));
    }
    At += Block.SizeOfBlock;
  }
  return Slots;
}

TEST(Loader, MapsAwayFromThePreferredBaseAndRelocatesEverySlot) {
  const Bytes& File = RealImage();
  FileMap Map(File);
  auto Image = host::LoadEfiDriver(File);
  const uint64_t Delta = reinterpret_cast<uint64_t>(Image->Base()) - Map.Layout.ImageBase;
  ASSERT_NE(Delta, 0u);
  EXPECT_EQ(Image->Size(), Map.Layout.SizeOfImage);
  const auto Slots = Dir64Slots(File, Map);
  ASSERT_FALSE(Slots.empty());
  for (uint32_t Rva : Slots) {
    uint64_t Original, Mapped;
    std::memcpy(&Original, File.data() + Map.FileOffsetOf(Rva), 8);
    std::memcpy(&Mapped, Image->Base() + Rva, 8);
    EXPECT_EQ(Mapped, Original + Delta) << "slot at RVA 0x" << std::hex << Rva;
  }
}

// The protection of the page at Address, as the kernel reports it ("r-xp", "rw-p", ...).
std::string PageProtection(const void* Address) {
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  const auto Target = reinterpret_cast<uintptr_t>(Address);
  while (std::getline(Maps, Line)) {
    std::istringstream Fields(Line);
    std::string Range, Permissions;
    Fields >> Range >> Permissions;
    const auto Dash = Range.find('-');
    const uintptr_t Low = std::stoull(Range.substr(0, Dash), nullptr, 16);
    const uintptr_t High = std::stoull(Range.substr(Dash + 1), nullptr, 16);
    if (Target >= Low && Target < High) return Permissions;
  }
  return "unmapped";
}

TEST(Loader, GivesEachSectionItsOwnProtection) {
  FileMap Map(RealImage());
  auto Image = host::LoadEfiDriver(RealImage());
  EXPECT_EQ(PageProtection(Image->Base()), "r--p") << "headers";
  for (const auto& Section : Map.Layout.Sections) {
    const bool Write = (Section.Characteristics & EFI_IMAGE_SCN_MEM_WRITE) != 0;
    const bool Execute = (Section.Characteristics & EFI_IMAGE_SCN_MEM_EXECUTE) != 0;
    const std::string Expected = std::string("r") + (Write ? "w" : "-") + (Execute ? "x" : "-") + "p";
    EXPECT_EQ(PageProtection(Image->Base() + Section.VirtualAddress), Expected) << Section.Name;
  }
}

TEST(Loader, EveryLoadIsAFreshCopy) {
  FileMap Map(RealImage());
  const host::PeSection* Data = nullptr;
  for (const auto& Section : Map.Layout.Sections) {
    if (Section.Name == ".data") Data = &Section;
  }
  ASSERT_NE(Data, nullptr);
  // The section's bytes with the relocation delta taken out again, so two bases compare equal.
  const auto Slots = Dir64Slots(RealImage(), Map);
  auto Snapshot = [&](const host::DriverImage& Image) {
    Bytes Copy(Image.Base() + Data->VirtualAddress, Image.Base() + Data->VirtualAddress + Data->VirtualSize);
    const uint64_t Delta = reinterpret_cast<uint64_t>(Image.Base()) - Map.Layout.ImageBase;
    for (uint32_t Rva : Slots) {
      if (Rva < Data->VirtualAddress || Rva - Data->VirtualAddress + 8 > Copy.size()) continue;
      uint64_t Value;
      std::memcpy(&Value, Copy.data() + (Rva - Data->VirtualAddress), 8);
      Put<uint64_t>(Copy, Rva - Data->VirtualAddress, Value - Delta);
    }
    return Copy;
  };

  auto First = host::LoadEfiDriver(RealImage());
  const Bytes Pristine = Snapshot(*First);
  {
    host::Platform Platform;
    ASSERT_EQ(First->Start(Platform), EFI_SUCCESS);
  }
  EXPECT_NE(Snapshot(*First), Pristine) << "start-up records its tables in module state";

  auto Second = host::LoadEfiDriver(RealImage());
  EXPECT_NE(Second->Base(), First->Base());
  EXPECT_EQ(Snapshot(*Second), Pristine) << "the next boot's image carries none of the last one's state";
  host::Platform Platform;
  EXPECT_EQ(Second->Start(Platform), EFI_SUCCESS);
}

TEST(Loader, StartsAnImageOnlyOnce) {
  auto Image = host::LoadEfiDriver(RealImage());
  host::Platform Platform;
  ASSERT_EQ(Image->Start(Platform), EFI_SUCCESS);
  EXPECT_THROW(Image->Start(Platform), std::logic_error);
}

TEST(Loader, StartsTheLinkedDriverOncePerProcess) {
  auto Linked = host::LoadDriver(host::DriverKind::Linked);
  EXPECT_EQ(Linked->Kind(), host::DriverKind::Linked);
  host::Platform Platform;
  ASSERT_EQ(Linked->Start(Platform), EFI_SUCCESS);
  EXPECT_THROW(host::LoadDriver(host::DriverKind::Linked), std::logic_error);
}

TEST(Loader, ImageHandleCarriesALoadedImageOfTheMappingAndTheVolume) {
  auto Image = host::LoadDriver(host::DriverKind::Efi);
  host::Platform Platform;
  const uint8_t VolumePath[] = {0x7F, 0xFF, 0x04, 0x00};
  EFI_HANDLE Volume = Platform.CreateDeviceHandle(VolumePath);
  ASSERT_EQ(Image->Start(Platform, Volume), EFI_SUCCESS);
  ASSERT_TRUE(Platform.IsLiveHandle(Image->ImageHandle()));
  auto* Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(
      Platform.FindProtocol(Image->ImageHandle(), EFI_LOADED_IMAGE_PROTOCOL_GUID));
  ASSERT_NE(Loaded, nullptr);
  EXPECT_EQ(Loaded->DeviceHandle, Volume);
  EXPECT_EQ(Loaded->SystemTable, Platform.SystemTable());
  EXPECT_EQ(Loaded->ImageBase, Image->Base());
  EXPECT_EQ(Loaded->ImageSize, FileMap(RealImage()).Layout.SizeOfImage);
  EXPECT_EQ(Loaded->ImageCodeType, EfiBootServicesCode);
}

}  // namespace

namespace {

// The firmware-only memcpy, memmove, memset and memcmp, run where they run for real: inside a
// loaded x86-64 image. The image's entry point reports the first failed check.
TEST(FirmwareRuntime, MemoryRoutinesBehaveOnTheTarget) {
  auto Image = host::LoadEfiDriverFile(host::BuiltFilePath("fixtures/loader/RuntimeCheck.efi"));
  host::Platform Platform;
  const EFI_STATUS Status = Image->Start(Platform);
  EXPECT_EQ(Status, EFI_SUCCESS) << "check " << (Status & ~EFI_ERROR_BIT) << " failed";
}

}  // namespace
