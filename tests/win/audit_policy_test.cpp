/*
 * Exercises the simulated host's audit policy through two Windows interfaces that share state: the
 * LSA policy with nine category options, and the advapi audit calls with one setting per
 * subcategory. The helpers open, query or set, and close in one step, so a test can write through
 * one interface and read back through the other. A fixture resets the host before a test starts,
 * and inside a test the steps build on what earlier writes left. The tests cover how options
 * combine, the registry switch that separates the two interfaces, access rights, names and GUIDs,
 * and injected faults.
 */
#include "win/audit_policy.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "../support/sim_host.h"
#include "../support/sim_setup.h"
#include "win/error.h"
#include "win/handle.h"
#include "win/lsa.h"
#include "win/process.h"
#include "win/registry.h"
#include "win/security.h"
#include "win/sim/security/audit_catalog.h"
#include "win/sim/host/guid_text.h"
#include "win/sim/host/host_facts.h"
#include "win/sim/host/text.h"

namespace win {
namespace {

// This is a category GUID, while the three below are subcategories. The tests also pass it where a
// subcategory is expected, to get a well-formed GUID that must be refused.
constexpr GUID kObjectAccess = {0x6997984a, 0x797a, 0x11d9, {0xbe, 0xd3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}};
constexpr GUID kFileSystem = {0x0cce921d, 0x69ae, 0x11d9, {0xbe, 0xd3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}};
constexpr GUID kRegistry = {0x0cce921e, 0x69ae, 0x11d9, {0xbe, 0xd3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}};
constexpr GUID kLogon = {0x0cce9215, 0x69ae, 0x11d9, {0xbe, 0xd3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}};

// Returns void because the ASSERT_ macros leave the enclosing function with a plain return. Writes
// through AuditSetSystemPolicy need this first; the queries do not.
void enableAuditingPrivilege() {
  UniqueHandle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.put()));
  // One entry, naming the privilege by its LUID (low part 8, high part 0) rather than looking it
  // up by name.
  TOKEN_PRIVILEGES privileges{1, {{{8, 0}, SE_PRIVILEGE_ENABLED}}};
  ASSERT_TRUE(AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr));
}

// The classic options as LsaQueryInformationPolicy gives them, or the status.
struct Classic {
  NTSTATUS status = 0;
  bool mode = false;
  std::array<ULONG, 9> options{};
};

// Status comes from the first step that fails: the open, or else the query. In both cases mode and
// options keep their defaults, so a test that expects success should not read zeros as proof of an
// empty policy without checking status.
Classic queryClassic(ACCESS_MASK access = POLICY_VIEW_AUDIT_INFORMATION) {
  Classic out;
  LSA_OBJECT_ATTRIBUTES attributes{};
  LSA_HANDLE policy = nullptr;
  out.status = LsaOpenPolicy(nullptr, &attributes, access, &policy);
  // A failed open yields no handle, so there is nothing to close on this path.
  if (out.status != STATUS_SUCCESS) return out;
  PVOID buffer = nullptr;
  out.status = LsaQueryInformationPolicy(policy, PolicyAuditEventsInformation, &buffer);
  if (out.status == STATUS_SUCCESS) {
    const auto* info = static_cast<POLICY_AUDIT_EVENTS_INFO*>(buffer);
    EXPECT_EQ(9u, info->MaximumAuditEventCount);
    out.mode = info->AuditingMode != 0;
    // The array belongs to the buffer LSA allocated, so it is copied out before LsaFreeMemory
    // releases it.
    std::copy(info->EventAuditingOptions, info->EventAuditingOptions + 9, out.options.begin());
    EXPECT_EQ(STATUS_SUCCESS, LsaFreeMemory(buffer));
  }
  EXPECT_EQ(STATUS_SUCCESS, LsaClose(policy));
  return out;
}

// Writes one category's option as the agent does: every other category unchanged.
NTSTATUS setCategory(int category, ULONG option, bool mode = true) {
  LSA_OBJECT_ATTRIBUTES attributes{};
  LSA_HANDLE policy = nullptr;
  const NTSTATUS opened =
      LsaOpenPolicy(nullptr, &attributes, POLICY_VIEW_AUDIT_INFORMATION | POLICY_SET_AUDIT_REQUIREMENTS, &policy);
  if (opened != STATUS_SUCCESS) return opened;
  std::array<ULONG, 9> options{};
  options[static_cast<std::size_t>(category)] = option;
  POLICY_AUDIT_EVENTS_INFO info{mode ? BOOLEAN{1} : BOOLEAN{0}, options.data(), 9};
  const NTSTATUS status = LsaSetInformationPolicy(policy, PolicyAuditEventsInformation, &info);
  LsaClose(policy);
  return status;
}

