// Implementation notes
// - Ranges are file offsets checked against ImageBufferSize by subtraction or as 64-bit sums of
//   32-bit fields, so no range can wrap or leave the buffer, whatever the header says.
// - Header ranges: the file up to the CheckSum field, then up to the certificate table entry
//   (when the image has one), then up to SizeOfHeaders.
// - Sections are hashed in ascending PointerToRawData order, equal keys in file order (a stable
//   insertion). Only sections with raw data are sorted and at most as many as can still become
//   ranges: the answer is the same as sorting the whole table, without a pass that is quadratic
//   in a count of up to 65535 headers, and without an allocation.
// - Trailing data: everything after the hashed bytes except the last CertSize bytes.
// - One HashRanges call over at most MAX_HASH_RANGES ranges; the image is never copied.
#include "verify/ImageDigest.h"

#include "PeImage.h"

#include "lib/Cursor.h"
#include "lib/Memory.h"
#include "lib/Pool.h"
#include "verify/VerifySettings.h"

namespace {

constexpr UINT64 SECTION_HEADER_SIZE = sizeof(EFI_IMAGE_SECTION_HEADER);
// Where the certificate table entry lies in the two layouts, counted from the PE signature.
constexpr UINT64 PE32_SECURITY_ENTRY =
    __builtin_offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY]);
constexpr UINT64 PE32_PLUS_SECURITY_ENTRY =
    __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY]);
// The PE header bytes this digest reads: up to the end of the PE32+ certificate table entry.
constexpr UINT64 PE_HEADER_EXTENT = PE32_PLUS_SECURITY_ENTRY + sizeof(EFI_IMAGE_DATA_DIRECTORY);
// The CheckSum field left out of the digest, and SizeOfHeaders, lie alike in both layouts.
constexpr UINT64 CHECKSUM_FIELD = __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.CheckSum);
constexpr UINT64 AFTER_CHECKSUM = CHECKSUM_FIELD + sizeof(UINT32);
static_assert(CHECKSUM_FIELD == __builtin_offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.CheckSum) &&
                  __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfHeaders) ==
                      __builtin_offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.SizeOfHeaders) &&
                  __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.Magic) ==
                      __builtin_offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.Magic),
              "fields common to PE32 and PE32+");
static_assert(PE_HEADER_EXTENT == 176 && PE32_SECURITY_ENTRY < PE32_PLUS_SECURITY_ENTRY, "PE header extent");

typedef struct {
  const VOID* Starts[MAX_HASH_RANGES];
  UINTN Lengths[MAX_HASH_RANGES];
  UINT32 Count;
} HASH_RANGES;

typedef struct {
  UINT32 PointerToRawData;
  UINT32 SizeOfRawData;
} RAW_SECTION;

// Offset and Length are inside the image (checked by the caller); false when it would be the
// range after the last one allowed.
bool AddRange(HASH_RANGES* Ranges, const UINT8* Image, UINT64 Offset, UINT64 Length) {
  if (Ranges->Count == MAX_HASH_RANGES) {
    return false;
  }
  Ranges->Starts[Ranges->Count] = Image + Offset;
  Ranges->Lengths[Ranges->Count] = Length;
  Ranges->Count++;
  return true;
}

// [From, To) of the header; an empty or reversed span means the headers are not what they claim.
bool AddSpan(HASH_RANGES* Ranges, const UINT8* Image, UINT64 From, UINT64 To) {
  if (To <= From) {
    return false;
  }
  return AddRange(Ranges, Image, From, To - From);
}

// Set by DeferImageDigest, cleared by every computation.
bool DigestPending = false;

}  // namespace

