// Loading objectives and access policies on the simulated host, observed through velun-host (a
// process of its own): the classic categories and advanced subcategories the objectives need, the
// audit entries of file and registry policies, and their removal.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../settings/agent/agent_settings_test_support.h"
#include "../../support/child_process.h"
#include "../../support/log_capture.h"
#include "../../support/sim_host.h"
#include "eventlog/objectives/access_policy_objects.h"
#include "eventlog/objectives/advanced_audit.h"
#include "eventlog/objectives/audit_entries.h"
#include "objectives_test_support.h"
#include "platform/common/text_conversion.h"
#include "win/error.h"
#include "win/registry.h"
#include "win/sim/host/host_root.h"

namespace Velun {
namespace {

using test::makeTree;
using test::WindowsAgent;

std::string hostTool(std::vector<std::string> args) {
  args.insert(args.begin(), VELUN_HOST_PROGRAM);
  const test::ProcessResult result = test::runProcess(args);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return result.out;
}

bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

std::size_t countLines(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string fields(const std::vector<std::string>& parts) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : "\t") + parts[i];
  return text;
}

const std::string kFilePermissions =
    "FAM_GENERIC_ALL=0,FAM_SPECIFIC_RIGHTS_ALL=0,FAM_STANDARD_RIGHTS_REQUIRED=0,FAM_GENERIC_EXECUTE=0,"
    "FAM_GENERIC_WRITE=0,FAM_DELETE=0,FAM_WRITE_DAC=1,FAM_WRITE_OWNER=0,FAM_GENERIC_READ=0";

std::string folderPolicy(const std::string& path, const std::string& criticality = "3,4,4,4,8,8,0,0,0,0") {
  return fields({"Folder", path, "Both", "FAM_CONTAINER_INHERIT_ACE|FAM_OBJECT_INHERIT_ACE", kFilePermissions,
                 "Include", "*", "Include", "", "0", "Include", "*", criticality});
}

std::string registryPolicy(const std::string& path) {
  return fields({"Registry", path, "Fail", "RAM_CONTAINER_INHERIT_ACE", "RAM_GENERIC_WRITE=1,RAM_DELETE=1", "Include",
                 "*", "Include", "", "0", "Include", "*", "3,4,4,4,8,8,0,0,0,0"});
}

std::string classicObjective(const std::string& ids, const std::string& types, const std::string& general = "**") {
  return fields({"0,4,4,4,0,1,0,0,0,0", types, "32", ids, general, "0", "*", "0", "0", "*", "0", "0"});
}

// A classic objective whose general term is a regular expression.
std::string regexObjective(const std::string& ids, const std::string& expression) {
  return fields({"0,4,4,4,0,1,0,0,0,0", "8", "32", ids, "*" + expression + "*", "0", "*", "0", "0", "*", "0", "1"});
}

class PolicyApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetSimHost();
    ::setenv("VELUN_HOST_TOOL", VELUN_HOST_PROGRAM, 1);
  }

  void configure(std::initializer_list<std::tuple<std::string, std::string, std::string>> values) {
    boost::property_tree::ptree tree = makeTree(values);
    agent = std::make_unique<WindowsAgent>(tree);
    ASSERT_TRUE(agent->load());
    reader = std::make_unique<test::ObjectiveReader>(agent->settings.get(), true);
  }

  std::int32_t load() {
    reader->ClearObjectives();
    return reader->LoadObjectives(true);
  }

  // The folder C:\Finance and the key MACHINE\SOFTWARE\Finance, the folder with audit entries of
  // an administrator's own, one of them for Everyone.
  void makeFinanceObjects() {
    makeFolder("Finance");
    win::UniqueHkey key;
    ASSERT_EQ(win::ERROR_SUCCESS, win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Finance", 0, nullptr, 0,
                                                       win::KEY_ALL_ACCESS, nullptr, key.put(), nullptr));
    hostTool({"acl", "add-audit", "C:\\Finance", "Administrators", "0x00010000", "3", "success"});
    hostTool({"acl", "add-audit", "C:\\Finance", "Everyone", "0x00020000", "3", "failure"});
  }

  std::filesystem::path makeFolder(const std::string& name) {
    const auto folder = win::sim::driveCRoot() / name;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "q3.xlsx") << "x";
    return folder;
  }

  std::unique_ptr<WindowsAgent> agent;
  std::unique_ptr<test::ObjectiveReader> reader;
};