// Reads one subcategory through an array the API allocates, which must go back through AuditFree.
ULONG subcategorySetting(const GUID& subcategory) {
  PAUDIT_POLICY_INFORMATION policy = nullptr;
  EXPECT_TRUE(AuditQuerySystemPolicy(&subcategory, 1, &policy));
  // 99 is no valid setting, so a comparison in the caller fails too instead of passing on a
  // made-up zero.
  if (policy == nullptr) return 99;
  const ULONG setting = policy->AuditingInformation;
  // Reads as an implication: if the subcategory is kFileSystem, its category must be
  // kObjectAccess. For another one such as kLogon the second operand is true and the check passes.
  EXPECT_TRUE(policy->AuditCategoryGuid == kObjectAccess || !(subcategory == kFileSystem));
  AuditFree(policy);
  return setting;
}

// Returns the API's own result, so callers can read GetLastError straight after a failure. The
// category GUID in the entry stays zero; the subcategory GUID selects what is written.
BOOLEAN setSubcategory(const GUID& subcategory, ULONG setting) {
  AUDIT_POLICY_INFORMATION entry{subcategory, setting, {}};
  return AuditSetSystemPolicy(&entry, 1);
}

// A fresh host for each test matters because the policy outlives the handles: without the reset,
// options written by one test would add up with those of the next.
class AuditPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { Velun::test::resetSimHost(); }
};

// The steps are cumulative and their order is part of the test. Success (1) stays 1 after an
// unchanged write (0), becomes 1 | 2 = 3 when failure is added, and stays 3 when success is
// written again. None with failure is 4 | 2 = 6: the none bit clears the old set first, so 2 is
// left. None alone reads back as 4, not 0, and the next success starts from nothing again.
TEST_F(AuditPolicyTest, ClassicOptionsAddUpUnlessNoneStartsANewSet) {
  // category ObjectAccess starts with no outcome defined.
  const struct {
    ULONG written;
    ULONG queried;
  } steps[] = {
      {POLICY_AUDIT_EVENT_SUCCESS, 1},
      {POLICY_AUDIT_EVENT_UNCHANGED, 1},
      {POLICY_AUDIT_EVENT_FAILURE, 3},  // added to success
      {POLICY_AUDIT_EVENT_SUCCESS, 3},
      {POLICY_AUDIT_EVENT_NONE | POLICY_AUDIT_EVENT_FAILURE, 2},  // a new set
      {POLICY_AUDIT_EVENT_NONE, POLICY_AUDIT_EVENT_NONE},         // auditing off
      {POLICY_AUDIT_EVENT_SUCCESS, 1},
  };
  EXPECT_EQ(0u, queryClassic().options[2]);
  for (const auto& step : steps) {
    ASSERT_EQ(STATUS_SUCCESS, setCategory(AuditCategoryObjectAccess, step.written)) << step.written;
    const Classic classic = queryClassic();
    EXPECT_EQ(step.queried, classic.options[2]) << step.written;
    // Index 1 is the logon category, which starts with both outcomes set. It would change if the
    // zeros sent for the other categories were taken as "no auditing".
    EXPECT_EQ(3u, classic.options[1]) << "the other categories stay";
  }
  // 8 lies outside the defined bits 1, 2 and 4, so the write is refused.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, setCategory(AuditCategoryObjectAccess, 8));
  // The option is 0 here, so this write changes the mode flag and no category.
  ASSERT_EQ(STATUS_SUCCESS, setCategory(AuditCategoryObjectAccess, 0, false));
  EXPECT_FALSE(queryClassic().mode);
}

// A classic write is passed down to the subcategories of its category until the registry value is
// set. After that the two interfaces hold different answers for the same category.
TEST_F(AuditPolicyTest, ClassicWritesReachTheSubcategoriesUnlessTheRegistrySaysOtherwise) {
  ASSERT_EQ(STATUS_SUCCESS, setCategory(AuditCategoryObjectAccess, POLICY_AUDIT_EVENT_SUCCESS));
  EXPECT_EQ(POLICY_AUDIT_EVENT_SUCCESS, subcategorySetting(kFileSystem));
  EXPECT_EQ(POLICY_AUDIT_EVENT_SUCCESS, subcategorySetting(kRegistry));
  // Logon belongs to another category, so it keeps its initial 3.
  EXPECT_EQ(3u, subcategorySetting(kLogon));

  UniqueHkey lsa;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Lsa", 0,
                                         KEY_ALL_ACCESS, lsa.put()));
  const DWORD on = 1;
  // Registry value names are not case sensitive, so the lower-case spelling addresses the same
  // value as the usual mixed case.
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExW(lsa.get(), u"scenoapplylegacyauditpolicy", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), 4));
  ASSERT_EQ(STATUS_SUCCESS, setCategory(AuditCategoryObjectAccess, POLICY_AUDIT_EVENT_FAILURE));
  // The classic side still adds up, 1 | 2 = 3, while the file system subcategory below stays at
  // the 1 it got before the value was set.
  EXPECT_EQ(3u, queryClassic().options[2]);
  EXPECT_EQ(POLICY_AUDIT_EVENT_SUCCESS, subcategorySetting(kFileSystem));
}

