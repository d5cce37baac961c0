// Stored objectives: classic values read into records and written back, advanced JSON objects
// checked on the way in and readable by jq on the way out, and the result codes of bad values.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "../../settings/agent/agent_settings_test_support.h"
#include "../../support/log_capture.h"
#include "../../support/run_command.h"
#include "../../support/sim_host.h"
#include "eventlog/objectives/objective_record.h"
#include "objectives_test_support.h"
#include "settings/store/json_formatter.h"

namespace Velun {
namespace {

using test::makeTree;
using test::WindowsAgent;

// Each test builds its settings through the fixture's store(), which makes an agent and then a
// reader over that agent's settings, and compares what the reader returns with the stored text.
// Classic values are tab-separated fields made from logonFields(); tests alter one field or the
// field count before joining them. Advanced values start as the property tree of
// advancedObjective() and become text through jsonText() or the reader's own writer. A test that
// calls store() again goes on with a new agent and reader.
std::string joinFields(const std::vector<std::string>& fields) {
  std::string text;
  for (std::size_t i = 0; i < fields.size(); ++i) text += (i == 0 ? "" : "\t") + fields[i];
  return text;
}

// The eleven fields of a logon objective.
std::vector<std::string> logonFields() {
  // Counted from 0, field 1 holds the event types (24 is 16 for success plus 8 for failure), 2 the
  // log types, 3 the event IDs, 4 the general term between its stars, 6 the user and 9 the source.
  // Tests change fields by these positions, so their order matters.
  return {"0,4,4,4,0,1,0,0,0,0", "24", "32", "Logon_Logoff", "**", "0", "*", "0", "0", "*", "0"};
}

class ObjectiveStorageTest : public ::testing::Test {
 protected:
  void SetUp() override { test::resetSimHost(); }

  // A reader over settings that hold the one classic value (or none).
  void store(const std::string& value) {
    // The agent comes first because the reader is built on a raw pointer to its settings. A failed
    // assertion here leaves only store(), not the calling test.
    agent = std::make_unique<WindowsAgent>(makeTree({{"Config", "LeaveRetention", "0"}}));
    ASSERT_TRUE(agent->load());
    // An empty value is skipped unless storeEmpty is set, so store("") normally means that
    // Objective1 does not exist at all.
    if (!value.empty() || storeEmpty) agent->settings->setString("Objective", "Objective1", value);
    reader = std::make_unique<test::ObjectiveReader>(agent->settings.get());
  }

