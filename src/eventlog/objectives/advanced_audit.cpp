/*
 * Reads and writes the platform's advanced audit policy. GetAuditCategories fills a list, its
 * categories enumerate their subcategories, and a subcategory looks up its name or current setting
 * on demand. The objects hold GUID pointers into blocks the platform allocated, so the list must
 * outlive its categories, and a category must outlive its subcategories and the policies queried
 * from them. SetSubcategoryAuditing holds SeSecurityPrivilege just around its one write.
 */
#include "eventlog/objectives/advanced_audit.h"

#include <stdexcept>
#include <string>

#include "eventlog/objectives/audit_entries.h"
#include "base/logging.h"
#include "win/audit_policy.h"
#include "win/error.h"
#include "win/security.h"

namespace Velun {

namespace {

[[noreturn]] void advancedAuditFailure(const std::string& text) {
  VELUN_LOG("---", error) << text;
  throw std::runtime_error(text);
}

// Takes over the platform's buffer: the text is copied before AuditFree, so the caller must not
// touch the pointer afterwards. A null name gives an empty text.
std::u16string advancedAuditName(win::LPWSTR name) {
  std::u16string text = name == nullptr ? std::u16string() : std::u16string(name);
  win::AuditFree(name);
  return text;
}

}  // namespace

// The first successful look-up is kept in name_. An empty name doesn't count as cached, so the
// next call asks the platform again.
const std::u16string& AuditSubcategory::GetName() {
  if (!name_.empty()) return name_;
  if (guid_ == nullptr) advancedAuditFailure(std::to_string(win::GetLastError()));
  win::LPWSTR name = nullptr;
  if (!win::AuditLookupSubCategoryNameW(guid_, &name))
    advancedAuditFailure("Failed to retrieve sub-category name: " + std::to_string(win::GetLastError()));
  name_ = advancedAuditName(name);
  return name_;
}

// The reference stays valid until the next QueryPolicy on this object, which replaces policy_.
const AuditSubcategoryPolicy& AuditSubcategory::QueryPolicy() {
  win::PAUDIT_POLICY_INFORMATION information = nullptr;
  if (!win::AuditQuerySystemPolicy(guid_, 1, &information))
    advancedAuditFailure("Failed to retrieve audit policy information: " + std::to_string(win::GetLastError()));
  policy_ = std::make_unique<AuditSubcategoryPolicy>(guid_, information->AuditingInformation);
  win::AuditFree(information);
  return *policy_;
}

AuditCategory::~AuditCategory() {
  // The subcategories point into guids_, so they go before the block is freed.
  subcategories_.clear();
  if (guids_ != nullptr) win::AuditFree(guids_);
}

const std::u16string& AuditCategory::GetName() {
  if (!name_.empty()) return name_;
  if (guid_ == nullptr) advancedAuditFailure(std::to_string(win::GetLastError()));
  win::LPWSTR name = nullptr;
  if (!win::AuditLookupCategoryNameW(guid_, &name))
    advancedAuditFailure("Failed to retrieve category name:" + std::to_string(win::GetLastError()));
  name_ = advancedAuditName(name);
  return name_;
}

// A second call destroys the subcategories handed out by the first, so pointers from an earlier
// call must not be kept.
std::vector<AuditSubcategory*> AuditCategory::GetSubcategories() {
  subcategories_.clear();
  if (guids_ != nullptr) win::AuditFree(guids_);
  guids_ = nullptr;
  win::ULONG count = 0;
  // The 0 limits the enumeration to the subcategories of guid_ instead of the whole system's.
  if (!win::AuditEnumerateSubCategories(guid_, 0, &guids_, &count))
    advancedAuditFailure("Failed to retrieve sub-category list:" + std::to_string(win::GetLastError()));
  std::vector<AuditSubcategory*> list;
  for (win::ULONG i = 0; i < count; ++i) {
    subcategories_.push_back(std::make_unique<AuditSubcategory>(&guids_[i]));
    list.push_back(subcategories_.back().get());
  }
  return list;
}

AuditCategoryList::~AuditCategoryList() { clear(); }

void AuditCategoryList::clear() {
  categories_.clear();
  if (guids_ != nullptr) win::AuditFree(guids_);
  guids_ = nullptr;
}

// Empties the list first, which invalidates categories returned earlier for the same list.
std::vector<AuditCategory*> GetAuditCategories(AuditCategoryList& list) {
  list.clear();
  win::ULONG count = 0;
  if (!win::AuditEnumerateCategories(&list.guids_, &count))
    advancedAuditFailure("Failed to retrieve category list: " + std::to_string(win::GetLastError()));
  std::vector<AuditCategory*> categories;
  for (win::ULONG i = 0; i < count; ++i) {
    list.categories_.push_back(std::make_unique<AuditCategory>(&list.guids_[i]));
    categories.push_back(list.categories_.back().get());
  }
  return categories;
}

int EnableSecurityPrivilege(bool enable) {
  std::uint32_t error = 0;
  return adjustSecurityPrivilege(enable, error) ? 1 : 0;
}

bool SetSubcategoryAuditing(const AuditSubcategoryPolicy& policy, bool success, bool failure) {
  if (!win::IsUserAnAdmin() || EnableSecurityPrivilege(true) == 0) return false;
  win::AUDIT_POLICY_INFORMATION entry{};
  entry.AuditSubCategoryGuid = *policy.Subcategory();
  // Both outcomes in one write: a second write would replace the first, not add to it.
  entry.AuditingInformation = (success ? win::POLICY_AUDIT_EVENT_SUCCESS : 0) |
                              (failure ? win::POLICY_AUDIT_EVENT_FAILURE : 0);
  // A zero would mean "leave unchanged" to AuditSetSystemPolicy, so switching both outcomes off
  // needs the explicit NONE bit.
  if (entry.AuditingInformation == 0) entry.AuditingInformation = win::POLICY_AUDIT_EVENT_NONE;
  const bool written = win::AuditSetSystemPolicy(&entry, 1);
  // Read before the privilege is dropped, since those calls overwrite the last error.
  const win::DWORD error = win::GetLastError();
  EnableSecurityPrivilege(false);
  if (!written) throw std::runtime_error("Failed with error code:  " + std::to_string(error));
  return true;
}

bool ClearSubcategoryAuditing(const AuditSubcategoryPolicy& policy) { return SetSubcategoryAuditing(policy, false, false); }

std::string subcategoryEventName(const std::string& name, const char* outcome) {
  const std::string full = name + "." + outcome;
  std::string kept;
  kept.reserve(full.size());
  for (const char c : full) {
    const auto u = static_cast<unsigned char>(c);
    // Explicit ASCII ranges keep the result independent of the locale; bytes of multi-byte UTF-8
    // characters are dropped. "Other Logon/Logoff Events" with "Success" becomes "Other
    // LogonLogoff Events.Success".
    const bool word = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
    if (word || u == '.' || u == ' ' || u == '\t') kept += c;
  }
  return kept;
}

// Only the two outcome bits count, so POLICY_AUDIT_EVENT_NONE (4) masks to 0 and reads "No
// auditing".
const char* subcategorySettingName(win::ULONG setting) {
  switch (setting & 3u) {
    case 1: return "Success";
    case 2: return "Failure";
    case 3: return "Success and Failure";
    default: return "No auditing";
  }
}

}  // namespace Velun
