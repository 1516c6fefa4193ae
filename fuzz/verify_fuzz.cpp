// libFuzzer target for a whole Secure Boot check: one input split into an image, the contents
// of "db", "dbx" and "dbt" and the "SecureBoot" and "AuditMode" bytes, through FileAuthentication
// of a driver started afresh for every input with the OpenSSL crypto service, the trigger
// installed and End-of-DXE signalled; the image comes from a fixed disk, so it is verified.
// Input: byte 0 flags (bit 0 "SecureBoot" set, bit 1 "AuditMode" set, bits 2-4 "db", "dbx",
// "dbt" set, bit 5 the two settings with attributes 7 instead of 6, bit 6 a pool fault, bit 7 a
// crypto-service or configuration-table fault), the "SecureBoot" byte, the "AuditMode" byte,
// with bit 6 a byte N (the request's Nth pool allocation fails; 0 none), with bit 7 a byte M
// (bits 0-3: the crypto service's (M & 15)th allocation of the request fails, 0 none; bit 4: the
// request's first configuration-table installation fails, bit 5: every one does), then "db",
// "dbx" and "dbt" each as a u16 LE length and that many bytes, then the image (handed over as
// an exact-size heap block).
// The crypto service is reached through a recording record of this target, so the answer can
// be judged independently: an image admitted while Secure Boot enforces must owe it to "db",
// through a signature that the service accepted against data taken from "db", or through an
// image digest computed in this request that "db" holds; an image whose digest a well-formed
// "dbx" list of the digest's type holds is never admitted, nor one whose signature or "db"
// entry the service found named by a "dbx" certificate or key, or by a "dbx" certificate digest
// unless "dbt" accepted a time stamp from before that revocation's valid time and no "dbx" entry
// named a time stamp's chain, nor one while "dbx" holds a list it cannot read or a digest type
// the request did not compute. Every answer is one of the three the handler gives, every range
// hashed lies in the image, and the request leaves no pool behind but the tables it publishes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "DriverState.h"
#include "Guids.h"
#include "ImageAuthentication.h"
#include "OriginPlatform.h"
#include "Protocol/CryptoService.h"
#include "Protocol/SecureBootTrigger.h"
#include "Protocol/Security.h"
#include "core/DriverEntry.h"
#include "host/crypto/OpenSslCryptoService.h"
#include "host/devices/BlockDevice.h"
#include "host/dxe/Platform.h"
#include "support/CalendarSeconds.h"
#include "verify/NamedAuthority.h"

