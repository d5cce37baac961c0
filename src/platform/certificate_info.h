// One certificate of the machine's personal store as the certificate store reports it.
#pragma once

#include <string>

namespace Velun {

struct CertificateInfo {
  // SHA-1 of the encoded certificate: 20 lower-case hexadecimal byte pairs separated by blanks.
  std::string thumbprint;
  // The subject's simple display name (its common name when it has one), at most 255 characters.
  std::string commonName;
  // The certificate as a PEM "CERTIFICATE" block.
  std::string certificate;
  // Whether the store holds a private key that belongs to the certificate. The key itself never
  // leaves the store in a listing: CertificateStore::useCertificate puts it into a TLS context.
  bool hasPrivateKey = false;
  // The RSA modulus (or DSA public value) in upper-case hexadecimal.
  std::string publicKey;
  // The issuer in one-line form, a leading "/CN=" removed.
  std::string issuer;
  // Whether now lies in the validity period.
  bool currentlyValid = false;
};

}  // namespace Velun
