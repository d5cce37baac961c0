/*
 * Works on the machine's certificate store through the Windows calls and hands certificates and
 * keys to OpenSSL as DER bytes. An operation that touches the store first takes the mutex, then
 * holds a StoreSession, which opens the shared store handle and closes it at the end; the two find
 * methods do both through getCertificates, so they must not hold the lock themselves. Private keys
 * live in key containers, reached from the certificate by a link stored beside it. Checking a peer
 * is a separate path: it needs neither lock nor session, matches the host name, then lets the
 * Windows chain engine and its TLS policy decide.
 */
#include "platform/win_certificate_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <regex>

#include "constants/settings_names.h"
#include "platform/common/system_error.h"
#include "platform/host_name_match.h"
#include "platform/pem.h"
#include "base/logging.h"
#include "win/error.h"
#include "win/sysinfo.h"

namespace Velun {

namespace {

// Passed as narrow text, which the CERT_STORE_PROV_SYSTEM_A provider in StoreSession expects; a
// wide name would need the wide provider.
constexpr const char* kStoreName = "MY";

// Lets a decoded certificate go on each early return or exception without an explicit call.
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A TLS context takes its own reference to a key, so the key may be freed here even after it was
// handed over.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Key material on its way from the store into a TLS context is wiped when it goes.
struct SecretBytes {
  // Give it its full size before key bytes are written: growing it later would move the bytes and
  // leave the old copy unwiped.
  std::vector<win::BYTE> bytes;
  ~SecretBytes() {
    // OPENSSL_cleanse is used because an ordinary memset just before the memory is released may be
    // optimised away.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// The DER parser moves the pointer it is given, so it works on a copy and the context's own
// pointer stays put. The result is null when the bytes do not parse, and it does not depend on the
// Windows context afterwards.
X509Ptr decode(win::PCCERT_CONTEXT certificate) {
  const unsigned char* cursor = certificate->pbCertEncoded;
  return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(certificate->cbCertEncoded)));
}

// The simple display type prefers the common name but falls back to other parts of the subject
// when there is none, so the text is not proof of a CN. The buffer holds 255 characters and the
// NUL; a longer name does not come back whole.
std::string commonNameOf(win::PCCERT_CONTEXT certificate) {
  char name[256] = {};
  win::CertGetNameStringA(certificate, win::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof(name));
  return name;
}

// The first call gives the length with the terminating NUL, the second writes the text and sets
// the length without it, so the last resize drops the NUL. Twenty bytes as blank-separated pairs
// need 60 characters at first and end as 59. A failing call gives an empty text.
std::string hexText(const win::BYTE* bytes, win::DWORD size, win::DWORD flags) {
  win::DWORD length = 0;
  if (!win::CryptBinaryToStringA(bytes, size, flags, nullptr, &length)) return {};
  std::string text(length, '\0');
  if (!win::CryptBinaryToStringA(bytes, size, flags, text.data(), &length)) return {};
  text.resize(length);
  return text;
}

// The multi-line form on one line: trimmed, tabs as blanks, no line breaks, no double blanks.
std::string normalizeHexLines(std::string text) {
  // Text of nothing but blanks finds no first character; it becomes empty here, since substr from
  // npos would throw.
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  std::replace(text.begin(), text.end(), '\t', ' ');
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }), text.end());
  std::string single;
  for (std::size_t i = 0; i < text.size(); ++i) {
    single += text[i];
    // This runs after the line breaks are gone, because their removal can bring two blanks
    // together: "0f \r\n 10" becomes "0f  10" and then "0f 10".
    if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ' ') ++i;
  }
  return single;
}

std::string keyContext(const std::string& name, const std::string& thumbprint) {
  return name + " : thumbprint " + thumbprint;
}