namespace {

using BYTES = std::vector<uint8_t>;

void Require(bool Condition) {
  if (!Condition) __builtin_trap();
}

uint16_t U16(const uint8_t* Bytes) { return static_cast<uint16_t>(Bytes[0] | Bytes[1] << 8); }
uint32_t U32(const uint8_t* Bytes) {
  return Bytes[0] | Bytes[1] << 8 | Bytes[2] << 16 | static_cast<uint32_t>(Bytes[3]) << 24;
}

BYTES TakePart(const uint8_t*& Data, size_t& Size) {
  const size_t Length = Size < 2 ? 0 : std::min<size_t>(U16(Data), Size - 2);
  const size_t Taken = Size < 2 ? Size : 2 + Length;
  BYTES Part(Data + (Size < 2 ? Size : 2), Data + Taken);
  Data += Taken;
  Size -= Taken;
  return Part;
}

// What the driver asked the crypto service in this request.
struct RECORDING {
  host::CryptoService* Real = nullptr;
  std::vector<BYTES> DbAccepted;     // trusted data of every op 1 that succeeded
  std::vector<BYTES> Digests;        // every digest HashRanges computed
  bool DbxRevoked = false;           // a "dbx" certificate or RSA2048 key named the signature or its "db" entry
  std::vector<int64_t> Revocations;  // times of the "dbx" certificate digests that did (-1: no valid time)
  std::vector<int64_t> StampTimes;   // signing times of the time stamps "dbt" accepted
  bool StampChainNamed = false;      // a "dbx" entry named a time stamp's chain
  const uint8_t* Image = nullptr;    // the request's buffer, which every hashed range lies in
  size_t ImageSize = 0;
};

// The seconds of the EFI_TIME after a certificate digest of Size bytes; -1 when it is no time.
int64_t RevocationSeconds(const UINT8* Entry, UINTN EntrySize, size_t Size) {
  if (EntrySize != Size + sizeof(EFI_TIME)) return -1;
  EFI_TIME Time;
  std::memcpy(&Time, Entry + Size, sizeof(Time));
  if (Time.Year < 1970 || Time.Month < 1 || Time.Month > 12 || Time.Day < 1 || Time.Day > 31 || Time.Hour > 23 ||
      Time.Minute > 59 || Time.Second > 60) {
    return -1;
  }
  return test_support::CalendarSeconds(Time.Year, Time.Month, Time.Day, Time.Hour, Time.Minute, Time.Second);
}
RECORDING* Recording = nullptr;

EFI_STATUS EFIAPI RecordedSignatureOperation(CRYPTO_SERVICE_PROTOCOL*, const UINT8* Signature, UINTN SignatureSize,
                                             const UINT8* TrustedData, UINTN TrustedDataSize, VOID** Out,
                                             UINTN* OutSize, UINT8 Operation, UINT32 Options) {
  CRYPTO_SERVICE_PROTOCOL* Real = Recording->Real->Protocol();
  const EFI_STATUS Status = Real->SignatureOperation(Real, Signature, SignatureSize, TrustedData, TrustedDataSize, Out,
                                                     OutSize, Operation, Options);
  if (Operation == CRYPTO_OP_CHECK_DB && Status == EFI_SUCCESS) {
    Recording->DbAccepted.emplace_back(TrustedData, TrustedData + TrustedDataSize);
  }
  if ((Operation == CRYPTO_OP_CHECK_DBX || Operation == CRYPTO_OP_CHECK_DBX_ANCHOR) && Status == EFI_SUCCESS) {
    const UINT32 Entry = Options >> CRYPTO_ENTRY_TYPE_SHIFT & 0xFF;
    const size_t Size = Entry == CRYPTO_ENTRY_X509_SHA256   ? 32
                        : Entry == CRYPTO_ENTRY_X509_SHA384 ? 48
                        : Entry == CRYPTO_ENTRY_X509_SHA512 ? 64
                                                            : 0;
    if (Size == 0) {
      Recording->DbxRevoked = true;
    } else {
      Recording->Revocations.push_back(RevocationSeconds(TrustedData, TrustedDataSize, Size));
    }
  }
  if (Operation == CRYPTO_OP_CHECK_DBX_TIME_STAMP && Status == EFI_SUCCESS) Recording->StampChainNamed = true;
  if (Operation == CRYPTO_OP_CHECK_DBT && Status == EFI_SUCCESS && OutSize != nullptr) {
    Recording->StampTimes.push_back(static_cast<int32_t>(static_cast<uint32_t>(*OutSize)));
  }
  return Status;
}

EFI_STATUS EFIAPI RecordedHashRanges(CRYPTO_SERVICE_PROTOCOL*, const EFI_GUID* HashAlgorithm, UINTN RangeCount,
                                     const VOID* const* RangeStarts, const UINTN* RangeLengths, UINT8* Digest) {
  CRYPTO_SERVICE_PROTOCOL* Real = Recording->Real->Protocol();
  // The hashing happens in OpenSSL, out of AddressSanitizer's sight: check the ranges here.
  for (UINTN Index = 0; Index < RangeCount; Index++) {
    const auto* Start = static_cast<const uint8_t*>(RangeStarts[Index]);
    Require(Start >= Recording->Image && Start <= Recording->Image + Recording->ImageSize &&
            RangeLengths[Index] <= static_cast<size_t>(Recording->Image + Recording->ImageSize - Start));
  }
  const EFI_STATUS Status = Real->HashRanges(Real, HashAlgorithm, RangeCount, RangeStarts, RangeLengths, Digest);
  if (Status == EFI_SUCCESS && HashAlgorithm != nullptr) {
    const size_t Size = *HashAlgorithm == EFI_HASH_ALGORITHM_SHA1_GUID     ? 20
                        : *HashAlgorithm == EFI_HASH_ALGORITHM_SHA224_GUID ? 28
                        : *HashAlgorithm == EFI_HASH_ALGORITHM_SHA256_GUID ? 32
                        : *HashAlgorithm == EFI_HASH_ALGORITHM_SHA384_GUID ? 48
                                                                           : 64;
    Recording->Digests.emplace_back(Digest, Digest + Size);
  }
  return Status;
}

bool Contains(const BYTES& Haystack, const BYTES& Needle) {
  return !Needle.empty() &&
         std::search(Haystack.begin(), Haystack.end(), Needle.begin(), Needle.end()) != Haystack.end();
}

// Whether a well-formed list of the digest's type, before the first malformed one, holds it.
bool ListedDigest(const BYTES& Database, const BYTES& Digest) {
  const EFI_GUID* Type = Digest.size() == 20   ? &EFI_CERT_SHA1_GUID
                         : Digest.size() == 28 ? &EFI_CERT_SHA224_GUID
                         : Digest.size() == 32 ? &EFI_CERT_SHA256_GUID
                         : Digest.size() == 48 ? &EFI_CERT_SHA384_GUID
                         : Digest.size() == 64 ? &EFI_CERT_SHA512_GUID
                                               : nullptr;
  if (Type == nullptr) return false;
  for (size_t Offset = 0; Database.size() - Offset >= 28;) {
    const uint8_t* List = Database.data() + Offset;
    const uint32_t ListSize = U32(List + 16), HeaderSize = U32(List + 20), EntrySize = U32(List + 24);
    if (ListSize < 28 || ListSize > Database.size() - Offset || HeaderSize > ListSize - 28 || EntrySize < 16 ||
        (ListSize - 28 - HeaderSize) % EntrySize != 0) {
      return false;
    }
    if (std::memcmp(List, Type, 16) == 0 && EntrySize == 16 + Digest.size()) {
      for (size_t Entry = 28 + HeaderSize; Entry < ListSize; Entry += EntrySize) {
        if (std::memcmp(List + Entry + 16, Digest.data(), Digest.size()) == 0) return true;
      }
    }
    Offset += ListSize;
  }
  return false;
}

// Whether every list of the data is well formed as the lookups read lists (a header that fits,
// SignatureSize at least an owner and exactly the entry size of the fixed-size types); Sizes
// receives the digest sizes of the image-digest lists that hold an entry.
bool WellFormedLists(const BYTES& Database, std::set<size_t>* Sizes) {
  const struct {
    const EFI_GUID* Type;
    uint32_t EntrySize;
    size_t DigestSize;
  } TYPES[] = {
      {&EFI_CERT_X509_SHA256_GUID, 64, 0}, {&EFI_CERT_X509_SHA384_GUID, 80, 0}, {&EFI_CERT_X509_SHA512_GUID, 96, 0},
      {&EFI_CERT_RSA2048_GUID, 272, 0},    {&EFI_CERT_SHA1_GUID, 0, 20},        {&EFI_CERT_SHA224_GUID, 0, 28},
      {&EFI_CERT_SHA256_GUID, 0, 32},      {&EFI_CERT_SHA384_GUID, 0, 48},      {&EFI_CERT_SHA512_GUID, 0, 64}};
  for (size_t Offset = 0; Offset < Database.size();) {
    if (Database.size() - Offset < 28) return false;
    const uint8_t* List = Database.data() + Offset;
    const uint32_t ListSize = U32(List + 16), HeaderSize = U32(List + 20), EntrySize = U32(List + 24);
    if (ListSize < 28 || ListSize > Database.size() - Offset || HeaderSize > ListSize - 28 || EntrySize < 16) {
      return false;
    }
    for (const auto& Type : TYPES) {
      if (std::memcmp(List, Type.Type, 16) != 0) continue;
      if (Type.EntrySize != 0 && EntrySize != Type.EntrySize) return false;
      if (Type.DigestSize != 0 && EntrySize == 16 + Type.DigestSize && ListSize - 28 - HeaderSize >= EntrySize) {
        Sizes->insert(Type.DigestSize);
      }
    }
    Offset += ListSize;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3) return 0;
  const uint8_t Flags = Data[0], SecureBoot = Data[1], AuditMode = Data[2];
  Data += 3;
  Size -= 3;
  uint8_t PoolFault = 0, ServiceFault = 0;
  if ((Flags & 0x40) != 0 && Size != 0) {
    PoolFault = Data[0];
    Data++;
    Size--;
  }
  if ((Flags & 0x80) != 0 && Size != 0) {
    ServiceFault = Data[0];
    Data++;
    Size--;
  }
  const BYTES Db = TakePart(Data, Size), Dbx = TakePart(Data, Size), Dbt = TakePart(Data, Size);
  std::unique_ptr<uint8_t[]> Image(new uint8_t[Size == 0 ? 1 : Size]);
  std::memcpy(Image.get(), Data, Size);

  FreshDriverState();
  {
    host::Platform Platform;
    const uint32_t Settings = (Flags & 0x20) != 0 ? 7 : 6;
    if ((Flags & 1) != 0) Platform.SetVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, Settings, {SecureBoot});
    if ((Flags & 2) != 0) Platform.SetVariable(u"AuditMode", EFI_GLOBAL_VARIABLE, Settings, {AuditMode});
    if ((Flags & 4) != 0) Platform.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, Db);
    if ((Flags & 8) != 0) Platform.SetVariable(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, Dbx);
    if ((Flags & 16) != 0) Platform.SetVariable(u"dbt", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, Dbt);
    const bool Enforcing = !((Flags & 1) != 0 && Settings == 6 && SecureBoot == 0) &&
                           !((Flags & 2) != 0 && Settings == 6 && AuditMode == 1);

