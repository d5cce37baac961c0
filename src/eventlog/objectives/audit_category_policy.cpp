// The classic audit policy: the nine categories of the Local Security Authority.
//
// The LSA adds a written option to what a category already audits; only POLICY_AUDIT_EVENT_NONE
// together with the wanted bits replaces it. The agent therefore writes (wanted | NONE), or NONE
// alone to switch a category off, so that the policy ends up exactly as the objectives ask.
#include <algorithm>
#include <cstdio>
#include <string>

#include "eventlog/objectives/core.h"
#include "base/logging.h"
#include "win/lsa.h"
#include "win/unique_resource.h"

namespace {

// Policy handles are closed with LsaClose, while the blocks returned by queries need
// LsaFreeMemory, hence two release types.
struct LsaPolicyRelease {
  void operator()(win::LSA_HANDLE handle) const { win::LsaClose(handle); }
};
struct LsaMemoryRelease {
  void operator()(void* block) const { win::LsaFreeMemory(block); }
};
using LsaPolicy = win::UniqueResource<win::LSA_HANDLE, LsaPolicyRelease>;
using LsaBlock = win::UniqueResource<void*, LsaMemoryRelease>;

// Gives the NTSTATUS together with the Win32 error it maps to, for the log lines.
std::string lsaStatusText(win::NTSTATUS status) {
  char text[64];
  std::snprintf(text, sizeof(text), "status 0x%08X, error %u", static_cast<unsigned>(status),
                static_cast<unsigned>(win::LsaNtStatusToWinError(status)));
  return text;
}

// Names the whole option value, not just its outcome bits: 0 and 4 both audit nothing but read
// differently, and a combination such as 5 reads "Unknown".
const char* lsaOptionName(win::ULONG option) {
  switch (option) {
    case 0: return "Not Defined";
    case 1: return "SUCCESS";
    case 2: return "FAILURE";
    case 3: return "SUCCESS, FAILURE";
    case 4: return "No auditing";
    default: return "Unknown";
  }
}

// The policy opened for reading and changing the audit categories, with its current record;
// auditing switched on first when it was off. Failures are logged; the policy is then empty.
struct OpenedAuditPolicy {
  LsaPolicy policy;
  // Owns the memory info points into, so info must not be used after this object is gone. Members
  // are destroyed in reverse order, which frees the block before the handle is closed.
  LsaBlock block;
  win::POLICY_AUDIT_EVENTS_INFO* info = nullptr;
};

// A non-null info is the sign of success. AuditingMode is only delivered here; the callers check
// it and activate auditing themselves.
OpenedAuditPolicy openAuditPolicy() {
  OpenedAuditPolicy opened;
  win::LSA_OBJECT_ATTRIBUTES attributes{};
  win::LSA_HANDLE handle = nullptr;
  const win::NTSTATUS openStatus = win::LsaOpenPolicy(
      nullptr, &attributes, win::POLICY_VIEW_AUDIT_INFORMATION | win::POLICY_SET_AUDIT_REQUIREMENTS, &handle);
  if (openStatus != win::STATUS_SUCCESS) {
    VELUN_LOG("Policy", error) << "ERROR: Local Security Policy could not be opened: " << lsaStatusText(openStatus);
    return opened;
  }
  // From here on the handle is closed on every return path.
  opened.policy.reset(handle);
  VELUN_LOG("Policy", info) << "Local Security Policy opened for editing";
  void* buffer = nullptr;
  const win::NTSTATUS queryStatus =
      win::LsaQueryInformationPolicy(handle, win::PolicyAuditEventsInformation, &buffer);
  if (queryStatus != win::STATUS_SUCCESS) {
    VELUN_LOG("Policy", error) << "ERROR: Local Security Policy query failed: " << lsaStatusText(queryStatus);
    // Closes the handle at once, so that a failed query returns an object as empty as a failed
    // open does.
    opened.policy.reset();
    return opened;
  }
  opened.block.reset(buffer);
  opened.info = static_cast<win::POLICY_AUDIT_EVENTS_INFO*>(buffer);
  return opened;
}

}  // namespace

