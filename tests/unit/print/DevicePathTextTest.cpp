#include "lib/DevicePathText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "DevicePathNodes.h"
#include "core/Globals.h"
#include "host/dxe/Platform.h"

namespace {

using BYTES = std::vector<uint8_t>;

// Little-endian field builder for node bodies.
struct BODY {
  // Body bytes only. The header is absent here because its Length is known only once the body is
  // complete, so Node computes it.
  BYTES Bytes;
  BODY& U8(uint8_t V) {
    Bytes.push_back(V);
    return *this;
  }
  // This order, low byte first, fixes the byte order of U32 and U64 too, since both split down to
  // U16. U16(0x102) appends 02 01, and U32(0x0A0341D0) appends D0 41 03 0A.
  BODY& U16(uint16_t V) { return U8(V & 0xFF).U8(V >> 8); }
  BODY& U32(uint32_t V) { return U16(V & 0xFFFF).U16(V >> 16); }
  BODY& U64(uint64_t V) { return U32(static_cast<uint32_t>(V)).U32(static_cast<uint32_t>(V >> 32)); }
  BODY& Raw(std::initializer_list<uint8_t> List) {
    Bytes.insert(Bytes.end(), List.begin(), List.end());
    return *this;
  }
  BODY& Fill(size_t Count, uint8_t V) {
    Bytes.insert(Bytes.end(), Count, V);
    return *this;
  }
  // Data1 to Data3 are swapped to little-endian while Data4 keeps its order, so a GUID written as
  // 8BE4DF61-93CA-... starts with the bytes 61 DF E4 8B CA 93. Rows that expect a GUID in the
  // generic hex form show this swapped order.
  BODY& Guid(const EFI_GUID& G) {
    U32(G.Data1).U16(G.Data2).U16(G.Data3);
    for (uint8_t B : G.Data4) U8(B);
    return *this;
  }
  // Passing false leaves the terminator out, which gives a string that ends only because its node
  // does. The formatter must then stop at the node's Length instead of searching on for a zero.
  BODY& Ascii(const std::string& Text, bool Terminate = true) {
    Bytes.insert(Bytes.end(), Text.begin(), Text.end());
    if (Terminate) U8(0);
    return *this;
  }
  BODY& Ucs2(const std::u16string& Text, bool Terminate = true) {
    for (char16_t C : Text) U16(C);
    if (Terminate) U16(0);
    return *this;
  }
};

// Length counts the four header bytes as well as the body, so an empty body gives 4. It is stored
// in 16 bits, low byte first, so a body may hold at most 65531 bytes; a longer one would wrap the
// stored Length while all its bytes were still appended.
BYTES Node(uint8_t Type, uint8_t SubType, const BODY& Body = {}) {
  size_t Length = 4 + Body.Bytes.size();
  BYTES Bytes = {Type, SubType, static_cast<uint8_t>(Length & 0xFF), static_cast<uint8_t>(Length >> 8)};
  Bytes.insert(Bytes.end(), Body.Bytes.begin(), Body.Bytes.end());
  return Bytes;
}

const BYTES END_ENTIRE = {0x7F, 0xFF, 4, 0};
// Separates two instances inside one path and prints as a comma in place of the slash. Unlike
// END_ENTIRE it does not stop the text, so it is passed to Path as an ordinary element.
const BYTES END_INSTANCE = {0x7F, 0x01, 4, 0};

// Nodes are joined without any check, so malformed ones pass through unchanged. The end node is
// added here, and callers must not pass END_ENTIRE themselves.
BYTES Path(std::initializer_list<BYTES> Nodes) {
  BYTES Bytes;
  for (const BYTES& N : Nodes) Bytes.insert(Bytes.end(), N.begin(), N.end());
  Bytes.insert(Bytes.end(), END_ENTIRE.begin(), END_ENTIRE.end());
  return Bytes;
}

const EFI_GUID SAMPLE_GUID = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
// The printed form of SAMPLE_GUID, used to build expected strings. The two constants must be
// changed together.
const std::string SAMPLE = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C";
const EFI_GUID PARTITION_GUID = {0x0C8A5B2E, 0x1F9D, 0x4E3B, {0x9A, 0x41, 0x6D, 0x2C, 0x7E, 0x0B, 0xF4, 0xA1}};

// Common nodes.
BYTES Acpi(uint32_t Hid, uint32_t Uid) { return Node(2, 1, BODY().U32(Hid).U32(Uid)); }
// The body stores the function before the device, the reverse of the argument order and of the
// text. Pci(0x1F, 2) yields the body 02 1F and prints as Pci(0x1F,0x2).
BYTES Pci(uint8_t Device, uint8_t Function) { return Node(1, 1, BODY().U8(Function).U8(Device)); }
BYTES Sata(uint16_t Port, uint16_t Multiplier, uint16_t Lun) {
  return Node(3, 18, BODY().U16(Port).U16(Multiplier).U16(Lun));
}
// The body is 4 + 8 + 8 + 16 + 1 + 1 = 38 bytes, and with the header the node is 42 long, the
// minimum listed for it in MIN_LENGTHS.
BYTES HardDrive(uint32_t Number, uint64_t Start, uint64_t Size, uint8_t SignatureType, const BODY& Signature) {
  BODY Body;
  Body.U32(Number).U64(Start).U64(Size);
  Body.Bytes.insert(Body.Bytes.end(), Signature.Bytes.begin(), Signature.Bytes.end());
  // The signature field is always 16 bytes wide, so a four-byte MBR signature gets 12 zero bytes
  // behind it. A signature longer than 16 bytes would wrap the unsigned subtraction into a huge
  // fill count. The next byte is the partition format, 1 for signature type 1 and 2 for the rest,
  // followed by the signature type itself.
  Body.Fill(16 - Signature.Bytes.size(), 0).U8(SignatureType == 1 ? 1 : 2).U8(SignatureType);
  return Node(4, 1, Body);
}
BYTES GptPartition() { return HardDrive(1, 0x800, 0x100000, 2, BODY().Guid(PARTITION_GUID)); }
BYTES FilePath(const std::u16string& Name) { return Node(4, 4, BODY().Ucs2(Name)); }
BYTES Vendor(uint8_t Type, uint8_t SubType, const EFI_GUID& Guid, std::initializer_list<uint8_t> Data = {}) {
  return Node(Type, SubType, BODY().Guid(Guid).Raw(Data));
}
// The leading U32 is a reserved field that does not show in the text. With it the node is 4 + 4 +
// 8 + 1 + 1 + 1 = 19 bytes long.
BYTES Uart(uint64_t Baud, uint8_t DataBits, uint8_t Parity, uint8_t StopBits) {
  return Node(3, 14, BODY().U32(0).U64(Baud).U8(DataBits).U8(Parity).U8(StopBits));
}
BYTES UartFlow(uint32_t Map) { return Node(3, 10, BODY().Guid(DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL).U32(Map)); }
// The address and the logical unit number are byte arrays printed in stored order at full width,
// hence Raw and Fill in place of U64. Info drives the four topology words: 0x0542 has low digit 2,
// so the other bits are spelled out as SAS, Internal and Expanded, and the high byte 5 prints as
// 0x6, one more. With low digit 1, as in 0x31, the last field stays 0.
BYTES SasEx(uint16_t Info) {
  return Node(3, 22,
              BODY().Raw({0x50, 0x00, 0xC5, 0x00, 0x12, 0x34, 0x56, 0x78}).Fill(7, 0).U8(1).U16(Info).U16(0x102));
}
// Holds the same kind of data as SasEx in a vendor node, but the address and logical unit number
// are little-endian integers and the latter prints without zero padding. The node is 4 + 16 + 4 +
// 8 + 8 + 2 + 2 = 44 bytes long, which MinimumLength repeats as a literal.
BYTES SasVendor(uint16_t Info) {
  return Node(3, 10,
              BODY()
                  .Guid(EFI_SAS_DEVICE_PATH_GUID)
                  .U32(0x70000007)
                  .U64(0x5000C50012345678ull)
                  .U64(0x100000001ull)
                  .U16(Info)
                  .U16(0x102));
}
BYTES Ipv4(uint8_t Length, uint16_t Protocol, uint8_t Static) {
  BODY Body;
  Body.Raw({192, 168, 0, 2}).Raw({192, 168, 0, 1}).U16(0).U16(0).U16(Protocol).U8(Static);
  if (Length == 27) Body.Raw({192, 168, 0, 254}).Raw({255, 255, 255, 0});
  return Node(3, 12, Body);
}
BODY LinkLocal(uint8_t Last) { return BODY().Raw({0xFE, 0x80}).Fill(13, 0).U8(Last); }
// Without the tail the node is 4 + 16 + 16 + 2 + 2 + 2 + 1 = 43 bytes. Full adds a prefix length
// byte and a 16-byte gateway, which makes 60. As with IPv4 the local address, ending in 1, is
// stored first and printed after the remote one, ending in 2.
BYTES Ipv6(bool Full, uint16_t Protocol, uint8_t Origin) {
  BODY Body;
  Body.Bytes = LinkLocal(1).Bytes;
  BYTES Remote = LinkLocal(2).Bytes;
  Body.Bytes.insert(Body.Bytes.end(), Remote.begin(), Remote.end());
  Body.U16(0).U16(0).U16(Protocol).U8(Origin);
  if (Full) {
    Body.U8(64);
    BYTES Gateway = LinkLocal(0xFE).Bytes;
    Body.Bytes.insert(Body.Bytes.end(), Gateway.begin(), Gateway.end());
  }
  return Node(3, 13, Body);
}
// Login is a set of flags. The rows show 0x0002 turning on the header digest, 0x0008 the data
// digest, 0x1000 choosing CHAP_UNI and 0x1800 no authentication, so 0x100A prints
// CRC32C,CRC32C,CHAP_UNI. The target name comes last and has variable length; the fixed part ends
// at byte 18.
BYTES Iscsi(uint16_t Protocol, uint16_t Login) {
  return Node(3, 19,
              BODY().U16(Protocol).U16(Login).Raw({0, 1, 0, 0, 0, 0, 0, 0}).U16(0x101).Ascii("iqn.2026-01.test:t"));
}
BYTES UsbClass(uint8_t Class, uint8_t SubClass) {
  return Node(3, 15, BODY().U16(0x781).U16(0x5581).U8(Class).U8(SubClass).U8(0x50));
}
// Start and end are each stored as a low and a high half. 0x1000 with 0x1 prints as 0x100001000,
// and 0x1FFF with 0x1 as 0x100001FFF, so dropping a high half would show. The instance number
// 0x102 prints in decimal as 258.
BYTES RamDisk(const EFI_GUID& Type) {
  return Node(4, 9, BODY().U32(0x1000).U32(0x1).U32(0x1FFF).U32(0x1).Guid(Type).U16(0x102));
}

// Needs a null-terminated string. Characters from 0x80 up become a question mark, so an unexpected
// one shows as a mismatch instead of being cut down to some plausible ASCII character.
std::string Narrow(const CHAR16* Text) {
  std::string Out;
  for (; *Text != 0; Text++) Out.push_back(*Text < 0x80 ? static_cast<char>(*Text) : '?');
  return Out;
}

// A new fixture object, and with it a new platform, exists for each test, so allocation counts and
// injected failures do not carry over from one test to the next.
class DevicePathTextTest : public ::testing::Test {
 protected:
  void SetUp() override { gBootServices = Platform.BootServices(); }
  void TearDown() override {
    // The leak check applies to every test in the fixture. A test that calls DevicePathToText or
    // the append functions directly has to free what it receives before it ends.
    EXPECT_EQ(Platform.LiveAllocations(), 0u) << Platform.LeakReport();
    gBootServices = nullptr;
  }
  // The text, or "<null>" for a null result; frees the result.
  std::string Text(const BYTES& PathBytes, bool Shortcuts = true) {
    // The callee gets no size, only a pointer, so the path must be closed by an end node or
    // contain a node that stops the walk. The vector is used in place, which lets a memory checker
    // notice reads past its end.
    CHAR16* Result = DevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(PathBytes.data()), Shortcuts);
    if (Result == nullptr) return "<null>";
    // The result belongs to the caller and is released with FreePool below, so it has to be a live
    // pool allocation of this platform. The text is copied out before that release.
    EXPECT_TRUE(Platform.IsLivePool(Result));
    std::string Out = Narrow(Result);
    gBootServices->FreePool(Result);
    return Out;
  }
  host::Platform Platform;
};

