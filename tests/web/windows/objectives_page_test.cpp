/*
 * Checks the list page of the objectives: which rows and buttons it shows for given stored
 * entries, and what its delete, move and add buttons do to the numbered keys. A test stores its
 * entries, which also builds a new site, then fetches the page or presses a button. Effects are
 * read from the settings, from the log, and from the notices on the page fetched next. Deleting
 * and moving put entries under other numbers, so the entries carry distinct values that show which
 * one ended up where.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/log_capture.h"
#include "objective_site.h"
#include "web/server/form.h"

namespace Velun::test {
namespace {

using ObjectivesPageTest = ObjectiveSiteTest;

// A literal match: attribute order, quotes and even double spaces in the expected text must agree
// with the page.
bool pageHas(const std::string& page, const std::string& part) { return page.find(part) != std::string::npos; }

// Counts opening row tags whose class starts with "row-", so other table rows, such as a heading
// without that class, do not count.
std::size_t rowCount(const std::string& page) {
  std::size_t rows = 0;
  // The search resumes one character past the last match, so no tag is counted twice; npos ends
  // the loop, at once for a page without rows.
  for (auto at = page.find("<tr class=\"row-"); at != std::string::npos; at = page.find("<tr class=\"row-", at + 1)) ++rows;
  return rows;
}

TEST_F(ObjectivesPageTest, ClassicListForStoredStates) {
  struct Case {
    const char* name;
    Rows rows;
    std::size_t shownRows;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The first criticality number picks the row's label: 1 INFORMATION, 3 PRIORITY, 4 CRITICAL.
  // Event types and logs are sums of bits: 20 is 16 + 4, shown as Success and Error, and 48 is 32
  // + 16, shown as Security and System. The objective_count field holds the highest stored number,
  // not the number of rows: entries 2, 5 and 12 give three rows and a count of 12.
  const std::vector<Case> cases = {
      {"none",
       {},
       0,
       {"<br>There are no current audit policies active.<br><br>", "You are using Basic Auditing.",
        "name=\"objective_count\"  id=\"objective_count\"  value=\"0\"",
        "name=\"ui_add_objectives\" id=\"ui_add_objectives\" value=\"Add Audit Policy\" />"},
       {"value=\"Up\"", "value=\"Down\""}},
      {"one row has no move buttons",
       {{"Objective", "Objective1", storedObjective("4624,4625")}},
       1,
       {"<tr class=\"row-PRIORITY\">", "<td class=\"severity-text\">PRIORITY</td>", "<td>Include</td>",
        "<td>4624,4625</td>", "Success<br>", "Security<br>", "<span class='success'>LR</span>"},
       {"value=\"Up\"", "value=\"Down\"", "INVALID"}},
      {"an entry that cannot be read is left out, the later ones listed",
       {{"Objective", "Objective1", storedObjective("Logon_Logoff")},
        {"Objective", "Objective2", storedObjective("4624")},
        {"Objective", "Objective3", "not an objective"},
        {"Objective", "Objective4", storedObjective("4688")}},
       3,
       {"id=\"objective_count\"  value=\"4\"", "<td>Logon_Logoff</td>", "<td>4688</td>",
        "name=\"Objective4\" id=\"Objective4\" value=\"Modify\""},
       {"name=\"Objective3\""}},
      {"a gap in the numbers hides nothing, each row under its own number",
       {{"Objective", "Objective2", storedObjective("4624")},
        {"Objective", "Objective5", storedObjective("4688")},
        {"Objective", "Objective12", storedObjective("4720")}},
       3,
       {"id=\"objective_count\"  value=\"12\"", "<td>4624</td>", "<td>4688</td>", "<td>4720</td>",
        "name=\"Objective2\" id=\"Objective2\" value=\"Down\"", "name=\"Objective5\" id=\"Objective5\" value=\"Up\"",
        "name=\"Objective12\" id=\"Objective12\" value=\"Delete\""},
       {"name=\"Objective1\"", "name=\"Objective2\" id=\"Objective2\" value=\"Up\"",
        "name=\"Objective12\" id=\"Objective12\" value=\"Down\""}},
      {"foreign text is escaped and marked",
       {{"Objective", "Objective1", storedObjective("46a4", "<script>x</script>", "4")},
        {"Objective", "Objective2", storedObjective("Bogus_Events", "*", "1", "20", "48")}},
       2,
       {"<b>Include: </b>&lt;script&gt;x&lt;/script&gt;",
        "<font color=\"red\"><b>INVALID EVENT ID: </b></font>46a4",
        "<font color=\"red\"><b>INVALID EVENT: </b></font>Bogus_Events", "<tr class=\"row-CRITICAL\">",
        "<tr class=\"row-INFORMATION\">", "Success<br>Error<br>", "Security<br>System<br>"},
       {"<script>x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buildObjectives(c.rows);
    const std::string page = get("/objective").content;
    // The exact count catches surplus rows, which the text checks below would not notice.
    EXPECT_EQ(rowCount(page), c.shownRows);
    for (const std::string& part : c.present) EXPECT_TRUE(pageHas(page, part)) << part;
    for (const std::string& part : c.absent) EXPECT_FALSE(pageHas(page, part)) << part;
    EXPECT_FALSE(pageHas(page, "@@@"));
  }
}

// The first row has no row above to swap with and the last none below, so each lacks one button;
// the middle row has both.
TEST_F(ObjectivesPageTest, MoveButtonsOnlyWhereTheRowCanMove) {
  buildObjectives({{"Objective", "Objective1", storedObjective("1")},
                   {"Objective", "Objective2", storedObjective("2")},
                   {"Objective", "Objective3", storedObjective("3")}});
  const std::string page = get("/objective").content;
  EXPECT_FALSE(pageHas(page, "name=\"Objective1\" id=\"Objective1\" value=\"Up\""));
  EXPECT_TRUE(pageHas(page, "name=\"Objective1\" id=\"Objective1\" value=\"Down\""));
  EXPECT_TRUE(pageHas(page, "name=\"Objective2\" id=\"Objective2\" value=\"Up\""));
  EXPECT_TRUE(pageHas(page, "name=\"Objective2\" id=\"Objective2\" value=\"Down\""));
  EXPECT_FALSE(pageHas(page, "name=\"Objective3\" id=\"Objective3\" value=\"Down\""));
}

TEST_F(ObjectivesPageTest, AdvancedListOnlyWithAuditingOn) {
  std::vector<std::string> twelve;
  // Makes Logon0.Success to Logon11.Success, more than the list shows for one row.
  for (int i = 0; i < 12; ++i) twelve.push_back("Logon" + std::to_string(i) + ".Success");
  // Both families are stored at once, so the row count tells which list was shown: two rows for
  // the advanced one, one for the classic one.
  const Rows stored = {{"AdvObjective", "AdvObjective1", storedAdvObjective(twelve, "4")},
                       {"AdvObjective", "AdvObjective2", storedAdvObjective({"Velun USB"})},
                       {"Objective", "Objective1", storedObjective("4624")}};
  Rows advanced = stored;
  advanced.insert(advanced.end(), {{"Config", "AdvancedAudit", "1"}, {"Config", "Audit", "1"}});
  buildObjectives(advanced);
  const std::string page = get("/objective").content;
  EXPECT_EQ(rowCount(page), 2u);
  // Ten events are listed, Logon0 to Logon9, followed by dots and the full total; a single event
  // gets no dots and the singular word. The exclude flag "1" of the general term turns into
  // "Exclude", and "*x*" is shown as "x". Levels 4 and 2 give the CRITICAL and WARNING rows.
  for (const std::string part :
       {"You are using Advanced Auditing.", "<th>High Level Event</th>", "Logon9.Success, <br><b> ... Total 12 Events</b>",
        "Velun USB, <br><b> Total 1 Event</b>", "<b>Include: </b>4624", "<b>Exclude: </b>x", "<b>Include: </b>*",
        "name=\"ui_Adv_add_objectives\" id=\"ui_Adv_add_objectives\" value=\"Add Advanced Policy\"",
        "<tr class=\"row-CRITICAL\">", "<tr class=\"row-WARNING\">"}) {
    EXPECT_TRUE(pageHas(page, part)) << part;
  }
  // The eleventh event is the first one cut off.
  EXPECT_FALSE(pageHas(page, "Logon10.Success"));

  // AdvancedAudit stays on here; turning Audit off is enough to bring back the classic list.
  Rows auditOff = stored;
  auditOff.insert(auditOff.end(), {{"Config", "AdvancedAudit", "1"}, {"Config", "Audit", "0"}});
  buildObjectives(auditOff);
  const std::string classic = get("/objective").content;
  EXPECT_TRUE(pageHas(classic, "You are using Basic Auditing."));
  EXPECT_EQ(rowCount(classic), 1u);
}

TEST_F(ObjectivesPageTest, PolicyObjectivesAreReadOnly) {
  // The first list is stored locally, the second in the group policy source. Both use the same
  // key, so the two sources compete for Objective1.
  buildObjectives({{"Objective", "Objective1", storedObjective("4624")}},
                  {{"Objective", "Objective1", storedObjective("4625")}});
  const std::string page = get("/objective").content;
  EXPECT_TRUE(pageHas(page, "<span class='error'><i class='fa fa-exclamation-triangle'></i>AGP</span>"));
  // The buttons are still drawn for a policy entry but disabled, and so is the add button, which
  // belongs to no row.
  EXPECT_TRUE(pageHas(page, "name=\"Objective1\" id=\"Objective1\" value=\"Delete\" disabled"));
  EXPECT_TRUE(pageHas(page, "name=\"Objective1\" id=\"Objective1\" value=\"Modify\" disabled"));
  EXPECT_TRUE(pageHas(page, "value=\"Add Audit Policy\" disabled"));
  EXPECT_TRUE(pageHas(page, "Local registry audit policies were found and ignored due to GPO audit policies"));
}

TEST_F(ObjectivesPageTest, DeletingClosesTheGap) {
  const Rows four = {{"Objective", "Objective1", storedObjective("1")},
                     {"Objective", "Objective2", storedObjective("2")},
                     {"Objective", "Objective3", storedObjective("3")},
                     {"Objective", "Objective4", storedObjective("4")}};
  buildObjectives(four);
  LogCapture log;
  EXPECT_EQ(press("Objective2", "Delete"), "/objective");
  EXPECT_EQ(current("Objective", "Objective1"), storedObjective("1"));
  // The entries above the deleted one each move down a number: 3 goes to 2 and 4 to 3, which
  // leaves key 4 to be removed.
  EXPECT_EQ(current("Objective", "Objective2"), storedObjective("3"));
  EXPECT_EQ(current("Objective", "Objective3"), storedObjective("4"));
  EXPECT_EQ(current("Objective", "Objective4"), "<missing>");
  EXPECT_TRUE(log.contains("Audit Policy deleted successfully : agent restart required to apply changes"));
  // The page is kept in a variable because the notices are shown once; a second fetch would no
  // longer have them.
  const std::string page = noticesOf();
  EXPECT_TRUE(pageHas(page, "Audit Policy deleted successfully"));
  EXPECT_TRUE(pageHas(page, AgentWebSite::PENDING_NOTICE));

  // The last entry: only its key goes.
  EXPECT_EQ(press("Objective3", "Delete"), "/objective");
  EXPECT_EQ(current("Objective", "Objective2"), storedObjective("3"));
  EXPECT_EQ(current("Objective", "Objective3"), "<missing>");

  // A delete value the page does not know changes nothing.
  EXPECT_EQ(press("Objective1", "Delete them all"), "/objective");
  // The button name is a valid row here; it is the unknown value that stops the delete. The answer
  // is still a redirect, with the refusal in the notice.
  EXPECT_TRUE(pageHas(noticesOf(), "Cannot delete Unknown policy : Invalid policy index 0"));
  EXPECT_EQ(current("Objective", "Objective1"), storedObjective("1"));
}

TEST_F(ObjectivesPageTest, DeletingPastAGapWritesTheFamilyBackInItsOrder) {
  // Objective1 deleted by hand, Objective4 unreadable: deleting the row of Objective3 writes every
  // entry stored back from 1, in its order, the unreadable one with the others.
  buildObjectives({{"Objective", "Objective2", storedObjective("2")},
                   {"Objective", "Objective3", storedObjective("3")},
                   {"Objective", "Objective4", "not an objective"},
                   {"Objective", "Objective7", storedObjective("7")}});
  // Four entries are stored, but the unreadable one gets no row.
  EXPECT_EQ(rowCount(get("/objective").content), 3u);
  EXPECT_EQ(press("Objective3", "Delete"), "/objective");
  // Entries 2, 4 and 7 remain after the delete and are written to 1, 2 and 3 in that order. The
  // unreadable text moves along unchanged, so nothing stored is lost just because it cannot be
  // listed.
  EXPECT_EQ(current("Objective", "Objective1"), storedObjective("2"));
  EXPECT_EQ(current("Objective", "Objective2"), "not an objective");
  EXPECT_EQ(current("Objective", "Objective3"), storedObjective("7"));
  // The old keys above the new end must go, or the moved entries would be stored twice.
  for (const char* gone : {"Objective4", "Objective7"}) EXPECT_EQ(current("Objective", gone), "<missing>") << gone;
  EXPECT_EQ(rowCount(get("/objective").content), 2u);
}

TEST_F(ObjectivesPageTest, RemovingAccessPoliciesAndAdvancedObjectives) {
  // Without automatic auditing no audit entry is taken off the policy's object.
  buildObjectives({{"Config", "FileAudit", "0"}, {"FAM", "FAM1", "f1"}, {"FAM", "FAM2", "f2"}, {"FAM", "FAM3", "f3"}, {"RAM", "RAM1", "r1"},
                   {"AdvObjective", "AdvObjective1", "a1"}, {"AdvObjective", "AdvObjective2", "a2"}});
  std::string error;
  // Calls the site directly, without page, session or nonce. The short values are no real
  // policies: removal shifts the stored text without needing to read it.
  EXPECT_TRUE(windows->removeObjective("FAM1", "FAM", error));
  EXPECT_EQ(current("FAM", "FAM1"), "f2");
  EXPECT_EQ(current("FAM", "FAM2"), "f3");
  EXPECT_EQ(current("FAM", "FAM3"), "<missing>");
  // The only entry of its family: nothing follows to shift, so its key just disappears.
  EXPECT_TRUE(windows->removeAdvObjective("RAM1", "RAM", error));
  EXPECT_EQ(current("RAM", "RAM1"), "<missing>");
  // In this method the kind "Audit" stands for the AdvObjective family, as the shifted "a2" shows.
  EXPECT_TRUE(windows->removeAdvObjective("AdvObjective1", "Audit", error));
  EXPECT_EQ(current("AdvObjective", "AdvObjective1"), "a2");
  struct Refusal {
    const char* row;
    const char* kind;
  };
  // Three ways to name no entry: a row name without a number, a kind that is not known, and a row
  // that fits no family.
  for (const Refusal& refusal : {Refusal{"FAM", "FAM"}, Refusal{"Objective1", "Other"}, Refusal{"X", "Audit"}}) {
    SCOPED_TRACE(refusal.row);
    // Clearing the text first makes sure the message comes from this call and not from the case
    // before.
    error.clear();
    EXPECT_FALSE(windows->removeObjective(refusal.row, refusal.kind, error));
    EXPECT_EQ(error, "Invalid policy index 0");
  }
  // "f2" came here through the first removal; the refused calls must not have shifted it again.
  EXPECT_EQ(current("FAM", "FAM1"), "f2");
}

TEST_F(ObjectivesPageTest, MovingSwapsNeighbours) {
  buildObjectives({{"Objective", "Objective1", storedObjective("1")},
                   {"Objective", "Objective2", storedObjective("2")},
                   {"Objective", "Objective3", storedObjective("3")}});
  LogCapture log;
  EXPECT_EQ(press("Objective3", "Up"), "/objective");
  EXPECT_TRUE(log.contains("3 moved up : agent restart required to apply changes"));
  // The tabs on both sides tie the match to a whole field. The criticality field also starts with
  // a 3, but a comma follows it there.
  EXPECT_NE(current("Objective", "Objective2").find("\t3\t"), std::string::npos);
  EXPECT_NE(current("Objective", "Objective3").find("\t2\t"), std::string::npos);
  EXPECT_EQ(press("Objective1", "Down"), "/objective");
  // The order of event IDs goes from 1,2,3 to 1,3,2 after the first move and to 3,1,2 after this
  // one. Only contents swap; the keys stay.
  EXPECT_NE(current("Objective", "Objective1").find("\t3\t"), std::string::npos);
  EXPECT_NE(current("Objective", "Objective2").find("\t1\t"), std::string::npos);
  EXPECT_TRUE(pageHas(noticesOf(), AgentWebSite::PENDING_NOTICE));

  // The first row cannot go up nor the last down: the buttons are not shown, and a post naming
  // them anyway changes nothing.
  const std::string before = current("Objective", "Objective1");
  EXPECT_EQ(press("Objective1", "Up"), "/objective");
  // Each refusal has its own notice, and the press still ends in a redirect to the list.
  EXPECT_TRUE(pageHas(noticesOf(), "Audit Policy is already on top"));
  EXPECT_EQ(press("Objective3", "Down"), "/objective");
  EXPECT_TRUE(pageHas(noticesOf(), "Order cannot be changed for single active audit policy."));
  EXPECT_EQ(current("Objective", "Objective1"), before);
}

TEST_F(ObjectivesPageTest, MovingPassesOverGaps) {
  buildObjectives({{"Objective", "Objective2", storedObjective("2")},
                   {"Objective", "Objective5", storedObjective("5")},
                   {"Objective", "Objective9", storedObjective("9")}});
  // The neighbour is the nearest stored entry, not the next number: Objective5 swaps with
  // Objective2, giving the IDs 5,2,9 under the keys 2, 5 and 9.
  EXPECT_EQ(press("Objective5", "Up"), "/objective");
  EXPECT_NE(current("Objective", "Objective2").find("\t5\t"), std::string::npos);
  EXPECT_NE(current("Objective", "Objective5").find("\t2\t"), std::string::npos);
  EXPECT_EQ(press("Objective5", "Down"), "/objective");
  // Moving down swaps with Objective9, so the IDs are now 5,9,2 under the same three keys.
  EXPECT_NE(current("Objective", "Objective5").find("\t9\t"), std::string::npos);
  EXPECT_NE(current("Objective", "Objective9").find("\t2\t"), std::string::npos);
  // The first and last listed rows stay where they are; no number is made up.
  EXPECT_EQ(press("Objective2", "Up"), "/objective");
  EXPECT_TRUE(pageHas(noticesOf(), "Audit Policy is already on top"));
  EXPECT_EQ(press("Objective9", "Down"), "/objective");
  EXPECT_TRUE(pageHas(noticesOf(), "Order cannot be changed for single active audit policy."));
  // Covers numbers before, between and after the stored ones: a move by plain number plus or minus
  // one would have written to some of them.
  for (const char* absent : {"Objective1", "Objective3", "Objective4", "Objective6", "Objective10"}) {
    EXPECT_EQ(current("Objective", absent), "<missing>") << absent;
  }
}

TEST_F(ObjectivesPageTest, AdvancedMoveLogsTheRowName) {
  // Both settings must be on, or the page would show the classic list and the advanced rows could
  // not be pressed.
  buildObjectives({{"Config", "AdvancedAudit", "1"},
                   {"Config", "Audit", "1"},
                   {"AdvObjective", "AdvObjective1", storedAdvObjective({"A.Success"})},
                   {"AdvObjective", "AdvObjective2", storedAdvObjective({"B.Success"})}});
  LogCapture log;
  EXPECT_EQ(press("AdvObjective2", "Up"), "/objective");
  EXPECT_TRUE(log.contains("AdvObjective2 moved up : agent restart required to apply changes"));
  // The event name inside the stored JSON serves as the marker of each entry.
  EXPECT_NE(current("AdvObjective", "AdvObjective1").find("B.Success"), std::string::npos);
  EXPECT_NE(current("AdvObjective", "AdvObjective2").find("A.Success"), std::string::npos);
}

TEST_F(ObjectivesPageTest, ButtonsLeadToTheForms) {
  buildObjectives({{"Objective", "Objective1", storedObjective("1")}});
  struct Case {
    const char* name;
    const char* value;
    const char* target;
  };
  // The button's value chooses the form: the same row name leads to three different pages. An
  // empty target means that no redirect came and the list was shown again.
  for (const Case& c : {Case{"Objective1", "Modify", "/setobjective"}, Case{"ui_add_objectives", "Add Audit Policy", "/setobjective"},
                        Case{"ui_add_FAM", "Add FAM Policy", "/setfam"}, Case{"ui_add_RAM", "Add RAM Policy", "/setram"},
                        Case{"Objective1", "Modify FAM", "/setfam"}, Case{"Objective1", "Modify RAM", "/setram"},
                        // The other variant's add button is not the classic list's.
                        Case{"ui_add_objectives", "Add Advanced Policy", ""}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(press(c.name, c.value), c.target);
  }
}

TEST_F(ObjectivesPageTest, RefusedPostsChangeNothing) {
  buildObjectives({{"Objective", "Objective1", storedObjective("1")}, {"Objective", "Objective2", storedObjective("2")}});
  // A session that was never shown the list.
  const reply fresh = get("/objective", request::POST, {{"Objective1", "Delete"}});
  // Status 200 means the list page itself was the answer; an accepted press would have given a 302
  // redirect.
  EXPECT_EQ(fresh.status, 200);
  EXPECT_TRUE(pageHas(fresh.content, "Your session has become invalid, please try again"));
  EXPECT_EQ(current("Objective", "Objective1"), storedObjective("1"));
  // Without the nonce, or with one already spent.
  EXPECT_EQ(get("/objective", request::POST, {{"Objective1", "Delete"}}).status, 200);
  // Taken by hand from the page so that the same nonce can be sent twice.
  const std::string nonce = formNonce(get("/objective").content);
  // The first use is accepted and spends the nonce; this move also changes what Objective1 holds.
  EXPECT_EQ(get("/objective", request::POST, {{"Objective2", "Up"}, {"nonce", nonce}}).status, 302);
  // Read after the move, so the comparison below concerns only the replayed delete.
  const std::string afterMove = current("Objective", "Objective1");
  const reply replay = get("/objective", request::POST, {{"Objective1", "Delete"}, {"nonce", nonce}});
  EXPECT_EQ(replay.status, 200);
  EXPECT_TRUE(pageHas(replay.content, Form::NONCE_MISMATCH));
  EXPECT_EQ(current("Objective", "Objective1"), afterMove);
  EXPECT_NE(current("Objective", "Objective2"), "<missing>");
  // A count the post claims is not the list as shown: "Down" on the last row stays refused.
  EXPECT_EQ(postForm("/objective", {{"Objective2", "Down"}, {"objective_count", "5"}}).status, 302);
  // With the posted count of 5, row 2 would seem to have rows below it. The refusal shows that the
  // site goes by its own list of two.
  EXPECT_TRUE(pageHas(noticesOf(), "Order cannot be changed for single active audit policy."));
}

}  // namespace
}  // namespace Velun::test
