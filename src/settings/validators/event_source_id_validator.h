// The event source identifier settings: its kind (0 none, 1 free text, 2 registry value) and its
// free text.
#pragma once

#include "platform/common/validatable.h"

namespace Velun {

class EventSourceIdTypeValidator : public Validatable {
 public:
  void validate() override;
};

// At most 128 characters of the identifier's character set.
class EventSourceIdTextValidator : public Validatable {
 public:
  void validate() override;
};

}  // namespace Velun
