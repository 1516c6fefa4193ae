// The trace handle of the driver: a header with the platform's channel store hooks and a
// message writer, and a handle bound to master 72, channel 14 of the memory-mapped trace hub
// whose base start-up read from its HOB. PrepareTraceHandle builds both once in runtime pool and
// fails only with EFI_OUT_OF_RESOURCES (no header). Nothing in the driver emits a message.
// Caveats: WriteTraceMessage trusts its program and message record (the program ends with an
// 0xFF descriptor, every offset and pointer lies inside the record); it does not check them.
#pragma once
#include "Uefi.h"

constexpr UINT32 TRACE_HEADER_VERSION = 0x00010000;
constexpr UINT32 TRACE_MASTER = 72;
constexpr UINT32 TRACE_CHANNEL = 14;
constexpr UINT32 TRACE_HANDLE_OWNED = 0x00000001;  // HandleFlags: the handle came from the pool
constexpr UINT32 TRACE_TAG_CHECKSUM = 0x00000400;  // Tag: messages carry a CRC-32C

// Byte offsets of the stores inside a channel.
constexpr UINTN TRACE_STORE_DATA = 0x00;
constexpr UINTN TRACE_STORE_LEAD_WORD = 0x10;
constexpr UINTN TRACE_STORE_ALT = 0x18;
constexpr UINTN TRACE_STORE_END_FLAG = 0x30;

// Message program opcodes; a descriptor is {Opcode u8, Offset u8, Count u16 LE}.
constexpr UINT8 TRACE_OP_OCTETS = 1;
constexpr UINT8 TRACE_OP_WORDS16 = 2;
constexpr UINT8 TRACE_OP_WORDS32 = 4;
constexpr UINT8 TRACE_OP_WORDS64 = 8;
constexpr UINT8 TRACE_OP_INDIRECT = 16;  // the field holds a pointer to Count octets
constexpr UINT8 TRACE_OP_END = 0xFF;

typedef struct TRACE_HEADER TRACE_HEADER;
typedef struct TRACE_HANDLE TRACE_HANDLE;

typedef VOID(EFIAPI* TRACE_CHANNEL_HOOK)(TRACE_HANDLE* Handle);
typedef EFI_STATUS(EFIAPI* TRACE_WRITE_MESSAGE)(TRACE_HANDLE* Handle, const VOID* Program, const VOID* Message);
typedef VOID(EFIAPI* TRACE_STORE8)(TRACE_HANDLE* Handle, UINT8 Value);
typedef VOID(EFIAPI* TRACE_STORE16)(TRACE_HANDLE* Handle, UINT16 Value);
typedef VOID(EFIAPI* TRACE_STORE32)(TRACE_HANDLE* Handle, UINT32 Value);
typedef VOID(EFIAPI* TRACE_STORE64)(TRACE_HANDLE* Handle, UINT64 Value);
typedef EFI_STATUS(EFIAPI* TRACE_STORE_END)(TRACE_HANDLE* Handle);
typedef VOID(EFIAPI* TRACE_PLATFORM_INIT)(TRACE_HEADER* Header, VOID* PlatformData);

struct TRACE_HEADER {
  UINT32 Version;
  TRACE_CHANNEL_HOOK OpenChannel;
  TRACE_CHANNEL_HOOK CloseChannel;
  TRACE_WRITE_MESSAGE WriteMessage;
  TRACE_STORE32 WriteLeadWord;
  TRACE_STORE32 WriteAlt32;
  TRACE_STORE64 WriteAlt64;
  TRACE_STORE8 Write8;
  TRACE_STORE16 Write16;
  TRACE_STORE32 Write32;
  TRACE_STORE64 Write64;
  TRACE_STORE_END WriteEndFlag;
};
static_assert(sizeof(TRACE_HEADER) == 96 && __builtin_offsetof(TRACE_HEADER, OpenChannel) == 8 &&
                  __builtin_offsetof(TRACE_HEADER, WriteMessage) == 24 &&
                  __builtin_offsetof(TRACE_HEADER, WriteLeadWord) == 32 &&
                  __builtin_offsetof(TRACE_HEADER, WriteEndFlag) == 88,
              "TRACE_HEADER layout");

struct TRACE_HANDLE {
  TRACE_HEADER* Header;
  UINT32 HandleFlags;
  UINT32 Tag;
  UINT32 Master;
  UINT32 Channel;
  VOID* ChannelAddress;
};
static_assert(sizeof(TRACE_HANDLE) == 32 && __builtin_offsetof(TRACE_HANDLE, HandleFlags) == 8 &&
                  __builtin_offsetof(TRACE_HANDLE, Tag) == 12 && __builtin_offsetof(TRACE_HANDLE, Master) == 16 &&
                  __builtin_offsetof(TRACE_HANDLE, Channel) == 20 &&
                  __builtin_offsetof(TRACE_HANDLE, ChannelAddress) == 24,
              "TRACE_HANDLE layout");

// The driver's handle, null until PrepareTraceHandle has built it.
extern TRACE_HANDLE* TraceHandle;

EFI_STATUS PrepareTraceHandle();
VOID InitTraceHeader(TRACE_HEADER* Header, TRACE_PLATFORM_INIT PlatformInit, VOID* PlatformData);
VOID EFIAPI InstallTraceHooks(TRACE_HEADER* Header, VOID* PlatformData);
TRACE_HANDLE* InitTraceHandle(TRACE_HEADER* Header, TRACE_HANDLE* Handle, UINT32 Owned);
VOID EFIAPI OpenTraceChannel(TRACE_HANDLE* Handle);
VOID EFIAPI CloseTraceChannel(TRACE_HANDLE* Handle);
// TraceBase + ((Master * 128 + Channel - 2048) mod 2^32) * 64.
[[nodiscard]] EFI_STATUS TraceChannelAddress(UINT32 Master, UINT32 Channel, VOID** Address);
EFI_STATUS EFIAPI WriteTraceMessage(TRACE_HANDLE* Handle, const VOID* Program, const VOID* Message);
// CRC-32C (reflected 0x82F63B78) of Length octets, continuing from Crc (start with 0xFFFFFFFF;
// complement the result).
UINT32 TraceCrc32cUpdate(UINT32 Crc, const VOID* Data, UINTN Length);