TEST_F(AuditPolicyTest, ThePolicyIsForAdministrators) {
  // S-1-5-20 is the well-known SID of Network Service, an account outside the Administrators
  // group.
  sim::setHostFact("ProcessAccount", "S-1-5-20");
  EXPECT_EQ(STATUS_ACCESS_DENIED, queryClassic().status);
  EXPECT_EQ(STATUS_ACCESS_DENIED, setCategory(AuditCategoryLogon, POLICY_AUDIT_EVENT_SUCCESS));
  LSA_OBJECT_ATTRIBUTES attributes{};
  LSA_HANDLE lookup = nullptr;
  // The open succeeds with a right this account may have, yet the query is refused. Access is thus
  // checked again against what the handle was opened with, not just at the open.
  ASSERT_EQ(STATUS_SUCCESS, LsaOpenPolicy(nullptr, &attributes, POLICY_LOOKUP_NAMES, &lookup));
  PVOID buffer = nullptr;
  EXPECT_EQ(STATUS_ACCESS_DENIED, LsaQueryInformationPolicy(lookup, PolicyAuditEventsInformation, &buffer));
  LsaClose(lookup);
  PAUDIT_POLICY_INFORMATION policy = nullptr;
  EXPECT_FALSE(AuditQuerySystemPolicy(&kFileSystem, 1, &policy));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_EQ(ERROR_ACCESS_DENIED, LsaNtStatusToWinError(STATUS_ACCESS_DENIED));
}

