/*
 * Supplies the log type's name and description from shared constants, and the tag and size limit
 * that Watch hands its XML matchers.
 */
#include "logaudit/ncr.h"

#include "constants/logaudit_names.h"

namespace LogAudit::NCR {

std::string getName() { return Velun::logTypeName(Velun::LOG_TYPE_CODE_NCR, {}); }

std::string getDescription() {
  for (const auto& type : Velun::MAP_LOG_TYPES) {
    if (type.code == Velun::LOG_TYPE_CODE_NCR) return std::string(type.description);
  }
  return {};
}

std::string getTagName() { return Velun::TEXT_NCR_RECORD_ELEMENT; }

std::uint32_t getMaxMessageSize() { return 1048576; }

}  // namespace LogAudit::NCR
