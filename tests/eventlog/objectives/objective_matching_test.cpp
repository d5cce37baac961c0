// Which records the objectives forward, and with which criticality: one table of objective lists
// against records, through the quick check and the full match as a reader calls them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../support/log_capture.h"
#include "objectives_test_support.h"

namespace Velun {
namespace {

using test::NodeText;

// The defaults form a record that a kAny node accepts, so a case changes only the field it is
// about. The texts are raw pointers because two cases need them null; the struct owns nothing, so
// whatever they point to must outlive the case.
struct MatchRecord {
  std::int32_t eventId = 4624;
  std::int32_t eventType = EVENT_TYPE_SUCCESS_AUDIT;
  std::int32_t logType = LOG_TYPE_SECURITY;
  const char* user = "alice";
  const char* message = "An account was successfully logged on. Logon Type: 10";
  const char* source = "Microsoft-Windows-Security-Auditing";
};

// Filled by position in the table: a trailing "false, true, 2" reads as CritAudit off, forwarded,
// level 2. A member inserted between these would shift the meaning of the rows.
struct MatchCase {
  const char* name;
  std::vector<NodeText> nodes;
  MatchRecord record;
  // Decides which of several accepting nodes counts: with levels 4 and 5 in that order, the table
  // expects 4 when off and 5 when on. It also lets a later excluding node drop a record that an
  // earlier node accepted.
  bool critAudit;
  bool forwarded;
  std::int32_t criticality;  // the first level the record carries afterwards (0 untouched)
};

// Fields not set here keep the defaults of NodeText. Level 1 differs from kAny's 2, so the level a
// record ends with tells which kind of node wrote it.
NodeText ids(std::int32_t bottom, std::int32_t top, std::int32_t criticality = 1) {
  NodeText text;
  text.bottom = bottom;
  text.top = top;
  text.criticality = criticality;
  return text;
}

// The node comes in by value, so the edit changes a copy and the shared kAny stays as it is for
// the other rows.
template <typename Edit>
NodeText with(NodeText text, Edit edit) {
  edit(text);
  return text;
}

// The id is kept at full width: 65536 + 4630 is stored as 70166, whose low 16 bits are 4630, and
// that is how one row lands inside 4624 to 4634.
MatchRecord record(std::int32_t eventId) {
  MatchRecord r;
  r.eventId = eventId;
  return r;
}

// An edit that sets a text must use a literal or a string that lives as long as the tests; the
// c_str() of a local string would dangle by the time the row is run.
template <typename Edit>
MatchRecord recordWith(Edit edit) {
  MatchRecord r;
  edit(r);
  return r;
}

const NodeText kAny = ids(ANY_EVENT_ID, 0, 2);

// Terms whose expressions run past 255 and 511 characters: they are matched whole, since a cut
// one would drop names from a list or the end of a term and match other records.
std::string longUserList() {
  // Forty names of ten characters plus a comma give 440 characters, and "alice" starts only after
  // them, so a list cut at 255 could not accept the default user.
  std::string list;
  for (int n = 0; n < 40; ++n) list += "operator" + std::to_string(10 + n) + ",";
  return list + "alice";
}
// 615 characters long. The terms tested against it differ only after the 600 x's ("3" against
// "10"), so the answers are right only if the tail is compared too. It stands at namespace scope
// because records keep its c_str().
const std::string kLongMessage = std::string(600, 'x') + " Logon Type: 10";

// Node order is part of a case, since an earlier node can settle the record before a later one is
// asked. A dropped record does not always expect level 0: a node that accepted it, or one that
// excludes by event id, has already written its level.
std::vector<MatchCase> matchCases() {
  return {
      {"any event id", {kAny}, record(4624), false, true, 2},
      {"inside a range", {ids(4624, 4634)}, record(4630), false, true, 1},
      {"only the low 16 bits of an id count", {ids(4624, 4634)}, record(65536 + 4630), false, true, 1},
      {"outside the range", {ids(4624, 4634)}, record(4700), false, false, 0},
      {"event type not in the mask",
       {with(ids(4624, 4624), [](auto& n) { n.eventTypes = EVENT_TYPE_FAILURE_AUDIT; })}, record(4624), false, false, 0},
      {"log not in the mask", {with(kAny, [](auto& n) { n.logTypes = LOG_TYPE_SYSTEM | LOG_TYPE_APPLICATION; })},
       record(4624), false, false, 0},
      {"user list, other letter case", {with(kAny, [](auto& n) { n.user = "bob,Al?ce"; })},
       recordWith([](auto& r) { r.user = "ALICE"; }), false, true, 2},
      {"user list does not take a longer name", {with(kAny, [](auto& n) { n.user = "bob,alice"; })},
       recordWith([](auto& r) { r.user = "alice2"; }), false, false, 0},
      {"single user with a wildcard", {with(kAny, [](auto& n) { n.user = "adm*"; })},
       recordWith([](auto& r) { r.user = "Administrator"; }), false, true, 2},
      {"an empty user name is a text like any other", {with(kAny, [](auto& n) { n.user = "?*"; })},
       recordWith([](auto& r) { r.user = ""; }), false, false, 0},
      {"excluded user, then an include objective",
       {with(kAny, [](auto& n) { n.user = "alice,bob"; n.userExclude = 1; }), ids(ANY_EVENT_ID, 0, 3)},
       record(4624), false, false, 0},
      {"a user the exclusion does not name reaches the next objective",
       {with(kAny, [](auto& n) { n.user = "bob"; n.userExclude = 1; }), ids(ANY_EVENT_ID, 0, 3)}, record(4624),
       false, true, 3},
      {"wildcard general term, any letter case", {with(kAny, [](auto& n) { n.general = "*SUCCESSFULLY*type: 1?*"; })},
       record(4624), false, true, 2},
      {"wildcard general term that does not match", {with(kAny, [](auto& n) { n.general = "*failed*"; })},
       record(4624), false, false, 0},
      {"regular expression, found anywhere", {with(kAny, [](auto& n) { n.regex = "Logon Type:\\s+1[0-9]"; })},
       record(4624), false, true, 2},
      {"regular expression keeps letter case", {with(kAny, [](auto& n) { n.regex = "logon type"; })}, record(4624),
       false, false, 0},
      {"excluded general term wins over a later include",
       {with(kAny, [](auto& n) { n.general = "*Logon Type: 10*"; n.generalExclude = 1; }), ids(ANY_EVENT_ID, 0, 3)},
       record(4624), false, false, 0},
      {"source list", {with(kAny, [](auto& n) { n.source = "Service?Control,Microsoft-Windows-Security*"; })},
       record(4624), false, true, 2},
      {"source not in the list", {with(kAny, [](auto& n) { n.source = "Service?Control,EventLog"; })}, record(4624),
       false, false, 0},
      {"excluded source", {with(kAny, [](auto& n) { n.source = "Microsoft-*"; n.sourceExclude = 1; }), kAny},
       record(4624), false, false, 0},
      {"excluded source that does not match", {with(kAny, [](auto& n) { n.source = "EventLog"; n.sourceExclude = 1; })},
       record(4624), false, false, 0},
      // The excluding node matched all its terms, so its criticality was written before it dropped the record.
      {"excluded event ids win over a later objective", {with(ids(4624, 4625), [](auto& n) { n.eventIdExclude = 1; }), kAny},
       record(4624), false, false, 1},
      {"excluded event ids outside the record's id", {with(ids(4625, 4625), [](auto& n) { n.eventIdExclude = 1; }), kAny},
       record(4624), false, true, 2},
      {"first accepting objective's criticality", {ids(4624, 4624, 4), ids(ANY_EVENT_ID, 0, 5)}, record(4624), false,
       true, 4},
      {"with CritAudit the last one's", {ids(4624, 4624, 4), ids(ANY_EVENT_ID, 0, 5)}, record(4624), true, true, 5},
      {"include then an excluded user: forwarded",
       {kAny, with(kAny, [](auto& n) { n.user = "alice"; n.userExclude = 1; })}, record(4624), false, true, 2},
      {"include then an excluded user: dropped with CritAudit",
       {kAny, with(kAny, [](auto& n) { n.user = "alice"; n.userExclude = 1; })}, record(4624), true, false, 2},
      {"a user list past 255 characters takes its last name", {with(kAny, [](auto& n) { n.user = longUserList(); })},
       record(4624), false, true, 2},
      {"a general term past 511 characters is matched whole",
       {with(kAny, [](auto& n) { n.general = "*" + std::string(600, 'x') + " Logon Type: 3*"; })},
       recordWith([](auto& r) { r.message = kLongMessage.c_str(); }), false, false, 0},
      {"a general term past 511 characters matches its record",
       {with(kAny, [](auto& n) { n.general = "*" + std::string(600, 'x') + " Logon Type: 10*"; })},
       recordWith([](auto& r) { r.message = kLongMessage.c_str(); }), false, true, 2},
      {"missing user name", {kAny}, recordWith([](auto& r) { r.user = nullptr; }), false, false, 0},
      {"missing message", {kAny}, recordWith([](auto& r) { r.message = nullptr; }), false, false, 0},
      {"access policy: object path and search term",
       {with(ids(4656, 4663), [](auto& n) { n.general = "*C:\\Finance*"; n.extra = "*.xlsx"; })},
       recordWith([](auto& r) {
         r.eventId = 4663;
         // Text follows ".xlsx" here, so the row passes only if the search term "*.xlsx" does not
         // have to reach the end of the message.
         r.message = "Object Name: C:\\Finance\\q3.xlsx Accesses: WriteData";
       }),
       false, true, 1},
      {"access policy: search term missing",
       {with(ids(4656, 4663), [](auto& n) { n.general = "*C:\\Finance*"; n.extra = "*.xlsx"; })},
       recordWith([](auto& r) {
         r.eventId = 4663;
         // The path still fits "*C:\Finance*"; only the extension differs, so the search term
         // alone causes the drop.
         r.message = "Object Name: C:\\Finance\\q3.docx";
       }),
       false, false, 0},
      {"access policy: excluded search term leaves the rest of the object",
       {with(ids(4656, 4663), [](auto& n) { n.general = "*C:\\Finance*"; n.extra = "*.tmp"; n.generalExclude = 1; })},
       recordWith([](auto& r) {
         r.eventId = 4663;
         // With a search term present, generalExclude turns that term around and not the object
         // path: the path must still match, and q3.docx passes because it is not a .tmp file.
         r.message = "Object Name: C:\\Finance\\q3.docx";
       }),
       false, true, 1},
      {"access policy: excluded search term",
       {with(ids(4656, 4663), [](auto& n) { n.general = "*C:\\Finance*"; n.extra = "*.tmp"; n.generalExclude = 1; })},
       recordWith([](auto& r) {
         r.eventId = 4663;
         // Path and search term both match, so the record is dropped, and its level stays 0,
         // unlike the exclusion by event id, which leaves 1.
         r.message = "Object Name: C:\\Finance\\~q3.tmp";
       }),
       false, false, 0},
      {"access policy: regular-expression search term",
       {with(ids(4656, 4663), [](auto& n) { n.general = "*C:\\Finance*"; n.regex = "q[0-9]\\.xlsx"; n.extra = n.regex; })},
       recordWith([](auto& r) {
         r.eventId = 4663;
         // The expression is held in both regex and extra, and is found inside the message without
         // wildcards around it.
         r.message = "Object Name: C:\\Finance\\q3.xlsx";
       }),
       false, true, 1},
  };
}

TEST(ObjectiveMatching, TableOfObjectivesAndRecords) {
  // Both reader kinds must give the same answers, so a row has one expectation for the two.
  for (const bool classic : {false, true}) {
    for (const MatchCase& c : matchCases()) {
      // A new reader per row keeps the nodes and the CritAudit setting of one case out of the
      // next.
      test::ObjectiveReader reader;
      reader.critAudit = c.critAudit;
      test::addNodes(reader, c.nodes);
      // Only the first slot is checked. It starts at 0, a level no node in the table uses, so 0
      // afterwards means nothing was written.
      std::int32_t criticality[6] = {0, 4, 4, 4, 0, 1};
      const MatchRecord& r = c.record;
      bool forwarded = reader.FastCheckObjective(r.eventId, r.eventType, r.logType);
      // Runs only after the quick check lets the record through, as that call is not given the
      // user, the texts or the criticality array. The row for excluded event ids expects level 1,
      // so its record has to get past the quick check.
      if (forwarded) forwarded = reader.CheckObjectives(r.eventId, r.user, r.message, r.source, criticality, classic);
      EXPECT_EQ(forwarded, c.forwarded) << c.name << (classic ? " (classic reader)" : "");
      EXPECT_EQ(criticality[0], c.criticality) << c.name << (classic ? " (classic reader)" : "");
    }
  }
}

TEST(ObjectiveMatching, NothingLoadedMatchesNothing) {
  test::ObjectiveReader reader;
  test::addNodes(reader, {kAny});
  // Set after adding a node that would accept the record, so the refusals below come from the load
  // result and not from an empty list. The full match is called without the quick check to show
  // that it refuses by itself.
  reader.SetObjectivesLoadResult(0);
  std::int32_t criticality[6] = {0, 4, 4, 4, 0, 1};
  EXPECT_FALSE(reader.FastCheckObjective(4624, EVENT_TYPE_SUCCESS_AUDIT, LOG_TYPE_SECURITY));
  EXPECT_FALSE(reader.CheckObjectives(4624, "alice", "text", "source", criticality, false));
}

// A search that gives up (nested repeats over a long run without the final letter exhaust the
// engine's budget) counts as a match of the general term, and every record it decides is logged.
TEST(ObjectiveMatching, ASearchTheEngineGivesUpOnCountsAsAMatch) {
  struct Case {
    const char* name;
    NodeText failing;
    bool forwarded;
    std::int32_t criticality;
  };
  const Case cases[] = {
      {"an include objective forwards with its criticality", with(kAny, [](auto& n) {
         n.regex = "(a+)+b";
         // Differs from the 2 of the kAny node added behind it: if giving up counted as no match,
         // kAny would forward the record with 2 instead of 3.
         n.criticality = 3;
       }),
       true, 3},
      {"an exclude objective drops", with(kAny, [](auto& n) {
         n.regex = "(a+)+b";
         // Giving up counts as a match here as well, so the exclusion takes effect and the kAny
         // node behind it does not bring the record back.
         n.generalExclude = 1;
       }),
       false, 0},
      {"an access policy's expression beside its object", with(kAny, [](auto& n) {
         // Matches the message without trouble, which leaves the expression as the only part that
         // can give up.
         n.general = "*a*";
         n.regex = "(a+)+b";
         n.extra = n.regex;
         n.criticality = 3;
       }),
       true, 3},
  };
  // Without a "b" the expression can never truly match, so a forwarded record at level 3 can only
  // come from the search giving up.
  const std::string message(64, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    test::ObjectiveReader reader;
    test::addNodes(reader, {c.failing, kAny});
    // The second pass on the same reader shows that a failure neither changes the next answer nor
    // silences the next log line.
    for (int i = 0; i < 2; ++i) {
      std::int32_t criticality[6] = {0, 4, 4, 4, 0, 1};
      ASSERT_TRUE(reader.FastCheckObjective(4624, EVENT_TYPE_SUCCESS_AUDIT, LOG_TYPE_SECURITY));
      EXPECT_EQ(reader.CheckObjectives(4624, "alice", message.c_str(), "source", criticality, false), c.forwarded);
      EXPECT_EQ(criticality[0], c.criticality);
    }
    // Two records, one line apiece, also in the case that holds the expression in both regex and
    // extra.
    EXPECT_EQ(log.matching("ERROR : user match 2 : regex_error : ").size(), 2u);
  }
}

}  // namespace
}  // namespace Velun