// Brings the classic categories in line with categoryFlags_. A failed step is logged and makes the
// result false, but the remaining categories are still tried.
bool Core::ApplyAuditPolicy() {
  OpenedAuditPolicy opened = openAuditPolicy();
  if (opened.info == nullptr) return false;
  bool ok = true;
  if (opened.info->AuditingMode == 0) {
    VELUN_LOG("Policy", info) << "LSA AuditingMode is disabled, updating policy to enable auditing";
    const win::NTSTATUS status = ActivateAuditPolicy(opened.policy.get());
    if (status != win::STATUS_SUCCESS) {
      VELUN_LOG("Policy", error) << "ERROR: auditing could not be enabled: " << lsaStatusText(status);
      ok = false;
    }
  }
  bool changed = false;
  win::NTSTATUS last = win::STATUS_SUCCESS;
  // The smaller of the two counts keeps the index inside both the platform's option array and the
  // agent's own categories.
  const win::ULONG count = std::min<win::ULONG>(opened.info->MaximumAuditEventCount, Velun::AUDIT_CATEGORY_COUNT);
  for (win::ULONG i = 0; i < count; ++i) {
    const std::uint32_t word = categoryFlags_[i];
    const win::ULONG wanted = ((word & Velun::EVENT_TYPE_SUCCESS_AUDIT) != 0 ? win::POLICY_AUDIT_EVENT_SUCCESS : 0) |
                              ((word & Velun::EVENT_TYPE_FAILURE_AUDIT) != 0 ? win::POLICY_AUDIT_EVENT_FAILURE : 0);
    const win::ULONG option = opened.info->EventAuditingOptions[i];
    // Without the mask, a category stored as NONE (4) would differ from a wanted 0 and be written
    // again each time.
    const win::ULONG current = option & 3u;
    if (wanted == current) {
      VELUN_LOG("Policy", info) << "Audit Category '" << Velun::auditCategoryName(i) << "': unchanged, current value is "
                                << lsaOptionName(option) << "[" << option << "]";
      continue;
    }
    // This value is for the log only. The call below passes wanted with the NONE bit: for success
    // alone, 5 is written while 1 is logged.
    const win::ULONG result = wanted == 0 ? win::POLICY_AUDIT_EVENT_NONE : wanted;
    VELUN_LOG("Policy", info) << "Audit Category '" << Velun::auditCategoryName(i) << "': Updated, new value is "
                              << lsaOptionName(result) << "[" << result << "], was " << lsaOptionName(option) << "["
                              << option << "]";
    last = SetAuditCategoryOption(opened.policy.get(), static_cast<int>(i),
                                  static_cast<int>(wanted | win::POLICY_AUDIT_EVENT_NONE));
    changed = true;
    if (last != win::STATUS_SUCCESS) {
      VELUN_LOG("Policy", error) << "ERROR: Audit Category '" << Velun::auditCategoryName(i)
                                 << "' could not be written: " << lsaStatusText(last);
      ok = false;
    }
  }
  if (changed && last == win::STATUS_SUCCESS) {
    VELUN_LOG("Policy", info) << "Audit Policy updated, activating changes";
    const win::NTSTATUS status = ActivateAuditPolicy(opened.policy.get());
    if (status != win::STATUS_SUCCESS) {
      VELUN_LOG("Policy", error) << "ERROR: Audit Policy could not be activated: " << lsaStatusText(status);
      ok = false;
    }
  }
  return ok;
}

