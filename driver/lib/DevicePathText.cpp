// Implementation notes
// - Each node is copied (exactly its Length bytes) before its formatter runs, and every field is
//   read through a cursor bounded by that Length. The node table names the smallest Length that
//   holds every fixed field its formatter reads; a shorter node prints through the fallback
//   formatter instead, so no formatter reads past its node.
// - Variable parts (strings, vendor data, addresses, _ADR values) are bounded by the node end as
//   well: embedded strings print with an explicit precision ("%.*a", "%.*s") equal to their
//   length up to the first null or the node end, so no temporary terminated copy is needed.
// - A node with a Length below 4 would loop (0) or step backwards into its own header: the walk
//   ends there and the text built so far is returned.
// - A failed allocation releases the text and makes the conversion return null; nothing is ever
//   written through a missing buffer.
// - Each piece is printed and measured by one walk, in place when the text has room for any
//   piece the stack scratch area holds, else into that area and copied after the growth; only
//   a longer piece that did not fit is printed again. Growth and its sizes are those a count
//   before every print would give: the buffer grows to hold the piece twice over and at least doubles, so a text of n
//   characters costs O(log n) reallocations; one print call never asks for more than the engine's largest buffer.
#include "lib/DevicePathText.h"

#include "DevicePathNodes.h"
#include "core/Globals.h"
#include "lib/Cursor.h"
#include "lib/DevicePathUtil.h"
#include "lib/Memory.h"
#include "lib/Pool.h"
#include "lib/PrintEngine.h"

// Formatters report nothing back. A failure stays in the buffer's Failed flag, which turns later
// appends into no-ops and which DevicePathToText checks after each call. Node points to a
// temporary copy that is freed when the formatter returns, so no pointer into it may be kept.
// AllowShortcuts affects only MessagingVendorText.
typedef VOID(EFIAPI* NODE_FORMATTER)(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN AllowShortcuts);

// One row of the dispatch table. FindFormatter matches Type and SubType together, then compares
// the node's length with MinLength; a row with a null Formatter ends the table.
typedef struct {
  UINT8 Type;
  UINT8 SubType;
  UINT16 MinLength;  // shortest node holding every fixed field the formatter reads
  NODE_FORMATTER Formatter;
} NODE_TEXT_ROW;

// Maps a node type to the word FallbackNodeText prints for it. A null Name, not a Type of 0, marks
// the end of the list.
typedef struct {
  UINT8 Type;
  const CHAR16* Name;
} NODE_TYPE_NAME;

// The end node type has no entry, so a node of that type that reaches the fallback prints in the
// numeric "Path(type,subtype" form.
static constexpr NODE_TYPE_NAME NODE_TYPE_NAMES[] = {
    {HARDWARE_DEVICE_PATH, u"HardwarePath"}, {ACPI_DEVICE_PATH, u"AcpiPath"}, {MESSAGING_DEVICE_PATH, u"Msg"},
    {MEDIA_DEVICE_PATH, u"MediaPath"},       {BBS_DEVICE_PATH, u"BbsPath"},   {0, nullptr},
};

//
// Text buffer.
//

static VOID TextRelease(TEXT_BUFFER* Buffer) {
  // The release may run twice for one failure, once inside an append and again in
  // DevicePathToText. Clearing Text below makes the second run skip FreePool.
  if (Buffer->Text != nullptr) {
    gBootServices->FreePool(Buffer->Text);
  }
  Buffer->Text = nullptr;
  Buffer->Length = 0;
  Buffer->Capacity = 0;
  // From here on TextAppendFormat returns at once, so a formatter can finish its remaining appends
  // without checking each one.
  Buffer->Failed = TRUE;
}

// A piece is first printed into this many characters on the stack (terminator included) when
// the text has less room: enough for every piece of common paths, GUIDs and file names included.
static constexpr UINT64 PIECE_SCRATCH_CHARS = 256;

// Characters the engine may write at the end of the text, terminator included.
static UINT64 TextRoom(const TEXT_BUFFER* Buffer) {
  // Capacity counts bytes while Length counts characters without the terminator. With Capacity
  // 1024 and Length 100 the room is (1024 - 200) / 2 = 412 characters. Appends keep Capacity at
  // least Length * 2 + 2 once text exists, so the subtraction can't wrap; before the first
  // allocation both are 0 and so is the room.
  UINT64 Room = (Buffer->Capacity - Buffer->Length * 2) / 2;
  // The engine refuses larger buffers; one piece never needs more.
  return Room > PRINT_MAX_CHARS ? PRINT_MAX_CHARS : Room;
}

// Appends one formatted piece and returns the start of the whole text, or null once the buffer has
// failed. Growth can move the text, so a pointer returned earlier must not be used after another
// append; Buffer->Text is the current one. Format specifiers must match the argument widths, with
// "l" for the 64-bit values.
CHAR16* TextAppendFormat(TEXT_BUFFER* Buffer, const CHAR16* Format, ...) {
  if (Buffer->Failed) {
    return nullptr;
  }
  constexpr UINT32 FLAGS = PRINT_FORMAT_UCS2 | PRINT_OUTPUT_UCS2;
  // One walk prints the piece and measures it. With room for any piece the scratch area could
  // hold, it prints in place; otherwise into the scratch area, from which it is copied after the
  // growth. Only a piece longer than the scratch area that does not fit is formatted again.
  CHAR16 Scratch[PIECE_SCRATCH_CHARS];
  // The threshold equals the scratch size on purpose: a piece that could have fitted into the
  // scratch area then fits in place too, so short pieces are walked once on either route.
  const bool InPlace = Buffer->Text != nullptr && TextRoom(Buffer) >= PIECE_SCRATCH_CHARS;
  // Count receives the full length of the piece even when the target was too small, while Written
  // is what was really stored. Comparing the two tells whether the piece was cut.
  UINTN Count = 0;
  VA_LIST Args;
  VA_START(Args, Format);
  UINTN Written =
      InPlace ? FormatEngineMeasured(Buffer->Text + Buffer->Length, TextRoom(Buffer), FLAGS, Format, Args, &Count)
              : FormatEngineMeasured(Scratch, PIECE_SCRATCH_CHARS, FLAGS, Format, Args, &Count);
  VA_END(Args);

  // Needed bytes: (Length + Count) * 2 + 2 for the terminator. Growth reserves the piece twice.
  UINT64 NeededChars, NewChars, NeededBytes, NewCapacity;
  // Traced with Length 10 and Count 5: NeededChars becomes 16 and NeededBytes 32, NewChars becomes
  // 16 + 5 + 1 = 22 and NewCapacity 44. Each step is checked, since a wrapped size would lead to
  // an allocation smaller than the text written into it; an overflow is handled like a failed
  // allocation.
  if (!CheckedAdd(Buffer->Length, Count, &NeededChars) || !CheckedAdd(NeededChars, 1, &NeededChars) ||
      !CheckedMul(NeededChars, 2, &NeededBytes) || !CheckedAdd(NeededChars, Count, &NewChars) ||
      !CheckedAdd(NewChars, 1, &NewChars) || !CheckedMul(NewChars, 2, &NewCapacity)) {
    TextRelease(Buffer);
    return nullptr;
  }
  // A piece that was printed whole in place has already shown that it and its terminator fit, so
  // this branch is not taken for it.
  if (NeededBytes > Buffer->Capacity) {
    // At least double: a node printed byte by byte (vendor data, fallback) adds two characters
    // per piece, and growing by the piece alone would copy the whole text every few bytes. Only
    // the Length characters before this piece are carried over.
    if (NewCapacity < Buffer->Capacity * 2) {
      NewCapacity = Buffer->Capacity * 2;
    }
    // The old size passed is Length * 2, which leaves out the old terminator; whichever print or
    // copy follows writes a new one. On the first append the old block is null with size 0.
    CHAR16* Grown = static_cast<CHAR16*>(PoolResize(Buffer->Length * 2, NewCapacity, Buffer->Text));
    // Buffer->Text still holds the old block at this point, and TextRelease frees it, so the text
    // built so far is given up as a whole.
    if (Grown == nullptr) {
      TextRelease(Buffer);
      return nullptr;
    }
    Buffer->Text = Grown;
    Buffer->Capacity = NewCapacity;
  }

  if (InPlace && Written == Count) {
    Buffer->Length += Written;  // it fitted where it was printed
    return Buffer->Text;
  }
  // The comparison is strict because one of the 256 places holds the terminator: 255 characters
  // are complete here, while 256 or more were cut and have to be printed again.
  if (!InPlace && Count < PIECE_SCRATCH_CHARS) {
    // The whole piece is in the scratch area, and the text now has room for it.
    MemoryCopy(Buffer->Text + Buffer->Length, Scratch, Count * 2);
    Buffer->Length += Count;
    // The copy above moves only the Count characters, so the terminator has to be stored
    // separately.
    Buffer->Text[Buffer->Length] = 0;
    return Buffer->Text;
  }
  // The first walk used up the argument list, so it is started afresh. If that walk was in place,
  // its partial output lies beyond Length and is simply overwritten.
  VA_START(Args, Format);
  Written = FormatEngine(Buffer->Text + Buffer->Length, TextRoom(Buffer), FLAGS, Format, Args);
  VA_END(Args);
  // Length moves by Written rather than Count, because the room is capped at PRINT_MAX_CHARS and a
  // longer piece is cut there. Using Count would put Length beyond the terminator.
  Buffer->Length += Written;
  return Buffer->Text;
}

