/*
 * Exercises the simulated CryptoAPI: system certificate stores, certificate properties, text and
 * name encoding, key containers, self-signing and chain verification. Certificates mostly come
 * from a test PKI as DER and enter through the fixture's helpers, while OpenSSL decodes some
 * results as an independent check. Stores and key containers live in the host, which is reset
 * before a test, so closing and reopening a handle shows what was really kept. Many calls follow
 * the Windows two-pass pattern, first with a null buffer for the size and then with a buffer of
 * that size.
 */
#include "win/crypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "../support/sim_host.h"
#include "../support/sim_setup.h"
#include "../support/test_pki.h"
#include "win/error.h"
#include "win/sysinfo.h"

namespace win {
namespace {

using Velun::test::TestPki;

class CryptTest : public ::testing::Test {
 protected:
  void SetUp() override { Velun::test::resetSimHost(); }

  // The _A provider takes the store name as narrow text. The returned owner closes the store, so a
  // caller must keep it for as long as it uses the raw handle.
  static UniqueCertStore open(const char* name) {
    return UniqueCertStore(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, name));
  }

  // Makes a context that belongs to no store; adding it to one stores a copy.
  static UniqueCertContext context(const std::vector<unsigned char>& der) {
    return UniqueCertContext(
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
  }

  // Lists the display names in store order. CertEnumCertificatesInStore frees the context passed
  // in as the previous one, so the loop releases nothing itself, and it must run to the null at
  // the end to leave no context behind.
  static std::vector<std::string> commonNames(HCERTSTORE store) {
    std::vector<std::string> names;
    PCCERT_CONTEXT current = nullptr;
    while ((current = CertEnumCertificatesInStore(store, current)) != nullptr) {
      char name[256];
      CertGetNameStringA(current, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof(name));
      names.emplace_back(name);
    }
    // The end of the list is reported as an error code, which tells a finished walk from a failed
    // one.
    EXPECT_EQ(CRYPT_E_NOT_FOUND, GetLastError());
    return names;
  }

  static std::vector<unsigned char> selfSignedDer(TestPki& pki, const std::string& name) {
    return pki.der(pki.selfSigned(name, {"/CN=" + name, "", "serverAuth", 30, false}).certificate);
  }

  // The chain's error bits and the SSL policy's verdict for the host.
  static std::pair<DWORD, DWORD> verify(const std::vector<unsigned char>& der, const std::u16string& host) {
    UniqueCertContext leaf = context(der);
    // The structures take non-const pointers, so the OID and later the host name are copied into
    // local strings. These must outlive the calls that read them.
    std::string serverAuth = szOID_PKIX_KP_SERVER_AUTH;
    char* usages[] = {serverAuth.data()};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    // One requested usage with OR matching: the leaf has to allow server authentication.
    para.RequestedUsage = {USAGE_MATCH_TYPE_OR, {1, usages}};
    UniqueCertChain chain;
    EXPECT_TRUE(
        CertGetCertificateChain(HCCE_LOCAL_MACHINE, leaf.get(), nullptr, nullptr, &para, 0, nullptr, chain.put()));
    std::u16string name = host;
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{sizeof(ssl), AUTHTYPE_SERVER, 0, name.data()};
    CERT_CHAIN_POLICY_PARA policy{sizeof(policy), 0, &ssl};
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    EXPECT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status));
    return {chain.get()->TrustStatus.dwErrorStatus, status.dwError};
  }
};

