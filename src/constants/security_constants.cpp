/*
 * Derives password hashes with OpenSSL's PBKDF2-HMAC. Each public function pairs a fixed SHA-3
 * digest with the key length of its table entry; the shared helper derives the key and writes it
 * as hexadecimal.
 */
#include "constants/security_constants.h"

#include <openssl/evp.h>

#include <boost/numeric/conversion/cast.hpp>
#include <vector>

#include "base/logging.h"

namespace Velun {

namespace {

std::string upperHex(const std::vector<unsigned char>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    // High nibble first, so byte 0xA7 becomes "A7" and a 64-byte key gives 128 characters.
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

std::string pbkdf2(const EVP_MD* digest, std::size_t length, std::int32_t iterations, std::string_view salt,
                   std::string_view password) {
  int passwordLength = 0;
  int saltLength = 0;
  // OpenSSL takes both lengths as int, and a password length of -1 would make it call strlen on a
  // view that need not end in a null.
  try {
    passwordLength = boost::numeric_cast<int>(password.size());
    saltLength = boost::numeric_cast<int>(salt.size());
  } catch (const boost::numeric::bad_numeric_cast& error) {
    VELUN_LOG("---", error) << "Positive overflow: Casting size_t to int. " << error.what();
    return {};
  }
  std::vector<unsigned char> key(length);
  const int done = PKCS5_PBKDF2_HMAC(password.data(), passwordLength, reinterpret_cast<const unsigned char*>(salt.data()),
                                     saltLength, iterations, digest, static_cast<int>(length), key.data());
  if (done != 1) return {};
  return upperHex(key);
}

}  // namespace

std::string hashPasswordSha3_512(std::int32_t iterations, std::string_view salt, std::string_view password) {
  // The digest is fixed here but the length comes from entry 0, so reordering the table would
  // mismatch them.
  return pbkdf2(EVP_sha3_512(), TABLE_PASSWORD_HASH_ALGORITHMS[0].hashLength, iterations, salt, password);
}

std::string hashPasswordSha3_256(std::int32_t iterations, std::string_view salt, std::string_view password) {
  return pbkdf2(EVP_sha3_256(), TABLE_PASSWORD_HASH_ALGORITHMS[1].hashLength, iterations, salt, password);
}

}  // namespace Velun