// Reads 16 bytes, which the caller must guarantee, and prints them in stored order as eight
// groups. Zeros are kept in full and no run is shortened to "::", so an address starting with
// bytes 20 01 00 00 begins "2001:0000:".
CHAR16* Ipv6AddressText(TEXT_BUFFER* Buffer, const UINT8* A) {
  return TextAppendFormat(Buffer, u"%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", A[0],
                          A[1], A[2], A[3], A[4], A[5], A[6], A[7], A[8], A[9], A[10], A[11], A[12], A[13], A[14],
                          A[15]);
}

//
// Bounded node reads. The table's MinLength makes the fixed reads succeed; the bound is kept on
// every read regardless, and an out-of-range read yields 0 rather than a byte past the node.
//

static inline UINT64 NodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node) { return DevicePathNodeLength(Node); }

// Gives a pointer into the node only when all Count bytes lie inside it, otherwise null. The
// pointer is valid only as long as the node copy it was taken from.
static const UINT8* NodeBytes(const EFI_DEVICE_PATH_PROTOCOL* Node, UINT64 Offset, UINT64 Count) {
  BYTE_CURSOR Cursor;
  if (!CursorAt(Node, NodeLength(Node), Offset, Count, &Cursor)) {
    return nullptr;
  }
  return Cursor.Base;
}

// A little-endian field of Width bytes at Offset, or 0 when it does not lie inside the node.
static UINT64 FieldAt(const EFI_DEVICE_PATH_PROTOCOL* Node, UINT64 Offset, UINT64 Width) {
  BYTE_CURSOR Cursor;
  if (!CursorAt(Node, NodeLength(Node), Offset, Width, &Cursor)) {
    return 0;
  }
  UINT64 Value = 0;
  // Builds the value from the highest byte down, so bytes 34 12 give 0x12 and then 0x1234. Reading
  // byte by byte also allows fields at odd offsets, such as the 64-bit one at offset 5 in BmcText.
  // Width must not exceed 8, or the first bytes would be shifted out.
  for (UINT64 Index = Width; Index > 0; Index--) {
    Value = (Value << 8) | Cursor.Base[Index - 1];
  }
  return Value;
}

// The casts in this and the next readers lose nothing, because FieldAt builds its value from
// exactly Width bytes.
static UINT8 U8At(const EFI_DEVICE_PATH_PROTOCOL* Node, UINT64 Offset) {
  return static_cast<UINT8>(FieldAt(Node, Offset, 1));
}
static UINT16 U16At(const EFI_DEVICE_PATH_PROTOCOL* Node, UINT64 Offset) {
  return static_cast<UINT16>(FieldAt(Node, Offset, 2));
}
static UINT32 U32At(const EFI_DEVICE_PATH_PROTOCOL* Node, UINT64 Offset) {
  return static_cast<UINT32>(FieldAt(Node, Offset, 4));
}
static UINT64 U64At(const EFI_DEVICE_PATH_PROTOCOL* Node, UINT64 Offset) { return FieldAt(Node, Offset, 8); }

// Yields null when fewer than 16 bytes remain at Offset. Formatters that hand the result straight
// to "%g" rely on their table row's MinLength to rule that out.
static const EFI_GUID* GuidAt(const EFI_DEVICE_PATH_PROTOCOL* Node, UINT64 Offset) {
  return reinterpret_cast<const EFI_GUID*>(NodeBytes(Node, Offset, sizeof(EFI_GUID)));
}

// A GUID that does not fit in the node counts as not equal, so callers can test several candidates
// without a length check first.
static bool GuidAtIs(const EFI_DEVICE_PATH_PROTOCOL* Node, UINT64 Offset, const EFI_GUID* Guid) {
  const EFI_GUID* At = GuidAt(Node, Offset);
  return At != nullptr && GuidEqual(At, Guid);
}

// An embedded string: where it starts and how many characters it has before its null, the end
// of the node or MaxChars, whichever comes first. Pointer and count go to "%.*a" / "%.*s".
typedef struct {
  // Not necessarily null-terminated, so it must be passed together with Count.
  const VOID* Chars;
  UINT64 Count;
  UINT64 End;  // node offset just past the string and its null (or the node end)
} NODE_STRING;

