// Unsigned 32-bit decimal numbers, optionally within bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/common/validatable.h"

namespace Velun {

// Decimal digits with an optional leading "+" or "-" ("-" negates modulo 2^32); nothing when the
// text is empty, holds any other character or exceeds 4294967295.
std::optional<std::uint32_t> parseUnsigned32(const std::string& text);

class NumberValidatorBase : public Validatable {
 public:
  void validate() override;

  bool isBounded() const { return bounded_; }
  std::uint32_t getMinimum() const { return minimum_; }
  std::uint32_t getMaximum() const { return maximum_; }

 protected:
  NumberValidatorBase(bool bounded, std::uint32_t minimum, std::uint32_t maximum)
      : bounded_(bounded), minimum_(minimum), maximum_(maximum) {}

 private:
  bool bounded_;
  std::uint32_t minimum_;
  std::uint32_t maximum_;
};

// NumberValidator<0, 1, 1> is the on/off check; NumberValidator<> with (minimum, maximum) serves
// every other range, and without arguments accepts any number.
template <std::uint32_t MIN = 0, std::uint32_t MAX = 0, std::uint8_t BOUNDED = 0>
class NumberValidator : public NumberValidatorBase {
 public:
  NumberValidator() : NumberValidatorBase(BOUNDED != 0, MIN, MAX) {}
  NumberValidator(std::uint32_t minimum, std::uint32_t maximum) : NumberValidatorBase(true, minimum, maximum) {}
};

using OnOffValidator = NumberValidator<0, 1, 1>;

}  // namespace Velun
