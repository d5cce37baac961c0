// Whether a TLS peer's certificate was issued for the host the agent connected to.
#pragma once

#include <openssl/types.h>

#include <string>

namespace Velun {

// Matches the end-entity certificate that the verification context verifies against the host,
// as RFC 6125 asks: an address host is compared with the IP address entries of the subject
// alternative names only; a DNS host with the DNS entries when the certificate has any, and
// only when it has none with the last (most specific) common name of the subject. Letters are
// compared without regard to case; there are no wildcards, and a name holding a NUL byte never
// matches. A mismatch is logged on the "Cert" channel.
bool matchHostName(X509_STORE_CTX* context, const std::string& host);

// The same check on a certificate.
bool matchHostName(X509* certificate, const std::string& host);

}  // namespace Velun
