// The local machine's personal certificate store: list, find, create, delete, validate a TLS
// peer, and serve a certificate with its private key to a TLS context.
#pragma once

#include <openssl/types.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/certificate_info.h"

namespace Velun {

class CertificateStoreException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CertificateStore {
 public:
  CertificateStore() = default;
  CertificateStore(const CertificateStore&) = delete;
  CertificateStore& operator=(const CertificateStore&) = delete;
  virtual ~CertificateStore() = default;

  // Every certificate in the store's order, without private keys. Throws
  // CertificateStoreException when the store cannot be opened.
  virtual std::vector<CertificateInfo> getCertificates() = 0;

  // Creates a self-signed server certificate for the name in the store; its thumbprint.
  virtual std::string createSelfSignedCertificate(const std::string& commonName) = 0;

  // The first certificate with that thumbprint, whatever the letter case of the hexadecimal
  // digits and whatever separators (blanks, colons, hyphens, none) stand between the bytes.
  // Throws CertificateStoreException "Certificate Not Found".
  virtual CertificateInfo findById(const std::string& thumbprint) = 0;

  // The first certificate of that common name, of that issuer when one is given, and currently
  // valid when asked. Throws CertificateStoreException "Certificate Not Found".
  virtual CertificateInfo findByName(const std::string& commonName, const std::string& issuer, bool requireValid) = 0;

  // The TLS verification callback's check of a peer (the verdict of the TLS library is not
  // consulted): the peer's end-entity certificate must be issued for the host and its chain
  // trusted for server authentication. The check runs once per handshake, on the end-entity
  // certificate; the callback's calls for the certificates above it get the same verdict.
  // Never throws.
  virtual bool validate(bool preverified, X509_STORE_CTX* context, const std::string& host) = 0;

  virtual std::string getStoreName() const { return {}; }
  virtual bool isFileBased() const { return false; }
  virtual std::filesystem::path getStorePath() const { return {}; }

  // Deletes the first certificate with the entry's thumbprint; nothing when there is none.
  virtual void deleteCertificate(const CertificateInfo& certificate) = 0;

  // Makes the TLS context serve the certificate with that thumbprint: its certificate and its
  // private key go from the store straight into the context, never into a text. Throws
  // CertificateStoreException when the certificate is not there or its key cannot be used.
  virtual void useCertificate(const std::string& thumbprint, SSL_CTX* context) = 0;

 protected:
  // Serialises the store operations that open the store; not recursive.
  std::mutex mutex_;
};

// The thumbprint reduced to lower-case hexadecimal digits, separators removed, for comparing.
std::string normalizeThumbprint(const std::string& thumbprint);

}  // namespace Velun
