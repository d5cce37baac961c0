// The chain engine and chain policies of the simulated host's crypto calls.
#include <arpa/inet.h>
#include <openssl/sha.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "win/crypt.h"
#include "win/error.h"
#include "win/sim/crypt/cert_context.h"
#include "win/sim/crypt/cert_db.h"
#include "win/sim/crypt/cert_store.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/filetime.h"
#include "win/sim/host/text.h"

namespace win {

namespace {

// The caller sees the CERT_CHAIN_CONTEXT base, whose pointers lead back into this object: rgpChain
// to simplePointer, that to simple, then through elementPointers to elements. Once wired up it
// must not be copied or moved, which is why it lives on the heap.
struct ChainObject : CERT_CHAIN_CONTEXT {
  CERT_SIMPLE_CHAIN simple{};
  PCERT_SIMPLE_CHAIN simplePointer = &simple;
  std::vector<CERT_CHAIN_ELEMENT> elements;
  std::vector<PCERT_CHAIN_ELEMENT> elementPointers;

  ~ChainObject() {
    // Each element owns one reference to its certificate context, taken while the chain was built.
    for (const CERT_CHAIN_ELEMENT& element : elements) CertFreeCertificateContext(element.pCertContext);
  }
};

// What OpenSSL reported while verifying, by depth in the chain.
struct Findings {
  // Depth 0 is the leaf. The value is a mask because one certificate can fail several checks.
  std::map<int, DWORD> errors;
};

// Folds OpenSSL's many verify errors into the coarser trust bits, so different codes can give the
// same bit: a certificate that is not yet valid and one that has expired both become
// CERT_TRUST_IS_NOT_TIME_VALID.
DWORD trustBits(int error) {
  switch (error) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_REVOKED:
      return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_INVALID_PURPOSE:
      return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_CERT_REJECTED:
      return CERT_TRUST_IS_EXPLICIT_DISTRUST;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
      return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_INVALID_EXTENSION:
      return CERT_TRUST_INVALID_EXTENSION;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
      return CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT;
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
    case X509_V_ERR_NO_EXPLICIT_POLICY:
      return CERT_TRUST_INVALID_POLICY_CONSTRAINTS;
    case X509_V_ERR_PERMITTED_VIOLATION:
      return CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT;
    case X509_V_ERR_EXCLUDED_VIOLATION:
      return CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT;
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
      return CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT;
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
      return CERT_TRUST_INVALID_NAME_CONSTRAINTS;
    default:
      // Anything else means OpenSSL could not establish the certificate's signature chain.
      return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
  }
}

int collectFindings(int ok, X509_STORE_CTX* context) {
  if (!ok) {
    auto* findings = static_cast<Findings*>(X509_STORE_CTX_get_app_data(context));
    const int error = X509_STORE_CTX_get_error(context);
    // A depth seen for the first time starts at 0, and later errors add their bits. A leaf that is
    // expired and has the wrong purpose ends with both bits at depth 0.
    findings->errors[X509_STORE_CTX_get_error_depth(context)] |= trustBits(error);
  }
  return 1;  // go on: every finding is collected, as the platform reports all of them
}

// The environment variable OpenSSL names for this takes precedence over its built-in directory.
// Files there are found by subject name hash when a lookup needs them, not loaded up front.
bool addTrustedDirectory(X509_STORE* store) {
  const char* directory = std::getenv(X509_get_default_cert_dir_env());
  if (directory == nullptr) directory = X509_get_default_cert_dir();
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  return lookup != nullptr && X509_LOOKUP_add_dir(lookup, directory, X509_FILETYPE_PEM) == 1;
}

// Fills one of two targets: the trusted store if given, otherwise the stack of untrusted
// intermediates. Exactly one of them is expected to be non-null. Rows whose DER does not parse are
// skipped, so one bad row does not stop chain building.
void addStoreCertificates(const std::string& store, STACK_OF(X509) * into, X509_STORE* trusted) {
  for (const sim::StoredCertificate& row : sim::storedCertificates(store)) {
    const BYTE* cursor = row.der.data();
    sim::X509Ptr x509(d2i_X509(nullptr, &cursor, static_cast<long>(row.der.size())));
    if (!x509) continue;
    if (trusted != nullptr) {
      // The store takes its own reference, so x509 still drops ours at the end of the loop body. A
      // stack push takes over the pointer instead, hence the release() there, done only when the
      // push succeeded.
      X509_STORE_add_cert(trusted, x509.get());
    } else if (sk_X509_push(into, x509.get()) > 0) {
      x509.release();
    }
  }
}

using Sha1 = std::array<BYTE, 20>;

// The hash is computed from the DER because the rows read here do not carry the sha1 column. It
// covers the whole encoding, so a reissued certificate with the same key is not matched.
std::set<Sha1> distrusted() {
  std::set<Sha1> hashes;
  for (const sim::StoredCertificate& row : sim::storedCertificates("Disallowed")) {
    Sha1 hash{};
    SHA1(row.der.data(), row.der.size(), hash.data());
    hashes.insert(hash);
  }
  return hashes;
}

// An empty result means the caller asked for no particular usage, and the later usage checks are
// then skipped. Null parameters give that result with AND matching; null entries in the array are
// passed over.
std::vector<std::string> requestedUsage(const CERT_CHAIN_PARA* para, DWORD& matchType) {
  std::vector<std::string> oids;
  matchType = USAGE_MATCH_TYPE_AND;
  if (para == nullptr) return oids;
  matchType = para->RequestedUsage.dwType;
  const CERT_ENHKEY_USAGE& usage = para->RequestedUsage.Usage;
  for (DWORD i = 0; i < usage.cUsageIdentifier && usage.rgpszUsageIdentifier != nullptr; ++i) {
    if (usage.rgpszUsageIdentifier[i] != nullptr) oids.emplace_back(usage.rgpszUsageIdentifier[i]);
  }
  return oids;
}

bool has(const std::vector<std::string>& list, const char* oid) {
  return std::find(list.begin(), list.end(), oid) != list.end();
}

// Whether a certificate whose usage list (extension or property) is given serves the request.
bool servesUsage(const std::vector<std::string>& allowed, const std::vector<std::string>& wanted, DWORD matchType) {
  // With allowed {A} and wanted {A, B}, OR matching succeeds and AND matching fails. An empty
  // allowed list serves no non-empty request.
  if (wanted.empty()) return true;
  auto allows = [&](const std::string& oid) { return has(allowed, oid.c_str()); };
  return matchType == USAGE_MATCH_TYPE_OR ? std::any_of(wanted.begin(), wanted.end(), allows)
                                          : std::all_of(wanted.begin(), wanted.end(), allows);
}

std::vector<std::string> extensionUsage(X509* x509, bool& present) {
  sim::EkuPtr usage(static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x509, NID_ext_key_usage, nullptr, nullptr)));
  // Lets the caller tell a certificate without a usage extension, which it treats as unrestricted,
  // from one whose list is empty.
  present = usage != nullptr;
  std::vector<std::string> oids;
  for (int i = 0; usage && i < sk_ASN1_OBJECT_num(usage.get()); ++i) {
    char text[128] = {};
    // The last argument asks for the dotted number instead of OpenSSL's name, as the text is
    // compared with szOID strings.
    OBJ_obj2txt(text, sizeof(text), sk_ASN1_OBJECT_value(usage.get(), i), 1);
    oids.emplace_back(text);
  }
  return oids;
}