bool ComputeImageDigest(UINT32 Index) {
  VERIFY_IMAGE_STATE* State = &VerifyImageState;
  DigestPending = false;
  MemoryZero(State->Digest, sizeof(State->Digest));
  if (Index >= DIGEST_INDEX_COUNT || Index == DIGEST_INDEX_NONE) {
    return false;
  }
  const DIGEST_ALGORITHM* Algorithm = &DIGEST_ALGORITHMS[Index];
  State->DigestSize = Algorithm->DigestSize;
  State->DigestCertType = *Algorithm->CertType;
  State->DigestIndex = Index;
  CRYPTO_SERVICE_PROTOCOL* Crypto = static_cast<CRYPTO_SERVICE_PROTOCOL*>(CryptoService);
  if (Crypto == nullptr || Crypto->HashRanges == nullptr) {
    return false;
  }

  const UINT8* Image = State->ImageBuffer;
  UINT64 ImageSize = State->ImageBufferSize;
  UINT64 PeOffset = State->PeHeaderOffset;
  BYTE_CURSOR Header;
  if (!CursorAt(Image, ImageSize, PeOffset, PE_HEADER_EXTENT, &Header)) {
    return false;
  }
  UINT16 Machine = CURSOR_FIELD(&Header, EFI_IMAGE_NT_HEADERS64, FileHeader.Machine);
  UINT16 Magic = CURSOR_FIELD(&Header, EFI_IMAGE_NT_HEADERS64, OptionalHeader.Magic);
  bool Plus;
  if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    // Such images carry a PE32 magic but lay their header out as PE32+.
    Plus = Machine == IMAGE_FILE_MACHINE_IA64;
  } else if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    Plus = true;
  } else {
    return false;
  }
  UINT32 NumberOfRvaAndSizes = Plus ? CURSOR_FIELD(&Header, EFI_IMAGE_NT_HEADERS64, OptionalHeader.NumberOfRvaAndSizes)
                                    : CURSOR_FIELD(&Header, EFI_IMAGE_NT_HEADERS32, OptionalHeader.NumberOfRvaAndSizes);
  UINT64 SecurityEntry = Plus ? PE32_PLUS_SECURITY_ENTRY : PE32_SECURITY_ENTRY;
  bool HasSecurityEntry = NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY;
  UINT64 SizeOfHeaders = CURSOR_FIELD(&Header, EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfHeaders);
  if (SizeOfHeaders > ImageSize) {
    return false;
  }

  HASH_RANGES Ranges;
  Ranges.Count = 0;
  if (!AddSpan(&Ranges, Image, 0, PeOffset + CHECKSUM_FIELD)) {
    return false;
  }
  if (!HasSecurityEntry) {
    if (!AddSpan(&Ranges, Image, PeOffset + AFTER_CHECKSUM, SizeOfHeaders)) {
      return false;
    }
  } else if (!AddSpan(&Ranges, Image, PeOffset + AFTER_CHECKSUM, PeOffset + SecurityEntry) ||
             !AddSpan(&Ranges, Image, PeOffset + SecurityEntry + sizeof(EFI_IMAGE_DATA_DIRECTORY), SizeOfHeaders)) {
    return false;
  }

  UINT64 NumberOfSections = CURSOR_FIELD(&Header, EFI_IMAGE_NT_HEADERS64, FileHeader.NumberOfSections);
  UINT64 SectionTable = PeOffset + EFI_IMAGE_NT_OPTIONAL_HEADER_OFFSET +
                        CURSOR_FIELD(&Header, EFI_IMAGE_NT_HEADERS64, FileHeader.SizeOfOptionalHeader);
  if (NumberOfSections * SECTION_HEADER_SIZE > ImageSize) {
    return false;
  }
  // Capacity (what the header ranges leave) bounds the sorted sections, never this array.
  RAW_SECTION Sorted[MAX_HASH_RANGES];
  UINT32 Capacity = MAX_HASH_RANGES - Ranges.Count;
  UINT32 SortedCount = 0;
  for (UINT64 Section = 0; Section < NumberOfSections; Section++) {
    BYTE_CURSOR Entry;
    if (!CursorAt(Image, ImageSize, SectionTable + Section * SECTION_HEADER_SIZE, SECTION_HEADER_SIZE, &Entry)) {
      return false;
    }
    RAW_SECTION Raw = {CURSOR_FIELD(&Entry, EFI_IMAGE_SECTION_HEADER, PointerToRawData),
                       CURSOR_FIELD(&Entry, EFI_IMAGE_SECTION_HEADER, SizeOfRawData)};
    if (Raw.SizeOfRawData == 0) {
      continue;
    }
    if (SortedCount == Capacity) {
      return false;  // one range too many, wherever it would sort
    }
    UINT32 Slot = SortedCount;
    while (Slot > 0 && Sorted[Slot - 1].PointerToRawData > Raw.PointerToRawData) {
      Sorted[Slot] = Sorted[Slot - 1];
      Slot--;
    }
    Sorted[Slot] = Raw;
    SortedCount++;
  }

  UINT64 SumOfBytesHashed = SizeOfHeaders;
  for (UINT32 Slot = 0; Slot < SortedCount; Slot++) {
    UINT64 Offset = Sorted[Slot].PointerToRawData;
    UINT64 Length = Sorted[Slot].SizeOfRawData;
    if (Length > ImageSize || Offset > ImageSize - Length) {
      return false;
    }
    if (!AddRange(&Ranges, Image, Offset, Length)) {
      return false;
    }
    SumOfBytesHashed += Length;
    if (SumOfBytesHashed > ImageSize) {
      return false;
    }
  }

  if (ImageSize > SumOfBytesHashed) {
    UINT64 CertSize = HasSecurityEntry
                          ? CursorFieldU32(&Header, SecurityEntry + __builtin_offsetof(EFI_IMAGE_DATA_DIRECTORY, Size))
                          : 0;
    UINT64 Remainder = ImageSize - SumOfBytesHashed;
    if (CertSize > Remainder) {
      return false;
    }
    if (CertSize < Remainder && !AddRange(&Ranges, Image, SumOfBytesHashed, Remainder - CertSize)) {
      return false;
    }
  }

  EFI_STATUS Status =
      Crypto->HashRanges(Crypto, Algorithm->HashAlgorithm, Ranges.Count, Ranges.Starts, Ranges.Lengths, State->Digest);
  return !EFI_ERROR(Status);
}

