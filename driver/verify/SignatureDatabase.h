// The signature databases "db", "dbx" and "dbt": is the current image digest listed, and does an
// entry match a PKCS#7 signature (certificates judged by the crypto service). Inside, every
// question answers match, no match or cannot tell; the public lookups turn "cannot tell" into the
// refusing boolean once: TRUE for "dbx" (an unreadable variable, a malformed list, an entry the
// service cannot judge), FALSE for "db" and "dbt".
// Caveats:
// - An undecidable "dbx" question catches: nothing "dbx" might forbid is let through.
// - Lists of a type a lookup does not know are passed over. A certificate-digest list whose
//   SignatureSize is not exactly owner + digest + EFI_TIME, or an RSA2048 list whose entries are
//   not owner + 256-byte modulus, is malformed.
// - The "db" certificate that accepts a signature is itself judged against the "dbx" certificate
//   and certificate-digest entries, so a revoked root or intermediate the signature does not
//   carry still catches; the first accepting "db" entry is the one judged.
// - A certificate-digest revocation is honoured unless "dbt" accepts a time stamp from before the
//   revocation time and no "dbx" certificate or certificate-digest entry names the time stamp's
//   own signer chain (the accepting "dbt" certificate included).
#pragma once
#include "Uefi.h"

// The kind of a list as IsSignatureInDatabase sees it; MATCH_KIND_NONE for a type it does not
// examine (or a list it found malformed).
typedef UINT8 MATCH_KIND;
constexpr MATCH_KIND MATCH_KIND_NONE = 0;
constexpr MATCH_KIND MATCH_KIND_SHA256 = 1;  // image digests, while DigestSize is 32
constexpr MATCH_KIND MATCH_KIND_SHA384 = 2;  // image digests, while DigestSize is 48
constexpr MATCH_KIND MATCH_KIND_SHA512 = 3;  // image digests, while DigestSize is 64
constexpr MATCH_KIND MATCH_KIND_X509 = 4;
constexpr MATCH_KIND MATCH_KIND_X509_SHA256 = 5;  // certificate digest + EFI_TIME revocation time
constexpr MATCH_KIND MATCH_KIND_X509_SHA384 = 6;
constexpr MATCH_KIND MATCH_KIND_X509_SHA512 = 7;
constexpr MATCH_KIND MATCH_KIND_RSA2048 = 8;  // "dbx" only: the signer's 2048-bit RSA modulus

// The signing time of the last time stamp "dbt" accepted (seconds since 1970), 0 when none.
extern INT32 SigningTime;

// The variable's data in a new pool buffer (*Data, freed by the caller) of *DataSize bytes
// (DataSize may be NULL). EFI_NOT_FOUND for a missing variable, EFI_SUCCESS with a NULL *Data
// for an empty one, EFI_OUT_OF_RESOURCES, or the variable service's error.
[[nodiscard]] EFI_STATUS ReadSignatureDatabase(const CHAR16* Name, UINT8** Data, UINTN* DataSize);

// Whether a list of DigestCertType in the database holds VerifyImageState's Digest. A pending
// digest (DeferImageDigest) is computed when an entry of a list of its type and size is reached;
// one that cannot be computed gives the refusing answer (true for "dbx").
[[nodiscard]] bool IsDigestInDatabase(const CHAR16* Name);

// IsDigestInDatabase for the handler's digest loop, which tells a digest that could not be
// computed from a lookup that could not decide.
enum class DIGEST_LOOKUP { Listed, NotListed, NotComputed };
[[nodiscard]] DIGEST_LOOKUP LookUpImageDigest(const CHAR16* Name);

// Whether an entry of the database matches the signature. Operation is CRYPTO_OP_CHECK_DB with
// "db", CRYPTO_OP_CHECK_DBX with "dbx", CRYPTO_OP_CHECK_DBT with "dbt". A "db" match by a
// certificate sets the statistics of VerifyImageState. *Kind (Kind may be NULL) receives the kind
// of the list examined last whenever the database was read.
[[nodiscard]] bool IsSignatureInDatabase(const UINT8* Signature, UINTN SignatureSize, const CHAR16* Name,
                                         UINT8 Operation, MATCH_KIND* Kind);

// The "db" question of the signature, with "dbx"'s judgement of the "db" certificate that accepts
// it: true when "db" accepts the signature and "dbx" does not name (nor leave in doubt) the
// accepting certificate entry. *Revoked (Revoked may be NULL) is set when "db" accepted through a
// certificate that "dbx" names, which is then no acceptance. Statistics and *Kind as for
// IsSignatureInDatabase with "db".
[[nodiscard]] bool IsSignatureAcceptedByDb(const UINT8* Signature, UINTN SignatureSize, MATCH_KIND* Kind,
                                           bool* Revoked);

// Whether the database holds a list of image digests of Type (a digest the handler need not
// compute otherwise).
[[nodiscard]] bool HasDigestList(const CHAR16* Name, const EFI_GUID* Type);

// Seconds since 1970-01-01 00:00:00 of Time (Nanosecond, TimeZone and Daylight ignored; the day
// is not compared with the month's length). EFI_INVALID_PARAMETER, *Seconds 0, for a field out
// of range.
[[nodiscard]] EFI_STATUS TimeToEpochSeconds(const EFI_TIME* Time, UINT64* Seconds);
