// velun-host cert: the certificates of the host's system stores and their private keys.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>

#include "command.h"
#include "win/crypt.h"
#include "win/error.h"
#include "win/sim/crypt/cert_db.h"
#include "win/sim/host/text.h"
#include "win/sysinfo.h"

namespace Velun::HostTool::CertCommands {

namespace {

// Lists, adds and removes certificates in the local machine's system stores and ties private keys
// to them. run parses the options and calls list, add or remove, which open the chosen store
// through openStore. OpenSSL reads the input files and checks that key and certificate match,
// while the Windows certificate calls do the storing. For add the order matters: the files are
// read and checked first, then the certificate is stored, and then the key is linked to the stored
// copy. Most failures are thrown as exceptions; a thumbprint that is not found gives a message and
// a failed exit code.
constexpr std::string_view kUsage =
    "Usage: velun-host cert <command> [arguments]\n"
    "  list [--store NAME]\n"
    "         the certificates of a store (default MY, the machine's personal store), one a line:\n"
    "         SHA-1 thumbprint, name, friendly name, last day of validity (UTC), \"key\" when its\n"
    "         private key is on the host, separated by tabs\n"
    "  add FILE [--store NAME] [--key KEYFILE] [--friendly-name TEXT]\n"
    "         add a certificate (PEM or DER) and print its thumbprint; with --key its private\n"
    "         key (PEM; RSA for a certificate the console serves) goes into a machine key\n"
    "         container of its own. ROOT holds the trusted\n"
    "         roots, CA further intermediates, Disallowed explicitly distrusted certificates\n"
    "  remove THUMBPRINT [--store NAME]\n"
    "         remove the certificates with that thumbprint (any letter case and separators)\n";

// Starts out with the personal store, so commands work without --store. An empty key or
// friendlyName means the option was not given.
struct Options {
  std::string store = "MY";
  std::string key;
  std::string friendlyName;
  std::vector<std::string> positional;
};

// Options and plain arguments may come in any order; whether the number of plain arguments is
// right is left to the command. With allowKey false, --key and --friendly-name are refused as
// unknown options.
Options parseOptions(std::span<const std::string> args, bool allowKey) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--")) {
      options.positional.push_back(arg);
      continue;
    }
    if (i + 1 >= args.size()) throw UsageError("option " + arg + " needs a value");
    // Moves past the value so that the loop does not read it as an argument of its own. The value
    // is taken as it stands, even when it begins with dashes.
    const std::string& value = args[++i];
    if (arg == "--store") {
      options.store = value;
    } else if (allowKey && arg == "--key") {
      options.key = value;
    } else if (allowKey && arg == "--friendly-name") {
      options.friendlyName = value;
    } else {
      throw UsageError("unknown option '" + arg + "'");
    }
  }
  return options;
}

win::UniqueCertStore openStore(const std::string& name) {
  win::UniqueCertStore store(
      win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_A, 0, 0, win::CERT_SYSTEM_STORE_LOCAL_MACHINE, name.c_str()));
  // Throws when the store cannot be opened, so callers can use the result without testing it.
  if (!store) throw std::runtime_error("cannot open store " + name + ": " + describeError(win::GetLastError()));
  return store;
}

std::string thumbprint(win::PCCERT_CONTEXT certificate) {
  win::BYTE hash[20];
  win::DWORD size = sizeof(hash);
  // A certificate whose hash cannot be read gives an empty string, which can never equal the 40
  // digits that remove looks for.
  if (!win::CertGetCertificateContextProperty(certificate, win::CERT_SHA1_HASH_PROP_ID, hash, &size)) return {};
  char text[41];
  // Each byte becomes two lower-case digits, so 0xAB is written as "ab". The 3 makes room for the
  // terminator, which the next pass overwrites; the last one lands in the 41st byte.
  for (int i = 0; i < 20; ++i) std::snprintf(text + 2 * i, 3, "%02x", hash[i]);
  return text;
}

