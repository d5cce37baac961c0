// The text cipher of secret settings: AES-256-GCM with a 16-byte IV, the built-in associated data
// and a 16-byte tag; keys and IVs as hexadecimal texts, results as upper-case hexadecimal. No
// function throws: failures give an empty or false result and a DEBUG line on the channel "---",
// which never holds a key or a secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Velun {

// The primitives: number of bytes written, 0 on any failure (for decryption also a tag that
// does not verify). The IV is 16 bytes, the key 32, the tag 16.
std::int32_t AES256GCMEncrypt(const unsigned char* plaintext, std::int32_t plaintextLength, const unsigned char* aad,
                              std::int32_t aadLength, const unsigned char* key, const unsigned char* iv,
                              unsigned char* ciphertext, unsigned char* tag);
std::int32_t AES256GCMDecrypt(const unsigned char* ciphertext, std::int32_t ciphertextLength, const unsigned char* aad,
                              std::int32_t aadLength, const unsigned char* tag, const unsigned char* key,
                              const unsigned char* iv, unsigned char* plaintext);

// The text functions below take the IV as text, where empty selects the built-in default IV, and
// optionally the associated data, where empty selects the built-in one (TEXT_AES_DEFAULT_IV and
// TEXT_AES_ASSOCIATED_DATA of constants/security_constants.h; the settings may replace both).

// The plaintext zero-padded to a multiple of 32 bytes, encrypted: cipher then tag in hexadecimal.
std::string AES256EncryptString(const std::string& plaintext, const std::string& key, const std::string& iv,
                                const std::string& associatedData = {});

// The decrypted bytes, padding included; false (output untouched) on failure.
bool AES256DecryptString(const std::string& ciphertext, const std::string& key, const std::string& iv,
                         std::vector<unsigned char>& plaintext, const std::string& associatedData = {});

// The decrypted text up to its first zero byte; empty on failure.
std::string AES256DecryptCipher(const std::string& ciphertext, const std::string& key, const std::string& iv,
                                const std::string& associatedData = {});

bool AES256CanDecrypt(const std::string& ciphertext, const std::string& key, const std::string& iv,
                      const std::string& associatedData = {});

// n bytes (1 to 32): the first n characters of the key text as bytes (zero where it is shorter)
// added modulo 256 to the n bytes of the hexadecimal constant, as 2n upper-case hexadecimal
// digits; empty on bad input.
std::string AES256DeriveKey(const std::string& key, std::size_t n, const std::string& constant);

// The key of the stored secret settings: AES256DeriveKey of the agent key setting, 32 bytes, with
// the built-in key-derivation constant.
std::string AES256DeriveSettingsKey(const std::string& agentKey);

// One secret setting: built from the plain text to store it (a fresh random IV each time), or
// from its stored form (IV text followed by the cipher text) to read it.
class AES256CipherAuth {
 public:
  AES256CipherAuth(const std::string& text, const std::string& key, bool serialized,
                   const std::string& associatedData = {});

  bool isValid() const { return valid; }
  std::string getPlainText() const { return plainText; }
  // The stored form.
  std::string serialize() const { return iv + cipherText; }
  void clear();

  // At least 128 characters, all hexadecimal digits.
  static bool isValidSerializedString(const std::string& text);

 private:
  std::string iv;
  std::string plainText;
  std::string cipherText;
  std::string key;
  bool valid = false;
};

}  // namespace Velun
