// Device path node sub-types beyond DevicePath.h and the GUIDs that give vendor and RAM disk
// nodes their meaning. Node fields are read through the driver's cursor at byte offsets from
// the node start; the sizes below are those of the standard node layouts.
#pragma once
#include "DevicePath.h"

// Messaging sub-types.
constexpr UINT8 MSG_ATAPI_DP = 0x01;
constexpr UINT8 MSG_SCSI_DP = 0x02;
constexpr UINT8 MSG_FIBRECHANNEL_DP = 0x03;
constexpr UINT8 MSG_1394_DP = 0x04;
constexpr UINT8 MSG_USB_DP = 0x05;
constexpr UINT8 MSG_I2O_DP = 0x06;
constexpr UINT8 MSG_INFINIBAND_DP = 0x09;
constexpr UINT8 MSG_VENDOR_DP = 0x0A;
constexpr UINT8 MSG_MAC_ADDR_DP = 0x0B;
constexpr UINT8 MSG_IPV4_DP = 0x0C;
constexpr UINT8 MSG_IPV6_DP = 0x0D;
constexpr UINT8 MSG_UART_DP = 0x0E;
constexpr UINT8 MSG_USB_CLASS_DP = 0x0F;
constexpr UINT8 MSG_USB_WWID_DP = 0x10;
constexpr UINT8 MSG_DEVICE_LOGICAL_UNIT_DP = 0x11;
constexpr UINT8 MSG_SATA_DP = 0x12;
constexpr UINT8 MSG_ISCSI_DP = 0x13;
constexpr UINT8 MSG_VLAN_DP = 0x14;
constexpr UINT8 MSG_FIBRECHANNELEX_DP = 0x15;
constexpr UINT8 MSG_SASEX_DP = 0x16;
constexpr UINT8 MSG_NVME_NAMESPACE_DP = 0x17;
constexpr UINT8 MSG_URI_DP = 0x18;
constexpr UINT8 MSG_UFS_DP = 0x19;
constexpr UINT8 MSG_SD_DP = 0x1A;
constexpr UINT8 MSG_BLUETOOTH_DP = 0x1B;
constexpr UINT8 MSG_WIFI_DP = 0x1C;
constexpr UINT8 MSG_EMMC_DP = 0x1D;
constexpr UINT8 MSG_BLUETOOTH_LE_DP = 0x1E;
constexpr UINT8 MSG_DNS_DP = 0x1F;

