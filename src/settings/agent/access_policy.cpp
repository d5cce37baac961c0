#include "settings/agent/access_policy.h"

#include <boost/algorithm/string/split.hpp>

#include "constants/eventlog_names.h"
#include "settings/validators/number_validator.h"
#include "settings/validators/path_validator.h"

namespace Velun {

namespace {

constexpr const char* FILE_EVENTS = "File_Events";
constexpr std::size_t OBJECTIVE_FIELDS = 12;
constexpr std::uint32_t SUCCESS_EVENTS = 16;
constexpr std::uint32_t FAILURE_EVENTS = 8;

bool isExistingDirectory(const std::string& path) {
  PathValidator validator(path, PathValidator::DIRECTORY, PathValidator::EMPTY_IS_ERROR, true);
  try {
    validator.validate();
    return true;
  } catch (const ValidationException&) {
    return false;
  }
}

std::string eventTypeOf(const std::string& field) {
  const std::uint32_t type = parseUnsigned32(field).value_or(0);
  const bool success = (type & SUCCESS_EVENTS) != 0;
  const bool failure = (type & FAILURE_EVENTS) != 0;
  if (success && !failure) return "Success";
  if (failure && !success) return "Fail";
  return "Both";
}

}  // namespace

bool objectiveToAccessPolicy(const std::string& objective, const std::string& syslogPriority, AccessPolicy& policy,
                             bool& registry) {
  std::vector<std::string> fields;
  boost::algorithm::split(fields, objective, [](char c) { return c == '\t'; });
  if (fields.size() < OBJECTIVE_FIELDS || fields[3] != FILE_EVENTS) return false;
  const std::string& term = fields[4];
  if (term.size() < 3 || term.front() != '*' || term.back() != '*') return false;
  const std::string path = term.substr(1, term.size() - 2);
  const auto slash = path.find('\\');
  if (slash == std::string::npos || slash == 1) return false;

  policy = AccessPolicy();
  registry = !registryRootName(path.substr(0, slash)).empty();
  if (registry) {
    policy.objectType = "Registry";
    policy.scope = "RAM_CONTAINER_INHERIT_ACE";
    policy.permissions = {{"RAM_GENERIC_ALL", 1}};
  } else if (isExistingDirectory(path)) {
    policy.objectType = "Folder";
    policy.scope = "FAM_CONTAINER_INHERIT_ACE|FAM_OBJECT_INHERIT_ACE";
    policy.permissions = {{"FAM_GENERIC_ALL", 1}};
  } else {
    policy.objectType = "File";
    policy.scope = "FAM_NO_PROPAGATE_INHERIT_ACE";
    policy.permissions = {{"FAM_GENERIC_ALL", 1}};
  }
  policy.objectValue = path;
  // A single older criticality keeps what it implies on every scale (the set derives the rest).
  policy.criticality.parse(fields[0], syslogPriority);
  policy.eventType = eventTypeOf(fields[1]);
  policy.generalSearchValue = "*";
  policy.generalSearchType = "Include";
  policy.userSearchType = fields[5] == "0" ? "Include" : "Exclude";
  boost::algorithm::split(policy.userList, fields[6], [](char c) { return c == ','; });
  policy.generalSearchRegex = fields[11];
  return true;
}

std::uint32_t accessPolicyIndex(const std::string& name, const std::string& prefix) {
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return 0;
  const std::string digits = name.substr(prefix.size());
  if (digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return parseUnsigned32(digits).value_or(0);
}

}  // namespace Velun
