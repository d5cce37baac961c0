// How stored objectives become objective nodes (event-ID fields, ranges, categories, "any event")
// and audit-category words, the event groups of both readers, and the small parts of the reader
// base the readers share.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../../settings/agent/agent_settings_test_support.h"
#include "../../support/log_capture.h"
#include "../../support/sim_host.h"
#include "constants/settings_names.h"
#include "eventlog/objectives/objective_node.h"
#include "eventlog/objectives/objective_record.h"
#include "objectives_test_support.h"
#include "platform/win_registry.h"
#include "settings/store/registry_source.h"
#include "win/error.h"
#include "win/registry.h"

namespace Velun {
namespace {

using test::makeTree;
using test::WindowsAgent;

std::string objectiveValue(const std::string& ids, const std::string& types = "24", const std::string& logs = "32") {
  return "0,4,4,4,0,1,0,0,0,0\t" + types + "\t" + logs + "\t" + ids + "\t**\t0\t*\t0\t0\t*\t0\t0";
}

using Ranges = std::vector<std::pair<std::int32_t, std::int32_t>>;

class ObjectiveLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override { test::resetSimHost(); }

  // The nodes one classic objective gives on a reader of the classic or the event-channel IDs.
  Ranges nodesOf(const std::string& ids, bool classicIds, bool audit = false, bool auditAll = false) {
    configure({{"Config", "Audit", audit ? "1" : "0"},
               {"Config", "AuditAll", auditAll ? "1" : "0"},
               {"Objective", "Objective1", objectiveValue(ids)}},
              classicIds);
    reader->LoadObjectives(false);
    Ranges ranges;
    for (std::size_t i = 0; i < reader->ObjectiveCount(); ++i)
      ranges.emplace_back(reader->Objective(i).bottom, reader->Objective(i).top);
    return ranges;
  }

  void configure(std::initializer_list<std::tuple<std::string, std::string, std::string>> values, bool classicIds) {
    agent = std::make_unique<WindowsAgent>(makeTree(values));
    ASSERT_TRUE(agent->load());
    reader = std::make_unique<test::ObjectiveReader>(agent->settings.get(), classicIds);
  }

  std::unique_ptr<WindowsAgent> agent;
  std::unique_ptr<test::ObjectiveReader> reader;
};

TEST_F(ObjectiveLoadingTest, EventIdFieldsBecomeRuns) {
  const std::pair<std::string, Ranges> cases[] = {
      {"528,529,530,540", {{528, 530}, {540, 540}}},
      {"540,528,529,530,529", {{528, 530}, {540, 540}}},
      {"4624-4634", {{4624, 4624}}},  // a hyphen without brackets: the first number only
      {"[4634-4630]", {{4630, 4634}}},
      {"[70000-80000]", {{65535, 65535}}},
      {"-4625, 4626x", {{4625, 4626}}},
      {"70000,4624", {{4624, 4624}}},
      {"*,4624", {{ANY_EVENT_ID, ANY_EVENT_ID}}},
      {"4624,*", {{ANY_EVENT_ID, ANY_EVENT_ID}}},
      {"Reboot_Events", {{512, 513}}},
      {"reboot_events", {}},
      {"Other_Object_Access_Events", {}},
      {"abc,,", {}},
  };
  for (const auto& [ids, expected] : cases) EXPECT_EQ(nodesOf(ids, true), expected) << ids;
  EXPECT_EQ(nodesOf("Other_Object_Access_Events", false),
            (Ranges{{4671, 4671}, {4691, 4691}, {4698, 4702}, {5148, 5149}, {5888, 5890}}));
}

TEST_F(ObjectiveLoadingTest, SecurityObjectivesMarkTheirAuditCategories) {
  const auto words = [this] {
    std::vector<std::uint32_t> flags;
    for (std::size_t i = 0; i < AUDIT_CATEGORY_COUNT; ++i) flags.push_back(reader->AuditCategoryFlags(i));
    return flags;
  };
  // The classic reader: 565 is an object-access and a directory-service event.
  nodesOf("565,592", true, true);
  EXPECT_EQ(words(), (std::vector<std::uint32_t>{0, 0, 24, 0, 24, 0, 0, 24, 0}));
  // "Any event" marks every category only with AuditAll.
  nodesOf("*", true, true, false);
  EXPECT_EQ(words(), std::vector<std::uint32_t>(9, 0));
  nodesOf("*", true, true, true);
  EXPECT_EQ(words(), std::vector<std::uint32_t>(9, 24));
  // Without Audit nothing is marked.
  nodesOf("592", true, false);
  EXPECT_EQ(words(), std::vector<std::uint32_t>(9, 0));

  configure({{"Config", "Audit", "1"}, {"Objective", "Objective1", objectiveValue("4625", "8")},
             {"Objective", "Objective2", objectiveValue("4688", "2")},
             {"Objective", "Objective3", objectiveValue("4720", "16", "16")}},
            false);
  reader->LoadObjectives(false);
  // Failure only; both outcomes when the objective names neither; nothing for a System-log objective.
  EXPECT_EQ(words(), (std::vector<std::uint32_t>{0, 8, 0, 0, 24, 0, 0, 0, 0}));
}

// Every number present loads, a gap before it or not (a key deleted by hand, by a script or by a
// configuration manager), under the number the operator wrote; an objective left out is counted
// as read.
TEST_F(ObjectiveLoadingTest, EveryNumberedObjectiveLoadsPastAGap) {
  configure({{"Objective", "Objective1", objectiveValue("4624")},
             {"Objective", "Objective2", "broken"},
             {"Objective", "Objective3", objectiveValue("4625")},
             {"Objective", "Objective5", objectiveValue("4626")},
             {"Objective", "Objective12", objectiveValue("4627")}},
            false);
  EXPECT_EQ(reader->LoadObjectives(false), 5);
  ASSERT_EQ(reader->ObjectiveCount(), 4u);
  const std::pair<int, std::int32_t> loaded[] = {{1, 4624}, {3, 4625}, {5, 4626}, {12, 4627}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reader->Objective(i).objectiveNumber, loaded[i].first);
    EXPECT_EQ(reader->Objective(i).bottom, loaded[i].second);
  }
  // The second one alone.
  configure({{"Objective", "Objective2", objectiveValue("4625")}}, false);
  EXPECT_EQ(reader->LoadObjectives(false), 1);
  ASSERT_EQ(reader->ObjectiveCount(), 1u);
  EXPECT_EQ(reader->Objective(0).objectiveNumber, 2);
}

