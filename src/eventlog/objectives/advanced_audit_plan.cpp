// The reader base's side of the advanced audit policy: plan the subcategories while the
// objectives load, then write the differences once.
#include "eventlog/objectives/advanced_audit_plan.h"

#include <exception>
#include <set>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "eventlog/objectives/advanced_audit.h"
#include "eventlog/objectives/core.h"
#include "platform/common/text_conversion.h"
#include "base/logging.h"
#include "win/audit_policy.h"
#include "win/error.h"
#include "win/security.h"

namespace {

// Translates the event type bits used by objectives into the platform's audit bits. Other event
// types are ignored, so a word without either audit bit gives 0.
win::ULONG planSetting(std::int32_t eventTypeBits) {
  return ((eventTypeBits & Velun::EVENT_TYPE_SUCCESS_AUDIT) != 0 ? win::POLICY_AUDIT_EVENT_SUCCESS : 0) |
         ((eventTypeBits & Velun::EVENT_TYPE_FAILURE_AUDIT) != 0 ? win::POLICY_AUDIT_EVENT_FAILURE : 0);
}

void logPlanFailure(const std::exception& error) {
  VELUN_LOG("Main", error) << "Unable to fetch system audit policy information: " << error.what();
}

}  // namespace

// Starts a new plan from the platform's catalogue, with nothing wanted of any subcategory. The
// plan becomes active only after the whole catalogue was read; a failure part way leaves it empty
// and inactive, so that the commit writes nothing.
void Core::ClearAdvancedAuditPolicy() {
  Velun::AdvancedAuditPlan& plan = *advancedPlan_;
  plan.active = false;
  plan.entries.clear();
  try {
    Velun::AuditCategoryList list;
    const auto categories = Velun::GetAuditCategories(list);
    for (std::size_t c = 0; c < categories.size(); ++c) {
      // The returned name is not used, but a failed look-up throws here and drops the plan.
      categories[c]->GetName();
      for (Velun::AuditSubcategory* subcategory : categories[c]->GetSubcategories()) {
        Velun::AdvancedAuditPlan::Entry entry;
        // Copied by value, because the list and the GUID block behind the pointer are gone once
        // the try block ends.
        entry.guid = *subcategory->Guid();
        entry.name = Velun::toNarrow(subcategory->GetName());
        // The position in the enumeration later serves as the index into categoryFlags_, so both
        // must follow the same category order.
        entry.category = c;
        plan.entries.push_back(std::move(entry));
      }
    }
  } catch (const std::exception& error) {
    logPlanFailure(error);
    plan.entries.clear();
    return;
  }
  plan.active = true;
}

// Adds to the plan what the objective's "events" list names. Names that match no subcategory are
// passed over, and a missing list adds nothing.
bool Core::ApplyAdvancedAuditPolicy(const boost::property_tree::ptree& objective) {
  std::set<std::string> events;
  if (const auto list = objective.get_child_optional("events")) {
    for (const auto& child : *list) {
      if (!child.second.data().empty()) events.insert(child.second.data());
    }
  }
  // Bits are only ever added, so several objectives combine: "File System.Success" in one and
  // "File System.Failure" in another leave wanted at 3.
  for (Velun::AdvancedAuditPlan::Entry& entry : advancedPlan_->entries) {
    if (events.count(Velun::subcategoryEventName(entry.name, "Success")) != 0) entry.wanted |= win::POLICY_AUDIT_EVENT_SUCCESS;
    if (events.count(Velun::subcategoryEventName(entry.name, "Failure")) != 0) entry.wanted |= win::POLICY_AUDIT_EVENT_FAILURE;
  }
  return true;
}

bool Core::EnableObjectAccessAuditing() {
  WantSubcategory("File System", Velun::EVENT_TYPE_SUCCESS_AUDIT | Velun::EVENT_TYPE_FAILURE_AUDIT);
  WantSubcategory("Registry", Velun::EVENT_TYPE_SUCCESS_AUDIT | Velun::EVENT_TYPE_FAILURE_AUDIT);
  return true;
}

