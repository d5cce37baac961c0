// File and registry access policies: the checks of their objects and scopes, the stored value of
// thirteen fields read field by field with its error texts, written back, and the duplicate check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../settings/agent/agent_settings_test_support.h"
#include "../../support/sim_host.h"
#include "eventlog/objectives/access_policy_objects.h"
#include "eventlog/objectives/audit_entries.h"
#include "objectives_test_support.h"
#include "win/error.h"
#include "win/registry.h"
#include "win/sim/host/host_root.h"

namespace Velun {
namespace {

using test::makeTree;
using test::WindowsAgent;

// Checks that a file or registry access policy survives the way from one tab-separated text to its
// members and back. folderFields() gives a valid set of fields; a test changes some, joins them
// and hands the text to the fixture's reader, or saves a policy under a number and reads it back
// from the agent's settings. Parsing answers in three ways: true for a usable value, indeterminate
// for one that is there but bad, false for one that is not stored. Other tests call the policy
// objects and path helpers directly, against the simulated registry and drive.
std::vector<std::string> folderFields() {
  return {"Folder",  "C:\\Finance", "Both",    "FAM_CONTAINER_INHERIT_ACE|FAM_OBJECT_INHERIT_ACE",
          "FAM_WRITE_DAC=1,FAM_DELETE=0",
          "Include", "4663,4656",  "Exclude", "*.tmp", "0", "Include", "alice,bob", "3,4,4,4,8,8,0,0,0,0"};
}

std::string joined(const std::vector<std::string>& fields) {
  std::string text;
  for (std::size_t i = 0; i < fields.size(); ++i) text += (i == 0 ? "" : "\t") + fields[i];
  return text;
}

class AccessPolicyStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetSimHost();
    agent = std::make_unique<WindowsAgent>(makeTree({{"Config", "FileAudit", "0"}}));
    ASSERT_TRUE(agent->load());
    reader = std::make_unique<test::ObjectiveReader>(agent->settings.get());
  }

  // Declared before the reader so that it is destroyed after it: the reader was given a bare
  // pointer to these settings.
  std::unique_ptr<WindowsAgent> agent;
  std::unique_ptr<test::ObjectiveReader> reader;
};

