// Older file-event objectives become file and registry access policies after every load, and
// the policy pages' duplicate check.
#include <algorithm>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>

#include "constants/settings_names.h"
#include "settings/agent/windows_agent_configuration.h"

namespace Velun {

namespace {

// One objective as the conversion leaves it: either still an objective or an access policy.
struct Converted {
  std::string objective;
  bool converted = false;
  bool registry = false;
  AccessPolicy policy;
};

std::vector<std::string> splitFields(const std::string& value) {
  std::vector<std::string> fields;
  boost::algorithm::split(fields, value, [](char c) { return c == '\t'; });
  return fields;
}

}  // namespace

bool WindowsAgentConfiguration::matchesPolicyObject(const Lock& lock, const std::string& section,
                                                    const std::string& name, std::uint32_t position) const {
  if (!hasSection(lock, section)) return false;
  for (const auto& key : getKeysWithPrefix(lock, section, section)) {
    const std::uint32_t index = accessPolicyIndex(key, section);
    if (index == 0 || index == position) continue;
    const auto fields = splitFields(getString(lock, section, key));
    if (fields.size() == 13 && boost::algorithm::iequals(fields[1], name)) return true;
  }
  return false;
}

bool WindowsAgentConfiguration::matchObjectiveEntry(const std::string& section, const std::string& name,
                                                    int position) const {
  Lock lock = lockStore();
  return matchesPolicyObject(lock, section, name, position < 0 ? 0 : static_cast<std::uint32_t>(position));
}

int WindowsAgentConfiguration::deriveAccessPolicies(const Lock& lock) {
  // Objectives a policy source supplies are that source's: only the local key's own are turned
  // into policies, which the next save writes back in their place.
  if (!hasSection(lock, SECTION_OBJECTIVE) || isSectionReadOnly(lock, SECTION_OBJECTIVE)) return 0;
  auto writable = [&](const std::string& section) {
    return !hasSection(lock, section) || !isSectionReadOnly(lock, section);
  };
  const bool famWritable = writable(SECTION_FAM);
  const bool ramWritable = writable(SECTION_RAM);
  const std::string priority = std::to_string(getOptionalDWORD(lock, SECTION_NETWORK, KEY_SYSLOG_PRIORITY).value_or(8));

  std::vector<Converted> objectives;
  bool anyConverted = false;
  for (const auto& [key, value] : getIndexedValues(lock, SECTION_OBJECTIVE, KEY_OBJECTIVE)) {
    Converted entry;
    entry.objective = value;
    if (objectiveToAccessPolicy(value, priority, entry.policy, entry.registry)) {
      entry.converted = entry.registry ? ramWritable : famWritable;
    }
    anyConverted = anyConverted || entry.converted;
    objectives.push_back(std::move(entry));
  }
  if (!anyConverted) return 0;

  unsetSection(lock, SECTION_OBJECTIVE);
  unsigned next = 1;
  for (const auto& entry : objectives) {
    if (!entry.converted) setString(lock, SECTION_OBJECTIVE, KEY_OBJECTIVE + std::to_string(next++), entry.objective);
  }
  for (const auto& section : {SECTION_FAM, SECTION_RAM}) {
    // New policies follow the largest index in use, so no gap or earlier number is overwritten.
    std::uint32_t index = 0;
    if (hasSection(lock, section)) {
      for (const auto& key : getKeysWithPrefix(lock, section, section)) index = std::max(index, accessPolicyIndex(key, section));
    }
    const bool registry = section == SECTION_RAM;
    for (const auto& entry : objectives) {
      if (!entry.converted || entry.registry != registry) continue;
      // An objective the local key still holds after an earlier conversion (no save since) finds
      // its policy already there.
      if (matchesPolicyObject(lock, section, entry.policy.objectValue, 0)) continue;
      setString(lock, section, section + std::to_string(++index), objectiveToString(entry.policy));
    }
  }
  return 0;
}

}  // namespace Velun
