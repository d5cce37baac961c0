// The trivial checks: anything, anything but empty, only empty.
#pragma once

#include "platform/common/validatable.h"

namespace Velun {

class NoValidator : public Validatable {
 public:
  void validate() override {}
};

class NonEmptyValidator : public Validatable {
 public:
  void validate() override;
};

class EmptyValidator : public Validatable {
 public:
  void validate() override;
};

}  // namespace Velun
