#include "platform/host_name_match.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "../support/log_capture.h"
#include "../support/test_pki.h"

namespace Velun {
namespace {

using test::TestPki;
using test::X509Ptr;

// A certificate whose common name or DNS alternative name holds a NUL byte, which the
// openssl command cannot write.
X509Ptr withEmbeddedNul(bool inAlternativeName) {
  X509Ptr certificate(X509_new());
  const std::string name("good.example\0.evil.example", 26);
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(inAlternativeName ? "x" : name.data()),
                             inAlternativeName ? 1 : static_cast<int>(name.size()), -1, 0);
  if (inAlternativeName) {
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    GENERAL_NAME* entry = GENERAL_NAME_new();
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size()));
    GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
    sk_GENERAL_NAME_push(names, entry);
    X509_add1_ext_i2d(certificate.get(), NID_subject_alt_name, names, 0, 0);
    GENERAL_NAMES_free(names);
  }
  return certificate;
}

class HostNameMatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki; }
  static void TearDownTestSuite() { delete pki_; }

  static X509Ptr make(const std::string& name, const std::string& subject, const std::string& alternativeNames) {
    return X509Ptr(TestPki::load(pki_->selfSigned(name, {subject, alternativeNames, "serverAuth", 30}).certificate));
  }

  static TestPki* pki_;
};

TestPki* HostNameMatchTest::pki_ = nullptr;

TEST_F(HostNameMatchTest, FollowsRfc6125) {
  const X509Ptr dnsAndOtherName = make("a", "/CN=other.example", "DNS:host.example");
  const X509Ptr address = make("b", "/CN=b.example", "IP:10.0.0.1,DNS:10.0.0.2");
  const X509Ptr twoNames = make("c", "/CN=first.example/CN=last.example", "");
  const X509Ptr addressName = make("d", "/CN=10.0.0.9", "");
  const X509Ptr wildcard = make("e", "/CN=*.example.com", "");
  const X509Ptr onlyAddresses = make("f", "/CN=f.example", "IP:10.0.0.3");
  struct Case {
    const X509Ptr& certificate;
    const char* host;
    bool matches;
  };
  const Case cases[] = {
      {dnsAndOtherName, "HOST.EXAMPLE", true},
      {dnsAndOtherName, "other.example", false},  // a DNS name is present: the common name is not used
      {dnsAndOtherName, "host.example.", false},
      {address, "10.0.0.1", true},
      {address, "10.0.0.2", false},  // DNS entries never stand for an address
      {address, "b.example", false},
      {twoNames, "last.example", true},
      {twoNames, "first.example", false},
      {addressName, "10.0.0.9", false},  // an address is not matched by a common name
      {wildcard, "a.example.com", false},
      {wildcard, "*.example.com", true},
      {onlyAddresses, "f.example", true},  // no DNS name: the common name stands in
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.matches, matchHostName(c.certificate.get(), c.host)) << c.host;
  }
}

TEST_F(HostNameMatchTest, EmbeddedNulIsRefused) {
  for (bool inAlternativeName : {false, true}) {
    const X509Ptr certificate = withEmbeddedNul(inAlternativeName);
    EXPECT_FALSE(matchHostName(certificate.get(), "good.example"));
    EXPECT_FALSE(matchHostName(certificate.get(), std::string("good.example\0.evil.example", 26)));
  }
}

TEST_F(HostNameMatchTest, ContextGivesTheEndEntityCertificateAndMismatchIsLogged) {
  const X509Ptr certificate = make("g", "/CN=collector.example", "");
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  ASSERT_EQ(1, X509_STORE_CTX_init(context, store, certificate.get(), nullptr));
  test::LogCapture log;
  EXPECT_TRUE(matchHostName(context, "collector.example"));
  EXPECT_FALSE(matchHostName(context, "intruder.example"));
  EXPECT_TRUE(log.contains(
      "match_pattern failed to verify certificate. Certificate common name:  collector.example : Given Host "
      "intruder.example"));
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  EXPECT_FALSE(matchHostName(static_cast<X509_STORE_CTX*>(nullptr), "x"));
}

}  // namespace
}  // namespace Velun