void Core::WantSubcategory(const std::string& name, std::int32_t eventTypeBits) {
  for (Velun::AdvancedAuditPlan::Entry& entry : advancedPlan_->entries) {
    // Both names go through the same filter, so dropped characters can't make them differ. The
    // empty outcome leaves a closing dot on both sides.
    if (Velun::subcategoryEventName(entry.name, "") == Velun::subcategoryEventName(name, ""))
      entry.wanted |= planSetting(eventTypeBits);
  }
}

// Carries the classic category settings over to their subcategories, on top of what is already
// wanted. An index beyond categoryFlags_ adds nothing.
void Core::followClassicCategories() {
  for (Velun::AdvancedAuditPlan::Entry& entry : advancedPlan_->entries) {
    if (entry.category < categoryFlags_.size())
      entry.wanted |= planSetting(static_cast<std::int32_t>(categoryFlags_[entry.category]));
  }
}

// Writes the differences between plan and system. An inactive or empty plan counts as success;
// false means that the query or at least one write failed.
bool Core::CommitAdvancedAuditPolicy() {
  Velun::AdvancedAuditPlan& plan = *advancedPlan_;
  if (!plan.active || plan.entries.empty()) return true;
  // Cleared before the work starts, so a second commit does nothing until a new plan has been
  // built, even if this one fails.
  plan.active = false;
  // The settings as they are now: a classic write may have changed subcategories since the plan
  // began.
  std::vector<win::GUID> guids;
  for (const auto& entry : plan.entries) guids.push_back(entry.guid);
  win::PAUDIT_POLICY_INFORMATION current = nullptr;
  if (!win::AuditQuerySystemPolicy(guids.data(), static_cast<win::ULONG>(guids.size()), &current)) {
    VELUN_LOG("Policy", error) << "Unable to fetch system audit policy information: error " << win::GetLastError();
    return false;
  }
  std::vector<win::ULONG> settings(plan.entries.size());
  // The mask turns NONE (4) into 0, which then equals a wanted value of 0 and saves a needless
  // write. The index ties each setting to the entry whose GUID was passed at that position.
  for (std::size_t i = 0; i < settings.size(); ++i) settings[i] = current[i].AuditingInformation & 3u;
  win::AuditFree(current);

  bool allWritten = true;
  bool refusedReported = false;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const auto& entry = plan.entries[i];
    // The wanted bits replace the setting and are not merged with it: wanted 1 against a current 3
    // keeps success and switches failure off.
    if ((entry.wanted & 3u) == settings[i]) continue;
    try {
      const Velun::AuditSubcategoryPolicy policy(&entry.guid, settings[i]);
      if (!Velun::SetSubcategoryAuditing(policy, (entry.wanted & 1u) != 0, (entry.wanted & 2u) != 0)) {
        // The refusal doesn't depend on the subcategory, so it is logged once however many entries
        // it hits.
        if (!refusedReported) {
          VELUN_LOG("Policy", warning) << "The advanced audit policy cannot be changed: the agent is not an "
                                          "administrator or cannot enable SeSecurityPrivilege";
        }
        refusedReported = true;
        allWritten = false;
        continue;
      }
      VELUN_LOG("Policy", info) << "Audit Subcategory '" << entry.name << "': changed from "
                                << Velun::subcategorySettingName(settings[i]) << " to "
                                << Velun::subcategorySettingName(entry.wanted);
    } catch (const std::exception& error) {
      // A failed write affects this subcategory alone; the loop goes on with the rest.
      VELUN_LOG("Policy", error) << "Audit Subcategory '" << entry.name << "' could not be set to "
                                 << Velun::subcategorySettingName(entry.wanted) << ": " << error.what();
      allWritten = false;
    }
  }
  return allWritten;
}