VOID DeferImageDigest(UINT32 Index) {
  VERIFY_IMAGE_STATE* State = &VerifyImageState;
  MemoryZero(State->Digest, sizeof(State->Digest));
  DigestPending = false;
  if (Index >= DIGEST_INDEX_COUNT || Index == DIGEST_INDEX_NONE) {
    return;
  }
  const DIGEST_ALGORITHM* Algorithm = &DIGEST_ALGORITHMS[Index];
  State->DigestSize = Algorithm->DigestSize;
  State->DigestCertType = *Algorithm->CertType;
  State->DigestIndex = Index;
  DigestPending = true;
}

VOID SetImageDigest(UINT32 Index, const UINT8* Digest) {
  DeferImageDigest(Index);
  if (DigestPending) {
    MemoryCopy(VerifyImageState.Digest, Digest, VerifyImageState.DigestSize);
    DigestPending = false;
  }
}

bool ImageDigestPending() { return DigestPending; }

bool EnsureImageDigest() {
  if (!DigestPending) {
    return true;
  }
  return ComputeImageDigest(VerifyImageState.DigestIndex);
}

EFI_STATUS SelectDigestFromSignature(const UINT8* Signature, UINTN SignatureSize) {
  CRYPTO_SERVICE_PROTOCOL* Crypto = static_cast<CRYPTO_SERVICE_PROTOCOL*>(CryptoService);
  if (Crypto == nullptr || Crypto->SignatureOperation == nullptr) {
    return EFI_UNSUPPORTED;
  }
  UINT8 Algorithm = 0xFF;
  VOID* Out = &Algorithm;
  UINTN OutSize = 0;
  EFI_STATUS Status = Crypto->SignatureOperation(Crypto, Signature, SignatureSize, nullptr, 0, &Out, &OutSize,
                                                 CRYPTO_OP_DIGEST_ALGORITHM, CRYPTO_OPTIONS_DIGEST_ALGORITHM);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Algorithm >= DIGEST_INDEX_NONE) {
    return EFI_UNSUPPORTED;
  }
  return ComputeImageDigest(Algorithm) ? Status : EFI_SECURITY_VIOLATION;
}

EFI_STATUS BuildSignatureList(const VOID* Data, UINTN DataSize, const EFI_GUID* Type, EFI_SIGNATURE_LIST** List,
                              UINTN* ListSize) {
  if (List == nullptr || ListSize == nullptr || Type == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *List = nullptr;
  constexpr UINT64 ENTRY_HEADER = sizeof(EFI_SIGNATURE_LIST) + sizeof(EFI_GUID);
  // The list's sizes are 32-bit fields: a larger list could not describe itself.
  if ((Data == nullptr && DataSize != 0) || DataSize > 0xFFFFFFFF - ENTRY_HEADER) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Total = DataSize + ENTRY_HEADER;
  UINT8* Buffer = static_cast<UINT8*>(PoolAllocateZeroed(Total));
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_SIGNATURE_LIST* Header = reinterpret_cast<EFI_SIGNATURE_LIST*>(Buffer);
  Header->SignatureType = *Type;
  Header->SignatureListSize = static_cast<UINT32>(Total);
  Header->SignatureHeaderSize = 0;
  Header->SignatureSize = static_cast<UINT32>(DataSize + sizeof(EFI_GUID));
  if (DataSize != 0) {
    MemoryCopy(Buffer + ENTRY_HEADER, Data, DataSize);
  }
  *List = Header;
  *ListSize = Total;
  return EFI_SUCCESS;
}
