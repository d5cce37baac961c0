/*
 * Decides whether a certificate names a given host. The host is first parsed as an IP address, and
 * the result selects which entries of the subject alternative names can match. If none does, the
 * last common name is tried under narrower conditions, and a mismatch with it is logged. The
 * overload for a verification context only fetches the certificate and hands it on.
 */
#include "platform/host_name_match.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cstring>
#include <memory>

#include "base/logging.h"

namespace Velun {

namespace {

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

bool equalIgnoringCase(const unsigned char* data, int length, const std::string& host) {
  // The sign is tested before the cast, which would turn a negative length into a huge size.
  if (data == nullptr || length <= 0 || static_cast<std::size_t>(length) != host.size()) return false;
  // An embedded NUL would let "good.example\0.evil" pass a C-string comparison: refuse it.
  if (std::memchr(data, 0, static_cast<std::size_t>(length)) != nullptr) return false;
  for (int i = 0; i < length; ++i) {
    // tolower is defined only for unsigned char values and EOF, so a plain char with its high bit
    // set must be converted first.
    const auto a = static_cast<unsigned char>(host[static_cast<std::size_t>(i)]);
    if (std::tolower(data[i]) != std::tolower(a)) return false;
  }
  return true;
}

// The subject's last common name, the most specific one; null when it has none.
const ASN1_STRING* lastCommonName(X509* certificate) {
  // The subject and the entry data returned below belong to the certificate, so the result must
  // not be freed or outlive it.
  const X509_NAME* subject = X509_get_subject_name(certificate);
  int index = -1;
  int last = -1;
  while ((index = X509_NAME_get_index_by_NID(subject, NID_commonName, index)) >= 0) last = index;
  return last < 0 ? nullptr : X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
}

}  // namespace

bool matchHostName(X509* certificate, const std::string& host) {
  if (certificate == nullptr) return false;
  // With the error code, a host that is no address does not throw; it is simply treated as a DNS
  // name.
  boost::system::error_code error;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, error);
  const bool isAddress = !error;

  // X509_get_ext_d2i returns a newly decoded list that the caller must free, or null without a
  // usable extension; the loop condition tests for that null.
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  bool hasDnsNames = false;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names.get(), i);
    if (entry->type == GEN_DNS) {
      // Set before the comparison, so that even a DNS name that does not match rules out the
      // common name below.
      hasDnsNames = true;
      const ASN1_IA5STRING* dns = entry->d.dNSName;
      if (!isAddress && ASN1_STRING_type(dns) == V_ASN1_IA5STRING &&
          equalIgnoringCase(ASN1_STRING_get0_data(dns), ASN1_STRING_length(dns), host)) {
        return true;
      }
    } else if (entry->type == GEN_IPADD && isAddress) {
      const ASN1_OCTET_STRING* ip = entry->d.iPAddress;
      const unsigned char* data = ASN1_STRING_get0_data(ip);
      const int length = ASN1_STRING_length(ip);
      if (data == nullptr) continue;
      // Both sides are raw bytes in network order, so the spelling of the host does not matter:
      // "::1" and "0:0:0:0:0:0:0:1" give the same 16 bytes.
      if (address.is_v6() && length == 16 && std::memcmp(data, address.to_v6().to_bytes().data(), 16) == 0) return true;
      if (address.is_v4() && length == 4 && std::memcmp(data, address.to_v4().to_bytes().data(), 4) == 0) return true;
    }
  }
  // The common name stands in only for a DNS host of a certificate without DNS names.
  const ASN1_STRING* commonName = lastCommonName(certificate);
  if (commonName == nullptr) return false;
  if (!isAddress && !hasDnsNames &&
      equalIgnoringCase(ASN1_STRING_get0_data(commonName), ASN1_STRING_length(commonName), host)) {
    return true;
  }
  const std::string shown(reinterpret_cast<const char*>(ASN1_STRING_get0_data(commonName)),
                          static_cast<std::size_t>(ASN1_STRING_length(commonName)));
  VELUN_LOG("Cert", error) << "match_pattern failed to verify certificate. Certificate common name:  " << shown.c_str()
                           << " : Given Host " << host;
  return false;
}

bool matchHostName(X509_STORE_CTX* context, const std::string& host) {
  if (context == nullptr) return false;
  return matchHostName(X509_STORE_CTX_get0_cert(context), host);
}

}  // namespace Velun