TEST_F(PolicyApplicationTest, ClassicCategoriesFollowTheObjectives) {
  // Something the objectives do not need is switched off, and what they need is switched on: a
  // category that audited more keeps only what is needed (a write replaces, it does not add).
  hostTool({"audit", "classic", "System", "1"});
  hostTool({"audit", "classic", "PolicyChange", "3"});
  configure({{"Config", "Audit", "1"},
             {"Config", "AdvancedAudit", "0"},
             {"Objective", "Objective1", classicObjective("Logon_Logoff", "24")},
             {"Objective", "Objective2", classicObjective("560,608", "16")}});
  test::LogCapture log;
  EXPECT_EQ(load(), 2);
  const std::string shown = hostTool({"audit", "show"});
  EXPECT_TRUE(hasLine(shown, "AuditingMode\ton")) << shown;
  EXPECT_TRUE(hasLine(shown, "0\tSystem\tNo Auditing")) << shown;
  EXPECT_TRUE(hasLine(shown, "1\tLogon\tSuccess and Failure")) << shown;
  EXPECT_TRUE(hasLine(shown, "2\tObjectAccess\tSuccess")) << shown;
  EXPECT_TRUE(hasLine(shown, "5\tPolicyChange\tSuccess")) << shown;
  EXPECT_TRUE(hasLine(shown, "8\tAccountLogon\tSuccess and Failure")) << shown;
  // The subcategories follow their categories.
  EXPECT_NE(shown.find("\tFile System\tSuccess\n"), std::string::npos) << shown;
  // Every change is logged with the value before it.
  EXPECT_TRUE(log.contains("Audit Category 'System': Updated, new value is No auditing[4], was SUCCESS, FAILURE[3]"));
  EXPECT_TRUE(log.contains("Audit Category 'PolicyChange': Updated, new value is SUCCESS[1], was SUCCESS, FAILURE[3]"));

  // A second load with the same objectives changes nothing.
  log.clear();
  load();
  EXPECT_EQ(hostTool({"audit", "show"}), shown);
  EXPECT_FALSE(log.contains("Updated, new value"));
}

TEST_F(PolicyApplicationTest, AuditOffLeavesThePolicyAlone) {
  hostTool({"audit", "classic", "System", "1"});
  hostTool({"audit", "set", "Registry", "both"});
  const std::string before = hostTool({"audit", "show"});
  configure({{"Config", "Audit", "0"},
             {"Config", "AdvancedAudit", "1"},
             {"Config", "FileAudit", "1"},
             {"Objective", "Objective1", classicObjective("Logon_Logoff", "24")}});
  EXPECT_EQ(load(), 1);
  EXPECT_EQ(hostTool({"audit", "show"}), before);
}

// An advanced objective for record 4663 that names two subcategories' events.
std::string subcategoryObjective() {
  return R"({"events":["File System.Success","Handle Manipulation.Failure","Handle Manipulation.Success",""],)"
         R"("general_match":{"data":"**","exclude":"0"},)"
         R"("general_match_regex":"0","event_id_match":{"data":["4663","*"],"exclude":"0"},)"
         R"("user_match":{"data":["*"],"exclude":"0"},"source_match":{"data":["*"],"exclude":"0"},)"
         R"("event_type":{"SuccessAudit":"1","FailureAudit":"0","Information":"0","Warning":"0","Error":"0",)"
         R"("Critical":"0","Verbose":"0","ActivityTracing":"0"},"log_type":{"Security":"1","System":"0",)"
         R"("Application":"0","DirectoryService":"0","DNSServer":"0","DFSReplication":"0","LegacyFRS":"0",)"
         R"("CustomEventLog":"0"},"criticality":{"velun_alert_level":"2","syslog3164_alert_level":"4",)"
         R"("syslogAlt_alert_level":"4","syslog5424_alert_level":"4","cef_alert_level":"5","leef_alert_level":"5",)"
         R"("reserve1":"0","reserve2":"0","reserve3":"0","reserve4":"0"}})";
}