TEST_F(AccessPolicyStorageTest, StoredFieldsAreCheckedInOrderWithTheirErrorTexts) {
  struct Case {
    // Index into folderFields(), 0 to 12; one field is replaced and the other twelve stay valid,
    // so an error can come from that field alone.
    std::size_t field;
    std::string text;
    std::string error;  // empty: accepted
  };
  // Texts that look alike differ: a comma at the end of the permissions is accepted, but an empty
  // item between two commas is an error with nothing after its colon. For event IDs a leading
  // comma is refused, while "4663a" passes and "abc" does not. Mode words are compared with their
  // case ("include" fails).
  const Case cases[] = {
      {0, "Drawer", "FAM: Invalid policy type : Drawer"},
      {1, "relative\\path", "FAM : Invalid path : "},
      {2, "Always", "FAM: Invalid event type : Always"},
      {3, "", "FAM: Select scope value."},
      {3, "This folder only", "FAM: Invalid scope value : This folder only"},
      {4, "FAM_WRITE_DAC=1,", ""},
      {4, "FAM_WRITE_DAC=1,,FAM_DELETE=0", "FAM: Invalid policy permission value : "},
      {4, "FAM_WRITE_DAC", "FAM: Invalid policy permission value : FAM_WRITE_DAC"},
      {4, "FAM_WRITE_DAC=2", "FAM: Invalid policy permission value : FAM_WRITE_DAC=2"},
      {4, "RAM_DELETE=1", "FAM: Invalid policy permission value : RAM_DELETE=1"},
      {5, "include", "FAM: Invalid event ID search type : include"},
      {6, "", ""},
      {6, "*", ""},
      {6, ",4663", "FAM: Invalid event ID search value : ,4663"},
      {6, "4663a,46", ""},
      {6, "4663,abc", "FAM: Invalid event ID search value : 4663,abc"},
      {7, "Both", "FAM: Invalid general search type : Both"},
      {9, "2", "FAM: Invalid general search regex flag : 2"},
      {10, "", "FAM: Invalid user search type : "},
      {12, "3,4", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> fields = folderFields();
    fields[c.field] = c.text;
    FAM_POLICY policy;
    std::string error;
    const boost::logic::tribool result = reader->ParseFRAMPolicy(joined(fields), policy, error);
    if (c.error.empty()) {
      EXPECT_TRUE(static_cast<bool>(result)) << c.field << " '" << c.text << "': " << error;
    } else {
      // A tribool cast to bool is false for both false and indeterminate, so a bad value needs
      // this question of its own.
      EXPECT_TRUE(boost::logic::indeterminate(result)) << c.field << " '" << c.text << "'";
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.field << " '" << c.text << "'";
    }
  }
}

TEST_F(AccessPolicyStorageTest, ParsedMembersAndTheirWrittenForm) {
  std::vector<std::string> fields = folderFields();
  fields[11] = "alice,,bob";
  fields[12] = "3,4";
  FAM_POLICY policy;
  std::string error;
  ASSERT_TRUE(static_cast<bool>(reader->ParseFRAMPolicy(joined(fields), policy, error))) << error;
  EXPECT_EQ(policy.eventIdList, (std::vector<std::string>{"4663", "4656"}));
  // An empty item between commas is kept as an empty user, where the same thing in the permissions
  // is an error.
  EXPECT_EQ(policy.userList, (std::vector<std::string>{"alice", "", "bob"}));
  EXPECT_EQ(policy.permissions.at("FAM_WRITE_DAC"), 1);
  EXPECT_EQ(policy.criticality.toString(), ",,,,,,,,,");  // too few values: left as reset

  // Written and read back: the same members.
  policy.criticality.parse("3,4,4,4,8,8,0,0,0,0", "8");
  policy.userList = {"alice", "bob"};
  reader->SaveFAMPolicy(1, policy, false);
  FAM_POLICY back;
  ASSERT_TRUE(static_cast<bool>(reader->ReadFAMPolicy(1, back, error))) << error;
  EXPECT_EQ(back.objectValue, policy.objectValue);
  EXPECT_EQ(back.scope, policy.scope);
  EXPECT_EQ(back.permissions, policy.permissions);
  EXPECT_EQ(back.eventIdList, policy.eventIdList);
  EXPECT_EQ(back.generalSearchValue, "*.tmp");
  EXPECT_EQ(back.userList, policy.userList);
  EXPECT_EQ(back.criticality.toString(), "3,4,4,4,8,8,0,0,0,0");
}

// A tab inside a field would be read back as a separator: the two put in here would give fifteen
// fields instead of thirteen and move the later ones. Each is written as a blank instead.
TEST_F(AccessPolicyStorageTest, TabsInAFieldAreReplacedOnWrite) {
  FAM_POLICY policy;
  std::string error;
  ASSERT_TRUE(static_cast<bool>(reader->ParseFRAMPolicy(joined(folderFields()), policy, error)));
  policy.generalSearchValue = "a\tb";
  policy.userList = {"al\tice"};
  reader->SaveFAMPolicy(1, policy, false);
  FAM_POLICY back;
  ASSERT_TRUE(static_cast<bool>(reader->ReadFAMPolicy(1, back, error))) << error;
  EXPECT_EQ(back.generalSearchValue, "a b");
  EXPECT_EQ(back.userList, (std::vector<std::string>{"al ice"}));
}

TEST_F(AccessPolicyStorageTest, ValuesThatAreMissingOrOfAnotherSize) {
  FAM_POLICY policy;
  std::string error;
  EXPECT_FALSE(static_cast<bool>(reader->ReadFAMPolicy(1, policy, error)));
  // Together with the line above this pins the answer to plain false: not stored, as opposed to
  // stored but bad.
  EXPECT_FALSE(boost::logic::indeterminate(reader->ReadFAMPolicy(1, policy, error)));
  EXPECT_EQ(error, "FAM: policy not found FAM1");
  for (const std::size_t count : {12u, 14u}) {
    std::vector<std::string> fields = folderFields();
    fields.resize(count, "x");
    EXPECT_TRUE(boost::logic::indeterminate(reader->ParseFRAMPolicy(joined(fields), policy, error)));
    // A wrong count writes no error text, so this is still the message of the failed read above;
    // the result tells the failure, not the text.
    EXPECT_EQ(error, "FAM: policy not found FAM1") << "left as the caller left it";
  }
  std::vector<std::string> fields = folderFields();
  fields[0] = "Registry";
  fields[1] = "nowhere";
  RAM_POLICY registry;
  error.clear();
  EXPECT_TRUE(boost::logic::indeterminate(reader->ParseFRAMPolicy(joined(fields), registry, error)));
  EXPECT_EQ(error, "RAM: Invalid registry path: nowhere");
}

TEST_F(AccessPolicyStorageTest, RegistryObjectsHaveAShortRootAndAShortEnoughFullPath) {
  RAM_POLICY policy;
  std::string error;
  // The root must be the short form in capitals, and something must follow it. The last object is
  // 253 characters long, 8 for the root with its backslash and 245 after it, and is refused for
  // its length.
  const std::pair<std::string, std::string> cases[] = {
      {"MACHINE\\SOFTWARE\\Finance", ""},
      {"machine\\SOFTWARE", "RAM: Invalid registry root value: machine"},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE", "RAM: Invalid registry root value: HKEY_LOCAL_MACHINE"},
      {"MACHINE", "RAM: Invalid registry path: MACHINE"},
      {"MACHINE\\" + std::string(245, 'k'), "RAM: Invalid path: "},
  };
  for (const auto& [object, expected] : cases) {
    EXPECT_EQ(policy.ValidateObject(object, error), expected.empty()) << object;
    // For the accepted object this compares two empty texts, whatever error holds from before;
    // there the return value alone decides.
    EXPECT_EQ(error.substr(0, expected.size()), expected) << object;
  }
  policy.SetObject("MACHINE\\" + std::string(245, 'k'), error);
  EXPECT_EQ(error.substr(0, 27), "RAM: Invalid policy value: ");
  EXPECT_EQ(policy.objectValue, "");

  EXPECT_FALSE(policy.ObjectExists("MACHINE\\SOFTWARE\\Finance", error));
  EXPECT_EQ(error, "Registry Key does not exist");
  win::UniqueHkey key;
  ASSERT_EQ(win::ERROR_SUCCESS, win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Finance", 0, nullptr, 0,
                                                     win::KEY_ALL_ACCESS, nullptr, key.put(), nullptr));
  EXPECT_TRUE(policy.ObjectExists("MACHINE\\SOFTWARE\\Finance", error)) << error;
  EXPECT_FALSE(policy.ObjectExists("NOWHERE\\SOFTWARE", error));
  EXPECT_EQ(error, "NOWHERE\\SOFTWARE : registry GUI root not found");

  // Registry objects are known by their root, not by a word anywhere in the path.
  EXPECT_TRUE(isRegistryObjectPath("MACHINE\\SOFTWARE"));
  EXPECT_TRUE(isRegistryObjectPath("USERS\\S-1-5-18"));
  EXPECT_FALSE(isRegistryObjectPath("C:\\MACHINE\\logs"));
  // The root has to match as a whole first part: MACHINES merely begins with MACHINE.
  EXPECT_FALSE(isRegistryObjectPath("MACHINES\\x"));
}

