#include "settings/validators/password_auth_string_validator.h"

#include "platform/common/password_auth.h"

namespace Velun {

void PasswordAuthStringValidator::validate() {
  PasswordAuth record;
  if (!value_.empty()) record.SetFromString(value_);
  // The record is a secret: the message names the failure, never the text.
  if (!record.isSet() || record.getAlgorithm() != expectedAlgorithm_)
    throw ValidationException("PasswordAuthStringValidator::validate: Invalid password auth string: ****");
}

}  // namespace Velun