TEST_F(PolicyApplicationTest, AdvancedObjectivesSetTheirSubcategoriesOnce) {
  const std::string objective = subcategoryObjective();
  hostTool({"audit", "set", "Process Creation", "success"});
  configure({{"Config", "Audit", "1"}, {"Config", "AdvancedAudit", "1"}, {"AdvObjective", "AdvObjective1", objective}});
  test::LogCapture log;
  EXPECT_EQ(load(), 1);
  ASSERT_EQ(reader->ObjectiveCount(), 2u);
  EXPECT_EQ(reader->Objective(0).bottom, 4663);
  EXPECT_EQ(reader->Objective(1).bottom, ANY_EVENT_ID);
  const std::string shown = hostTool({"audit", "show"});
  EXPECT_NE(shown.find("\tFile System\tSuccess\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\tHandle Manipulation\tSuccess and Failure\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\tProcess Creation\tNo Auditing\n"), std::string::npos) << shown;
  // Success and failure of a subcategory are written together: one change, logged with both values.
  EXPECT_EQ(log.matching("Audit Subcategory 'Handle Manipulation': changed").size(), 1u);
  EXPECT_EQ(log.matching("Audit Subcategory 'Process Creation': changed").size(), 1u);
}

// The sources of an advanced objective are joined whole, however long their escaped text grows:
// an item left out would let through records the operator excluded.
TEST_F(PolicyApplicationTest, AnAdvancedObjectivesSourcesAreJoinedWhole) {
  std::string sources;
  for (int i = 0; i < 20; ++i) sources += std::string(i == 0 ? "" : ",") + "\"a&&&&&&&" + char('a' + i) + "\"";
  std::string objective = subcategoryObjective();
  const std::string any = R"("source_match":{"data":["*"])";
  objective.replace(objective.find(any), any.size(), R"("source_match":{"data":[)" + sources + "]");
  configure({{"Config", "Audit", "1"}, {"Config", "AdvancedAudit", "1"}, {"AdvObjective", "AdvObjective1", objective}});
  EXPECT_EQ(load(), 1);
  ASSERT_EQ(reader->ObjectiveCount(), 2u);
  EXPECT_EQ(reader->Objective(0).sourcePatterns.size(), 20u);
  EXPECT_NE(reader->Objective(0).sourceMatch.find("a&amp;&amp;&amp;&amp;&amp;&amp;&amp;t"), std::string::npos)
      << reader->Objective(0).sourceMatch;
}

// Access policies are read past a gap in their numbers too: FAM2 and RAM3 alone load.
TEST_F(PolicyApplicationTest, AccessPoliciesAreReadPastAGap) {
  makeFinanceObjects();
  configure({{"Config", "Audit", "1"},
             {"Config", "FileAudit", "1"},
             {"FAM", "FAM2", folderPolicy("C:\\Finance")},
             {"RAM", "RAM3", registryPolicy("MACHINE\\SOFTWARE\\Finance")}});
  EXPECT_EQ(load(), 2);
  ASSERT_EQ(reader->ObjectiveCount(), 6u);
  EXPECT_EQ(reader->Objective(0).objectiveNumber, 2);
  EXPECT_EQ(reader->Objective(5).objectiveNumber, 3);
}

