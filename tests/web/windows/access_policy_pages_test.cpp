// The file and registry access policy pages over settings in memory and the simulated host: the
// rows the objectives page lists, the add and change forms, their posts stored through the
// event-log reader and read back, and every refusal (bad values, duplicates, nonce, session).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/logic/tribool.hpp>
#include <boost/property_tree/ptree.hpp>

#include "../../eventlog/objectives/objectives_test_support.h"
#include "../../support/log_capture.h"
#include "../../support/sim_host.h"
#include "../agent/page_site.h"
#include "windows_site_fixture.h"
#include "eventlog/objectives/access_policy_objects.h"
#include "platform/common/html.h"
#include "settings/store/settings_tree.h"
#include "web/server/form.h"
#include "web/server/input_fields.h"
#include "web/server/session.h"
#include "web/windows/windows_velun_agent_web_site.h"
#include "win/sim/host/host_root.h"

namespace Velun::test {
namespace {

using PolicyPostBody = std::vector<std::pair<std::string, std::string>>;

// A service whose event-log reader is the reader base over the test's settings.
class AccessPolicyService : public PageService {
 public:
  // The reader is built on the address of the same settings object the base gets, so pages and
  // reader see the same stored values. Those settings must outlive the service, which neither
  // copies nor owns them.
  explicit AccessPolicyService(WindowsAgentConfiguration& settings)
      : PageService(settings), reader(std::make_unique<ObjectiveReader>(&settings)) {}
  // Hands out a plain pointer while the unique_ptr keeps ownership, so the result is valid only as
  // long as this service lives.
  Core* getCore() override { return reader.get(); }
  std::unique_ptr<ObjectiveReader> reader;
};

// Builds a stored value as 13 tab-separated fields: the five arguments, seven fixed search fields
// and the criticality list. A tab inside an argument would shift all later fields. The first
// number of the criticality list decides the row's severity in these tests: 3 shows as PRIORITY, 4
// as CRITICAL and 0 as CLEAR.
std::string storedAccessPolicy(const std::string& type, const std::string& object, const std::string& eventType,
                        const std::string& scope, const std::string& permissions,
                        const std::string& criticality = "3,4,4,4,8,8,0,0,0,0") {
  return type + "\t" + object + "\t" + eventType + "\t" + scope + "\t" + permissions +
         "\tInclude\t*\tInclude\t*\t0\tInclude\t*\t" + criticality;
}

// SetUp creates this folder, so its row can report OK. FAM_GENERIC_READ=0 is there on purpose: a
// permission stored as 0 must be neither listed in the row nor ticked in the change form.
const std::string FAM_FINANCE = storedAccessPolicy("Folder", "C:\\Finance", "Both", "FAM_CONTAINER_INHERIT_ACE|FAM_OBJECT_INHERIT_ACE",
                                        "FAM_DELETE=1,FAM_WRITE_DAC=1,FAM_GENERIC_READ=0");
// Nothing in these tests creates this file, which is what makes its row show the missing-path
// warning. The criticality list starts with 4 instead of the default 3, so its severity differs
// from that of FAM_FINANCE.
const std::string FAM_MISSING = storedAccessPolicy("File", "C:\\missing.txt", "Fail", "FAM_NO_PROPAGATE_INHERIT_ACE",
                                        "FAM_GENERIC_ALL=1", "4,4,4,4,8,8,0,0,0,0");
// Serves as the policy that must survive: tests place it beside the one being edited, or supply it
// from the group-policy source, and compare the stored text with this constant afterwards.
const std::string FAM_SALES = storedAccessPolicy("Folder", "C:\\Sales", "Success", "FAM_NO_PROPAGATE_INHERIT_ACE", "FAM_DELETE=1");

class AccessPolicyPageTest : public WindowsPageTest {
 protected:
  // The base fixture is set up first, and only then is the folder made under the simulated drive
  // C. Without the folder, the row for FAM_FINANCE would warn about its path instead of showing
  // OK.
  void SetUp() override {
    WindowsPageTest::SetUp();
    std::filesystem::create_directories(win::sim::driveCRoot() / "Finance");
  }
  // The site holds a raw pointer to the service, and both refer to the agent's settings, so they
  // go in that order before the base tears down. Left to the destructors, policyService, a member
  // of this class, would be destroyed before the site, which belongs to a base class.
  void TearDown() override {
    windows.reset();
    policyService.reset();
    WindowsPageTest::TearDown();
  }
  // The stored values; those in fixed are supplied by a group-policy source (read-only).
  void buildPolicies(Rows rows, const Rows& fixed = {}) {
    // Tests with a table of cases call this once per case. The site and service of the previous
    // round still point at the old settings, so they are dropped, site first, before build() runs
    // again.
    windows.reset();
    policyService.reset();
    // The rows are taken by value so that this extra one is added to a copy and the caller's case
    // table stays as it was.
    rows.emplace_back("Config", "FileAudit", "0");
    build(false, rows);
    // A fatal failure inside build() returns only from build() itself. This check ends the helper
    // too, before agent is dereferenced below.
    ASSERT_FALSE(HasFatalFailure());
    if (!fixed.empty()) {
      boost::property_tree::ptree policy;
      policy.put(settingsPath(makeSettingsPath("Network", "SyslogPriority")), "5");
      // Fixed values go into a separate policy tree and not into rows, so the settings can tell
      // them from values that may be edited.
      for (const auto& [section, key, value] : fixed) policy.put(settingsPath(makeSettingsPath(section, key)), value);
      agent->sgp.write(policy);
      // The settings pick up the policy source on load, so the load has to follow the write and
      // come before the service and site are built.
      ASSERT_TRUE(agent->settings->load());
    }
    policyService = std::make_unique<AccessPolicyService>(*agent->settings);
    windows = std::make_unique<WindowsVelunAgentWebSite>(policyService.get(), agent->settings.get());
    // The requests of the base fixture go to this pointer. It has to be set again after each
    // rebuild, because the site it pointed to has been destroyed.
    served = windows.get();
  }
  // Logs in through a first request when there is no cookie yet, then looks the session up by that
  // cookie. A test that wants a fresh session clears the cookie first; otherwise the same session
  // is used again.
  std::shared_ptr<Session> session() {
    if (cookie.empty()) get("/status");
    return windows->sessions().find(cookie);
  }
  // What the objectives page leaves in the session before it sends the browser here.
  void chooseAction(const std::string& action, const std::string& name = {}, const std::string& famCount = "1",
                    const std::string& ramCount = "0") {
    const std::shared_ptr<Session> s = session();
    s->setAttribute("Action", action);
    s->setAttribute("AddRetry", std::string("false"));
    s->setAttribute("objective_count", std::string("0"));
    s->setAttribute("objective_count_fam", famCount);
    s->setAttribute("objective_count_ram", ramCount);
    // An empty name sets nothing and clears nothing: an objective_name from an earlier choice in
    // the same session is not removed here.
    if (!name.empty()) s->setAttribute("objective_name", name);
  }
  // The text starts as "kept " so that a caller can tell rows that were appended from rows that
  // replaced what was there. The form collects the buttons and the count field.
  std::string rows(bool registry, Form& form) {
    std::string out = "kept ";
    return registry ? windows->ramPolicyRows(out, form) : windows->famPolicyRows(out, form);
  }
  std::string storedPolicy(const std::string& section, int number) {
    return agent->settings->getOptionalString(section, section + std::to_string(number)).value_or("<none>");
  }
  // The last notification of the session: its text, or "" when there is none.
  std::string lastNotice(std::int32_t criticality) {
    for (const Notification& n : session()->notifications().notifications()) {
      if (n.criticality == criticality) return n.text;
    }
    return {};
  }
  // A complete post that is accepted as it stands once a nonce is added, so a test that changes
  // one field knows which field caused the outcome. The four alert levels 2, 5, 6 and 7 all
  // differ, which shows up any mix-up between them.
  static PolicyPostBody folderPost(const std::string& object) {
    return {{"FAMObjectTypes", "Folder"},
            {"FAMObjectValue", object},
            {"EventTypes", "Success"},
            {"FAMInheritanceFlags", "FAM_CONTAINER_INHERIT_ACE"},
            {"FAM_DELETE", "1"},
            {"GeneralSearchType", "Include"},
            {"GeneralSearchVal", "*"},
            {"UserSearchType", "Include"},
            {"UserSearchVal", "*"},
            {"VelunAlertLevel", "2"},
            {"SyslogAlertLevel", "5"},
            {"CefAlertLevel", "6"},
            {"LeefAlertLevel", "7"},
            {"ui_ChangeConfiguration", "Change Configuration"}};
  }
  // Drops every pair with this name and then appends at most one, at the end of the body. A field
  // that was not in the body is simply added, which is how a case can post GeneralSearchRegex. An
  // empty value only removes, as for the nonce.
  static void replace(PolicyPostBody& body, const std::string& name, const std::string& value) {
    body.erase(std::remove_if(body.begin(), body.end(), [&](const auto& p) { return p.first == name; }), body.end());
    if (value == "<blank>") {
      body.emplace_back(name, "");
    } else if (!value.empty()) {
      body.emplace_back(name, value);
    }
  }