// The handle of the certificate's private key, when the store holds a key that belongs to the
// certificate; logs what it finds. The provider stays open while the key is used.
bool acquirePrivateKey(win::PCCERT_CONTEXT certificate, const std::string& name, const std::string& thumbprint,
                       win::UniqueCryptProv& provider, win::UniqueCryptKey& key) {
  // A handle of the older CryptoAPI kind is wanted, as CryptGetUserKey below needs it; no flag
  // asks for a CNG key.
  win::HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
  win::DWORD keySpec = 0;
  win::BOOL callerFree = win::FALSE;
  // The silent flag makes a key that would need a dialog fail instead of blocking the agent. The
  // compare flag checks the container's public key against the certificate's, so a link to a
  // foreign key counts as a failure.
  if (!win::CryptAcquireCertificatePrivateKey(certificate,
                                              win::CRYPT_ACQUIRE_SILENT_FLAG | win::CRYPT_ACQUIRE_COMPARE_KEY_FLAG,
                                              nullptr, &handle, &keySpec, &callerFree)) {
    // Read at once, before logging can make calls that replace the thread's last error.
    const win::DWORD error = win::GetLastError();
    if (error == win::CRYPT_E_NO_KEY_PROPERTY) {
      VELUN_LOG("Cert", trace) << "Private Key Not Present : common name " << keyContext(name, thumbprint);
    } else {
      VELUN_LOG("Cert", trace) << "Unable to retrieve private key : error code " << formatSystemError(error)
                               << " :  common name " << keyContext(name, thumbprint);
    }
    VELUN_LOG("Cert", debug) << "Certificate does not have private key:" << formatSystemError(error)
                             << " :  common name " << keyContext(name, thumbprint);
    return false;
  }
  // Windows says through callerFree whether the handle is ours to release. If not, the provider
  // stays empty and the raw handle is still used below.
  provider.reset(callerFree ? handle : 0);
  VELUN_LOG("Cert", trace) << "Certificate has a private key : common name " << keyContext(name, thumbprint);
  // keySpec names which of the container's key pairs belongs to the certificate, so it must be
  // passed on unchanged.
  if (!win::CryptGetUserKey(handle, keySpec, key.put())) {
    VELUN_LOG("Cert", trace) << "The certificate private key cannot be acquired : common name "
                             << keyContext(name, thumbprint);
    return false;
  }
  return true;
}

// Whether the certificate's private key is in the store and belongs to it.
bool hasUsablePrivateKey(win::PCCERT_CONTEXT certificate, const std::string& name, const std::string& thumbprint) {
  // The provider is declared before the key so that the key is destroyed first; a key handle must
  // not outlive its provider. Both end here, and just the answer leaves.
  win::UniqueCryptProv provider;
  win::UniqueCryptKey key;
  return acquirePrivateKey(certificate, name, thumbprint, provider, key);
}

