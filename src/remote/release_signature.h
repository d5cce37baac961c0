// The signature of release metadata files. The signed part of a file is its text, carriage
// returns removed, up to the first "Verification-Code"; the code is the RSA private-key operation
// (PKCS #1 v1.5, block type 1) over the 20 bytes of SHA-1(salt + signed part), in base64. Keys
// are used through OpenSSL's EVP interface.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/property_tree/ptree_fwd.hpp>

namespace Velun {

// The key and salt that release metadata is checked with.
struct ReleaseVerification {
  std::string publicKeyPem;
  std::string salt;
};

// The program's own key and salt: no setting changes them, since one writable key would then
// decide which releases the agent installs.
ReleaseVerification programReleaseVerification();

class PublicKey {
 public:
  // Throws std::runtime_error "Failed to read key" or "Failed to load public key" (also for a key
  // that is not RSA).
  explicit PublicKey(const std::string& pem);
  EVP_PKEY* get() const { return key_.get(); }

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// The RSA public-key operation with PKCS #1 v1.5 padding; throws std::runtime_error
// "Failed to verify input:<OpenSSL's text>".
std::string publicDecrypt(const PublicKey& key, const std::string& input);

// SHA-1 over the salt followed by the text: 20 bytes.
std::string saltedSha1(const std::string& text, const std::string& salt);

// Returns when the code is valid for the signed part; throws std::runtime_error otherwise.
void verifySignedText(const std::string& signedPart, const std::string& code, const PublicKey& key,
                      const std::string& salt);

// The signed part and the code of the key name. Throws std::runtime_error when anything but blank
// lines follows the code line: such text is not signed. The tree
// (or the text read as INI when none is given) supplies the code; a missing key raises the
// property tree's error.
std::pair<std::string, std::string> splitSignedText(const std::string& text, const boost::property_tree::ptree* tree,
                                                    const std::string& keyName);

}  // namespace Velun