  std::unique_ptr<AccessPolicyService> policyService;
};

TEST_F(AccessPolicyPageTest, RowsOfTheStoredPolicies) {
  struct Case {
    const char* name;
    Rows stored;
    std::size_t count;       // the highest number stored, past which an add writes
    std::size_t buttonRows;  // the rows with their two buttons
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  // In the second case FAM3 is missing, so the highest number is 4 while only three rows exist. In
  // the third, FAM2 has a bad event type: it still counts towards the 3 and still shows its
  // escaped path, but it gets an error and no buttons, and FAM3 after it must still appear.
  const Case cases[] = {
      {"none", {}, 0, 0, {}, {"<tr"}},
      {"a gap hides nothing",
       {{"FAM", "FAM1", FAM_FINANCE}, {"FAM", "FAM2", FAM_MISSING}, {"FAM", "FAM4", FAM_SALES}},
       4,
       3,
       {"<tr class=\"row-PRIORITY\">", "<td class=\"severity-text\">PRIORITY</td>", "<td>Success, Fail</td>",
        "<td>Folder</td>", "<td>C:\\Finance</td>", "<td>This folder, subfolders and files</td>",
        "<td>Delete file / folder<br>Change file / folder permissions<br></td>", "<div class=\"success\"> OK </div>",
        "<tr class=\"row-CRITICAL\">", "<td>Fail</td>", "<td>This folder only</td>", "<td>All permissions<br></td>",
        "<div class=\"warning\"> Path does not exist </div>",
        "<input type=\"SUBMIT\" name=\"FAM1\" id=\"FAM1\" value=\"Delete FAM\"",
        "<input type=\"SUBMIT\" name=\"FAM2\" id=\"FAM2\" value=\"Modify FAM\"", "Sales",
        "<input type=\"SUBMIT\" name=\"FAM4\" id=\"FAM4\" value=\"Delete FAM\""},
       {"name=\"FAM3\"", "disabled"}},
      {"unreadable second",
       {{"FAM", "FAM1", FAM_FINANCE},
        {"FAM", "FAM2", storedAccessPolicy("Folder", "C:\\R&D", "Always", "x", "FAM_DELETE=1")},
        {"FAM", "FAM3", FAM_SALES}},
       3,
       2,
       {"<td>C:\\Finance</td>", "<div class=\"error\">FAM: Invalid event type : Always</div>", "<td>C:\\R&amp;D</td>",
        "Sales", "name=\"FAM3\""},
       {"C:\\R&D", "name=\"FAM2\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buildPolicies(c.stored);
    // Capturing starts after the settings are built, so the count below covers only what drawing
    // the rows logs.
    LogCapture log(true);
    Form form("objectives", "/objective");
    const std::string out = rows(false, form);
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The same idiom is used for stored values and messages further down.
    EXPECT_EQ(0u, out.rfind("kept ", 0)) << "rows are appended";
    for (const std::string& text : c.shown) EXPECT_NE(std::string::npos, out.find(text)) << text;
    for (const std::string& text : c.absent) EXPECT_EQ(std::string::npos, out.find(text)) << text;
    ASSERT_TRUE(form.getField("objective_count_fam"));
    EXPECT_EQ(std::to_string(c.count), form.getField("objective_count_fam")->getValue());
    EXPECT_EQ(c.count != 0, windows->famPoliciesPresent());
    // With the gap, 3 rows give 2 * 3 + 1 = 7 fields; with the unreadable policy, 2 rows give 5.
    // An empty list still has its count field.
    EXPECT_EQ(2 * c.buttonRows + 1, form.fields.size()) << "two buttons per row and the count";
    const bool broken = std::string(c.name) == "unreadable second";
    // The unreadable policy must be logged exactly once per drawing, and the other cases must not
    // log this line at all.
    EXPECT_EQ(broken ? 1u : 0u, log.matching("FAM: ignoring policy : 2 : FAM: Invalid event type : Always").size());
  }
}

TEST_F(AccessPolicyPageTest, RegistryRowsAndPolicyFixedButtons) {
  // The angle brackets in the key prove that the row escapes it. Write Owner is stored before the
  // full permission but is expected after it, so the row follows the page's own order and not the
  // stored one.
  const std::string key = storedAccessPolicy("Registry", "MACHINE\\SOFTWARE\\<Test>", "Both", "RAM_CONTAINER_INHERIT_ACE",
                                      "RAM_WRITE_OWNER=1,RAM_GENERIC_ALL=1", "0,4,4,4,8,8,0,0,0,0");
  // FAM1 is an ordinary stored value while FAM2 comes only from the policy source, so one table
  // holds an editable and a fixed policy side by side.
  buildPolicies({{"FAM", "FAM1", FAM_FINANCE}, {"RAM", "RAM1", key}}, {{"FAM", "FAM2", FAM_SALES}});
  Form form("objectives", "/objective");
  const std::string registry = rows(true, form);
  for (const char* text : {"<td>MACHINE\\SOFTWARE\\&lt;Test&gt;</td>", "<td>This key and subkeys</td>",
                           "<td>All permissions<br>Write Owner<br></td>", "Registry Key does not exist", "row-CLEAR"}) {
    EXPECT_NE(std::string::npos, registry.find(text)) << text;
  }
  EXPECT_TRUE(windows->ramPoliciesPresent());
  EXPECT_EQ("1", form.getField("objective_count_ram")->getValue());

  const std::string files = rows(false, form);
  EXPECT_EQ(std::string::npos, files.find("name=\"FAM1\" id=\"FAM1\" value=\"Modify FAM\" disabled"));
  // Both buttons of the fixed policy must be disabled, since changing and deleting would each
  // alter a value that the policy source owns.
  for (const char* action : {"Modify FAM", "Delete FAM"}) {
    EXPECT_NE(std::string::npos, files.find(std::string("name=\"FAM2\" id=\"FAM2\" value=\"") + action + "\" disabled"))
        << action;
  }
}

TEST_F(AccessPolicyPageTest, AddFormRoundTrip) {
  buildPolicies({{"FAM", "FAM1", FAM_FINANCE}});
  // One policy is stored and the session's count is 1, so this add has to end up as FAM2.
  chooseAction("Add FAM Policy");
  const std::string page = get("/setfam").content;
  for (const char* text :
       {"<form name=\"FAM\" id =\"FAM\" method=\"POST\" action=\"/setfam\">", "File Activity Monitoring (FAM) Policy",
        "id=\"FAMObjectTypes_File\" value=\"File\" checked", "id=\"EventTypes_Both\" value=\"Both\" checked",
        "name=\"GeneralSearchVal\"", "value=\"*\"", "handleFAM_GENERIC_ALLClick", "_onload.push",
        "name=\"FAMObjectiveCount\"  id=\"FAMObjectiveCount\"  value=\"1\"", "Take ownership of file / folder"}) {
    EXPECT_NE(std::string::npos, page.find(text)) << text;
  }
  // The add flag must not reach the browser, and a new policy must start with no permission ticked
  // and no scope chosen.
  for (const char* text : {"addFAM", " checked id=\"FAM", "FAMInheritanceFlags_FAM_NO_PROPAGATE_INHERIT_ACE\" value=\"FAM_NO_PROPAGATE_INHERIT_ACE\" checked"}) {
    EXPECT_EQ(std::string::npos, page.find(text)) << text;
  }

  PolicyPostBody body = folderPost("C:\\Payroll");
  // The number and the add flag are the server's: posted ones do not move the write.
  body.emplace_back("FAMObjectiveCount", "0");
  body.emplace_back("addFAM", "0");
  body.emplace_back("GeneralSearchRegex", "1");
  replace(body, "GeneralSearchVal", "a(b|c)");
  replace(body, "UserSearchVal", "alice,,bob");
  // The nonce belongs to the form that was just fetched, so the page has to be requested in this
  // session before the post.
  body.emplace_back("nonce", formNonce(page));
  const reply rep = get("/setfam", request::POST, body);
  EXPECT_EQ("/objective", location(rep));
  EXPECT_EQ("FAM Audit Policy Settings updated successfully", lastNotice(NotificationArea::SUCCESS));
  // Had the posted count of 0 been believed, the add would have gone to number 1 and overwritten
  // this policy.
  EXPECT_EQ(FAM_FINANCE, storedPolicy("FAM", 1));
  FAM_POLICY policy;
  std::string error;
  // Reading back through the reader shows that what the page wrote is in the format the reader
  // parses, which comparing raw text would not show.
  ASSERT_TRUE(policyService->reader->ReadFAMPolicy(2, policy, error)) << error;
  EXPECT_EQ("Folder", policy.objectType);
  EXPECT_EQ("C:\\Payroll", policy.objectValue);
  EXPECT_EQ("Success", policy.eventType);
  EXPECT_EQ("FAM_CONTAINER_INHERIT_ACE", policy.scope);
  EXPECT_EQ(1, policy.permissions["FAM_DELETE"]);
  EXPECT_EQ(0, policy.permissions["FAM_GENERIC_ALL"]);
  EXPECT_EQ("1", policy.generalSearchRegex);
  EXPECT_EQ("a(b|c)", policy.generalSearchValue);
  EXPECT_EQ((std::vector<std::string>{"alice", "bob"}), policy.userList) << "empty names dropped";
  // The posted levels 2, 5, 6 and 7 come back as 2,5,5,5,6,7: the syslog level 5 fills three
  // places. The 11 characters compared are these six digits and their five commas.
  EXPECT_EQ("2,5,5,5,6,7", policy.criticality.toString().substr(0, 11));
  EXPECT_NE(std::string::npos, get("/status").content.find("Changes have been updated but not yet applied"));
}

TEST_F(AccessPolicyPageTest, ChangeFormShowsAndRewritesTheStoredPolicy) {
  buildPolicies({{"FAM", "FAM1", FAM_FINANCE}, {"FAM", "FAM2", FAM_SALES}});
  // The number comes from the name FAM1, not from the count of 2. That is why the form's count
  // field is expected to hold 1 below.
  chooseAction("Modify FAM", "FAM1", "2");
  const std::string page = get("/setfam").content;
  for (const char* text :
       {"id=\"FAMObjectTypes_Folder\" value=\"Folder\" checked", "value=\"C:\\Finance\"",
        "value=\"FAM_CONTAINER_INHERIT_ACE|FAM_OBJECT_INHERIT_ACE\" checked", "id=\"EventTypes_Both\" value=\"Both\" checked",
        "name=\"FAM_DELETE\" id=\"FAM_DELETE\" value=\"1\" checked", "name=\"FAM_WRITE_DAC\" id=\"FAM_WRITE_DAC\" value=\"1\" checked",
        "value=\"1\"", "id=\"FAMObjectiveCount\"  value=\"1\""}) {
    EXPECT_NE(std::string::npos, page.find(text)) << text;
  }
  EXPECT_EQ(std::string::npos, page.find("name=\"FAM_GENERIC_READ\" id=\"FAM_GENERIC_READ\" value=\"1\" checked"));

  // Changing a policy without changing its object is no duplicate of itself; its number stays.
  PolicyPostBody body = folderPost("c:\\FINANCE");
  body.emplace_back("nonce", formNonce(page));
  LogCapture log(true);
  EXPECT_EQ("/objective", location(get("/setfam", request::POST, body)));
  // The path is stored as typed, in its new case. It is compared without regard to case only when
  // duplicates are looked for.
  EXPECT_EQ(0u, storedPolicy("FAM", 1).rfind("Folder\tc:\\FINANCE\tSuccess\tFAM_CONTAINER_INHERIT_ACE\t", 0))
      << storedPolicy("FAM", 1);
  EXPECT_EQ(FAM_SALES, storedPolicy("FAM", 2));
  // The session's count is 2, so a change mistaken for an add would have turned up here as FAM3.
  EXPECT_EQ("<none>", storedPolicy("FAM", 3));
  EXPECT_TRUE(log.contains("New FAM audit policy added. Agent restart required to apply changes"));
}

TEST_F(AccessPolicyPageTest, RegistryFormsSplitAndJoinTheKey) {
  // Only the full permission is stored. The form is still expected to show RAM_DELETE ticked and
  // disabled, because full access includes it.
  const std::string all = storedAccessPolicy("Registry", "MACHINE\\SOFTWARE\\Test", "Fail", "RAM_NO_PROPAGATE_INHERIT_ACE",
                                      "RAM_GENERIC_ALL=1");
  buildPolicies({{"RAM", "RAM1", all}});
  chooseAction("Modify RAM", "RAM1", "0", "1");
  const std::string page = get("/setram").content;
  for (const char* text : {"<option value=\"MACHINE\" selected>HKEY_LOCAL_MACHINE</option>", "value=\"SOFTWARE\\Test\"",
                           "name=\"RAM_GENERIC_ALL\" id=\"RAM_GENERIC_ALL\" value=\"1\" checked",
                           "name=\"RAM_DELETE\" id=\"RAM_DELETE\" value=\"1\" checked  disabled=\"disabled\"",
                           "handleRAM_GENERIC_ALLClick", "Registry Activity Monitoring (RAM)"}) {
    EXPECT_NE(std::string::npos, page.find(text)) << text;
  }

  // A stored key the form cannot split is refused while the form is built.
  RAM_POLICY unsplit;
  // This key has no backslash, so there is no root to separate from the rest. The message is
  // checked as well as the type, hence the try block instead of EXPECT_THROW.
  unsplit.objectValue = "SOFTWARE";
  try {
    windows->ramPolicyForm(unsplit, "1", false);
    ADD_FAILURE() << "no refusal";
  } catch (const ValidationException& error) {
    EXPECT_STREQ("FRAM: Invalid registry path : SOFTWARE", error.what());
  }
  // This one can be split, but its root is not one the form accepts; the stored form of that root
  // is MACHINE.
  unsplit.objectValue = "HKLM\\SOFTWARE";
  EXPECT_THROW(windows->ramPolicyForm(unsplit, "1", false), ValidationException);

  chooseAction("Add RAM Policy", "", "0", "1");
  PolicyPostBody body = folderPost("SOFTWARE\\Policies");
  // The shared body is made for the file form, so its object type and scope are taken out and the
  // registry fields added. FAM_DELETE stays in, and the registry post is accepted all the same.
  replace(body, "FAMObjectTypes", "");
  replace(body, "FAMInheritanceFlags", "");
  body.emplace_back("RAMRootValues", "MACHINE");
  body.emplace_back("RAMInheritanceFlags", "RAM_CONTAINER_INHERIT_ACE");
  body.emplace_back("RAM_DELETE", "1");
  body.emplace_back("nonce", formNonce(get("/setram").content));
  EXPECT_EQ("/objective", location(get("/setram", request::POST, body)));
  RAM_POLICY stored;
  std::string error;
  ASSERT_TRUE(policyService->reader->ReadRAMPolicy(2, stored, error)) << error;
  EXPECT_EQ("Registry", stored.objectType);
  // The root and the path were posted as two fields; they are stored as one key, joined by a
  // backslash.
  EXPECT_EQ("MACHINE\\SOFTWARE\\Policies", stored.objectValue);
  EXPECT_EQ(all, storedPolicy("RAM", 1));
}

TEST_F(AccessPolicyPageTest, RefusedPostsStoreNothingAndShowTheFormAgain) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> changes;  // "": not posted; "<blank>": posted empty
    std::string message;                                       // "" : any error text
  };
  // Each case spoils the valid body in one respect. Excluding "*" is refused because nothing would
  // be left to report. The broken expression needs GeneralSearchRegex as well, since the text is
  // read as an expression only then. c:\finance differs from FAM1's object only in case and still
  // counts as a duplicate.
  const Case cases[] = {
      {"folder without scope", {{"FAMInheritanceFlags", ""}}, "FAM: Select scope value."},
      {"unknown scope", {{"FAMInheritanceFlags", "FAM_EVERYTHING"}}, "FAM: Invalid scope value : FAM_EVERYTHING"},
      {"no permission", {{"FAM_DELETE", ""}}, "Select at least one permissions value"},
      {"registry type on the file form", {{"FAMObjectTypes", "Registry"}}, "Invalid value for audit policy type : Registry"},
      {"relative path", {{"FAMObjectValue", "payroll"}}, "FAM : Invalid path : "},
      {"event type", {{"EventTypes", "Always"}}, "Invalid event type value : Always"},
      {"general type", {{"GeneralSearchType", "Maybe"}}, "Invalid general search type : Maybe"},
      {"exclude every term", {{"GeneralSearchType", "Exclude"}}, "Cannot exclude everything \"*\" for General Search Term"},
      {"exclude every user", {{"UserSearchType", "Exclude"}}, "Cannot exclude everything \"*\" for User Search Term"},
      {"user type", {{"UserSearchType", "All"}}, "Invalid user search type : All"},
      {"broken expression", {{"GeneralSearchVal", "a(b"}, {"GeneralSearchRegex", "1"}}, ""},
      {"empty term", {{"GeneralSearchVal", "<blank>"}}, "GeneralSearchVal: Cannot Be Empty.\n"},
      {"duplicate in another case", {{"FAMObjectValue", "c:\\finance"}}, "Cannot add duplicate FAM policy for : c:\\finance"},
      {"alert level", {{"VelunAlertLevel", "9"}}, ""},
      {"no nonce", {{"nonce", ""}}, Form::NONCE_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings and session are both new for each case, so neither a value stored by mistake nor a
    // notice from the case before can affect this one.
    buildPolicies({{"FAM", "FAM1", FAM_FINANCE}});
    cookie.clear();
    chooseAction("Add FAM Policy");
    PolicyPostBody body = folderPost("C:\\Payroll");
    body.emplace_back("nonce", formNonce(get("/setfam").content));
    // The changes come after the nonce has been added, so that the last case can take it out
    // again.
    for (const auto& [name, value] : c.changes) replace(body, name, value);
    const reply rep = get("/setfam", request::POST, body);
    EXPECT_EQ("/setfam", location(rep));
    const std::string error = lastNotice(NotificationArea::ERROR);
    if (c.message.empty()) {
      EXPECT_FALSE(error.empty());
    } else {
      EXPECT_EQ(0u, error.rfind(c.message, 0)) << error;
    }
    // The count is 1, so number 2 is where the refused add would have been written.
    EXPECT_EQ("<none>", storedPolicy("FAM", 2));
    EXPECT_EQ(FAM_FINANCE, storedPolicy("FAM", 1));
    // Shown again with the operator's entries, the message and the form's script.
    const std::string again = get("/setfam").content;
    EXPECT_NE(std::string::npos, again.find("handleFAM_GENERIC_ALLClick"));
    // The expected path is looked up in the body that was posted, because some cases change it and
    // replace() moves it to the end. The page escapes the value, so the search text is escaped
    // too.
    const auto object = std::find_if(body.begin(), body.end(), [](const auto& p) { return p.first == "FAMObjectValue"; });
    EXPECT_NE(std::string::npos, again.find("value=\"" + htmlEscape(object->second) + "\""));
    // That case posts 9 as its first level, which has no option to select. In the others, level 2
    // is shown as Warning and syslog level 5 as Notice, while the LEEF level stays the number 7.
    if (std::string(c.name) != "alert level") {
      EXPECT_EQ(selectedOption(again, "VelunAlertLevel"), "Warning");
      EXPECT_EQ(selectedOption(again, "SyslogAlertLevel"), "Notice");
      EXPECT_EQ(selectedOption(again, "LeefAlertLevel"), "7");
    }
  }
}

TEST_F(AccessPolicyPageTest, AcceptedVariants) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> changes;
    std::string stored;  // the start of the stored value
  };
  // The same unknown scope that is refused for a folder is ignored for a file, whose scope is set
  // by the server. Likewise "a(b" is plain text here, because no regex flag is posted with it.
  const Case cases[] = {
      {"a file is scoped to itself",
       {{"FAMObjectTypes", "File"}, {"FAMObjectValue", "C:\\payroll.xlsx"}, {"FAMInheritanceFlags", "FAM_EVERYTHING"}},
       "File\tC:\\payroll.xlsx\tSuccess\tFAM_NO_PROPAGATE_INHERIT_ACE\t"},
      {"plain broken expression", {{"GeneralSearchVal", "a(b"}}, "Folder\tC:\\Payroll\tSuccess\tFAM_CONTAINER_INHERIT_ACE\t"},
      {"include everything", {{"GeneralSearchType", "Include"}}, "Folder\tC:\\Payroll\t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buildPolicies({});
    cookie.clear();
    // The list is empty, so the count is 0 and the new policy becomes FAM1.
    chooseAction("Add FAM Policy", "", "0");
    PolicyPostBody body = folderPost("C:\\Payroll");
    body.emplace_back("nonce", formNonce(get("/setfam").content));
    for (const auto& [name, value] : c.changes) replace(body, name, value);
    EXPECT_EQ("/objective", location(get("/setfam", request::POST, body))) << lastNotice(NotificationArea::ERROR);
    EXPECT_EQ(0u, storedPolicy("FAM", 1).rfind(c.stored, 0)) << storedPolicy("FAM", 1);
  }
}

TEST_F(AccessPolicyPageTest, SessionAndNumberRefusals) {
  buildPolicies({{"FAM", "FAM1", FAM_FINANCE}}, {{"FAM", "FAM2", FAM_SALES}});
  // Straight after login: none of the objectives page's attributes.
  EXPECT_EQ("/objective", location(get("/setfam")));
  EXPECT_EQ("Your session has become invalid, please try again", lastNotice(NotificationArea::WARNING));

  struct Case {
    const char* action;
    const char* name;
    const char* target;
    const char* message;
    std::int32_t level;
  };
  // FAMx has no number, FAM0 is below the first one, and FAM7 is well formed but not stored; these
  // three return to the objectives page. "FA" is too short to hold the prefix, so it is treated as
  // a broken session and sent to the start page.
  const Case cases[] = {
      {"Modify FAM", "FAMx", "/objective", "Invalid FAM Audit Policy number given for modification", NotificationArea::ERROR},
      {"Modify FAM", "FAM0", "/objective", "Invalid FAM Audit Policy number given for modification", NotificationArea::ERROR},
      {"Modify FAM", "FAM7", "/objective", "Invalid FAM : FAM: policy not found FAM7", NotificationArea::ERROR},
      {"Modify FAM", "FA", "/", "Your session has become invalid, please try again", NotificationArea::WARNING},
      // No form was ever built for this session.
      {"Delete FAM", "FAM1", "/", "Your session has become invalid, please try again", NotificationArea::WARNING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cookie.clear();
    chooseAction(c.action, c.name);
    EXPECT_EQ(c.target, location(get("/setfam")));
    EXPECT_EQ(c.message, lastNotice(c.level));
  }

  // A post without a form of this kind in the session changes nothing.
  cookie.clear();
  chooseAction("Add RAM Policy", "", "1", "0");
  // The nonce is one this session really issued, but for the registry form, so the refusal must
  // come from the kind of form.
  const std::string ramNonce = formNonce(get("/setram").content);
  PolicyPostBody body = folderPost("C:\\Payroll");
  body.emplace_back("nonce", ramNonce);
  EXPECT_EQ("/", location(get("/setfam", request::POST, body)));
  EXPECT_EQ("Your session has become invalid, please try again", lastNotice(NotificationArea::WARNING));
  // FAM1 and FAM2 are taken, so 3 is the next free number.
  EXPECT_EQ("<none>", storedPolicy("FAM", 3));

  // A value a policy source fixes is not changed through the page, whatever is posted.
  cookie.clear();
  // The form for the fixed policy still opens and yields a nonce. The refusal comes with the post,
  // so disabled buttons are not the only guard.
  chooseAction("Modify FAM", "FAM2", "2");
  body = folderPost("C:\\Elsewhere");
  body.emplace_back("nonce", formNonce(get("/setfam").content));
  EXPECT_EQ("/setfam", location(get("/setfam", request::POST, body)));
  EXPECT_EQ("FAM2 is set by a policy and cannot be changed", lastNotice(NotificationArea::ERROR));
  EXPECT_EQ(FAM_SALES, storedPolicy("FAM", 2));

  // An add from a list that has grown since it was shown does not overwrite the newer policy.
  cookie.clear();
  // The session says 0 while FAM1 is already stored, so the add would write to number 0 + 1 = 1,
  // on top of the existing policy.
  chooseAction("Add FAM Policy", "", "0");
  body = folderPost("C:\\Payroll");
  body.emplace_back("nonce", formNonce(get("/setfam").content));
  EXPECT_EQ("/setfam", location(get("/setfam", request::POST, body)));
  EXPECT_EQ("The FAM policies have changed since this page was shown, please try again",
            lastNotice(NotificationArea::ERROR));
  EXPECT_EQ(FAM_FINANCE, storedPolicy("FAM", 1));
}

}  // namespace
}  // namespace Velun::test