// The private key of the certificate as the cryptographic library's key, exported from its
// container through the platform's key blob and PKCS #1 encoding. Null (logged) on failure.
PkeyPtr exportPrivateKey(win::PCCERT_CONTEXT certificate, const std::string& name, const std::string& thumbprint) {
  // The same order of declaration as in hasUsablePrivateKey, for the same reason.
  win::UniqueCryptProv provider;
  win::UniqueCryptKey key;
  if (!acquirePrivateKey(certificate, name, thumbprint, provider, key)) return nullptr;
  const std::string context = keyContext(name, thumbprint);
  win::DWORD blobSize = 0;
  // No wrapping key is given, so the blob holds the key in the clear, and a key not marked
  // exportable cannot be obtained this way. This first call asks for the size alone.
  if (!win::CryptExportKey(key.get(), 0, win::PRIVATEKEYBLOB, 0, nullptr, &blobSize)) {
    VELUN_LOG("Cert", debug) << "Failed to obtain HCRYPTKEY size : common name " << context;
    return nullptr;
  }
  // Both buffers are declared ahead of the steps that can fail, so each return below wipes
  // whatever has been written so far.
  SecretBytes blob;
  SecretBytes der;
  try {
    blob.bytes.resize(blobSize);
  } catch (const std::bad_alloc&) {
    VELUN_LOG("Cert", debug) << "Insufficent memory to obtain private key : common name " << context;
    return nullptr;
  }
  if (!win::CryptExportKey(key.get(), 0, win::PRIVATEKEYBLOB, 0, blob.bytes.data(), &blobSize)) {
    VELUN_LOG("Cert", debug) << "Failed to export HCRYPTKEY privateKey : common name " << context;
    return nullptr;
  }
  win::DWORD derSize = 0;
  // The encoder takes the blob itself as its input structure and finds the key's length in the
  // blob's header, which is why no blob size is passed.
  if (!win::CryptEncodeObjectEx(win::X509_ASN_ENCODING, win::PKCS_RSA_PRIVATE_KEY, blob.bytes.data(), 0, nullptr,
                                nullptr, &derSize)) {
    VELUN_LOG("Cert", debug) << "Failed to obtain size required to encode private key : common name " << context;
    return nullptr;
  }
  der.bytes.resize(derSize);
  if (!win::CryptEncodeObjectEx(win::X509_ASN_ENCODING, win::PKCS_RSA_PRIVATE_KEY, blob.bytes.data(), 0, nullptr,
                                der.bytes.data(), &derSize)) {
    VELUN_LOG("Cert", debug) << "Failed to obtain encode private key : common name " << context;
    return nullptr;
  }
  const unsigned char* cursor = der.bytes.data();
  // derSize is the length the second encoding call reported. The parser copies the numbers into
  // its own key, so wiping der on return does no harm; it gives null for bytes it cannot read.
  return PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(derSize)));
}

// The verdict of validate for one verification context, kept so the callback's calls for the
// certificates above the end-entity certificate take it without a second check.
int verdictIndex() {
  // Registered once for the process, since each registration would take a new slot. A negative
  // index means that the registration failed, and validate then works without a stored verdict.
  static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}
// Just the addresses of these two matter. A slot that was never set reads as null, so a refusal
// needs a marker of its own to differ from "not checked yet".
char accepted;
char refused;

// Calls visit with each certificate of the open store that has the thumbprint (compared as
// digits) until visit answers true.
template <typename Visit>
void forEachWithThumbprint(win::HCERTSTORE store, const std::string& thumbprint, Visit visit) {
  const std::string wanted = normalizeThumbprint(thumbprint);
  win::PCCERT_CONTEXT current = nullptr;
  // Each call releases the context passed in and returns the next one. The loop therefore frees
  // nothing itself, and a visitor that wants to keep a certificate must duplicate it.
  while ((current = win::CertEnumCertificatesInStore(store, current)) != nullptr) {
    try {
      if (normalizeThumbprint(thumbprintOf(current)) != wanted) continue;
    } catch (const CertificateStoreException& error) {
      // One certificate without a readable hash does not end the search for the others.
      VELUN_LOG("Cert", trace) << "Failed reading Certificate, ignoring it: " << error.what();
      continue;
    }
    if (visit(current)) {
      // Leaving early means that no further enumeration call will release this context.
      win::CertFreeCertificateContext(current);
      return;
    }
  }
}

// The Gregorian rule: 2000 is a leap year, 2100 and 2029 are not.
bool isLeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

