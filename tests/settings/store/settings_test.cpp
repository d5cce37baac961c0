// The store's typed access, read-only rules, listings and errors.
#include "settings/store/settings.h"

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include "base/timing.h"
#include "settings/store/epoch_seconds.h"
#include "settings/validators/settings_schema_validator.h"
#include "settings_test_support.h"

namespace Velun {
namespace {

using test::FakeSource;
using test::makeTree;

// Layers two fake sources over schema defaults in one store: SGP plays the policy source and LR
// the local, writable one. Config mixes keys from both sources with defaults, Network comes from
// the policy alone, and Defaults exists only as defaults, so each test can pick the layer it
// needs.
class SettingsAccessTest : public ::testing::Test {
 protected:
  // Level has a current value of 7 over a default of 5, Word has the text "abc" over a numeric
  // default, and Name has a default only. These overlaps let the tests tell a current value from a
  // default, so changing one of them alters what several tests prove.
  SettingsAccessTest()
      : sgp(makeTree({{"Config", "Fixed", "policy"}, {"Network", "Port", "6161"}}), 0),
        lr(makeTree({{"Config", "Local", "mine"}, {"Config", "Level", "7"}, {"Config", "Word", "abc"}}), 1) {
    // The schema object lives only for this constructor; the defaults it sets stay in the store,
    // where the tests read them later.
    SettingsSchemaValidator schema(settings);
    schema.setDefault("Config", "Level", 5);
    schema.setDefault("Config", "Word", 5);
    schema.setDefault("Config", "Name", "default name");
    schema.setDefault("Defaults", "A1", "x");
    schema.setDefault("Defaults", "A2", "y");
    settings.addSource(2, &sgp, "SGP", 5000);
    settings.addSource(4, &lr, "LR", 0);
    // Googletest's fatal ASSERT macros cannot be used in a constructor, so a failed load is
    // recorded here and the test body still runs.
    EXPECT_TRUE(settings.load());
  }

