// Implementation notes:
// - The .efi is mapped into fresh anonymous memory at an address the kernel picks (never the
//   preferred base), its headers and sections copied, its DIR64 relocations applied with
//   memcpy (slots may be unaligned), and its pages then given the protection each section asks
//   for: code read+execute, writable data read+write, the rest read-only.
// - Relocation blocks are walked inside the mapped copy and bounded by the relocation
//   directory; an entry whose 8-byte slot is not wholly inside the image refuses the file.
// - The entry point is called through an EFIAPI pointer from ordinary host code, which keeps
//   the stack 16-byte aligned as the Microsoft x64 convention requires.
// - Nothing that runs inside the .efi may be left by a C++ exception: it has no unwind tables.
#include "host/loader/DriverImage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "host/loader/LinkedDriver.h"

namespace host {

namespace {

// Whether a linked driver has been started in this process.
bool gLinkedStarted = false;

class LinkedDriver final : public DriverImage {
 public:
  LinkedDriver() : DriverImage(DriverKind::Linked, nullptr, 0, linked::EntryPoint()) {}

 protected:
  void BeforeStart() override {
    if (gLinkedStarted) {
      throw std::logic_error(
          "the host-linked driver was already started in this process: its module state is not fresh; "
          "run each boot in its own process (CTest does) or use the .efi");
    }
    gLinkedStarted = true;
  }
};

class Mapping {
 public:
  explicit Mapping(size_t Size) : size_(RoundToPages(Size)) {
    void* Memory = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Memory == MAP_FAILED) {
      throw std::runtime_error("cannot map " + std::to_string(size_) + " bytes for the image: " + strerror(errno));
    }
    base_ = static_cast<uint8_t*>(Memory);
  }
  ~Mapping() {
    if (base_ != nullptr) {
      munmap(base_, size_);
    }
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  uint8_t* Base() const { return base_; }
  size_t Size() const { return size_; }

  static size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
  static size_t RoundToPages(size_t Size) { return (Size + PageSize() - 1) / PageSize() * PageSize(); }

 private:
  uint8_t* base_ = nullptr;
  size_t size_;
};

void ApplyRelocations(uint8_t* Base, const PeLayout& Layout) {
  const uint64_t Delta = reinterpret_cast<uint64_t>(Base) - Layout.ImageBase;
  uint64_t Offset = Layout.Relocations.VirtualAddress;
  const uint64_t End = Offset + Layout.Relocations.Size;
  while (Offset < End) {
    if (End - Offset < sizeof(EFI_IMAGE_BASE_RELOCATION)) {
      throw ImageRefused("relocation block header at RVA " + HexText(Offset) +
                         " is cut off by the end of the directory");
    }
    EFI_IMAGE_BASE_RELOCATION Block;
    std::memcpy(&Block, Base + Offset, sizeof(Block));
    if (Block.SizeOfBlock < sizeof(Block) || Block.SizeOfBlock > End - Offset) {
      throw ImageRefused("relocation block at RVA " + HexText(Offset) + " claims " + std::to_string(Block.SizeOfBlock) +
                         " bytes: outside the relocation directory");
    }
    const uint64_t Entries = (Block.SizeOfBlock - sizeof(Block)) / sizeof(uint16_t);
    for (uint64_t Index = 0; Index < Entries; Index++) {
      uint16_t Entry;
      std::memcpy(&Entry, Base + Offset + sizeof(Block) + Index * sizeof(uint16_t), sizeof(Entry));
      const uint16_t Type = Entry >> 12;
      const uint64_t Rva = uint64_t{Block.VirtualAddress} + (Entry & 0x0FFF);
      if (Type == EFI_IMAGE_REL_BASED_ABSOLUTE) {
        continue;
      }
      if (Type != EFI_IMAGE_REL_BASED_DIR64) {
        throw ImageRefused("unsupported relocation type " + std::to_string(Type) + " at RVA " + HexText(Rva) +
                           ": an x86-64 image uses DIR64 only");
      }
      if (!InsideImage(Rva, sizeof(uint64_t), Layout.SizeOfImage)) {
        throw ImageRefused("relocation outside the image: DIR64 slot at RVA " + HexText(Rva) +
                           " but the image ends at " + HexText(Layout.SizeOfImage));
      }
      uint64_t Value;
      std::memcpy(&Value, Base + Rva, sizeof(Value));
      Value += Delta;
      std::memcpy(Base + Rva, &Value, sizeof(Value));
    }
    Offset += Block.SizeOfBlock;
  }
}

int SectionProtection(uint32_t Characteristics) {
  int Protection = PROT_READ;
  if ((Characteristics & EFI_IMAGE_SCN_MEM_WRITE) != 0) {
    Protection |= PROT_WRITE;
  }
  if ((Characteristics & EFI_IMAGE_SCN_MEM_EXECUTE) != 0) {
    Protection |= PROT_EXEC;
  }
  return Protection;
}

class EfiDriver final : public DriverImage {
 public:
  EfiDriver(std::unique_ptr<Mapping> Map, const PeLayout& Layout)
      : DriverImage(DriverKind::Efi, Map->Base(), Layout.SizeOfImage,
                    reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(Map->Base() + Layout.EntryPoint)),
        map_(std::move(Map)) {}