// Opens the store for one operation unless it is open already, and closes it again at the end
// (also when the operation throws) when it opened it.
class WinCertificateStore::StoreSession {
 public:
  // The caller must hold mutex_, because store_ is shared by the whole object. A session made
  // while another is active leaves opened_ false, so the outer one does the closing.
  explicit StoreSession(WinCertificateStore& owner) : owner_(owner) {
    if (owner_.store_ != nullptr) return;
    owner_.store_ =
        win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_A, 0, 0, win::CERT_SYSTEM_STORE_LOCAL_MACHINE, kStoreName);
    // store_ is still null after a failure, so the next operation simply tries to open it again.
    if (owner_.store_ == nullptr) throw CertificateStoreException("Unable to open certificate store");
    opened_ = true;
  }
  ~StoreSession() {
    if (!opened_) return;
    win::CertCloseStore(owner_.store_, 0);
    // Null tells the next session to open the store anew and keeps the owner's destructor from
    // closing it twice.
    owner_.store_ = nullptr;
  }
  StoreSession(const StoreSession&) = delete;
  StoreSession& operator=(const StoreSession&) = delete;

 private:
  WinCertificateStore& owner_;
  // True just in the session that opened the store, and so has the duty to close it.
  bool opened_ = false;
};

std::string thumbprintOf(win::PCCERT_CONTEXT certificate) {
  // A SHA-1 hash is 20 bytes long, which is also the number of pairs that the pattern below asks
  // for.
  win::BYTE hash[20];
  win::DWORD size = sizeof(hash);
  if (!win::CertGetCertificateContextProperty(certificate, win::CERT_SHA1_HASH_PROP_ID, hash, &size)) {
    throw CertificateStoreException("Unable to read the certificate's hash : error code " +
                                    std::to_string(win::GetLastError()));
  }
  // One pair and 19 separated pairs make the wanted 20. Text that comes back with line breaks or
  // double blanks does not match and goes through the multi-line form instead. The pattern is
  // compiled once.
  static const std::regex singleLine("^[a-f0-9]{2}([ :][a-f0-9]{2}){19}$");
  std::string text = hexText(hash, size, win::CRYPT_STRING_HEX | win::CRYPT_STRING_NOCRLF);
  if (std::regex_match(text, singleLine)) return text;
  return normalizeHexLines(hexText(hash, size, win::CRYPT_STRING_HEX));
}

// Taking the lock lets an operation still running in another thread finish first. Sessions close
// what they open, so the handle is normally null by now.
WinCertificateStore::~WinCertificateStore() {
  std::lock_guard lock(mutex_);
  if (store_ != nullptr) win::CertCloseStore(store_, 0);
}

std::vector<CertificateInfo> WinCertificateStore::getCertificates() {
  std::lock_guard lock(mutex_);
  VELUN_LOG("Cert", trace) << "Enumerating Certificates";
  // Declared after the lock, so the store is closed before the mutex is released.
  StoreSession session(*this);
  std::vector<CertificateInfo> certificates;
  win::PCCERT_CONTEXT current = nullptr;
  while ((current = win::CertEnumCertificatesInStore(store_, current)) != nullptr) {
    // The try block covers one certificate, so one that fails with this exception is left out and
    // the walk goes on. The context is released by the next enumeration call, also after a skip.
    try {
      CertificateInfo info;
      info.commonName = commonNameOf(current);
      info.thumbprint = thumbprintOf(current);
      X509Ptr x509 = decode(current);
      if (!x509) {
        VELUN_LOG("Cert", debug) << "Failed decoding Certificate, ignoring it: " << info.thumbprint;
        continue;
      }
      info.certificate = convertX509toPEM(x509.get());
      info.publicKey = getPublicKeyHex(x509.get());
      info.issuer = getIssuerName(x509.get());
      info.currentlyValid = isCurrentlyValid(x509.get());
      VELUN_LOG("Cert", trace) << "Loaded Certificate: \nCN: " << info.commonName
                               << "\nThumbprint: " << info.thumbprint;
      // The listing tells whether the key is there; the key itself stays in the store.
      info.hasPrivateKey = hasUsablePrivateKey(current, info.commonName, info.thumbprint);
      certificates.push_back(std::move(info));
    } catch (const CertificateStoreException& error) {
      VELUN_LOG("Cert", trace) << "Failed loading Certificate, ignoring it: " << error.what();
    }
  }
  return certificates;
}

