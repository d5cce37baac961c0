// What tells the file access policy pages and forms from the registry access policy ones: their
// names, routes, actions, session keys, field names and the order in which the forms list the
// policy's scopes and permissions (the policy's own tables are unordered).
#pragma once

#include <array>
#include <string>

namespace Velun {

struct AccessPolicyKind {
  bool registry;
  const char* name;  // also the settings section and the prefix of the stored value names
  const char* route;
  const char* modifyAction;
  const char* deleteAction;
  const char* addAction;
  const char* countKey;    // session attribute of the stored policies' count
  const char* countField;  // hidden field of the form
  const char* scopeField;
  const char* formTemplate;
  const char* scriptTemplate;
  std::array<const char*, 9> permissions;
  std::array<const char*, 7> scopes;  // empty entries past the kind's own
};

const AccessPolicyKind& accessPolicyKind(bool registry);

}  // namespace Velun