// Brings a typed thumbprint into the form thumbprint() produces, so the two can be compared as
// strings: "AB:CD 0F" becomes "abcd0f". Characters that are not hexadecimal digits are dropped
// without an error.
std::string digitsOnly(const std::string& thumbprint) {
  std::string digits;
  for (const char c : thumbprint) {
    if (std::isxdigit(static_cast<unsigned char>(c)))
      digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return digits;
}

std::string lastDay(win::PCCERT_CONTEXT certificate) {
  win::SYSTEMTIME time{};
  // NotAfter is in UTC and this conversion applies no time zone, so the day shown is the UTC day.
  if (!win::FileTimeToSystemTime(&certificate->pCertInfo->NotAfter, &time)) return "?";
  char text[32];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u", time.wYear, time.wMonth, time.wDay);
  return text;
}

bool hasKey(win::PCCERT_CONTEXT certificate) {
  win::HCRYPTPROV_OR_NCRYPT_KEY_HANDLE provider = 0;
  win::DWORD keySpec = 0;
  win::BOOL callerFree = win::FALSE;
  // The compare flag asks for a key whose public half matches the certificate, so a link to some
  // other key does not count as having one.
  if (!win::CryptAcquireCertificatePrivateKey(certificate, win::CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr, &provider,
                                              &keySpec, &callerFree)) {
    return false;
  }
  // The handle may be a cached one that belongs to the certificate context; it is released here
  // only when the call says the caller owns it.
  if (callerFree) win::CryptReleaseContext(provider, 0);
  return true;
}

std::string readFile(const std::string& path) {
  // Binary mode keeps the bytes of a DER file as they are, with no line-end translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lets unique_ptr free OpenSSL certificates with their own function, so the throws in
// readCertificate and add do not leak them; PkeyFree does the same for keys.
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// A certificate file in PEM or DER.
std::unique_ptr<X509, X509Free> readCertificate(const std::string& path) {
  const std::string bytes = readFile(path);
  // The BIO reads straight from bytes without copying, so the string must outlive it.
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  std::unique_ptr<X509, X509Free> certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!certificate) {
    // d2i_X509 moves the pointer it is given past what it has read, so it gets a separate cursor.
    // DER is tried only after PEM has failed.
    const auto* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
    certificate.reset(d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size())));
  }
  if (!certificate) throw std::runtime_error(path + " holds no certificate");
  return certificate;
}

// The private key of the certificate from a PEM file; refused when it belongs to another one.
std::unique_ptr<EVP_PKEY, PkeyFree> readKey(const std::string& keyFile, X509* certificate) {
  const std::string pem = readFile(keyFile);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!key) throw std::runtime_error(keyFile + " holds no private key");
  // Compares the public half of the key with the one in the certificate. It is done here so that
  // add learns of a mismatch before it opens the store.
  if (X509_check_private_key(certificate, key.get()) != 1)
    throw std::runtime_error("the key does not belong to the certificate");
  return key;
}