// Opens or creates one machine-wide key container, signs a certificate with its key, and then
// stores the certificate with a link back to that container. The container name is fixed, so later
// calls reuse the key pair already there. Returns the new certificate's thumbprint; the failures
// checked here throw CertificateStoreException.
std::string WinCertificateStore::createSelfSignedCertificate(const std::string& commonName) {
  std::lock_guard lock(mutex_);
  VELUN_LOG("Cert", trace) << "Generating Self Signed Certificate called " << commonName;
  const std::string container = TEXT_MAKER_NAME;

  win::UniqueCryptProv provider;
  // The container belongs to the machine and not to the user's profile, in line with the machine
  // store that will refer to it.
  if (!win::CryptAcquireContextA(provider.put(), container.c_str(), nullptr, win::PROV_RSA_FULL,
                                 win::CRYPT_MACHINE_KEYSET)) {
    // The text is built now because the second attempt replaces the last error; if both fail, the
    // exception reports both causes.
    const std::string openFailure = "ProviderContainer could not be opened: " + formatSystemError(win::GetLastError());
    if (!win::CryptAcquireContextA(provider.put(), container.c_str(), nullptr, win::PROV_RSA_FULL,
                                   win::CRYPT_MACHINE_KEYSET | win::CRYPT_NEWKEYSET)) {
      throw CertificateStoreException(
          openFailure + ", Additionally the provider could not be created: " + formatSystemError(win::GetLastError()));
    }
    win::UniqueCryptKey pair;
    // The upper 16 bits of the flags carry the key length, here 2048 bits. The key must be
    // exportable, or exportPrivateKey could not later bring it into a TLS context. Closing the
    // pair handle leaves the key in its container.
    if (!win::CryptGenKey(provider.get(), win::AT_KEYEXCHANGE, (2048u << 16) | win::CRYPT_EXPORTABLE, pair.put())) {
      throw CertificateStoreException("Unable To generate public/private key for certificate");
    }
  }

  // The name is one quoted value, so separators in it cannot add further name parts.
  std::string quoted;
  // Inside a quoted value a quote is written twice: a"b gives CN="a""b".
  for (const char c : commonName) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  const std::string subject = "CN=\"" + quoted + "\"";
  win::DWORD subjectSize = 0;
  if (!win::CertStrToNameA(win::X509_ASN_ENCODING, subject.c_str(), win::CERT_X500_NAME_STR, nullptr, nullptr,
                           &subjectSize, nullptr)) {
    throw CertificateStoreException("Unable to determine length to encode self signed subjectname");
  }
  std::vector<win::BYTE> encodedSubject;
  try {
    encodedSubject.resize(subjectSize);
  } catch (const std::bad_alloc&) {
    throw CertificateStoreException("Insufficent memory to encode self signed subject name");
  }
  if (!win::CertStrToNameA(win::X509_ASN_ENCODING, subject.c_str(), win::CERT_X500_NAME_STR, nullptr,
                           encodedSubject.data(), &subjectSize, nullptr)) {
    throw CertificateStoreException("Unable to encode self signed subject name");
  }
  // Points into encodedSubject, which must stay alive and unchanged until the certificate is
  // created.
  win::CERT_NAME_BLOB subjectBlob{subjectSize, encodedSubject.data()};

  // Always SHA-256: a SHA-1 signature is refused by current TLS peers whatever the host's version.
  std::string algorithmOid = win::szOID_RSA_SHA256RSA;
  // Borrows the characters of algorithmOid, a writable string because the structure takes a
  // non-const pointer.
  win::CRYPT_ALGORITHM_IDENTIFIER algorithm{algorithmOid.data(), {0, nullptr}};
  // One reading of the clock for both ends: valid for exactly five years from the moment it starts.
  win::SYSTEMTIME start;
  // The time is in UTC, as certificate validity is.
  win::GetSystemTime(&start);
  win::SYSTEMTIME end = start;
  end.wYear = static_cast<win::WORD>(end.wYear + 5);
  // Adding five years to 29 February 2024 would give 29 February 2029, a day that does not exist,
  // so the end becomes the 28th.
  if (end.wMonth == 2 && end.wDay == 29 && !isLeapYear(end.wYear)) end.wDay = 28;

  // Widened character by character, which is right for an ASCII name.
  std::u16string containerName(container.begin(), container.end());
  // Must name the same container, provider type, machine flag and key slot as the calls above. It
  // serves twice: to find the signing key, and as the link stored with the certificate.
  win::CRYPT_KEY_PROV_INFO keyInfo{
      containerName.data(), nullptr, win::PROV_RSA_FULL, win::CRYPT_MACHINE_KEYSET, 0, nullptr, win::AT_KEYEXCHANGE};
  // With a zero provider handle, the signing key is looked up through keyInfo.
  win::UniqueCertContext certificate(
      win::CertCreateSelfSignCertificate(0, &subjectBlob, 0, &keyInfo, &algorithm, &start, &end, nullptr));
  if (!certificate) {
    throw CertificateStoreException("Failed to create self signed certificate : error code " +
                                    std::to_string(win::GetLastError()));
  }

  const std::string friendly = TEXT_MAKER_NAME + " Certificate";
  std::u16string friendlyName(friendly.begin(), friendly.end());
  // The size is in bytes and includes the NUL: a name of 10 characters gives 22.
  win::CRYPT_DATA_BLOB friendlyBlob{static_cast<win::DWORD>((friendlyName.size() + 1) * sizeof(char16_t)),
                                    reinterpret_cast<win::BYTE*>(friendlyName.data())};
  // The properties are set before the certificate is added, because the store takes a copy of the
  // context together with its properties.
  win::CertSetCertificateContextProperty(certificate.get(), win::CERT_FRIENDLY_NAME_PROP_ID, 0, &friendlyBlob);
  std::string serverAuth = win::szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {serverAuth.data()};
  win::CERT_ENHKEY_USAGE usage{1, usages};
  win::CertSetEnhancedKeyUsage(certificate.get(), &usage);
  // This link is how acquirePrivateKey finds the key; without it the stored certificate would
  // appear to have none.
  win::CertSetCertificateContextProperty(certificate.get(), win::CERT_KEY_PROV_INFO_PROP_ID, 0, &keyInfo);

  StoreSession session(*this);
  const std::string thumbprint = thumbprintOf(certificate.get());
  // A matching certificate already in the store is replaced instead of making the call fail.
  if (!win::CertAddCertificateContextToStore(store_, certificate.get(), win::CERT_STORE_ADD_REPLACE_EXISTING,
                                             nullptr)) {
    throw CertificateStoreException("Failed to Add certificate to the store");
  }
  return thumbprint;
}

