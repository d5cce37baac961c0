// The stored form of the web console's password: a salted, iterated PBKDF2 hash with its
// parameters, kept in the settings as one hexadecimal text.
#pragma once

#include <cstdint>
#include <string>

namespace Velun {

class PasswordAuth {
 public:
  // Indexes of the hashing schemes.
  enum Algorithm : std::int32_t { PBKDF2_SHA3_512 = 0, PBKDF2_SHA3_256 = 1 };
  static constexpr std::int32_t NEW_RECORD_ITERATIONS = 100500;

  // An empty record: no password set.
  PasswordAuth();
  // A new record of the password, with a fresh random salt; throws std::runtime_error when no
  // salt can be drawn.
  explicit PasswordAuth(const std::string& password);

  void create(const std::string& password);
  // Replaces the record by a new one of the password; false, with the record unchanged, when the
  // random generator or the hashing fails.
  bool change(const std::string& password);
  void clear();

  std::int32_t getAlgorithm() const { return algorithm_; }
  bool isSet() const { return set_; }

  // The text form: algorithm digit, salt, hash, iteration count in hexadecimal; empty when no
  // password is set.
  std::string toString() const;

  // Whether the candidate is the stored password; false while none is set.
  bool verify(const std::string& candidate) const;

  // Loads a text form. A text that is not a well-formed record is logged (never the text itself:
  // it is a secret) and leaves the record unset; no exception leaves.
  void SetFromString(const std::string& text);

  static bool isValidSerializedString(const std::string& text);

 private:
  std::string hash_;
  std::string salt_;
  std::int32_t algorithm_ = PBKDF2_SHA3_512;
  std::int32_t iterations_ = 0;
  bool set_ = false;
};

}  // namespace Velun
