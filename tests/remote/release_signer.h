// Release metadata files signed in the test with the openssl command, from a key pair made for
// the test process: the SHA-1 code the agent checks.
#pragma once

#include <filesystem>
#include <string>

#include "../support/peer_helpers.h"
#include "../support/run_command.h"
#include "platform/common/base64.h"

namespace Velun::test {

inline const std::string TEST_RELEASE_SALT = "31415926535897932384626433832";

class ReleaseSigner {
 public:
  // A key pair of its own; a second signer stands for a key the agent does not trust.
  ReleaseSigner() {
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + path("key.pem") + "'");
    run("openssl pkey -in '" + path("key.pem") + "' -pubout -out '" + path("public.pem") + "'");
  }
  ReleaseSigner(const ReleaseSigner&) = delete;
  ReleaseSigner& operator=(const ReleaseSigner&) = delete;
  std::string publicKeyPem() const { return readFile(directory_.path() / "public.pem"); }

  // The base64 RSA operation (PKCS #1 v1.5, no digest info) over SHA-1(salt + text).
  std::string sha1Code(const std::string& text, const std::string& salt = TEST_RELEASE_SALT) const {
    writeFile(directory_.path() / "tbs", salt + text);
    run("openssl dgst -sha1 -binary -out '" + path("digest") + "' '" + path("tbs") + "'");
    run("openssl pkeyutl -sign -inkey '" + path("key.pem") + "' -pkeyopt rsa_padding_mode:pkcs1 -in '" +
        path("digest") + "' -out '" + path("signature") + "'");
    return base64Encode(readFile(directory_.path() / "signature"));
  }
  // The signed part followed by its code line.
  std::string sign(const std::string& signedPart) const {
    return signedPart + "Verification-Code=" + sha1Code(signedPart) + "\n";
  }

 private:
  std::string path(const char* name) const { return (directory_.path() / name).string(); }
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  TemporaryDirectory directory_;
};

// The signer whose key the agents of the tests trust, made once per process.
inline const ReleaseSigner& releaseSigner() {
  static const ReleaseSigner* made = new ReleaseSigner;
  return *made;
}

}  // namespace Velun::test