// Goes through the full listing, so each search decodes the certificates and probes their private
// keys. The first match is returned as a copy.
CertificateInfo WinCertificateStore::findById(const std::string& thumbprint) {
  std::string converted = thumbprint;
  // The converted text is for the log alone; the comparison uses the normalised form of both
  // sides.
  std::replace(converted.begin(), converted.end(), ':', ' ');
  VELUN_LOG("Cert", trace) << "Searching for Certificate with id of:" << converted;
  const std::string wanted = normalizeThumbprint(thumbprint);
  for (CertificateInfo& info : getCertificates()) {
    if (normalizeThumbprint(info.thumbprint) == wanted) return info;
  }
  throw CertificateStoreException("Certificate Not Found");
}

// The name must match exactly, including letter case. An empty issuer accepts any issuer, and
// among several matches the first in the store's order wins.
CertificateInfo WinCertificateStore::findByName(const std::string& commonName, const std::string& issuer,
                                                bool requireValid) {
  VELUN_LOG("Cert", trace) << "Searching for Certificate with name of:" << commonName;
  for (CertificateInfo& info : getCertificates()) {
    if (info.commonName != commonName) continue;
    if (!issuer.empty() && info.issuer != issuer) continue;
    if (requireValid && !info.currentlyValid) continue;
    return info;
  }
  throw CertificateStoreException("Certificate Not Found");
}