// Name only labels a failure. Path and Expected are read by the full-row test and, for single-node
// rows, by the truncation test.
struct PATH_CASE {
  const char* Name;
  BYTES Path;
  std::string Expected;
};

// One row per node formatter, per special rule and per edge case of the text forms.
std::vector<PATH_CASE> PathCases() {
  // Adding a single-node row also adds its truncated forms to TruncatedNodesStayInsideTheirBytes.
  // A node kind with its own formatter therefore needs an entry in MIN_LENGTHS as well, unless its
  // minimum is the bare header of 4 bytes.
  return {
      // Hardware.
      {"Pci", Path({Pci(0x1F, 2)}), "Pci(0x1F,0x2)"},
      {"PcCard", Path({Node(1, 2, BODY().U8(3))}), "PcCard(0x3)"},
      {"MemoryMapped", Path({Node(1, 3, BODY().U32(0x8000000B).U64(0xFED00000).U64(0x1FED003FFull))}),
       "MemoryMapped(0x8000000B,0xFED00000,0x1FED003FF)"},
      {"HardwareVendor", Path({Vendor(1, 4, SAMPLE_GUID)}), "VenHw(" + SAMPLE + ")"},
      {"HardwareVendorData", Path({Vendor(1, 4, SAMPLE_GUID, {0x0A, 0xFF})}), "VenHw(" + SAMPLE + ",0AFF)"},
      {"Controller", Path({Node(1, 5, BODY().U32(0x12345678))}), "Ctrl(0x12345678)"},
      {"Bmc", Path({Node(1, 6, BODY().U8(1).U64(0xFED0000000000CA2ull))}), "BMC(0x1,0xFED0000000000CA2)"},
      // ACPI.
      {"PciRoot", Path({Acpi(0x0A0341D0, 0)}), "PciRoot(0x0)"},
      {"PcieRoot", Path({Acpi(0x0A0841D0, 1)}), "PcieRoot(0x1)"},
      {"Keyboard", Path({Acpi(0x030141D0, 0)}), "Keyboard(0x0)"},
      {"ParallelPort", Path({Acpi(0x040141D0, 0)}), "ParallelPort(0x0)"},
      {"Serial", Path({Acpi(0x050141D0, 0x10001)}), "Serial(0x10001)"},
      {"Floppy", Path({Acpi(0x060441D0, 0)}), "Floppy(0x0)"},
      {"AcpiOtherPnpIsUpperCase", Path({Acpi(0x0C0A41D0, 0)}), "Acpi(PNP0C0A,0x0)"},
      {"AcpiOtherVendor", Path({Acpi(0x00001234, 0x50000)}), "Acpi(0x00001234,0x50000)"},
      {"AcpiExpWithCid",
       Path({Node(2, 2, BODY().U32(0x0A0341D0).U32(0).U32(0x0A0341D0).Ascii("").Ascii("uid").Ascii(""))}),
       "AcpiExp(PNP0A03,PNP0A03,uid)"},
      {"AcpiExpWithoutCid", Path({Node(2, 2, BODY().U32(0x0A0841D0).U32(0).U32(0).Ascii("").Ascii("7").Ascii(""))}),
       "AcpiExp(PNP0A08,0,7)"},
      {"AcpiExStrings",
       Path({Node(2, 2, BODY().U32(0x0A0341D0).U32(0x50005).U32(0x0A0341D0).Ascii("HSTR").Ascii("U").Ascii("C"))}),
       "AcpiEx(PNP0A03,PNP0A03,0x50005,HSTR,C,U)"},
      {"AcpiExOnlyHidStrEmpty",
       Path({Node(2, 2, BODY().U32(0x0A0341D0).U32(1).U32(0x0A0341D0).Ascii("").Ascii("U").Ascii("C"))}),
       "AcpiEx(PNP0A03,PNP0A03,0x1,,C,U)"},
      {"AcpiExAllStringsEmpty", Path({Node(2, 2, BODY().U32(0x0A0341D0).U32(0).U32(0).Ascii("").Ascii("").Ascii(""))}),
       "AcpiEx(PNP0A03,@@@0000,0x0,,,)"},
      // Malformed: the node ends inside HIDSTR; the strings stop at the node end.
      {"AcpiExUnterminatedString", Path({Node(2, 2, BODY().U32(0x0A0341D0).U32(0).U32(0x0A0341D0).Ascii("AB", false))}),
       "AcpiEx(PNP0A03,PNP0A03,0x0,AB,,)"},
      {"AcpiAdr", Path({Node(2, 3, BODY().U32(0x80010100))}), "AcpiAdr(0x80010100)"},
      {"AcpiAdrSeveral", Path({Node(2, 3, BODY().U32(1).U32(2).U32(3))}), "AcpiAdr(0x1,0x2,0x3)"},
      {"AcpiAdrPartialTail", Path({Node(2, 3, BODY().U32(1).U16(0xFFFF))}), "AcpiAdr(0x1)"},
      // Messaging.
      {"AtaSecondaryMaster", Path({Node(3, 1, BODY().U8(1).U8(0).U16(0))}), "Ata(Secondary,Master,0x0)"},
      {"AtaPrimarySlave", Path({Node(3, 1, BODY().U8(0).U8(1).U16(0x103))}), "Ata(Primary,Slave,0x103)"},
      {"Scsi", Path({Node(3, 2, BODY().U16(0x101).U16(0x202))}), "Scsi(0x101,0x202)"},
      {"Fibre", Path({Node(3, 3, BODY().U32(0).U64(0x20000000C9A1B2C3ull).U64(0x1000000000000001ull))}),
       "Fibre(0x20000000C9A1B2C3,0x1000000000000001)"},
      {"FibreEx", Path({Node(3, 21, BODY().U32(0).Raw({1, 2, 3, 4, 5, 6, 7, 8}).Raw({0, 0, 0, 0, 0, 0, 0, 0xAB}))}),
       "FibreEx(0x0102030405060708,0x00000000000000AB)"},
      {"SasExNoTopology", Path({SasEx(0)}), "SasEx(0x5000C50012345678,0x0000000000000001,0x102,NoTopology,0,0,0)"},
      {"SasExReservedTopology", Path({SasEx(0x03)}), "SasEx(0x5000C50012345678,0x0000000000000001,0x102,0x3,0,0,0)"},
      {"SasExTopBitTopology", Path({SasEx(0x81)}), "SasEx(0x5000C50012345678,0x0000000000000001,0x102,0x81,0,0,0)"},
      {"SasExTopBitAlone", Path({SasEx(0x80)}), "SasEx(0x5000C50012345678,0x0000000000000001,0x102,0x80,0,0,0)"},
      {"SasExSataExternalDirect", Path({SasEx(0x31)}),
       "SasEx(0x5000C50012345678,0x0000000000000001,0x102,SATA,External,Direct,0)"},
      {"SasExSasInternalExpanded", Path({SasEx(0x0542)}),
       "SasEx(0x5000C50012345678,0x0000000000000001,0x102,SAS,Internal,Expanded,0x6)"},
      {"Nvme", Path({Node(3, 23, BODY().U32(0x10000001).U64(0x0011223344556677ull))}),
       "NVMe(0x10000001,00-11-22-33-44-55-66-77)"},
      {"Ufs", Path({Node(3, 25, BODY().U8(0).U8(1))}), "UFS(0x0,0x1)"},
      {"Sd", Path({Node(3, 26, BODY().U8(2))}), "SD(0x2)"},
      {"Emmc", Path({Node(3, 29, BODY().U8(0))}), "eMMC(0x0)"},
      {"I1394", Path({Node(3, 4, BODY().U32(0).U64(0x123456789ABCull))}), "I1394(0000123456789ABC)"},
      {"Usb", Path({Node(3, 5, BODY().U8(1).U8(0))}), "USB(0x1,0x0)"},
      {"UsbWwid", Path({Node(3, 16, BODY().U16(0x101).U16(0x46D).U16(0xC52B).Ucs2(u"SN1"))}),
       "UsbWwid(0x46D,0xC52B,0x101,\"SN1\")"},
      {"UsbWwidUnterminatedSerial", Path({Node(3, 16, BODY().U16(0x101).U16(0x46D).U16(0xC52B).Ucs2(u"SN", false))}),
       "UsbWwid(0x46D,0xC52B,0x101,\"SN\")"},
      {"UsbWwidNoSerial", Path({Node(3, 16, BODY().U16(0x101).U16(0x46D).U16(0xC52B))}),
       "UsbWwid(0x46D,0xC52B,0x101,\"\")"},
      {"Unit", Path({Node(3, 17, BODY().U8(5))}), "Unit(0x5)"},
      {"UsbClassNamed", Path({UsbClass(8, 6)}), "UsbMassStorage(0x781,0x5581,0x6,0x50)"},
      {"UsbClassFirmwareUpdate", Path({UsbClass(254, 1)}), "UsbDeviceFirmwareUpdate(0x781,0x5581,0x50)"},
      {"UsbClassOther254", Path({UsbClass(254, 9)}), "UsbClass(0x781,0x5581,0xFE,0x9,0x50)"},
      {"UsbClassUnnamed", Path({UsbClass(0xFF, 1)}), "UsbClass(0x781,0x5581,0xFF,0x1,0x50)"},
      {"Sata", Path({Sata(0, 0xFFFF, 0)}), "Sata(0x0,0xFFFF,0x0)"},
      {"I2o", Path({Node(3, 6, BODY().U32(0x70000007))}), "I2O(0x70000007)"},
      {"MacEthernet", Path({Node(3, 11, BODY().Raw({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}).Fill(26, 0xEE).U8(1))}),
       "MAC(001122334455,0x1)"},
      {"MacIfTypeZero", Path({Node(3, 11, BODY().Raw({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}).Fill(26, 0xEE).U8(0))}),
       "MAC(001122334455,0x0)"},
      {"MacOtherIfTypePrints32Bytes",
       Path({Node(3, 11, BODY().Raw({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}).Fill(26, 0xEE).U8(6))}),
       "MAC(001122334455" + std::string(52, 'E') + ",0x6)"},
      {"Ipv4Short", Path({Ipv4(19, 6, 0x80)}), "IPv4(192.168.0.1,TCP,Static,192.168.0.2)"},
      {"Ipv4Full", Path({Ipv4(27, 17, 0)}), "IPv4(192.168.0.1,UDP,DHCP,192.168.0.2,192.168.0.254,255.255.255.0)"},
      // Gateway and mask print only at exactly the full Length.
      {"Ipv4OfLength26", Path({[] {
         BYTES N = Ipv4(27, 6, 1);
         N.pop_back();
         // Length must drop together with the removed byte. Left at 27, the node would claim the
         // first byte of the following end node as its own. Only the low byte needs changing
         // because the high byte is zero.
         N[2] = 26;
         return N;
       }()}),
       "IPv4(192.168.0.1,TCP,Static,192.168.0.2)"},
      {"Ipv4OtherProtocol", Path({Ipv4(19, 0x106, 0)}), "IPv4(192.168.0.1,0x106,DHCP,192.168.0.2)"},
      {"Ipv6Short", Path({Ipv6(false, 6, 0)}),
       "IPv6(FE80:0000:0000:0000:0000:0000:0000:0002,TCP,Static,FE80:0000:0000:0000:0000:0000:0000:0001)"},
      {"Ipv6FullStateless", Path({Ipv6(true, 17, 1)}),
       "IPv6(FE80:0000:0000:0000:0000:0000:0000:0002,UDP,StatelessAutoConfigure,"
       "FE80:0000:0000:0000:0000:0000:0000:0001,0x40,FE80:0000:0000:0000:0000:0000:0000:00FE)"},
      {"Ipv6OfLength59", Path({[] {
         BYTES N = Ipv6(true, 6, 0);
         N.pop_back();
         // The full node is 60 bytes, so 59 leaves a gateway that lacks its last byte. The prefix
         // length is still complete, but it is not printed either.
         N[2] = 59;
         return N;
       }()}),
       "IPv6(FE80:0000:0000:0000:0000:0000:0000:0002,TCP,Static,FE80:0000:0000:0000:0000:0000:0000:0001)"},
      {"Ipv6Stateful", Path({Ipv6(false, 6, 2)}),
       "IPv6(FE80:0000:0000:0000:0000:0000:0000:0002,TCP,StatefulAutoConfigure,"
       "FE80:0000:0000:0000:0000:0000:0000:0001)"},
      {"Infiniband",
       Path({Node(
           3, 9,
           BODY().U32(0x80000001).Guid(SAMPLE_GUID).U64(0x200000002ull).U64(0x300000003ull).U64(0x400000004ull))}),
       "Infiniband(0x80000001," + SAMPLE + ",0x200000002,0x300000003,0x400000004)"},
      {"Uart", Path({Uart(115200, 8, 1, 1)}), "Uart(115200,8,N,1)"},
      {"UartBaudRateIs64Bits", Path({Uart(0x100000000ull, 8, 1, 1)}), "Uart(4294967296,8,N,1)"},
      {"UartDefaults", Path({Uart(0, 0, 0, 0)}), "Uart(DEFAULT,DEFAULT,D,D)"},
      {"UartOddValues", Path({Uart(9600, 7, 5, 2)}), "Uart(9600,7,S,1.5)"},
      {"UartUnknownParityAndStop", Path({Uart(9600, 8, 6, 4)}), "Uart(9600,8,x,x)"},
      {"UartTwoStopBits", Path({Uart(9600, 8, 2, 3)}), "Uart(9600,8,E,2)"},
      {"VenPcAnsi", Path({Vendor(3, 10, DEVICE_PATH_MESSAGING_PC_ANSI)}), "VenPcAnsi()"},
      {"VenVt100", Path({Vendor(3, 10, DEVICE_PATH_MESSAGING_VT_100)}), "VenVt100()"},
      {"VenVt100Plus", Path({Vendor(3, 10, DEVICE_PATH_MESSAGING_VT_100_PLUS)}), "VenVt100Plus()"},
      {"VenUtf8", Path({Vendor(3, 10, DEVICE_PATH_MESSAGING_VT_UTF8)}), "VenUtf8()"},
      {"DebugPort", Path({Vendor(3, 10, EFI_DEBUGPORT_PROTOCOL_GUID)}), "DebugPort()"},
      {"UartFlowNone", Path({UartFlow(0)}), "UartFlowCtrl(None)"},
      {"UartFlowHardware", Path({UartFlow(1)}), "UartFlowCtrl(Hardware)"},
      {"UartFlowXonXoff", Path({UartFlow(0x6)}), "UartFlowCtrl(XonXoff)"},
      {"UartFlowMapThreeAddsNothingButTheSlashStays", Path({Pci(0, 0), UartFlow(3)}), "Pci(0x0,0x0)/"},
      {"SasVendor", Path({SasVendor(0)}), "SAS(0x5000C50012345678,0x100000001,0x102,NoTopology,0,0,0,0x70000007)"},
      {"SasVendorReservedTopology", Path({SasVendor(0x84)}),
       "SAS(0x5000C50012345678,0x100000001,0x102,0x84,0,0,0,0x70000007)"},
      {"SasVendorTopologyOneLink", Path({SasVendor(0x71)}),
       "SAS(0x5000C50012345678,0x100000001,0x102,SATA,External,Expanded,0,0x70000007)"},
      {"SasVendorTopologyLinks", Path({SasVendor(0x0302)}),
       "SAS(0x5000C50012345678,0x100000001,0x102,SAS,Internal,Direct,0x4,0x70000007)"},
      {"MessagingVendorOther", Path({Vendor(3, 10, SAMPLE_GUID, {1, 2})}), "VenMsg(" + SAMPLE + ",0102)"},
      {"Iscsi", Path({Iscsi(0, 0)}), "iSCSI(iqn.2026-01.test:t,0x101,0x0001000000000000,None,None,CHAP_BI,TCP)"},
      {"IscsiDigestsChapUni", Path({Iscsi(0x100, 0x100A)}),
       "iSCSI(iqn.2026-01.test:t,0x101,0x0001000000000000,CRC32C,CRC32C,CHAP_UNI,reserved)"},
      {"IscsiHeaderDigestOnly", Path({Iscsi(0, 0x0002)}),
       "iSCSI(iqn.2026-01.test:t,0x101,0x0001000000000000,CRC32C,None,CHAP_BI,TCP)"},
      {"IscsiDataDigestOnly", Path({Iscsi(0, 0x0008)}),
       "iSCSI(iqn.2026-01.test:t,0x101,0x0001000000000000,None,CRC32C,CHAP_BI,TCP)"},
      {"IscsiNoAuthentication", Path({Iscsi(0, 0x1800)}),
       "iSCSI(iqn.2026-01.test:t,0x101,0x0001000000000000,None,None,None,TCP)"},
      {"Vlan", Path({Node(3, 20, BODY().U16(4000))}), "Vlan(4000)"},
      {"DnsIpv4", Path({Node(3, 31, BODY().U8(0).Raw({10, 0, 0, 1}).Fill(12, 0).Raw({10, 0, 0, 2}).Fill(12, 0))}),
       "Dns(10.0.0.1,10.0.0.2)"},
      {"DnsIpv6", Path({Node(3, 31, BODY().U8(1).Raw({0xFE, 0x80}).Fill(13, 0).U8(1))}),
       "Dns(FE80:0000:0000:0000:0000:0000:0000:0001)"},
      {"DnsNoServers", Path({Node(3, 31, BODY().U8(0))}), "Dns()"},
      // A server address cut short by the node's Length is not printed, however long the cut.
      {"DnsIpv4PartialThirdServer",
       Path({Node(3, 31,
                  BODY().U8(0).Raw({10, 0, 0, 1}).Fill(12, 0).Raw({10, 0, 0, 2}).Fill(12, 0).Raw({10, 0, 0, 3}))}),
       "Dns(10.0.0.1,10.0.0.2)"},
      {"DnsIpv6PartialSecondServer",
       Path({Node(3, 31, BODY().U8(1).Raw({0xFE, 0x80}).Fill(13, 0).U8(1).Fill(15, 0xFF))}),
       "Dns(FE80:0000:0000:0000:0000:0000:0000:0001)"},
      {"Uri", Path({Node(3, 24, BODY().Ascii("http://boot/a.efi", false))}), "Uri(http://boot/a.efi)"},
      {"UriEmbeddedNull", Path({Node(3, 24, BODY().Ascii("http://a").Ascii("junk", false))}), "Uri(http://a)"},
      {"Bluetooth", Path({Node(3, 27, BODY().Raw({0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}))}), "Bluetooth(0A1B2C3D4E5F)"},
      {"Wifi", Path({Node(3, 28, BODY().Ascii("home").Fill(27, 0))}), "Wi-Fi(home)"},
      {"WifiFullSsid", Path({Node(3, 28, BODY().Ascii(std::string(32, 'S'), false))}),
       "Wi-Fi(" + std::string(32, 'S') + ")"},
      {"BluetoothLe", Path({Node(3, 30, BODY().Raw({0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}).U8(1))}),
       "BluetoothLE(0A1B2C3D4E5F,0x01)"},
      // Media.
      {"HardDriveGpt", Path({GptPartition()}), "HD(1,GPT,0C8A5B2E-1F9D-4E3B-9A41-6D2C7E0BF4A1,0x800,0x100000)"},
      {"HardDriveMbr", Path({HardDrive(0x10002, 0x3F, 0x1000, 1, BODY().U32(0x1234ABCD))}),
       "HD(65538,MBR,0x1234ABCD,0x3F,0x1000)"},
      {"HardDriveMbrSignaturePadded", Path({HardDrive(1, 0, 0, 1, BODY().U32(0xAB))}), "HD(1,MBR,0x000000AB,0x0,0x0)"},
      {"HardDriveNoSignature", Path({HardDrive(3, 0x10, 0x20, 0, BODY())}), "HD(3,0,0,0x10,0x20)"},
      {"Cdrom", Path({Node(4, 2, BODY().U32(0x10001).U64(0x10).U64(0x20))}), "CDROM(0x10001,0x10,0x20)"},
      {"MediaVendor", Path({Vendor(4, 3, SAMPLE_GUID)}), "VenMedia(" + SAMPLE + ")"},
      {"MediaProtocol", Path({Node(4, 5, BODY().Guid(SAMPLE_GUID))}), "Media(" + SAMPLE + ")"},
      {"FilePath", Path({FilePath(u"\\EFI\\BOOT\\X.EFI")}), "\\EFI\\BOOT\\X.EFI"},
      {"FilePathUnterminated", Path({Node(4, 4, BODY().Ucs2(u"A.EFI", false))}), "A.EFI"},
      {"FirmwareVolume", Path({Node(4, 7, BODY().Guid(SAMPLE_GUID))}), "Fv(" + SAMPLE + ")"},
      {"FirmwareFile", Path({Node(4, 6, BODY().Guid(SAMPLE_GUID))}), "FvFile(" + SAMPLE + ")"},
      {"OffsetRange", Path({Node(4, 8, BODY().U32(0).U64(0x100001000ull).U64(0x100001FFFull))}),
       "Offset(0x100001000,0x100001FFF)"},
      {"VirtualDisk", Path({RamDisk(EFI_VIRTUAL_DISK_GUID)}), "VirtualDisk(0x100001000,0x100001FFF,258)"},
      {"VirtualCd", Path({RamDisk(EFI_VIRTUAL_CD_GUID)}), "VirtualCD(0x100001000,0x100001FFF,258)"},
      {"PersistentVirtualDisk", Path({RamDisk(EFI_PERSISTENT_VIRTUAL_DISK_GUID)}),
       "PersistentVirtualDisk(0x100001000,0x100001FFF,258)"},
      {"PersistentVirtualCd", Path({RamDisk(EFI_PERSISTENT_VIRTUAL_CD_GUID)}),
       "PersistentVirtualCD(0x100001000,0x100001FFF,258)"},
      {"RamDiskOther", Path({RamDisk(SAMPLE_GUID)}), "RamDisk(0x100001000,0x100001FFF,258," + SAMPLE + ")"},
      // BIOS boot (BBS).
      {"BbsKnownType", Path({Node(5, 1, BODY().U16(2).U16(0x100).Ascii("Disk"))}), "BBS(HD,Disk,0x100)"},
      {"BbsNetwork", Path({Node(5, 1, BODY().U16(6).U16(0).Ascii("PXE"))}), "BBS(Network,PXE,0x0)"},
      {"BbsOtherType", Path({Node(5, 1, BODY().U16(0x180).U16(0).Ascii(""))}), "BBS(0x180,,0x0)"},
      // Fallback formatter.
      {"FallbackHardware", Path({Node(1, 7, BODY().Raw({0x12, 0x34}))}), "HardwarePath(7,1234)"},
      {"FallbackUnknownType", Path({Node(0x20, 1)}), "Path(32,1)"},
      {"FallbackMessaging", Path({Node(3, 32, BODY().Raw({0x01, 0xAB}))}), "Msg(32,01AB)"},
      {"FallbackUnknownTypeTwo", Path({Node(0x10, 2)}), "Path(16,2)"},
      {"FallbackAcpiNvdimm", Path({Node(2, 4, BODY().U32(1))}), "AcpiPath(4,01000000)"},
      {"FallbackMedia", Path({Node(4, 10)}), "MediaPath(10)"},
      {"FallbackBbs", Path({Node(5, 2, BODY().U8(9))}), "BbsPath(2,09)"},
      // A node too short for its fields prints through the fallback formatter.
      {"ShortPciFallsBack", Path({Node(1, 1, BODY().U8(2))}), "HardwarePath(1,02)"},
      {"ShortHardDriveFallsBack", Path({Node(4, 1, BODY().U32(1))}), "MediaPath(1,01000000)"},
      {"ShortUartFlowFallsBack", Path({Vendor(3, 10, DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL)}),
       "Msg(10,9D9A49372F54894CA02635DA142094E4)"},
      {"ShortSasVendorFallsBack", Path({Vendor(3, 10, EFI_SAS_DEVICE_PATH_GUID, {7, 0, 0, 0})}),
       "Msg(10,B4DD87D48B00D911AFDC001083FFCA4D07000000)"},
      // Whole paths and the separator rules.
      {"SataDisk", Path({Acpi(0x0A0341D0, 0), Pci(0x1F, 2), Sata(0, 0xFFFF, 0)}),
       "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)"},
      {"GptFile",
       Path({Acpi(0x0A0341D0, 0), Pci(0x1F, 2), Sata(0, 0xFFFF, 0), GptPartition(), FilePath(u"\\EFI\\BOOT\\X.EFI")}),
       "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,0C8A5B2E-1F9D-4E3B-9A41-6D2C7E0BF4A1,0x800,0x100000)/"
       "\\EFI\\BOOT\\X.EFI"},
      {"TwoInstances", Path({Acpi(0x0A0341D0, 0), Pci(2, 0), END_INSTANCE, Acpi(0x0A0341D0, 1), Pci(3, 1)}),
       "PciRoot(0x0)/Pci(0x2,0x0),PciRoot(0x1)/Pci(0x3,0x1)"},
      {"ThreeInstancesOfOneNode", Path({Pci(1, 0), END_INSTANCE, Pci(2, 0), END_INSTANCE, Pci(3, 0)}),
       "Pci(0x1,0x0),Pci(0x2,0x0),Pci(0x3,0x0)"},
      {"LeadingEndInstance", Path({END_INSTANCE, Pci(1, 0)}), ",Pci(0x1,0x0)"},
      {"ConsoleOverUart",
       Path({Acpi(0x0A0341D0, 0), Pci(0x1F, 0), Acpi(0x050141D0, 0), Uart(115200, 8, 1, 1),
             Vendor(3, 10, DEVICE_PATH_MESSAGING_VT_UTF8)}),
       "PciRoot(0x0)/Pci(0x1F,0x0)/Serial(0x0)/Uart(115200,8,N,1)/VenUtf8()"},
      {"OnlyEndEntire", END_ENTIRE, ""},
  };
}

