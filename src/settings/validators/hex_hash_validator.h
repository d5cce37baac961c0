// A digest or key written in hexadecimal, of a fixed length in bytes. The value may be a secret
// (the agent key), so no message holds it.
#pragma once

#include <cstdint>

#include "platform/common/validatable.h"

namespace Velun {

class HexHashValidator : public Validatable {
 public:
  explicit HexHashValidator(std::uint64_t hashLength = 32) : hashLength_(hashLength) {}

  void validate() override;

 private:
  std::uint64_t hashLength_;
};

}  // namespace Velun
