// The certificate contexts of the simulated host: a decoded certificate with its properties,
// reference-counted as Windows counts its contexts.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win/crypt.h"
#include "win/sim/crypt/openssl_ptr.h"

namespace win::sim {

// The key provider information in the program's own form.
struct KeyProvider {
  std::string container;
  std::string providerName;
  DWORD providerType = PROV_RSA_FULL;
  DWORD flags = 0;
  DWORD keySpec = AT_KEYEXCHANGE;
};

struct CertificateProperties {
  std::optional<std::u16string> friendlyName;
  std::optional<std::vector<BYTE>> enhancedKeyUsage;  // DER of the usage identifiers
  std::optional<KeyProvider> keyProvider;
};

// An open system store; contexts taken from it keep it alive.
struct StoreObject {
  std::string name;
  bool readOnly = false;
};

struct CertificateObject : CERT_CONTEXT {
  std::vector<BYTE> der;
  X509Ptr x509;
  std::array<BYTE, 20> sha1{};
  std::shared_ptr<StoreObject> store;  // null while in no store
  std::int64_t rowId = 0;              // its row in the store's table
  std::atomic<int> references{1};

  // Guards properties: a context may be shared between threads.
  mutable std::mutex mutex;
  CertificateProperties properties;

  // Storage behind the CERT_INFO pointers.
  CERT_INFO info{};
  std::vector<BYTE> serial, issuer, subject, signatureParameters, keyParameters, publicKey;
  std::string signatureOid, keyOid;
  std::vector<std::string> extensionOids;
  std::vector<std::vector<BYTE>> extensionValues;
  std::vector<CERT_EXTENSION> extensions;
};

// A new context (one reference) of a DER certificate; null when it does not decode.
CertificateObject* newCertificate(const BYTE* der, std::size_t size);

// The object behind a context handed out by these calls.
inline CertificateObject* certificateOf(PCCERT_CONTEXT context) {
  return const_cast<CertificateObject*>(static_cast<const CertificateObject*>(context));
}

void addReference(CertificateObject* certificate);
void releaseReference(CertificateObject* certificate);

// The DER of an enhanced key usage with these object identifiers, and back.
std::vector<BYTE> encodeEnhancedKeyUsage(const std::vector<std::string>& oids);
std::vector<std::string> decodeEnhancedKeyUsage(const std::vector<BYTE>& der);

// Seconds since 1970 of an ASN.1 time.
std::optional<std::int64_t> unixTimeOf(const ASN1_TIME* time);

}  // namespace win::sim