// Rows are compared with EXPECT, so one wrong formatter does not hide the rows after it. Text
// frees each result, so the rows can share one platform.
TEST_F(DevicePathTextTest, EveryNodeFormatterAndRule) {
  for (const PATH_CASE& Case : PathCases()) {
    EXPECT_EQ(Text(Case.Path), Case.Expected) << Case.Name;
  }
}

// Renders the same bytes with shortcuts on and off. With them off, a messaging vendor node prints
// as VenMsg with its GUID, and whatever follows the GUID appears as raw hex.
TEST_F(DevicePathTextTest, ShortcutsOnlyWhenAllowed) {
  struct {
    const EFI_GUID* Guid;
    const char* Shortcut;
  } Rows[] = {
      {&DEVICE_PATH_MESSAGING_PC_ANSI, "VenPcAnsi()"},        {&DEVICE_PATH_MESSAGING_VT_100, "VenVt100()"},
      {&DEVICE_PATH_MESSAGING_VT_100_PLUS, "VenVt100Plus()"}, {&DEVICE_PATH_MESSAGING_VT_UTF8, "VenUtf8()"},
      {&EFI_DEBUGPORT_PROTOCOL_GUID, "DebugPort()"},
  };
  for (const auto& Row : Rows) {
    BYTES P = Path({Vendor(3, 10, *Row.Guid)});
    EXPECT_EQ(Text(P, true), Row.Shortcut);
    EXPECT_EQ(Text(P, false), "VenMsg(" + host::GuidToString(*Row.Guid) + ")");
  }
  // A literal GUID pins the expected spelling independently of host::GuidToString, on which the
  // loop above relies.
  EXPECT_EQ(Text(Path({Vendor(3, 10, DEVICE_PATH_MESSAGING_VT_100)}), false),
            "VenMsg(DFA66065-B419-11D3-9A2D-0090273FC14D)");
  // The flow control map is plain vendor data here, so the value 1 appears as its four stored
  // bytes, 01000000.
  EXPECT_EQ(Text(Path({UartFlow(1)}), false), "VenMsg(37499A9D-542F-4C89-A026-35DA142094E4,01000000)");
  // 46 characters cover VenMsg( with 7, the GUID with 36, the comma and the first data byte. That
  // byte is 07, the low end of 0x70000007, which is enough to show that the data starts right
  // after the GUID.
  EXPECT_EQ(Text(Path({SasVendor(0)}), false).substr(0, 46), "VenMsg(D487DDB4-008B-11D9-AFDC-001083FFCA4D,07");
  // Shortcuts belong to messaging vendor nodes only.
  EXPECT_EQ(Text(Path({Vendor(1, 4, DEVICE_PATH_MESSAGING_VT_100)}), true),
            "VenHw(DFA66065-B419-11D3-9A2D-0090273FC14D)");
}

