/*
 * Resolves log types between name and code by searching MAP_LOG_TYPES from its start.
 */
#include "constants/logaudit_names.h"

#include <algorithm>

namespace Velun {

LogTypeLookup logTypeCode(std::string_view name) {
  const auto found =
      std::find_if(MAP_LOG_TYPES.begin(), MAP_LOG_TYPES.end(), [name](const LogType& type) { return type.name == name; });
  // "CustomLog" is itself in the table, so it gives code 12 with an empty custom name.
  if (found == MAP_LOG_TYPES.end()) return {LOG_TYPE_CODE_CUSTOM, std::string(name)};
  return {found->code, {}};
}

std::string logTypeName(std::int32_t code, std::string_view customName) {
  // Tested first because the table's entry for 12 would give "CustomLog".
  if (code == LOG_TYPE_CODE_CUSTOM) return std::string(customName);
  const auto found =
      std::find_if(MAP_LOG_TYPES.begin(), MAP_LOG_TYPES.end(), [code](const LogType& type) { return type.code == code; });
  return found == MAP_LOG_TYPES.end() ? "None" : std::string(found->name);
}

}  // namespace Velun
