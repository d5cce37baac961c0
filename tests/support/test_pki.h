// Certificates and keys for tests, made at run time with the openssl command in a temporary
// directory that goes with the object. Nothing of it is kept or committed.
#pragma once

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Velun::test {

// Lets X509Ptr free a certificate by the library's own call; the raw pointer that load() returns
// can be put straight into one.
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Each name becomes the stem of the files in one directory, so a name used twice overwrites the
// earlier files. A leaf must therefore not share the name of its CA, whose key it would replace.
class TestPki {
 public:
  // Only paths: the files vanish with the TestPki that made them, so it must outlive their use.
  struct Issued {
    std::filesystem::path certificate;  // PEM
    std::filesystem::path key;          // PEM (PKCS #8)
  };

  struct Options {
    std::string subject;                          // "/CN=collector.test"
    std::string subjectAltNames;                  // "DNS:collector.test,IP:10.0.0.1"; empty: none
    std::string extendedKeyUsage = "serverAuth";  // empty: no extension
    int days = 30;                                // negative: expired already
    bool rsa = false;                             // RSA 2048 instead of the quicker P-256 key
  };

  TestPki() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velun-pki-XXXXXX";
    // mkdtemp replaces the six X characters in place, which is why it gets the string's own
    // buffer; afterwards pattern holds the real directory name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
    dir_ = pattern;
  }
  ~TestPki() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, as a throw from a
    // destructor would end the test process.
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would remove the same directory a second time, under the object still using it.
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // A self-signed CA certificate; its subject is "/CN=" and the name unless given.
  Issued makeCa(const std::string& name, const std::string& subject = {}) {
    Issued ca{dir_ / (name + ".pem"), dir_ / (name + ".key")};
    // The key is written without a passphrase (-nodes), so that issue() can sign with it without a
    // prompt. CA:TRUE and keyCertSign are what let verifiers accept certificates signed by it.
    run("openssl req -x509 " + keyOptions(false) + " -nodes -keyout " + quote(ca.key) + " -out " +
        quote(ca.certificate) + " -days 365 -subj " + quote(subject.empty() ? "/CN=" + name : subject) +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    return ca;
  }

  // A certificate issued by the CA.
  Issued issue(const std::string& name, const Issued& ca, const Options& options) {
    // Works in two steps: a request made with the new key, then a certificate signed from that
    // request with the CA's key.
    Issued leaf{dir_ / (name + ".pem"), dir_ / (name + ".key")};
    const std::filesystem::path request = dir_ / (name + ".csr");
    const std::filesystem::path extensions = dir_ / (name + ".ext");
    run("openssl req -new " + keyOptions(options.rsa) + " -nodes -keyout " + quote(leaf.key) + " -out " +
        quote(request) + " -subj " + quote(options.subject));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next command reads it. The extensions go in here, since the request carries
    // none of them.
    std::ofstream(extensions) << extensionText(options) << "basicConstraints=CA:FALSE\n";
    run("openssl x509 -req -in " + quote(request) + " -CA " + quote(ca.certificate) + " -CAkey " + quote(ca.key) +
        " -CAcreateserial -out " + quote(leaf.certificate) + " -days " + std::to_string(options.days) + " -extfile " +
        quote(extensions));
    return leaf;
  }

  // A self-signed end-entity certificate.
  Issued selfSigned(const std::string& name, const Options& options) {
    Issued leaf{dir_ / (name + ".pem"), dir_ / (name + ".key")};
    // With no CA involved, one command makes key and certificate, and the extensions are passed as
    // -addext arguments instead of a file.
    std::string command = "openssl req -x509 " + keyOptions(options.rsa) + " -nodes -keyout " + quote(leaf.key) +
                          " -out " + quote(leaf.certificate) + " -days " + std::to_string(options.days) + " -subj " +
                          quote(options.subject);
    if (!options.subjectAltNames.empty()) command += " -addext " + quote("subjectAltName=" + options.subjectAltNames);
    if (!options.extendedKeyUsage.empty()) {
      command += " -addext " + quote("extendedKeyUsage=" + options.extendedKeyUsage);
    }
    run(command);
    return leaf;
  }

  // The DER bytes of a PEM certificate.
  std::vector<unsigned char> der(const std::filesystem::path& pem) {
    // "collector.pem" becomes "collector.der" in this object's directory, wherever the PEM file
    // itself lies.
    const std::filesystem::path out = dir_ / (pem.stem().string() + ".der");
    run("openssl x509 -in " + quote(pem) + " -outform DER -out " + quote(out));
    return readBytes(out);
  }

  // A file that cannot be opened gives an empty vector, not an exception.
  static std::vector<unsigned char> readBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The certificate in the cryptographic library's form; the caller frees it.
  static X509* load(const std::filesystem::path& pem) {
    BIO* bio = BIO_new_file(pem.c_str(), "r");
    // Null when the file cannot be opened or holds no readable certificate. The certificate does
    // not depend on the BIO, which is freed on both paths.
    X509* certificate = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return certificate;
  }

  static std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static std::string quote(const std::filesystem::path& path) { return quote(path.string()); }
  // Single quotes keep the shell from splitting or expanding the text, so the text itself must not
  // contain a single quote.
  static std::string quote(const std::string& text) { return "'" + text + "'"; }

 private:
  static std::string keyOptions(bool rsa) {
    return rsa ? "-newkey rsa:2048" : "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
  }

  // One "name=value" line for each extension that is set, such as
  // "subjectAltName=DNS:collector.test"; an empty option leaves its line out.
  static std::string extensionText(const Options& options) {
    std::string text;
    if (!options.subjectAltNames.empty()) text += "subjectAltName=" + options.subjectAltNames + "\n";
    if (!options.extendedKeyUsage.empty()) text += "extendedKeyUsage=" + options.extendedKeyUsage + "\n";
    return text;
  }

  static void run(const std::string& command) {
    // The output is discarded, so the exception's command text is what a failing test has to go
    // on.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  std::filesystem::path dir_;
};

}  // namespace Velun::test