// Standard node sizes (header included) of the fixed-size nodes.
constexpr UINT16 PCI_NODE_SIZE = 6;
constexpr UINT16 PCCARD_NODE_SIZE = 5;
constexpr UINT16 MEMMAP_NODE_SIZE = 24;
constexpr UINT16 VENDOR_NODE_SIZE = 20;  // without vendor data
constexpr UINT16 CONTROLLER_NODE_SIZE = 8;
constexpr UINT16 BMC_NODE_SIZE = 13;
constexpr UINT16 ACPI_HID_NODE_SIZE = 12;
constexpr UINT16 ACPI_EXTENDED_NODE_SIZE = 16;  // without the three strings
constexpr UINT16 ACPI_ADR_NODE_SIZE = 8;        // one _ADR value
constexpr UINT16 ATAPI_NODE_SIZE = 8;
constexpr UINT16 SCSI_NODE_SIZE = 8;
constexpr UINT16 FIBRECHANNEL_NODE_SIZE = 24;
constexpr UINT16 FIBRECHANNELEX_NODE_SIZE = 24;
constexpr UINT16 SASEX_NODE_SIZE = 24;
constexpr UINT16 NVME_NAMESPACE_NODE_SIZE = 16;
constexpr UINT16 UFS_NODE_SIZE = 6;
constexpr UINT16 SD_NODE_SIZE = 5;
constexpr UINT16 EMMC_NODE_SIZE = 5;
constexpr UINT16 F1394_NODE_SIZE = 16;
constexpr UINT16 USB_NODE_SIZE = 6;
constexpr UINT16 USB_WWID_NODE_SIZE = 10;  // without the serial number
constexpr UINT16 DEVICE_LOGICAL_UNIT_NODE_SIZE = 5;
constexpr UINT16 USB_CLASS_NODE_SIZE = 11;
constexpr UINT16 SATA_NODE_SIZE = 10;
constexpr UINT16 I2O_NODE_SIZE = 8;
constexpr UINT16 MAC_ADDR_NODE_SIZE = 37;
constexpr UINT16 IPV4_NODE_SIZE = 27;
constexpr UINT16 IPV4_NODE_SIZE_V1 = 19;  // before gateway and subnet mask were added
constexpr UINT16 IPV6_NODE_SIZE = 60;
constexpr UINT16 IPV6_NODE_SIZE_V1 = 43;  // up to IpAddressOrigin
constexpr UINT16 INFINIBAND_NODE_SIZE = 48;
constexpr UINT16 UART_NODE_SIZE = 19;
constexpr UINT16 ISCSI_NODE_SIZE = 18;  // without the target name
constexpr UINT16 VLAN_NODE_SIZE = 6;
constexpr UINT16 DNS_NODE_SIZE = 5;  // without server addresses
constexpr UINT16 URI_NODE_SIZE = 4;  // without the URI
constexpr UINT16 BLUETOOTH_NODE_SIZE = 10;
constexpr UINT16 WIFI_NODE_SIZE = 36;
constexpr UINT16 BLUETOOTH_LE_NODE_SIZE = 11;
constexpr UINT16 HARDDRIVE_NODE_SIZE = 42;
constexpr UINT16 CDROM_NODE_SIZE = 24;
constexpr UINT16 MEDIA_PROTOCOL_NODE_SIZE = 20;
constexpr UINT16 FILEPATH_NODE_SIZE = 4;  // without the path name
constexpr UINT16 FW_VOL_NODE_SIZE = 20;
constexpr UINT16 FW_FILE_NODE_SIZE = 20;
constexpr UINT16 OFFSET_RANGE_NODE_SIZE = 24;
constexpr UINT16 RAM_DISK_NODE_SIZE = 38;
constexpr UINT16 BBS_NODE_SIZE = 8;  // without the description
constexpr UINT16 END_NODE_SIZE = 4;
constexpr UINT16 UART_FLOW_CONTROL_NODE_SIZE = 24;
constexpr UINT16 SAS_VENDOR_NODE_SIZE = 44;

// Messaging vendor GUIDs with a text of their own.
inline constexpr EFI_GUID DEVICE_PATH_MESSAGING_PC_ANSI = {
    0xE0C14753, 0xF9BE, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID DEVICE_PATH_MESSAGING_VT_100 = {
    0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID DEVICE_PATH_MESSAGING_VT_100_PLUS = {
    0x7BAEC70B, 0x57E0, 0x4C76, {0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43}};
inline constexpr EFI_GUID DEVICE_PATH_MESSAGING_VT_UTF8 = {
    0xAD15A0D6, 0x8BEC, 0x4ACF, {0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88}};
inline constexpr EFI_GUID EFI_DEBUGPORT_PROTOCOL_GUID = {
    0xEBA4E8D2, 0x3858, 0x41EC, {0xA2, 0x81, 0x26, 0x47, 0xBA, 0x96, 0x60, 0xD0}};
inline constexpr EFI_GUID DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL = {
    0x37499A9D, 0x542F, 0x4C89, {0xA0, 0x26, 0x35, 0xDA, 0x14, 0x20, 0x94, 0xE4}};
inline constexpr EFI_GUID EFI_SAS_DEVICE_PATH_GUID = {
    0xD487DDB4, 0x008B, 0x11D9, {0xAF, 0xDC, 0x00, 0x10, 0x83, 0xFF, 0xCA, 0x4D}};

// RAM disk type GUIDs.
inline constexpr EFI_GUID EFI_VIRTUAL_DISK_GUID = {
    0x77AB535A, 0x45FC, 0x624B, {0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E}};
inline constexpr EFI_GUID EFI_VIRTUAL_CD_GUID = {
    0x3D5ABD30, 0x4175, 0x87CE, {0x6D, 0x64, 0xD2, 0xAD, 0xE5, 0x23, 0xC4, 0xBB}};
inline constexpr EFI_GUID EFI_PERSISTENT_VIRTUAL_DISK_GUID = {
    0x5CEA02C9, 0x4D07, 0x69D3, {0x26, 0x9F, 0x44, 0x96, 0xFB, 0xE0, 0x96, 0xF9}};
inline constexpr EFI_GUID EFI_PERSISTENT_VIRTUAL_CD_GUID = {
    0x08018188, 0x42CD, 0xBB48, {0x10, 0x0F, 0x53, 0x87, 0xD5, 0x3D, 0xED, 0x3D}};