    host::BlockDevice::Options Disk;
    Disk.DevicePath = originplatform::Sata().Build();
    host::BlockDevice Device(Platform, Disk);
    host::CryptoService Service(Platform.BootServices());
    RECORDING Recorded;
    Recorded.Real = &Service;
    Recorded.Image = Image.get();
    Recorded.ImageSize = Size;
    Recording = &Recorded;
    CRYPTO_SERVICE_PROTOCOL Record = {nullptr, RecordedSignatureOperation, RecordedHashRanges};
    EFI_HANDLE CryptoHandle = nullptr;
    Require(Platform.InstallProtocol(CryptoHandle, CRYPTO_SERVICE_PROTOCOL_GUID, &Record) == EFI_SUCCESS);

    Require(DriverEntry(Platform.CreateImageHandle(nullptr), Platform.SystemTable()) == EFI_SUCCESS);
    uint64_t Trigger = 0;
    EFI_HANDLE TriggerHandle = nullptr;
    Require(Platform.InstallProtocol(TriggerHandle, SECURE_BOOT_TRIGGER_PROTOCOL_GUID, &Trigger) == EFI_SUCCESS);
    Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    auto* Security2 =
        static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(Platform.LocateProtocol(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
    Require(Security2 != nullptr);

    const BYTES Path = originplatform::Sata().Node(4, 1, BYTES(38, 0)).FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI").Build();
    const size_t Mark = Platform.AllocationsMade();
    if (PoolFault != 0) Platform.FailAllocation(PoolFault);
    if ((ServiceFault & 15) != 0) Service.FailAllocation(ServiceFault & 15);
    if ((ServiceFault & 0x10) != 0) Platform.FailConfigurationTable(1);
    if ((ServiceFault & 0x20) != 0) Platform.FailConfigurationTablesFrom(1);
    const EFI_STATUS Status = Security2->FileAuthentication(
        Security2, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path.data()), Image.get(), Size, FALSE);
    Require(Status == EFI_SUCCESS || Status == EFI_ACCESS_DENIED || Status == EFI_SECURITY_VIOLATION);

    if (Status == EFI_SUCCESS && Enforcing) {
      const bool BySignature =
          std::any_of(Recorded.DbAccepted.begin(), Recorded.DbAccepted.end(),
                      [&](const BYTES& Trusted) { return (Flags & 4) != 0 && Contains(Db, Trusted); });
      const bool ByDigest = std::any_of(Recorded.Digests.begin(), Recorded.Digests.end(), [&](const BYTES& Digest) {
        return (Flags & 4) != 0 && ListedDigest(Db, Digest);
      });
      Require(BySignature || ByDigest);
      for (const BYTES& Digest : Recorded.Digests) Require((Flags & 8) == 0 || !ListedDigest(Dbx, Digest));
      // A revocation without a time always holds; one with a time only gives way to a "dbt"
      // time stamp.
      Require(!Recorded.DbxRevoked);
      // "dbx" lists that cannot be read refuse; a digest type it lists is computed and judged.
      std::set<size_t> Listed;
      Require((Flags & 8) == 0 || WellFormedLists(Dbx, &Listed));
      for (const size_t Size : Listed) {
        Require(std::any_of(Recorded.Digests.begin(), Recorded.Digests.end(),
                            [&](const BYTES& Digest) { return Digest.size() == Size; }));
      }
      for (const int64_t Revoked : Recorded.Revocations) {
        Require(Revoked > 0 && !Recorded.StampChainNamed &&
                std::any_of(Recorded.StampTimes.begin(), Recorded.StampTimes.end(),
                            [&](int64_t Stamp) { return Stamp > 0 && Stamp < Revoked; }));
      }
    }

    const void* Records = Platform.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID);
    const void* Statistics = Platform.FindConfigurationTable(SIGNER_STATISTICS_TABLE_GUID);
    for (const auto& Buffer : Platform.LiveBuffersSince(Mark)) {
      Require(Buffer.Address == Records || Buffer.Address == Statistics);
    }
    Require(Platform.FreeErrors() == 0);
    Recording = nullptr;
  }
  return 0;
}

#ifdef IMAGEAUTH_FUZZ_STANDALONE
#include "FuzzMain.h"
#endif