// CharSize is 1 or 2 bytes. For a 12-byte node, Offset 4 and CharSize 2, the characters "ab" and a
// null give Count 2 and End 10; with four characters and no null, Count is 4 and End 12.
static NODE_STRING StringAt(const EFI_DEVICE_PATH_PROTOCOL* Node, UINT64 Offset, UINT64 CharSize, UINT64 MaxChars) {
  NODE_STRING String = {u"", 0, Offset};
  UINT64 Length = NodeLength(Node);
  // Reached when an earlier string ran up to the node end. The result is an empty string whose End
  // is the node length, so strings chained after it come out empty as well.
  if (Offset >= Length) {
    String.End = Length;
    return String;
  }
  String.Chars = reinterpret_cast<const UINT8*>(Node) + Offset;
  // The division drops an odd last byte of a two-byte string, so no character is read half from
  // outside the node.
  UINT64 Available = (Length - Offset) / CharSize;
  UINT64 Limit = Available < MaxChars ? Available : MaxChars;
  while (String.Count < Limit) {
    UINT64 At = Offset + String.Count * CharSize;
    UINT16 Character = CharSize == 2 ? U16At(Node, At) : U8At(Node, At);
    if (Character == 0) {
      // End skips the null, which makes it the start of the next string when several are stored
      // back to back, as in AcpiExtendedText.
      String.End = At + CharSize;
      return String;
    }
    String.Count++;
  }
  String.End = Offset + String.Count * CharSize;
  return String;
}

// The all-ones limit leaves the null and the node end as the only bounds.
static NODE_STRING AsciiAt(const EFI_DEVICE_PATH_PROTOCOL* Node, UINT64 Offset) {
  return StringAt(Node, Offset, 1, ~0ull);
}

// Prints the bytes from From up to but not including To in stored order, two digits each with no
// separator. To may lie beyond the node; the loop stops at the node end.
static VOID AppendHexBytes(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, UINT64 From, UINT64 To) {
  UINT64 Length = NodeLength(Node);
  for (UINT64 Offset = From; Offset < To && Offset < Length; Offset++) {
    TextAppendFormat(Buffer, u"%02x", U8At(Node, Offset));
  }
}

// The four bytes are printed in stored order. Any that lies outside the node prints as 0, so the
// text keeps its four parts.
static VOID AppendIpv4(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, UINT64 Offset) {
  TextAppendFormat(Buffer, u"%d.%d.%d.%d", U8At(Node, Offset), U8At(Node, Offset + 1), U8At(Node, Offset + 2),
                   U8At(Node, Offset + 3));
}

static VOID AppendIpv6(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, UINT64 Offset) {
  // Unlike AppendIpv4, this appends nothing at all unless the full 16 bytes lie inside the node.
  const UINT8* Address = NodeBytes(Node, Offset, 16);
  if (Address != nullptr) {
    Ipv6AddressText(Buffer, Address);
  }
}

//
// Node formatters, in table order.
//

static VOID EFIAPI FallbackNodeText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  // Handles nodes with no table row, nodes too short for their row, and two short vendor forms in
  // MessagingVendorText. Type and SubType are read directly because the walk has already made sure
  // that the four header bytes exist. A hardware node of subtype 9 with data bytes 12 34 prints as
  // "HardwarePath(9,1234)".
  const CHAR16* Name = nullptr;
  for (const NODE_TYPE_NAME* Row = NODE_TYPE_NAMES; Row->Name != nullptr; Row++) {
    if (Row->Type == Node->Type) {
      Name = Row->Name;
      break;
    }
  }
  if (Name != nullptr) {
    TextAppendFormat(Buffer, u"%s(%d", Name, Node->SubType);
  } else {
    TextAppendFormat(Buffer, u"Path(%d,%d", Node->Type, Node->SubType);
  }
  // Without this test a bare four-byte node would print a comma with nothing after it.
  if (NodeLength(Node) > 4) {
    TextAppendFormat(Buffer, u",");
    AppendHexBytes(Buffer, Node, 4, NodeLength(Node));
  }
  TextAppendFormat(Buffer, u")");
}

static VOID EFIAPI PciText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  // The byte at offset 5 is the device number and the one at 4 the function, so they print in the
  // reverse of their stored order: bytes 01 03 give "Pci(0x3,0x1)".
  TextAppendFormat(Buffer, u"Pci(0x%x,0x%x)", U8At(Node, 5), U8At(Node, 4));
}

static VOID EFIAPI PcCardText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"PcCard(0x%x)", U8At(Node, 4));
}

static VOID EFIAPI MemoryMappedText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  // The 64-bit reads go with "%lx" and the 32-bit one with "%x"; a specifier that doesn't match
  // its argument would misread the argument list.
  TextAppendFormat(Buffer, u"MemoryMapped(0x%x,0x%lx,0x%lx)", U32At(Node, 4), U64At(Node, 8), U64At(Node, 16));
}

// Generic vendor text: "Ven<Kind>(<GUID>[,<data bytes>])".
static VOID VendorText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, const CHAR16* Kind) {
  TextAppendFormat(Buffer, u"Ven%s(%g", Kind, GuidAt(Node, 4));
  // The data starts at offset 20, after the 4-byte header and the 16-byte GUID. The callers are
  // reached only with at least VENDOR_NODE_SIZE bytes, so a different length means a longer node;
  // an exact one has no data and gets no comma.
  if (NodeLength(Node) != VENDOR_NODE_SIZE) {
    TextAppendFormat(Buffer, u",");
    AppendHexBytes(Buffer, Node, 20, NodeLength(Node));
  }
  TextAppendFormat(Buffer, u")");
}

static VOID EFIAPI HardwareVendorText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  VendorText(Buffer, Node, u"Hw");
}

static VOID EFIAPI ControllerText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"Ctrl(0x%x)", U32At(Node, 4));
}

static VOID EFIAPI BmcText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"BMC(0x%x,0x%lx)", U8At(Node, 4), U64At(Node, 5));
}

// "PNP" packed as three five-bit letters counted from A = 1: 16 << 10 | 14 << 5 | 16 = 0x41D0.
// EisaIdText undoes the same packing.
static constexpr UINT32 PNP_EISA_VENDOR = 0x41D0;

static VOID EFIAPI AcpiText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  UINT32 Hid = U32At(Node, 4);
  UINT32 Uid = U32At(Node, 8);
  // The low half of the identifier is the vendor and the high half the product. Other vendors
  // print the raw 32-bit value, since the names below belong to PNP numbers.
  if ((Hid & 0xFFFF) != PNP_EISA_VENDOR) {
    TextAppendFormat(Buffer, u"Acpi(0x%08x,0x%x)", Hid, Uid);
    return;
  }
  // With Hid 0x0A0341D0 and Uid 0 the vendor test passes, the product is 0x0A03 and the text is
  // "PciRoot(0x0)".
  switch (Hid >> 16) {
    case 0x0301:
      TextAppendFormat(Buffer, u"Keyboard(0x%x)", Uid);
      break;
    case 0x0401:
      TextAppendFormat(Buffer, u"ParallelPort(0x%x)", Uid);
      break;
    case 0x0501:
      TextAppendFormat(Buffer, u"Serial(0x%x)", Uid);
      break;
    case 0x0604:
      TextAppendFormat(Buffer, u"Floppy(0x%x)", Uid);
      break;
    case 0x0A03:
      TextAppendFormat(Buffer, u"PciRoot(0x%x)", Uid);
      break;
    case 0x0A08:
      TextAppendFormat(Buffer, u"PcieRoot(0x%x)", Uid);
      break;
    default:
      // A product number without a name of its own still shows the PNP vendor, with the number
      // padded to four digits.
      TextAppendFormat(Buffer, u"Acpi(PNP%04x,0x%x)", Hid >> 16, Uid);
      break;
  }
}

