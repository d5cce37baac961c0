/*
 * Accepts the value only if it equals a listed token; an empty list therefore refuses every value,
 * even an empty one.
 */
#include "settings/validators/tokens_validator.h"

#include <algorithm>
#include <utility>

namespace Velun {

TokensValidator::TokensValidator(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}

void TokensValidator::validate() {
  if (std::find(tokens_.begin(), tokens_.end(), value_) == tokens_.end())
    throw ValidationException("Invalid token:'" + value_ + "' ");
}

}  // namespace Velun
