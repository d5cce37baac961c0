// The texts the certificate store logs for chain and policy statuses.
#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include "platform/win_certificate_store.h"

namespace Velun {

namespace {

// Looks up the whole value, not its single bits: a status that combines several flags matches no
// entry unless that exact sum is a key. The text is returned as a copy, so callers never hold a
// reference into the table. `fallback` must not be null, since it is streamed as a C string.
std::string lookup(const std::map<std::uint32_t, std::string>& texts, std::uint32_t status, const char* fallback) {
  if (auto it = texts.find(status); it != texts.end()) return it->second;
  std::ostringstream text;
  // std::hex writes lower-case digits without prefix or padding, which is why each fallback text
  // ends in "x": status 0x21 adds "21" and reads "x21".
  text << fallback << std::hex << status;
  return text.str();
}

}  // namespace

// Takes the error half of a Windows chain trust status, a bit mask. The information half reuses
// the same bits with other meanings, so the two must not be swapped: 0x1 is a validity period
// problem here but an exact issuer match in chainInfoStatusText().
std::string chainErrorStatusText(std::uint32_t status) {
  // Built once, on the first call; the language makes other threads wait until it is complete, and
  // afterwards it is only read. When a key is listed twice, the map keeps the first entry and
  // silently ignores the later one, so check for the value before adding a text.
  static const std::map<std::uint32_t, std::string> texts = {
      {0x0, "CERT_TRUST_NO_ERROR : No error found for this certificate or chain.\n"},
      {0x1,
       "CERT_TRUST_IS_NOT_TIME_VALID: This certificate or one of the certificates in the certificate chain is "
       "not time-valid."},
      {0x4,
       "CERT_TRUST_IS_REVOKED : Trust for this certificate or one of the certificates in the certificate chain "
       "has been revoked."},
      {0x8,
       "CERT_TRUST_IS_NOT_SIGNATURE_VALID : The certificate or one of the certificates in the certificate "
       "chain does not have a valid signature."},
      {0x10,
       "CERT_TRUST_IS_NOT_VALID_FOR_USAGE : The certificate or certificate chain is not valid in its proposed "
       "usage."},
      {0x20, "CERT_TRUST_IS_UNTRUSTED_ROOT : The certificate or certificate chain is based on an untrusted root."},
      {0x40,
       "CERT_TRUST_REVOCATION_STATUS_UNKNOWN : The revocation status of the certificate or one of the "
       "certificates in the certificate chain is unknown."},
      {0x80,
       "CERT_TRUST_IS_CYCLIC : One of the certificates in the chain was issued by a certification authority "
       "that the original certificate had certified."},
      {0x100, "CERT_TRUST_INVALID_EXTENSION : One of the certificates has an extension that is not valid."},
      {0x200,
       "CERT_TRUST_INVALID_POLICY_CONSTRAINTS : The certificate or one of the certificates in the "
       "certificate chain has a policy constraints extension, and one of the issued certificates has a "
       "disallowed policy mapping extension or does not have a required issuance policies extension."},
      {0x400,
       "CERT_TRUST_INVALID_BASIC_CONSTRAINTS : The certificate or one of the certificates in the certificate "
       "chain has a basic constraints extension, and either the certificate cannot be used to issue other "
       "certificates, or the chain path length has been exceeded."},
      {0x800,
       "CERT_TRUST_INVALID_NAME_CONSTRAINTS : The certificate or one of the certificates in the certificate "
       "chain has a name constraints extension that is not valid."},
      {0x1000,
       "CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT : The certificate or one of the certificates in the "
       "certificate chain has a name constraints extension that contains unsupported fields."},
      {0x2000,
       "CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT : The certificate or one of the certificates in the "
       "certificate chain has a name constraints extension and a name constraint is missing for one of the "
       "name choices in the end certificate."},
      {0x4000,
       "CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT : The certificate or one of the certificates in the "
       "certificate chain has a name constraints extension, and there is not a permitted name constraint "
       "for one of the name choices in the end certificate."},
      {0x8000,
       "CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT : The certificate or one of the certificates in the "
       "certificate chain has a name constraints extension, and one of the name choices in the end "
       "certificate is explicitly excluded."},
      {0x10000, "CERT_TRUST_IS_PARTIAL_CHAIN : The certificate chain is not complete."},
      {0x20000, "CERT_TRUST_CTL_IS_NOT_TIME_VALID : A CTL used to create this chain was not time-valid."},
      {0x40000,
       "CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID : A CTL used to create this chain did not have a valid "
       "signature."},
      {0x80000,
       "CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE : A CTL used to create this chain is not valid for this "
       "usage."},
      {0x1000000,
       "CERT_TRUST_IS_OFFLINE_REVOCATION : The revocation status of the certificate or one of the "
       "certificates in the certificate chain is either offline or stale."},
      {0x2000000,
       "CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY : The end certificate does not have any resultant issuance "
       "policies, and one of the issuing certification authority certificates has a policy constraints "
       "extension requiring it."},
      {0x4000000, "CERT_TRUST_IS_EXPLICIT_DISTRUST : The certificate is explicitly distrusted."},
      {0x8000000,
       "CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT : The certificate does not support a critical "
       "extension."},
  };
  // Reached with a text for single flags and for zero. Time-invalid and untrusted root together,
  // 0x1 + 0x20, give "Certificate chain trust status error : x21".
  return lookup(texts, status, "Certificate chain trust status error : x");
}

// Describes how the chain was built, such as the way an issuer was matched, and not a failure.
// Zero has its own entry here too, so it never reaches the fallback.
std::string chainInfoStatusText(std::uint32_t status) {
  // Long texts are adjacent literals that the compiler joins without a separator, so each part
  // that continues must end in its own blank or two words run together in the log.
  static const std::map<std::uint32_t, std::string> texts = {
      {0x0, "No information status reported."},
      {0x1,
       "CERT_TRUST_HAS_EXACT_MATCH_ISSUER : An exact match issuer certificate has been found for this "
       "certificate."},
      {0x2, "CERT_TRUST_HAS_KEY_MATCH_ISSUER : A key match issuer certificate has been found for this certificate."},
      {0x4,
       "CERT_TRUST_HAS_NAME_MATCH_ISSUER : A name match issuer certificate has been found for this "
       "certificate."},
      {0x8, "CERT_TRUST_IS_SELF_SIGNED : This certificate is self-signed."},
      {0x100,
       "CERT_TRUST_HAS_PREFERRED_ISSUER : The certificate or chain has a preferred issuer. This status code "
       "applies to certificates and chains."},
      {0x200,
       "CERT_TRUST_HAS_ISSUANCE_CHAIN_POLICY : An issuance chain policy exists. This status code applies to "
       "certificates and chains."},
      {0x400,
       "CERT_TRUST_HAS_VALID_NAME_CONSTRAINTS : A valid name constraints for all namespaces, including UPN. "
       "This status code applies to certificates and chains."},
      {0x800,
       "CERT_TRUST_IS_PEER_TRUSTED : This certificate is peer trusted. This status code applies to "
       "certificates only."},
      {0x1000,
       "CERT_TRUST_HAS_CRL_VALIDITY_EXTENDED : This certificate's certificate revocation list (CRL) "
       "validity has been extended. This status code applies to certificates only."},
      {0x2000,
       "CERT_TRUST_IS_FROM_EXCLUSIVE_TRUST_STORE : The certificate was found in either a store pointed to "
       "by the ExclusiveRoot orhExclusiveTrustedPeople member of the CERT_CHAIN_ENGINE_CONFIG structure."},
      {0x10000, "The certificate chain created is a complex chain."},
  };
  // The fallback says "error" even though these values are informational. A key match issuer with
  // a preferred issuer, 0x2 + 0x100, gives "certificate chain info status error : x102".
  return lookup(texts, status, "certificate chain info status error : x");
}

// Policy results are single codes and not sums of flags, so looking up the exact value suits them
// without splitting.
std::string policyStatusText(std::uint32_t status) {
  // These codes have the top bit set and would be negative as signed 32-bit numbers; the unsigned
  // key type keeps them as written. Zero has no entry, unlike in the two chain tables, so a caller
  // that passes it gets the fallback text with "x0".
  static const std::map<std::uint32_t, std::string> texts = {
      {0x800B0103, "A certificate that can only be used as an end-entity is being used as a CA or vice versa"},
      {0x800B0106, "The certificate is being used for a purpose other than the purposes specified by its CA."},
      {0x800B0109,
       "A certification chain processed correctly but terminated in a root certificate that is not "
       "trusted by the trust provider."},
      {0x800B010F, "The certificate's CN name does not match the passed value"},
  };
  // Any code outside the four above is still logged by number: 0x800B0101 becomes "verify status
  // error : x800b0101", with the digits in lower case, which matters when searching a log for it.
  return lookup(texts, status, "verify status error : x");
}

}  // namespace Velun