// The compressed EISA identifier as three letters and four hexadecimal digits (PNP0A03).
static VOID EisaIdText(UINT32 Id, CHAR16 Text[11]) {
  // For 0x0A0341D0 the letter fields are 16, 14 and 16, which added to 0x40 give P, N and P. The
  // result takes 8 of the 11 characters, terminator included; 22 is the array size in bytes. An Id
  // of 0 gives "@@@0000", because 0x40 is the "@" sign.
  FormatUcs2(Text, 22, u"%c%c%c%04X", 0x40 + ((Id >> 10) & 0x1F), 0x40 + ((Id >> 5) & 0x1F), 0x40 + (Id & 0x1F),
             Id >> 16);
}

static VOID EFIAPI AcpiExtendedText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  UINT32 Hid = U32At(Node, 4);
  UINT32 Uid = U32At(Node, 8);
  UINT32 Cid = U32At(Node, 12);
  // The three strings lie back to back in the order HID, UID, CID, so each start depends on the
  // End of the one before and this order of calls must stay.
  NODE_STRING HidStr = AsciiAt(Node, 16);
  NODE_STRING UidStr = AsciiAt(Node, HidStr.End);
  NODE_STRING CidStr = AsciiAt(Node, UidStr.End);
  CHAR16 HidText[11];
  CHAR16 CidText[11];
  EisaIdText(Hid, HidText);
  EisaIdText(Cid, CidText);
  // The short form applies when the UID string is the only string present. It leaves out the
  // numeric Uid, which the long form below prints.
  if (HidStr.Count == 0 && CidStr.Count == 0 && UidStr.Count != 0) {
    // A zero Cid is written as a plain 0 here; EisaIdText would turn it into "@@@0000".
    if (Cid == 0) {
      TextAppendFormat(Buffer, u"AcpiExp(%s,0,%.*a)", HidText, UidStr.Count, UidStr.Chars);
    } else {
      TextAppendFormat(Buffer, u"AcpiExp(%s,%s,%.*a)", HidText, CidText, UidStr.Count, UidStr.Chars);
    }
    return;
  }
  // The strings are printed as HID, CID, UID, which differs from their order in the node.
  TextAppendFormat(Buffer, u"AcpiEx(%s,%s,0x%x,%.*a,%.*a,%.*a)", HidText, CidText, Uid, HidStr.Count, HidStr.Chars,
                   CidStr.Count, CidStr.Chars, UidStr.Count, UidStr.Chars);
}

static VOID EFIAPI AcpiAdrText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"AcpiAdr(0x%x", U32At(Node, 4));
  // The first value ends at offset 8, and MinLength keeps the subtraction from wrapping. A 16-byte
  // node gives (16 - 8) / 4 = 2 further values, three in all; a tail shorter than 4 bytes is
  // dropped.
  UINT64 Extra = (NodeLength(Node) - 8) / 4;
  for (UINT64 Index = 0; Index < Extra; Index++) {
    TextAppendFormat(Buffer, u",0x%x", U32At(Node, 8 + Index * 4));
  }
  TextAppendFormat(Buffer, u")");
}

static VOID EFIAPI AtapiText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  // Just the value 1 selects Secondary or Slave; any other value prints as Primary or Master.
  TextAppendFormat(Buffer, u"Ata(%s,%s,0x%x)", U8At(Node, 4) == 1 ? u"Secondary" : u"Primary",
                   U8At(Node, 5) == 1 ? u"Slave" : u"Master", U16At(Node, 6));
}

static VOID EFIAPI ScsiText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"Scsi(0x%x,0x%x)", U16At(Node, 4), U16At(Node, 6));
}

static VOID EFIAPI FibreText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  // Both fields are read as little-endian numbers, so stored bytes 01 to 08 print as
  // 0x807060504030201. FibreExText prints the same bytes in stored order.
  TextAppendFormat(Buffer, u"Fibre(0x%lx,0x%lx)", U64At(Node, 8), U64At(Node, 16));
}

static VOID EFIAPI FibreExText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"FibreEx(0x");
  // These fields are byte arrays, not numbers: bytes 01 to 08 print as 0102030405060708, leading
  // zeros included.
  AppendHexBytes(Buffer, Node, 8, 16);
  TextAppendFormat(Buffer, u",0x");
  AppendHexBytes(Buffer, Node, 16, 24);
  TextAppendFormat(Buffer, u")");
}

// SAS device topology from the Info word; Trailing adds the comma the SAS vendor form carries.
static VOID SasTopologyText(TEXT_BUFFER* Buffer, UINT16 Info, bool Trailing) {
  // Bits 0 to 3 select the form and bit 7 is tested with them. When all five are clear there is no
  // topology to show, whatever the other bits hold.
  if ((Info & 0x8F) == 0) {
    TextAppendFormat(Buffer, Trailing ? u"NoTopology,0,0,0," : u"NoTopology,0,0,0");
  } else if ((Info & 0x0F) > 2 || (Info & 0x80) != 0) {
    // A low nibble above 2, or bit 7 set, has no decoded form, so the raw word is shown; the zeros
    // keep the number of fields the same in every form.
    TextAppendFormat(Buffer, Trailing ? u"0x%x,0,0,0," : u"0x%x,0,0,0", Info);
  } else {
    // Only a low nibble of 1 or 2 gets here. Info 0x0352 has nibble 2 with bits 4 and 6 set, and
    // prints "SATA,Internal,Expanded,0x4".
    TextAppendFormat(Buffer, u"%s,%s,%s,", (Info & 0x10) ? u"SATA" : u"SAS", (Info & 0x20) ? u"External" : u"Internal",
                     (Info & 0x40) ? u"Expanded" : u"Direct");
    // With nibble 1 the high byte is ignored. With nibble 2 it holds a count less one, so a stored
    // 3 prints as 0x4.
    if ((Info & 0x0F) == 1) {
      TextAppendFormat(Buffer, Trailing ? u"0," : u"0");
    } else {
      TextAppendFormat(Buffer, Trailing ? u"0x%x," : u"0x%x", (Info >> 8) + 1);
    }
  }
}

static VOID EFIAPI SasExText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"SasEx(0x");
  AppendHexBytes(Buffer, Node, 4, 12);
  TextAppendFormat(Buffer, u",0x");
  AppendHexBytes(Buffer, Node, 12, 20);
  // The word at offset 22 is printed before the topology word at 20, the reverse of their order in
  // the node.
  TextAppendFormat(Buffer, u",0x%x,", U16At(Node, 22));
  SasTopologyText(Buffer, U16At(Node, 20), false);
  TextAppendFormat(Buffer, u")");
}

static VOID EFIAPI NvmeText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  // The eight bytes from offset 8 are printed last to first, so stored bytes 01 to 08 give
  // "08-07-06-05-04-03-02-01".
  TextAppendFormat(Buffer, u"NVMe(0x%x,%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x)", U32At(Node, 4), U8At(Node, 15),
                   U8At(Node, 14), U8At(Node, 13), U8At(Node, 12), U8At(Node, 11), U8At(Node, 10), U8At(Node, 9),
                   U8At(Node, 8));
}