// An objective the agent cannot use is left out with one WARNING that names its key, its value
// and what is wrong, the field by its number and name; the objectives after it still load. A
// field missing in the middle moves the later ones: the count of fields, or a field that must be
// a number, shows it. An event-ID field that names no event ID would match nothing.
TEST_F(ObjectiveLoadingTest, AnObjectiveThatCannotBeUsedIsSaidWithItsKeyItsValueAndWhatIsWrong) {
  const std::string criticality = "0,4,4,4,0,1,0,0,0,0\t";
  const std::pair<std::string, std::string> cases[] = {
      {criticality + "24\t32\t4624\t**\t0\t*\t0\t0\t*",
       "the value holds 10 tab-separated fields, not 11 or 12"},
      {criticality + "32\tLogon_Logoff\t**\t0\t*\t0\t0\t*\t0\t0", "field 3 (log types) \"Logon_Logoff\" selects no log type"},
      {objectiveValue("logon_logoff"),
       "field 4 (event IDs) \"logon_logoff\" names no event ID (a category name is written with its case: Logon_Logoff)"},
      {objectiveValue("Logon_Logof"),
       "field 4 (event IDs) \"Logon_Logof\" names no event ID (an event ID, [first-last], * or a category name"},
      {objectiveValue("abc,70000,,"), "field 4 (event IDs) \"abc\", \"70000\" name no event ID"},
      {objectiveValue(""), "field 4 (event IDs) is empty and names no event ID"},
      {criticality + "0\t32\t4624\t**\t0\t*\t0\t0\t*\t0\t0", "field 2 (event types) \"0\" selects no event type (0, or no number)"},
      {criticality + "24\t256\t4624\t**\t0\t*\t0\t0\t*\t0\t0",
       "field 3 (log types) \"256\" holds none of the log type bits 1 to 128"},
      {criticality + "24\t32\t4624\t*(unclosed*\t0\t*\t0\t0\t*\t0\t1",
       "the search term \"(unclosed\" is no regular expression: "},
      // A wildcard or a list in a mode field: the field after it moved up, a field before it is missing.
      {criticality + "24\t32\tLogon_Logoff\t**\t0\t0\t0\t*\t0\t0",
       "field 9 (search term mode) holds \"*\", which no mode holds: field 7 (users) is probably missing, and the "
       "fields after it have moved up one place"},
      {criticality + "24\t32\t**\t0\t*\t0\t0\t*\t0\t0",
       "field 6 (users mode) holds \"*\", which no mode holds: field 4 (event IDs) or field 5 (search term) or "
       "field 6 (users mode) is probably missing"},
      {criticality + "24\t32\t4624\t**\t0\t*\tbob,eve\t0\t*\t0",
       "field 8 (event IDs mode) holds \"bob,eve\", which no mode holds: a field before it is probably missing or out "
       "of place"},
  };
  for (const auto& [value, problem] : cases) {
    SCOPED_TRACE(problem);
    configure({{"Objective", "Objective1", value}, {"Objective", "Objective2", objectiveValue("4625")}}, false);
    test::LogCapture log;
    reader->LoadObjectives(false);
    ASSERT_EQ(reader->ObjectiveCount(), 1u);
    EXPECT_EQ(reader->Objective(0).objectiveNumber, 2);
    const auto said = log.matching("Objective1");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].severity, Severity::warning);
    EXPECT_EQ(said[0].message.rfind("Objective.Objective1 : " + problem, 0), 0u) << said[0].message;
    EXPECT_NE(said[0].message.find("; objective 1 is left out, the value \"" + value + "\" is kept as it is"),
              std::string::npos)
        << said[0].message;
  }
}