TEST_F(DevicePathTextTest, EveryUsbClassName) {
  struct {
    uint8_t Class, SubClass;
    const char* Name;
  } Rows[] = {{1, 0, "UsbAudio"},
              {2, 0, "UsbCDCControl"},
              {3, 0, "UsbHID"},
              {6, 0, "UsbImage"},
              {7, 0, "UsbPrinter"},
              {8, 0, "UsbMassStorage"},
              {9, 0, "UsbHub"},
              {10, 0, "UsbCDCData"},
              {11, 0, "UsbSmartCard"},
              {14, 0, "UsbVideo"},
              {220, 0, "UsbDiagnostic"},
              {224, 0, "UsbWireless"},
              {254, 1, "UsbDeviceFirmwareUpdate"},
              {254, 2, "UsbIrdaBridge"},
              {254, 3, "UsbTestAndMeasurement"}};
  for (const auto& Row : Rows) {
    // For class 254 the subclass selects the name and is left out of the arguments. The other
    // classes take their name from the class alone, so the subclass still prints, here as 0x0.
    std::string Expected =
        std::string(Row.Name) + (Row.Class == 254 ? "(0x781,0x5581,0x50)" : "(0x781,0x5581,0x0,0x50)");
    EXPECT_EQ(Text(Path({UsbClass(Row.Class, Row.SubClass)})), Expected);
  }
}