// The array of categories is used for the subcategory enumeration further down, so it is freed
// near the end and not right after the first checks.
TEST_F(AuditPolicyTest, CategoriesAndSubcategoriesCarryWindowsNamesAndGuids) {
  GUID* categories = nullptr;
  ULONG count = 0;
  ASSERT_TRUE(AuditEnumerateCategories(&categories, &count));
  ASSERT_EQ(9u, count);
  // The array is in the order of the classic category ids, so index 2 is object access and index 1
  // logon.
  EXPECT_TRUE(categories[2] == kObjectAccess);
  LPWSTR wide = nullptr;
  ASSERT_TRUE(AuditLookupCategoryNameW(&categories[1], &wide));
  EXPECT_EQ(u"Logon/Logoff", std::u16string(wide));
  AuditFree(wide);

  GUID fromId{};
  ASSERT_TRUE(AuditLookupCategoryGuidFromCategoryId(AuditCategoryObjectAccess, &fromId));
  EXPECT_TRUE(fromId == kObjectAccess);
  // Ids run from 0 to 8, so 9 is the first one past the end.
  EXPECT_FALSE(AuditLookupCategoryGuidFromCategoryId(static_cast<POLICY_AUDIT_EVENT_TYPE>(9), &fromId));

  GUID* subcategories = nullptr;
  // With FALSE the call lists the subcategories of the given category. The null category with TRUE
  // further down lists those of all categories, and count is reused for both.
  ASSERT_TRUE(AuditEnumerateSubCategories(&categories[2], FALSE, &subcategories, &count));
  std::vector<std::string> names;
  for (ULONG i = 0; i < count; ++i) {
    LPSTR name = nullptr;
    ASSERT_TRUE(AuditLookupSubCategoryNameA(&subcategories[i], &name));
    names.emplace_back(name);
    AuditFree(name);
  }
  EXPECT_EQ((std::vector<std::string>{"File System", "Registry", "Kernel Object", "SAM", "Certification Services",
                                      "Application Generated", "Handle Manipulation", "File Share",
                                      "Filtering Platform Packet Drop", "Filtering Platform Connection",
                                      "Other Object Access Events", "Detailed File Share", "Removable Storage",
                                      "Central Policy Staging"}),
            names);
  EXPECT_TRUE(subcategories[0] == kFileSystem);
  AuditFree(subcategories);
  ASSERT_TRUE(AuditEnumerateSubCategories(nullptr, TRUE, &subcategories, &count));
  EXPECT_EQ(59u, count);
  AuditFree(subcategories);
  AuditFree(categories);

  LPWSTR name = nullptr;
  // A category GUID is not accepted as a subcategory, even though it is known to the catalog.
  EXPECT_FALSE(AuditLookupSubCategoryNameW(&kObjectAccess, &name));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

// Reading works without the privilege and writing does not, so the first failure must come before
// the helper enables it. Settings here replace each other: success (1) then failure (2) gives 2,
// where the classic options would give 3. None reads back as 0, not 4.
TEST_F(AuditPolicyTest, SubcategoriesAreSetExactlyWithThePrivilege) {
  EXPECT_EQ(0u, subcategorySetting(kFileSystem));
  EXPECT_FALSE(setSubcategory(kFileSystem, POLICY_AUDIT_EVENT_SUCCESS));
  EXPECT_EQ(ERROR_PRIVILEGE_NOT_HELD, GetLastError());
  enableAuditingPrivilege();
  const struct {
    ULONG written;
    ULONG queried;
  } steps[] = {
      {POLICY_AUDIT_EVENT_SUCCESS, 1},
      {POLICY_AUDIT_EVENT_FAILURE, 2},  // replaces, unlike the classic options
      {POLICY_AUDIT_EVENT_UNCHANGED, 2},
      {POLICY_AUDIT_EVENT_SUCCESS | POLICY_AUDIT_EVENT_FAILURE, 3},
      {POLICY_AUDIT_EVENT_NONE, 0},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(setSubcategory(kFileSystem, step.written)) << step.written;
    EXPECT_EQ(step.queried, subcategorySetting(kFileSystem)) << step.written;
  }
  // One bad entry refuses the whole call.
  const AUDIT_POLICY_INFORMATION pair[] = {{kRegistry, POLICY_AUDIT_EVENT_SUCCESS, {}},
                                           {kObjectAccess, POLICY_AUDIT_EVENT_SUCCESS, {}}};
  EXPECT_FALSE(AuditSetSystemPolicy(pair, 2));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  // The first entry of the pair was valid by itself. That it still reads 0 shows the entries are
  // checked before one is applied.
  EXPECT_EQ(0u, subcategorySetting(kRegistry));
  EXPECT_FALSE(setSubcategory(kRegistry, 8));
}

// The privilege is enabled first so that the write fails through the injected fault and not with
// ERROR_PRIVILEGE_NOT_HELD.
TEST_F(AuditPolicyTest, EveryCallFailsOnRequest) {
  enableAuditingPrivilege();
  const std::string fileSystem = sim::guidText(kFileSystem);
  for (const char* call :
       {"AuditEnumerateCategories", "AuditEnumerateSubCategories", "AuditLookupCategoryNameW",
        "AuditLookupSubCategoryNameW", "AuditLookupCategoryGuidFromCategoryId", "AuditQuerySystemPolicy",
        "AuditSetSystemPolicy"}) {
    Velun::test::injectFault(call, ERROR_ACCESS_DENIED);
  }
  GUID* guids = nullptr;
  ULONG count = 0;
  LPWSTR wide = nullptr;
  LPSTR narrow = nullptr;
  GUID guid{};
  PAUDIT_POLICY_INFORMATION policy = nullptr;
  EXPECT_FALSE(AuditEnumerateCategories(&guids, &count));
  EXPECT_FALSE(AuditEnumerateSubCategories(&kObjectAccess, FALSE, &guids, &count));
  EXPECT_FALSE(AuditLookupCategoryNameW(&kObjectAccess, &wide));
  EXPECT_FALSE(AuditLookupSubCategoryNameA(&kFileSystem, &narrow));  // the narrow call counts as the wide one
  EXPECT_FALSE(AuditLookupCategoryGuidFromCategoryId(AuditCategoryLogon, &guid));
  EXPECT_FALSE(AuditQuerySystemPolicy(&kFileSystem, 1, &policy));
  EXPECT_FALSE(setSubcategory(kFileSystem, POLICY_AUDIT_EVENT_SUCCESS));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());

  // The fault is given as a Win32 error and must come back as the matching NTSTATUS. The helper is
  // chosen so that it reaches the faulted call: queryClassic covers open and query, and
  // setCategory the write.
  for (const char* call : {"LsaOpenPolicy", "LsaQueryInformationPolicy", "LsaSetInformationPolicy"}) {
    Velun::test::injectFault(call, ERROR_ACCESS_DENIED);
    const NTSTATUS status = std::string(call) == "LsaSetInformationPolicy"
                                ? setCategory(AuditCategoryLogon, POLICY_AUDIT_EVENT_SUCCESS)
                                : queryClassic().status;
    EXPECT_EQ(STATUS_ACCESS_DENIED, status) << call;
  }
  // A fault aimed at one subcategory leaves the others alone.
  sim::Fault fault;
  fault.operation = "AuditSetSystemPolicy";
  fault.target = fileSystem;
  fault.error = ERROR_INVALID_FUNCTION;
  sim::addFault(fault);
  // Success here also depends on the AuditSetSystemPolicy fault injected at the top no longer
  // being in force: the failed write above has used it up.
  EXPECT_TRUE(setSubcategory(kRegistry, POLICY_AUDIT_EVENT_SUCCESS));
  EXPECT_FALSE(setSubcategory(kFileSystem, POLICY_AUDIT_EVENT_SUCCESS));
}

}  // namespace
}  // namespace win
