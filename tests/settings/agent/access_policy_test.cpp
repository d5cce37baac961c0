// Older file-event objectives turned into access policies after a load, the policy value text and
// the duplicate check of the policy pages.
#include <gtest/gtest.h>

#include <boost/algorithm/string/split.hpp>

#include "../../support/sim_host.h"
#include "agent_settings_test_support.h"

namespace Velun {
namespace {

using test::makeTree;
using test::WindowsAgent;

// An objective of twelve fields: criticality, event type, -, category, search term, user match
// type, user list, four more, regex flag.
std::string objective(const std::string& criticality, const std::string& eventType, const std::string& category,
                      const std::string& term, const std::string& userMatch = "0",
                      const std::string& users = "alice,bob") {
  // The fixed parts are field 2 ("x"), fields 7 to 10 ("a" to "d") and the flag in field 11,
  // counting from 0. The tests rely on these positions: [3] is the category and [4] the search
  // term.
  return criticality + "\t" + eventType + "\tx\t" + category + "\t" + term + "\t" + userMatch + "\t" + users +
         "\ta\tb\tc\td\t1";
}

// Each tab ends a field and neighbouring tabs are not merged, so "a\t\tb" gives three parts with
// an empty middle one. Without that, a policy with an empty user list would come out a field short
// and the later indexes would shift.
std::vector<std::string> fields(const std::string& value) {
  std::vector<std::string> parts;
  boost::algorithm::split(parts, value, [](char c) { return c == '\t'; });
  return parts;
}

class AccessPolicyTest : public ::testing::Test {
 protected:
  // Each test starts from a reset simulated host, so nothing an earlier test left there can change
  // the result of the next one.
  void SetUp() override { test::resetSimHost(); }
};

// Just three members are given, so the other checks pin what a policy says when nobody filled
// those fields in.
TEST_F(AccessPolicyTest, ValueTextHasThirteenFields) {
  AccessPolicy policy;
  policy.objectType = "File";
  policy.objectValue = "C:\\data.txt";
  // The pairs are written in the order given here, and a permission set to 0 is written out as
  // "=0" instead of being dropped.
  policy.permissions = {{"FAM_GENERIC_ALL", 1}, {"FAM_DELETE", 0}};
  const auto parts = fields(WindowsAgentConfiguration::objectiveToString(policy));
  // This has to be an ASSERT: with fewer parts, the indexes up to 12 below would read past the end
  // of the vector.
  ASSERT_EQ(parts.size(), 13u);
  EXPECT_EQ(parts[4], "FAM_GENERIC_ALL=1,FAM_DELETE=0");
  EXPECT_EQ(parts[5], "Include");
  EXPECT_EQ(parts[6], "*");
  EXPECT_EQ(parts[11], "");
  // Nine commas separate ten criticality values, none of which is set. The count of ten is kept
  // even when the values are empty.
  EXPECT_EQ(parts[12], ",,,,,,,,,");
}

TEST_F(AccessPolicyTest, FileEventObjectivesBecomePolicies) {
  // Objectives 2 to 5 can be converted. Objective1 has another category; 6 names a bare drive, 7
  // has neither drive nor registry root, and 8 lacks the leading star, so these four stay
  // objectives. FAM1 and FAM5 leave a gap on purpose, to show where new policies are numbered.
  WindowsAgent agent(makeTree({
      {"Network", "SyslogPriority", "5"},
      {"Objective", "Objective1", objective("1", "16", "Logon", "*C:\\Windows\\*")},
      {"Objective", "Objective2", objective("3", "16", "File_Events", "*C:\\Windows\\*")},
      {"Objective", "Objective3", objective("2,4,4,4,8,6", "24", "File_Events", "*C:\\Missing\\file.txt*", "1")},
      {"Objective", "Objective4", objective("0", "2", "File_Events", "*MACHINE\\SOFTWARE\\Test*")},
      {"Objective", "Objective5", objective("0", "8", "File_Events", "*HKEY_LOCAL_MACHINE\\SOFTWARE*")},
      {"Objective", "Objective6", objective("0", "16", "File_Events", "*C:*")},
      {"Objective", "Objective7", objective("0", "16", "File_Events", "*X\\Temp*")},
      {"Objective", "Objective8", objective("0", "16", "File_Events", "C:\\Temp\\*")},
      {"FAM", "FAM1", "File\tC:\\one.txt\tBoth\ts\tFAM_GENERIC_ALL=1\tInclude\t*\tInclude\t*\t0\tInclude\t\t0,4,4,4,0,1,0,0,0,0"},
      {"FAM", "FAM5", "File\tC:\\five.txt\tBoth\ts\tFAM_GENERIC_ALL=1\tInclude\t*\tInclude\t*\t0\tInclude\t\t0,4,4,4,0,1,0,0,0,0"},
  }));
  ASSERT_TRUE(agent.load());
  auto& settings = *agent.settings;
  // Unconverted objectives keep their order, renumbered from 1.
  EXPECT_EQ(fields(settings.getString("Objective", "Objective1"))[3], "Logon");
  // This was Objective6. Objectives 2 to 5 left the list, so it moves up to number 2, and the old
  // 7 and 8 become 3 and 4.
  EXPECT_EQ(fields(settings.getString("Objective", "Objective2"))[4], "*C:*");
  EXPECT_EQ(fields(settings.getString("Objective", "Objective3"))[4], "*X\\Temp*");
  EXPECT_EQ(fields(settings.getString("Objective", "Objective4"))[4], "C:\\Temp\\*");
  // Eight objectives less four converted leaves four, so a fifth would be a leftover under an old
  // number.
  EXPECT_FALSE(settings.hasKey("Objective", "Objective5"));

  // New policies follow the largest index in use.
  const auto folder = fields(settings.getString("FAM", "FAM6"));
  // FAM5 is the largest number present, so the first new policy is FAM6; the free numbers 2 to 4
  // are not filled.
  ASSERT_EQ(folder.size(), 13u);
  EXPECT_EQ(folder[0], "Folder");
  // The outer stars of "*C:\Windows\*" are gone and the closing backslash stays. That backslash
  // goes with the type Folder; the term of Objective3 has none and becomes a File.
  EXPECT_EQ(folder[1], "C:\\Windows\\");
  // Event type 16 gives Success here, while 24 (Objective3) and 2 (Objective4) both give Both.
  EXPECT_EQ(folder[2], "Success");
  EXPECT_EQ(folder[3], "FAM_CONTAINER_INHERIT_ACE|FAM_OBJECT_INHERIT_ACE");
  EXPECT_EQ(folder[4], "FAM_GENERIC_ALL=1");
  EXPECT_EQ(folder[7], "Include");
  EXPECT_EQ(folder[8], "*");
  // The policies written by hand in this test have 0 here and an empty user list; the converted
  // one has 1 together with the list in field 11.
  EXPECT_EQ(folder[9], "1");
  EXPECT_EQ(folder[10], "Include");
  EXPECT_EQ(folder[11], "alice,bob");
  // One older criticality keeps the values it implies.
  EXPECT_EQ(folder[12], "3,4,4,4,8,8,0,0,0,0");
  const auto file = fields(settings.getString("FAM", "FAM7"));
  EXPECT_EQ(file[0], "File");
  EXPECT_EQ(file[2], "Both");
  EXPECT_EQ(file[3], "FAM_NO_PROPAGATE_INHERIT_ACE");
  // The user match type "1" of Objective3 turns into Exclude, where the "0" of Objective2 gave
  // Include.
  EXPECT_EQ(file[10], "Exclude");
  // The objective gave six values, "2,4,4,4,8,6"; they are kept and four zeros fill the text up to
  // ten.
  EXPECT_EQ(file[12], "2,4,4,4,8,6,0,0,0,0");
  EXPECT_EQ(fields(settings.getString("FAM", "FAM8"))[1], "HKEY_LOCAL_MACHINE\\SOFTWARE");
  // RAM policies are numbered apart from the FAM ones, so the first is RAM1 although the FAM
  // numbers have reached 8.
  const auto registry = fields(settings.getString("RAM", "RAM1"));
  EXPECT_EQ(registry[0], "Registry");
  EXPECT_EQ(registry[1], "MACHINE\\SOFTWARE\\Test");
  EXPECT_EQ(registry[2], "Both");
  EXPECT_EQ(registry[3], "RAM_CONTAINER_INHERIT_ACE");
  EXPECT_EQ(registry[4], "RAM_GENERIC_ALL=1");

  // Loaded again before any save: the local key still holds the objectives, yet no policy is
  // added twice.
  ASSERT_TRUE(agent.load());
  // The conversion filled FAM6 to FAM8, so FAM9 would be the first sign of a policy added a second
  // time.
  EXPECT_FALSE(settings.hasKey("FAM", "FAM9"));
  EXPECT_FALSE(settings.hasKey("RAM", "RAM2"));
  // After the save the local source holds the policies themselves, so the next load starts from
  // converted data. Both starting points must give the same numbers.
  ASSERT_TRUE(settings.save());
  ASSERT_TRUE(agent.load());
  EXPECT_FALSE(settings.hasKey("FAM", "FAM9"));
  EXPECT_FALSE(settings.hasKey("Objective", "Objective5"));
}

TEST_F(AccessPolicyTest, PolicySourcesObjectivesAreLeftAlone) {
  WindowsAgent agent(makeTree({{"Network", "SyslogPriority", "5"}}));
  const std::string text = objective("0", "16", "File_Events", "*C:\\Windows\\*");
  // The objective exists in the policy source alone; the local tree above has none. It is the same
  // kind of text that is converted when it comes from the local source.
  agent.sgp.write(makeTree({{"Network", "SyslogPriority", "5"}, {"Objective", "Objective1", text}}));
  ASSERT_TRUE(agent.load());
  EXPECT_FALSE(agent.settings->hasSection("FAM"));
  EXPECT_EQ(fields(agent.settings->getString("Objective", "Objective1"))[3], "File_Events");
}

TEST_F(AccessPolicyTest, AnObjectiveWhosePolicyExistsAddsNoSecondOne) {
  // The path is in lower case and the other fields differ from what the conversion would produce
  // (Both, no users), so the match rests on the object path without regard to case, not on the
  // whole text.
  const std::string existing =
      "Folder\tc:\\windows\\\tBoth\ts\tFAM_GENERIC_ALL=1\tInclude\t*\tInclude\t*\t0\tInclude\t\t0,4,4,4,0,1,0,0,0,0";
  WindowsAgent agent(makeTree({{"Network", "SyslogPriority", "5"},
                               {"Objective", "Objective1", objective("0", "16", "File_Events", "*C:\\Windows\\*")},
                               {"FAM", "FAM1", existing}}));
  ASSERT_TRUE(agent.load());
  // The objective counts as converted although no policy was added for it. It was the last one, so
  // the section goes with it.
  EXPECT_FALSE(agent.settings->hasSection("Objective"));
  EXPECT_EQ(agent.settings->getString("FAM", "FAM1"), existing);
  EXPECT_FALSE(agent.settings->hasKey("FAM", "FAM2"));
}

TEST_F(AccessPolicyTest, DuplicateCheckOfThePolicyPages) {
  const std::string policy =
      "Folder\tC:\\Data\\\tBoth\ts\tFAM_GENERIC_ALL=1\tInclude\t*\tInclude\t*\t0\tInclude\t\t0,4,4,4,0,1,0,0,0,0";
  // FAM2 has a single field and thus no object path, which makes it the malformed entry that the
  // check has to step over.
  WindowsAgent agent(makeTree({{"Network", "SyslogPriority", "5"}, {"FAM", "FAM1", policy}, {"FAM", "FAM2", "short"}}));
  ASSERT_TRUE(agent.load());
  // The last argument is the number of the entry being edited. FAM1 is not its own duplicate, but
  // the same path under number 2 is, as the next check shows.
  EXPECT_FALSE(agent.settings->matchObjectiveEntry("FAM", "C:\\Data\\", 1));
  EXPECT_TRUE(agent.settings->matchObjectiveEntry("FAM", "c:\\data\\", 2));
  EXPECT_FALSE(agent.settings->matchObjectiveEntry("FAM", "short", 3));
  // A section that does not exist has no duplicates, and the path held by FAM1 does not count for
  // RAM.
  EXPECT_FALSE(agent.settings->matchObjectiveEntry("RAM", "C:\\Data\\", 0));
}

}  // namespace
}  // namespace Velun
