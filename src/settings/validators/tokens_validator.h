// A value from a fixed list of tokens, compared exactly (case-sensitive).
#pragma once

#include <string>
#include <vector>

#include "platform/common/validatable.h"

namespace Velun {

class TokensValidator : public Validatable {
 public:
  explicit TokensValidator(std::vector<std::string> tokens);

  void validate() override;

 private:
  std::vector<std::string> tokens_;
};

}  // namespace Velun
