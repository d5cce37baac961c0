/*
 * Answers two questions about setting names: whether a value is a number, and how a name found in
 * any letter case is spelled in the schema. Registration fills an exact set of numeric keys,
 * lookups by folded name and a list of numbered families. Both queries try the single keys first
 * and walk the families only when that fails. Nothing here locks, so registration must end before
 * threads share the table.
 */
#include "settings/store/schema_key_table.h"

#include <algorithm>
#include <string_view>

namespace Velun {

std::string foldedName(const std::string& name) {
  std::string text = name;
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void SchemaKeyTable::add(const std::string& section, const std::string& key, bool numeric) {
  // An existing entry stays as it is, so of two registrations that differ only in case the first
  // spelling wins.
  sections_.emplace(foldedName(section), section);
  keys_.emplace(std::make_pair(foldedName(section), foldedName(key)), key);
  // Stored unfolded: isNumeric matches the registered spelling only, so a name in another case has
  // to go through spelling() first.
  if (numeric) numeric_.emplace(section, key);
}

void SchemaKeyTable::addFamily(const std::string& section, const std::string& prefix, const std::string& suffix,
                               bool numeric) {
  sections_.emplace(foldedName(section), section);
  families_.push_back(Family{section, prefix, suffix, numeric});
}

bool SchemaKeyTable::inFamily(const Family& family, const std::string& key, bool ignoreCase) {
  const std::size_t fixed = family.prefix.size() + family.suffix.size();
  // At least one digit must remain, and prefix and suffix cannot overlap. With "Srv" and "Port",
  // "Srv12Port" has 9 characters against 7 fixed ones, which leaves "12".
  if (key.size() <= fixed) return false;
  const std::string_view name(key);
  const auto same = [ignoreCase](std::string_view a, const std::string& b) {
    return ignoreCase ? foldedName(std::string(a)) == foldedName(b) : a == b;
  };
  if (!same(name.substr(0, family.prefix.size()), family.prefix)) return false;
  if (!same(name.substr(key.size() - family.suffix.size()), family.suffix)) return false;
  const auto digits = name.substr(family.prefix.size(), key.size() - fixed);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool SchemaKeyTable::isNumeric(const std::string& section, const std::string& key) const {
  if (numeric_.count({section, key}) != 0) return true;
  return std::any_of(families_.begin(), families_.end(), [&](const Family& family) {
    return family.numeric && family.section == section && inFamily(family, key, false);
  });
}

std::string SchemaKeyTable::spelling(const std::string& section, const std::string& key) const {
  const std::string foldedSection = foldedName(section);
  if (key.empty()) {
    const auto found = sections_.find(foldedSection);
    return found == sections_.end() ? std::string() : found->second;
  }
  if (const auto found = keys_.find({foldedSection, foldedName(key)}); found != keys_.end()) return found->second;
  for (const Family& family : families_) {
    if (foldedName(family.section) != foldedSection || !inFamily(family, key, true)) continue;
    // Only the fixed parts are respelled; the digits stay as given, so "srv07port" becomes
    // "Srv07Port".
    return family.prefix + key.substr(family.prefix.size(), key.size() - family.prefix.size() - family.suffix.size()) +
           family.suffix;
  }
  return {};
}

}  // namespace Velun
