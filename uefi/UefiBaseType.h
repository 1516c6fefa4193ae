// Base types of the UEFI standard for x86-64, built from compiler built-ins only, so
// that the freestanding driver and the hosted emulator share one definition.
// Caveats: x86-64 only; CHAR16 is char16_t in every build (UCS-2 text is u"...").
#pragma once

// Fixes the widths, values and record layouts that firmware and driver must agree on byte for
// byte. The macro selects the Microsoft x64 calling convention even when the compiler defaults to
// System V, and so belongs on every function pointer that crosses the boundary. Integer types come
// first, handles, GUIDs and status codes build on them, and the records use both. Static
// assertions turn a wrong target or layout into a build error instead of a bad firmware call.
#define EFIAPI __attribute__((ms_abi))

typedef __INT8_TYPE__ INT8;
typedef __UINT8_TYPE__ UINT8;
typedef __INT16_TYPE__ INT16;
typedef __UINT16_TYPE__ UINT16;
typedef __INT32_TYPE__ INT32;
typedef __UINT32_TYPE__ UINT32;
typedef __INT64_TYPE__ INT64;
typedef __UINT64_TYPE__ UINT64;
typedef __INTPTR_TYPE__ INTN;
typedef __UINTPTR_TYPE__ UINTN;
// A plain byte, not bool: it can hold 2, which is true in a condition but not equal to TRUE.
typedef unsigned char BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

#define IN
#define OUT
#define OPTIONAL
#define CONST const

static_assert(sizeof(UINT8) == 1 && sizeof(UINT16) == 2 && sizeof(UINT32) == 4 && sizeof(UINT64) == 8,
              "fixed-width types");
static_assert(sizeof(UINTN) == 8 && sizeof(INTN) == 8 && sizeof(VOID*) == 8, "x86-64 native width");
static_assert(sizeof(CHAR16) == 2 && sizeof(BOOLEAN) == 1, "UEFI character and boolean widths");

// As wide as a register, so the error bit is bit 63. Storing a status in 32 bits would lose it and
// turn an error into a small warning number.
typedef UINTN EFI_STATUS;
typedef VOID* EFI_HANDLE;
typedef VOID* EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_LBA;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

// The first three fields are integers in native byte order and Data4 is plain bytes, so Data1
// 0x11223344 is stored as 44 33 22 11. With 4-byte alignment a GUID can sit at offset 4 of a
// record without padding.
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4, "EFI_GUID layout");

// Status codes (UEFI standard, appendix D). An error has the top bit set.
constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ULL;
// Tests bit 63 alone, so warnings count as no error: EFI_WARN_STALE_DATA (5) gives false,
// EFI_BUFFER_TOO_SMALL (top bit plus 5) gives true. Compare with EFI_SUCCESS where a warning
// matters.
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & EFI_ERROR_BIT) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFI_ERROR_BIT | 10;
constexpr EFI_STATUS EFI_VOLUME_FULL = EFI_ERROR_BIT | 11;
constexpr EFI_STATUS EFI_NO_MEDIA = EFI_ERROR_BIT | 12;
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EFI_ERROR_BIT | 13;
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr EFI_STATUS EFI_NO_RESPONSE = EFI_ERROR_BIT | 16;
constexpr EFI_STATUS EFI_NO_MAPPING = EFI_ERROR_BIT | 17;
constexpr EFI_STATUS EFI_TIMEOUT = EFI_ERROR_BIT | 18;
constexpr EFI_STATUS EFI_NOT_STARTED = EFI_ERROR_BIT | 19;
constexpr EFI_STATUS EFI_ALREADY_STARTED = EFI_ERROR_BIT | 20;
constexpr EFI_STATUS EFI_ABORTED = EFI_ERROR_BIT | 21;
constexpr EFI_STATUS EFI_ICMP_ERROR = EFI_ERROR_BIT | 22;
constexpr EFI_STATUS EFI_TFTP_ERROR = EFI_ERROR_BIT | 23;
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EFI_ERROR_BIT | 24;
constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EFI_ERROR_BIT | 25;
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;
constexpr EFI_STATUS EFI_CRC_ERROR = EFI_ERROR_BIT | 27;
constexpr EFI_STATUS EFI_END_OF_MEDIA = EFI_ERROR_BIT | 28;
// The numbering jumps from 28 to 31; these are fixed values, not a sequence to close up.
constexpr EFI_STATUS EFI_END_OF_FILE = EFI_ERROR_BIT | 31;
constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EFI_ERROR_BIT | 32;
constexpr EFI_STATUS EFI_COMPROMISED_DATA = EFI_ERROR_BIT | 33;
constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = EFI_ERROR_BIT | 34;
constexpr EFI_STATUS EFI_HTTP_ERROR = EFI_ERROR_BIT | 35;