// The two results mean different things to a caller: null is a missing path or a failed
// allocation, while a path with no nodes gives an allocated empty string that must be freed.
TEST_F(DevicePathTextTest, NullPathIsNullAndEmptyPathIsAnEmptyString) {
  EXPECT_EQ(DevicePathToText(nullptr, TRUE), nullptr);
  CHAR16* Empty = DevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(END_ENTIRE.data()), TRUE);
  ASSERT_NE(Empty, nullptr);
  EXPECT_EQ(Empty[0], 0);
  // Has to run before FreePool, while the buffer is still counted. One CHAR16 is two bytes, so
  // nothing beyond the terminator was allocated.
  EXPECT_EQ(Platform.LiveBytes(EfiBootServicesData), 2u) << "one null character in boot-services pool";
  gBootServices->FreePool(Empty);
}

// A Length below 4 cannot even cover the header, and with 0 a walk would never advance. Such a
// node acts as the end of the path and is not an error, so the caller still gets text instead of
// null.
TEST_F(DevicePathTextTest, NodeShorterThanItsHeaderEndsTheText) {
  for (uint8_t Bad : {0, 1, 2, 3}) {
    // A bad node after two good ones: the text so far comes back; nothing loops or reads back.
    BYTES P = Path({Acpi(0x0A0341D0, 0), Pci(1, 0)});
    // Four bytes before the end is the position just ahead of END_ENTIRE. The expected text has no
    // trailing slash, so the separator must not be written before the next node has been accepted.
    P.insert(P.end() - 4, {1, 1, Bad, 0});
    EXPECT_EQ(Text(P), "PciRoot(0x0)/Pci(0x1,0x0)") << "Length " << int(Bad);
    BYTES First = {1, 1, Bad, 0, 0x7F, 0xFF, 4, 0};
    EXPECT_EQ(Text(First), "") << "Length " << int(Bad) << " as the first node";
  }
}

