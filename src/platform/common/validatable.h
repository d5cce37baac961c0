// The root of every check of one text value: validators, form controls and forms. A validator is
// made for one check: given its value, asked once with validate, and dropped.
#pragma once

#include <cstdint>
#include <string>

#include "platform/common/validation_exception.h"

namespace Velun {

class Validatable {
 public:
  Validatable() = default;
  explicit Validatable(std::string value);
  Validatable(const Validatable&) = default;
  Validatable& operator=(const Validatable&) = default;
  virtual ~Validatable() = default;

  // Stores the decimal text of the number as the value.
  virtual void setValue(std::int32_t value);
  virtual void setValue(const std::string& value);

  // Returns when the value is valid; throws ValidationException with the message otherwise.
  virtual void validate() = 0;

  const std::string& getValue() const { return value_; }

 protected:
  std::string value_;
};

}  // namespace Velun
