// The range of each output family's criticality scale.
#pragma once

#include "settings/number_validator.h"

namespace Velun {

// The agent's own scale, 0 to 4.
class VelunCriticalityValidator : public NumberValidator<> {
 public:
  VelunCriticalityValidator() : NumberValidator<>(0, 4) {}
};

// Syslog severities, 0 to 7.
class SyslogCriticalityValidator : public NumberValidator<> {
 public:
  SyslogCriticalityValidator() : NumberValidator<>(0, 7) {}
};

class CEFCriticalityValidator : public NumberValidator<> {
 public:
  CEFCriticalityValidator() : NumberValidator<>(0, 10) {}
};

class LEEFCriticalityValidator : public NumberValidator<> {
 public:
  LEEFCriticalityValidator() : NumberValidator<>(1, 10) {}
};

}  // namespace Velun
