// Implementation notes:
// - The header and the handle are runtime-services data, built once and never released.
// - The store hooks perform exactly one volatile store each, at the channel address the handle
//   holds; the trace hub decodes the store's offset and width.
// - The message checksum is CRC-32C over every octet stored for a message, lead word first, in
//   little-endian octet order; the end flag and the checksum itself are not fed.
#include "trace/TraceHandle.h"

#include "core/Globals.h"
#include "lib/Cursor.h"
#include "lib/Memory.h"
#include "lib/Pool.h"

// Serialises trace messages into stores on a memory-mapped channel. PrepareTraceHandle builds the
// header first and the handle second, because binding the handle calls the OpenChannel hook that
// the header must already hold. WriteTraceMessage then walks a descriptor program, picks fields
// out of a message record and sends each value through the header's hooks at the width the
// descriptor asks for. The same values run through a CRC held in a MESSAGE_WRITER, which lives for
// one message, so the handle itself is not changed by writing.
TRACE_HANDLE* TraceHandle = nullptr;

typedef struct {
  UINT32 Entries[256];
} CRC32C_TABLE;

// Each entry is the CRC register after eight right shifts of its index. Index 128 needs seven
// plain shifts to reach 1, and the eighth drops that bit and leaves 0x82F63B78.
static constexpr CRC32C_TABLE MakeCrc32cTable() {
  CRC32C_TABLE Table{};
  for (UINT32 Index = 0; Index < 256; Index++) {
    UINT32 Crc = Index;
    for (int Bit = 0; Bit < 8; Bit++) {
      Crc = (Crc & 1) != 0 ? (Crc >> 1) ^ 0x82F63B78u : Crc >> 1;
    }
    Table.Entries[Index] = Crc;
  }
  return Table;
}

static constexpr CRC32C_TABLE CRC32C = MakeCrc32cTable();
// Checked while compiling, so a changed polynomial or shift direction stops the build instead of
// altering checksums.
static_assert(CRC32C.Entries[1] == 0xF26B8303u && CRC32C.Entries[255] == 0xAD7D5351u, "CRC-32C table");

UINT32 TraceCrc32cUpdate(UINT32 Crc, const VOID* Data, UINTN Length) {
  const UINT8* Bytes = static_cast<const UINT8*>(Data);
  for (UINTN Index = 0; Index < Length; Index++) {
    // The register's low octet, mixed with the data, selects the entry, and the other three octets
    // move down. From 0xFFFFFFFF, an octet of 0 selects entry 255 and gives 0xAD7D5351 ^
    // 0x00FFFFFF = 0xAD82ACAE.
    Crc = CRC32C.Entries[(Crc ^ Bytes[Index]) & 0xFF] ^ (Crc >> 8);
  }
  return Crc;
}

// Offset counts octets, so it is added before the callers cast to the width they store. The handle
// must have been through OpenTraceChannel first.
static volatile UINT8* ChannelAt(TRACE_HANDLE* Handle, UINTN Offset) {
  return static_cast<volatile UINT8*>(Handle->ChannelAddress) + Offset;
}

static VOID EFIAPI StoreLeadWord(TRACE_HANDLE* Handle, UINT32 Value) {
  *reinterpret_cast<volatile UINT32*>(ChannelAt(Handle, TRACE_STORE_LEAD_WORD)) = Value;
}
static VOID EFIAPI StoreAlt32(TRACE_HANDLE* Handle, UINT32 Value) {
  *reinterpret_cast<volatile UINT32*>(ChannelAt(Handle, TRACE_STORE_ALT)) = Value;
}
static VOID EFIAPI StoreAlt64(TRACE_HANDLE* Handle, UINT64 Value) {
  *reinterpret_cast<volatile UINT64*>(ChannelAt(Handle, TRACE_STORE_ALT)) = Value;
}
static VOID EFIAPI Store8(TRACE_HANDLE* Handle, UINT8 Value) { *ChannelAt(Handle, TRACE_STORE_DATA) = Value; }
static VOID EFIAPI Store16(TRACE_HANDLE* Handle, UINT16 Value) {
  *reinterpret_cast<volatile UINT16*>(ChannelAt(Handle, TRACE_STORE_DATA)) = Value;
}
static VOID EFIAPI Store32(TRACE_HANDLE* Handle, UINT32 Value) {
  *reinterpret_cast<volatile UINT32*>(ChannelAt(Handle, TRACE_STORE_DATA)) = Value;
}
static VOID EFIAPI Store64(TRACE_HANDLE* Handle, UINT64 Value) {
  *reinterpret_cast<volatile UINT64*>(ChannelAt(Handle, TRACE_STORE_DATA)) = Value;
}
static EFI_STATUS EFIAPI StoreEndFlag(TRACE_HANDLE* Handle) {
  *reinterpret_cast<volatile UINT32*>(ChannelAt(Handle, TRACE_STORE_END_FLAG)) = 0;
  // A plain store reports no outcome, so the status is constant; WriteTraceMessage hands it on as
  // its own result.
  return EFI_SUCCESS;
}