TEST_F(PolicyApplicationTest, AccessPoliciesGetOneEntryBesideTheEntriesOfOthers) {
  makeFinanceObjects();
  configure({{"Config", "Audit", "1"},
             {"Config", "AdvancedAudit", "0"},
             {"Config", "FileAudit", "1"},
             {"FAM", "FAM1", folderPolicy("C:\\Finance")},
             {"RAM", "RAM1", registryPolicy("MACHINE\\SOFTWARE\\Finance")}});
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(load(), 2);
    // Three event-ID ranges per policy.
    EXPECT_EQ(reader->ObjectiveCount(), 6u);
    const std::string folder = hostTool({"acl", "show", "C:\\Finance"});
    EXPECT_EQ(countLines(folder, "SACL\tAUDIT\tEveryone\tS-1-1-0\t0x01140000\t0x03\tsuccess,failure\n"), 1u) << folder;
    EXPECT_TRUE(hasLine(folder, "SACL\tAUDIT\tEveryone\tS-1-1-0\t0x00020000\t0x03\tfailure")) << folder;
    EXPECT_NE(folder.find("SACL\tAUDIT\tBUILTIN\\Administrators\tS-1-5-32-544\t0x00010000\t0x03\tsuccess\n"),
              std::string::npos)
        << folder;
    const std::string registry = hostTool({"acl", "show", "MACHINE\\SOFTWARE\\Finance"});
    EXPECT_EQ(countLines(registry, "SACL\tAUDIT\tEveryone\tS-1-1-0\t0x41110000\t0x02\tfailure\n"), 1u) << registry;
  }
  EXPECT_TRUE(hasLine(hostTool({"audit", "show"}), "2\tObjectAccess\tSuccess and Failure"));

  // Deleting the policies takes off the agent's entries only.
  EXPECT_TRUE(reader->RemoveFRAMPolicy(1, "", false));
  EXPECT_TRUE(reader->RemoveFRAMPolicy(1, "", true));
  const std::string folder = hostTool({"acl", "show", "C:\\Finance"});
  EXPECT_EQ(folder.find("0x01140000"), std::string::npos) << folder;
  EXPECT_EQ(countLines(folder, "SACL\tAUDIT"), 2u) << folder;
  EXPECT_EQ(countLines(hostTool({"acl", "show", "MACHINE\\SOFTWARE\\Finance"}), "SACL\tAUDIT"), 0u);
  // Nothing of the agent's is left to remove.
  EXPECT_FALSE(reader->RemoveFRAMPolicy(1, "", false));
}

// An edit replaces the entry the agent wrote for the policy and a deletion takes it off; an entry
// for Everyone that differs from it in any bit stays, whoever wrote it: another tool's full-access
// entry carries the bits of the agent's entries too, and one like an earlier version of the policy
// asked for cannot be told from an administrator's.
TEST_F(PolicyApplicationTest, AnEditOrADeletionTakesOffOnlyTheEntryTheAgentWroteForThePolicy) {
  makeFinanceObjects();
  hostTool({"acl", "add-audit", "C:\\Finance", "Everyone", "0x011F01FF", "3", "success"});
  hostTool({"acl", "add-audit", "MACHINE\\SOFTWARE\\Finance", "Everyone", "0x00020000", "2", "both"});
  configure({{"Config", "Audit", "1"},
             {"Config", "FileAudit", "1"},
             {"FAM", "FAM1", folderPolicy("C:\\Finance")},
             {"RAM", "RAM1", registryPolicy("MACHINE\\SOFTWARE\\Finance")}});
  ASSERT_EQ(load(), 2);
  const std::string everyone = "SACL\tAUDIT\tEveryone\tS-1-1-0\t";
  const std::string others = everyone + "0x011F01FF\t0x03\tsuccess\n";
  auto folder = [] { return hostTool({"acl", "show", "C:\\Finance"}); };
  auto registry = [] { return hostTool({"acl", "show", "MACHINE\\SOFTWARE\\Finance"}); };
  ASSERT_EQ(countLines(folder(), everyone + "0x01140000\t0x03\tsuccess,failure\n"), 1u) << folder();

  // Same objects, other rights and outcomes.
  FAM_POLICY file;
  std::string error;
  ASSERT_TRUE(static_cast<bool>(reader->ReadFAMPolicy(1, file, error))) << error;
  file.permissions["FAM_WRITE_DAC"] = 0;
  file.permissions["FAM_DELETE"] = 1;
  reader->SaveFAMPolicy(1, file, true);
  RAM_POLICY key;
  ASSERT_TRUE(static_cast<bool>(reader->ReadRAMPolicy(1, key, error))) << error;
  key.eventType = "Both";
  reader->SaveRAMPolicy(1, key, true);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(load(), 2);
    const std::string files = folder();
    EXPECT_EQ(countLines(files, everyone + "0x01110000\t0x03\tsuccess,failure\n"), 1u) << files;
    EXPECT_EQ(countLines(files, "0x01140000"), 0u) << files;
    EXPECT_EQ(countLines(files, others), 1u) << files;
    EXPECT_EQ(countLines(files, "SACL\tAUDIT"), 4u) << files;
    const std::string keys = registry();
    EXPECT_EQ(countLines(keys, everyone + "0x41110000\t0x02\tsuccess,failure\n"), 1u) << keys;
    EXPECT_EQ(countLines(keys, "SACL\tAUDIT"), 2u) << keys;
  }

  // An entry like the one the policy asked for before its edit.
  hostTool({"acl", "add-audit", "C:\\Finance", "Everyone", "0x01140000", "3", "both"});
  EXPECT_TRUE(reader->RemoveFRAMPolicy(1, "", false));
  EXPECT_TRUE(reader->RemoveFRAMPolicy(1, "", true));
  const std::string files = folder();
  EXPECT_EQ(countLines(files, "0x01110000"), 0u) << files;
  EXPECT_EQ(countLines(files, others), 1u) << files;
  EXPECT_EQ(countLines(files, everyone + "0x01140000\t0x03\tsuccess,failure\n"), 1u) << files;
  EXPECT_TRUE(hasLine(files, everyone + "0x00020000\t0x03\tfailure")) << files;
  EXPECT_EQ(countLines(files, "SACL\tAUDIT"), 4u) << files;
  const std::string keys = registry();
  EXPECT_EQ(countLines(keys, "0x411"), 0u) << keys;
  EXPECT_TRUE(hasLine(keys, everyone + "0x00020000\t0x02\tsuccess,failure")) << keys;
  // Nothing of the policy's own is left to remove.
  EXPECT_FALSE(reader->RemoveFRAMPolicy(1, "", false));
}