static VOID EFIAPI UfsText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"UFS(0x%x,0x%x)", U8At(Node, 4), U8At(Node, 5));
}

static VOID EFIAPI SdText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"SD(0x%x)", U8At(Node, 4));
}

static VOID EFIAPI EmmcText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"eMMC(0x%x)", U8At(Node, 4));
}

static VOID EFIAPI I1394Text(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"I1394(%016lx)", U64At(Node, 8));
}

static VOID EFIAPI UsbText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"USB(0x%x,0x%x)", U8At(Node, 4), U8At(Node, 5));
}

static VOID EFIAPI UsbWwidText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  // The serial number takes the rest of the node after offset 10 and needs no null at its end.
  // With no characters there it prints as an empty pair of quotes.
  NODE_STRING Serial = StringAt(Node, 10, 2, ~0ull);
  TextAppendFormat(Buffer, u"UsbWwid(0x%x,0x%x,0x%x,\"%.*s\")", U16At(Node, 6), U16At(Node, 8), U16At(Node, 4),
                   Serial.Count, Serial.Chars);
}

static VOID EFIAPI UnitText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"Unit(0x%x)", U8At(Node, 4));
}

typedef struct {
  UINT8 DeviceClass;
  const CHAR16* Name;
} USB_CLASS_NAME;

// Names for device classes that one number identifies. The loop in UsbClassText runs over the
// whole array, so no end marker is needed.
static constexpr USB_CLASS_NAME USB_CLASS_NAMES[] = {
    {1, u"UsbAudio"},      {2, u"UsbCDCControl"},  {3, u"UsbHID"},          {6, u"UsbImage"},
    {7, u"UsbPrinter"},    {8, u"UsbMassStorage"}, {9, u"UsbHub"},          {10, u"UsbCDCData"},
    {11, u"UsbSmartCard"}, {14, u"UsbVideo"},      {220, u"UsbDiagnostic"}, {224, u"UsbWireless"},
};

static VOID EFIAPI UsbClassText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  UINT16 VendorId = U16At(Node, 4);
  UINT16 ProductId = U16At(Node, 6);
  UINT8 Class = U8At(Node, 8);
  UINT8 SubClass = U8At(Node, 9);
  UINT8 Protocol = U8At(Node, 10);
  for (const USB_CLASS_NAME& Row : USB_CLASS_NAMES) {
    if (Row.DeviceClass == Class) {
      // The class number is left out because the name already stands for it; the generic form at
      // the end prints it.
      TextAppendFormat(Buffer, u"%s(0x%x,0x%x,0x%x,0x%x)", Row.Name, VendorId, ProductId, SubClass, Protocol);
      return;
    }
  }
  // Class 254 is named by its subclass, so the subclass is left out of the text too. Subclasses
  // other than 1 to 3 fall through to the generic form.
  if (Class == 254) {
    const CHAR16* Name = SubClass == 1   ? u"UsbDeviceFirmwareUpdate"
                         : SubClass == 2 ? u"UsbIrdaBridge"
                         : SubClass == 3 ? u"UsbTestAndMeasurement"
                                         : nullptr;
    if (Name != nullptr) {
      TextAppendFormat(Buffer, u"%s(0x%x,0x%x,0x%x)", Name, VendorId, ProductId, Protocol);
      return;
    }
  }
  TextAppendFormat(Buffer, u"UsbClass(0x%x,0x%x,0x%x,0x%x,0x%x)", VendorId, ProductId, Class, SubClass, Protocol);
}

static VOID EFIAPI SataText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"Sata(0x%x,0x%x,0x%x)", U16At(Node, 4), U16At(Node, 6), U16At(Node, 8));
}

static VOID EFIAPI I2oText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"I2O(0x%x)", U32At(Node, 4));
}

static VOID EFIAPI MacText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  // The interface type follows the 32-byte address field, which fills offsets 4 to 35.
  UINT8 IfType = U8At(Node, 36);
  TextAppendFormat(Buffer, u"MAC(");
  // Types 0 and 1 use six address bytes, so offsets 4 to 9 are printed; for other types the used
  // length isn't known here and the whole field is shown.
  AppendHexBytes(Buffer, Node, 4, 4 + ((IfType == 0 || IfType == 1) ? 6 : 32));
  TextAppendFormat(Buffer, u",0x%x)", IfType);
}

// 6 and 17 are the IP protocol numbers of TCP and UDP; any other value is kept as a number so that
// nothing is lost.
static VOID ProtocolText(TEXT_BUFFER* Buffer, UINT16 Protocol) {
  if (Protocol == 6) {
    TextAppendFormat(Buffer, u"TCP");
  } else if (Protocol == 17) {
    TextAppendFormat(Buffer, u"UDP");
  } else {
    TextAppendFormat(Buffer, u"0x%x", Protocol);
  }
}

static VOID EFIAPI Ipv4Text(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"IPv4(");
  // The remote address at offset 8 is printed first and the local one at offset 4 after the
  // protocol and origin.
  AppendIpv4(Buffer, Node, 8);
  TextAppendFormat(Buffer, u",");
  ProtocolText(Buffer, U16At(Node, 16));
  TextAppendFormat(Buffer, u",%s,", U8At(Node, 18) != 0 ? u"Static" : u"DHCP");
  AppendIpv4(Buffer, Node, 4);
  // The table admits the shorter form too, which ends before these two addresses. The test is for
  // the exact full size, so a node of any other length ends its text with the local address.
  if (NodeLength(Node) == IPV4_NODE_SIZE) {
    TextAppendFormat(Buffer, u",");
    AppendIpv4(Buffer, Node, 19);
    TextAppendFormat(Buffer, u",");
    AppendIpv4(Buffer, Node, 23);
  }
  TextAppendFormat(Buffer, u")");
}

static VOID EFIAPI Ipv6Text(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"IPv6(");
  AppendIpv6(Buffer, Node, 20);
  TextAppendFormat(Buffer, u",");
  ProtocolText(Buffer, U16At(Node, 40));
  // Origin 0 and 1 have texts of their own; every other value prints as the stateful form.
  UINT8 Origin = U8At(Node, 42);
  TextAppendFormat(Buffer, Origin == 0   ? u",Static,"
                           : Origin == 1 ? u",StatelessAutoConfigure,"
                                         : u",StatefulAutoConfigure,");
  AppendIpv6(Buffer, Node, 4);
  // As in Ipv4Text, the last fields, a single byte and a 16-byte address, are printed only for a
  // node of exactly the full size.
  if (NodeLength(Node) == IPV6_NODE_SIZE) {
    TextAppendFormat(Buffer, u",0x%x,", U8At(Node, 43));
    AppendIpv6(Buffer, Node, 44);
  }
  TextAppendFormat(Buffer, u")");
}

