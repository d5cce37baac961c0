// The certificate store on the Windows platform's machine store "MY", its key containers and its
// chain engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/certificate_store.h"
#include "win/crypt.h"

namespace Velun {

class WinCertificateStore : public CertificateStore {
 public:
  WinCertificateStore() = default;
  ~WinCertificateStore() override;

  std::vector<CertificateInfo> getCertificates() override;
  std::string createSelfSignedCertificate(const std::string& commonName) override;
  CertificateInfo findById(const std::string& thumbprint) override;
  CertificateInfo findByName(const std::string& commonName, const std::string& issuer, bool requireValid) override;
  bool validate(bool preverified, X509_STORE_CTX* context, const std::string& host) override;
  void deleteCertificate(const CertificateInfo& certificate) override;
  void useCertificate(const std::string& thumbprint, SSL_CTX* context) override;

 private:
  class StoreSession;

  // The peer check of validate, once per verification.
  bool checkPeer(X509_STORE_CTX* context, const std::string& host);

  // The open system store; open only while an operation that opened it runs.
  win::HCERTSTORE store_ = nullptr;
};

// The log texts of a chain's error and information status and of a policy status; a value
// without its own text (several bits at once, for instance) gives the fallback text followed
// by the value in lower-case hexadecimal.
std::string chainErrorStatusText(std::uint32_t status);
std::string chainInfoStatusText(std::uint32_t status);
std::string policyStatusText(std::uint32_t status);

// The thumbprint of a certificate context: 20 lower-case hexadecimal byte pairs separated by
// blanks. Throws CertificateStoreException when the hash cannot be read.
std::string thumbprintOf(win::PCCERT_CONTEXT certificate);

}  // namespace Velun
