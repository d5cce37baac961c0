// Authentication keys of destinations, of the console and of the management console. A key is a
// secret: no message of these validators holds it.
#pragma once

#include <cstddef>
#include <string>

#include "platform/common/validatable.h"

namespace Velun {

// A key stored encrypted under the agent's key, in the older encrypted form, or in plain.
class AuthKeyValidator : public Validatable {
 public:
  AuthKeyValidator(std::string encryptionKey, std::string olderKey, std::string olderIv);

  void validate() override;

 private:
  std::string plainKey() const;

  std::string encryptionKey_;
  std::string olderKey_;
  std::string olderIv_;
  std::size_t minimumLength_ = 8;
  std::size_t maximumLength_ = 4096;
};

// A management-console API key, given in plain.
class VDQAuthKeyValidator : public Validatable {
 public:
  void validate() override;
};

// The characters a key must not hold: a bracket expression in POSIX basic syntax.
const std::string& authKeyForbiddenPattern();

}  // namespace Velun