static VOID EFIAPI InfinibandText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"Infiniband(0x%x,%g,0x%lx,0x%lx,0x%lx)", U32At(Node, 4), GuidAt(Node, 8), U64At(Node, 24),
                   U64At(Node, 32), U64At(Node, 40));
}

static VOID EFIAPI UartText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  UINT64 BaudRate = U64At(Node, 8);
  UINT8 DataBits = U8At(Node, 16);
  UINT8 Parity = U8At(Node, 17);
  UINT8 StopBits = U8At(Node, 18);
  // Zero stands for the default in the rate and in the data bits. A node with 115200, 8, parity 1
  // and stop bits 1 prints "Uart(115200,8,N,1)".
  if (BaudRate == 0) {
    TextAppendFormat(Buffer, u"Uart(DEFAULT,");
  } else {
    TextAppendFormat(Buffer, u"Uart(%ld,", BaudRate);
  }
  if (DataBits == 0) {
    TextAppendFormat(Buffer, u"DEFAULT,");
  } else {
    TextAppendFormat(Buffer, u"%d,", DataBits);
  }
  static constexpr CHAR16 PARITY_LETTERS[] = u"DNEOMS";
  // The value indexes the letters, so 2 gives E. The limit of 5 also keeps out the string's own
  // terminator, which sits at index 6.
  TextAppendFormat(Buffer, u"%c,", Parity <= 5 ? PARITY_LETTERS[Parity] : u'x');
  static constexpr const CHAR16* STOP_BITS_TEXTS[] = {u"D)", u"1)", u"1.5)", u"2)"};
  // Each entry brings its own closing bracket and is used as the format itself, so a new entry
  // must not contain a percent sign. The value is an index, not a count: 2 means "1.5".
  TextAppendFormat(Buffer, StopBits <= 3 ? STOP_BITS_TEXTS[StopBits] : u"x)");
}

static VOID EFIAPI MessagingVendorText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                       BOOLEAN AllowShortcuts) {
  // Without shortcuts even the known GUIDs print in the generic "VenMsg" form, which shows the
  // GUID and all data bytes.
  if (AllowShortcuts) {
    if (GuidAtIs(Node, 4, &DEVICE_PATH_MESSAGING_PC_ANSI)) {
      TextAppendFormat(Buffer, u"VenPcAnsi()");
      return;
    }
    if (GuidAtIs(Node, 4, &DEVICE_PATH_MESSAGING_VT_100)) {
      TextAppendFormat(Buffer, u"VenVt100()");
      return;
    }
    if (GuidAtIs(Node, 4, &DEVICE_PATH_MESSAGING_VT_100_PLUS)) {
      TextAppendFormat(Buffer, u"VenVt100Plus()");
      return;
    }
    if (GuidAtIs(Node, 4, &DEVICE_PATH_MESSAGING_VT_UTF8)) {
      TextAppendFormat(Buffer, u"VenUtf8()");
      return;
    }
    if (GuidAtIs(Node, 4, &EFI_DEBUGPORT_PROTOCOL_GUID)) {
      TextAppendFormat(Buffer, u"DebugPort()");
      return;
    }
    if (GuidAtIs(Node, 4, &DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL)) {
      // The table row guarantees just the GUID for this subtype. The forms that read further
      // fields must check their own size here.
      if (NodeLength(Node) < UART_FLOW_CONTROL_NODE_SIZE) {
        FallbackNodeText(Buffer, Node, AllowShortcuts);
        return;
      }
      static constexpr const CHAR16* FLOW_CONTROL_TEXTS[] = {u"None", u"Hardware", u"XonXoff"};
      // The mask keeps Map within 0 to 3, and the test below excludes 3, so the index stays inside
      // the three texts.
      UINT32 Map = U32At(Node, 20) & 3;
      if (Map != 3) {  // map 3 has no text at all
        TextAppendFormat(Buffer, u"UartFlowCtrl(%s)", FLOW_CONTROL_TEXTS[Map]);
      }
      return;
    }
    if (GuidAtIs(Node, 4, &EFI_SAS_DEVICE_PATH_GUID)) {
      if (NodeLength(Node) < SAS_VENDOR_NODE_SIZE) {
        FallbackNodeText(Buffer, Node, AllowShortcuts);
        return;
      }
      // The two 64-bit fields are printed as numbers here, whereas SasExText prints its addresses
      // byte by byte. The topology text supplies its own trailing comma, and the field at offset
      // 20, first after the GUID, is printed last.
      TextAppendFormat(Buffer, u"SAS(0x%lx,0x%lx,0x%x,", U64At(Node, 24), U64At(Node, 32), U16At(Node, 42));
      SasTopologyText(Buffer, U16At(Node, 40), true);
      TextAppendFormat(Buffer, u"0x%x)", U32At(Node, 20));
      return;
    }
  }
  VendorText(Buffer, Node, u"Msg");
}

static VOID EFIAPI IscsiText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  UINT16 LoginOption = U16At(Node, 6);
  // The target name runs from offset 18 to its null or the node end but is printed first, ahead of
  // the fixed fields.
  NODE_STRING TargetName = AsciiAt(Node, 18);
  TextAppendFormat(Buffer, u"iSCSI(%.*a,0x%x,0x", TargetName.Count, TargetName.Chars, U16At(Node, 16));
  AppendHexBytes(Buffer, Node, 8, 16);
  // The next three pieces decode LoginOption: bit 1 and bit 3 each choose a digest, and bit 11 is
  // tested before bit 12, so it wins when both are set. A value of 0x1002 gives
  // "CRC32C,None,CHAP_UNI".
  TextAppendFormat(Buffer, u",%s,", (LoginOption & 0x0002) ? u"CRC32C" : u"None");
  TextAppendFormat(Buffer, u"%s,", (LoginOption & 0x0008) ? u"CRC32C" : u"None");
  TextAppendFormat(Buffer, u"%s,",
                   (LoginOption & 0x0800)   ? u"None"
                   : (LoginOption & 0x1000) ? u"CHAP_UNI"
                                            : u"CHAP_BI");
  TextAppendFormat(Buffer, u"%s)", U16At(Node, 4) == 0 ? u"TCP" : u"reserved");
}

static VOID EFIAPI VlanText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"Vlan(%d)", U16At(Node, 4));
}

static VOID EFIAPI DnsText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  bool IsIpv6 = U8At(Node, 4) != 0;
  // Each server takes a 16-byte slot even when the address is IPv4 and fills only the first four
  // bytes. A 37-byte node gives (37 - 5) / 16 = 2 servers, at offsets 5 and 21; an incomplete last
  // slot is ignored.
  UINT64 Servers = (NodeLength(Node) - 5) / 16;
  TextAppendFormat(Buffer, u"Dns(");
  for (UINT64 Index = 0; Index < Servers; Index++) {
    if (Index != 0) {
      TextAppendFormat(Buffer, u",");
    }
    if (IsIpv6) {
      AppendIpv6(Buffer, Node, 5 + Index * 16);
    } else {
      AppendIpv4(Buffer, Node, 5 + Index * 16);
    }
  }
  TextAppendFormat(Buffer, u")");
}

