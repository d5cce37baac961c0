// The text of one file or registry access policy value (FAM<n>, RAM<n>): thirteen fields
// separated by TAB, as the audit objective code parses them back.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "settings/agent/criticality_set.h"

namespace Velun {

// A policy made from the settings: the fields its value text holds, in the policy objects' names.
struct AccessPolicy {
  AccessPolicy() { criticality.clear(); }

  std::string objectType;
  std::string objectValue;
  std::string eventType;
  std::string scope;
  std::vector<std::pair<std::string, std::int32_t>> permissions;
  std::string eventIdSearchType = "Include";
  std::vector<std::string> eventIdList{"*"};
  std::string generalSearchType;
  std::string generalSearchValue;
  std::string generalSearchRegex;
  std::string userSearchType;
  std::vector<std::string> userList;
  CriticalitySet criticality;
};

namespace detail {

template <typename Items, typename Text>
std::string joinItems(const Items& items, Text text) {
  std::string joined;
  bool first = true;
  for (const auto& item : items) {
    if (!first) joined += ',';
    joined += text(item);
    first = false;
  }
  return joined;
}

}  // namespace detail

// Type, object, event type, scope, permissions (name=number joined by ","), event ID search type,
// event ID list, general search type, value and regex flag, user search type, user list and the
// ten criticality texts, joined by TAB. Any policy object with these fields will do.
template <typename Policy>
std::string accessPolicyText(const Policy& policy) {
  const auto same = [](const std::string& item) { return item; };
  const std::string fields[] = {
      policy.objectType,
      policy.objectValue,
      policy.eventType,
      policy.scope,
      detail::joinItems(policy.permissions,
                        [](const auto& permission) { return permission.first + "=" + std::to_string(permission.second); }),
      policy.eventIdSearchType,
      detail::joinItems(policy.eventIdList, same),
      policy.generalSearchType,
      policy.generalSearchValue,
      policy.generalSearchRegex,
      policy.userSearchType,
      detail::joinItems(policy.userList, same),
      policy.criticality.toString(),
  };
  std::string text = fields[0];
  for (std::size_t i = 1; i < std::size(fields); ++i) text += '\t' + fields[i];
  return text;
}

// The policy an older file-event objective stands for, when it has that shape: category
// "File_Events" and a search term "*<path>*" whose path holds a backslash after its second
// character. registry tells a registry key from a file or folder. syslogPriority is the configured
// priority the criticality list is completed with.
bool objectiveToAccessPolicy(const std::string& objective, const std::string& syslogPriority, AccessPolicy& policy,
                             bool& registry);

// The index of a value name prefix<n>, 0 when the name is not of that form.
std::uint32_t accessPolicyIndex(const std::string& name, const std::string& prefix);

}  // namespace Velun
