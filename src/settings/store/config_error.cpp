/*
 * Builds error records stamped with the current UTC time and maps sections to error codes.
 */
#include "settings/store/config_error.h"

#include <ctime>
#include <stdexcept>
#include <utility>

#include "constants/defaults.h"

namespace Velun {

ConfigError makeConfigError(std::uint32_t code, std::string key, std::string reason) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the caller's own structure, so concurrent calls share no buffer.
  if (now == static_cast<std::time_t>(-1) || gmtime_r(&now, &utc) == nullptr) {
    throw std::runtime_error("could not convert calendar time to UTC time");
  }
  char text[32];
  // Writes 19 characters and the terminator for a four-digit year.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return ConfigError{code, text, std::move(key), std::move(reason)};
}

std::uint32_t sectionErrorCode(const std::string& section) { return sectionNumber(section); }

}  // namespace Velun