TEST_F(PolicyApplicationTest, OneBadObjectiveOrPolicyIsSkippedAndTheOthersLoad) {
  makeFolder("Finance");
  makeFolder("Sales");
  configure({{"Config", "Audit", "1"},
             {"Config", "FileAudit", "1"},
             {"FAM", "FAM1", folderPolicy("C:\\Finance").replace(0, 6, "Drawer")},
             {"FAM", "FAM2", folderPolicy("C:\\Missing")},
             {"FAM", "FAM3", folderPolicy("C:\\Sales", "x,4,4,4,8,8,0,0,0,0")},
             {"FAM", "FAM4", folderPolicy("C:\\Finance")},
             {"RAM", "RAM1", registryPolicy("MACHINE\\SOFTWARE\\Nowhere")},
             {"Objective", "Objective1", classicObjective("4624", "0")},
             {"Objective", "Objective2", regexObjective("4625", "(unclosed")},
             {"Objective", "Objective3", classicObjective("[4634-4635]", "16")}});
  test::LogCapture log;
  EXPECT_EQ(load(), 3 + 4 + 1);
  // The third and fourth file policies (three ranges each) and the third objective (one range).
  ASSERT_EQ(reader->ObjectiveCount(), 7u);
  EXPECT_EQ(reader->Objective(0).objectiveNumber, 3);
  // A criticality that is not a number reads as the lowest level.
  EXPECT_EQ(reader->Objective(0).criticalityLevels[0], 0);
  EXPECT_EQ(reader->Objective(3).objectiveNumber, 4);
  EXPECT_EQ(reader->Objective(6).bottom, 4634);
  EXPECT_EQ(reader->Objective(6).top, 4635);
  for (const char* line : {"FAM: ignoring policy : 1 : FAM: Invalid policy type : Drawer",
                           "FAM: ignoring policy : 2 : Path does not exist",
                           "RAM: ignoring policy : 1 : Registry Key does not exist",
                           "Objective.Objective1 : field 2 (event types) \"0\" selects no event type",
                           "Objective.Objective2 : the search term \"(unclosed\" is no regular expression"})
    EXPECT_TRUE(log.contains(line)) << line;
  EXPECT_FALSE(log.contains("FAM: ignoring policy : 3"));
}