// Returns 0 if issuer did not issue subject. Otherwise an authority key identifier in the subject
// decides whether the link counts as a key match or just a name match.
DWORD issuerMatch(X509* subject, X509* issuer) {
  if (X509_check_issued(issuer, subject) != X509_V_OK) return 0;
  const ASN1_OCTET_STRING* keyId = X509_get0_authority_key_id(subject);
  return keyId != nullptr ? CERT_TRUST_HAS_KEY_MATCH_ISSUER : CERT_TRUST_HAS_NAME_MATCH_ISSUER;
}

// The chain policy's verdict on the chain's error bits, most serious first.
struct PolicyRule {
  // A rule applies if any one of these bits is set.
  DWORD bits;
  DWORD ignoredBy;  // SECURITY_FLAG_IGNORE_* that waives it under the SSL policy
  DWORD error;
};

// Order is priority: CertVerifyCertificateChainPolicy reports the first rule that matches, so
// moving a row changes which error callers see. A zero in the second column means no flag waives
// the rule.
constexpr PolicyRule kPolicyRules[] = {
    {CERT_TRUST_IS_EXPLICIT_DISTRUST, 0, TRUST_E_EXPLICIT_DISTRUST},
    {CERT_TRUST_IS_NOT_SIGNATURE_VALID, 0, TRUST_E_CERT_SIGNATURE},
    {CERT_TRUST_IS_UNTRUSTED_ROOT, SECURITY_FLAG_IGNORE_UNKNOWN_CA, CERT_E_UNTRUSTEDROOT},
    {CERT_TRUST_IS_PARTIAL_CHAIN, SECURITY_FLAG_IGNORE_UNKNOWN_CA, CERT_E_CHAINING},
    {CERT_TRUST_IS_REVOKED, 0, CRYPT_E_REVOKED},
    {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, SECURITY_FLAG_IGNORE_WRONG_USAGE, CERT_E_PURPOSE},
    {CERT_TRUST_IS_NOT_TIME_VALID, SECURITY_FLAG_IGNORE_CERT_DATE_INVALID, CERT_E_EXPIRED},
    {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, SECURITY_FLAG_IGNORE_REVOCATION, CRYPT_E_NO_REVOCATION_CHECK},
    {CERT_TRUST_IS_OFFLINE_REVOCATION, SECURITY_FLAG_IGNORE_REVOCATION, CRYPT_E_REVOCATION_OFFLINE},
    {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, 0, CERT_E_ROLE},
    {CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT |
         CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT | CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT |
         CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT,
     0, CERT_E_INVALID_NAME},
    {CERT_TRUST_INVALID_POLICY_CONSTRAINTS | CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY, 0, CERT_E_INVALID_POLICY},
    {CERT_TRUST_INVALID_EXTENSION | CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT, 0, CERT_E_CRITICAL},
};

