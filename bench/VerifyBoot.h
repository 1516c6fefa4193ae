// One boot for the verification benchmarks: the real ImageAuthDxe.efi mapped afresh and started
// on an emulated platform with "SecureBoot" on, the given databases, the OpenSSL crypto service
// (no recorder: nothing a firmware crypto driver would not do), End-of-DXE, SMM lock and the
// trigger, so every request goes through FileAuthentication and the Secure Boot handler.
// The signed images come from images/make-bench-images.sh, run into the build tree on first use.
// Failure: a missing tool, image or driver file throws std::runtime_error.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Guids.h"
#include "ImageAuthentication.h"
#include "Protocol/Security.h"
#include "host/crypto/OpenSslCryptoService.h"
#include "host/dxe/DevicePathBuilder.h"
#include "host/dxe/Platform.h"
#include "host/loader/DriverImage.h"
#include "host/loader/PeFile.h"
#include "host/services/EmulatedSecureBootTrigger.h"
#include "host/services/EmulatedSmmReadyToLock.h"

namespace bench {

using Bytes = std::vector<uint8_t>;

// The folder make-bench-images.sh fills; made on first use.
inline std::string BenchImages() {
  const std::string Dir = IMAGEAUTH_BENCH_IMAGES_DIR;
  if (std::filesystem::exists(Dir + "/sizes.txt")) return Dir;
  const pid_t Child = fork();
  if (Child == 0) {
    execlp("bash", "bash", IMAGEAUTH_BENCH_IMAGES_SCRIPT, IMAGEAUTH_BENCH_IMAGES_DIR, IMAGEAUTH_BENCH_CLANG,
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int Status = 0;
  if (Child < 0 || waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
    throw std::runtime_error("make-bench-images.sh failed");
  }
  return Dir;
}
inline Bytes BenchFile(const std::string& Name) { return host::ReadFileBytes(BenchImages() + "/" + Name); }

// The SignedData of the first certificate-table entry of a signed PE32+ image.
inline Bytes FirstSignature(const Bytes& Image) {
  const auto Layout = host::FindPeHeaders(Image);
  if (!Layout) throw std::runtime_error("image cut short");
  const auto Table = host::ReadCertificateTable(Image, *Layout);
  if (Table.Entries.empty()) throw std::runtime_error("no certificate table entry");
  const auto Content = Table.Entries[0].Content(Image);
  return Bytes(Content.begin(), Content.end());
}

// Appends one EFI_SIGNATURE_LIST of Type whose entries are {Owner, Data[i]} (all one size).
inline void AppendList(Bytes& Database, const EFI_GUID& Type, const std::vector<Bytes>& Data) {
  const EFI_GUID Owner = {0x5AB3C0DE, 0x1A6E, 0x4A57, {0x8B, 0x1E, 0x5E, 0xCB, 0x00, 0x70, 0xBE, 0x01}};
  const uint32_t EntrySize = static_cast<uint32_t>(sizeof(EFI_GUID) + Data.at(0).size());
  EFI_SIGNATURE_LIST Header{Type, static_cast<uint32_t>(sizeof(EFI_SIGNATURE_LIST) + Data.size() * EntrySize), 0,
                            EntrySize};
  const auto* H = reinterpret_cast<const uint8_t*>(&Header);
  Database.insert(Database.end(), H, H + sizeof(Header));
  for (const Bytes& Entry : Data) {
    const auto* O = reinterpret_cast<const uint8_t*>(&Owner);
    Database.insert(Database.end(), O, O + sizeof(Owner));
    Database.insert(Database.end(), Entry.begin(), Entry.end());
  }
}

// Pool use seen through the boot services table: bytes live per memory type and their peak
// since the last Reset. Unknown buffers (allocated before tracking) are ignored when freed.
struct POOL_TRACKER {
  EFI_ALLOCATE_POOL Allocate = nullptr;
  EFI_FREE_POOL Free = nullptr;
  bool On = false;
  std::map<void*, std::pair<EFI_MEMORY_TYPE, size_t>> Live;
  std::map<EFI_MEMORY_TYPE, size_t> Bytes, Peak;
  void Reset() {
    Live.clear();
    Bytes.clear();
    Peak.clear();
  }
};
inline POOL_TRACKER gPoolTracker;

class VerifyBoot {
 public:
  struct DATABASES {
    Bytes Db, Dbx;  // empty: the variable is absent
  };
  explicit VerifyBoot(const DATABASES& Databases) {
    static const Bytes Driver = host::ReadFileBytes(host::BuiltDriverPath());
    platform_ = std::make_unique<host::Platform>();
    host::Platform& P = *platform_;
    const uint32_t BsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    const uint32_t Database = BsRt | EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
    P.SetVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, BsRt, {1});
    if (!Databases.Db.empty()) P.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, Database, Databases.Db);
    if (!Databases.Dbx.empty()) P.SetVariable(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, Database, Databases.Dbx);
    crypto_ = host::InstallCryptoService(P);
    // Pool calls pass through the tracker; it only counts while switched on.
    EFI_BOOT_SERVICES* Bs = P.BootServices();
    gPoolTracker.Allocate = Bs->AllocatePool;
    gPoolTracker.Free = Bs->FreePool;
    Bs->AllocatePool = [](EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) EFIAPI -> EFI_STATUS {
      const EFI_STATUS Status = gPoolTracker.Allocate(Type, Size, Buffer);
      if (gPoolTracker.On && Status == EFI_SUCCESS) {
        gPoolTracker.Live[*Buffer] = {Type, Size};
        size_t& Now = gPoolTracker.Bytes[Type];
        Now += Size;
        if (Now > gPoolTracker.Peak[Type]) gPoolTracker.Peak[Type] = Now;
      }
      return Status;
    };
    Bs->FreePool = [](VOID* Buffer) EFIAPI -> EFI_STATUS {
      if (gPoolTracker.On) {
        auto Found = gPoolTracker.Live.find(Buffer);
        if (Found != gPoolTracker.Live.end()) {
          gPoolTracker.Bytes[Found->second.first] -= Found->second.second;
          gPoolTracker.Live.erase(Found);
        }
      }
      return gPoolTracker.Free(Buffer);
    };
    driver_ = host::LoadEfiDriver(Driver);
    if (driver_->Start(P) != EFI_SUCCESS) throw std::runtime_error("the driver did not start");
    P.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    host::InstallSmmReadyToLock(P);
    host::InstallSecureBootTrigger(P);
    security2_ = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(P.LocateProtocol(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
    if (security2_ == nullptr) throw std::runtime_error("no security protocol");
  }
  ~VerifyBoot() {
    driver_.reset();
    crypto_.reset();
    platform_.reset();
  }
  VerifyBoot(const VerifyBoot&) = delete;
  VerifyBoot& operator=(const VerifyBoot&) = delete;

  host::Platform& Platform() { return *platform_; }

  // A boot-lifetime copy, as the DXE core hands the driver its buffers.
  void* Keep(const Bytes& Data) { return platform_->Keep(Data); }
  // Removable media as most boot loaders come: Pci(0x1F,0x0)/\EFI\BOOT\<Name> (origin none,
  // verified with the deny-on-failure policy).
  void* PathTo(std::u16string_view Name) {
    std::u16string File = u"\\EFI\\BOOT\\";
    File += Name;
    return Keep(host::DevicePathBuilder().Pci(0, 0x1F).FilePath(File).Build());
  }

  EFI_STATUS Authenticate(void* Path, void* Image, size_t Size) {
    return security2_->FileAuthentication(security2_, static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path), Image, Size, FALSE);
  }

  // The peak of each memory type's live driver pool during one request, in bytes.
  std::map<EFI_MEMORY_TYPE, size_t> PoolPeak(void* Path, void* Image, size_t Size, EFI_STATUS* Status = nullptr) {
    gPoolTracker.Reset();
    gPoolTracker.On = true;
    const EFI_STATUS Result = Authenticate(Path, Image, Size);
    gPoolTracker.On = false;
    if (Status != nullptr) *Status = Result;
    return gPoolTracker.Peak;
  }

 private:
  std::unique_ptr<host::Platform> platform_;
  std::unique_ptr<host::CryptoService> crypto_;
  std::unique_ptr<host::DriverImage> driver_;
  EFI_SECURITY2_ARCH_PROTOCOL* security2_ = nullptr;
};

}  // namespace bench
