// Implementation notes
// - Nodes are split on '/' outside parentheses; a node is "Name(arguments)" when it starts
//   with a name (a letter, then letters and digits) and a parenthesis; that name must be one
//   this reader knows and the node must end at its closing parenthesis. Any other segment is a
//   file path node (so "\EFI\BOOT\BOOTX64.EFI" stays one node with its back slashes).
// - Parentheses must balance in every node. Errors name the column (from 1) of the node.
// - Numbers are decimal or 0x-prefixed hexadecimal and must fit their field; GUIDs are in
//   registry format. Every node is written field by field, little-endian.
#include "tools/inputs/DevicePathInput.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>

#include "tools/inputs/DatabaseInput.h"

namespace tool {

namespace {

// The text is named whole; At (from 0) is the start of the node at fault.
[[noreturn]] void FailAt(const std::string& Text, size_t At, const std::string& What) {
  throw InputError(Text, "column " + std::to_string(At + 1) + ": " + What);
}

using Bytes = std::vector<uint8_t>;

bool IsNodeName(const std::string& Name) {
  if (Name.empty() || !std::isalpha(static_cast<unsigned char>(Name[0]))) return false;
  return std::all_of(Name.begin(), Name.end(), [](char C) { return std::isalnum(static_cast<unsigned char>(C)) != 0; });
}

// Emits the low byte first, so the result does not depend on the host's byte order: Put(To,
// 0x1234, 2) appends 34 12. Bits above Width bytes are dropped silently, which is why callers
// bound the value first, through CONTEXT::Number or the size check in Node.
void Put(Bytes& To, uint64_t Value, size_t Width) {
  for (size_t Index = 0; Index < Width; Index++) To.push_back(static_cast<uint8_t>(Value >> (8 * Index)));
}

// Copies the GUID as it lies in memory, so its first three fields come out little-endian only on a
// little-endian host, unlike the numbers written by Put.
void PutGuid(Bytes& To, const EFI_GUID& Guid) {
  const auto* Raw = reinterpret_cast<const uint8_t*>(&Guid);
  To.insert(To.end(), Raw, Raw + sizeof(Guid));
}

void Node(Bytes& Path, uint8_t Type, uint8_t SubType, const Bytes& Payload, const std::string& Text, size_t At) {
  if (Payload.size() > 0xFFFF - 4) FailAt(Text, At, "device path node too long");
  Path.push_back(Type);
  Path.push_back(SubType);
  Put(Path, Payload.size() + 4, 2);
  Path.insert(Path.end(), Payload.begin(), Payload.end());
}

struct CONTEXT {
  const std::string& Text;
  size_t At;
  std::vector<std::string> Arguments;

