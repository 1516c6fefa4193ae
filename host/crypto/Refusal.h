// Why the crypto service did not answer an entry question with a match, as data: a kind a
// reader can act on, the reason in a sentence, and for a digest mismatch the digest the
// signature vouches for. The service fills it for every call; the recorder keeps it per call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

enum class REFUSAL : uint8_t {
  NONE,                   // a match, or a call that is not an entry question
  DIGEST_MISMATCH,        // the image digest differs from the one the signature vouches for
  CHAIN_NOT_FOUND,        // the entry is not on any issuer path of the signer (or time stamp)
  WEAK_LINK_DIGEST,       // the entry is reached only through a link signed over MD5, MD4 or MD2
  NOT_CA_ISSUER,          // the entry is reached only through an issuer that is not a CA
  LINK_UNCHECKED,         // the entry is reached only through a link that cannot be checked
  MALFORMED,              // the signature (or a time stamp, or a certificate in it) does not parse
  CONTENT_TYPE,           // the content is not SpcIndirectDataContent, or contentType disagrees
  SIGNATURE_INVALID,      // messageDigest or the signature value does not verify
  UNSUPPORTED_ALGORITHM,  // a digest algorithm other than SHA-1/256/384/512
  NO_TIME_STAMP,          // the signature carries no time stamp
  TIME_STAMP_INVALID,     // a time stamp that does not cover the signature or is not a TSA's
  ENTRY_UNUSABLE,         // the trusted data does not have its list type's layout
  ENTRY_KIND,             // an entry of a kind that only forbids (RSA2048) asked to accept
  OUT_OF_RESOURCES,
  INVALID_REQUEST,  // a missing argument, an unknown operation or entry type
  INTERNAL,
};

// "digest mismatch", "chain not found", ...: the words the tool prints and its JSON carries.
const char* RefusalName(REFUSAL Kind);

struct REFUSAL_FACTS {
  REFUSAL Kind = REFUSAL::NONE;
  std::string Reason;                 // "" when Kind is NONE
  std::vector<uint8_t> SignedDigest;  // DIGEST_MISMATCH only
  // The question could not be decided, and its refusing answer was given for that reason
  // (for a "dbx" question: EFI_SUCCESS, caught).
  bool Undecided = false;
};

}  // namespace host