// Only the thumbprint of the record is used. A failed deletion is logged and the walk goes on; if
// nothing matches, the method returns without an exception.
void WinCertificateStore::deleteCertificate(const CertificateInfo& certificate) {
  std::lock_guard lock(mutex_);
  StoreSession session(*this);
  forEachWithThumbprint(store_, certificate.thumbprint, [](win::PCCERT_CONTEXT current) {
    // The deletion releases the context it is given; the walk keeps its own.
    if (win::CertDeleteCertificateFromStore(win::CertDuplicateCertificateContext(current))) {
      VELUN_LOG("Cert", info) << "The certificate has been deleted. Continue. \n";
      return true;
    }
    VELUN_LOG("Cert", error) << "The deletion of the certificate failed.\n" << win::GetLastError();
    return false;
  });
}

void WinCertificateStore::useCertificate(const std::string& thumbprint, SSL_CTX* context) {
  std::lock_guard lock(mutex_);
  StoreSession session(*this);
  win::UniqueCertContext found;
  forEachWithThumbprint(store_, thumbprint, [&found](win::PCCERT_CONTEXT current) {
    // The walk releases its own context as soon as the visitor answers true, so a duplicate is
    // kept.
    found.reset(win::CertDuplicateCertificateContext(current));
    return true;
  });
  if (!found) throw CertificateStoreException("Certificate Not Found");
  const std::string name = commonNameOf(found.get());
  X509Ptr x509 = decode(found.get());
  PkeyPtr key = exportPrivateKey(found.get(), name, thumbprintOf(found.get()));
  // Either conversion may have given null: the certificate did not decode, or its key is absent,
  // not exportable or not RSA.
  if (!x509 || !key) throw CertificateStoreException("The certificate's private key cannot be used : " + thumbprint);
  // The certificate goes in first so that OpenSSL checks the key against it and refuses one that
  // does not belong. The context keeps its own references, so the local objects may be freed
  // afterwards.
  if (context == nullptr || SSL_CTX_use_certificate(context, x509.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
    throw CertificateStoreException("The TLS context does not take the certificate : " + thumbprint);
  }
}

// OpenSSL's own result is ignored; host name, Windows chain and policy decide. The first call in a
// verification does the work and stores its verdict in the verification context, and later calls
// return that verdict.
bool WinCertificateStore::validate(bool /*preverified*/, X509_STORE_CTX* context, const std::string& host) {
  if (context == nullptr) return false;
  const int index = verdictIndex();
  if (index >= 0) {
    if (const void* verdict = X509_STORE_CTX_get_ex_data(context, index)) return verdict == &accepted;
  }
  // Starts as a refusal, so an exception in the check ends as one. Exceptions are caught here
  // because they must not pass through OpenSSL's C code.
  bool verdict = false;
  try {
    verdict = checkPeer(context, host);
  } catch (const std::exception& error) {
    VELUN_LOG("Cert", error) << "Failed verifying certificate chain against requested policy for : " << host << " : "
                             << error.what();
  }
  if (index >= 0) X509_STORE_CTX_set_ex_data(context, index, verdict ? &accepted : &refused);
  return verdict;
}

// The host name is matched before the costlier chain building. Each stage that fails returns
// false, and success needs all of them.
bool WinCertificateStore::checkPeer(X509_STORE_CTX* context, const std::string& host) {
  if (!matchHostName(context, host)) return false;
  X509* leaf = X509_STORE_CTX_get0_cert(context);
  if (leaf == nullptr) return false;
  // Without a buffer the encoder just returns the length, which is zero or negative on failure.
  const int length = i2d_X509(leaf, nullptr);
  if (length <= 0) {
    VELUN_LOG("Cert", error) << "Insufficent Memory, or invalid certificate";
    return false;
  }
  std::vector<win::BYTE> der(static_cast<std::size_t>(length));
  // The encoder advances the pointer it writes through, so der.data() is not passed directly.
  win::BYTE* cursor = der.data();
  i2d_X509(leaf, &cursor);
  win::UniqueCertContext certificate(win::CertCreateCertificateContext(
      win::X509_ASN_ENCODING | win::PKCS_7_ASN_ENCODING, der.data(), static_cast<win::DWORD>(der.size())));
  if (!certificate) {
    VELUN_LOG("Cert", error) << "Unable to create Windows Certificate from X509";
    return false;
  }

  // Match type OR means that one of these usages is enough; AND would demand all three. The count
  // given below must equal the size of the array.
  std::string usages[] = {win::szOID_PKIX_KP_SERVER_AUTH, win::szOID_SERVER_GATED_CRYPTO, win::szOID_SGC_NETSCAPE};
  char* usagePointers[] = {usages[0].data(), usages[1].data(), usages[2].data()};
  win::CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof(chainPara);
  chainPara.RequestedUsage.dwType = win::USAGE_MATCH_TYPE_OR;
  chainPara.RequestedUsage.Usage = {3, usagePointers};
  win::UniqueCertChain chain;
  // The null time means now. Only the leaf is passed, so Windows finds the issuers itself, using
  // the machine's stores and not a user's. Revocation is checked below the root from cached data,
  // without fetching lists over the network.
  if (!win::CertGetCertificateChain(
          win::HCCE_LOCAL_MACHINE, certificate.get(), nullptr, nullptr, &chainPara,
          win::CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | win::CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY, nullptr,
          chain.put())) {
    VELUN_LOG("Cert", error) << "Failed constructing a certificate chain for validation for : " << host
                             << " : Error Code : " << win::GetLastError();
    return false;
  }
  // Success of the call above means that a chain was built, not that it is trusted; trust is in
  // these bits, and a single error bit refuses the peer. The reference is valid as long as chain
  // lives.
  const win::CERT_TRUST_STATUS& trust = chain.get()->TrustStatus;
  if (trust.dwErrorStatus != win::CERT_TRUST_NO_ERROR) {
    VELUN_LOG("Cert", error) << "Rejecting Certificate - Unable to build trust path for : " << host
                             << " : Chain Status: " << chainErrorStatusText(trust.dwErrorStatus)
                             << " : Chain Info: " << chainInfoStatusText(trust.dwInfoStatus);
    return false;
  }

  std::u16string serverName(host.begin(), host.end());  // widened character by character
  // AUTHTYPE_SERVER says that the peer is a server, the zero switches off none of the policy's
  // checks, and the name makes the policy compare the host as well.
  win::SSL_EXTRA_CERT_CHAIN_POLICY_PARA sslPara{sizeof(sslPara), win::AUTHTYPE_SERVER, 0, serverName.data()};
  win::CERT_CHAIN_POLICY_PARA policyPara{sizeof(policyPara), 0, &sslPara};
  win::CERT_CHAIN_POLICY_STATUS policyStatus{};
  policyStatus.cbSize = sizeof(policyStatus);
  // The return value tells whether the policy could be evaluated; the verdict itself is in
  // dwError, so both must be tested.
  if (!win::CertVerifyCertificateChainPolicy(win::CERT_CHAIN_POLICY_SSL, chain.get(), &policyPara, &policyStatus)) {
    VELUN_LOG("Cert", error) << "Failed verifying certificate chain against requested policy for : " << host;
    return false;
  }
  if (policyStatus.dwError != 0) {
    VELUN_LOG("Cert", error) << "Rejecting Certificate for " << host
                             << " - Policy Verification Failed: " << policyStatusText(policyStatus.dwError);
    return false;
  }
  VELUN_LOG("Cert", trace) << "Accepting Certificate for " << host;
  return true;
}

}  // namespace Velun
