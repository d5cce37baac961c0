// A GUID or UUID in its canonical text form, with or without braces.
#pragma once

#include "platform/common/validatable.h"

namespace Velun {

class GUIDValidator : public Validatable {
 public:
  void validate() override;
};

}  // namespace Velun