// EFI_SUCCESS does not promise a handle: when only the handle's allocation fails, TraceHandle
// stays null, so users must test the pointer.
EFI_STATUS PrepareTraceHandle() {
  if (TraceHandle != nullptr) {
    return EFI_SUCCESS;
  }
  TRACE_HEADER* Header = static_cast<TRACE_HEADER*>(PoolAllocateRuntime(sizeof(TRACE_HEADER)));
  if (Header == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  InitTraceHeader(Header, InstallTraceHooks, nullptr);
  // Without a handle the header stays allocated: the trace records are never released.
  TRACE_HANDLE* Handle = static_cast<TRACE_HANDLE*>(PoolAllocateRuntime(sizeof(TRACE_HANDLE)));
  // A null Handle passes straight through InitTraceHandle and comes back as null.
  TraceHandle = InitTraceHandle(Header, Handle, TRACE_HANDLE_OWNED);
  return EFI_SUCCESS;
}

VOID InitTraceHeader(TRACE_HEADER* Header, TRACE_PLATFORM_INIT PlatformInit, VOID* PlatformData) {
  // Zeroing first leaves any hook that PlatformInit does not set null, which is what
  // InitTraceHandle tests before it calls OpenChannel.
  MemoryZero(Header, sizeof(TRACE_HEADER));
  Header->Version = TRACE_HEADER_VERSION;
  Header->WriteMessage = WriteTraceMessage;
  if (PlatformInit != nullptr) {
    // Runs last, so a platform routine sees a filled-in header and its own settings win.
    PlatformInit(Header, PlatformData);
  }
}

VOID EFIAPI InstallTraceHooks(TRACE_HEADER* Header, VOID* PlatformData) {
  (VOID) PlatformData;
  Header->OpenChannel = OpenTraceChannel;
  Header->CloseChannel = CloseTraceChannel;
  Header->WriteLeadWord = StoreLeadWord;
  Header->WriteAlt32 = StoreAlt32;
  Header->WriteAlt64 = StoreAlt64;
  Header->Write8 = Store8;
  Header->Write16 = Store16;
  Header->Write32 = Store32;
  Header->Write64 = Store64;
  Header->WriteEndFlag = StoreEndFlag;
}

TRACE_HANDLE* InitTraceHandle(TRACE_HEADER* Header, TRACE_HANDLE* Handle, UINT32 Owned) {
  if (Handle == nullptr) {
    return nullptr;
  }
  // Also clears Tag, so messages carry no checksum until TRACE_TAG_CHECKSUM is set on the handle.
  MemoryZero(Handle, sizeof(TRACE_HANDLE));
  Handle->HandleFlags &= ~TRACE_HANDLE_OWNED;
  Handle->Header = Header;
  // Any nonzero Owned sets just the one flag bit; the value itself is not stored.
  if (Owned != 0) {
    Handle->HandleFlags |= TRACE_HANDLE_OWNED;
  }
  if (Header->OpenChannel != nullptr) {
    Header->OpenChannel(Handle);
  }
  return Handle;
}

VOID EFIAPI OpenTraceChannel(TRACE_HANDLE* Handle) {
  Handle->Master = TRACE_MASTER;
  Handle->Channel = TRACE_CHANNEL;
  VOID* Address = nullptr;
  Handle->ChannelAddress =
      TraceChannelAddress(TRACE_MASTER, TRACE_CHANNEL, &Address) == EFI_SUCCESS ? Address : nullptr;
}

// Opening only computes an address, so there is nothing to give back.
VOID EFIAPI CloseTraceChannel(TRACE_HANDLE* Handle) { (VOID) Handle; }

EFI_STATUS TraceChannelAddress(UINT32 Master, UINT32 Channel, VOID** Address) {
  if (Address == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The channel index wraps at 32 bits; the byte offset does not.
  UINT32 Index = Master * 128u + Channel - 2048u;
  // Widened before the multiplication so that high index bits survive. Master 72, channel 14 gives
  // index 9216 + 14 - 2048 = 7182 and offset 459648 (0x70380).
  UINT64 Offset = static_cast<UINT64>(Index) * 64u;
  *Address = reinterpret_cast<VOID*>(static_cast<UINTN>(gTraceBase + Offset));
  return EFI_SUCCESS;
}

// Stores one value through Hook and feeds its octets to the checksum when it is enabled.
typedef struct {
  TRACE_HANDLE* Handle;
  // Taken from the handle's Tag once per message, so the whole message is treated alike.
  bool Checksum;
  // The running register, not yet complemented; WriteTraceMessage inverts it when storing.
  UINT32 Crc;
} MESSAGE_WRITER;

// Octets must be at most 8, the size of the local buffer. Shifting fixes the octet order whatever
// the store width: 0x1234 with 2 octets is fed as 34 12.
static VOID Feed(MESSAGE_WRITER* Writer, UINT64 Value, UINTN Octets) {
  if (!Writer->Checksum) {
    return;
  }
  UINT8 Bytes[8];
  for (UINTN Index = 0; Index < Octets; Index++) {
    Bytes[Index] = static_cast<UINT8>(Value >> (8 * Index));
  }
  Writer->Crc = TraceCrc32cUpdate(Writer->Crc, Bytes, Octets);
}

// The Put routines pair a store with its checksum feed. Calling a header hook directly leaves the
// value out of the CRC.
static VOID Put8(MESSAGE_WRITER* Writer, UINT8 Value) {
  Writer->Handle->Header->Write8(Writer->Handle, Value);
  Feed(Writer, Value, 1);
}
static VOID Put16(MESSAGE_WRITER* Writer, UINT16 Value) {
  Writer->Handle->Header->Write16(Writer->Handle, Value);
  Feed(Writer, Value, 2);
}
static VOID Put32(MESSAGE_WRITER* Writer, UINT32 Value) {
  Writer->Handle->Header->Write32(Writer->Handle, Value);
  Feed(Writer, Value, 4);
}
static VOID Put64(MESSAGE_WRITER* Writer, UINT64 Value) {
  Writer->Handle->Header->Write64(Writer->Handle, Value);
  Feed(Writer, Value, 8);
}

// Count octets at Data: whole 64-bit words first, then 32, 16 and 8 bits for the tail.
static VOID PutOctetRun(MESSAGE_WRITER* Writer, const UINT8* Data, UINTN Count) {
  UINTN Index = 0;
  for (; Count - Index >= 8; Index += 8) {
    Put64(Writer, LoadU64Le(Data + Index));
  }
  // Fewer than 8 octets remain here, so each narrower width is needed at most once: a Count of 15
  // goes out as 8, 4, 2 and 1.
  if (Count - Index >= 4) {
    Put32(Writer, LoadU32Le(Data + Index));
    Index += 4;
  }
  if (Count - Index >= 2) {
    Put16(Writer, LoadU16Le(Data + Index));
    Index += 2;
  }
  if (Count - Index == 1) {
    Put8(Writer, Data[Index]);
  }
}

EFI_STATUS EFIAPI WriteTraceMessage(TRACE_HANDLE* Handle, const VOID* Program, const VOID* Message) {
  const UINT8* Record = static_cast<const UINT8*>(Message);
  MESSAGE_WRITER Writer = {Handle, (Handle->Tag & TRACE_TAG_CHECKSUM) != 0, 0xFFFFFFFFu};

  UINT32 LeadWord = LoadU32Le(Record);
  // The lead word has its own hook and so bypasses Put32, which is why it is fed by hand below.
  Handle->Header->WriteLeadWord(Handle, LeadWord);
  Feed(&Writer, LeadWord, 4);

  // Only the opcode octet marks the end, so the terminator's other three octets are not read.
  // Octets 02 04 03 00 store three 16-bit values from record offsets 4, 6 and 8.
  for (const UINT8* Descriptor = static_cast<const UINT8*>(Program); Descriptor[0] != TRACE_OP_END; Descriptor += 4) {
    // Offsets count from the start of the record, lead word included.
    const UINT8* Field = Record + Descriptor[1];
    // Counts elements of the opcode's width, but octets for TRACE_OP_INDIRECT. A Count of zero
    // stores nothing.
    UINT16 Count = LoadU16Le(Descriptor + 2);
    switch (Descriptor[0]) {
      case TRACE_OP_OCTETS:
        for (UINTN Index = 0; Index < Count; Index++) Put8(&Writer, Field[Index]);
        break;
      case TRACE_OP_WORDS16:
        for (UINTN Index = 0; Index < Count; Index++) Put16(&Writer, LoadU16Le(Field + 2 * Index));
        break;
      case TRACE_OP_WORDS32:
        for (UINTN Index = 0; Index < Count; Index++) Put32(&Writer, LoadU32Le(Field + 4 * Index));
        break;
      case TRACE_OP_WORDS64:
        for (UINTN Index = 0; Index < Count; Index++) Put64(&Writer, LoadU64Le(Field + 8 * Index));
        break;
      case TRACE_OP_INDIRECT:
        PutOctetRun(&Writer, reinterpret_cast<const UINT8*>(static_cast<UINTN>(LoadU64Le(Field))), Count);
        break;
      default:
        break;  // unknown descriptors are skipped
    }
  }

  if (Writer.Checksum) {
    // Goes to the hook directly, since Put32 would feed the checksum into itself.
    Handle->Header->Write32(Handle, ~Writer.Crc);
  }
  return Handle->Header->WriteEndFlag(Handle);
}