// The inner block closes the store before it is opened again, so the second listing proves that
// the certificates are held by the host and not by the handle.
TEST_F(CryptTest, StoresKeepTheirCertificatesInOrder) {
  TestPki pki;
  {
    UniqueCertStore my = open("MY");
    for (const char* name : {"alpha", "beta", "gamma"}) {
      const auto der = selfSignedDer(pki, name);
      ASSERT_TRUE(CertAddEncodedCertificateToStore(my.get(), X509_ASN_ENCODING, der.data(),
                                                   static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr));
    }
    EXPECT_EQ((std::vector<std::string>{"alpha", "beta", "gamma"}), commonNames(my.get()));
    // The three went into MY; a different system store must not show them. The temporary store
    // lives until the end of this statement, long enough for the listing.
    EXPECT_TRUE(commonNames(open("ROOT").get()).empty());
  }
  UniqueCertStore my = open("my");  // names of system stores are not case sensitive
  EXPECT_EQ((std::vector<std::string>{"alpha", "beta", "gamma"}), commonNames(my.get()));

  // Deleting the middle one keeps the order of the others.
  PCCERT_CONTEXT current = CertEnumCertificatesInStore(my.get(), nullptr);
  // The first call returned alpha. Passing it back frees it and moves on to beta.
  current = CertEnumCertificatesInStore(my.get(), current);
  // Deleting also frees the context, so it is neither released afterwards nor passed to the
  // enumeration again.
  ASSERT_TRUE(CertDeleteCertificateFromStore(current));
  EXPECT_EQ((std::vector<std::string>{"alpha", "gamma"}), commonNames(my.get()));
}

