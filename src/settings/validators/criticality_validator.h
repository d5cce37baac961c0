// The range of each output family's criticality scale.
#pragma once

#include "settings/validators/number_validator.h"

namespace Velun {

namespace detail {

template <std::uint32_t MIN, std::uint32_t MAX>
class CriticalityRange : public NumberValidator<> {
 public:
  CriticalityRange() : NumberValidator<>(MIN, MAX) {}
};

}  // namespace detail

// The agent's own scale, 0 to 4.
class VelunCriticalityValidator : public detail::CriticalityRange<0, 4> {};
// Syslog severities, 0 to 7.
class SyslogCriticalityValidator : public detail::CriticalityRange<0, 7> {};
class CEFCriticalityValidator : public detail::CriticalityRange<0, 10> {};
class LEEFCriticalityValidator : public detail::CriticalityRange<1, 10> {};

}  // namespace Velun