// A mode field holding a text other than 0 or 1 ("Include", "2", as a hand or another tool may
// write it) loads as it reads (only 1 excludes), with one WARNING that says so; so does an
// event-ID field whose other items name IDs. The objective collects what it collected before.
TEST_F(ObjectiveLoadingTest, AnObjectiveThatReadsOtherwiseThanItMayMeanLoadsWithOneWarning) {
  const std::string criticality = "0,4,4,4,0,1,0,0,0,0\t";
  const struct {
    std::string value;
    std::vector<std::string> said;
    std::int32_t userExclude;
  } cases[] = {
      {criticality + "24\t32\t4624\t**\tInclude\t*\t2\t0\t*\t0\t0",
       {"field 6 (users mode) holds \"Include\", not 0 or 1: it is read as include (only 1 excludes)",
        "field 8 (event IDs mode) holds \"2\", not 0 or 1: it is read as include"},
       0},
      {criticality + "24\t32\t4624\t**\t1\t*\t0\t0\t*\t0\tRegex",
       {"field 12 (search term kind) holds \"Regex\", not 0 or 1: it is read as a wildcard term"},
       1},
      {objectiveValue("4624,abc"), {"field 4 (event IDs): \"abc\" names no event ID", ", the other items load"}, 0},
      // With all twelve fields none can be missing: a wildcard or a list in a mode field reads as
      // include, and is said.
      {criticality + "24\t32\t4624\t**\t*\t*\t0\t0\t*\t0\t0",
       {"field 6 (users mode) holds \"*\", not 0 or 1: it is read as include (only 1 excludes)"},
       0},
      {criticality + "24\t32\t4624\t**\t0\t*\tbob,eve\t0\t*\t0\t0",
       {"field 8 (event IDs mode) holds \"bob,eve\", not 0 or 1: it is read as include"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    configure({{"Objective", "Objective1", c.value}}, false);
    test::LogCapture log;
    reader->LoadObjectives(false);
    ASSERT_EQ(reader->ObjectiveCount(), 1u);
    EXPECT_EQ(reader->Objective(0).bottom, 4624);
    EXPECT_EQ(reader->Objective(0).excludeidflag, 0);
    EXPECT_EQ(reader->Objective(0).excludeflag, c.userExclude);
    EXPECT_EQ(reader->Objective(0).generalRegex, 0);
    const auto said = log.matching("Objective1");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].severity, Severity::warning);
    for (const auto& text : c.said) EXPECT_NE(said[0].message.find(text), std::string::npos) << said[0].message;
    EXPECT_NE(said[0].message.find("; objective 1 is loaded as it reads, the value \"" + c.value + "\" is kept as it is"),
              std::string::npos)
        << said[0].message;
  }
}

