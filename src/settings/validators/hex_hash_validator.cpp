#include "settings/validators/hex_hash_validator.h"

namespace Velun {

// The agent key is checked with this validator, and its messages reach the log: they never hold
// the value.
void HexHashValidator::validate() {
  if (value_.size() != 2 * hashLength_)
    throw ValidationException("HexHashValidator::validate: Invalid hash length: ****");
  if (value_.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    throw ValidationException("HexHashValidator::validate: non hex characters are not permitted: ****");
}

}  // namespace Velun