  Settings settings;
  FakeSource sgp;
  FakeSource lr;
};

TEST_F(SettingsAccessTest, DefaultsShowThroughAndCannotBeRemoved) {
  EXPECT_EQ(settings.getString("Config", "Name"), "default name");
  EXPECT_EQ(settings.getKeySource("Config", "Name"), "D");
  // A key that has only a default is refused as a permission problem, not reported as a missing
  // key.
  EXPECT_THROW(settings.unsetKey("Config", "Name"), SettingsPermissionDeniedException);
  EXPECT_EQ(settings.getString("Config", "Name"), "default name");
}

TEST_F(SettingsAccessTest, RefusedWritesThrowOnlyWhileStrict) {
  // An empty key name is refused with the same exception as a key the policy owns.
  EXPECT_THROW(settings.setString("Config", "", "v"), SettingsPermissionDeniedException);
  EXPECT_THROW(settings.setString("Config", "Fixed", "v"), SettingsPermissionDeniedException);
  settings.disableStrictPermissions();
  // With strict permissions off, the same two calls return without throwing. That does not mean
  // the write took effect: Fixed still reads "policy" and still belongs to SGP below.
  settings.setString("Config", "", "v");
  settings.setString("Config", "Fixed", "changed");
  EXPECT_EQ(settings.getString("Config", "Fixed"), "policy");
  EXPECT_EQ(settings.getKeySource("Config", "Fixed"), "SGP");
  EXPECT_TRUE(settings.isKeyReadOnly("Config", "Fixed"));
  // Config also holds LR keys, yet the policy's Fixed makes the section as a whole count as
  // read-only. A section made up of defaults alone does not.
  EXPECT_TRUE(settings.isSectionReadOnly("Config"));
  EXPECT_FALSE(settings.isSectionReadOnly("Defaults"));
}

TEST_F(SettingsAccessTest, WritesGoToTheWritableSource) {
  // Neither source has a Fresh section, so this write has to create the section as well as the
  // key.
  settings.setDWORD("Fresh", "Count", 42);
  EXPECT_EQ(settings.getDWORD("Fresh", "Count"), 42u);
  EXPECT_EQ(settings.getKeySource("Fresh", "Count"), "LR");
  EXPECT_FALSE(settings.isKeyReadOnly("Fresh", "Count"));
}

TEST_F(SettingsAccessTest, UnsetLocalKeyFallsBackToDefault) {
  EXPECT_EQ(settings.getString("Config", "Level"), "7");
  settings.unsetKey("Config", "Level");
  // The default was set as the integer 5 and reads back as the text "5" once the LR value 7 is
  // gone.
  EXPECT_EQ(settings.getString("Config", "Level"), "5");
  EXPECT_EQ(settings.getKeySource("Config", "Level"), "D");
  // The throwing form reports an unknown section, while the try form answers false for a key that
  // is absent from a known section.
  EXPECT_THROW(settings.unsetKey("Nowhere", "Level"), SettingsSectionNotFoundException);
  EXPECT_FALSE(settings.tryUnsetKey("Config", "Missing"));
}

TEST_F(SettingsAccessTest, UnsetSectionIsRefusedWhileAPolicyOwnsAKey) {
  // Port belongs to the policy, so the try form answers false and leaves the section as it was.
  // Scratch, written through the store and so held by LR, can be removed whole.
  EXPECT_FALSE(settings.tryUnsetSection("Network"));
  EXPECT_EQ(settings.getString("Network", "Port"), "6161");
  settings.setString("Scratch", "A", "1");
  EXPECT_TRUE(settings.tryUnsetSection("Scratch"));
  EXPECT_FALSE(settings.hasSection("Scratch"));
  // Defaults do not make a section removable: with no current value in it, the section counts as
  // not found.
  EXPECT_THROW(settings.unsetSection("Defaults"), SettingsSectionNotFoundException);
}

TEST_F(SettingsAccessTest, NumbersConvertOrReportBadData) {
  EXPECT_EQ(settings.getDWORD("Config", "Level"), 7u);
  // Word exists but holds "abc", so the failure is bad data; a key with neither value nor default
  // is reported as not found. Callers can tell the two apart by exception type.
  EXPECT_THROW(settings.getDWORD("Config", "Word"), SettingsBadDataException);
  EXPECT_THROW(settings.getDWORD("Config", "Missing"), SettingsKeyNotFoundException);
  // A current value that is not a number hides its numeric default.
  EXPECT_EQ(settings.getOptionalDWORD("Config", "Word"), std::nullopt);
  EXPECT_EQ(settings.getOptionalString("Config", "Missing"), std::nullopt);
  // The call names no section; Port is found in Network, where the policy set it.
  EXPECT_TRUE(settings.hasNetworkKey("Port"));
}

// Every number present is listed, in the order of the numbers: a key deleted by hand or by a
// tool hides none of the entries after it, and no entry is renumbered.
TEST_F(SettingsAccessTest, IndexedValuesAreEveryNumberPresentInOrderPastAnyGap) {
  // Keys are listed in the order they are put into the tree, which may differ from the order
  // expected back.
  struct Case {
    std::vector<std::string> present;
    std::vector<std::string> expected;
  };
  // The last two numbered sets matter most. Objective10, Objective9 and Objective2 must come back
  // as 2, 9, 10, which neither insertion order nor text order gives, since text order puts 10
  // before 2. Objective01 is left out because of its leading zero, even though it could be read as
  // number 1.
  const std::vector<Case> cases = {
      {{"Objective1", "Objective2"}, {"Objective1", "Objective2"}},
      {{"Objective0", "Objective2"}, {"Objective0", "Objective2"}},
      {{"Objective0", "Objective1", "Objective3"}, {"Objective0", "Objective1", "Objective3"}},
      {{"Objective2"}, {"Objective2"}},
      {{"Objective10", "Objective9", "Objective2"}, {"Objective2", "Objective9", "Objective10"}},
      // Names that makeKeyName never writes are no entry of the family.
      {{"Objective01", "ObjectiveX", "Objective", "Objective-1", "Objective2"}, {"Objective2"}},
  };
  for (const auto& testCase : cases) {
    // Each case gets its own store and source, so entries of one case cannot show up in the next;
    // the fixture's store is not used here.
    Settings store;
    FakeSource local({}, 1);
    // The dot separates levels in a property tree path, so this puts the key under an Objective
    // section.
    for (const auto& key : testCase.present) local.tree().put("Objective." + key, key + "-text");
    store.addSource(4, &local, "LR", 0);
    // A failed load ends the whole test, including the cases after it.
    ASSERT_TRUE(store.load());
    std::vector<std::string> keys;
    for (const auto& [key, value] : store.getIndexedValues("Objective", "Objective")) keys.push_back(key);
    EXPECT_EQ(keys, testCase.expected);
  }
}

TEST_F(SettingsAccessTest, PrefixListingsCoverDefaultsOrOnlyCurrentValues) {
  EXPECT_EQ(settings.getKeysWithPrefix("Defaults", "A"), (std::set<std::string>{"A1", "A2"}));
  // Level has both a default and a current value but appears once, as the result is a set.
  EXPECT_EQ(settings.getKeysWithPrefix("Config", "L"), (std::set<std::string>{"Level", "Local"}));
  // Listing values looks at current values only, so a section with nothing but defaults is not
  // found, although listing its keys just worked.
  EXPECT_THROW(settings.getValuesWithPrefix("Defaults", "A"), SettingsSectionNotFoundException);
  // Values follow the order of their keys, Level before Local, although the source was filled with
  // Local first.
  EXPECT_EQ(settings.getValuesWithPrefix("Config", "L"), (std::vector<std::string>{"7", "mine"}));
}

TEST_F(SettingsAccessTest, ListingShowsOwnersAndMasksSecrets) {
  // The two secrets have 16 and 10 characters and both print as four stars, so the mask does not
  // reveal the length.
  settings.setString("Config", "AgentKey", "0123456789ABCDEF");
  settings.setString("VDQ", "VDQ1AuthKey", "CIPHERTEXT");
  const std::string listing = settings.toString();
  // The match includes the two spaces before the equals sign and the line end, so a change to the
  // layout fails here too. A default is marked "Default" in the listing, while getKeySource
  // answers "D".
  EXPECT_NE(listing.find("Config.Local  = \"mine\" [LR]\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Config.Name  = \"default name\" [Default]\n"), std::string::npos);
  EXPECT_NE(listing.find("Config.AgentKey  = \"****\" [LR]\n"), std::string::npos);
  EXPECT_NE(listing.find("VDQ.VDQ1AuthKey  = \"****\" [LR]\n"), std::string::npos);
  // These search the whole listing, so a secret that leaked on some other line would also fail the
  // test.
  EXPECT_EQ(listing.find("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(listing.find("CIPHERTEXT"), std::string::npos);
}

TEST_F(SettingsAccessTest, ClearLeavesTheDefaults) {
  // Level falls from 7 back to its default of 5, while Local, which has no default, is gone
  // altogether.
  settings.clear();
  EXPECT_EQ(settings.getString("Config", "Level"), "5");
  EXPECT_FALSE(settings.hasKey("Config", "Local"));
}

// The text is section, comma, key, colon, message. With no key the comma stays, giving
// "Network,:", and an empty message is replaced by "Unknown exception". Catching by the base type
// also checks that both exceptions derive from SettingsException.
TEST(SettingsExceptionTest, TextsNameSectionKeyAndMessage) {
  std::string first;
  std::string second;
  try {
    throw SettingsSectionNotFoundException("Network");
  } catch (const SettingsException& error) {
    first = error.what();
  }
  try {
    throw SettingsPermissionDeniedException("Config", "AgentKey");
  } catch (const SettingsException& error) {
    second = error.what();
  }
  EXPECT_EQ(first, "Network,:Section does not exist");
  EXPECT_EQ(second, "Config,AgentKey:Insufficient permissions to read/write to this key");
  EXPECT_EQ(std::string(SettingsException("S", "K", "").what()), "S,K:Unknown exception");
}

TEST(SettingsConfigErrorTest, ErrorsCarryCodeAndUtcTime) {
  Settings settings;
  settings.addConfigError(16);
  const auto errors = settings.getConfigErrors();
  // Fatal on purpose, because the lines below index the first element.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 16u);
  // Nineteen characters with a T at index 10 fit a date of 10, the T and a time of 8, which leaves
  // no room for fractions or a zone suffix.
  EXPECT_EQ(errors[0].time.size(), 19u);
  EXPECT_EQ(errors[0].time[10], 'T');
  EXPECT_EQ(sectionErrorCode("Network"), 2u);
  // A section without a code of its own gets 16.
  EXPECT_EQ(sectionErrorCode("Unknown"), 16u);
}

TEST(SettingsEpochSecondsTest, WholeSecondsRoundedDown) {
  using std::chrono::microseconds;
  using namespace std::chrono_literals;
  // Gives midnight at the start of a date, going through the duration since the epoch to build the
  // store's own time type.
  const auto day = [](std::chrono::year_month_day date) {
    return timing::TimePoint(std::chrono::sys_days(date).time_since_epoch());
  };
  // The negative cases separate rounding down from cutting off the fraction: -1.5 seconds must
  // give -2 and one microsecond before the epoch must give -1, where integer division would give
  // -1 and 0. The 2038 case is 2 to the power 31, one more than a signed 32-bit integer can hold.
  const struct {
    timing::TimePoint time;
    std::int64_t seconds;
  } cases[] = {
      {timing::TimePoint(), 0},
      {timing::TimePoint(microseconds(1999999)), 1},
      {timing::TimePoint(microseconds(-1)), -1},
      {timing::TimePoint(-1s), -1},
      {timing::TimePoint(microseconds(-1500000)), -2},
      {day(2038y / 1 / 19) + 3h + 14min + 8s, 2147483648},
      {day(2100y / 1 / 1), 4102444800},
      {day(1900y / 1 / 1), -2208988800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time.time_since_epoch().count());
    EXPECT_EQ(toEpochSeconds(c.time), c.seconds);
  }
}

}  // namespace
}  // namespace Velun
