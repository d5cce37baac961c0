// Certificates and keys in the cryptographic library's form: PEM texts, issuer, public key and
// current validity, as the certificate store lists them.
#pragma once

#include <openssl/types.h>

#include <ctime>
#include <string>

namespace Velun {

// The RSA private key as an unencrypted PEM "RSA PRIVATE KEY" block (PKCS #1); empty, with a
// log line on the "Cert" channel, when the key is absent, no RSA key or cannot be written.
std::string convertRSAtoPEM(EVP_PKEY* key);

// The certificate as a PEM "CERTIFICATE" block; empty on failure.
std::string convertX509toPEM(X509* certificate);

// Whether now lies in the validity period: not before <= now < not after. A time that cannot
// be compared makes it false.
bool isCurrentlyValid(const X509* certificate);
bool isCurrentlyValid(const X509* certificate, std::time_t now);

// The issuer in the one-line form ("/C=DE/CN=Root", at most 255 characters) with a leading
// "/CN=" removed.
std::string getIssuerName(const X509* certificate);

// The RSA modulus or DSA public value in upper-case hexadecimal; empty for other keys.
std::string getPublicKeyHex(const X509* certificate);

}  // namespace Velun