// The shortest Length that holds every fixed field a node kind's text shows, from the standard
// node layouts (header included). Kinds not listed print in the generic form at any Length.
struct MIN_LENGTH {
  uint8_t Type, SubType;
  // Total node length in bytes, comparable directly with the Length field in a node header.
  size_t Length;
};
// Only fixed fields count, so nodes that end in variable data have a minimum below their usual
// size. An expanded ACPI node needs 16, the header plus three 32-bit values, and its strings may
// be missing. URI and file path nodes need just 4 because their whole body is text.
const MIN_LENGTH MIN_LENGTHS[] = {
    {1, 1, 6},  {1, 2, 5},   {1, 3, 24},  {1, 4, 20},  {1, 5, 8},   {1, 6, 13},  {2, 1, 12},  {2, 2, 16},
    {2, 3, 8},  {3, 1, 8},   {3, 2, 8},   {3, 3, 24},  {3, 21, 24}, {3, 22, 24}, {3, 23, 16}, {3, 25, 6},
    {3, 26, 5}, {3, 29, 5},  {3, 4, 16},  {3, 5, 6},   {3, 16, 10}, {3, 17, 5},  {3, 15, 11}, {3, 18, 10},
    {3, 6, 8},  {3, 11, 37}, {3, 12, 19}, {3, 13, 43}, {3, 9, 48},  {3, 14, 19}, {3, 10, 20}, {3, 19, 18},
    {3, 20, 6}, {3, 31, 5},  {3, 24, 4},  {3, 27, 10}, {3, 28, 36}, {3, 30, 11}, {4, 1, 42},  {4, 2, 24},
    {4, 3, 20}, {4, 5, 20},  {4, 4, 4},   {4, 7, 20},  {4, 6, 20},  {4, 8, 24},  {4, 9, 38},  {5, 1, 8},
};

