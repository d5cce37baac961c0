/*
 * Fills the text that a derived class's validate later reads; numbers are kept as decimal text.
 */
#include "platform/common/validatable.h"

#include <utility>

namespace Velun {

Validatable::Validatable(std::string value) : value_(std::move(value)) {}

void Validatable::setValue(std::int32_t value) { value_ = std::to_string(value); }

void Validatable::setValue(const std::string& value) { value_ = value; }

}  // namespace Velun
