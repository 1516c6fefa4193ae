// Signature lists, attribute certificates, the authenticated-variable header and the image
// execution information table, with the byte layouts they have in variables, in PE files and in
// memory (packed, little-endian).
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

// The SignatureData of an EFI_CERT_X509_SHA256/384/512 entry: the digest of a certificate's
// TBSCertificate and the time from which it is revoked (all zero: revoked at any time).
typedef struct {
  UINT8 ToBeSignedHash[32];
  EFI_TIME TimeOfRevocation;
} EFI_CERT_X509_SHA256;

typedef struct {
  UINT8 ToBeSignedHash[48];
  EFI_TIME TimeOfRevocation;
} EFI_CERT_X509_SHA384;

typedef struct {
  UINT8 ToBeSignedHash[64];
  EFI_TIME TimeOfRevocation;
} EFI_CERT_X509_SHA512;

// The SignatureData of an EFI_CERT_RSA2048_GUID entry: a 2048-bit RSA modulus, big-endian (the
// public exponent is not part of the entry).
constexpr UINT32 EFI_CERT_RSA2048_SIZE = 256;

typedef UINT32 EFI_IMAGE_EXECUTION_ACTION;

// One record of the image execution information table: the header, then the UCS-2 Name with its
// NUL, the image's device path with its end node, and an optional EFI_SIGNATURE_LIST. InfoSize
// counts the whole record.
typedef struct {
  EFI_IMAGE_EXECUTION_ACTION Action;
  UINT32 InfoSize;
} EFI_IMAGE_EXECUTION_INFO;

// The configuration table (EFI_IMAGE_SECURITY_DATABASE_GUID): a count, then the records back to
// back.
typedef struct {
  UINTN NumberOfImages;
} EFI_IMAGE_EXECUTION_INFO_TABLE;

#pragma pack(pop)

static_assert(__builtin_offsetof(EFI_SIGNATURE_DATA, SignatureData) == 16, "EFI_SIGNATURE_DATA layout");
static_assert(sizeof(EFI_CERT_X509_SHA256) == 48 && __builtin_offsetof(EFI_CERT_X509_SHA256, TimeOfRevocation) == 32,
              "EFI_CERT_X509_SHA256 layout");
static_assert(sizeof(EFI_CERT_X509_SHA384) == 64 && __builtin_offsetof(EFI_CERT_X509_SHA384, TimeOfRevocation) == 48,
              "EFI_CERT_X509_SHA384 layout");
static_assert(sizeof(EFI_CERT_X509_SHA512) == 80 && __builtin_offsetof(EFI_CERT_X509_SHA512, TimeOfRevocation) == 64,
              "EFI_CERT_X509_SHA512 layout");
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
static_assert(sizeof(EFI_IMAGE_EXECUTION_INFO) == 8 && __builtin_offsetof(EFI_IMAGE_EXECUTION_INFO, InfoSize) == 4,
              "EFI_IMAGE_EXECUTION_INFO layout");
static_assert(sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE) == 8, "EFI_IMAGE_EXECUTION_INFO_TABLE layout");

constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTHENTICATION = 0x00000007;
constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTH_UNTESTED = 0x00000000;
constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED = 0x00000001;
constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED = 0x00000002;
constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND = 0x00000003;
constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND = 0x00000004;
constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_POLICY_FAILED = 0x00000005;
constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_INITIALIZED = 0x00000008;

constexpr UINT16 WIN_CERT_REVISION_1_0 = 0x0100;
constexpr UINT16 WIN_CERT_REVISION_2_0 = 0x0200;
constexpr UINT16 WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;
constexpr UINT16 WIN_CERT_TYPE_EFI_PKCS115 = 0x0EF0;
constexpr UINT16 WIN_CERT_TYPE_EFI_GUID = 0x0EF1;
