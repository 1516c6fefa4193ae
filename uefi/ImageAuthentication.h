// Signature lists, attribute certificates and the authenticated-variable header, with the
// byte layouts they have in variables and in PE files (packed, little-endian).
#pragma once
#include "UefiBaseType.h"

#pragma pack(push, 1)

typedef struct {
  EFI_GUID SignatureOwner;
  UINT8 SignatureData[1];
} EFI_SIGNATURE_DATA;

typedef struct {
  EFI_GUID SignatureType;
  UINT32 SignatureListSize;
  UINT32 SignatureHeaderSize;
  UINT32 SignatureSize;
} EFI_SIGNATURE_LIST;

typedef struct {
  UINT32 dwLength;
  UINT16 wRevision;
  UINT16 wCertificateType;
} WIN_CERTIFICATE;

typedef struct {
  WIN_CERTIFICATE Hdr;
  EFI_GUID CertType;
  UINT8 CertData[1];
} WIN_CERTIFICATE_UEFI_GUID;

typedef struct {
  EFI_TIME TimeStamp;
  WIN_CERTIFICATE_UEFI_GUID AuthInfo;
} EFI_VARIABLE_AUTHENTICATION_2;

#pragma pack(pop)

static_assert(__builtin_offsetof(EFI_SIGNATURE_DATA, SignatureData) == 16, "EFI_SIGNATURE_DATA layout");
static_assert(sizeof(EFI_SIGNATURE_LIST) == 28, "EFI_SIGNATURE_LIST size");
static_assert(__builtin_offsetof(EFI_SIGNATURE_LIST, SignatureListSize) == 16 &&
                  __builtin_offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize) == 20 &&
                  __builtin_offsetof(EFI_SIGNATURE_LIST, SignatureSize) == 24,
              "EFI_SIGNATURE_LIST offsets");
static_assert(sizeof(WIN_CERTIFICATE) == 8 && __builtin_offsetof(WIN_CERTIFICATE, wRevision) == 4 &&
                  __builtin_offsetof(WIN_CERTIFICATE, wCertificateType) == 6,
              "WIN_CERTIFICATE layout");
static_assert(__builtin_offsetof(WIN_CERTIFICATE_UEFI_GUID, CertType) == 8 &&
                  __builtin_offsetof(WIN_CERTIFICATE_UEFI_GUID, CertData) == 24,
              "WIN_CERTIFICATE_UEFI_GUID layout");
static_assert(__builtin_offsetof(EFI_VARIABLE_AUTHENTICATION_2, AuthInfo) == 16, "EFI_VARIABLE_AUTHENTICATION_2");

constexpr UINT16 WIN_CERT_REVISION_1_0 = 0x0100;
constexpr UINT16 WIN_CERT_REVISION_2_0 = 0x0200;
constexpr UINT16 WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;
constexpr UINT16 WIN_CERT_TYPE_EFI_PKCS115 = 0x0EF0;
constexpr UINT16 WIN_CERT_TYPE_EFI_GUID = 0x0EF1;