TEST_F(AccessPolicyStorageTest, FileObjectsAndScopes) {
  const auto folder = win::sim::driveCRoot() / "Finance";
  std::filesystem::create_directories(folder);
  // The unnamed stream is closed at the end of the statement, so the file is complete before it is
  // looked up.
  std::ofstream(folder / "q3.xlsx") << "x";
  FAM_POLICY policy;
  std::string error;
  policy.objectType = "Folder";
  EXPECT_FALSE(policy.ObjectExists("C:\\Finance\\q3.xlsx", error));
  EXPECT_EQ(error, "Path is not a folder");
  EXPECT_TRUE(policy.ObjectExists("C:\\Finance", error));
  policy.SetScope("", error);
  EXPECT_EQ(error, "FAM: Select scope value.");
  policy.objectType = "File";
  EXPECT_FALSE(policy.ObjectExists("C:\\Finance\\missing.txt", error));
  EXPECT_EQ(error, "Path does not exist");
  // A file has nothing to pass its entry on to.
  policy.SetScope("", error);
  // The error held "Path does not exist" before the call, so an empty text shows that SetScope
  // clears it.
  EXPECT_EQ(error, "");
  EXPECT_EQ(policy.scope, "FAM_NO_PROPAGATE_INHERIT_ACE");

  EXPECT_EQ(policy.GetPermissionText("FAM_DELETE"), "Delete file / folder");
  EXPECT_EQ(RAM_POLICY().GetPermissionText("FAM_DELETE"), "");
  policy.Reset();
  EXPECT_EQ(policy.eventIds, (std::vector<std::pair<std::int32_t, std::int32_t>>{{4656, 4663}, {4670, 4670}, {4690, 4691}}));
  EXPECT_EQ(policy.criticality.toString(), ",,,,,,,,,");

  EXPECT_EQ(GetDrivePathKind("C:\\Finance"), 2);
  EXPECT_EQ(GetDrivePathKind("C:\\Finance\\q3.xlsx"), 1);
  EXPECT_EQ(GetDrivePathKind("C:\\Finance\\missing"), 0);
  EXPECT_EQ(GetDrivePathKind("C:"), 0);
  EXPECT_EQ(WrapWildcards(""), "**");
  // A lone * is at once the first and the last character and must be taken off only once.
  EXPECT_EQ(StripWildcards("*"), "");
  EXPECT_EQ(StripWildcards("plain"), "plain");
}

// The last argument is the number of the policy being edited, whose own value is passed over.
// C:\Sales for number 2 stands only in FAM2, so it is no duplicate; c:\finance for number 2 stands
// in FAM1, and case does not matter.
TEST_F(AccessPolicyStorageTest, DuplicateObjectsAreFoundInOtherValuesOnly) {
  agent->settings->setString("FAM", "FAM1", joined(folderFields()));
  std::vector<std::string> second = folderFields();
  second[1] = "C:\\Sales";
  agent->settings->setString("FAM", "FAM2", joined(second));
  EXPECT_TRUE(reader->SetPolicyValue("FAM", "c:\\finance", 2));
  EXPECT_FALSE(reader->SetPolicyValue("FAM", "C:\\Sales", 2));
  EXPECT_FALSE(reader->SetPolicyValue("FAM", "C:\\Finance", 1));
}

}  // namespace
}  // namespace Velun