// Expects the uncut path. For a messaging vendor node it compares 16 bytes from offset 4 without
// checking the size, so it must not be called on a node that has already been shortened.
size_t MinimumLength(const BYTES& Node) {
  // Messaging vendor shortcuts that read fields after the GUID need those fields too.
  if (Node[0] == 3 && Node[1] == 10) {
    // The GUID ends at byte 20, and the 32-bit flow control map brings the minimum to 24.
    // Returning early matters because the table lists 20 for this type and subtype.
    if (std::memcmp(Node.data() + 4, &DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL, 16) == 0) return 24;
    if (std::memcmp(Node.data() + 4, &EFI_SAS_DEVICE_PATH_GUID, 16) == 0) return 44;
  }
  for (const MIN_LENGTH& M : MIN_LENGTHS) {
    if (M.Type == Node[0] && M.SubType == Node[1]) return M.Length;
  }
  // For a kind that is not listed no cut falls below 4, so the truncation test checks only how the
  // text opens. That still holds, since the generic form starts the same way at every length.
  return 4;
}

// The generic form: type name (or "Path(<type>"), subtype, then every byte after the header.
std::string FallbackText(const BYTES& Node, size_t Length) {
  // Indexed by node type. Slot 0 is never read, because the range test below sends type 0 and
  // types above 5 to the Path form, which prints the type number as well: type 0x20 with subtype 1
  // gives Path(32,1).
  const char* Names[] = {nullptr, "HardwarePath", "AcpiPath", "Msg", "MediaPath", "BbsPath"};
  std::string Out = Node[0] >= 1 && Node[0] <= 5 ? std::string(Names[Node[0]]) + "(" + std::to_string(Node[1])
                                                 : "Path(" + std::to_string(Node[0]) + "," + std::to_string(Node[1]);
  // A node that is only a header has no comma after the subtype, as in MediaPath(10).
  if (Length > 4) Out += ",";
  char Hex[3];
  // Bounded by the Length argument because the vector passed in also contains the end node, whose
  // bytes must not appear in the text.
  for (size_t I = 4; I < Length; I++) {
    std::snprintf(Hex, sizeof(Hex), "%02X", Node[I]);
    Out += Hex;
  }
  return Out + ")";
}

