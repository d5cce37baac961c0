#include "platform/pem.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "../support/log_capture.h"
#include "../support/run_command.h"
#include "../support/test_pki.h"

namespace Velun {
namespace {

using test::TestPki;
using test::X509Ptr;

std::time_t timeOf(const ASN1_TIME* time) {
  std::tm parts{};
  ASN1_TIME_to_tm(time, &parts);
  return timegm(&parts);
}

class PemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki;
    ca_ = pki_->makeCa("Root");
    countryCa_ = pki_->makeCa("Country Root", "/C=DE/CN=Country Root");
    rsa_ = pki_->issue("rsa", ca_, {"/CN=rsa.example", "", "serverAuth", 30, true});
    ec_ = pki_->issue("ec", countryCa_, {"/CN=ec.example", "", "serverAuth", 30, false});
  }
  static void TearDownTestSuite() { delete pki_; }

  static TestPki* pki_;
  static TestPki::Issued ca_, countryCa_, rsa_, ec_;
};

TestPki* PemTest::pki_ = nullptr;
TestPki::Issued PemTest::ca_, PemTest::countryCa_, PemTest::rsa_, PemTest::ec_;

TEST_F(PemTest, CertificatePemIsTheLibrarysText) {
  X509Ptr certificate(TestPki::load(rsa_.certificate));
  EXPECT_EQ(TestPki::readText(rsa_.certificate), convertX509toPEM(certificate.get()));
  EXPECT_EQ("", convertX509toPEM(nullptr));
}

TEST_F(PemTest, RsaKeyPemIsATraditionalBlock) {
  BIO* bio = BIO_new_file(rsa_.key.c_str(), "r");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(nullptr, key);
  const std::string pem = convertRSAtoPEM(key);
  EXPECT_EQ(0u, pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0));
  BIO* back = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* reread = PEM_read_bio_PrivateKey(back, nullptr, nullptr, nullptr);
  BIO_free(back);
  ASSERT_NE(nullptr, reread);
  EXPECT_EQ(1, EVP_PKEY_eq(key, reread));
  EVP_PKEY_free(reread);
  EVP_PKEY_free(key);

  test::LogCapture log;
  EXPECT_EQ("", convertRSAtoPEM(nullptr));
  EXPECT_TRUE(log.contains("convertRSAtoPEM : provided RSA is invalid"));
}

TEST_F(PemTest, IssuerPublicKeyAndValidity) {
  X509Ptr rsa(TestPki::load(rsa_.certificate));
  X509Ptr ec(TestPki::load(ec_.certificate));
  EXPECT_EQ("Root", getIssuerName(rsa.get()));
  EXPECT_EQ("/C=DE/CN=Country Root", getIssuerName(ec.get()));

  const std::string modulus = test::runCommand("openssl x509 -noout -modulus -in " + TestPki::quote(rsa_.certificate));
  EXPECT_EQ(modulus.substr(modulus.find('=') + 1), getPublicKeyHex(rsa.get()));
  EXPECT_EQ("", getPublicKeyHex(ec.get()));  // elliptic-curve keys have no such number

  const std::time_t notBefore = timeOf(X509_get0_notBefore(rsa.get()));
  const std::time_t notAfter = timeOf(X509_get0_notAfter(rsa.get()));
  EXPECT_TRUE(isCurrentlyValid(rsa.get()));
  EXPECT_TRUE(isCurrentlyValid(rsa.get(), notBefore));  // valid from its first second
  EXPECT_FALSE(isCurrentlyValid(rsa.get(), notBefore - 1));
  EXPECT_TRUE(isCurrentlyValid(rsa.get(), notAfter - 1));
  EXPECT_FALSE(isCurrentlyValid(rsa.get(), notAfter));  // ended
  EXPECT_FALSE(isCurrentlyValid(nullptr));
}

// The host stamps a new certificate's start with the system clock; time() reads a coarser clock,
// which lags it by up to a scheduler tick just after a second begins. Read there, it judged a
// certificate made in that tick not yet started. Each try checks at the start of a second, until
// one finds time() still in the second before (where the coarse clock would have failed).
TEST_F(PemTest, ValidFromTheFirstMomentOfItsStartingSecond) {
  using std::chrono::system_clock;
  const auto second = [] { return system_clock::to_time_t(system_clock::now()); };
  X509Ptr certificate(X509_new());
  ASSERT_TRUE(certificate);
  bool lagged = false;
  for (int tries = 0; tries < 5 && !lagged; ++tries) {
    const std::time_t before = second();
    std::this_thread::sleep_until(system_clock::from_time_t(before + 1) - std::chrono::milliseconds(2));
    std::time_t started = second();
    while (started == before) started = second();
    ASSERT_TRUE(ASN1_TIME_set(X509_getm_notBefore(certificate.get()), started));
    ASSERT_TRUE(ASN1_TIME_set(X509_getm_notAfter(certificate.get()), started + 3600));
    EXPECT_TRUE(isCurrentlyValid(certificate.get()));
    lagged = std::time(nullptr) < started;
  }
}

}  // namespace
}  // namespace Velun