  // Declared before the reader so that it is destroyed after it; the reader points into this
  // agent's settings.
  std::unique_ptr<WindowsAgent> agent;
  std::unique_ptr<test::ObjectiveReader> reader;
  // Makes store("") write an empty text instead of leaving the value out. It holds for the rest of
  // the test, and the next test gets a new fixture.
  bool storeEmpty = false;
};

TEST_F(ObjectiveStorageTest, ClassicValueReadsAndWritesBackWithTwelveFields) {
  store(joinFields(logonFields()));
  ObjectiveRecord record;
  ASSERT_EQ(reader->ReadObjective(1, record, false), OBJECTIVE_READ);
  EXPECT_EQ(record.eventTypes, "Success,Failure");
  EXPECT_EQ(record.logTypes, "Sec");
  EXPECT_EQ(record.eventIdMatch, "Logon_Logoff");
  // The stored "**" is an empty term between its two stars, so the stars are gone here; the source
  // has no such wrapping and keeps its "*".
  EXPECT_EQ(record.generalMatch, "");
  EXPECT_EQ(record.sourceMatch, "*");
  for (const std::string* mode : {&record.userMatchMode, &record.eventIdMatchMode, &record.generalMatchMode,
                                  &record.sourceMatchMode})
    EXPECT_EQ(*mode, "Include");
  EXPECT_EQ(record.generalMatchKind, "");

  ASSERT_EQ(reader->WriteObjective(2, record), 0);
  // The writer adds a twelfth field, the regular-expression flag, which is "0" for a plain term.
  // Eleven fields therefore go in and twelve come out, the first eleven unchanged.
  std::vector<std::string> expected = logonFields();
  expected.push_back("0");
  EXPECT_EQ(agent->settings->getString("Objective", "Objective2"), joinFields(expected));
}

TEST_F(ObjectiveStorageTest, CategoryListsReadAsTheirNamesInTheirOwnOrderOnly) {
  const std::string& logonIds = test::ObjectiveReader().CategoryIdText(0);
  ASSERT_FALSE(logonIds.empty());
  std::vector<std::string> fields = logonFields();
  fields[3] = logonIds;
  store(joinFields(fields));
  ObjectiveRecord record;
  ASSERT_EQ(reader->ReadObjective(1, record, false), OBJECTIVE_READ);
  // The ID list gives way to the category name only when it is the category's own text;
  // eventIdMatchText still holds the IDs.
  EXPECT_EQ(record.eventIdMatch, "Logon_Logoff");
  EXPECT_EQ(record.eventIdMatchText, logonIds);

  // These IDs are not the category's text as it stands, so they must come back as written. The
  // same record is reused, which also shows that the name from the first read is replaced.
  fields[3] = "4625,4624";
  store(joinFields(fields));
  ASSERT_EQ(reader->ReadObjective(1, record, false), OBJECTIVE_READ);
  EXPECT_EQ(record.eventIdMatch, "4625,4624");
}

TEST_F(ObjectiveStorageTest, MalformedClassicValuesGiveTheirResultCodes) {
  struct Case {
    const char* name;
    std::size_t field;  // 99: the value as a whole
    std::string text;
    int result;
  };
  // A value that yields no number or zero and a number whose bits are all unknown have separate
  // codes: "all" gives OBJECTIVE_NO_EVENT_TYPES, while 256 gives OBJECTIVE_NO_EVENT_TYPE_BIT.
  const Case cases[] = {
      {"event types empty", 1, "", OBJECTIVE_NO_EVENT_TYPES},
      {"event types without a known bit", 1, "256", OBJECTIVE_NO_EVENT_TYPE_BIT},
      {"event types not a number", 1, "all", OBJECTIVE_NO_EVENT_TYPES},
      {"log types 0", 2, "0", OBJECTIVE_NO_LOG_TYPES},
      {"log types without a known bit", 2, "256", OBJECTIVE_NO_LOG_TYPE_BIT},
      {"ten fields", 98, "", OBJECTIVE_MALFORMED},
      {"thirteen fields", 99, "", OBJECTIVE_MALFORMED},
  };
  for (const Case& c : cases) {
    std::vector<std::string> fields = logonFields();
    // 98 and 99 are markers, not positions: 98 drops the last field (11 - 1 = 10) and 99 adds two
    // (11 + 2 = 13), since twelve fields are still valid.
    if (c.field == 98) fields.pop_back();
    if (c.field == 99) fields.insert(fields.end(), {"0", "0"});
    // The markers lie beyond the vector's size, so this bound keeps them from being used as an
    // index.
    if (c.field < fields.size()) fields[c.field] = c.text;
    test::LogCapture log;
    store(joinFields(fields));
    ObjectiveRecord record;
    EXPECT_EQ(reader->ReadObjective(1, record, false), c.result) << c.name;
    // Compares two truth values: the token message must appear for a wrong field count and must be
    // absent for the other codes.
    EXPECT_EQ(log.contains("incorrect number of tokens at Objective1"), c.result == OBJECTIVE_MALFORMED) << c.name;
  }
  store("");
  ObjectiveRecord record;
  EXPECT_EQ(reader->ReadObjective(1, record, false), OBJECTIVE_MALFORMED) << "missing";
  storeEmpty = true;
  store("");
  EXPECT_EQ(reader->ReadObjective(1, record, false), OBJECTIVE_MALFORMED) << "empty";
}

TEST_F(ObjectiveStorageTest, WriterKeepsFieldsApartAndWithinWhatTheReaderTakes) {
  store(joinFields(logonFields()));
  ObjectiveRecord record;
  ASSERT_EQ(reader->ReadObjective(1, record, false), OBJECTIVE_READ);
  // The writer changes the record it is given: a source of "1" becomes "*" in the record itself,
  // as checked after the write.
  record.sourceMatch = "1";
  // A tab inside a term would split it into two fields and shift those after it, so the writer
  // must turn it into a blank.
  record.userMatch = "alice\tbob";
  record.generalMatchKind = "Regex";
  // Terms at their longest: the writer's value must still read back whole.
  for (const std::size_t length : {510u, 511u}) {
    record.generalMatch = std::string(length, 'g');
    reader->WriteObjective(3, record);
    EXPECT_EQ(record.sourceMatch, "*");
    const std::string stored = agent->settings->getString("Objective", "Objective3");
    EXPECT_NE(stored.find("\talice bob\t"), std::string::npos) << stored;
    // The stored term fits 512 characters with its stars: 1 + 510 + 1 uses them all, and 1 + 511
    // leaves no room for the closing star. The reader must return the full term in both cases.
    EXPECT_NE(stored.find("\t*" + std::string(length, 'g') + (length == 510 ? "*\t" : "\t")), std::string::npos);
    ObjectiveRecord back;
    ASSERT_EQ(reader->ReadObjective(3, back, false), OBJECTIVE_READ) << length;
    EXPECT_EQ(back.generalMatch, record.generalMatch) << length;
    EXPECT_EQ(back.userMatch, "alice bob");
    EXPECT_EQ(back.generalRegex, 1);
  }
  // Every field at its widest: more than the 1,055 characters an older reader took.
  record.userMatch = std::string(255, 'u');
  record.sourceMatch = std::string(255, 's');
  record.eventIdMatch = std::string(255, '1');
  reader->WriteObjective(4, record);
  // The general term is still 511 long from the loop. Three terms of 255 make 765, the general
  // field 512, the criticality list 19, the two type numbers 4, the five flags 5 and the tabs 11,
  // which comes to 1,316.
  ASSERT_GT(agent->settings->getString("Objective", "Objective4").size(), 1300u);
  ObjectiveRecord back;
  ASSERT_EQ(reader->ReadObjective(4, back, false), OBJECTIVE_READ);
  EXPECT_EQ(back.sourceMatch, record.sourceMatch);
  EXPECT_EQ(back.generalRegex, 1);
}

// ---- Advanced objectives ---------------------------------------------------------------------

boost::property_tree::ptree advancedObjective() {
  boost::property_tree::ptree tree;
  boost::property_tree::ptree events;
  // The blank name in the middle is deliberate: reading must drop it and keep the other two. Array
  // items are children with empty keys in a property tree.
  for (const char* name : {"File System.Success", "", "Logon.Failure"}) events.push_back({"", boost::property_tree::ptree(name)});
  tree.put_child("events", events);
  tree.put("general_match.data", "secret");
  tree.put("general_match.exclude", "0");
  tree.put("general_match_regex", "0");
  for (const char* list : {"event_id_match", "user_match", "source_match"}) {
    boost::property_tree::ptree data;
    data.push_back({"", boost::property_tree::ptree(std::string(list) == "event_id_match" ? "4663" : "*")});
    tree.put_child(std::string(list) + ".data", data);
    tree.put(std::string(list) + ".exclude", "0");
  }
  // Every key is written, even those that are "0", because an objective with an inner key missing
  // is refused.
  for (const char* key : {"SuccessAudit", "FailureAudit", "Information", "Warning", "Error", "Critical", "Verbose",
                          "ActivityTracing"})
    tree.put(std::string("event_type.") + key, std::string(key) == "SuccessAudit" ? "1" : "0");
  for (const char* key : {"Security", "System", "Application", "DirectoryService", "DNSServer", "DFSReplication",
                          "LegacyFRS", "CustomEventLog"})
    tree.put(std::string("log_type.") + key, std::string(key) == "Security" ? "1" : "0");
  for (const char* key : {"velun_alert_level", "syslog3164_alert_level", "syslogAlt_alert_level",
                          "syslog5424_alert_level", "cef_alert_level", "leef_alert_level", "reserve1", "reserve2",
                          "reserve3", "reserve4"})
    tree.put(std::string("criticality.") + key, "3");
  return tree;
}

std::string jsonText(const boost::property_tree::ptree& tree) {
  std::ostringstream text;
  JSONFormatter().write(tree, text);
  return text.str();
}

TEST_F(ObjectiveStorageTest, AdvancedObjectiveRoundTripsAndJqReadsIt) {
  store("");
  boost::property_tree::ptree written = advancedObjective();
  written.put("criticality.syslogAlt_alert_level", "7");
  reader->WriteAdvObjective(1, written);
  // The text goes into a shell command between single quotes, so the objective used here must not
  // contain an apostrophe.
  const std::string stored = agent->settings->getString("AdvObjective", "AdvObjective1");
  // The stored text is plain JSON to any other reader.
  EXPECT_EQ(test::runCommand("printf '%s' '" + stored + "' | jq -r '.general_match.data, .events[0], .event_id_match.data[0]'"),
            "*secret*\nFile System.Success\n4663");

  boost::property_tree::ptree read;
  ASSERT_EQ(reader->ReadAdvObjective(1, read), ADV_OBJECTIVE_READ);
  // The stars that jq sees around the term belong to the stored form and are taken off on reading.
  EXPECT_EQ(read.get<std::string>("general_match.data"), "secret");
  EXPECT_EQ(read.get_child("events").size(), 2u);
  // Written as 7, this level comes back as 3 like the others, and reserve1, written as 3, comes
  // back as 0: neither keeps its own value across the round trip.
  EXPECT_EQ(read.get<std::string>("criticality.syslogAlt_alert_level"), "3");
  EXPECT_EQ(read.get<std::string>("criticality.reserve1"), "0");
  EXPECT_EQ(read.get<std::string>("event_type.SuccessAudit"), "1");
}

// A rule the console writes reaches the local source alone: values edited there since the load
// (by an administrator, while the agent runs) keep their edit, and no default is written.
TEST_F(ObjectiveStorageTest, AWrittenRuleLeavesValuesEditedMeanwhile) {
  store("");
  boost::property_tree::ptree local;
  // The edit goes straight to the local source, past agent->settings, which still holds what it
  // loaded. Writing that whole set back would undo these two values.
  ASSERT_TRUE(agent->lr.read(local, 0));
  local.put(settingsPath(makeSettingsPath("Network", "CheckTime")), "900");
  local.put(settingsPath(makeSettingsPath("Config", "AgentLog")), "3");
  ASSERT_TRUE(agent->lr.write(local));

  ObjectiveRecord record;
  agent->settings->setString("Objective", "Objective1", joinFields(logonFields()));
  ASSERT_EQ(reader->ReadObjective(1, record, false), OBJECTIVE_READ);
  ASSERT_EQ(reader->WriteObjective(2, record), 0);
  reader->WriteAdvObjective(1, advancedObjective());
  const auto& stored = agent->lr.tree();
  EXPECT_EQ(test::treeValue(stored, "Network", "CheckTime"), "900");
  EXPECT_EQ(test::treeValue(stored, "Config", "AgentLog"), "3");
  EXPECT_EQ(test::treeValue(stored, "Config", "HeartBeat"), "<missing>") << "a default was written";
  EXPECT_NE(test::treeValue(stored, "Objective", "Objective2"), "<missing>");
  EXPECT_NE(test::treeValue(stored, "AdvObjective", "AdvObjective1"), "<missing>");
}

TEST_F(ObjectiveStorageTest, MalformedAdvancedValuesGiveTheirResultCodes) {
  struct Case {
    const char* name;
    std::string text;
    std::uint16_t result;
  };
  boost::property_tree::ptree noLogType = advancedObjective();
  // A missing top-level key has its own code, whereas a key missing inside a group, as in the next
  // tree, counts as invalid.
  noLogType.erase("log_type");
  boost::property_tree::ptree noVerbose = advancedObjective();
  noVerbose.get_child("event_type").erase("Verbose");
  boost::property_tree::ptree manyEvents = advancedObjective();
  boost::property_tree::ptree events;
  for (int i = 0; i < 151; ++i) events.push_back({"", boost::property_tree::ptree("E" + std::to_string(i))});
  manyEvents.put_child("events", events);
  boost::property_tree::ptree enoughEvents = manyEvents;
  // Dropping one of the 151 events leaves 150, the largest number accepted, so the two cases stand
  // on either side of the limit.
  enoughEvents.get_child("events").pop_back();
  boost::property_tree::ptree longUsers = advancedObjective();
  boost::property_tree::ptree users;
  // Ten names of 10 characters and sixteen of 11 make 276, over the 256 limit even before any
  // separators.
  for (int i = 0; i < 26; ++i) users.push_back({"", boost::property_tree::ptree("user" + std::to_string(i) + "xxxxx")});
  longUsers.put_child("user_match.data", users);
  const Case cases[] = {
      {"valid", jsonText(advancedObjective()), ADV_OBJECTIVE_READ},
      {"empty", "", ADV_OBJECTIVE_EMPTY},
      {"not JSON", "{\"events\": [", ADV_OBJECTIVE_INVALID},
      {"a top-level key missing", jsonText(noLogType), ADV_OBJECTIVE_KEY_MISSING},
      {"an inner key missing", jsonText(noVerbose), ADV_OBJECTIVE_INVALID},
      {"151 events", jsonText(manyEvents), ADV_OBJECTIVE_TOO_LONG},
      {"150 events", jsonText(enoughEvents), ADV_OBJECTIVE_READ},
      {"users longer than 256 characters in all", jsonText(longUsers), ADV_OBJECTIVE_TOO_LONG},
  };
  for (const Case& c : cases) {
    store("");
    agent->settings->setString("AdvObjective", "AdvObjective1", c.text);
    boost::property_tree::ptree read;
    EXPECT_EQ(reader->ReadAdvObjective(1, read), c.result) << c.name;
  }
  boost::property_tree::ptree read;
  // Number 2 was never set, which is told apart from a value that is set but empty.
  EXPECT_EQ(reader->ReadAdvObjective(2, read), ADV_OBJECTIVE_MISSING);
}

TEST_F(ObjectiveStorageTest, AdvancedFlagsCountOnlyAsTheTextOne) {
  store("");
  std::string text = jsonText(advancedObjective());
  const std::string from = "\"exclude\": \"0\"";
  // The first match belongs to general_match, because the tree puts that group before the three
  // lists; the last check relies on this.
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << text;
  // A bare JSON true is valid and the objective still loads, but the flag is not the text "1" and
  // so reads as "0".
  text.replace(at, from.size(), "\"exclude\": true");
  agent->settings->setString("AdvObjective", "AdvObjective1", text);
  boost::property_tree::ptree read;
  ASSERT_EQ(reader->ReadAdvObjective(1, read), ADV_OBJECTIVE_READ);
  EXPECT_EQ(read.get<std::string>("general_match.exclude"), "0");
}

}  // namespace
}  // namespace Velun