// Every single-node row, cut to every Length from 4 up: below the kind's minimum the node prints
// exactly in the generic form; from the minimum on it prints in its own form. AddressSanitizer
// watches the exact-size node copies, so no formatter reads past its node either way.
TEST_F(DevicePathTextTest, TruncatedNodesStayInsideTheirBytes) {
  // Counts the renderings so that the check at the end can fail if the filters below ever skip
  // nearly every row, which would otherwise let the test pass without testing anything.
  size_t Cuts = 0;
  for (const PATH_CASE& Case : PathCases()) {
    const BYTES& Full = Case.Path;
    // The shortest single-node path is a bare header plus the end node, 8 bytes. The row that
    // holds only END_ENTIRE has 4 and is left out.
    if (Full.size() < 8) continue;
    size_t Length = Full[2] | (Full[3] << 8);
    // When the first node and the four-byte end node fill the whole path, there is exactly one
    // node. A Pci row has Length 6 and size 10 and stays, while a path of several nodes is longer
    // than its first Length plus 4.
    if (Length + 4 != Full.size()) continue;  // single-node paths only
    size_t Minimum = MinimumLength(Full);
    // The own form's opening; a cut expanded ACPI node may lose its strings and switch between
    // AcpiExp and AcpiEx.
    std::string Opening = Case.Expected.substr(0, Case.Expected.find('(') + 1);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The shortened opening accepts both AcpiEx( and AcpiExp(.
    if (Opening.rfind("AcpiEx", 0) == 0) Opening = "AcpiEx";
    for (size_t Cut = 4; Cut <= Length; Cut++) {
      BYTES P(Full.begin(), Full.begin() + Cut);
      // The header is rewritten to the cut length and a fresh end node follows, so the path stays
      // well formed and only the node itself is too short. Without this the old Length would reach
      // past the end of the vector.
      P[2] = static_cast<uint8_t>(Cut & 0xFF);
      P[3] = static_cast<uint8_t>(Cut >> 8);
      P.insert(P.end(), END_ENTIRE.begin(), END_ENTIRE.end());
      std::string Out = Text(P);
      Cuts++;
      // Tested before the minimum because some rows are already too short when uncut.
      // ShortPciFallsBack has Length 5 against a minimum of 6, and its expected text is the
      // generic form.
      if (Cut == Length) {
        EXPECT_EQ(Out, Case.Expected) << Case.Name;
      } else if (Cut < Minimum) {
        // As an example, a Pci node cut from 6 to 5 bytes keeps only its function byte 02 and must
        // print HardwarePath(1,02).
        EXPECT_EQ(Out, FallbackText(P, Cut)) << Case.Name << " cut to " << Cut;
      } else if (Full[0] == 4 && Full[1] == 4) {
        // File path text has no parenthesis, so the search for one gives npos, adding 1 wraps to 0
        // and Opening is empty, which would match anything. The comparison is therefore turned
        // round: the output must be a prefix of the full text.
        EXPECT_EQ(Case.Expected.rfind(Out, 0), 0u) << "a cut file path prints the characters that remain: " << Out;
      } else {
        EXPECT_EQ(Out.rfind(Opening, 0), 0u) << Case.Name << " cut to " << Cut << ": " << Out;
      }
    }
  }
  EXPECT_GT(Cuts, 1000u);
}

// Runs once without faults to count the allocations, then repeats the same path with each of them
// failing in turn. This covers failures in early, middle and late steps without knowing what each
// allocation is for.
TEST_F(DevicePathTextTest, EveryFailedAllocationGivesNullAndLeaksNothing) {
  BYTES P = Path(
      {Acpi(0x0A0341D0, 0), Pci(0x1F, 2), Sata(0, 0xFFFF, 0), GptPartition(), FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")});
  size_t Before = Platform.AllocationsMade();
  // An ASSERT, because a failed baseline would make the count below meaningless. Text has already
  // freed the result, which leaves the pool empty for the first round.
  ASSERT_NE(Text(P), "<null>");
  size_t Made = Platform.AllocationsMade() - Before;
  ASSERT_GT(Made, 5u) << "one copy per node and some growth";
  for (size_t Nth = 1; Nth <= Made; Nth++) {
    // The loop depends on Nth being counted from this call, since the allocations of earlier
    // rounds have already been made.
    Platform.FailAllocation(Nth);
    EXPECT_EQ(Text(P), "<null>") << "allocation " << Nth;
    // Checked in each round as well as in TearDown, so a leak is reported with the allocation
    // whose failure caused it.
    EXPECT_EQ(Platform.LiveAllocations(), 0u) << "allocation " << Nth << "\n" << Platform.LeakReport();
    // Clearing the fault keeps every round down to a single failure.
    Platform.ClearAllocationFaults();
  }
  Platform.FailAllocation(1);
  EXPECT_EQ(Text(END_ENTIRE), "<null>") << "the empty string cannot be allocated either";
}

TEST_F(DevicePathTextTest, TextLongerThanTheEnginesLargestBufferIsKeptWhole) {
  // 20 fallback nodes of 65535 bytes each print 131,066 characters apiece: 2.6 million in all,
  // past the largest buffer a single print call accepts.
  BYTES P;
  for (int I = 0; I < 20; I++) {
    // 65531 body bytes plus the header reach 65535, the largest value the 16-bit Length can hold.
    // The loop index as subtype makes each node's text distinguishable from the others.
    BYTES N = Node(0x20, static_cast<uint8_t>(I), BODY().Fill(65531, 0xAB));
    P.insert(P.end(), N.begin(), N.end());
  }
  P.insert(P.end(), END_ENTIRE.begin(), END_ENTIRE.end());
  size_t Before = Platform.AllocationsMade();
  std::string Out = Text(P);
  // The limit of 60 leaves about forty allocations for growth over millions of characters, so the
  // buffer must grow in proportion to its size and not by small fixed steps.
  EXPECT_LT(Platform.AllocationsMade() - Before, 20u + 40u) << "one copy per node and a few doublings";
  // Based on a two-digit subtype: 11 characters of opening, 131062 hex digits and the closing
  // parenthesis make 131074.
  size_t PerNode = std::string("Path(32,19,").size() + 65531 * 2 + 1;
  // The 19 added here are the slashes between 20 nodes, giving 2621489 characters in total. A lost
  // piece or an extra separator at any point would change this number.
  EXPECT_EQ(Out.size(), 20 * PerNode + 19 - 10 /* subtypes 0 to 9 have one digit */);
  EXPECT_EQ(Out.substr(Out.size() - 12), "BABABABABAB)");
  EXPECT_EQ(Out.find('\0'), std::string::npos);
  // Finding the last node with its slash and full opening shows that the text continued correctly
  // after the buffer had grown.
  EXPECT_NE(Out.find("/Path(32,19,ABAB"), std::string::npos);
}

TEST_F(DevicePathTextTest, AppendGrowsTheBufferAndKeepsTheTerminator) {
  // All zero is the valid starting state: no text, no capacity and no failure. The first append
  // makes the first allocation.
  TEXT_BUFFER Buffer = {};
  EXPECT_NE(TextAppendFormat(&Buffer, u"%a", "abc"), nullptr);
  EXPECT_EQ(Buffer.Length, 3u);
  // Capacity is in bytes and Length in characters. Here 8 characters make 16 bytes, so the next
  // piece fits: 3 + 2 characters and a terminator take 12.
  EXPECT_EQ(Buffer.Capacity, (0 + 2 * 3 + 2) * 2u) << "room for the piece twice over and a terminator";
  CHAR16* Before = Buffer.Text;
  TextAppendFormat(&Buffer, u"de");
  EXPECT_EQ(Buffer.Text, Before) << "a piece that fits does not move the text";
  // 5 + 6 characters and a terminator need 24 bytes, more than the 16 available, so this append
  // has to enlarge the buffer and carry the old text over.
  TextAppendFormat(&Buffer, u"%d", 123456);
  EXPECT_EQ(Buffer.Length, 11u);
  EXPECT_EQ(std::u16string(Buffer.Text), u"abcde123456");
  // Appends to existing text like the format calls do. All eight groups print with four digits
  // each, and runs of zero groups are not shortened to a double colon.
  Ipv6AddressText(&Buffer, reinterpret_cast<const UINT8*>("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01"));
  EXPECT_EQ(std::u16string(Buffer.Text), u"abcde1234562001:0DB8:0000:0000:0000:0000:0000:0001");
  Platform.FailAllocation(1);
  // The 100 characters must outgrow the buffer, since without a new allocation the injected
  // failure would not be triggered.
  EXPECT_EQ(TextAppendFormat(&Buffer, u"%a", std::string(100, 'x').c_str()), nullptr);
  EXPECT_TRUE(Buffer.Failed);
  // No FreePool follows for this buffer: the failed append has already released the earlier text,
  // and TearDown confirms that nothing is left.
  EXPECT_EQ(Buffer.Text, nullptr) << "the text was released, not left half-written";
  // The failure is sticky even though memory is available again. A caller can therefore make a
  // series of appends and check once at the end, without getting text that lacks a piece in the
  // middle.
  EXPECT_EQ(TextAppendFormat(&Buffer, u"y"), nullptr) << "a failed buffer stays failed";
}

// Pieces of every length around the places where the append changes its way (the stack area
// of 256 characters, the room left in the text, the growth) give the text a count before each
// print would give, with the same growth: Capacity follows that rule after every piece and each
// growth is exactly one allocation. Each piece's characters differ, so a piece copied from a
// stale or cut print shows.
TEST_F(DevicePathTextTest, PiecesOfEveryLengthGrowAsACountBeforeEachPrintWould) {
  const size_t LENGTHS[] = {0,   1,   2,   3,   126, 127, 128, 200, 253, 254,
                            255, 256, 257, 300, 509, 510, 511, 512, 513, 1000};
  for (size_t First : LENGTHS) {
    for (size_t Second : LENGTHS) {
      for (size_t Third : {static_cast<size_t>(1), static_cast<size_t>(255), static_cast<size_t>(600)}) {
        SCOPED_TRACE(std::to_string(First) + ", " + std::to_string(Second) + ", " + std::to_string(Third));
        TEXT_BUFFER Buffer = {};
        std::u16string Expected;
        uint64_t Capacity = 0;
        int Piece = 0;
        for (size_t Length : {First, Second, Third, Second, First}) {
          // "<digit><letters>" through one directive of each kind: a decimal number, a string.
          const char Letter = static_cast<char>('a' + Piece % 26);
          const std::string Tail(Length > 0 ? Length - 1 : 0, Letter);
          const size_t Before = Platform.AllocationsMade();
          if (Length == 0) {
            TextAppendFormat(&Buffer, u"%a", "");
          } else {
            TextAppendFormat(&Buffer, u"%d%a", Piece % 10, Tail.c_str());
            Expected += static_cast<char16_t>('0' + Piece % 10);
            for (char C : Tail) Expected += static_cast<char16_t>(C);
          }
          Piece++;
          const uint64_t Needed = (Expected.size() + 1) * 2;
          const bool Grows = Needed > Capacity;
          if (Grows) {
            uint64_t Rule = (Expected.size() + Length + 2) * 2;  // (old length + 2 N + 2) * 2
            Capacity = Rule < Capacity * 2 ? Capacity * 2 : Rule;
          }
          ASSERT_FALSE(Buffer.Failed);
          ASSERT_EQ(Buffer.Capacity, Capacity) << "piece " << Piece;
          ASSERT_EQ(Platform.AllocationsMade() - Before, Grows ? 1u : 0u) << "piece " << Piece;
          ASSERT_EQ(Buffer.Length, Expected.size()) << "piece " << Piece;
          ASSERT_NE(Buffer.Text, nullptr);
          ASSERT_EQ(std::u16string(Buffer.Text, Buffer.Length), Expected) << "piece " << Piece;
          ASSERT_EQ(Buffer.Text[Buffer.Length], 0) << "terminator after piece " << Piece;
        }
        gBootServices->FreePool(Buffer.Text);
      }
    }
  }
}

// A piece that does not fit the room left, whatever way it was first printed, leaves no trace
// of that first print when its growth fails: the text is released, nothing leaks.
TEST_F(DevicePathTextTest, FailedGrowthAfterAPartialPrintReleasesTheText) {
  struct Row {
    size_t Second;  // after a first piece of 300 characters the text has room for 301 - Second more
    size_t Third;   // more than that room
  } Rows[] = {{10, 400}, {10, 292}, {300, 100}, {300, 255}, {300, 256}, {300, 400}, {100, 250}};
  for (const Row& R : Rows) {
    SCOPED_TRACE(std::to_string(R.Second) + ", " + std::to_string(R.Third));
    TEXT_BUFFER Buffer = {};
    TextAppendFormat(&Buffer, u"%a", std::string(300, 'p').c_str());
    ASSERT_EQ(Buffer.Capacity, (300 * 2 + 2) * 2u);
    TextAppendFormat(&Buffer, u"%a", std::string(R.Second, 'q').c_str());
    ASSERT_EQ(Buffer.Capacity, (300 * 2 + 2) * 2u) << "the second piece fits";
    const size_t Live = Platform.LiveAllocations();
    Platform.FailAllocation(1);
    EXPECT_EQ(TextAppendFormat(&Buffer, u"%a", std::string(R.Third, 'r').c_str()), nullptr);
    Platform.ClearAllocationFaults();
    EXPECT_TRUE(Buffer.Failed);
    EXPECT_EQ(Buffer.Text, nullptr);
    EXPECT_EQ(Platform.LiveAllocations(), Live - 1) << "the old text was freed\n" << Platform.LeakReport();
  }
}

}  // namespace
