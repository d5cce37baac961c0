// File and registry access policies in the settings: one value of thirteen tab-separated fields
// per policy (section "FAM" or "RAM", value "FAM<n>" or "RAM<n>").
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "constants/eventlog_names.h"
#include "constants/settings_names.h"
#include "eventlog/objectives/access_policy_objects.h"
#include "eventlog/objectives/audit_entries.h"
#include "eventlog/objectives/core.h"
#include "eventlog/objectives/objective_pattern.h"
#include "eventlog/objectives/objective_record.h"
#include "base/logging.h"
#include "settings/validators/regex_validator.h"
#include "settings/agent/windows_agent_configuration.h"

namespace {

// ParseFRAMPolicy checks this count before it indexes fields 0 to 12, so adding a field means
// changing the count, the parser and StoredPolicyFields together.
constexpr std::size_t kPolicyFields = 13;

bool isOneOf(const std::string& text, const std::vector<std::string>& words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// Tokens up to each ","; a trailing "," ends the list and an empty text gives no tokens.
std::vector<std::string> policyCommaTokens(const std::string& text) {
  std::vector<std::string> tokens;
  std::size_t begin = 0;
  while (true) {
    const std::size_t comma = text.find(',', begin);
    if (comma == std::string::npos) {
      // An empty token between two commas is kept: "4656,,4663," gives "4656", "" and "4663".
      if (begin < text.size()) tokens.push_back(text.substr(begin));
      return tokens;
    }
    tokens.push_back(text.substr(begin, comma - begin));
    begin = comma + 1;
  }
}

// Reads a list such as "FAM_DELETE=1,FAM_WRITE_DAC=0" into a map of name to 1 or 0. An empty
// field, an empty token, a name outside the table or another flag text fails the whole field,
// though entries before the bad token are already in the map.
bool parsePolicyPermissions(const std::string& field, const Velun::FRAM_TABLE& table,
                            std::unordered_map<std::string, std::int32_t>& permissions) {
  if (field.find('=') == std::string::npos) return false;
  for (const std::string& token : policyCommaTokens(field)) {
    const std::size_t equals = token.find('=');
    if (equals == std::string::npos) return false;
    const std::string name = token.substr(0, equals);
    const std::string flag = token.substr(equals + 1);
    if (table.find(name) == table.end() || (flag != "0" && flag != "1")) return false;
    // emplace does not overwrite: the first of two equal names wins, and the map must be empty at
    // the start for stored flags to take effect.
    permissions.emplace(name, flag == "1" ? 1 : 0);
  }
  return true;
}

// The policy's fields as they are stored, tabs replaced: a tab inside a field would shift every
// field after it.
struct StoredPolicyFields {
  // The members stand in the order in which ParseFRAMPolicy reads the fields back.
  std::string objectType, objectValue, eventType, scope;
  std::vector<std::pair<std::string, std::int32_t>> permissions;
  std::string eventIdSearchType;
  std::vector<std::string> eventIdList;
  std::string generalSearchType, generalSearchValue, generalSearchRegex, userSearchType;
  std::vector<std::string> userList;
  Velun::CriticalitySet criticality;
};

std::string storedPolicyText(std::string text) {
  std::replace(text.begin(), text.end(), '\t', ' ');
  return text;
}

// eventIdSearchValue and userSearchValue are not copied: the parser sets them again from the text
// of the two lists. An edit therefore has to reach eventIdList and userList to be saved.
StoredPolicyFields storedPolicyFields(const Velun::FAM_RAM_POLICY& policy) {
  StoredPolicyFields fields;
  fields.objectType = storedPolicyText(policy.objectType);
  fields.objectValue = storedPolicyText(policy.objectValue);
  fields.eventType = storedPolicyText(policy.eventType);
  fields.scope = storedPolicyText(policy.scope);
  for (const auto& [name, value] : policy.permissions) fields.permissions.emplace_back(storedPolicyText(name), value);
  // The source map has no fixed order; sorting by name makes equal policies give the same sequence
  // of permissions.
  std::sort(fields.permissions.begin(), fields.permissions.end());
  fields.eventIdSearchType = storedPolicyText(policy.eventIdSearchType);
  for (const auto& id : policy.eventIdList) fields.eventIdList.push_back(storedPolicyText(id));
  fields.generalSearchType = storedPolicyText(policy.generalSearchType);
  fields.generalSearchValue = storedPolicyText(policy.generalSearchValue);
  fields.generalSearchRegex = storedPolicyText(policy.generalSearchRegex);
  fields.userSearchType = storedPolicyText(policy.userSearchType);
  for (const auto& user : policy.userList) fields.userList.push_back(storedPolicyText(user));
  for (std::size_t i = 0; i < Velun::CriticalitySet::SIZE; ++i) fields.criticality[i] = storedPolicyText(policy.criticality[i]);
  return fields;
}

}  // namespace

// Gives true or indeterminate, not false, which readAccessPolicy keeps for a missing value. The
// fields are stored as they pass, so after a refusal the policy holds those before the bad one. It
// expects a policy that was just reset.
boost::logic::tribool Core::ParseFRAMPolicy(const std::string& value, Velun::FAM_RAM_POLICY& policy,
                                            std::string& error) {
  using namespace Velun;
  std::vector<std::string> fields = splitStoredFields(value);
  // This refusal sets no error text, so a caller has to test the result and not the text.
  if (fields.size() != kPolicyFields) return boost::logic::indeterminate;
  const std::string prefix = fields[0] == "Registry" ? "RAM: " : "FAM: ";
  const auto refuse = [&](const std::string& text) {
    error = prefix + text;
    return boost::logic::tribool(boost::logic::indeterminate);
  };

  if (!isOneOf(fields[0], TEXT_POLICY_OBJECT_TYPES)) return refuse("Invalid policy type : " + fields[0]);
  // Must come before SetObject and SetScope: FAM_POLICY reads objectType to choose between a file
  // and a folder check, and to fix the scope of a file.
  policy.objectType = fields[0];
  policy.SetObject(fields[1], error);
  // SetObject returns nothing, so its error text is the only sign of refusal; it already carries
  // its own prefix and does not go through refuse.
  if (!error.empty()) return boost::logic::indeterminate;
  if (!isOneOf(fields[2], TEXT_POLICY_EVENT_TYPES)) return refuse("Invalid event type : " + fields[2]);
  policy.eventType = fields[2];
  policy.SetScope(fields[3], error);
  if (!error.empty()) return boost::logic::indeterminate;
  if (!parsePolicyPermissions(fields[4], policy.GetPermissionTable(), policy.permissions))
    return refuse("Invalid policy permission value : " + fields[4]);
  if (!isOneOf(fields[5], TEXT_POLICY_SEARCH_TYPES)) return refuse("Invalid event ID search type : " + fields[5]);
  policy.eventIdSearchType = fields[5];
  if (fields[6] == "*") {
    policy.eventIdList = {"*"};
  } else {
    std::vector<std::string> ids = policyCommaTokens(fields[6]);
    for (const std::string& id : ids) {
      // A token needs at least one digit, so "4656-4663" passes as one token while "abc" or an
      // empty token between commas refuses the policy. An empty field has no tokens and leaves an
      // empty list.
      if (id.find_first_of("0123456789") == std::string::npos)
        return refuse("Invalid event ID search value : " + fields[6]);
    }
    policy.eventIdList = std::move(ids);
  }
  policy.eventIdSearchValue = fields[6];
  if (!isOneOf(fields[7], TEXT_POLICY_SEARCH_TYPES)) return refuse("Invalid general search type : " + fields[7]);
  policy.generalSearchType = fields[7];
  policy.generalSearchValue = fields[8];
  if (fields[9] != "0" && fields[9] != "1") return refuse("Invalid general search regex flag : " + fields[9]);
  policy.generalSearchRegex = fields[9];
  // The pattern is built only for flag "1". With "0" the member keeps what it held, so
  // generalSearchRegex tells whether the pattern belongs to this policy.
  if (fields[9] == "1") {
    RegexValidator validator;
    validator.setValue(policy.generalSearchValue);
    try {
      validator.validate();
    } catch (const ValidationException& e) {
      return refuse(std::string("Invalid general search regex : ") + e.what());
    }
    std::string compileError;
    policy.generalSearchPattern = ObjectiveRegex::compile(policy.generalSearchValue, compileError);
    if (!policy.generalSearchPattern) return refuse("Cannot create regex object : " + compileError);
  }
  if (!isOneOf(fields[10], TEXT_POLICY_SEARCH_TYPES)) return refuse("Invalid user search type : " + fields[10]);
  policy.userSearchType = fields[10];
  if (fields[11] == "*") {
    // Appends, because Reset leaves this list empty; eventIdList is assigned instead, because
    // Reset leaves "*" in it.
    policy.userList.push_back("*");
  } else {
    // Empty names between commas stay: they are what the operator typed.
    std::size_t from = 0;
    // For "a,,b," the loop stores "a", "" and "b": after the last comma, from equals the size and
    // the loop ends.
    while (from < fields[11].size()) {
      const std::size_t comma = fields[11].find(',', from);
      if (comma == std::string::npos) {
        policy.userList.push_back(fields[11].substr(from));
        break;
      }
      policy.userList.push_back(fields[11].substr(from, comma - from));
      from = comma + 1;
    }
  }
  policy.userSearchValue = fields[11];
  // Five commas mean six values. With fewer, the criticality stays as Reset left it and the policy
  // still counts as read.
  if (std::count(fields[12].begin(), fields[12].end(), ',') >= 5) policy.criticality.parse(fields[12], "8");
  return true;
}

// Three outcomes: false when there is no such value or no settings, indeterminate when the value
// is there but cannot be used, true when it was read. The value name repeats the section, so index
// 3 of section "FAM" is "FAM3".
boost::logic::tribool Core::readAccessPolicy(const std::string& section, int index, Velun::FAM_RAM_POLICY& policy,
                                             std::string& error) {
  policy.Reset();
  error.clear();
  const std::optional<std::string> value =
      settings_ == nullptr ? std::nullopt : settings_->getOptionalString(section, section + std::to_string(index));
  if (!value) {
    error = section + ": policy not found " + section + std::to_string(index);
    return false;
  }
  return ParseFRAMPolicy(*value, policy, error);
}

// The policy has to be a FAM_POLICY although the type allows either: its own virtual tables decide
// which names are accepted, and a RAM_POLICY knows no FAM_ name.
boost::logic::tribool Core::ReadFAMPolicy(int index, Velun::FAM_RAM_POLICY& policy, std::string& error) {
  return readAccessPolicy(Velun::SECTION_FAM, index, policy, error);
}

boost::logic::tribool Core::ReadRAMPolicy(int index, Velun::FAM_RAM_POLICY& policy, std::string& error) {
  return readAccessPolicy(Velun::SECTION_RAM, index, policy, error);
}

void Core::saveAccessPolicy(const std::string& section, int index, Velun::FAM_RAM_POLICY& policy, bool removeOld) {
  // An edit on the same object replaces the entry: the loader adds the new one beside whatever
  // the object holds, so the old one would stay on for good.
  if (removeOld) removeStoredPolicyEntries(index, section == Velun::SECTION_RAM, policy.objectValue, &policy);
  // Must follow the removal, which reads the old policy from this same settings value. A failed
  // removal is logged there and does not stop the save.
  WriteFRAMPolicy(section, index, policy);
}

void Core::SaveFAMPolicy(int index, Velun::FAM_RAM_POLICY& policy, bool removeOld) {
  saveAccessPolicy(Velun::SECTION_FAM, index, policy, removeOld);
}

void Core::SaveRAMPolicy(int index, Velun::FAM_RAM_POLICY& policy, bool removeOld) {
  saveAccessPolicy(Velun::SECTION_RAM, index, policy, removeOld);
}

void Core::WriteFRAMPolicy(const std::string& section, int index, const Velun::FAM_RAM_POLICY& policy) {
  if (settings_ == nullptr) return;
  settings_->setString(section, section + std::to_string(index),
                       Velun::WindowsAgentConfiguration::objectiveToString(storedPolicyFields(policy)));
  settings_->saveChanges();
}

bool Core::SetPolicyValue(const std::string& section, const std::string& object, int index) {
  return settings_ != nullptr && settings_->matchObjectiveEntry(section, object, index);
}

// Without a replacement, an unchanged path leaves the audit entries alone; an empty or different
// path takes them off.
bool Core::RemoveFRAMPolicy(int index, const std::string& newPath, bool registry) {
  return removeStoredPolicyEntries(index, registry, newPath, nullptr);
}

// Reads the policy still stored under the index and takes its audit entry off the object. The
// result is true also when there was nothing to do.
bool Core::removeStoredPolicyEntries(int index, bool registry, const std::string& newPath,
                                     const Velun::FAM_RAM_POLICY* replacement) {
  using namespace Velun;
  // With file auditing missing from the settings or set to 0, no object is touched and the call
  // counts as success.
  if (settings_ == nullptr || settings_->getOptionalDWORD(SECTION_CONFIG, KEY_FILE_AUDIT).value_or(0) == 0) return true;
  // A separate object takes the stored policy, so the caller's edited one is not reset by the
  // read.
  std::unique_ptr<FAM_RAM_POLICY> stored;
  if (registry) {
    stored = std::make_unique<RAM_POLICY>();
  } else {
    stored = std::make_unique<FAM_POLICY>();
  }
  std::string error;
  const boost::logic::tribool read = registry ? ReadRAMPolicy(index, *stored, error) : ReadFAMPolicy(index, *stored, error);
  // Only a missing policy enters here: negating indeterminate gives indeterminate, which a
  // condition takes as false. A stored value that was refused goes on with the fields read before
  // the refusal.
  if (!read) {
    const char* kind = registry ? "RAM" : "FAM";
    VELUN_LOG("Main", error) << kind << ": cannot find existing " << kind << " policy : " << index
                             << " during update: " << error;
    return false;
  }
  // The comparison is exact, so a path that differs only in case counts as a different object.
  if (newPath.empty() || newPath != stored->objectValue) {
    if (!RemoveEveryoneAceToFileSacl(*stored, error)) {
      VELUN_LOG("Main", error) << "Cannot remove audit policy from : " << error << " : manually remove the audit policy";
      return false;
    }
  } else if (replacement != nullptr) {
    // A replacing policy that asks for no valid entry gets none: then all of them go.
    AuditEntry kept;
    std::string invalid;
    // The reason for an invalid entry is dropped, because the null pointer passed below already
    // expresses it.
    const bool keeps = auditEntryOfPolicy(*replacement, kept, invalid);
    // Finding nothing to take off is the usual case here; only a failure is worth a line.
    if (!RemoveEveryoneAceToFileSacl(*stored, error, keeps ? &kept : nullptr) && !error.empty()) {
      VELUN_LOG("Main", error) << "Cannot remove audit policy from : " << error << " : manually remove the audit policy";
    }
  }
  return true;
}
