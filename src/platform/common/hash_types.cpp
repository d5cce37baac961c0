/*
 * Looks digest codes and names up in both directions by scanning one shared table; a code must
 * equal an entry whole, so the combined flags 3 give nullopt.
 */
#include "platform/common/hash_types.h"

namespace Velun {

std::optional<std::uint32_t> HashTypeTable::code(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (entry.name == name) return entry.code;
  }
  return std::nullopt;
}

std::optional<std::string_view> HashTypeTable::name(std::uint32_t code) const {
  for (const auto& entry : entries_) {
    if (entry.code == code) return entry.name;
  }
  return std::nullopt;
}

const HashTypeTable& hashTypeNames() {
  static const HashTypeTable table({{{hashTypeSha256, "SHA256"}, {hashTypeSha512, "SHA512"}}});
  return table;
}

}  // namespace Velun
