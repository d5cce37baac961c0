/*
 * Drives the add and modify form through page requests and checks what ends up in the settings. A
 * test stores entries, presses a button on the list page so the session is sent to the form, then
 * posts the form and follows the redirect: "/objective" means the post was saved, "/setobjective"
 * that the form wants another try. Without that press the form has nothing to edit and sends the
 * client back to the list. Results are read back either as a parsed record through the reader or
 * as raw fields of the stored line.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/log_capture.h"
#include "eventlog/objectives/objective_record.h"
#include "objective_site.h"
#include "web/server/form.h"

namespace Velun::test {
namespace {

using Body = std::vector<std::pair<std::string, std::string>>;

class ObjectiveFormTest : public ObjectiveSiteTest {
 protected:
  // The event IDs "1" and "2" mark the first two entries so a test can tell them apart. With three
  // entries stored, an add is expected under number 4.
  void buildThree(const std::string& third = storedObjective("4624,4625", "alice")) {
    buildObjectives({{"Objective", "Objective1", storedObjective("1")},
                     {"Objective", "Objective2", storedObjective("2")},
                     {"Objective", "Objective3", third}});
  }
  ObjectiveRecord read(int number) {
    ObjectiveRecord record;
    // EXPECT rather than ASSERT, because ASSERT macros need a function returning void. After a
    // failed read the caller still gets the record, in whatever state the reader left it.
    EXPECT_EQ(readerService->reader->ReadObjective(number, record, false), 0) << number;
    return record;
  }
  // The field of a stored objective's line.
  std::string storedField(int number, std::size_t field) {
    const auto fields = splitStoredFields(current("Objective", "Objective" + std::to_string(number)));
    return field < fields.size() ? fields[field] : "<none>";
  }
  static bool has(const std::string& page, const std::string& part) { return page.find(part) != std::string::npos; }
};

TEST_F(ObjectiveFormTest, NewObjectiveWithTheDefaultsFollowsTheList) {
  buildThree();
  // ASSERT stops the test here, since the later steps need the session state this press sets up.
  ASSERT_EQ(press("ui_add_objectives", "Add Audit Policy"), "/setobjective");
  const std::string form = get("/setobjective").content;
  for (const char* part : {"value=\"Logon_Logoff\" checked", "name=\"EventSearchVal\"  id=\"EventSearchVal\"  value=\"*\"",
                           "disabled>", "name=\"SuccessAudit\" id=\"SuccessAudit\" value=\"1\" checked",
                           "name=\"VelunAlertLevel\"", "Identify the high level event", "follow(true)"}) {
    EXPECT_TRUE(has(form, part)) << part;
  }
  EXPECT_FALSE(has(form, "@@@"));
  LogCapture log;
  // The post leaves out the category, search terms and alert level. The record checked below shows
  // the form's defaults standing in for them: Logon_Logoff and level "0".
  const reply saved = postForm("/setobjective", {{"SuccessAudit", "1"}, {"Security", "1"}});
  EXPECT_EQ(location(saved), "/objective");
  const ObjectiveRecord record = read(4);
  EXPECT_EQ(record.eventIdMatch, "Logon_Logoff");
  EXPECT_EQ(record.eventTypes, "Success");
  EXPECT_EQ(record.logTypes, "Sec");
  EXPECT_EQ(record.criticality[0], "0");
  EXPECT_TRUE(log.contains("New audit policy added : agent restart required to apply changes"));
  // The notices of a save appear on the next page fetched, so one fetched copy serves both checks.
  const std::string list = get("/objective").content;
  EXPECT_TRUE(has(list, "Audit Policy Settings updated successfully"));
  EXPECT_TRUE(has(list, AgentWebSite::PENDING_NOTICE));
}

TEST_F(ObjectiveFormTest, ChangingAnObjectiveShowsItAndWritesItBack) {
  buildThree();
  ASSERT_EQ(press("Objective3", "Modify"), "/setobjective");
  const std::string form = get("/setobjective").content;
  // The stored IDs 4624,4625 are no category name, so the form selects Any_Events and shows them
  // in the text box. The general term is stored as "*term*" but shown without its asterisks.
  for (const char* part : {"value=\"Any_Events\" checked", "id=\"EventSearchVal\"  value=\"4624,4625\"",
                           "id=\"UserSearchVal\"  value=\"alice\"", "id=\"GeneralSearchVal\"  value=\"term\""}) {
    EXPECT_TRUE(has(form, part)) << part;
  }
  const reply saved = postForm("/setobjective", {{"EventIDMatch", "Any_Events"},
                                                 {"EventSearchVal", " 4688 , ,4689"},
                                                 {"UserSearchVal", "bob, carol"},
                                                 {"VelunAlertLevel", "4"},
                                                 {"FailureAudit", "1"},
                                                 {"System", "1"},
                                                 // Where it goes is the form's, not the post's.
                                                 {"objective_count", "7"},
                                                 {"addObjective", "1"}});
  EXPECT_EQ(location(saved), "/objective");
  const ObjectiveRecord record = read(3);
  // Any_Events itself is not stored; the typed IDs take its place. Spaces are trimmed and the
  // empty item dropped: " 4688 , ,4689" becomes "4688,4689".
  EXPECT_EQ(record.eventIdMatch, "4688,4689");
  EXPECT_EQ(record.userMatch, "bob,carol");
  EXPECT_EQ(record.eventTypes, "Failure");
  EXPECT_EQ(record.logTypes, "Sys");
  EXPECT_EQ(record.criticality[0], "4");
  // Had the posted addObjective counted, the entry would have gone to 4; had the posted count of 7
  // counted, to 8. Both must stay empty.
  EXPECT_EQ(current("Objective", "Objective4"), "<missing>");
  EXPECT_EQ(current("Objective", "Objective8"), "<missing>");
}

TEST_F(ObjectiveFormTest, AddAndChangeKeepTheNumbersPastAGap) {
  // Objective1 deleted by hand, Objective3 unreadable: the two listed rows are 2 and 4, and an
  // add goes past every stored number, over none of them.
  buildObjectives({{"Objective", "Objective2", storedObjective("2")},
                   {"Objective", "Objective4", storedObjective("4")},
                   {"Objective", "Objective6", "not an objective"}});
  // Objective6 holds text that is no objective, yet its number still counts: the add must land on
  // 7, not on 5 after the last readable entry.
  ASSERT_EQ(press("ui_add_objectives", "Add Audit Policy"), "/setobjective");
  EXPECT_EQ(location(postForm("/setobjective", {{"SuccessAudit", "1"}, {"Security", "1"}})), "/objective");
  EXPECT_EQ(read(7).eventIdMatch, "Logon_Logoff");
  EXPECT_EQ(storedField(2, 3), "2");
  EXPECT_EQ(storedField(4, 3), "4");
  EXPECT_EQ(current("Objective", "Objective6"), "not an objective");
  // Free numbers below the highest one are not filled by an add.
  for (const char* absent : {"Objective1", "Objective3", "Objective5"}) {
    EXPECT_EQ(current("Objective", absent), "<missing>") << absent;
  }
  // The entry after the gap is changed under its own key.
  ASSERT_EQ(press("Objective4", "Modify"), "/setobjective");
  // The ID "4" marks the entry stored as Objective4. Seeing it proves the form was loaded by key
  // and not by position, as this is only the second readable row.
  EXPECT_TRUE(has(get("/setobjective").content, "id=\"EventSearchVal\"  value=\"4\""));
  EXPECT_EQ(location(postForm("/setobjective", {{"EventIDMatch", "Any_Events"}, {"EventSearchVal", "4688"},
                                                 {"SuccessAudit", "1"}, {"Security", "1"}})),
            "/objective");
  EXPECT_EQ(storedField(4, 3), "4688");
  EXPECT_EQ(storedField(2, 3), "2");
}

TEST_F(ObjectiveFormTest, CategoriesAndBoxesAsStored) {
  struct Case {
    const char* name;
    Body body;
    // The expected values are text because they are compared with raw fields of the stored line,
    // not with a parsed record.
    std::string eventIds;
    std::string eventTypeBits;
    std::string logBits;
  };
  // Each box adds one bit to its field. Success alone gives 16 and Security alone gives 32; the
  // eight event type boxes together give 255, as do the eight log boxes.
  const std::vector<Case> cases = {
      {"a category", {{"EventIDMatch", "USB_Audit_Events"}, {"SuccessAudit", "1"}, {"Security", "1"}}, "USB_Audit_Events",
       "16", "32"},
      {"every box",
       {{"EventIDMatch", "Any_Events"}, {"EventSearchVal", "*"},
        {"SuccessAudit", "1"}, {"FailureAudit", "1"}, {"Information", "1"}, {"Warning", "1"}, {"Error", "1"},
        {"Critical", "1"}, {"Verbose", "1"}, {"ActivityTracing", "1"}, {"Security", "1"}, {"System", "1"},
        {"Application", "1"}, {"DirectoryService", "1"}, {"DNSServer", "1"}, {"DFSReplication", "1"},
        {"LegacyFRS", "1"}, {"CustomEventLog", "1"}},
       "*", "255", "255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Storing the three entries afresh for each case makes every add land on Objective4, whatever
    // the case before it saved.
    buildThree();
    ASSERT_EQ(press("ui_add_objectives", "Add Audit Policy"), "/setobjective");
    EXPECT_EQ(location(postForm("/setobjective", c.body)), "/objective");
    EXPECT_EQ(storedField(4, 3), c.eventIds);
    EXPECT_EQ(storedField(4, 1), c.eventTypeBits);
    EXPECT_EQ(storedField(4, 2), c.logBits);
  }
}

TEST_F(ObjectiveFormTest, RefusedPostsComeBackWithTheInput) {
  struct Case {
    const char* name;
    Body body;
    std::vector<std::string> shown;
  };
  // Each case breaks one rule in an otherwise acceptable post. "4624, 46x" comes back as
  // "4624,46x", so the list is tidied before it is judged. The open bracket in "a(b" is refused
  // only as a regular expression, and the suggested pattern escapes it. A user term sent empty is
  // refused, while one left out, as in other cases, is not.
  const std::vector<Case> cases = {
      {"no event type",
       {{"Security", "1"}, {"UserSearchVal", "bob"}},
       {"You have configured an audit policy without an event type and/or event log selected",
        "id=\"UserSearchVal\"  value=\"bob\""}},
      {"letters in the event IDs",
       {{"EventIDMatch", "Any_Events"}, {"EventSearchVal", "4624, 46x"}, {"SuccessAudit", "1"}, {"Security", "1"}},
       {"You have configured an audit policy with an invalid event id string 4624,46x"}},
      {"no regular expression",
       {{"GeneralSearchVal", "a(b"}, {"GeneralSearchRegex", "1"}, {"SuccessAudit", "1"}, {"Security", "1"}},
       {"Do you mean this ^a\\(b$in Regular Expression?", "Do you mean this &#39;^a\\(b$&#39; in Regular Expression?",
        "id=\"GeneralSearchVal\"  value=\"a(b\""}},
      {"an empty user term", {{"UserSearchVal", ""}, {"SuccessAudit", "1"}, {"Security", "1"}}, {"UserSearchVal: "}},
      {"a category the form does not offer",
       {{"EventIDMatch", "Bogus"}, {"SuccessAudit", "1"}, {"Security", "1"}},
       {"unknown high level event"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buildThree();
    ASSERT_EQ(press("ui_add_objectives", "Add Audit Policy"), "/setobjective");
    EXPECT_EQ(location(postForm("/setobjective", c.body)), "/setobjective");
    // The refusal is a redirect, so the message and the typed values have to survive in the
    // session until this fetch.
    const std::string again = get("/setobjective").content;
    for (const std::string& part : c.shown) EXPECT_TRUE(has(again, part)) << part;
    EXPECT_EQ(current("Objective", "Objective4"), "<missing>");
    // The kept form takes the corrected post.
    EXPECT_EQ(location(postForm("/setobjective", {{"EventIDMatch", "Logon_Logoff"},
                                                  {"EventSearchVal", "*"},
                                                  {"UserSearchVal", "*"},
                                                  {"SuccessAudit", "1"},
                                                  {"Security", "1"}})),
              "/objective");
    // The list button was not pressed again, so landing on 4 shows that the refused post left the
    // pending add in place.
    EXPECT_EQ(storedField(4, 3), "Logon_Logoff");
  }
}

TEST_F(ObjectiveFormTest, SessionAndNonceChecks) {
  buildThree(storedObjective("File_Events"));
  // A session the list never sent here.
  EXPECT_EQ(location(get("/setobjective")), "/objective");
  // The reason for the redirect is shown on the list page, where the client was sent.
  EXPECT_TRUE(has(get("/objective").content, "Your session has become invalid, please try again"));

  ASSERT_EQ(press("Objective3", "Modify"), "/setobjective");
  const std::string form = get("/setobjective").content;
  // For the stored category File_Events the form falls back to Any_Events with "*" as the event ID
  // text.
  EXPECT_TRUE(has(form, "value=\"Any_Events\" checked"));
  EXPECT_TRUE(has(form, "id=\"EventSearchVal\"  value=\"*\""));
  const std::string before = current("Objective", "Objective3");
  // This body carries no nonce. The client goes back to the form, not to the list, and the entry
  // must stay exactly as it was.
  EXPECT_EQ(location(get("/setobjective", request::POST, {{"SuccessAudit", "1"}, {"Security", "1"}})), "/setobjective");
  EXPECT_TRUE(has(get("/setobjective").content, Form::NONCE_MISMATCH));
  EXPECT_EQ(current("Objective", "Objective3"), before);
}

}  // namespace
}  // namespace Velun::test
