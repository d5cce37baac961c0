// The stored form of the console password record.
#pragma once

#include <cstdint>

#include "platform/common/validatable.h"

namespace Velun {

class PasswordAuthStringValidator : public Validatable {
 public:
  void validate() override;

 private:
  std::int32_t expectedAlgorithm_ = 0;
};

}  // namespace Velun