bool nameMatches(X509* leaf, const std::string& host) {
  in6_addr address{};
  // Parsing serves just to tell an address literal from a host name; the parsed bytes are not
  // used. Addresses are compared with the certificate's IP entries, names with its DNS names,
  // where a wildcard must fill a whole label: f*.example.com does not match foo.example.com.
  if (::inet_pton(AF_INET, host.c_str(), &address) == 1 || ::inet_pton(AF_INET6, host.c_str(), &address) == 1) {
    return X509_check_ip_asc(leaf, host.c_str(), 0) == 1;
  }
  return X509_check_host(leaf, host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

}  // namespace

// TRUE means a chain was built, not that it is trusted: problems are reported in the TrustStatus
// fields, which CertVerifyCertificateChainPolicy later judges. The caller owns the result and
// releases it with CertFreeCertificateChain. On failure after the argument check the output is
// null and the last error is set.
BOOL CertGetCertificateChain(HCERTCHAINENGINE /*engine*/, PCCERT_CONTEXT certificate, LPFILETIME time,
                             HCERTSTORE additionalStore, PCERT_CHAIN_PARA chainPara, DWORD /*flags*/,
                             void* /*reserved*/, PCCERT_CHAIN_CONTEXT* chainContext) {
  if (certificate == nullptr || chainContext == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *chainContext = nullptr;
  // A simulated fault ends the call before any store is read, with the fault code as last error.
  if (const DWORD fault = sim::faultFor("CertGetCertificateChain", [] { return std::string(); })) {
    SetLastError(fault);
    return FALSE;
  }
  sim::CertificateObject& leaf = *sim::certificateOf(certificate);
  sim::X509StorePtr trusted(X509_STORE_new());
  sim::X509StackPtr intermediates(sk_X509_new_null());
  sim::X509StoreCtxPtr context(X509_STORE_CTX_new());
  if (!trusted || !intermediates || !context) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::set<Sha1> disallowed;
  // Reading the stores goes through the database and may throw. Callers of this API expect FALSE
  // and a last error, so the exception is turned into ERROR_NOT_READY here.
  try {
    addStoreCertificates("ROOT", nullptr, trusted.get());
    addStoreCertificates("CA", intermediates.get(), nullptr);
    // The caller's store supplies candidates for building the path, not trust anchors: a root
    // found only there still gives an untrusted root.
    if (auto extra = sim::storeOf(additionalStore)) addStoreCertificates(extra->name, intermediates.get(), nullptr);
    disallowed = distrusted();
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  addTrustedDirectory(trusted.get());

  DWORD matchType = USAGE_MATCH_TYPE_AND;
  const std::vector<std::string> usage = requestedUsage(chainPara, matchType);
  Findings findings;
  if (X509_STORE_CTX_init(context.get(), trusted.get(), leaf.x509.get(), intermediates.get()) != 1) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // The app data and the callback are set after X509_STORE_CTX_init, which resets the context, and
  // before verification, when collectFindings needs them.
  X509_STORE_CTX_set_app_data(context.get(), &findings);
  X509_STORE_CTX_set_verify_cb(context.get(), collectFindings);
  if (time != nullptr) {
    // FILETIME counts 100-nanosecond ticks, 10,000,000 to the second. A time 25,000,000 ticks
    // after the Unix epoch becomes 2 seconds. With a null time OpenSSL uses the current time.
    const auto seconds = static_cast<time_t>((sim::ticksOf(*time) - sim::kUnixEpochAsFileTime) / 10000000ull);
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(context.get()), seconds);
  }
  // OpenSSL checks one purpose per verification, so server usage wins if both server and client
  // are requested. Other identifiers set no purpose and are left to the usage check further down.
  if (has(usage, szOID_PKIX_KP_SERVER_AUTH) || has(usage, szOID_SERVER_GATED_CRYPTO) ||
      has(usage, szOID_SGC_NETSCAPE)) {
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
  } else if (has(usage, szOID_PKIX_KP_CLIENT_AUTH)) {
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_CLIENT);
  }
  // The return value is not used: the callback lets verification continue past errors, so the
  // outcome is what it gathered in findings.
  X509_verify_cert(context.get());

  auto chain = std::make_unique<ChainObject>();
  // The stack is borrowed from the context and must not be freed here or used after the context is
  // gone.
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(context.get());
  const int count = built != nullptr ? sk_X509_num(built) : 0;
  chain->elements.reserve(static_cast<std::size_t>(std::max(count, 1)));
  // If OpenSSL built no chain, the loop still runs once with the leaf, so there is an element to
  // carry the errors.
  for (int i = 0; i < std::max(count, 1); ++i) {
    X509* x509 = count > 0 ? sk_X509_value(built, i) : leaf.x509.get();
    CERT_CHAIN_ELEMENT element{sizeof(CERT_CHAIN_ELEMENT), nullptr, {0, 0}};
    if (i == 0) {
      // The leaf keeps the caller's own certificate object by reference, whereas the issuers get
      // new contexts made from their DER.
      element.pCertContext = CertDuplicateCertificateContext(certificate);
    } else {
      const int length = i2d_X509(x509, nullptr);
      std::vector<BYTE> der(static_cast<std::size_t>(std::max(length, 0)));
      // i2d_X509 moves the pointer it is given past the written bytes, so it gets a copy and
      // der.data() still marks the start.
      BYTE* cursor = der.data();
      i2d_X509(x509, &cursor);
      element.pCertContext = sim::newCertificate(der.data(), der.size());
    }
    if (element.pCertContext == nullptr) break;
    element.TrustStatus.dwErrorStatus = findings.errors.count(i) ? findings.errors[i] : 0;
    // Checked for every element, so a distrusted issuer marks the chain even when the leaf itself
    // is not listed.
    if (disallowed.count(sim::certificateOf(element.pCertContext)->sha1) != 0) {
      element.TrustStatus.dwErrorStatus |= CERT_TRUST_IS_EXPLICIT_DISTRUST;
    }
    // The last element is compared with itself: a self-signed root gets its match bit, while the
    // end of an incomplete chain gets 0.
    X509* issuer = i + 1 < count ? sk_X509_value(built, i + 1) : x509;
    element.TrustStatus.dwInfoStatus = issuerMatch(x509, issuer);
    if (X509_check_issued(x509, x509) == X509_V_OK) element.TrustStatus.dwInfoStatus |= CERT_TRUST_IS_SELF_SIGNED;
    chain->elements.push_back(element);
  }
  // The requested usage, checked against the usage lists OpenSSL's purposes do not cover: other
  // identifiers, and the enhanced key usage property a certificate of a store may carry.
  if (!chain->elements.empty() && !usage.empty()) {
    bool present = false;
    const std::vector<std::string> fromExtension = extensionUsage(leaf.x509.get(), present);
    // The extension and the store property both have to allow the request. If the extension lists
    // server and client but the property lists client alone, a request for server fails.
    bool serves = !present || servesUsage(fromExtension, usage, matchType);
    std::optional<std::vector<BYTE>> property;
    {
      // The property belongs to the shared certificate object, so it is copied under that object's
      // lock and decoded after the lock is released.
      std::lock_guard lock(leaf.mutex);
      property = leaf.properties.enhancedKeyUsage;
    }
    if (property) serves = serves && servesUsage(sim::decodeEnhancedKeyUsage(*property), usage, matchType);
    if (!serves) chain->elements[0].TrustStatus.dwErrorStatus |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
  }

  DWORD errors = 0;
  for (const CERT_CHAIN_ELEMENT& element : chain->elements) errors |= element.TrustStatus.dwErrorStatus;
  // Addresses are taken after the last push_back, as a growing vector would move the elements and
  // leave these pointers dangling.
  for (CERT_CHAIN_ELEMENT& element : chain->elements) chain->elementPointers.push_back(&element);
  chain->simple.cbSize = sizeof(CERT_SIMPLE_CHAIN);
  chain->simple.TrustStatus = {errors, errors == 0 ? CERT_TRUST_HAS_PREFERRED_ISSUER : 0u};
  chain->simple.cElement = static_cast<DWORD>(chain->elements.size());
  chain->simple.rgpElement = chain->elementPointers.data();
  chain->cbSize = sizeof(CERT_CHAIN_CONTEXT);
  // There is always exactly one simple chain, so its combined status is also the status of the
  // whole context.
  chain->TrustStatus = chain->simple.TrustStatus;
  chain->cChain = 1;
  chain->rgpChain = &chain->simplePointer;
  *chainContext = chain.release();
  return TRUE;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chainContext) {
  // The cast back to ChainObject is needed so that its destructor runs and releases the element
  // certificates. It holds just for contexts made by CertGetCertificateChain. Null is accepted and
  // does nothing.
  delete static_cast<const ChainObject*>(chainContext);
}

BOOL CertVerifyCertificateChainPolicy(LPCSTR policyOid, PCCERT_CHAIN_CONTEXT chainContext,
                                      PCERT_CHAIN_POLICY_PARA policyPara, PCERT_CHAIN_POLICY_STATUS policyStatus) {
  // The predefined policies are small integers cast to string pointers, so they are compared by
  // value and must not be read as text.
  const bool ssl = policyOid == CERT_CHAIN_POLICY_SSL;
  // FALSE is kept for calls that could not be carried out. A chain that fails the policy still
  // returns TRUE, with the verdict in dwError.
  if ((!ssl && policyOid != CERT_CHAIN_POLICY_BASE) || chainContext == nullptr || policyStatus == nullptr ||
      chainContext->cChain == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (const DWORD fault = sim::faultFor("CertVerifyCertificateChainPolicy", [] { return std::string(); })) {
    SetLastError(fault);
    return FALSE;
  }
  policyStatus->dwError = 0;
  // -1 in both indexes means that no particular chain or element is to blame.
  policyStatus->lChainIndex = -1;
  policyStatus->lElementIndex = -1;
  // pvExtraPolicyPara has a type that depends on the policy, so it is read as the SSL structure
  // under the SSL policy alone. Without it no flags apply and the server name is not checked.
  const auto* extra = ssl && policyPara != nullptr
                          ? static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(policyPara->pvExtraPolicyPara)
                          : nullptr;
  const DWORD ignored = extra != nullptr ? extra->fdwChecks : 0;
  const CERT_SIMPLE_CHAIN& simple = *chainContext->rgpChain[0];
  // Rules are the outer loop, so severity outranks position. With an expired leaf at 0 and an
  // untrusted root at 2, the result is CERT_E_UNTRUSTEDROOT at index 2; if
  // SECURITY_FLAG_IGNORE_UNKNOWN_CA is set, it is CERT_E_EXPIRED at index 0.
  for (const PolicyRule& rule : kPolicyRules) {
    if ((rule.ignoredBy & ignored) != 0 && rule.ignoredBy != 0) continue;
    for (DWORD i = 0; i < simple.cElement; ++i) {
      if ((simple.rgpElement[i]->TrustStatus.dwErrorStatus & rule.bits) != 0) {
        policyStatus->dwError = rule.error;
        policyStatus->lChainIndex = 0;
        policyStatus->lElementIndex = static_cast<LONG>(i);
        return TRUE;
      }
    }
  }
  // Reached when no rule matched, so a name mismatch never hides a chain error. It concerns the
  // leaf and needs a server name and AUTHTYPE_SERVER; SECURITY_FLAG_IGNORE_CERT_CN_INVALID turns
  // it off.
  if (extra != nullptr && extra->dwAuthType == AUTHTYPE_SERVER && extra->pwszServerName != nullptr &&
      (ignored & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) == 0 && simple.cElement > 0) {
    const std::string host = sim::utf16To8({extra->pwszServerName, sim::wideLength(extra->pwszServerName)});
    if (!nameMatches(sim::certificateOf(simple.rgpElement[0]->pCertContext)->x509.get(), host)) {
      policyStatus->dwError = CERT_E_CN_NO_MATCH;
      policyStatus->lChainIndex = 0;
      policyStatus->lElementIndex = 0;
    }
  }
  return TRUE;
}

}  // namespace win
