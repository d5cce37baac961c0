// The check of a schedule an operator types: "@hourly", "@midnight" or a bare cron expression.
#pragma once

#include "platform/common/validatable.h"

namespace FIM {

class ScheduleValidator : public Velun::Validatable {
 public:
  explicit ScheduleValidator(const std::string& value);
  // Throws Velun::ValidationException "Invalid CRON format (<reason>): <value>".
  void validate() override;
};

}  // namespace FIM