// Switches on success and failure for the object access category at once, without waiting for
// ApplyAuditPolicy. The wish is passed to SetAuditCategory first, so that happens even when the
// policy can't be opened.
bool Core::EnableObjectAccessCategory() {
  SetAuditCategory(Velun::AUDIT_OBJECT_ACCESS, Velun::EVENT_TYPE_SUCCESS_AUDIT | Velun::EVENT_TYPE_FAILURE_AUDIT);
  OpenedAuditPolicy opened = openAuditPolicy();
  if (opened.info == nullptr) return false;
  bool ok = true;
  if (opened.info->AuditingMode == 0) {
    VELUN_LOG("Policy", info) << "LSA AuditingMode is disabled, updating policy to enable auditing";
    // A failure here doesn't stop the category from being written, but it is carried into the
    // final result.
    ok = ActivateAuditPolicy(opened.policy.get()) == win::STATUS_SUCCESS;
  }
  const win::ULONG both = win::POLICY_AUDIT_EVENT_SUCCESS | win::POLICY_AUDIT_EVENT_FAILURE;
  const win::ULONG option = opened.info->EventAuditingOptions[Velun::AUDIT_OBJECT_ACCESS];
  VELUN_LOG("Policy", info) << "Audit Category '" << "ObjectAccess" << "': Enabled for FAM/RAM policy "
                            << "SUCCESS, FAILURE" << " (was " << lsaOptionName(option) << "[" << option << "])";
  // Both outcomes are already audited, so there is nothing to write; ok still tells whether
  // auditing had to be enabled and that failed.
  if ((option & 3u) == both) return ok;
  const win::NTSTATUS status = SetAuditCategoryOption(opened.policy.get(), Velun::AUDIT_OBJECT_ACCESS,
                                                      static_cast<int>(both | win::POLICY_AUDIT_EVENT_NONE));
  if (status != win::STATUS_SUCCESS) {
    VELUN_LOG("Policy", error) << "ERROR: Audit Category 'ObjectAccess' could not be written: " << lsaStatusText(status);
    return false;
  }
  VELUN_LOG("Policy", info) << "Audit Policy updated, activating changes";
  return ActivateAuditPolicy(opened.policy.get()) == win::STATUS_SUCCESS && ok;
}

// Changes one category and leaves the others as they are. Returns the LSA's status, or -1 when the
// category or the option is refused before anything is written.
long Core::SetAuditCategoryOption(void* policyHandle, int category, int option) {
  void* buffer = nullptr;
  const win::NTSTATUS query = win::LsaQueryInformationPolicy(policyHandle, win::PolicyAuditEventsInformation, &buffer);
  if (query != win::STATUS_SUCCESS) return query;
  // Takes the buffer before the checks, so the early returns free it too. The release comes after
  // the final set call, which still reads from it.
  const LsaBlock block(buffer);
  auto* info = static_cast<win::POLICY_AUDIT_EVENTS_INFO*>(buffer);
  if (category < 0 || static_cast<win::ULONG>(category) >= info->MaximumAuditEventCount) {
    VELUN_LOG("Main", trace) << "Invalid eventtype.";
    return -1;
  }
  const auto bits = static_cast<win::ULONG>(option);
  // At least one of the three bits is required: a bare 0 means "unchanged" and would make the
  // write do nothing.
  if ((bits & (win::POLICY_AUDIT_EVENT_SUCCESS | win::POLICY_AUDIT_EVENT_FAILURE | win::POLICY_AUDIT_EVENT_NONE)) == 0) {
    VELUN_LOG("Main", trace) << "Invalid eventoption";
    return -1;
  }
  // The queried record is reused as the request. Marking its entries unchanged first limits the
  // write to the one category set below; sending the queried options back would write the others
  // too.
  for (win::ULONG i = 0; i < info->MaximumAuditEventCount; ++i) info->EventAuditingOptions[i] = win::POLICY_AUDIT_EVENT_UNCHANGED;
  info->EventAuditingOptions[category] = bits;
  return win::LsaSetInformationPolicy(policyHandle, win::PolicyAuditEventsInformation, info);
}

// Sets the auditing mode and nothing else: with the options marked unchanged, the category
// settings survive the write. Returns the LSA's status from the query or the set call.
long Core::ActivateAuditPolicy(void* policyHandle) {
  void* buffer = nullptr;
  const win::NTSTATUS query = win::LsaQueryInformationPolicy(policyHandle, win::PolicyAuditEventsInformation, &buffer);
  if (query != win::STATUS_SUCCESS) return query;
  const LsaBlock block(buffer);
  auto* info = static_cast<win::POLICY_AUDIT_EVENTS_INFO*>(buffer);
  info->AuditingMode = 1;
  for (win::ULONG i = 0; i < info->MaximumAuditEventCount; ++i) info->EventAuditingOptions[i] = win::POLICY_AUDIT_EVENT_UNCHANGED;
  return win::LsaSetInformationPolicy(policyHandle, win::PolicyAuditEventsInformation, info);
}
