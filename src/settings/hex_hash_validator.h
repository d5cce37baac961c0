// A digest written in hexadecimal, of a fixed length in bytes.
#pragma once

#include <cstdint>

#include "settings/validatable.h"

namespace Velun {

class HexHashValidator : public Validatable {
 public:
  explicit HexHashValidator(std::uint64_t hashLength = 32) : hashLength_(hashLength) {}

  void validate() override;

 private:
  std::uint64_t hashLength_;
};

}  // namespace Velun
