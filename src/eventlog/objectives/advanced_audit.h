// The advanced audit policy as objects: the nine categories, their subcategories with names, and
// each subcategory's current setting. The console's advanced audit page shows the policy through
// these; the reader base plans and writes the subcategories the objectives need with them.
//
// Enumeration and look-up failures are logged (channel "---") and thrown as std::runtime_error
// with the same text. An object list owns the platform's blocks its objects point into.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "win/guid.h"
#include "win/types.h"

namespace Velun {

class AuditSubcategoryPolicy {
 public:
  AuditSubcategoryPolicy(const win::GUID* subcategory, win::ULONG auditingInformation)
      : subcategory_(subcategory), auditingInformation_(auditingInformation) {}

  const win::GUID* Subcategory() const { return subcategory_; }
  win::ULONG AuditingInformation() const { return auditingInformation_; }
  bool AuditsSuccess() const { return (auditingInformation_ & 1) != 0; }
  bool AuditsFailure() const { return (auditingInformation_ & 2) != 0; }
  bool AuditsNothing() const { return auditingInformation_ == 0; }

 private:
  const win::GUID* subcategory_;
  win::ULONG auditingInformation_;
};

class AuditSubcategory {
 public:
  explicit AuditSubcategory(const win::GUID* guid) : guid_(guid) {}
  const win::GUID* Guid() const { return guid_; }
  const std::u16string& GetName();
  // The current setting, replacing the one asked for before.
  const AuditSubcategoryPolicy& QueryPolicy();

 private:
  const win::GUID* guid_;
  std::u16string name_;
  std::unique_ptr<AuditSubcategoryPolicy> policy_;
};

class AuditCategory {
 public:
  explicit AuditCategory(const win::GUID* guid) : guid_(guid) {}
  ~AuditCategory();
  AuditCategory(const AuditCategory&) = delete;
  AuditCategory& operator=(const AuditCategory&) = delete;

  const win::GUID* Guid() const { return guid_; }
  const std::u16string& GetName();
  std::vector<AuditSubcategory*> GetSubcategories();

 private:
  const win::GUID* guid_;
  std::u16string name_;
  std::vector<std::unique_ptr<AuditSubcategory>> subcategories_;
  win::GUID* guids_ = nullptr;
};

class AuditCategoryList {
 public:
  AuditCategoryList() = default;
  ~AuditCategoryList();
  AuditCategoryList(const AuditCategoryList&) = delete;
  AuditCategoryList& operator=(const AuditCategoryList&) = delete;

 private:
  friend std::vector<AuditCategory*> GetAuditCategories(AuditCategoryList& list);
  void clear();

  std::vector<std::unique_ptr<AuditCategory>> categories_;
  win::GUID* guids_ = nullptr;
};

// The categories in the platform's order (the classic categories' order).
std::vector<AuditCategory*> GetAuditCategories(AuditCategoryList& list);

// Sets the subcategory to audit exactly the outcomes given (neither: nothing). False, without a
// change, unless the process is an administrator and SeSecurityPrivilege can be enabled; a
// refused write throws std::runtime_error "Failed with error code:  " and the code.
bool SetSubcategoryAuditing(const AuditSubcategoryPolicy& policy, bool success, bool failure);
bool ClearSubcategoryAuditing(const AuditSubcategoryPolicy& policy);
// 1 when SeSecurityPrivilege was enabled (or disabled) as asked, else 0.
int EnableSecurityPrivilege(bool enable);

// "<name>.Success" or "<name>.Failure" as objectives name a subcategory's outcomes: only letters,
// digits, "_", ".", blanks and tabs of the name are kept.
std::string subcategoryEventName(const std::string& name, const char* outcome);

// A setting's words in the policy log lines.
const char* subcategorySettingName(win::ULONG setting);

}  // namespace Velun
