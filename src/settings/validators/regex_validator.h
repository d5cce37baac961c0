// A value that must itself be a regular expression (Perl syntax).
#pragma once

#include "platform/common/validatable.h"

namespace Velun {

class RegexValidator : public Validatable {
 public:
  // Refuses an expression that does not compile, suggesting what the value would mean as a
  // wildcard pattern.
  void validate() override;
};

}  // namespace Velun
