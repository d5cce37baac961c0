/*
 * Checks that an authentication key has an allowed length and holds no forbidden character. Both
 * validators send their key and their own message table through one shared check. They differ in
 * how they get the key: one first recovers the plain text from a stored form, the other takes the
 * value as given. A refusal is thrown as a ValidationException, with a fixed mask standing where
 * the key would appear.
 */
#include "settings/validators/auth_key_validator.h"

#include <boost/regex.hpp>
#include <stdexcept>
#include <utility>

#include "base/logging.h"
#include "platform/common/aes256_cipher.h"

namespace Velun {

namespace {

constexpr const char* MASK = "****";

// The texts of one validator's messages.
struct KeyTexts {
  const char* lengthMessage;
  const char* notPermittedPrefix;
  const char* badPatternPrefix;
  const char* loggedRegexError;
  const char* loggedRuntimeError;
  const char* thrownRegexError;
  const char* thrownRuntimeError;
};

constexpr KeyTexts AUTH_KEY_TEXTS{
    "AuthKeyValidator: Invalid key : Authkey must be 8-4096 characters long",
    "AuthKeyValidator: Invalid authkey : [ ] { } # | , . ? : ' <SPACE> \" /; not permitted : ",
    "AuthKeyValidator: Invalid Authkey regex: ",
    "AuthKeyValidator: Invalid authkey : threw regex_error : ",
    "AuthKeyValidator: Invalid authkey : threw runtime_error : ",
    "AuthKeyValidator: Invalid authkey : threw regex_error : ",
    "AuthKeyValidator: Invalid authkey : threw runtime_error : ",
};

constexpr KeyTexts VDQ_KEY_TEXTS{
    "VDQAuthKeyValidator: Invalid key : Apikey must be 8-4096 characters long",
    "VDQAuthKeyValidator: Invalid key : [ ] { } # | , . ? : ' <SPACE> \" /; not permitted : ",
    "VDQAuthKeyValidator: Invalid Apikey regex: ",
    "VDQAuthKeyValidator: threw exception regex_error : ",
    "VDQAuthKeyValidator: threw exception runtime_error : ",
    "VDQAuthKeyValidator: threw exception : ",
    "VDQAuthKeyValidator: threw runtime_error : ",
};

[[noreturn]] void logAndThrow(const std::string& logged, const std::string& thrown) {
  VELUN_LOG("---", error) << logged;
  throw ValidationException(thrown);
}

// Length and character rules; the key itself never enters a message.
void checkKey(const std::string& key, std::size_t minimum, std::size_t maximum, const KeyTexts& texts) {
  // Both bounds are inclusive and count bytes: with 8 and 4096, a key of 7 bytes is refused and
  // one of 8 goes on to the character check.
  if (key.size() < minimum || key.size() > maximum) logAndThrow(texts.lengthMessage, texts.lengthMessage);
  const std::string notPermitted = std::string(texts.notPermittedPrefix) + MASK;
  bool forbidden = false;
  try {
    // With no_except a bad pattern shows in status() instead of being thrown, so the status has to
    // be tested before the search uses the pattern.
    const boost::regex pattern(authKeyForbiddenPattern(), boost::regex::basic | boost::regex::no_except);
    if (pattern.status() != 0) {
      VELUN_LOG("---", error) << texts.badPatternPrefix << authKeyForbiddenPattern();
      throw ValidationException(notPermitted);
    }
    forbidden = boost::regex_search(key, pattern);
  } catch (const boost::regex_error& e) {
    // boost::regex_error derives from std::runtime_error, so its handler must stand first or the
    // general one would take it.
    logAndThrow(texts.loggedRegexError + std::string(MASK) + " : " + e.what(),
                texts.thrownRegexError + std::string(MASK) + " : " + e.what());
  } catch (const std::runtime_error& e) {
    logAndThrow(texts.loggedRuntimeError + std::string(MASK) + " : " + e.what(),
                texts.thrownRuntimeError + std::string(MASK) + " : " + e.what());
  }
  // The set is negated, so a single match means a character outside the permitted ones. This
  // refusal is thrown without a log line.
  if (forbidden) throw ValidationException(notPermitted);
}

}  // namespace

const std::string& authKeyForbiddenPattern() {
  static const std::string pattern = std::string("[^A-Za-z0-9~!@$%\\^*\\(\\)_+=") + '`' + "\\-]";
  return pattern;
}

AuthKeyValidator::AuthKeyValidator(std::string encryptionKey, std::string olderKey, std::string olderIv)
    : encryptionKey_(std::move(encryptionKey)), olderKey_(std::move(olderKey)), olderIv_(std::move(olderIv)) {}

// Tries the current encrypted form, then the older one; a value that neither accepts is returned
// unchanged and judged as a plain key. The length limits therefore apply to the decrypted key, not
// to its stored text.
std::string AuthKeyValidator::plainKey() const {
  const AES256CipherAuth stored(value_, encryptionKey_, true);
  if (stored.isValid()) return stored.getPlainText();
  if (AES256CanDecrypt(value_, olderKey_, olderIv_)) return AES256DecryptCipher(value_, olderKey_, olderIv_);
  return value_;
}

void AuthKeyValidator::validate() { checkKey(plainKey(), minimumLength_, maximumLength_, AUTH_KEY_TEXTS); }

void VDQAuthKeyValidator::validate() { checkKey(value_, 8, 4096, VDQ_KEY_TEXTS); }

}  // namespace Velun
