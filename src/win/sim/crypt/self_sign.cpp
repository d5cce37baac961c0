// Self-signed certificates of the simulated host's crypto calls.
#include <openssl/rand.h>

#include <cstring>

#include "win/crypt.h"
#include "win/error.h"
#include "win/sim/crypt/cert_context.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/filetime.h"
#include "win/sim/crypt/key_container.h"
#include "win/sim/host/text.h"
#include "win/sysinfo.h"

namespace win {

namespace {

// A null OID, which the caller passes when no signature algorithm was given, selects SHA-1. An OID
// outside this list gives null, which the caller turns into NTE_BAD_DATA.
const EVP_MD* digestOf(const char* oid) {
  if (oid == nullptr || std::strcmp(oid, szOID_RSA_SHA1RSA) == 0) return EVP_sha1();  // Windows' default
  if (std::strcmp(oid, szOID_RSA_SHA256RSA) == 0) return EVP_sha256();
  if (std::strcmp(oid, szOID_RSA_SHA384RSA) == 0) return EVP_sha384();
  if (std::strcmp(oid, szOID_RSA_SHA512RSA) == 0) return EVP_sha512();
  return nullptr;
}

// FILETIME counts 100-nanosecond ticks from 1601, so the Unix epoch is subtracted and the rest
// divided by 10,000,000. Midnight on 1970-01-02 leaves 864,000,000,000 ticks, which is 86,400
// seconds; fractions of a second are dropped. A date that SystemTimeToFileTime refuses gives
// false.
bool setTime(ASN1_TIME* field, const SYSTEMTIME& time) {
  FILETIME fileTime;
  if (!SystemTimeToFileTime(&time, &fileTime)) return false;
  const auto seconds = static_cast<std::int64_t>((sim::ticksOf(fileTime) - sim::kUnixEpochAsFileTime) / 10000000ull);
  return ASN1_TIME_set(field, static_cast<time_t>(seconds)) != nullptr;
}

// The signing key: the provider's container, or the container the key information names (made
// with a new pair when missing).
DWORD signingKey(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE provider, const CRYPT_KEY_PROV_INFO* info, sim::EvpPkeyPtr& key,
                 sim::KeyProvider& used) {
  // The key specification comes from the key information even when a provider handle is given; 0
  // or no information means AT_SIGNATURE.
  const DWORD keySpec = info != nullptr && info->dwKeySpec != 0 ? info->dwKeySpec : AT_SIGNATURE;
  bool exportable = false;
  // A provider handle wins over the container named in the key information. On this path a missing
  // key is returned as an error and no pair is generated.
  if (provider != 0) {
    const auto object = sim::providerOf(provider);
    if (object == nullptr) return ERROR_INVALID_HANDLE;
    used = {object->container, "", PROV_RSA_FULL, object->machine ? CRYPT_MACHINE_KEYSET : 0u, keySpec};
    return sim::loadContainerKey(*object, keySpec, key, exportable);
  }
  if (info == nullptr || info->pwszContainerName == nullptr) return ERROR_INVALID_PARAMETER;
  // A local object with only name and scope filled in is enough here, as the load and generate
  // calls take the object itself and not a handle.
  sim::ProviderObject named;
  named.container = sim::utf16To8({info->pwszContainerName, sim::wideLength(info->pwszContainerName)});
  named.machine = (info->dwFlags & CRYPT_MACHINE_KEYSET) != 0;
  used = {named.container, "", info->dwProvType, info->dwFlags, keySpec};
  DWORD error = sim::loadContainerKey(named, keySpec, key, exportable);
  // A missing container is first created, then treated like one without a key, so both cases meet
  // at the generation step below. Any other error is returned as it is.
  if (error == NTE_BAD_KEYSET) {
    HCRYPTPROV created = 0;
    if (!CryptAcquireContextW(&created, info->pwszContainerName, nullptr, PROV_RSA_FULL,
                              CRYPT_NEWKEYSET | (info->dwFlags & CRYPT_MACHINE_KEYSET))) {
      return GetLastError();
    }
    // The handle was only needed to create the container; the key calls go by name and scope.
    CryptReleaseContext(created, 0);
    error = NTE_NO_KEY;
  }
  if (error == NTE_NO_KEY) error = sim::generateContainerKey(named, keySpec, 2048, false, key);
  return error;
}

}  // namespace

// Checks the arguments, obtains the key, fills in an X509, signs it and turns its DER form into a
// certificate object. Each failure sets the last error and returns null, while the owning pointers
// release what was built so far.
PCCERT_CONTEXT CertCreateSelfSignCertificate(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE provider, PCERT_NAME_BLOB subjectIssuer,
                                             DWORD flags, PCRYPT_KEY_PROV_INFO keyProvInfo,
                                             PCRYPT_ALGORITHM_IDENTIFIER signatureAlgorithm, SYSTEMTIME* startTime,
                                             SYSTEMTIME* endTime, PCERT_EXTENSIONS extensions) {
  if (subjectIssuer == nullptr || subjectIssuer->pbData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Tested before signingKey, so an injected fault leaves no new container or key pair behind.
  if (const DWORD fault = sim::faultFor("CertCreateSelfSignCertificate", [] { return std::string(); })) {
    SetLastError(fault);
    return nullptr;
  }
  const EVP_MD* digest = digestOf(signatureAlgorithm != nullptr ? signatureAlgorithm->pszObjId : nullptr);
  if (digest == nullptr) {
    SetLastError(NTE_BAD_DATA);
    return nullptr;
  }
  // d2i_X509_NAME moves the pointer it is given past the bytes it read, so it gets a copy and the
  // caller's blob stays unchanged.
  const BYTE* cursor = subjectIssuer->pbData;
  sim::X509NamePtr name(d2i_X509_NAME(nullptr, &cursor, static_cast<long>(subjectIssuer->cbData)));
  if (!name) {
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return nullptr;
  }
  sim::EvpPkeyPtr key;
  sim::KeyProvider used;
  // Runs after the digest and the name are accepted, because it may create a container and a key
  // pair that later failures do not undo.
  if (const DWORD error = signingKey(provider, keyProvInfo, key, used)) {
    SetLastError(error);
    return nullptr;
  }

  SYSTEMTIME start;
  if (startTime != nullptr) {
    start = *startTime;
  } else {
    GetSystemTime(&start);
  }
  SYSTEMTIME end = endTime != nullptr ? *endTime : start;
  if (endTime == nullptr) ++end.wYear;

  sim::X509Ptr x509(X509_new());
  unsigned char serial[16];
  bool built = x509 && RAND_bytes(serial, sizeof(serial)) == 1;
  if (built) {
    // A first byte of 0x80 or more would need an extra zero byte in the DER integer. Clearing the
    // top bit, as in 0xFF becoming 0x7F, keeps the serial within 16 bytes.
    serial[0] &= 0x7F;  // a positive number
    sim::BignumPtr number(BN_bin2bn(serial, sizeof(serial), nullptr));
    // Version numbers count from zero, so 2 means X.509 v3, which extensions require. Subject and
    // issuer get the same name, and the first step that fails skips the rest.
    built = number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(x509.get())) != nullptr &&
            X509_set_version(x509.get(), 2) == 1 && X509_set_subject_name(x509.get(), name.get()) == 1 &&
            X509_set_issuer_name(x509.get(), name.get()) == 1 && setTime(X509_getm_notBefore(x509.get()), start) &&
            setTime(X509_getm_notAfter(x509.get()), end) && X509_set_pubkey(x509.get(), key.get()) == 1;
  }
  for (DWORD i = 0; built && extensions != nullptr && i < extensions->cExtension; ++i) {
    const CERT_EXTENSION& source = extensions->rgExtension[i];
    sim::Asn1ObjectPtr oid(OBJ_txt2obj(source.pszObjId, 1));
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    built =
        oid && value && ASN1_OCTET_STRING_set(value, source.Value.pbData, static_cast<int>(source.Value.cbData)) == 1;
    X509_EXTENSION* extension =
        built ? X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), source.fCritical ? 1 : 0, value) : nullptr;
    // X509_add_ext stores a copy, so the extension and its value are still ours and are freed on
    // both outcomes; the free calls accept null. Position -1 appends, which keeps the caller's
    // order.
    built = extension != nullptr && X509_add_ext(x509.get(), extension, -1) == 1;
    X509_EXTENSION_free(extension);
    ASN1_OCTET_STRING_free(value);
  }
  // Signing comes after the last field and extension is set, since the signature covers them.
  // X509_sign returns the signature's length, so zero or less is a failure.
  if (!built || ((flags & CERT_CREATE_SELFSIGN_NO_SIGN) == 0 && X509_sign(x509.get(), key.get(), digest) <= 0)) {
    SetLastError(NTE_FAIL);
    return nullptr;
  }
  // The first call only measures. The second writes and moves its pointer to the end of the
  // output, so the buffer is read through der afterwards and not through out.
  const int length = i2d_X509(x509.get(), nullptr);
  std::vector<BYTE> der(static_cast<std::size_t>(std::max(length, 0)));
  BYTE* out = der.data();
  i2d_X509(x509.get(), &out);
  sim::CertificateObject* certificate = sim::newCertificate(der.data(), der.size());
  if (certificate == nullptr) {
    SetLastError(NTE_FAIL);
    return nullptr;
  }
  // Records the container and key specification that signingKey reported, unless the caller asked
  // for a certificate without key information.
  if ((flags & CERT_CREATE_SELFSIGN_NO_KEY_INFO) == 0) certificate->properties.keyProvider = used;
  return certificate;
}

}  // namespace win
