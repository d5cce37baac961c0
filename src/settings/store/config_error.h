// One failure recorded for the management console: a code naming what failed and when.
#pragma once

#include <cstdint>
#include <string>

namespace Velun {

struct ConfigError {
  // 0: saving failed; 1 to 15: a value of that section failed its check; 16: anything else.
  std::uint32_t code = 0;
  // UTC time of the failure, "YYYY-MM-DDTHH:MM:SS".
  std::string time;
  // The value that failed, "Section.Key", and why, in an operator's words; empty when the failure
  // is no one value's (a save, an import that could not be read).
  std::string key;
  std::string reason;

  bool operator==(const ConfigError&) const = default;

  static constexpr std::uint32_t SAVE_FAILED = 0;
  static constexpr std::uint32_t OTHER = 16;
};

// An error with the code and the current UTC time; throws std::runtime_error "could not convert
// calendar time to UTC time" when the clock cannot be converted.
ConfigError makeConfigError(std::uint32_t code, std::string key = {}, std::string reason = {});

// The code of a failed value of the section: the shared section table, 16 for other sections.
std::uint32_t sectionErrorCode(const std::string& section);

}  // namespace Velun