// The same certificate is added under different dispositions. NEW refuses a duplicate,
// REPLACE_EXISTING keeps the count at 1, and ALWAYS stores a second copy, giving 2.
TEST_F(CryptTest, AddDispositions) {
  TestPki pki;
  const auto der = selfSignedDer(pki, "twice");
  UniqueCertStore store = open("CA");
  UniqueCertContext certificate = context(der);
  ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), certificate.get(), CERT_STORE_ADD_NEW, nullptr));
  EXPECT_FALSE(CertAddCertificateContextToStore(store.get(), certificate.get(), CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(CRYPT_E_EXISTS, GetLastError());
  EXPECT_TRUE(
      CertAddCertificateContextToStore(store.get(), certificate.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  EXPECT_EQ(1u, commonNames(store.get()).size());
  EXPECT_TRUE(CertAddCertificateContextToStore(store.get(), certificate.get(), CERT_STORE_ADD_ALWAYS, nullptr));
  EXPECT_EQ(2u, commonNames(store.get()).size());

  // Opening read-only succeeds; the refusal comes with the write. ALWAYS is used so that the
  // duplicate cannot be the reason.
  UniqueCertStore readOnly(
      CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, "CA"));
  EXPECT_FALSE(CertAddCertificateContextToStore(readOnly.get(), certificate.get(), CERT_STORE_ADD_ALWAYS, nullptr));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
}

// Properties are set on the context that the add returned, which refers to the stored certificate.
// They are read back through a new store handle and a new context, so values held just in the
// first context would be missing.
TEST_F(CryptTest, PropertiesStayWithTheStoredCertificate) {
  TestPki pki;
  const auto der = selfSignedDer(pki, "props");
  {
    UniqueCertStore my = open("MY");
    PCCERT_CONTEXT stored = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(my.get(), X509_ASN_ENCODING, der.data(),
                                                 static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, &stored));
    // Takes over the reference returned by the add. It is declared after the store, so the context
    // is freed before the store closes.
    UniqueCertContext owner(stored);
    std::u16string friendly = u"Friendly";
    // The size is in bytes and includes the terminating zero: (8 + 1) * 2 = 18 for "Friendly".
    CRYPT_DATA_BLOB blob{static_cast<DWORD>((friendly.size() + 1) * 2), reinterpret_cast<BYTE*>(friendly.data())};
    ASSERT_TRUE(CertSetCertificateContextProperty(stored, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    std::string oid = szOID_PKIX_KP_SERVER_AUTH;
    char* usages[] = {oid.data()};
    CERT_ENHKEY_USAGE usage{1, usages};
    ASSERT_TRUE(CertSetEnhancedKeyUsage(stored, &usage));
    std::u16string container = u"Holder";
    CRYPT_KEY_PROV_INFO info{container.data(), nullptr,       PROV_RSA_FULL, CRYPT_MACHINE_KEYSET, 0,
                             nullptr,          AT_KEYEXCHANGE};
    // For this property the data pointer is the structure itself, not a blob as for the friendly
    // name.
    ASSERT_TRUE(CertSetCertificateContextProperty(stored, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  }
  UniqueCertStore my = open("MY");
  // The owner takes the first context of the enumeration. No further enumeration call follows that
  // would free it.
  UniqueCertContext found(CertEnumCertificatesInStore(my.get(), nullptr));
  ASSERT_TRUE(found);
  char name[64];
  CertGetNameStringA(found.get(), CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name, sizeof(name));
  EXPECT_STREQ("Friendly", name);
  DWORD size = 0;
  ASSERT_TRUE(CertGetCertificateContextProperty(found.get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  // The structure holds pointers, so the buffer is made of 64-bit elements to be aligned for it.
  // Adding one rounds up: 50 bytes would give 7 elements, or 56 bytes. The strings it points to
  // lie in the same buffer, which must therefore outlive info.
  std::vector<std::uint64_t> buffer(size / 8 + 1);
  ASSERT_TRUE(CertGetCertificateContextProperty(found.get(), CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  EXPECT_EQ(u"Holder", std::u16string(info->pwszContainerName));
  EXPECT_EQ(AT_KEYEXCHANGE, info->dwKeySpec);
  EXPECT_EQ(static_cast<DWORD>(CRYPT_MACHINE_KEYSET), info->dwFlags);
  // Asking for the size is enough to show that the usage set above is still there.
  ASSERT_TRUE(CertGetCertificateContextProperty(found.get(), CERT_ENHKEY_USAGE_PROP_ID, nullptr, &size));

  BYTE hash[20];
  // Offers 4 bytes for a SHA-1 hash of 20. The call must fail and still report the size needed.
  size = 4;
  EXPECT_FALSE(CertGetCertificateContextProperty(found.get(), CERT_SHA1_HASH_PROP_ID, hash, &size));
  EXPECT_EQ(ERROR_MORE_DATA, GetLastError());
  EXPECT_EQ(20u, size);
}

TEST_F(CryptTest, HexAndBase64Texts) {
  std::vector<BYTE> bytes(20);
  // The last value is 19 * 13 = 247, so nothing wraps, and the bytes cover digits and letters in
  // both hex positions.
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<BYTE>(i * 13);
  // The first pass counts the terminating zero and the second does not, so the final resize drops
  // it. For the raw hex form the sizes are 41 and then 40.
  auto text = [&bytes](DWORD flags) {
    DWORD size = 0;
    EXPECT_TRUE(CryptBinaryToStringA(bytes.data(), 20, flags, nullptr, &size));
    std::string out(size, '\0');
    EXPECT_TRUE(CryptBinaryToStringA(bytes.data(), 20, flags, out.data(), &size));
    out.resize(size);
    return out;
  };
  EXPECT_EQ("00 0d 1a 27 34 41 4e 5b 68 75 82 8f 9c a9 b6 c3 d0 dd ea f7",
            text(CRYPT_STRING_HEX | CRYPT_STRING_NOCRLF));
  // Without the NOCRLF flag the layout changes as well: 16 bytes to a line, a leading tab, a wider
  // gap after the eighth byte and a line break at the end.
  EXPECT_EQ("\t00 0d 1a 27 34 41 4e 5b  68 75 82 8f 9c a9 b6 c3\r\n\td0 dd ea f7\r\n", text(CRYPT_STRING_HEX));
  EXPECT_EQ("000d1a2734414e5b6875828f9ca9b6c3d0ddeaf7", text(CRYPT_STRING_HEXRAW | CRYPT_STRING_NOCRLF));
  // 20 bytes make six full groups of three and one of two, hence 28 characters with a single
  // padding sign.
  EXPECT_EQ("AA0aJzRBTltodYKPnKm2w9Dd6vc=\r\n", text(CRYPT_STRING_BASE64));
}

TEST_F(CryptTest, X500NamesEncodeAndRefuseMalformedTexts) {
  // A text that cannot be parsed already fails in the sizing pass and gives "error". Otherwise
  // OpenSSL decodes the DER and prints it as /TYPE=value, so the expected texts do not rest on the
  // code that encoded them.
  auto encode = [](const char* text) {
    DWORD size = 0;
    if (!CertStrToNameA(X509_ASN_ENCODING, text, CERT_X500_NAME_STR, nullptr, nullptr, &size, nullptr))
      return std::string("error");
    std::vector<BYTE> der(size);
    EXPECT_TRUE(CertStrToNameA(X509_ASN_ENCODING, text, CERT_X500_NAME_STR, nullptr, der.data(), &size, nullptr));
    // d2i_X509_NAME advances the pointer it is given, so it gets a copy and not the start of the
    // buffer.
    const BYTE* cursor = der.data();
    X509_NAME* name = d2i_X509_NAME(nullptr, &cursor, size);
    char line[256] = {};
    X509_NAME_oneline(name, line, sizeof(line));
    X509_NAME_free(name);
    return std::string(line);
  };
  EXPECT_EQ("/CN=Velun Agent", encode("CN=Velun Agent"));
  EXPECT_EQ("/CN=Velun Agent/O=Example", encode("CN=Velun Agent, O=Example"));
  EXPECT_EQ("/CN=a, O=b", encode("CN=\"a, O=b\""));  // quoted: one value
  EXPECT_EQ("error", encode("CN"));
  LPCSTR error = nullptr;
  DWORD size = 0;
  const char* text = "CN=ok; XX=bad";
  EXPECT_FALSE(CertStrToNameA(X509_ASN_ENCODING, text, CERT_X500_NAME_STR, nullptr, nullptr, &size, &error));
  EXPECT_EQ(CRYPT_E_INVALID_X500_STRING, GetLastError());
  // "CN=ok;" is six characters long, so the error position is just past the separator, where the
  // bad part begins.
  EXPECT_EQ(text + 6, error);
}

// Follows one container through its life, and the order matters: opening fails before it is
// created, creating it twice fails, and it holds no key until one is generated.
TEST_F(CryptTest, KeyContainersKeepTheirPairs) {
  UniqueCryptProv provider;
  EXPECT_FALSE(CryptAcquireContextA(provider.put(), "Box", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET));
  EXPECT_EQ(NTE_BAD_KEYSET, GetLastError());
  ASSERT_TRUE(
      CryptAcquireContextA(provider.put(), "Box", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET));
  EXPECT_FALSE(
      CryptAcquireContextA(provider.put(), "Box", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET));
  EXPECT_EQ(NTE_EXISTS, GetLastError());
  ASSERT_TRUE(CryptAcquireContextA(provider.put(), "Box", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET));
  UniqueCryptKey key;
  EXPECT_FALSE(CryptGetUserKey(provider.get(), AT_KEYEXCHANGE, key.put()));
  EXPECT_EQ(NTE_NO_KEY, GetLastError());
  // The upper 16 bits of the flags carry the key length and the lower ones the options, so the
  // shift asks for 1024 bits.
  ASSERT_TRUE(CryptGenKey(provider.get(), AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE, key.put()));

  // The private key blob encodes to the PKCS #1 key that has the same public key.
  UniqueCryptKey again;
  // A second handle is fetched from the container, so the export below shows that the pair was
  // stored there.
  ASSERT_TRUE(CryptGetUserKey(provider.get(), AT_KEYEXCHANGE, again.put()));
  DWORD blobSize = 0;
  ASSERT_TRUE(CryptExportKey(again.get(), 0, PRIVATEKEYBLOB, 0, nullptr, &blobSize));
  std::vector<BYTE> blob(blobSize);
  ASSERT_TRUE(CryptExportKey(again.get(), 0, PRIVATEKEYBLOB, 0, blob.data(), &blobSize));
  EXPECT_EQ(PRIVATEKEYBLOB, blob[0]);
  // For 1024 bits: an 8-byte header, a 12-byte RSA header, modulus and private exponent of 128
  // bytes each, and five half-length values of 64 bytes. That is 20 + 256 + 320 = 596.
  EXPECT_EQ(8u + 12u + 128u * 2 + 64u * 5, blobSize);
  DWORD derSize = 0;
  ASSERT_TRUE(CryptEncodeObjectEx(X509_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, blob.data(), 0, nullptr, nullptr, &derSize));
  std::vector<BYTE> der(derSize);
  ASSERT_TRUE(
      CryptEncodeObjectEx(X509_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, blob.data(), 0, nullptr, der.data(), &derSize));
  const BYTE* cursor = der.data();
  // The pointer is advanced by the decoder, so it is separate from the buffer. OpenSSL accepting
  // the bytes checks the encoding independently.
  EVP_PKEY* decoded = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, derSize);
  ASSERT_NE(nullptr, decoded);
  EXPECT_EQ(1024, EVP_PKEY_get_bits(decoded));
  EVP_PKEY_free(decoded);

  // Generates a new pair in the same slot. Without the exportable flag the private export is
  // refused, while the public half can still be exported.
  ASSERT_TRUE(CryptGenKey(provider.get(), AT_KEYEXCHANGE, 1024u << 16, key.put()));  // not exportable
  EXPECT_FALSE(CryptExportKey(key.get(), 0, PRIVATEKEYBLOB, 0, nullptr, &blobSize));
  EXPECT_EQ(NTE_BAD_KEY_STATE, GetLastError());
  EXPECT_TRUE(CryptExportKey(key.get(), 0, PUBLICKEYBLOB, 0, nullptr, &blobSize));

  // The container is released before it is deleted. The open that follows must then fail, as at
  // the start of the test.
  provider.reset();
  EXPECT_TRUE(
      CryptAcquireContextA(provider.put(), "Box", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET | CRYPT_DELETEKEYSET));
  EXPECT_FALSE(CryptAcquireContextA(provider.put(), "Box", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET));
}

TEST_F(CryptTest, SelfSignedCertificateUsesTheContainerKey) {
  std::u16string container = u"Signer";
  // The container is named here and the handle argument below is 0, so signing finds its key
  // through this structure.
  CRYPT_KEY_PROV_INFO info{container.data(), nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET, 0, nullptr, AT_KEYEXCHANGE};
  DWORD size = 0;
  ASSERT_TRUE(CertStrToNameA(X509_ASN_ENCODING, "CN=Signed", CERT_X500_NAME_STR, nullptr, nullptr, &size, nullptr));
  std::vector<BYTE> name(size);
  ASSERT_TRUE(CertStrToNameA(X509_ASN_ENCODING, "CN=Signed", CERT_X500_NAME_STR, nullptr, name.data(), &size, nullptr));
  CERT_NAME_BLOB subject{size, name.data()};
  std::string sha256 = szOID_RSA_SHA256RSA;
  CRYPT_ALGORITHM_IDENTIFIER algorithm{sha256.data(), {0, nullptr}};
  SYSTEMTIME end;
  GetSystemTime(&end);
  end.wYear = static_cast<WORD>(end.wYear + 5);
  // Five years after a leap year is never a leap year, so February 29 would be no valid date:
  // 2028-02-29 becomes 2033-02-28.
  if (end.wMonth == 2 && end.wDay == 29) end.wDay = 28;

  // The container is made with a new pair when it does not exist, and used as it is afterwards.
  UniqueCertContext first(CertCreateSelfSignCertificate(0, &subject, 0, &info, &algorithm, nullptr, &end, nullptr));
  ASSERT_TRUE(first);
  UniqueCertContext second(CertCreateSelfSignCertificate(0, &subject, 0, &info, &algorithm, nullptr, &end, nullptr));
  ASSERT_TRUE(second);
  EXPECT_STREQ(szOID_RSA_SHA256RSA, first.get()->pCertInfo->SignatureAlgorithm.pszObjId);
  const CRYPT_BIT_BLOB& key1 = first.get()->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  const CRYPT_BIT_BLOB& key2 = second.get()->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  ASSERT_EQ(key1.cbData, key2.cbData);
  // Equal public keys show that the second call reused the pair made by the first.
  EXPECT_EQ(0, std::memcmp(key1.pbData, key2.pbData, key1.cbData));
  // In a self-signed certificate the issuer is the subject, so the encoded names must match byte
  // for byte.
  EXPECT_EQ(0, std::memcmp(first.get()->pCertInfo->Issuer.pbData, first.get()->pCertInfo->Subject.pbData,
                           first.get()->pCertInfo->Subject.cbData));

  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE provider = 0;
  DWORD keySpec = 0;
  BOOL callerFree = FALSE;
  // Finds the container through the certificate alone, so signing must have attached the key
  // information to it. The flag has the public key in the container compared with the one in the
  // certificate.
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(first.get(), CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr, &provider,
                                                &keySpec, &callerFree));
  EXPECT_TRUE(callerFree);
  EXPECT_EQ(AT_KEYEXCHANGE, keySpec);
  // callerFree is TRUE, so the handle is ours to release, and the key spec tells that it is a
  // CryptoAPI provider.
  CryptReleaseContext(provider, 0);
}

TEST_F(CryptTest, ChainStatusAndSslPolicy) {
  TestPki pki;
  const TestPki::Issued ca = pki.makeCa("Chain Root");
  const TestPki::Issued other = pki.makeCa("Stranger Root");
  const auto good = pki.der(pki.issue("good", ca, {"/CN=good", "DNS:collector.test", "serverAuth", 30}).certificate);
  // The same issuer and host as the good one; -1 in place of 30 puts the end of its validity in
  // the past.
  const auto expired =
      pki.der(pki.issue("expired", ca, {"/CN=old", "DNS:collector.test", "serverAuth", -1}).certificate);
  const auto clientOnly =
      pki.der(pki.issue("client", ca, {"/CN=client", "DNS:collector.test", "clientAuth", 30}).certificate);
  const auto stranger =
      pki.der(pki.issue("stranger", other, {"/CN=s", "DNS:collector.test", "serverAuth", 30}).certificate);
  const auto self = selfSignedDer(pki, "collector.test");
  // Of the two roots just this one is installed, which is what makes the stranger's issuer
  // unknown.
  Velun::test::addToSystemStore("ROOT", pki.der(ca.certificate));
  struct Case {
    const char* what;
    // A reference, so the certificates above must outlive the table.
    const std::vector<unsigned char>& der;
    std::u16string host;
    DWORD chainError;
    DWORD policyError;
  };
  // A wrong host leaves the chain without errors and shows up in the policy error alone, since
  // chain building is not told the host. The stranger's issuer cannot be found, so its chain is
  // partial, while the self-signed one is complete but ends in a root that is not trusted.
  const Case cases[] = {
      {"trusted", good, u"collector.test", CERT_TRUST_NO_ERROR, 0},
      {"wrong host", good, u"other.test", CERT_TRUST_NO_ERROR, CERT_E_CN_NO_MATCH},
      {"expired", expired, u"collector.test", CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED},
      {"wrong usage", clientOnly, u"collector.test", CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_PURPOSE},
      {"unknown issuer", stranger, u"collector.test", CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_CHAINING},
      {"self-signed", self, u"collector.test", CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT},
  };
  for (const Case& c : cases) {
    const auto [chainError, policyError] = verify(c.der, c.host);
    EXPECT_EQ(c.chainError, chainError) << c.what;
    EXPECT_EQ(c.policyError, policyError) << c.what;
  }

  // An explicitly distrusted certificate fails whatever else holds.
  Velun::test::addToSystemStore("Disallowed", good);
  EXPECT_EQ(std::make_pair(CERT_TRUST_IS_EXPLICIT_DISTRUST, TRUST_E_EXPLICIT_DISTRUST),
            verify(good, u"collector.test"));
}

}  // namespace
}  // namespace win
