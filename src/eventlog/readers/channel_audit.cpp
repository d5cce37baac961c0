// The event-channel reader's share of the audit policy: object access is audited per advanced
// subcategory, so besides the classic categories the reader records which object-access
// subcategories each objective's event IDs need and sets exactly those with auditpol.exe.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "constants/eventlog_names.h"
#include "constants/settings_names.h"
#include "eventlog/objectives/event_classification.h"
#include "eventlog/readers/channel_reader.h"
#include "platform/win_registry.h"
#include "base/logging.h"
#include "settings/validators/registry_path_validator.h"
#include "settings/agent/windows_agent_configuration.h"
#include "win/audit_policy.h"
#include "win/environment.h"
#include "win/error.h"
#include "win/guid.h"
#include "win/process.h"

namespace Velun {
namespace {

// Collects, per object-access subcategory, the success and failure bits that event IDs ask for,
// and brings the system's audit policy in line with them. The subcategory table is read from
// Windows on first need and then kept. SetAuditCategoriesForEvent adds bits to it,
// ResetAuditCategories zeroes them, and ApplyAuditPolicy compares them with the policy in force
// and runs auditpol.exe for each difference. A new set of events therefore needs the reset first,
// then its events, then the apply. SetAdvancedAuditOption stands apart: it writes the configured
// option to the registry and records that the agent changed it.
constexpr const char* kAuditChannel = "Policy";
constexpr const char* kAuditOptionChannel = "Main";
constexpr const char* kOtherObjectAccess = "Other Object Access Events";
constexpr std::size_t kAuditNameLimit = 127;
constexpr std::size_t kAuditArgumentLimit = 63;
constexpr win::DWORD kAuditPathLimit = 260;
constexpr const char* kAuditOptionPath =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Lsa\\scenoapplylegacyauditpolicy";

// These two subcategories answer to filtering events alone; plain object-access events pass them
// over.
bool isFilteringSubcategory(const std::string& name) {
  return name == "Filtering Platform Packet Drop" || name == "Filtering Platform Connection";
}

// What the objectives' bits (0x10 success, 0x08 failure) ask of a subcategory, in the policy's
// bits (1 success, 2 failure).
win::ULONG auditWanted(std::uint32_t flags) {
  // The two bits are mapped independently: 0x18 gives 3, 0x10 gives 1, and 0 gives 0, which asks
  // for both kinds to be off.
  return ((flags & EVENT_TYPE_SUCCESS_AUDIT) != 0 ? win::POLICY_AUDIT_EVENT_SUCCESS : 0u) |
         ((flags & EVENT_TYPE_FAILURE_AUDIT) != 0 ? win::POLICY_AUDIT_EVENT_FAILURE : 0u);
}

}  // namespace

void Core08::LoadObjectAccessSubcategories() {
  // Filled before any lookup, so that callers may dereference it even after a failure, and a
  // failed lookup is not tried again on the next call.
  subcategories_.emplace();
  // A failed lookup leaves the table empty: nothing is recorded or applied for subcategories.
  win::GUID category{};
  if (!win::AuditLookupCategoryGuidFromCategoryId(win::AuditCategoryObjectAccess, &category)) return;
  win::GUID* guids = nullptr;
  win::ULONG count = 0;
  if (!win::AuditEnumerateSubCategories(&category, win::FALSE, &guids, &count)) return;
  for (win::ULONG i = 0; i < count; ++i) {
    win::LPSTR name = nullptr;
    // A name that cannot be looked up costs only its own entry; the rest are still loaded.
    if (!win::AuditLookupSubCategoryNameA(&guids[i], &name)) continue;
    Subcategory entry;
    entry.guid = guids[i];
    // The name is copied before its buffer, which the audit API allocated, is freed.
    entry.name.assign(name, std::min(std::strlen(name), kAuditNameLimit));
    win::AuditFree(name);
    subcategories_->push_back(std::move(entry));
  }
  win::AuditFree(guids);
}

const std::vector<Core08::Subcategory>& Core08::subcategories() {
  if (!subcategories_) LoadObjectAccessSubcategories();
  return *subcategories_;
}

bool Core08::SetAuditCategoriesForEvent(std::int32_t eventId, std::int32_t bits) {
  MapEventToAuditCategories(eventId, bits);
  const bool objectAccess = IsObjectAccessEvent(eventId);
  const bool filtering = IsFilteringEvent(eventId);
  const bool otherObjectAccess = IsOtherObjectAccessEvent(eventId);
  // Other events return before the table is loaded. While it stays unloaded, ApplyAuditPolicy
  // leaves the subcategories alone.
  if (!objectAccess && !filtering && !otherObjectAccess) return true;
  if (!subcategories_) LoadObjectAccessSubcategories();
  const auto flags = static_cast<std::uint32_t>(bits);
  for (Subcategory& entry : *subcategories_) {
    if (entry.name == kOtherObjectAccess) {
      if (!otherObjectAccess) continue;
      entry.flags |= flags;
      break;
    }
    // Bits accumulate over events: one asking for 0x10 and a later one for 0x08 leave 0x18 on the
    // entry.
    if (isFilteringSubcategory(entry.name) ? filtering : objectAccess) entry.flags |= flags;
  }
  return true;
}

void Core08::ResetAuditCategories() {
  Core::ResetAuditCategories();
  if (!subcategories_) return;
  // The entries stay with no bits set, so an apply that follows without new events turns their
  // auditing off.
  for (Subcategory& entry : *subcategories_) entry.flags = 0;
}

bool Core08::ApplyAuditPolicy() {
  // The classic categories go first, so the query below sees the policy as they left it. Their
  // failure does not stop the subcategories, but makes the final result false.
  const bool classic = Core::ApplyAuditPolicy();
  if (!subcategories_) return classic;
  std::vector<const Subcategory*> entries;
  std::vector<win::GUID> guids;
  for (const Subcategory& entry : *subcategories_) {
    // The load's commit of the advanced plan follows what is set here instead of undoing it.
    if (entry.flags != 0) WantSubcategory(entry.name, static_cast<std::int32_t>(entry.flags));
    if (entry.guid == win::GUID{}) continue;
    // Entries without bits are listed too, so that auditing nobody asks for is switched off.
    // `entries` and `guids` grow together: index i means the same subcategory in both, and in the
    // query's result.
    entries.push_back(&entry);
    guids.push_back(entry.guid);
  }
  if (entries.empty()) return classic;

  win::PAUDIT_POLICY_INFORMATION current = nullptr;
  if (!win::AuditQuerySystemPolicy(guids.data(), static_cast<win::ULONG>(guids.size()), &current)) {
    VELUN_LOG(kAuditChannel, error) << "Audit Policy Configuration Query Failed: " << win::GetLastError();
    return false;
  }
  std::vector<win::ULONG> settings(entries.size());
  // Only the success and failure bits count. Windows may report "none" as 4, which becomes 0 here
  // and so equals a wanted 0.
  for (std::size_t i = 0; i < settings.size(); ++i) settings[i] = current[i].AuditingInformation & 3u;
  win::AuditFree(current);

  char root[kAuditPathLimit] = {};
  const win::DWORD expanded = win::ExpandEnvironmentStringsA("%SystemRoot%", root, kAuditPathLimit);
  // A result above the buffer size is the length needed, not an error with a last-error code,
  // hence the code supplied below.
  if (expanded == 0 || expanded > kAuditPathLimit) {
    VELUN_LOG(kAuditChannel, error) << "Audit Policy Configuration Failed ExpandEnvironmentStrings: "
                                    << (expanded == 0 ? win::GetLastError() : win::ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  const std::string program = (std::string(root) + "\\system32\\auditpol.exe").substr(0, kAuditPathLimit - 1);

  bool ok = classic;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint32_t flags = entries[i]->flags;
    const win::ULONG wanted = auditWanted(flags);
    // Only differences start a process. With flags 0x10 and a current setting of 3, wanted is 1,
    // so success is enabled again and failure disabled.
    if (wanted == settings[i]) continue;
    const std::string subcategory =
        ("/subcategory:\"" + entries[i]->name + "\"").substr(0, kAuditArgumentLimit);
    const char* success = (flags & EVENT_TYPE_SUCCESS_AUDIT) != 0 ? "/success:enable" : "/success:disable";
    const char* failure = (wanted & win::POLICY_AUDIT_EVENT_FAILURE) != 0 ? "/failure:enable" : "/failure:disable";
    VELUN_LOG(kAuditChannel, debug) << "Calling auditpol: [" << "/set" << "," << subcategory << "," << success << ","
                                    << failure << "]";
    const char* const argv[] = {program.c_str(), "/set", subcategory.c_str(), success, failure, nullptr};
    // Cleared so that the number logged after a failed start comes from this call.
    errno = 0;
    // Waits for the program to end, so the calls run one after another and the result is its exit
    // code.
    const std::intptr_t result = win::_spawnv(win::_P_WAIT, program.c_str(), argv);
    if (result == 0) {
      VELUN_LOG(kAuditChannel, info) << "Audit Policy Configuration Successful";
      continue;
    }
    // A program that ran and failed has an exit code, one that did not start the C runtime's
    // error number: say which, so that neither reads as the other.
    if (result == -1) {
      VELUN_LOG(kAuditChannel, error) << "Audit Policy Configuration Failed: " << errno;
    } else {
      VELUN_LOG(kAuditChannel, error) << "Audit Policy Configuration Failed: auditpol.exe exited with " << result;
    }
    // One failure is remembered, and the remaining subcategories are still tried.
    ok = false;
  }
  return ok;
}

void Core08::SetAdvancedAuditOption() {
  const std::uint32_t value = settings_->getDWORD(SECTION_CONFIG, KEY_ADVANCED_AUDIT);
  const RegistryPathParts parts = splitRegistryPath(kAuditOptionPath);
  const WinRegistry registry(WinRegistry::rootKeyFromName(parts.root), parts.middle);
  const WinRegistry::KeyHandle key = registry.open(false);
  if (!key) {
    VELUN_LOG(kAuditOptionChannel, error) << "The registry key for enabling advanced auditing does not exits: ";
    return;
  }
  if (!registry.setDword(key.get(), parts.last, value)) {
    VELUN_LOG(kAuditOptionChannel, error) << "Failed to write registry value for enabling advanced auditing: "
                                            << win::GetLastError();
    return;
  }
  // Reached only once the registry write has succeeded, so a failed attempt is not recorded as a
  // change. If saving the state fails, that is logged, and the option and this flag stay set.
  auditOptionChanged_ = true;
  settings_->setDWORD(SECTION_STATE, KEY_AUDIT_OPT_CHANGED_BY_AGENT, 1);
  if (!settings_->saveKeys({{SECTION_STATE, KEY_AUDIT_OPT_CHANGED_BY_AGENT}})) {
    VELUN_LOG(kAuditOptionChannel, error) << "Cannot save that the agent changed the advanced auditing option";
  }
  VELUN_LOG(kAuditOptionChannel, trace) << "Updated Advanced Auditing option.";
}

}  // namespace Velun
