// Device path text as users write it (and as the driver prints it), turned into the binary
// path, End node included. Nodes: PciRoot(UID), PcieRoot(UID), Pci(Device,Function),
// USB(Port,Interface), Sata(Port,Multiplier,Lun), MAC(hex,IfType), Fv(GUID), FvFile(GUID),
// MemoryMapped(Type,Start,End), Offset(Start,End), VenHw(GUID), VenMedia(GUID),
// Path(Type,SubType,hex) for any other node, and file path segments (anything else).
// Failure: throws InputError naming the text and the character offset of the bad node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

std::vector<uint8_t> ParseDevicePathText(const std::string& Text);

}  // namespace tool