// Warnings reuse the low numbers of errors without the top bit: 2 is EFI_WARN_DELETE_FAILURE,
// while EFI_ERROR_BIT | 2 is EFI_INVALID_PARAMETER.
constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 6;
constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = 7;

// Task priority levels.
constexpr EFI_TPL TPL_APPLICATION = 4;
// A higher level interrupts a lower one, so code at TPL_NOTIFY is not interrupted by callbacks at
// TPL_CALLBACK.
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;
constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

// Event types.
constexpr UINT32 EVT_TIMER = 0x80000000;
constexpr UINT32 EVT_RUNTIME = 0x40000000;
constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100;
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
// Contains EVT_NOTIFY_SIGNAL: 0x200 | 0x001. It is passed as a complete type, not combined with
// other bits.
constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
// Includes EVT_RUNTIME and EVT_NOTIFY_SIGNAL, since its notification runs after boot services have
// ended.
constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;

typedef VOID(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID* Context);

// Values follow from position, starting at 0, so inserting or reordering a name would renumber the
// later ones.
typedef enum {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;
static_assert(sizeof(EFI_MEMORY_TYPE) == 4, "enums are 32-bit");
static_assert(EfiBootServicesData == 4 && EfiRuntimeServicesData == 6, "memory type values");

// MaxAllocateType marks the end of the range and is not a request.
typedef enum { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType } EFI_ALLOCATE_TYPE;

// Type ends at 4, and 4 bytes of padding align PhysicalStart at 8. A region spans NumberOfPages *
// 4096 bytes: 3 pages from 0x1000 end just before 0x4000.
typedef struct {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
} EFI_MEMORY_DESCRIPTOR;
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40, "EFI_MEMORY_DESCRIPTOR size");
static_assert(__builtin_offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8, "PhysicalStart offset");

// The pad bytes are explicit so that Nanosecond falls on offset 8 and the record fills 16 bytes.
typedef struct {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Signed minutes, hence INT16; 0x7FF means that no zone is given.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
} EFI_TIME;
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME size");
static_assert(__builtin_offsetof(EFI_TIME, Nanosecond) == 8 && __builtin_offsetof(EFI_TIME, TimeZone) == 12 &&
                  __builtin_offsetof(EFI_TIME, Daylight) == 14,
              "EFI_TIME offsets");

// The fields take 9 bytes, and alignment to 4 rounds the size up to 12.
typedef struct {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
} EFI_TIME_CAPABILITIES;
static_assert(sizeof(EFI_TIME_CAPABILITIES) == 12, "EFI_TIME_CAPABILITIES size");

// Opens each service table. CRC32 covers HeaderSize bytes, meaning the whole table and not these
// 24, and is computed with the CRC32 field itself set to 0.
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER size");
static_assert(__builtin_offsetof(EFI_TABLE_HEADER, Revision) == 8 && __builtin_offsetof(EFI_TABLE_HEADER, CRC32) == 16,
              "EFI_TABLE_HEADER offsets");

// Variable attributes.
constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002;
// Runtime access also requires the boot service bit, so such a variable carries at least 0x2 | 0x4
// = 0x6.
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004;
constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x00000008;
constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x00000010;
constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x00000020;
// Modifies a single write and is not stored as a property of the variable.
constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x00000040;
