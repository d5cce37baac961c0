#include "platform/common/password_auth.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "constants/security_constants.h"
#include "base/logging.h"
#include "platform/common/random_hex.h"

namespace Velun {

namespace {

// The record never appears in the log: it would let anyone who reads the log attack the password
// offline.
constexpr const char* MASK = "****";

const auto& ALGORITHMS = TABLE_PASSWORD_HASH_ALGORITHMS;

// At most "7fffffff".
constexpr std::size_t MAX_ITERATION_DIGITS = 8;

bool rejected(const char* reason) {
  VELUN_LOG("---", debug) << "PasswordAuth::isValidSerializedString: " << reason << MASK;
  return false;
}

// The bytes of an even run of hexadecimal digits of either case; empty for anything else.
std::vector<unsigned char> hexBytes(const std::string& digits) {
  std::vector<unsigned char> bytes;
  if (digits.size() % 2 != 0) return bytes;
  bytes.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int high = hexDigitValue(digits[i]);
    const int low = hexDigitValue(digits[i + 1]);
    if (high < 0 || low < 0) return {};
    bytes.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return bytes;
}

std::string toHexNumber(std::int32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
  return text;
}

}  // namespace

PasswordAuth::PasswordAuth() { clear(); }

PasswordAuth::PasswordAuth(const std::string& password) { create(password); }

void PasswordAuth::create(const std::string& password) {
  if (!change(password)) throw std::runtime_error("The console password could not be hashed: no random salt");
}

bool PasswordAuth::change(const std::string& password) {
  // Built aside and taken over whole: a failure leaves the record it replaces untouched.
  const std::string salt = genRandHexString(ALGORITHMS[0].hashLength);
  if (salt.empty()) return false;
  const std::string hash = ALGORITHMS[0].deriveHash(NEW_RECORD_ITERATIONS, salt, password);
  if (hash.empty()) return false;
  algorithm_ = PBKDF2_SHA3_512;
  iterations_ = NEW_RECORD_ITERATIONS;
  salt_ = salt;
  hash_ = hash;
  set_ = true;
  return true;
}

void PasswordAuth::clear() {
  algorithm_ = PBKDF2_SHA3_512;
  salt_.clear();
  hash_.clear();
  iterations_ = 0;
  set_ = false;
}

std::string PasswordAuth::toString() const {
  if (!set_) return {};
  return toHexNumber(algorithm_) + salt_ + hash_ + toHexNumber(iterations_);
}

bool PasswordAuth::verify(const std::string& candidate) const {
  if (!set_) return false;
  const std::string computed =
      ALGORITHMS[static_cast<std::size_t>(algorithm_)].deriveHash(iterations_, salt_, candidate);
  // The bytes the digits spell are compared, whatever the letter case of the stored digits, in
  // constant time, so the time of a refusal tells nothing about the stored hash.
  const std::vector<unsigned char> expected = hexBytes(hash_);
  const std::vector<unsigned char> actual = hexBytes(computed);
  return !actual.empty() && actual.size() == expected.size() &&
         CRYPTO_memcmp(actual.data(), expected.data(), actual.size()) == 0;
}

bool PasswordAuth::isValidSerializedString(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return rejected("Empty or invalid string");
  const int index = hexDigitValue(text[0]);
  if (index < 0 || static_cast<std::size_t>(index) >= ALGORITHMS.size()) return rejected("Invalid type");
  const std::size_t keyLength = ALGORITHMS[static_cast<std::size_t>(index)].hashLength;
  if (text.size() < 4 * keyLength + 2 || text.size() > 4 * keyLength + 1 + MAX_ITERATION_DIGITS)
    return rejected("Invalid length");
  return true;
}

void PasswordAuth::SetFromString(const std::string& text) {
  clear();
  if (!isValidSerializedString(text)) {
    VELUN_LOG("---", error) << "PasswordAuth::SetFromString: Serialized string not valid";
    return;
  }
  const auto algorithm = static_cast<std::size_t>(hexDigitValue(text[0]));
  const std::size_t keyLength = ALGORITHMS[algorithm].hashLength;
  std::int32_t iterations = 0;
  try {
    iterations = std::stoi(text.substr(4 * keyLength + 1), nullptr, 16);
  } catch (const std::logic_error&) {
    // An iteration count above 7FFFFFFF: the record is unusable, the caller goes on without it.
    VELUN_LOG("---", error) << "PasswordAuth::SetFromString: Serialized string not valid";
    return;
  }
  algorithm_ = static_cast<std::int32_t>(algorithm);
  salt_ = text.substr(1, 2 * keyLength);
  hash_ = text.substr(1 + 2 * keyLength, 2 * keyLength);
  iterations_ = iterations;
  set_ = true;
}

}  // namespace Velun
