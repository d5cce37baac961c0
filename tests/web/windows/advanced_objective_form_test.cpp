/*
 * Drives the page that adds and changes advanced audit objectives, from pressed button to stored
 * JSON. Each test that needs a site builds one with objectives 1 and 2 already stored, opens the
 * form with a button press, posts to /setAdvObjective and reads the result back from the settings.
 * An accepted post leads to /objective and a refused one back to the form, where the next fetch
 * shows the reason. Because two objectives exist beforehand, a newly added one is looked for under
 * number 3.
 */
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "../../support/log_capture.h"
#include "../../support/sim_setup.h"
#include "objective_site.h"
#include "web/server/form.h"

namespace Velun::test {
namespace {

using Body = std::vector<std::pair<std::string, std::string>>;
using Tree = boost::property_tree::ptree;

class AdvancedObjectiveFormTest : public ObjectiveSiteTest {
 protected:
  // Both stored objectives can be given their own events. With the defaults, objective 1 holds an
  // ordinary leaf and objective 2 the agent's own USB choice, the two kinds the change test tells
  // apart.
  void buildAdvanced(const std::vector<std::string>& firstEvents = {"Logon.Failure"},
                     const std::vector<std::string>& secondEvents = {"Velun USB"}) {
    Rows rows = {{"Config", "AdvancedAudit", "1"}, {"Config", "Audit", "1"}};
    rows.push_back({"AdvObjective", "AdvObjective1", storedAdvObjective(firstEvents)});
    rows.push_back({"AdvObjective", "AdvObjective2", storedAdvObjective(secondEvents)});
    buildObjectives(rows);
  }
  // Adds an objective from the form with the selection and the other values posted; the
  // redirect's target.
  std::string add(const std::string& selection, Body body = {{"SuccessAudit", "1"}, {"Security", "1"}}) {
    EXPECT_EQ(press("ui_Adv_add_objectives", "Add Advanced Policy"), "/setAdvObjective");
    body.emplace_back("SELECTED_NODES_IDS_jstreeAuPolicy", selection);
    return location(postForm("/setAdvObjective", body));
  }
  // The stored objective as written.
  Tree stored(int number) {
    // An objective that was not stored reads as "<missing>", which is no JSON, so read_json throws
    // and the test fails here instead of comparing an empty tree.
    Tree tree;
    std::istringstream text(current("AdvObjective", "AdvObjective" + std::to_string(number)));
    boost::property_tree::read_json(text, tree);
    return tree;
  }
  // Property tree keeps a JSON array as children with empty keys, so the values are taken from
  // each child's data and joined: ["4624","4625"] gives "4624|4625". A path that does not exist
  // throws from get_child.
  static std::string items(const Tree& tree, const std::string& path) {
    std::string text;
    for (const auto& child : tree.get_child(path)) text += (text.empty() ? "" : "|") + child.second.data();
    return text;
  }
  static bool has(const std::string& page, const std::string& part) { return page.find(part) != std::string::npos; }
};

// Covers the form as first drawn and then a post with nothing but a selection, one event type and
// one log, so the remaining stored values show what is filled in for absent fields.
TEST_F(AdvancedObjectiveFormTest, NewObjectiveWithTheDefaults) {
  buildAdvanced();
  ASSERT_EQ(press("ui_Adv_add_objectives", "Add Advanced Policy"), "/setAdvObjective");
  const std::string form = get("/setAdvObjective").content;
  for (const char* part : {"Advanced Auditing Categories: 9, Sub-Categories : 59",
                           "{'id' : 'Logon.Success' , 'parent' : 'Logon' , 'text' : 'Success' ,  'state' : { 'selected' : false } }",
                           "'id' : 'MPSSVC RuleLevel Policy Change.Failure'", "'id' : 'Velun USB' , 'parent' : 'Velun'",
                           "'id' : 'Any Events' , 'parent' : 'AnyEvent'", "/jstree.min.js",
                           "getAttribute('aria-selected')"}) {
    // The fragments are matched to the letter, odd spacing included, so a change in how the nodes
    // are written has to be repeated here.
    EXPECT_TRUE(has(form, part)) << part;
  }
  EXPECT_FALSE(has(form, "@@@"));
  EXPECT_EQ(add("2,Logon,Logon.Success"), "/objective");
  // Number 3 is the next free one after the two objectives buildAdvanced stores.
  const Tree tree = stored(3);
  EXPECT_EQ(items(tree, "events"), "Logon.Success");
  EXPECT_EQ(items(tree, "event_id_match.data"), "*");
  // The absent general term is kept as a single string, unlike the event ID, user and source
  // matches, which are arrays holding one "*". A lone "*" put between two stars gives the three
  // seen here.
  EXPECT_EQ(tree.get<std::string>("general_match.data"), "***") << "stored between stars";
  EXPECT_EQ(items(tree, "user_match.data"), "*");
  EXPECT_EQ(items(tree, "source_match.data"), "*");
  EXPECT_EQ(tree.get<std::string>("event_type.SuccessAudit"), "1");
  // Types and logs that were not posted are written as "0" and not left out, so a reader of the
  // objective finds the key either way.
  EXPECT_EQ(tree.get<std::string>("event_type.Warning"), "0");
  EXPECT_EQ(tree.get<std::string>("log_type.Security"), "1");
  EXPECT_EQ(tree.get<std::string>("log_type.System"), "0");
  // No criticality was posted, so these are the defaults, and they differ by output format: 0, 4
  // and 1.
  EXPECT_EQ(tree.get<std::string>("criticality.velun_alert_level"), "0");
  EXPECT_EQ(tree.get<std::string>("criticality.syslog5424_alert_level"), "4");
  EXPECT_EQ(tree.get<std::string>("criticality.leef_alert_level"), "1");
  EXPECT_TRUE(has(get("/objective").content, "Audit Policy Settings updated successfully"));
}

TEST_F(AdvancedObjectiveFormTest, SelectionsAndTheirLimits) {
  // Builds "S0.Success," to "S149.Success,", exactly 150 leaves. The trailing comma lets the 151st
  // be appended directly and also shows that an empty last entry is not counted.
  std::string many;
  for (int i = 0; i < 150; ++i) many += "S" + std::to_string(i) + ".Success,";
  struct Case {
    const char* name;
    std::string selection;
    std::string events;  // empty: refused with the message
    std::string message;
  };
  // A message means the post is refused. With both events and message empty, as for the 150
  // leaves, the post is accepted and only the number of stored events is compared. The leading
  // number and group names in a selection are not events: "3,Logon,Logon.Success,Logon.Failure"
  // stores two.
  const std::vector<Case> cases = {
      {"leaves only", "3,Logon,Logon.Success,Logon.Failure", "Logon.Success|Logon.Failure", ""},
      {"the USB choice alone", "Velun,Velun USB", "Velun USB", ""},
      {"150 leaves", many, "", ""},
      {"USB with a leaf", "Velun USB,Logon.Success", "",
       "Audit policy containing Velun Custom events or Any Events can not contain other high level event."},
      {"any event with a leaf", "Logon.Failure,Any Events", "",
       "Audit policy containing Velun Custom events or Any Events can not contain other high level event."},
      {"151 leaves", many + "S150.Failure", "", "You have configured an audit policy with more than acceptable events."},
      {"nothing", "", "", "You have configured an audit policy without a high level event."},
      {"groups without a leaf", "3,Logon", "", "You have configured an audit policy without a high level event."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh site for each case keeps the new objective at number 3; without it an accepted case
    // would move the next one to number 4.
    buildAdvanced();
    if (c.message.empty()) {
      EXPECT_EQ(add(c.selection), "/objective");
      if (!c.events.empty()) {
        EXPECT_EQ(items(stored(3), "events"), c.events);
      } else {
        // 150 is the largest accepted selection; the case with one more leaf is refused.
        EXPECT_EQ(stored(3).get_child("events").size(), 150u);
      }
    } else {
      // A refusal has three parts that belong together: the redirect back to the form, the reason
      // on the next fetch, and no third objective in the settings.
      EXPECT_EQ(add(c.selection), "/setAdvObjective");
      EXPECT_TRUE(has(get("/setAdvObjective").content, c.message));
      EXPECT_EQ(current("AdvObjective", "AdvObjective3"), "<missing>");
    }
  }
}

TEST_F(AdvancedObjectiveFormTest, TermsAsStored) {
  const std::string long600(600, 'g');
  struct Case {
    const char* name;
    Body body;
    const char* path;
    std::string expected;
  };
  // Lists are split at commas, trimmed and stripped of blank entries, so "4624, ,4625 " becomes
  // 4624 and 4625, and an empty list becomes "*". The general term is not split: 600 characters
  // are cut to 512, which with the opening star makes 513 stored.
  const std::vector<Case> cases = {
      {"event IDs", {{"EventSearchVal", "4624, ,4625 "}}, "event_id_match.data", "4624|4625"},
      {"no event IDs", {{"EventSearchVal", ""}}, "event_id_match.data", "*"},
      {"users", {{"UserSearchVal", " bob ,carol"}, {"UserSearchType", "Exclude"}}, "user_match.data", "bob|carol"},
      {"a long general term", {{"GeneralSearchVal", long600}}, "general_match.data", "*" + long600.substr(0, 512)},  // the reader adds no closing star to a term this long
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buildAdvanced();
    Body body = c.body;
    // Every case needs an event type and a log, or the post would be refused before its term could
    // be looked at.
    body.insert(body.end(), {{"SuccessAudit", "1"}, {"Security", "1"}});
    LogCapture log;
    EXPECT_EQ(add("Logon.Success", body), "/objective");
    const Tree tree = stored(3);
    const auto child = tree.get_child(c.path);
    // The general term is a plain string with no children, while the other matches are arrays, so
    // one comparison has to read both shapes.
    EXPECT_EQ(child.empty() ? child.data() : items(tree, c.path), c.expected);
    // Of the expected texts only the cut term is longer than 500 characters, so this asks for the
    // log message in that case and for its absence in the others.
    EXPECT_EQ(log.contains("General match term string reaches maximum : ignoring the rest"), c.expected.size() > 500);
  }
  // Still looks at the site of the last case, which posted no UserSearchType: without "Exclude"
  // the flag is stored as "0".
  EXPECT_EQ(stored(3).get<std::string>("user_match.exclude"), "0");

  buildAdvanced();
  // One letter among the digits is enough to refuse the whole post; the number is not shortened to
  // its valid part.
  EXPECT_EQ(add("Logon.Success", {{"EventSearchVal", "46a4"}, {"SuccessAudit", "1"}, {"Security", "1"}}), "/setAdvObjective");
  EXPECT_TRUE(has(get("/setAdvObjective").content, "You have configured an audit policy with an invalid event id string."));
  // A log without an event type is refused too. Both refusals run on the same site, so the check
  // at the end covers them together.
  EXPECT_EQ(add("Logon.Success", {{"Security", "1"}}), "/setAdvObjective");
  EXPECT_TRUE(has(get("/setAdvObjective").content,
                  "You have configured an audit policy without an event type and/or event log selected"));
  EXPECT_EQ(current("AdvObjective", "AdvObjective3"), "<missing>");
}

TEST_F(AdvancedObjectiveFormTest, ChangingShowsTheStoredSelection) {
  buildAdvanced();
  ASSERT_EQ(press("AdvObjective2", "Modify"), "/setAdvObjective");
  const std::string usb = get("/setAdvObjective").content;
  EXPECT_TRUE(has(usb, "{'id' : 'Velun USB' , 'parent' : 'Velun' , 'text' : 'USB Event' ,  'state' : { 'selected' : true } }"));
  // For a USB objective the event ID field is drawn disabled, yet it still carries the stored
  // 4624.
  EXPECT_TRUE(has(usb, "id=\"EventSearchVal\"  value=\"4624\" maxlength=\"1023\" size=\"80\" disabled size=80>"));
  EXPECT_TRUE(has(usb, "value=\"Exclude\" checked"));

  // Opening objective 1 while objective 2 was the last one opened must move the form over to it;
  // the save below then has to land in objective 1.
  ASSERT_EQ(press("AdvObjective1", "Modify"), "/setAdvObjective");
  const std::string form = get("/setAdvObjective").content;
  EXPECT_TRUE(has(form, "{'id' : 'Logon.Failure' , 'parent' : 'Logon' , 'text' : 'Failure' ,  'state' : { 'selected' : true } }"));
  EXPECT_TRUE(has(form, "id=\"GeneralSearchVal\"  value=\"x\""));
  // The posted objective_count of 9 must not decide where the objective is written. The checks
  // below look for a stray number 10 or 3 and for an unchanged objective 2.
  const reply saved = postForm("/setAdvObjective", {{"SELECTED_NODES_IDS_jstreeAuPolicy", "Logon.Success"},
                                                    {"SuccessAudit", "1"},
                                                    {"System", "1"},
                                                    {"objective_count", "9"}});
  EXPECT_EQ(location(saved), "/objective");
  EXPECT_EQ(items(stored(1), "events"), "Logon.Success");
  EXPECT_EQ(stored(1).get<std::string>("log_type.System"), "1");
  EXPECT_EQ(items(stored(2), "events"), "Velun USB");
  EXPECT_EQ(current("AdvObjective", "AdvObjective3"), "<missing>");
  EXPECT_EQ(current("AdvObjective", "AdvObjective10"), "<missing>");
}

TEST_F(AdvancedObjectiveFormTest, UnlistedSystemPolicyLeavesTheRestOfTheForm) {
  buildAdvanced();
  ASSERT_EQ(press("ui_Adv_add_objectives", "Add Advanced Policy"), "/setAdvObjective");
  // Set after the button press, so the failure strikes while the form is being drawn. The 5
  // returns in both the page's message and the log line.
  injectFault("AuditEnumerateCategories", 5);
  LogCapture log;
  const std::string form = get("/setAdvObjective").content;
  EXPECT_TRUE(has(form, "<p style=\"color:red\"> Failed to retrieve category list: 5</p>"));
  EXPECT_TRUE(log.contains("Unable to fetch system audit policy information: Failed to retrieve category list: 5"));
  EXPECT_TRUE(has(form, "name=\"ui_ChangeConfiguration\""));
  EXPECT_FALSE(has(form, "Advanced Auditing Categories"));
  // The form still takes a choice of the agent's own.
  EXPECT_EQ(location(postForm("/setAdvObjective", {{"SELECTED_NODES_IDS_jstreeAuPolicy", "Any Events"},
                                                   {"SuccessAudit", "1"},
                                                   {"Security", "1"}})),
            "/objective");
  EXPECT_EQ(items(stored(3), "events"), "Any Events");
}

// Calls the two static helpers directly, so no site is built.
TEST_F(AdvancedObjectiveFormTest, NodeIdsAndEventSelection) {
  // Dashes, slashes, quotes and angle brackets are dropped, while spaces and the dot before
  // Success or Failure stay. The ids in the form are in this cleaned shape, as in "MPSSVC
  // RuleLevel Policy Change.Failure".
  EXPECT_EQ(WindowsVelunAgentWebSite::cleanNodeId("MPSSVC Rule-Level Policy Change.Success"),
            "MPSSVC RuleLevel Policy Change.Success");
  EXPECT_EQ(WindowsVelunAgentWebSite::cleanNodeId("Other Logon/Logoff Events'\"<x>"), "Other LogonLogoff Eventsx");
  // Numbers, empty entries and group names fall out. "xFailure" stays although it has no dot,
  // whereas "Any Eventsx" goes, since the agent's own choices must match in full.
  EXPECT_EQ(WindowsVelunAgentWebSite::filterSelectedEvents("1,,Logon,Logon.Success,Velun,Velun USB,xFailure,Any Eventsx"),
            "Logon.Success,Velun USB,xFailure");
}

}  // namespace
}  // namespace Velun::test
