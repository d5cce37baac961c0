/*
 * Turns the DER bytes of a certificate into a heap object that can be handed out as a Windows
 * CERT_CONTEXT. newCertificate parses the bytes with OpenSSL, keeps its own copy, hashes it, and
 * has decodeInfo fill CERT_INFO. The pointers in CERT_INFO refer to vectors and strings of the
 * same object, so these must not be resized or reassigned once the context is handed out. The
 * object starts with one reference and is deleted when releaseReference drops the last. The
 * remaining functions convert ASN.1 times and enhanced key usages and need no certificate object.
 */
#include "win/sim/crypt/cert_context.h"

#include <openssl/objects.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>

#include "win/sim/host/filetime.h"

namespace win::sim {

namespace {

std::string oidText(const ASN1_OBJECT* object) {
  char buffer[128] = {};
  OBJ_obj2txt(buffer, sizeof(buffer), object, 1);
  return buffer;
}

// Runs an OpenSSL i2d function twice: with a null output it returns only the length, then it
// writes into a vector of that size. An empty vector means that encoding failed.
template <typename T, typename Encode>
std::vector<BYTE> encodeDer(const T* object, Encode encode) {
  std::vector<BYTE> out;
  const int length = encode(object, nullptr);
  if (length <= 0) return out;
  out.resize(static_cast<std::size_t>(length));
  // The i2d call moves the pointer it is given past the written bytes, so it gets a copy and not
  // the vector's own pointer.
  BYTE* cursor = out.data();
  encode(object, &cursor);
  return out;
}

// Returns the DER of the algorithm's parameters with tag and length. Absent parameters give an
// empty vector, while an explicit ASN.1 NULL gives the two bytes 05 00.
std::vector<BYTE> algorithmParameters(const X509_ALGOR* algorithm) {
  const ASN1_OBJECT* object = nullptr;
  int type = V_ASN1_UNDEF;
  const void* value = nullptr;
  X509_ALGOR_get0(&object, &type, &value, algorithm);
  if (type == V_ASN1_UNDEF) return {};
  ASN1_TYPE* parameter = ASN1_TYPE_new();
  std::vector<BYTE> out;
  // ASN1_TYPE_set1 copies the value, so freeing the parameter below leaves the certificate's
  // algorithm untouched.
  if (parameter != nullptr && ASN1_TYPE_set1(parameter, type, value) == 1) {
    out = encodeDer(parameter, [](const ASN1_TYPE* p, BYTE** cursor) { return i2d_ASN1_TYPE(p, cursor); });
  }
  ASN1_TYPE_free(parameter);
  return out;
}

FILETIME fileTimeOf(const ASN1_TIME* time) {
  const auto seconds = unixTimeOf(time);
  return seconds ? fileTimeFromUnix(*seconds, 0) : FILETIME{0, 0};
}

// The blob borrows the vector's memory: it is valid only while the vector lives and is not
// reallocated.
CRYPT_INTEGER_BLOB blobOf(std::vector<BYTE>& bytes) {
  return CRYPT_INTEGER_BLOB{static_cast<DWORD>(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
}

// Expects c.x509 to be set. Each value goes first into a member of c and then into CERT_INFO as a
// pointer to that member, so filling a member after its pointer was taken could leave the pointer
// dangling.
void decodeInfo(CertificateObject& c) {
  X509* x = c.x509.get();
  // Both sides count from zero: a version 3 certificate gives 2.
  c.info.dwVersion = static_cast<DWORD>(X509_get_version(x));
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  const BYTE* serialBytes = ASN1_STRING_get0_data(serial);
  c.serial.assign(serialBytes, serialBytes + ASN1_STRING_length(serial));
  // OpenSSL holds the number with its highest byte first, so 01 02 03 is stored as 03 02 01.
  std::reverse(c.serial.begin(), c.serial.end());  // Windows keeps it little-endian
  c.info.SerialNumber = blobOf(c.serial);

  const X509_ALGOR* signature = X509_get0_tbs_sigalg(x);
  const ASN1_OBJECT* signatureObject = nullptr;
  X509_ALGOR_get0(&signatureObject, nullptr, nullptr, signature);
  c.signatureOid = oidText(signatureObject);
  c.signatureParameters = algorithmParameters(signature);
  c.info.SignatureAlgorithm = {c.signatureOid.data(), blobOf(c.signatureParameters)};

  auto encodeName = [](const X509_NAME* n, BYTE** cursor) { return i2d_X509_NAME(n, cursor); };
  c.issuer = encodeDer(X509_get_issuer_name(x), encodeName);
  c.subject = encodeDer(X509_get_subject_name(x), encodeName);
  c.info.Issuer = blobOf(c.issuer);
  c.info.Subject = blobOf(c.subject);
  c.info.NotBefore = fileTimeOf(X509_get0_notBefore(x));
  c.info.NotAfter = fileTimeOf(X509_get0_notAfter(x));

  ASN1_OBJECT* keyObject = nullptr;
  const unsigned char* keyBytes = nullptr;
  int keyLength = 0;
  X509_ALGOR* keyAlgorithm = nullptr;
  // When the key cannot be taken apart, the three members stay empty and the key fields below get
  // an empty identifier and null data.
  if (X509_PUBKEY_get0_param(&keyObject, &keyBytes, &keyLength, &keyAlgorithm, X509_get_X509_PUBKEY(x)) == 1) {
    c.keyOid = oidText(keyObject);
    c.keyParameters = algorithmParameters(keyAlgorithm);
    c.publicKey.assign(keyBytes, keyBytes + keyLength);
  }
  c.info.SubjectPublicKeyInfo.Algorithm = {c.keyOid.data(), blobOf(c.keyParameters)};
  c.info.SubjectPublicKeyInfo.PublicKey = {static_cast<DWORD>(c.publicKey.size()),
                                           c.publicKey.empty() ? nullptr : c.publicKey.data(), 0};

  const int count = X509_get_ext_count(x);
  c.extensionOids.reserve(static_cast<std::size_t>(count));
  c.extensionValues.reserve(static_cast<std::size_t>(count));
  // The texts and values are all collected before any pointer to them is taken. A short
  // std::string keeps its characters inside itself, so growth of the vector in a combined loop
  // could move them away from pointers already stored.
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* extension = X509_get_ext(x, i);
    c.extensionOids.push_back(oidText(X509_EXTENSION_get_object(extension)));
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
    const BYTE* valueBytes = ASN1_STRING_get0_data(value);
    c.extensionValues.emplace_back(valueBytes, valueBytes + ASN1_STRING_length(value));
  }
  for (int i = 0; i < count; ++i) {
    c.extensions.push_back(CERT_EXTENSION{c.extensionOids[static_cast<std::size_t>(i)].data(),
                                          X509_EXTENSION_get_critical(X509_get_ext(x, i)) ? TRUE : FALSE,
                                          blobOf(c.extensionValues[static_cast<std::size_t>(i)])});
  }
  // Taken after the last push_back, because growth of the vector would move the array.
  c.info.cExtension = static_cast<DWORD>(c.extensions.size());
  c.info.rgExtension = c.extensions.empty() ? nullptr : c.extensions.data();
}

}  // namespace

std::optional<std::int64_t> unixTimeOf(const ASN1_TIME* time) {
  std::tm parts{};
  // ASN1_TIME_to_tm takes a null time to mean the current time, so null is turned away first.
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
  // timegm reads the parts as UTC; mktime would shift the result by the local time zone.
  return static_cast<std::int64_t>(timegm(&parts));
}

CertificateObject* newCertificate(const BYTE* der, std::size_t size) {
  if (der == nullptr || size == 0) return nullptr;
  const BYTE* cursor = der;
  X509Ptr x509(d2i_X509(nullptr, &cursor, static_cast<long>(size)));
  // d2i_X509 moves the cursor to the end of what it parsed. Bytes left over fail the call: an
  // 800-byte certificate passed with size 801 returns null.
  if (!x509 || cursor != der + size) return nullptr;
  auto certificate = std::make_unique<CertificateObject>();
  certificate->der.assign(der, der + size);
  certificate->x509 = std::move(x509);
  SHA1(certificate->der.data(), certificate->der.size(), certificate->sha1.data());
  // Needs x509, which was moved in above. The public context fields that follow point into this
  // heap object, which stays at its address until it is deleted.
  decodeInfo(*certificate);
  certificate->dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  certificate->pbCertEncoded = certificate->der.data();
  certificate->cbCertEncoded = static_cast<DWORD>(certificate->der.size());
  certificate->pCertInfo = &certificate->info;
  certificate->hCertStore = nullptr;
  // Ownership passes to the caller as the one initial reference, to be given back through
  // releaseReference and not by a direct delete.
  return certificate.release();
}

void addReference(CertificateObject* certificate) { certificate->references.fetch_add(1); }

void releaseReference(CertificateObject* certificate) {
  // fetch_sub returns the count before the subtraction, so 1 marks the last holder. With two
  // holders the first release sees 2 and keeps the object, and the second sees 1 and deletes it.
  if (certificate->references.fetch_sub(1) == 1) delete certificate;
}

// One identifier that is not a dotted number makes the whole result empty. An empty list is no
// failure: it encodes as an empty sequence, 30 00, so callers can tell the two apart.
std::vector<BYTE> encodeEnhancedKeyUsage(const std::vector<std::string>& oids) {
  EkuPtr usage(sk_ASN1_OBJECT_new_null());
  if (!usage) return {};
  for (const std::string& oid : oids) {
    ASN1_OBJECT* object = OBJ_txt2obj(oid.c_str(), 1);
    if (object == nullptr) return {};
    sk_ASN1_OBJECT_push(usage.get(), object);
  }
  return encodeDer(usage.get(),
                   [](const EXTENDED_KEY_USAGE* u, BYTE** cursor) { return i2d_EXTENDED_KEY_USAGE(u, cursor); });
}

// Data that does not decode gives an empty list, the same result as a usage without identifiers.
std::vector<std::string> decodeEnhancedKeyUsage(const std::vector<BYTE>& der) {
  std::vector<std::string> oids;
  const BYTE* cursor = der.data();
  EkuPtr usage(d2i_EXTENDED_KEY_USAGE(nullptr, &cursor, static_cast<long>(der.size())));
  if (!usage) return oids;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usage.get()); ++i)
    oids.push_back(oidText(sk_ASN1_OBJECT_value(usage.get(), i)));
  return oids;
}

}  // namespace win::sim