 private:
  std::unique_ptr<Mapping> map_;
};

void Protect(uint8_t* Address, size_t Length, int Protection) {
  if (Length != 0 && mprotect(Address, Length, Protection) != 0) {
    throw std::runtime_error(std::string("cannot protect the mapped image: ") + strerror(errno));
  }
}

}  // namespace

const char* DriverKindName(DriverKind Kind) { return Kind == DriverKind::Linked ? "linked" : "efi"; }

DriverImage::DriverImage(DriverKind Kind, uint8_t* Base, size_t Size, EFI_IMAGE_ENTRY_POINT Entry)
    : kind_(Kind), base_(Base), size_(Size), entry_(Entry) {}

DriverImage::~DriverImage() = default;

EFI_STATUS DriverImage::Start(Platform& Platform, EFI_HANDLE DeviceHandle, EFI_DEVICE_PATH_PROTOCOL* FilePath) {
  if (started_) {
    throw std::logic_error("this driver image was already started; load a fresh one for the next boot");
  }
  BeforeStart();
  started_ = true;
  Platform::ImageHandleOptions Options;
  Options.FilePath = FilePath;
  Options.ImageBase = base_;
  Options.ImageSize = size_;
  image_handle_ = Platform.CreateImageHandle(DeviceHandle, Options);
  return entry_(image_handle_, Platform.SystemTable());
}

std::unique_ptr<DriverImage> LoadLinkedDriver() {
  if (gLinkedStarted) {
    throw std::logic_error("the host-linked driver was already started in this process: its module state is not fresh");
  }
  return std::make_unique<LinkedDriver>();
}

std::unique_ptr<DriverImage> LoadEfiDriver(const std::vector<uint8_t>& File) {
  const PeLayout Layout = ReadPeLayout(File);
  auto Map = std::make_unique<Mapping>(Layout.SizeOfImage);
  uint8_t* Base = Map->Base();
  std::memcpy(Base, File.data(), Layout.SizeOfHeaders);
  for (const PeSection& Section : Layout.Sections) {
    if (Section.RawSize != 0) {
      std::memcpy(Base + Section.VirtualAddress, File.data() + Section.RawOffset, Section.RawSize);
    }
  }
  ApplyRelocations(Base, Layout);

  // The mapped headers name the base the image now runs at, as a firmware loader leaves them.
  EFI_IMAGE_DOS_HEADER Dos;
  std::memcpy(&Dos, Base, sizeof(Dos));
  const uint64_t ImageBaseField = uint64_t{Dos.e_lfanew} + EFI_IMAGE_NT_OPTIONAL_HEADER_OFFSET +
                                  __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase);
  const uint64_t NewBase = reinterpret_cast<uint64_t>(Base);
  std::memcpy(Base + ImageBaseField, &NewBase, sizeof(NewBase));

  const size_t Page = Mapping::PageSize();
  if (Layout.SectionAlignment % Page == 0) {
    Protect(Base, Map->Size(), PROT_READ);
    for (const PeSection& Section : Layout.Sections) {
      Protect(Base + Section.VirtualAddress, Mapping::RoundToPages(Section.VirtualSize),
              SectionProtection(Section.Characteristics));
    }
  } else {
    // Sections share pages: one protection has to serve them all.
    Protect(Base, Map->Size(), PROT_READ | PROT_WRITE | PROT_EXEC);
  }
  return std::make_unique<EfiDriver>(std::move(Map), Layout);
}

std::vector<uint8_t> ReadFileBytes(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    throw std::runtime_error("cannot read " + Path);
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

std::unique_ptr<DriverImage> LoadEfiDriverFile(const std::string& Path) { return LoadEfiDriver(ReadFileBytes(Path)); }

// The build folder comes from cmake/Firmware.cmake; IMAGEAUTH_BUILD_DIR in the environment
// points a program at another one.
#ifndef IMAGEAUTH_BUILD_DIR
#define IMAGEAUTH_BUILD_DIR "."
#endif

std::string BuiltFilePath(const std::string& Relative) {
  const char* Override = std::getenv("IMAGEAUTH_BUILD_DIR");
  const std::string Folder = Override != nullptr && Override[0] != '\0' ? Override : IMAGEAUTH_BUILD_DIR;
  return Folder + "/" + Relative;
}

std::string BuiltDriverPath() {
  const char* Override = std::getenv("IMAGEAUTH_EFI");
  if (Override != nullptr && Override[0] != '\0') {
    return Override;
  }
  return BuiltFilePath("bin/ImageAuthDxe.efi");
}

std::unique_ptr<DriverImage> LoadDriver(DriverKind Kind) {
  return Kind == DriverKind::Linked ? LoadLinkedDriver() : LoadEfiDriverFile(BuiltDriverPath());
}

}  // namespace host