static VOID EFIAPI UriText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  // The URI needs no null, as the node end bounds it, and an empty one prints "Uri()". A long URI
  // can exceed the scratch area and then takes the second print in TextAppendFormat.
  NODE_STRING Uri = AsciiAt(Node, 4);
  TextAppendFormat(Buffer, u"Uri(%.*a)", Uri.Count, Uri.Chars);
}

static VOID EFIAPI BluetoothText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"Bluetooth(%02x%02x%02x%02x%02x%02x)", U8At(Node, 4), U8At(Node, 5), U8At(Node, 6),
                   U8At(Node, 7), U8At(Node, 8), U8At(Node, 9));
}

static VOID EFIAPI WifiText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  // The name may fill all 32 bytes of its field without a null, so the field size is passed as a
  // limit of its own.
  NODE_STRING Ssid = StringAt(Node, 4, 1, 32);
  TextAppendFormat(Buffer, u"Wi-Fi(%.*a)", Ssid.Count, Ssid.Chars);
}

static VOID EFIAPI BluetoothLeText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"BluetoothLE(%02x%02x%02x%02x%02x%02x,0x%02x)", U8At(Node, 4), U8At(Node, 5), U8At(Node, 6),
                   U8At(Node, 7), U8At(Node, 8), U8At(Node, 9), U8At(Node, 10));
}

static VOID EFIAPI HardDriveText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  UINT32 PartitionNumber = U32At(Node, 4);
  UINT8 SignatureType = U8At(Node, 41);
  // The type byte at offset 41 decides how the signature at offset 24 is read: four bytes as a
  // number for MBR, a full GUID for GPT. Any other type prints its number, with 0 in place of the
  // signature.
  if (SignatureType == 1) {
    TextAppendFormat(Buffer, u"HD(%d,%s,0x%08x,", PartitionNumber, u"MBR", U32At(Node, 24));
  } else if (SignatureType == 2) {
    TextAppendFormat(Buffer, u"HD(%d,%s,%g,", PartitionNumber, u"GPT", GuidAt(Node, 24));
  } else {
    TextAppendFormat(Buffer, u"HD(%d,%d,0,", PartitionNumber, SignatureType);
  }
  // The start and size are common to the three forms, so they are appended once and also close the
  // bracket.
  TextAppendFormat(Buffer, u"0x%lx,0x%lx)", U64At(Node, 8), U64At(Node, 16));
}

static VOID EFIAPI CdromText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"CDROM(0x%x,0x%lx,0x%lx)", U32At(Node, 4), U64At(Node, 8), U64At(Node, 16));
}

static VOID EFIAPI MediaVendorText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  VendorText(Buffer, Node, u"Media");
}

static VOID EFIAPI MediaProtocolText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"Media(%g)", GuidAt(Node, 4));
}

static VOID EFIAPI FilePathText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  // A file path is printed bare, without a name or brackets, so the node text is the path itself.
  // An empty name adds nothing.
  NODE_STRING PathName = StringAt(Node, 4, 2, ~0ull);
  TextAppendFormat(Buffer, u"%.*s", PathName.Count, PathName.Chars);
}

static VOID EFIAPI FirmwareVolumeText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"Fv(%g)", GuidAt(Node, 4));
}

static VOID EFIAPI FirmwareFileText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"FvFile(%g)", GuidAt(Node, 4));
}

static VOID EFIAPI OffsetRangeText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  TextAppendFormat(Buffer, u"Offset(0x%lx,0x%lx)", U64At(Node, 8), U64At(Node, 16));
}

static VOID EFIAPI RamDiskText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  // Each address is stored as two 32-bit halves, low half first: 0x10000000 and 0x1 give
  // 0x110000000. The cast must come before the shift, since shifting a 32-bit value by 32 is
  // undefined.
  UINT64 Start = static_cast<UINT64>(U32At(Node, 4)) | (static_cast<UINT64>(U32At(Node, 8)) << 32);
  UINT64 End = static_cast<UINT64>(U32At(Node, 12)) | (static_cast<UINT64>(U32At(Node, 16)) << 32);
  UINT16 Instance = U16At(Node, 36);
  // The four known disk types get a name in place of their GUID; the unnamed form below prints the
  // GUID so that the type is still visible.
  const CHAR16* Name = GuidAtIs(Node, 20, &EFI_VIRTUAL_DISK_GUID)              ? u"VirtualDisk"
                       : GuidAtIs(Node, 20, &EFI_VIRTUAL_CD_GUID)              ? u"VirtualCD"
                       : GuidAtIs(Node, 20, &EFI_PERSISTENT_VIRTUAL_DISK_GUID) ? u"PersistentVirtualDisk"
                       : GuidAtIs(Node, 20, &EFI_PERSISTENT_VIRTUAL_CD_GUID)   ? u"PersistentVirtualCD"
                                                                               : nullptr;
  if (Name != nullptr) {
    TextAppendFormat(Buffer, u"%s(0x%lx,0x%lx,%d)", Name, Start, End, Instance);
  } else {
    TextAppendFormat(Buffer, u"RamDisk(0x%lx,0x%lx,%d,%g)", Start, End, Instance, GuidAt(Node, 20));
  }
}

static VOID EFIAPI BbsText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN) {
  static constexpr const CHAR16* DEVICE_TYPE_TEXTS[] = {u"Floppy", u"HD", u"CDROM", u"PCMCIA", u"USB", u"Network"};
  UINT16 DeviceType = U16At(Node, 4);
  NODE_STRING Description = AsciiAt(Node, 8);
  // Types 1 to 6 map to entries 0 to 5, so type 2 prints "HD". The range test must include the
  // lower bound, as type 0 would index before the array.
  if (DeviceType >= 1 && DeviceType <= 6) {
    TextAppendFormat(Buffer, u"BBS(%s,%.*a", DEVICE_TYPE_TEXTS[DeviceType - 1], Description.Count, Description.Chars);
  } else {
    TextAppendFormat(Buffer, u"BBS(0x%x,%.*a", DeviceType, Description.Count, Description.Chars);
  }
  TextAppendFormat(Buffer, u",0x%x)", U16At(Node, 6));
}

// The comma separates the instances of a multi-instance path. DevicePathToText recognises this
// formatter by its address to avoid a slash before it, and the comma itself stops a slash after
// it.
static VOID EFIAPI EndInstanceText(TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN) {
  TextAppendFormat(Buffer, u",");
}