// Puts the key into a machine container named after the certificate and links the two.
void attachKey(win::PCCERT_CONTEXT stored, EVP_PKEY* key) {
  // The name comes from the thumbprint, so adding the same certificate again leads to the same
  // container.
  const std::string container = "velun-host-" + thumbprint(stored);
  win::UniqueCryptProv provider;
  // Tries to create the container first and, if that fails, to open one that already exists. An
  // error is thrown when neither works.
  if (!win::CryptAcquireContextA(provider.put(), container.c_str(), nullptr, win::PROV_RSA_FULL,
                                 win::CRYPT_MACHINE_KEYSET | win::CRYPT_NEWKEYSET) &&
      !win::CryptAcquireContextA(provider.put(), container.c_str(), nullptr, win::PROV_RSA_FULL,
                                 win::CRYPT_MACHINE_KEYSET)) {
    throw std::runtime_error("cannot make key container " + container + ": " + describeError(win::GetLastError()));
  }
  BIO* out = BIO_new(BIO_s_mem());
  // No cipher or passphrase is given, so the PEM text in memory is unencrypted. That is why both
  // copies of it are wiped below.
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // data points into the BIO's own buffer. The text must be copied into stored_key, and the buffer
  // then wiped, before BIO_free releases it.
  const long length = BIO_get_mem_data(out, &data);
  win::sim::StoredKeyContainer stored_key{container, true, std::string(data, static_cast<std::size_t>(length)),
                                          win::AT_KEYEXCHANGE, true};
  OPENSSL_cleanse(data, static_cast<std::size_t>(length));
  BIO_free(out);
  // The key goes into the container before the certificate is pointed at it.
  win::sim::storeKeyPair(stored_key);
  OPENSSL_cleanse(stored_key.privateKeyPem.data(), stored_key.privateKeyPem.size());

  std::u16string name = win::sim::utf8To16(container);
  // The link is a description of where to find the key, so the container name, provider type,
  // machine keyset and key kind must agree with those used above. name has to stay alive through
  // the call, since info merely points at it.
  win::CRYPT_KEY_PROV_INFO info{name.data(), nullptr, win::PROV_RSA_FULL, win::CRYPT_MACHINE_KEYSET,
                                0,           nullptr, win::AT_KEYEXCHANGE};
  if (!win::CertSetCertificateContextProperty(stored, win::CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
    throw std::runtime_error("cannot link the key: " + describeError(win::GetLastError()));
  }
}

int list(const Options& options, std::ostream& out) {
  if (!options.positional.empty()) throw UsageError("list takes no arguments");
  win::UniqueCertStore store = openStore(options.store);
  win::PCCERT_CONTEXT current = nullptr;
  // Each call frees the context passed in and returns the next one, so the loop frees nothing
  // itself. Leaving it early would leak the current context.
  while ((current = win::CertEnumCertificatesInStore(store.get(), current)) != nullptr) {
    char name[256];
    char friendly[256];
    win::CertGetNameStringA(current, win::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof(name));
    win::DWORD size = 0;
    // With a null buffer the call just tells whether the property exists. The test is needed
    // because the friendly display type falls back to another name when none was set, and that
    // name would then show up in the friendly column.
    const bool hasFriendly =
        win::CertGetCertificateContextProperty(current, win::CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size);
    win::CertGetNameStringA(current, win::CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, friendly, sizeof(friendly));
    out << thumbprint(current) << "\t" << name << "\t" << (hasFriendly ? friendly : "") << "\t" << lastDay(current)
        << "\t" << (hasKey(current) ? "key" : "") << "\n";
  }
  return kExitOk;
}

int add(const Options& options, std::ostream& out) {
  if (options.positional.size() != 1) throw UsageError("add needs one certificate file");
  const auto certificate = readCertificate(options.positional[0]);
  // The key is checked before the store changes, so a wrong key adds nothing.
  const auto key = options.key.empty() ? nullptr : readKey(options.key, certificate.get());
  // The first call measures the DER encoding and the second writes it. i2d_X509 moves its pointer
  // to the end of the output, so it gets cursor while der keeps the start.
  const int length = i2d_X509(certificate.get(), nullptr);
  std::vector<win::BYTE> der(static_cast<std::size_t>(length));
  win::BYTE* cursor = der.data();
  i2d_X509(certificate.get(), &cursor);
  win::UniqueCertStore store = openStore(options.store);
  win::PCCERT_CONTEXT added = nullptr;
  // A certificate already in the store is replaced, not refused. added receives the stored copy,
  // which the key and the friendly name must be attached to.
  if (!win::CertAddEncodedCertificateToStore(store.get(), win::X509_ASN_ENCODING, der.data(),
                                             static_cast<win::DWORD>(der.size()), win::CERT_STORE_ADD_REPLACE_EXISTING,
                                             &added)) {
    throw std::runtime_error("cannot add the certificate: " + describeError(win::GetLastError()));
  }
  win::UniqueCertContext stored(added);
  if (!options.friendlyName.empty()) {
    std::u16string name = win::sim::utf8To16(options.friendlyName);
    // The size is in bytes and includes the terminating zero: a three-letter name takes (3 + 1) *
    // 2 = 8.
    win::CRYPT_DATA_BLOB blob{static_cast<win::DWORD>((name.size() + 1) * sizeof(char16_t)),
                              reinterpret_cast<win::BYTE*>(name.data())};
    win::CertSetCertificateContextProperty(stored.get(), win::CERT_FRIENDLY_NAME_PROP_ID, 0, &blob);
  }
  // Comes after the store call because attachKey sets a property on the stored certificate. The
  // thumbprint is printed last, so it does not appear when linking the key throws.
  if (key) attachKey(stored.get(), key.get());
  out << thumbprint(stored.get()) << "\n";
  return kExitOk;
}

int remove(const Options& options, std::ostream& err) {
  if (options.positional.size() != 1) throw UsageError("remove needs a thumbprint");
  const std::string wanted = digitsOnly(options.positional[0]);
  // Checked after separators are dropped, so a thumbprint written with colons or spaces passes,
  // while a shortened one is refused before the store is opened.
  if (wanted.size() != 40) throw UsageError("a thumbprint has 40 hexadecimal digits");
  win::UniqueCertStore store = openStore(options.store);
  int removed = 0;
  win::PCCERT_CONTEXT current = nullptr;
  while ((current = win::CertEnumCertificatesInStore(store.get(), current)) != nullptr) {
    if (thumbprint(current) != wanted) continue;
    // Deleting frees the context it is given, whether or not it succeeds, but the enumeration
    // still needs current to find the next certificate. The duplicate is therefore the one handed
    // over. The loop goes on after a match to catch further ones.
    if (win::CertDeleteCertificateFromStore(win::CertDuplicateCertificateContext(current))) ++removed;
  }
  if (removed == 0) {
    err << "velun-host cert: no certificate " << wanted << " in " << options.store << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) throw UsageError("a command is missing");
  const std::span<const std::string> rest = args.subspan(1);
  // allowKey is true just for add, so list and remove refuse --key and --friendly-name.
  if (args[0] == "list") return list(parseOptions(rest, false), out);
  if (args[0] == "add") return add(parseOptions(rest, true), out);
  if (args[0] == "remove") return remove(parseOptions(rest, false), err);
  throw UsageError("unknown command '" + args[0] + "'");
}

const CommandGroup kGroup{"cert", "list, add and remove certificates of the system stores", kUsage, &run};
const Registration kRegistration(kGroup);

}  // namespace

}  // namespace Velun::HostTool::CertCommands
