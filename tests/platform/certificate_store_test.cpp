/*
 * Runs the Windows certificate store class against a simulated host: listing, lookup, deletion,
 * creation of self-signed certificates, handing a key to a TLS context, and the texts for chain
 * status codes. The fixture tests start from a reset host and mostly put DER certificates straight
 * into the "MY" store, then read them back through the class. OpenSSL parses the returned PEM as a
 * second opinion on the reported fields. Exception texts and log lines are compared literally, so
 * rewording them in the product breaks these tests. Within a test the order of steps counts,
 * because certificates added or created earlier are still there for later listings.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "../support/sim_host.h"
#include "../support/sim_setup.h"
#include "../support/test_pki.h"
#include "platform/system.h"
#include "platform/win_certificate_store.h"
#include "win/crypt.h"
#include "win/error.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/host_facts.h"

namespace Velun {
namespace {

using test::LogCapture;
using test::TestPki;
using test::X509Ptr;

// BIO_new_mem_buf reads the string in place without copying it, so pem has to outlive the BIO;
// both needs end inside this function. Text without a readable certificate gives a null pointer.
X509Ptr fromPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return certificate;
}

class CertificateStoreTest : public ::testing::Test {
 protected:
  // The tests rely on an empty "MY" store at their start: they compare listings by exact size and
  // by index.
  void SetUp() override { test::resetSimHost(); }

  WinCertificateStore store_;
};

TEST_F(CertificateStoreTest, ListsFindsAndDeletes) {
  TestPki pki;
  const auto ca = pki.makeCa("Listing Root");
  // A lifetime of -1 day gives an already expired certificate. It shares its common name with the
  // next one, so a lookup by name has to choose between the two.
  const auto expired = pki.der(pki.issue("old", ca, {"/CN=Velun Agent", "", "serverAuth", -1}).certificate);
  const auto valid = pki.der(pki.issue("new", ca, {"/CN=Velun Agent", "", "serverAuth", 30}).certificate);
  const auto other = pki.der(pki.issue("other", ca, {"/CN=other", "", "serverAuth", 30}).certificate);
  // Certificates are listed in the order they were added, and the indexes below depend on it: 0 is
  // the expired one, 1 the valid one, 2 the one named "other".
  test::addToSystemStore("MY", expired);
  test::addToSystemStore("MY", valid);
  test::addToSystemStore("MY", other);

  const std::vector<CertificateInfo> listed = store_.getCertificates();
  ASSERT_EQ(3u, listed.size());
  // Twenty lower-case hex pairs with single spaces between them: a 20-byte digest in 20 * 2 + 19 =
  // 59 characters.
  const std::regex thumbprint("^[a-f0-9]{2}( [a-f0-9]{2}){19}$");
  for (const CertificateInfo& info : listed) {
    EXPECT_TRUE(std::regex_match(info.thumbprint, thumbprint)) << info.thumbprint;
    EXPECT_EQ("Listing Root", info.issuer);
    // Only the DER of the certificates was added, so the store has no key to go with them.
    EXPECT_FALSE(info.hasPrivateKey);
    EXPECT_TRUE(fromPem(info.certificate));
  }
  EXPECT_EQ("Velun Agent", listed[0].commonName);
  EXPECT_FALSE(listed[0].currentlyValid);
  EXPECT_TRUE(listed[1].currentlyValid);
  EXPECT_EQ("other", listed[2].commonName);

  // The valid one of the name, skipping the expired one before it.
  EXPECT_EQ(listed[1].thumbprint, store_.findByName("Velun Agent", "", true).thumbprint);
  // With the last argument false, expiry does not count and the first match in listing order wins.
  // The issuer must still match, as the refused lookup after this one shows.
  EXPECT_EQ(listed[0].thumbprint, store_.findByName("Velun Agent", "Listing Root", false).thumbprint);
  EXPECT_THROW(store_.findByName("Velun Agent", "Another Root", false), CertificateStoreException);

  // A thumbprint is found whatever its letter case and separators.
  std::string colons = listed[2].thumbprint;
  std::replace(colons.begin(), colons.end(), ' ', ':');
  std::string upper = listed[2].thumbprint;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string bare = normalizeThumbprint(listed[2].thumbprint);
  for (const std::string& id : {listed[2].thumbprint, colons, upper, bare}) {
    EXPECT_EQ("other", store_.findById(id).commonName) << id;
  }
  // A try block instead of EXPECT_THROW, because the text of the exception is checked as well as
  // its type. Forty hex digits have the length of a thumbprint without separators.
  try {
    store_.findById(std::string(40, '0'));
    FAIL() << "found a certificate that is not there";
  } catch (const CertificateStoreException& error) {
    EXPECT_STREQ("Certificate Not Found", error.what());
  }

  // The capture starts only here, so messages from the listings and lookups above do not count.
  // Deleting a certificate that is not in the store neither throws nor logs.
  LogCapture log;
  CertificateInfo absent;
  absent.thumbprint = std::string(59, '0');
  store_.deleteCertificate(absent);
  EXPECT_TRUE(log.records().empty());
  store_.deleteCertificate(listed[1]);
  EXPECT_TRUE(log.contains("The certificate has been deleted. Continue. \n"));
  ASSERT_EQ(2u, store_.getCertificates().size());
  // The vector is a snapshot from before the deletion, so listed[1] can still name the certificate
  // that is gone.
  EXPECT_THROW(store_.findById(listed[1].thumbprint), CertificateStoreException);
}

TEST_F(CertificateStoreTest, CreatesSelfSignedServerCertificates) {
  win::sim::setHostFact("MajorVersion", "5");  // an old host still gets SHA-256
  const std::string thumbprint = store_.createSelfSignedCertificate("Velun Agent");
  // Reading the certificate back by the returned thumbprint proves that it was stored, and that
  // the returned text is usable as an id.
  const CertificateInfo created = store_.findById(thumbprint);
  EXPECT_EQ("Velun Agent", created.commonName);
  EXPECT_EQ("Velun Agent", created.issuer);
  EXPECT_TRUE(created.hasPrivateKey);
  EXPECT_TRUE(created.currentlyValid);
  EXPECT_EQ(512u, created.publicKey.size());  // a 2048-bit modulus

  X509Ptr certificate = fromPem(created.certificate);
  ASSERT_TRUE(certificate);
  EXPECT_EQ(NID_sha256WithRSAEncryption, X509_get_signature_nid(certificate.get()));
  EXPECT_EQ(2048, EVP_PKEY_get_bits(X509_get0_pubkey(certificate.get())));
  int days = 0;
  int seconds = 0;
  // ASN1_TIME_diff measures from one date of the certificate to the other, so the result does not
  // depend on the clock of the machine running the test.
  ASSERT_EQ(1, ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate.get()),
                              X509_get0_notAfter(certificate.get())));
  // Five calendar years normally contain one or two leap days, which makes 1826 or 1827 days
  // depending on the start date. The bounds of 1825 and 1827 accept both.
  EXPECT_GE(days, 5 * 365);
  EXPECT_LE(days, 5 * 365 + 2);
  // The certificate itself carries no extensions, so anything the host knows beyond its basic
  // fields has to come from the properties of the store entry.
  EXPECT_EQ(0, X509_get_ext_count(certificate.get()));

  // The store keeps the friendly name, the server-authentication usage and the key container.
  win::UniqueCertStore my(
      win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_A, 0, 0, win::CERT_SYSTEM_STORE_LOCAL_MACHINE, "MY"));
  // Passing nullptr starts the enumeration, and the first entry is the certificate created above,
  // since nothing else was added. The context is declared after the store handle and is therefore
  // released before it.
  win::UniqueCertContext stored(win::CertEnumCertificatesInStore(my.get(), nullptr));
  ASSERT_TRUE(stored);
  char friendly[64];
  win::CertGetNameStringA(stored.get(), win::CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, friendly, sizeof(friendly));
  EXPECT_STREQ("Kovarent Certificate", friendly);
  win::DWORD size = 0;
  // The first call passes no buffer and only asks for the size; the second one fills the buffer.
  ASSERT_TRUE(win::CertGetCertificateContextProperty(stored.get(), win::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  // Elements of 64 bits give the buffer the alignment needed to read it as a structure with
  // pointers. The division is rounded up by the extra element: 20 bytes would give 20 / 8 + 1 = 3
  // elements, or 24 bytes.
  std::vector<std::uint64_t> buffer(size / 8 + 1);
  ASSERT_TRUE(
      win::CertGetCertificateContextProperty(stored.get(), win::CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
  EXPECT_EQ(u"Kovarent", std::u16string(reinterpret_cast<win::CRYPT_KEY_PROV_INFO*>(buffer.data())->pwszContainerName));

  // A second certificate signs with the key pair already in the container.
  const CertificateInfo second = store_.findById(store_.createSelfSignedCertificate("Velun Agent"));
  EXPECT_NE(created.thumbprint, second.thumbprint);
  EXPECT_EQ(created.publicKey, second.publicKey);
}

TEST_F(CertificateStoreTest, NameStaysOneCommonName) {
  const CertificateInfo created = store_.findById(store_.createSelfSignedCertificate("evil, O=Bank"));
  EXPECT_EQ("evil, O=Bank", created.commonName);
  X509Ptr certificate = fromPem(created.certificate);
  // Parsed as distinguished name text, "evil, O=Bank" would become two entries, a common name and
  // an organization. A single entry shows that the comma and the equals sign were taken as plain
  // characters of the name.
  EXPECT_EQ(1, X509_NAME_entry_count(X509_get_subject_name(certificate.get())));
}

TEST_F(CertificateStoreTest, PrivateKeyGoesOnlyIntoATlsContext) {
  LogCapture log;
  const std::string thumbprint = store_.createSelfSignedCertificate("Velun Agent");
  const std::vector<CertificateInfo> listed = store_.getCertificates();
  ASSERT_EQ(1u, listed.size());
  EXPECT_TRUE(listed[0].hasPrivateKey);
  // PEM headers of private keys, such as "BEGIN RSA PRIVATE KEY", contain this text. The capture
  // began before the certificate was created, so messages from key generation and from the listing
  // are searched too.
  for (const auto& record : log.records()) EXPECT_EQ(std::string::npos, record.message.find("PRIVATE KEY"));

  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  std::string upper = thumbprint;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  store_.useCertificate(upper, context);
  // Succeeds only if the context holds a private key that belongs to its certificate, so both
  // halves must have been loaded.
  EXPECT_EQ(1, SSL_CTX_check_private_key(context));
  // A get0 function lends its result: the certificate belongs to the context and must not be freed
  // here.
  X509* served = SSL_CTX_get0_certificate(context);
  ASSERT_NE(nullptr, served);
  EXPECT_EQ(listed[0].certificate, [served] {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, served);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory owned by the BIO, so the text is copied before the BIO is
    // freed.
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
  }());

  // A certificate without a key in the store cannot be served.
  TestPki pki;
  test::addToSystemStore("MY", pki.der(pki.selfSigned("nokey", {"/CN=nokey", "", "serverAuth", 30}).certificate));
  // The lookup itself writes the log line about the missing key that is expected below.
  const CertificateInfo noKey = store_.findByName("nokey", "", false);
  EXPECT_FALSE(noKey.hasPrivateKey);
  EXPECT_TRUE(log.contains("Private Key Not Present : common name nokey : thumbprint " + noKey.thumbprint));
  // Two different causes end in the same exception type: a certificate that is present without a
  // key, and a thumbprint that matches nothing.
  EXPECT_THROW(store_.useCertificate(noKey.thumbprint, context), CertificateStoreException);
  EXPECT_THROW(store_.useCertificate(std::string(40, 'a'), context), CertificateStoreException);
  SSL_CTX_free(context);
}

TEST_F(CertificateStoreTest, StoreThatCannotBeOpened) {
  test::injectFault("CertOpenStore", win::ERROR_ACCESS_DENIED);
  try {
    // A store that cannot be opened raises an exception instead of giving an empty list, so a
    // caller can tell a refusal from a store without certificates.
    store_.getCertificates();
    FAIL() << "the store opened";
  } catch (const CertificateStoreException& error) {
    EXPECT_STREQ("Unable to open certificate store", error.what());
  }
  EXPECT_EQ(0u, store_.getCertificates().size());  // the fault was for one call
}

// The facade's store is the host's machine store, one object for every caller: what the host
// holds is what the agent's TLS checks and console pages see through it.
TEST_F(CertificateStoreTest, FacadeGivesOneStoreOverTheHostsCertificates) {
  CertificateStore& store = System::instance().getCertificateStore();
  // The facade returns the interface type, so a cast is needed to see which implementation stands
  // behind it.
  EXPECT_NE(dynamic_cast<WinCertificateStore*>(&store), nullptr);
  EXPECT_EQ(&store, &System::instance().getCertificateStore());
  EXPECT_TRUE(store.getCertificates().empty());
  TestPki pki;
  const auto ca = pki.makeCa("Facade Root");
  // Added after the store has already been listed as empty: the listing that follows passes only
  // if it reads the host again.
  test::addToSystemStore("MY", pki.der(pki.issue("facade", ca, {"/CN=facade.example", "", "serverAuth", 30}).certificate));
  const auto listed = System::instance().getCertificateStore().getCertificates();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].commonName, "facade.example");
  EXPECT_EQ(listed[0].issuer, "Facade Root");
}

TEST(CertificateStatusText, TextsAndFallbacks) {
  // The texts are compared to the last character, including the newline that ends this one but not
  // the others below.
  EXPECT_EQ("CERT_TRUST_NO_ERROR : No error found for this certificate or chain.\n", chainErrorStatusText(0));
  EXPECT_EQ(
      "CERT_TRUST_REVOCATION_STATUS_UNKNOWN : The revocation status of the certificate or one of the "
      "certificates in the certificate chain is unknown.",
      chainErrorStatusText(0x40));
  // The code is looked up as a whole and not split into flags: 0x21 is 0x20 and 0x1 together, so
  // it falls back to the hex form. In the same way 0x10c falls back although it contains 0x8,
  // which has a text of its own.
  EXPECT_EQ("Certificate chain trust status error : x21", chainErrorStatusText(0x21));
  EXPECT_EQ("CERT_TRUST_IS_SELF_SIGNED : This certificate is self-signed.", chainInfoStatusText(0x8));
  EXPECT_EQ("certificate chain info status error : x10c", chainInfoStatusText(0x10c));
  EXPECT_EQ("The certificate's CN name does not match the passed value", policyStatusText(0x800B010F));
  EXPECT_EQ("verify status error : x800b0101", policyStatusText(0x800B0101));
}

}  // namespace
}  // namespace Velun
