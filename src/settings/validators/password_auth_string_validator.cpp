#include "settings/validators/password_auth_string_validator.h"

#include "platform/common/password_auth.h"

namespace Velun {

void PasswordAuthStringValidator::validate() {
  PasswordAuth record;
  // The refusal below says what is wrong once, as a WARNING naming the key: the parse's own
  // ERROR for a text of the wrong form would only repeat it.
  if (!value_.empty() && PasswordAuth::isValidSerializedString(value_)) record.SetFromString(value_);
  // The record is a secret: the message names the failure, never the text.
  if (!record.isSet() || record.getAlgorithm() != expectedAlgorithm_)
    throw ValidationException("PasswordAuthStringValidator::validate: Invalid password auth string: ****");
}

}  // namespace Velun
