/*
 * Builds and checks the encrypted lines of the token exchange and derives their keys. encrypt
 * joins token, UUID and hash into three lines and encrypts them; decrypt reverses this and
 * recomputes the hash. Both clear token first and leave it filled only on success, while the other
 * fields may keep values after a failure.
 */
#include "destinations/diffie_hellman_message.h"

#include <algorithm>
#include <vector>

#include "platform/common/digest.h"
#include "platform/common/uuid.h"
#include "base/logging.h"
#include "platform/common/aes256_cipher.h"

namespace Velun {

namespace {

// Key bytes of a message key: 32.
constexpr std::size_t messageKeyBytes = 32;

// Keys and tokens never reach the log: only whether there was one.
const char* masked(const std::string& secret) { return secret.empty() ? "" : "****"; }

}  // namespace

DiffieHellmanMessage::DiffieHellmanMessage(const std::string& text, const std::string& key, bool encryptText,
                                           const TokenExchangeSettings& settings)
    : iv_(settings.iv), associatedData_(settings.associatedData) {
  // iv_ and associatedData_ are already set here, as both calls read them. Only the constructor
  // sets valid; a later direct call reports through its return value alone.
  valid = encryptText ? encrypt(text, key) : decrypt(text, key);
}

// The text must be one non-empty line: decrypt skips empty pieces and refuses a fourth, so an
// empty text or one with an inner line feed would not survive the round trip.
bool DiffieHellmanMessage::encrypt(const std::string& tokenText, const std::string& key) {
  token.clear();
  uuid = generateUuid();
  messageHash = sha256Hex(tokenText + uuid);
  const std::string plaintext = tokenText + "\n" + uuid + "\n" + messageHash;
  message = AES256EncryptString(plaintext, key, iv_, associatedData_);
  if (message.empty()) {
    VELUN_LOG("DiffieHellman", debug) << "Cannot encrypt provided token : " << masked(tokenText)
                                      << " : encryption key : " << masked(key);
    return false;
  }
  message += "\n";
  token = tokenText;
  return true;
}

// The received line must not be this object's own message, which is cleared before the line is
// read.
bool DiffieHellmanMessage::decrypt(const std::string& received, const std::string& key) {
  token.clear();
  uuid.clear();
  messageHash.clear();
  message.clear();
  // Without a line feed find returns npos and the whole text is taken.
  const std::string cipher = received.substr(0, received.find('\n'));
  std::vector<unsigned char> plain;
  if (!AES256DecryptString(cipher, key, iv_, plain, associatedData_)) {
    VELUN_LOG("DiffieHellman", debug) << "Cannot decrypt token : " << received << " : with key : " << masked(key);
    return false;
  }
  // The zero padding, and any other NUL, goes.
  message.reserve(plain.size());
  for (unsigned char byte : plain) {
    if (byte != 0) message.push_back(static_cast<char>(byte));
  }
  std::string* fields[] = {&token, &uuid, &messageHash};
  std::size_t field = 0;
  std::size_t start = 0;
  // For "tok\nid\nhash" the pieces are 0 to 3, 4 to 6 and 7 to 11; start then becomes 12, past the
  // size of 11, and the loop ends. Empty pieces are skipped, so a trailing line feed does no harm.
  while (start <= message.size()) {
    const std::size_t end = std::min(message.find('\n', start), message.size());
    if (end > start) {
      const std::string piece = message.substr(start, end - start);
      // Checked before the store, which keeps the index inside the three fields.
      if (field == 3) {
        VELUN_LOG("DiffieHellman", debug) << "Invalid DiffieHellmanMessage : " << piece;
        token.clear();
        return false;
      }
      *fields[field++] = piece;
    }
    start = end + 1;
  }
  if (token.empty() || uuid.empty() || messageHash.empty()) {
    VELUN_LOG("DiffieHellman", debug) << "One of the required information missing from DiffieHellmanMessage token => "
                                      << masked(token) << " : uuid => " << uuid << " : message hash => " << messageHash;
    token.clear();
    return false;
  }
  const std::string computed = sha256Hex(token + uuid);
  // An exact text comparison, so the sender's hash must use the same letter case as sha256Hex.
  if (computed != messageHash) {
    VELUN_LOG("DiffieHellman", debug) << "DiffieHellmanMessage message hash does not match " << messageHash << " , "
                                      << computed;
    token.clear();
    return false;
  }
  return true;
}

std::string tokenKey(const std::string& authKey, const std::string& derivationConstant) {
  return AES256DeriveKey(sha256Hex(authKey), messageKeyBytes, derivationConstant);
}

std::string sharedSecretKey(const std::string& token, const std::string& derivationConstant) {
  // The text counts character by character: "5" and "+5" are the same number but give different
  // keys.
  return AES256DeriveKey(sha256Hex(token), messageKeyBytes, derivationConstant);
}

}  // namespace Velun