// The users and sources fields are read whole, however long (an item cut off, or one cut short,
// would match other names than the operator wrote); a value past the bound of an objective is
// left out whole, said with its length.
TEST_F(ObjectiveLoadingTest, ListsAreReadWholeAndAValuePastTheBoundIsLeftOutWhole) {
  std::string users;
  std::string sources;
  for (int i = 0; i < 40; ++i) {
    users += (i == 0 ? "" : ",") + std::string("user") + std::to_string(100000 + i);
    sources += (i == 0 ? "" : ",") + std::string("source") + std::to_string(100000 + i);
  }
  const std::string longName = "svc_" + std::string(300, 'n');
  users += "," + longName;
  const std::string value = "0,4,4,4,0,1,0,0,0,0\t24\t32\t4624\t**\t0\t" + users + "\t0\t0\t" + sources + "\t0\t0";
  configure({{"Objective", "Objective1", value}}, false);
  test::LogCapture log;
  reader->LoadObjectives(false);
  ASSERT_EQ(reader->ObjectiveCount(), 1u);
  EXPECT_EQ(reader->Objective(0).userPatterns.size(), 41u);
  EXPECT_EQ(reader->Objective(0).sourcePatterns.size(), 40u);
  EXPECT_NE(reader->Objective(0).userMatch.find(longName), std::string::npos);
  EXPECT_NE(reader->Objective(0).sourceMatch.find("source100039"), std::string::npos);
  EXPECT_TRUE(log.matching("Objective1").empty());

  std::string huge = value;
  while (huge.size() <= OBJECTIVE_VALUE_LIMIT) huge.insert(huge.find("\t0\t0\t"), ",user" + std::string(100, 'x'));
  configure({{"Objective", "Objective1", huge}, {"Objective", "Objective2", objectiveValue("4625")}}, false);
  reader->LoadObjectives(false);
  ASSERT_EQ(reader->ObjectiveCount(), 1u);
  EXPECT_EQ(reader->Objective(0).objectiveNumber, 2);
  const auto said = log.matching("Objective.Objective1 : ");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].severity, Severity::warning);
  EXPECT_NE(said[0].message.find("the value holds " + std::to_string(huge.size()) + " bytes, more than the 65536 an "
                                 "objective is read up to; objective 1 is left out"),
            std::string::npos)
      << said[0].message.substr(0, 300);
}

// A value of the local key written as a deployment tool writes it, of the type it chooses; the
// text gets one more NUL.
void writeLocalValue(const std::string& section, const std::string& name, win::DWORD type, const std::u16string& text) {
  win::UniqueHkey key;
  const std::string path = REGPATH_MAKER + "\\AuditService\\" + section;
  ASSERT_EQ(win::ERROR_SUCCESS, win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                                     win::KEY_ALL_ACCESS, nullptr, key.put(), nullptr));
  const std::u16string data = text + u'\0';
  ASSERT_EQ(win::ERROR_SUCCESS,
            win::RegSetValueExW(key.get(), utf8ToWide(name).c_str(), 0, type, reinterpret_cast<const win::BYTE*>(data.data()),
                                static_cast<win::DWORD>(data.size() * sizeof(char16_t))));
}

// A multi-string of one string is that string (some deployment tools write every text so): the
// objective loads and forwards. An empty one, or a list of strings, is left out with one line
// naming its type.
TEST_F(ObjectiveLoadingTest, AMultiStringOfOneStringLoadsAndAListIsLeftOutNamingItsType) {
  const std::u16string first = utf8ToWide(objectiveValue("4624"));
  const std::u16string second = utf8ToWide(objectiveValue("4625"));
  writeLocalValue(SECTION_OBJECTIVE, "Objective1", win::REG_MULTI_SZ, first + u'\0');
  writeLocalValue(SECTION_OBJECTIVE, "Objective2", win::REG_MULTI_SZ, first + u'\0' + second + u'\0');
  writeLocalValue(SECTION_OBJECTIVE, "Objective3", win::REG_MULTI_SZ, std::u16string(1, u'\0'));
  writeLocalValue(SECTION_OBJECTIVE, "Objective4", win::REG_SZ, second);
  test::FakeSystem system;
  system.adapters = {{test::ADAPTER_A, false, {"10.0.0.5"}}};
  WindowsAgentConfiguration settings(&system);
  RegistrySource local(REGPATH_MAKER + "\\AuditService");
  settings.addSource(4, &local, SOURCE_LR, 0);
  ASSERT_TRUE(settings.load());
  test::ObjectiveReader multi(&settings, false);
  test::LogCapture log;
  EXPECT_EQ(multi.LoadObjectives(false), 4);
  ASSERT_EQ(multi.ObjectiveCount(), 2u);
  EXPECT_EQ(multi.Objective(0).objectiveNumber, 1);
  EXPECT_EQ(multi.Objective(0).bottom, 4624);
  EXPECT_EQ(multi.Objective(1).objectiveNumber, 4);
  EXPECT_TRUE(log.matching("Objective1").empty());
  for (const std::string number : {"2", "3"}) {
    const auto said = log.matching("Objective.Objective" + number + " : ");
    ASSERT_EQ(said.size(), 1u) << number;
    EXPECT_EQ(said[0].severity, Severity::warning);
    EXPECT_EQ(said[0].message.rfind("Objective.Objective" + number + " : a REG_MULTI_SZ value (a REG_SZ is expected); "
                                    "objective " + number + " is left out",
                                    0),
              0u)
        << said[0].message;
  }
}