TEST_F(PolicyApplicationTest, WithoutTheSecurityPrivilegeNoEntryIsWritten) {
  makeFolder("Finance");
  configure({{"Config", "Audit", "1"}, {"Config", "FileAudit", "1"}, {"FAM", "FAM1", folderPolicy("C:\\Finance")}});
  // An account of its own, which does not hold SeSecurityPrivilege.
  const std::string added = hostTool({"account", "add-user", "operator", "runs the agent"});
  hostTool({"host", "set", "ProcessAccount", added.substr(0, added.find('\n'))});
  test::LogCapture log;
  EXPECT_FALSE(AcquireSecurityPrivilege());
  EXPECT_EQ(load(), 1);
  EXPECT_TRUE(log.contains("FAM: Cannot enable SE_SECURITY_NAME privilege for the audit policy 1"));
  EXPECT_EQ(reader->ObjectiveCount(), 0u) << "a policy without its audit entry adds no objective";
  hostTool({"host", "set", "ProcessAccount", ""});
  EXPECT_EQ(hostTool({"acl", "show", "C:\\Finance"}).find("Everyone"), std::string::npos);
}

// An agent that may not change the advanced audit policy says so once per load: its advanced
// objectives would otherwise wait for records Windows was never asked to write, in silence.
TEST_F(PolicyApplicationTest, WithoutTheRightToChangeTheAdvancedPolicyEachLoadSaysSoOnce) {
  const std::string objective = subcategoryObjective();
  configure({{"Config", "Audit", "1"}, {"Config", "AdvancedAudit", "1"}, {"AdvObjective", "AdvObjective1", objective}});
  // An administrator whose groups do not hold SeSecurityPrivilege: it reads the policy, and
  // Windows refuses every change.
  const std::string added = hostTool({"account", "add-user", "operator", "runs the agent"});
  const std::string sid = added.substr(0, added.find('\n'));
  hostTool({"account", "add-member", "Administrators", sid});
  hostTool({"account", "revoke", "Administrators", "SeSecurityPrivilege"});
  hostTool({"host", "set", "ProcessAccount", sid});
  test::LogCapture log;
  for (int n = 1; n <= 2; ++n) {
    EXPECT_EQ(load(), 1);
    const auto said = log.matching("The advanced audit policy cannot be changed");
    ASSERT_EQ(said.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(said.back().severity, Severity::warning);
  }
  hostTool({"host", "set", "ProcessAccount", ""});
  EXPECT_NE(hostTool({"audit", "show"}).find("\tFile System\tNo Auditing\n"), std::string::npos);
}

TEST_F(PolicyApplicationTest, LsaFailuresAnswerFalseWithTheirStatus) {
  configure({{"Config", "Audit", "1"}, {"Objective", "Objective1", classicObjective("4624", "16")}});
  reader->ClearObjectives();
  reader->LoadObjectives(true);
  hostTool({"fault", "add", "LsaQueryInformationPolicy", "--error", "5", "--count", "0"});
  test::LogCapture log;
  EXPECT_FALSE(reader->ApplyAuditPolicy());
  EXPECT_FALSE(reader->EnableObjectAccessCategory());
  EXPECT_EQ(log.matching("ERROR: Local Security Policy query failed: status 0xC0000022").size(), 2u);
}


TEST_F(PolicyApplicationTest, AdvancedPolicyObjectsAndTheirFailures) {
  AuditCategoryList list;
  const std::vector<AuditCategory*> categories = GetAuditCategories(list);
  ASSERT_EQ(categories.size(), 9u);
  std::vector<std::string> names;
  for (AuditSubcategory* subcategory : categories[1]->GetSubcategories()) names.push_back(toNarrow(subcategory->GetName()));
  EXPECT_NE(std::find(names.begin(), names.end(), "Logon"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "File System"), names.end()) << "only the category's own";
  // Characters other than letters, digits, "_", "." and blanks are not part of an event name.
  EXPECT_EQ(subcategoryEventName("User / Device Claims", "Success"), "User  Device Claims.Success");
  EXPECT_EQ(subcategoryEventName("Other Logon/Logoff Events", "Failure"), "Other LogonLogoff Events.Failure");

  configure({{"Config", "Audit", "1"}, {"Config", "AdvancedAudit", "1"}});
  hostTool({"fault", "add", "AuditEnumerateCategories", "--error", "5"});
  test::LogCapture log;
  load();
  EXPECT_TRUE(log.contains("Failed to retrieve category list: 5"));
  EXPECT_TRUE(log.contains("Unable to fetch system audit policy information: Failed to retrieve category list: 5"));
}

}  // namespace
}  // namespace Velun
