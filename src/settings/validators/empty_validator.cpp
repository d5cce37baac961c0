/*
 * Accepts or refuses a value by its emptiness alone; spaces count as content.
 */
#include "settings/validators/empty_validator.h"

namespace Velun {

void NonEmptyValidator::validate() {
  if (value_.empty()) throw ValidationException("Cannot Be Empty.");
}

void EmptyValidator::validate() {
  if (!value_.empty()) throw ValidationException("Must Be Empty.");
}

}  // namespace Velun