TEST(EventClassification, GroupsOfBothReaders) {
  struct Case {
    bool classicIds;
    std::int32_t id;
    std::vector<std::size_t> categories;  // set by MapEventToAuditCategories
  };
  const Case cases[] = {
      {false, 4661, {AUDIT_DIRECTORY_SERVICE_ACCESS}},
      {false, 4775, {}},
      {true, 679, {}},
      {false, 4691, {AUDIT_DETAILED_TRACKING}},
      {false, 5152, {}},
      {true, 5152, {}},
      {false, 4778, {AUDIT_LOGON, AUDIT_ACCOUNT_LOGON}},
      {true, 682, {AUDIT_LOGON, AUDIT_ACCOUNT_LOGON}},
      {false, 1102, {AUDIT_SYSTEM}},
  };
  for (const Case& c : cases) {
    test::ObjectiveReader reader(nullptr, c.classicIds);
    reader.MapEventToAuditCategories(c.id, EVENT_TYPE_FAILURE_AUDIT);
    std::vector<std::size_t> set;
    for (std::size_t i = 0; i < AUDIT_CATEGORY_COUNT; ++i) {
      if (reader.AuditCategoryFlags(i) != 0) set.push_back(i);
    }
    EXPECT_EQ(set, c.categories) << c.id;
  }
  test::ObjectiveReader channel;
  EXPECT_TRUE(channel.IsOtherObjectAccessEvent(4691));
  EXPECT_TRUE(channel.IsObjectAccessEvent(4661));
  EXPECT_TRUE(channel.IsUSBEvent(7036));
  EXPECT_FALSE(channel.IsUSBEvent(7035));
  test::ObjectiveReader classic(nullptr, true);
  EXPECT_FALSE(classic.IsOtherObjectAccessEvent(4691));
  EXPECT_TRUE(classic.IsOtherObjectAccessEvent(ANY_EVENT_ID));
  classic.SetAuditCategoriesForEvent(ANY_EVENT_ID, EVENT_TYPE_FAILURE_AUDIT);
  for (std::size_t i = 0; i < AUDIT_CATEGORY_COUNT; ++i) EXPECT_EQ(classic.AuditCategoryFlags(i), 8u) << i;
  EXPECT_EQ(classic.CategoryIdText(1), "512,513");
  EXPECT_EQ(classic.CategoryIdText(9), "");
  EXPECT_EQ(channel.CategoryIdText(2), "4612,4613,4704,4705,4706,4707,4708,4709,4710,4711,4712,4713,4714,4716,4719,4739,1102,104");
}

TEST(ReaderBase, NamesCountersAndTheHandOver) {
  char type[60] = "untouched";
  EXPECT_EQ(GetEventTypeName(nullptr, 3), 0);
  EXPECT_EQ(GetEventTypeName(type, 3), 1);
  EXPECT_STREQ(type, "Unknown");
  GetEventTypeName(type, 16);
  EXPECT_STREQ(type, "Failure Audit");
  char sid[100] = "untouched";
  EXPECT_EQ(GetSIDTypeName(0, sid), 0);
  EXPECT_STREQ(sid, "untouched");
  EXPECT_EQ(GetSIDTypeName(10, sid), 1);
  EXPECT_STREQ(sid, "Out of Type");
  GetSIDTypeName(5, sid);
  EXPECT_STREQ(sid, "Well Known Group");

  test::ObjectiveReader reader;
  EXPECT_EQ(reader.ReaderCounter(), 1u);
  reader.AdvanceReaderCounter();
  EXPECT_EQ(reader.ReaderCounter(), 2u);
  EXPECT_THROW(reader.SendEvent(nullptr), std::bad_function_call);
  test::ObjectiveReader refusing(nullptr, false, [](const std::shared_ptr<Event>&, Offering&) { return false; });
  EXPECT_FALSE(refusing.SendEvent(nullptr));
}

}  // namespace
}  // namespace Velun
