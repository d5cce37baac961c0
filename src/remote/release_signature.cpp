/*
 * Decides whether the text of a metadata file carries a valid signature. splitSignedText cuts the
 * text at the code's key name and fetches the code; verifySignedText decodes it, recovers the
 * signed block with the public key and compares that with a freshly computed salted SHA-1. No
 * state is kept between calls. Failure is reported by exception alone, so a normal return from
 * verifySignedText is the success signal.
 */
#include "remote/release_signature.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "constants/release_constants.h"
#include "platform/common/base64.h"
#include "settings/store/ini_parser.h"

namespace Velun {

ReleaseVerification programReleaseVerification() { return {*TEXT_RELEASE_PUBLIC_KEY, *TEXT_VERIFICATION_PREFIX}; }

namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

// ERR_get_error takes the oldest entry off the calling thread's error queue, so a second call
// would report a different error or none.
std::string opensslError() {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return text;
}

std::string decodeCode(const std::string& code) {
  try {
    return base64Decode(code);
  } catch (const std::exception& error) {
    throw std::runtime_error(error.what());
  }
}

// With "\r" removed, a file gives the same signed bytes whether its lines end in CRLF or LF:
// "A=1\r\nB=2" becomes "A=1\nB=2".
std::string withoutCarriageReturns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

bool isBlank(const std::string& line) {
  return line.find_first_not_of(" \t") == std::string::npos;
}

}  // namespace

void PublicKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

PublicKey::PublicKey(const std::string& pem) {
  // BIO_new_mem_buf takes an int and reads a negative length as "measure with strlen", so a size
  // that wrapped around must not reach it.
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) throw std::runtime_error("Failed to cast input size.");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) throw std::runtime_error("Failed to read key");
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  // The BIO reads the caller's string in place; it is released here, before any exit that could
  // leak it.
  BIO_free(bio);
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    // EVP_PKEY_free accepts null, so a failed parse and a key of the wrong type can share this
    // branch.
    EVP_PKEY_free(key);
    throw std::runtime_error("Failed to load public key");
  }
  key_.reset(key);
}

std::string publicDecrypt(const PublicKey& key, const std::string& input) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> context(EVP_PKEY_CTX_new(key.get(), nullptr));
  // The key size is the upper bound of the output, 256 bytes for a 2048-bit key; the recover call
  // then sets size to the length really recovered.
  std::vector<unsigned char> output(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())));
  std::size_t size = output.size();
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  // No signature digest is set on the context, so OpenSSL returns the bare content of the padded
  // block and expects no digest identifier around it. verifySignedText relies on this when it
  // looks for exactly 20 bytes.
  if (!context || EVP_PKEY_verify_recover_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_verify_recover(context.get(), output.data(), &size, in, input.size()) != 1) {
    throw std::runtime_error("Failed to verify input:" + opensslError());
  }
  return std::string(reinterpret_cast<const char*>(output.data()), size);
}

std::string saltedSha1(const std::string& text, const std::string& salt) {
  const std::string whole = salt + text;
  unsigned char digest[SHA_DIGEST_LENGTH];
  unsigned int size = 0;
  EVP_Digest(whole.data(), whole.size(), digest, &size, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), SHA_DIGEST_LENGTH);
}

void verifySignedText(const std::string& signedPart, const std::string& code, const PublicKey& key,
                      const std::string& salt) {
  const std::string block = publicDecrypt(key, decodeCode(code));
  // This check must precede the comparison, which reads 20 bytes from the block whatever its
  // length.
  if (block.size() != SHA_DIGEST_LENGTH) throw std::runtime_error("Invalid Verfication-Code - Incorrect Size:" + code);
  const std::string expected = saltedSha1(signedPart, salt);
  if (CRYPTO_memcmp(block.data(), expected.data(), SHA_DIGEST_LENGTH) != 0) {
    throw std::runtime_error("Verification Code does not match - Corrupt or invalid file");
  }
}

std::pair<std::string, std::string> splitSignedText(const std::string& text, const boost::property_tree::ptree* tree,
                                                    const std::string& keyName) {
  const std::string copy = withoutCarriageReturns(text);
  // The first occurrence counts, wherever it stands in a line. When there is none, the signed part
  // is the whole text and the lookup of the code at the end throws.
  const std::size_t at = copy.find(keyName);
  std::string signedPart = copy.substr(0, at);
  if (at != std::string::npos) {
    // Whatever follows the code line would be read as part of the release without being signed.
    std::istringstream rest(copy.substr(at));
    std::string line;
    // The first line read is the code line itself, which is exempt from the check.
    std::getline(rest, line);
    while (std::getline(rest, line)) {
      if (!isBlank(line)) {
        throw std::runtime_error("Metadata file holds content after its " + keyName + " line, which is not signed");
      }
    }
  }
  // Declared outside the branch because tree may point to it until the code has been read.
  boost::property_tree::ptree parsed;
  if (tree == nullptr) {
    std::istringstream in(text);
    Velun::read_ini(in, parsed);
    tree = &parsed;
  }
  const std::string code = tree->get<std::string>(boost::property_tree::ptree::path_type(keyName, '.'));
  return {signedPart, code};
}

}  // namespace Velun