  [[noreturn]] void Fail(const std::string& What) const { FailAt(Text, At, What); }
  // Writers call this before reading arguments, so a wrong count is reported as an InputError
  // instead of the std::out_of_range that Arguments.at would throw.
  void Count(size_t Expected) const {
    if (Arguments.size() != Expected) Fail("expects " + std::to_string(Expected) + " arguments");
  }
  uint64_t Number(size_t Index, uint64_t Max) const {
    const std::string& Argument = Arguments.at(Index);
    size_t Used = 0;
    uint64_t Value = 0;
    try {
      // Base 0 lets the 0x prefix select hexadecimal. An empty argument or a value beyond 64 bits
      // throws here and is reported as not a number.
      Value = std::stoull(Argument, &Used, 0);
    } catch (const std::exception&) {
      Fail("\"" + Argument + "\" is not a number");
    }
    // stoull stops at the first character it cannot use, so "12x" is caught by comparing Used with
    // the length. It also accepts a minus sign and wraps the value, hence the explicit test for
    // '-'.
    if (Used != Argument.size() || Argument.empty() || Argument[0] == '-') Fail("\"" + Argument + "\" is not a number");
    if (Value > Max) Fail(Argument + " does not fit its field");
    return Value;
  }
  EFI_GUID Guid(size_t Index) const {
    std::optional<EFI_GUID> Guid = ParseGuid(Arguments.at(Index));
    if (!Guid) Fail("\"" + Arguments.at(Index) + "\" is not a GUID");
    return *Guid;
  }
  // Turns digit pairs into bytes in text order: "00aF" gives 00 AF. An empty argument gives no
  // bytes, so Path(1,4,) writes a node of just the header.
  Bytes Hex(size_t Index) const {
    const std::string& Argument = Arguments.at(Index);
    if (Argument.size() % 2 != 0) Fail("\"" + Argument + "\" is not whole bytes of hex");
    Bytes Data;
    for (size_t Digit = 0; Digit < Argument.size(); Digit += 2) {
      const std::string Pair = Argument.substr(Digit, 2);
      // stoul alone would accept a pair such as "+1" or " 1", so both characters are checked
      // first.
      if (Pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        Fail("\"" + Argument + "\" is not hex");
      Data.push_back(static_cast<uint8_t>(std::stoul(Pair, nullptr, 16)));
    }
    return Data;
  }
};

using WRITER = std::function<void(Bytes&, const CONTEXT&)>;

// Nodes whose only field is one GUID (volumes, files, vendor nodes) and the two ACPI roots,
// which differ only in their _HID.
WRITER GuidNode(uint8_t Type, uint8_t SubType) {
  return [Type, SubType](Bytes& Path, const CONTEXT& C) {
    C.Count(1);
    Bytes Payload;
    PutGuid(Payload, C.Guid(0));
    Node(Path, Type, SubType, Payload, C.Text, C.At);
  };
}
// The _HID is a compressed EISA id, with "PNP" in the low 16 bits (0x41D0) and the product number
// in the high 16. With the _UID the node is 12 bytes long.
WRITER AcpiRoot(uint32_t Hid) {
  return [Hid](Bytes& Path, const CONTEXT& C) {
    C.Count(1);
    Bytes Payload;
    Put(Payload, Hid, 4);
    Put(Payload, C.Number(0, 0xFFFFFFFF), 4);
    Node(Path, 2, 1, Payload, C.Text, C.At);
  };
}

// Built once, on first use. Names match case-sensitively, and a new entry takes its name away from
// file path segments of the form "Name(...)".
const std::map<std::string, WRITER>& Writers() {
  static const std::map<std::string, WRITER> TABLE = {
      {"PciRoot", AcpiRoot(0x0A0341D0)},   // _HID PNP0A03
      {"PcieRoot", AcpiRoot(0x0A0841D0)},  // _HID PNP0A08
      {"Pci",
       [](Bytes& Path, const CONTEXT& C) {
         C.Count(2);
         // The node stores the function before the device, the reverse of the text: Pci(0x1F,2)
         // becomes 01 01 06 00 02 1F.
         Node(Path, 1, 1, {static_cast<uint8_t>(C.Number(1, 0xFF)), static_cast<uint8_t>(C.Number(0, 0xFF))}, C.Text,
              C.At);
       }},
      {"USB",
       [](Bytes& Path, const CONTEXT& C) {
         C.Count(2);
         Node(Path, 3, 5, {static_cast<uint8_t>(C.Number(0, 0xFF)), static_cast<uint8_t>(C.Number(1, 0xFF))}, C.Text,
              C.At);
       }},
      {"Sata",
       [](Bytes& Path, const CONTEXT& C) {
         C.Count(3);
         Bytes Payload;
         Put(Payload, C.Number(0, 0xFFFF), 2);
         Put(Payload, C.Number(1, 0xFFFF), 2);
         Put(Payload, C.Number(2, 0xFFFF), 2);
         Node(Path, 3, 18, Payload, C.Text, C.At);
       }},
      {"MAC",
       [](Bytes& Path, const CONTEXT& C) {
         C.Count(2);
         Bytes Address = C.Hex(0);
         if (Address.size() > 32) C.Fail("a MAC address has at most 32 bytes");
         // The address field is 32 bytes whatever the address length, so a 6-byte MAC is padded
         // with zeros; with the interface type and header the node is 37 bytes.
         Address.resize(32, 0);
         Address.push_back(static_cast<uint8_t>(C.Number(1, 0xFF)));
         Node(Path, 3, 11, Address, C.Text, C.At);
       }},
      {"Fv", GuidNode(4, 7)},
      {"FvFile", GuidNode(4, 6)},
      {"MemoryMapped",
       [](Bytes& Path, const CONTEXT& C) {
         C.Count(3);
         Bytes Payload;
         Put(Payload, C.Number(0, 0xFFFFFFFF), 4);
         Put(Payload, C.Number(1, UINT64_MAX), 8);
         Put(Payload, C.Number(2, UINT64_MAX), 8);
         Node(Path, 1, 3, Payload, C.Text, C.At);
       }},
      {"Offset",
       [](Bytes& Path, const CONTEXT& C) {
         C.Count(2);
         Bytes Payload;
         // Four reserved bytes come before the two offsets; without them both would be read from
         // the wrong place.
         Put(Payload, 0, 4);
         Put(Payload, C.Number(0, UINT64_MAX), 8);
         Put(Payload, C.Number(1, UINT64_MAX), 8);
         Node(Path, 4, 8, Payload, C.Text, C.At);
       }},
      {"VenHw", GuidNode(1, 4)},
      {"VenMedia", GuidNode(4, 3)},
      {"Path",
       [](Bytes& Path, const CONTEXT& C) {
         C.Count(3);
         Node(Path, static_cast<uint8_t>(C.Number(0, 0xFF)), static_cast<uint8_t>(C.Number(1, 0xFF)), C.Hex(2), C.Text,
              C.At);
       }},
  };
  return TABLE;
}

// Splits at commas and trims spaces. An empty text has no arguments, but a trailing comma adds an
// empty one: "1, 4," gives "1", "4" and "".
std::vector<std::string> SplitArguments(const std::string& Inner) {
  std::vector<std::string> Arguments;
  if (Inner.empty()) return Arguments;
  size_t Start = 0;
  while (true) {
    const size_t Comma = Inner.find(',', Start);
    std::string Argument = Inner.substr(Start, Comma == std::string::npos ? std::string::npos : Comma - Start);
    const size_t First = Argument.find_first_not_of(' ');
    const size_t Last = Argument.find_last_not_of(' ');
    Arguments.push_back(First == std::string::npos ? "" : Argument.substr(First, Last - First + 1));
    if (Comma == std::string::npos) break;
    Start = Comma + 1;
  }
  return Arguments;
}

}  // namespace

std::vector<uint8_t> ParseDevicePathText(const std::string& Text) {
  if (Text.empty()) throw InputError(Text, "empty device path");
  Bytes Path;
  size_t Start = 0;
  while (Start <= Text.size()) {
    size_t End = Start;
    int Depth = 0;
    while (End < Text.size() && (Text[End] != '/' || Depth > 0)) {
      if (Text[End] == '(') Depth++;
      if (Text[End] == ')' && --Depth < 0) FailAt(Text, Start, "a closing parenthesis before its opening one");
      End++;
    }
    const std::string Segment = Text.substr(Start, End - Start);
    if (Segment.empty()) FailAt(Text, Start, "empty device path node");
    if (Depth != 0) FailAt(Text, Start, "a parenthesis without its other half in \"" + Segment + "\"");
    const size_t Open = Segment.find('(');
    const auto& Table = Writers();
    const auto Found = Open == std::string::npos ? Table.end() : Table.find(Segment.substr(0, Open));
    if (Open != std::string::npos && Open != 0 && IsNodeName(Segment.substr(0, Open))) {
      if (Found == Table.end()) FailAt(Text, Start, "unknown node \"" + Segment.substr(0, Open) + "\"");
      if (Segment.back() != ')') FailAt(Text, Start, "text after the closing parenthesis of \"" + Segment + "\"");
      CONTEXT Context{Text, Start, SplitArguments(Segment.substr(Open + 1, Segment.size() - Open - 2))};
      Found->second(Path, Context);
    } else {
      Bytes Payload;
      for (unsigned char C : Segment) {
        if (C >= 0x80) FailAt(Text, Start, "file path with a character outside ASCII");
        Put(Payload, C, 2);
      }
      Put(Payload, 0, 2);
      Node(Path, 4, 4, Payload, Text, Start);
    }
    if (End == Text.size()) break;
    Start = End + 1;
  }
  Node(Path, 0x7F, 0xFF, {}, Text, Text.size());
  return Path;
}

}  // namespace tool