// The first row matching both Type and SubType wins, so a pair should appear once. A new row's
// MinLength must cover every fixed offset its formatter reads, or short nodes would print zeros
// for missing fields or pass a null GUID to "%g". The IPv4 and IPv6 rows name the shorter form,
// and their formatters test for the longer one.
static constexpr NODE_TEXT_ROW NODE_TEXT_TABLE[] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, PCI_NODE_SIZE, PciText},
    {HARDWARE_DEVICE_PATH, HW_PCCARD_DP, PCCARD_NODE_SIZE, PcCardText},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, MEMMAP_NODE_SIZE, MemoryMappedText},
    {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, VENDOR_NODE_SIZE, HardwareVendorText},
    {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, CONTROLLER_NODE_SIZE, ControllerText},
    {HARDWARE_DEVICE_PATH, HW_BMC_DP, BMC_NODE_SIZE, BmcText},
    {ACPI_DEVICE_PATH, ACPI_DP, ACPI_HID_NODE_SIZE, AcpiText},
    {ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, ACPI_EXTENDED_NODE_SIZE, AcpiExtendedText},
    {ACPI_DEVICE_PATH, ACPI_ADR_DP, ACPI_ADR_NODE_SIZE, AcpiAdrText},
    {MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, ATAPI_NODE_SIZE, AtapiText},
    {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, SCSI_NODE_SIZE, ScsiText},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, FIBRECHANNEL_NODE_SIZE, FibreText},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNELEX_DP, FIBRECHANNELEX_NODE_SIZE, FibreExText},
    {MESSAGING_DEVICE_PATH, MSG_SASEX_DP, SASEX_NODE_SIZE, SasExText},
    {MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, NVME_NAMESPACE_NODE_SIZE, NvmeText},
    {MESSAGING_DEVICE_PATH, MSG_UFS_DP, UFS_NODE_SIZE, UfsText},
    {MESSAGING_DEVICE_PATH, MSG_SD_DP, SD_NODE_SIZE, SdText},
    {MESSAGING_DEVICE_PATH, MSG_EMMC_DP, EMMC_NODE_SIZE, EmmcText},
    {MESSAGING_DEVICE_PATH, MSG_1394_DP, F1394_NODE_SIZE, I1394Text},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, USB_NODE_SIZE, UsbText},
    {MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, USB_WWID_NODE_SIZE, UsbWwidText},
    {MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, DEVICE_LOGICAL_UNIT_NODE_SIZE, UnitText},
    {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, USB_CLASS_NODE_SIZE, UsbClassText},
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, SATA_NODE_SIZE, SataText},
    {MESSAGING_DEVICE_PATH, MSG_I2O_DP, I2O_NODE_SIZE, I2oText},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, MAC_ADDR_NODE_SIZE, MacText},
    {MESSAGING_DEVICE_PATH, MSG_IPV4_DP, IPV4_NODE_SIZE_V1, Ipv4Text},
    {MESSAGING_DEVICE_PATH, MSG_IPV6_DP, IPV6_NODE_SIZE_V1, Ipv6Text},
    {MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP, INFINIBAND_NODE_SIZE, InfinibandText},
    {MESSAGING_DEVICE_PATH, MSG_UART_DP, UART_NODE_SIZE, UartText},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, VENDOR_NODE_SIZE, MessagingVendorText},
    {MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, ISCSI_NODE_SIZE, IscsiText},
    {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, VLAN_NODE_SIZE, VlanText},
    {MESSAGING_DEVICE_PATH, MSG_DNS_DP, DNS_NODE_SIZE, DnsText},
    {MESSAGING_DEVICE_PATH, MSG_URI_DP, URI_NODE_SIZE, UriText},
    {MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_DP, BLUETOOTH_NODE_SIZE, BluetoothText},
    {MESSAGING_DEVICE_PATH, MSG_WIFI_DP, WIFI_NODE_SIZE, WifiText},
    {MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_LE_DP, BLUETOOTH_LE_NODE_SIZE, BluetoothLeText},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, HARDDRIVE_NODE_SIZE, HardDriveText},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, CDROM_NODE_SIZE, CdromText},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, VENDOR_NODE_SIZE, MediaVendorText},
    {MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, MEDIA_PROTOCOL_NODE_SIZE, MediaProtocolText},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, FILEPATH_NODE_SIZE, FilePathText},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, FW_VOL_NODE_SIZE, FirmwareVolumeText},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, FW_FILE_NODE_SIZE, FirmwareFileText},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, OFFSET_RANGE_NODE_SIZE, OffsetRangeText},
    {MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, RAM_DISK_NODE_SIZE, RamDiskText},
    {BBS_DEVICE_PATH, BBS_BBS_DP, BBS_NODE_SIZE, BbsText},
    {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, END_NODE_SIZE, EndInstanceText},
    {0, 0, 0, nullptr},
};
// The count must be raised along with each added row, which makes an accidental loss or
// duplication of a row stop the build.
static_assert(sizeof(NODE_TEXT_TABLE) / sizeof(NODE_TEXT_TABLE[0]) == 50, "49 node formatters and the empty row");

// The result is never null: an unknown pair and a known pair with too short a node both lead to
// FallbackNodeText.
static NODE_FORMATTER FindFormatter(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  for (const NODE_TEXT_ROW* Row = NODE_TEXT_TABLE; Row->Formatter != nullptr; Row++) {
    if (Row->Type == Node->Type && Row->SubType == Node->SubType) {
      return DevicePathNodeLength(Node) >= Row->MinLength ? Row->Formatter : FallbackNodeText;
    }
  }
  return FallbackNodeText;
}

// Converts a path into one newly allocated pool string that the caller must free. Null means a
// null Path or a failed append or allocation. No total size is passed in, so the path must finish
// with an end-entire node or contain a node with a Length below 4; otherwise the walk would run on
// past it.
CHAR16* DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL* Path, BOOLEAN AllowShortcuts) {
  if (Path == nullptr) {
    return nullptr;
  }
  TEXT_BUFFER Buffer = {nullptr, 0, 0, FALSE};
  const EFI_DEVICE_PATH_PROTOCOL* Node = Path;
  while (!DevicePathIsEndEntire(Node)) {
    UINT16 Length = DevicePathNodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      break;  // a zero Length would never move on, 1 to 3 would step into the node's own header
    }
    NODE_FORMATTER Formatter = FindFormatter(Node);
    // A slash goes between two nodes, as in "PciRoot(0x0)/Pci(0x3,0x1)", but not before the first
    // node, before an instance comma or after a comma. A non-zero Length implies that Text exists,
    // so reading its last character is valid.
    if (Buffer.Length != 0 && Formatter != EndInstanceText && Buffer.Text[Buffer.Length - 1] != u',') {
      TextAppendFormat(&Buffer, u"/");
    }
    // Appending the slash may itself have failed. Testing Failed here avoids a pointless copy and
    // sends both failures through the same exit.
    VOID* Copy = Buffer.Failed ? nullptr : PoolAllocateCopy(EfiBootServicesData, Length, Node);
    if (Copy == nullptr) {
      TextRelease(&Buffer);
      return nullptr;
    }
    Formatter(&Buffer, static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Copy), AllowShortcuts);
    // Freed before Failed is looked at, so the copy is released on the failing route as well.
    gBootServices->FreePool(Copy);
    if (Buffer.Failed) {
      // No release is needed, because the append that set Failed has already freed the text.
      return nullptr;
    }
    // The step is taken from the original node; the copy holds a single node with nothing valid
    // after it.
    Node = DevicePathNextNode(Node);
  }
  // No piece was appended, for example because the path begins with its end node. The caller still
  // gets an allocated empty string to free, unless this allocation fails and returns null.
  if (Buffer.Text == nullptr) {
    return static_cast<CHAR16*>(PoolAllocateZeroed(sizeof(CHAR16)));
  }
  return Buffer.Text;
}
