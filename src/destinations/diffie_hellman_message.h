// One line of the token exchange with a TLS_AUTH collector: a value, a random UUID and the
// SHA-256 of both, encrypted with AES-256-GCM under a key derived from a shared text, as upper-case
// hexadecimal ending in a line feed. Also the two key derivations of the exchange.
#pragma once

#include <string>

#include "destinations/destination_configuration.h"

namespace Velun {

class DiffieHellmanMessage {
 public:
  // Encrypts the text as the token, or decrypts it as a received line; `valid` tells the outcome.
  DiffieHellmanMessage(const std::string& text, const std::string& key, bool encrypt,
                       const TokenExchangeSettings& settings = {});

  // Fills every field from the token; false when the line could not be made.
  bool encrypt(const std::string& tokenText, const std::string& key);
  // Fills token, uuid and hash from a received line; false unless it decrypted into exactly
  // three non-empty lines whose hash matches.
  bool decrypt(const std::string& received, const std::string& key);

  bool valid = false;
  std::string token;
  std::string uuid;
  std::string messageHash;
  // After encrypt the line as it travels; after decrypt the plaintext.
  std::string message;

 private:
  std::string iv_;
  std::string associatedData_;
};

// The message key of a configured authentication key, and of a public token as received: the
// SHA-256 text of it mixed with the derivation constant, 64 upper-case hexadecimal digits.
std::string tokenKey(const std::string& authKey, const std::string& derivationConstant);
std::string sharedSecretKey(const std::string& token, const std::string& derivationConstant);

}  // namespace Velun
