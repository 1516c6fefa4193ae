// X.509 certificate parser: walks and checks one DER certificate and fills a PARSED_CERTIFICATE
// taken from the ScratchArena, pointing into the caller's buffer. Null on any malformed
// structure or when the arena runs out. The caller resets the arena before the parse and again
// when done with the result, and keeps the DER buffer alive as long as the result.
// Caveats: signatures, algorithm parameters, string types and the name/issuer chain are not
// checked; only the first attribute of each RDN is read; times before 1970 read as 0.
#pragma once
#include "Uefi.h"
#include "parse/DerReader.h"
#include "parse/NameText.h"

constexpr UINT64 CERT_MAX_SERIAL_LENGTH = 20;

// ExtensionFlags bits.
constexpr UINT32 CERT_EXTENSION_BASIC_CONSTRAINTS = 0x1;
constexpr UINT32 CERT_EXTENSION_PATH_LENGTH = 0x2;
constexpr UINT32 CERT_EXTENSION_KEY_USAGE = 0x4;

typedef struct {
  UINT32 Version;  // as encoded: 0 (v1, also when absent), 1 or 2
  UINT8 SerialNumber[CERT_MAX_SERIAL_LENGTH];
  UINT64 SerialNumberLength;
  OID_ARCS TbsSignatureAlgorithm;
  CERT_NAME Issuer;
  CERT_NAME Subject;
  UINT32 NotBefore;  // seconds since 1970-01-01 00:00:00; 0 before 1970
  UINT32 NotAfter;
  OID_ARCS PublicKeyAlgorithm;
  const UINT8* PublicKey;  // subjectPublicKey after its unused-bits octet
  UINT64 PublicKeyLength;
  OID_ARCS SignatureAlgorithm;
  const UINT8* SignatureValue;  // signatureValue after its unused-bits octet
  UINT64 SignatureValueLength;
  UINT32 ExtensionFlags;  // CERT_EXTENSION_*
  UINT32 IsCa;            // cA content octet (0x00 or 0xFF), 0 when absent
  UINT32 PathLength;
  UINT32 KeyUsage;  // bit n = named bit n
  const UINT8* Der;
  UINT64 DerLength;  // outer SEQUENCE, header included
  const UINT8* Tbs;
  UINT64 TbsLength;  // tbsCertificate, header included
} PARSED_CERTIFICATE;

// The certificate at Der (octets after its outer SEQUENCE are ignored), or null.
PARSED_CERTIFICATE* ParseCertificate(const VOID* Der, UINT64 Length);
// The magnitude of the RSAPublicKey modulus in PublicKey, its sign octet removed.
[[nodiscard]] INT32 GetRsaModulus(const PARSED_CERTIFICATE* Certificate, const UINT8** Modulus, UINT64* ModulusLength);
