// Loading from prioritised sources, merging the layers and saving to the writable source.
#include <gtest/gtest.h>

#include "settings/store/settings.h"
#include "settings/store/settings_layer.h"
#include "settings/validators/settings_schema_validator.h"
#include "platform/common/validatable.h"
#include "platform/common/validation_exception.h"
#include "settings_test_support.h"
#include "../../support/log_capture.h"

namespace Velun {
namespace {

using test::DigitsValidator;
using test::FakeSource;
using test::makeTree;

// A store whose hooks record what the load did.
class RecordingSettings : public Settings {
 public:
  using Settings::Settings;

  // One entry per source that was read and validated, in load order.
  std::vector<std::uint32_t> schemas;
  // The paths that this schema lets through. Config.Unknown is in the local source but not here,
  // so the tests can follow a value that the load leaves out.
  std::set<std::string> accepted = {"Config.A", "Config.B", "Config.Num", "Network.Port", "Status.Pos"};
  std::set<std::pair<std::string, std::string>> refused;  // (path, source name)
  int onLoadedCalls = 0;
  int afterLoadCalls = 0;
  // The three lock flags start at the opposite of what the test expects, so a hook that never runs
  // fails the test instead of passing unnoticed.
  bool lockedInBeforeLoad = true;
  bool lockedInOnLoaded = false;
  bool lockedInAfterLoad = true;
  bool throwInOnLoaded = false;

 protected:
  void beforeLoad(int) override { lockedInBeforeLoad = heldByCurrentThread(); }
  // Runs once for each layer. It accepts the listed keys that this layer really has, then checks
  // Num. In a layer without Num the check fills in the default 3 but does not accept it, so the
  // remote layer does not take Num away from the local source.
  void validateSchema(std::uint32_t schema, SettingsLayer& layer) override {
    schemas.push_back(schema);
    for (const auto& path : accepted) {
      // Splits at the first dot: "Config.A" becomes section "Config" and key "A".
      const auto dot = path.find('.');
      if (layer.getOptionalString(path.substr(0, dot), path.substr(dot + 1))) {
        layer.acceptKey(path.substr(0, dot), path.substr(dot + 1));
      }
    }
    DigitsValidator digits;
    layer.validateKey("Config", "Num", digits);
  }
  // Returning false refuses the value from one named source, and the same key may still come from
  // another. The set is looked up by path and source name together.
  bool acceptSourceValue(const std::string& section, const std::string& key,
                         const SettingsSourceEntry& entry) override {
    return refused.count({makeSettingsPath(section, key), entry.name}) == 0;
  }
  // Counts the call and notes the lock before it throws, so a failing hook still leaves its trace.
  void onLoaded(const Lock&) override {
    ++onLoadedCalls;
    lockedInOnLoaded = heldByCurrentThread();
    if (throwInOnLoaded) throw std::runtime_error("hook failed");
  }
  void afterLoad() override {
    ++afterLoadCalls;
    lockedInAfterLoad = heldByCurrentThread();
  }
};

class SettingsLoadTest : public ::testing::Test {
 protected:
  // The defaults are registered before the first load, because validateKey() needs the default of
  // Num to fall back on. Config.A and Network.Port get none, so hasKey() and save can be tested
  // without one.
  SettingsLoadTest() {
    SettingsSchemaValidator schema(settings);
    schema.setDefault("Config", "Num", 3);
    schema.setDefault("Config", "B", "default-b");
  }

  // Priority 1 wins over 4. The two "SGP" sources share priority 2 and are alternatives: the one
  // with schema 5000 is tried first, and the one with 4000 steps in when the first is not present.
  void registerAll() {
    settings.addSource(1, &remote, "Remote", 5000);
    settings.addSource(2, &sgp5, "SGP", 5000);
    settings.addSource(2, &sgp4, "SGP", 4000);
    settings.addSource(3, &agp, "AGP", 5000);
    settings.addSource(4, &lr, "LR", 0);
  }

  RecordingSettings settings;
  FakeSource remote{makeTree({{"Config", "A", "remote-a"}})};
  FakeSource sgp5{makeTree({{"Network", "Port", "6163"}})};
  FakeSource sgp4{makeTree({{"Network", "Port", "514"}})};
  FakeSource agp{makeTree({{"Config", "B", "agp-b"}})};
  // The local source is the one writable source here. A and B are also supplied by higher sources,
  // Num and Pos come from here alone, and Unknown is not accepted by the schema.
  FakeSource lr{makeTree({{"Config", "A", "local-a"}, {"Config", "B", "local-b"}, {"Config", "Num", "12"},
                          {"Config", "Unknown", "kept"}, {"Status", "Pos", "77"}}),
                1};
};

// Five sources are registered but four are validated, since just one of the two policy layouts is
// used. With the newer one absent, the schema list changes from 5000, 5000, 5000, 0 to 5000, 4000,
// 5000, 0 and the port from 6163 to 514.
TEST_F(SettingsLoadTest, NewerPolicyLayoutWinsAndAMissingOneIsPassedOver) {
  registerAll();
  ASSERT_TRUE(settings.load());
  EXPECT_EQ(settings.getString("Network", "Port"), "6163");
  // The older layout is not even read while the newer one is present.
  EXPECT_EQ(sgp4.reads, 0);
  EXPECT_EQ(settings.schemas, (std::vector<std::uint32_t>{5000, 5000, 5000, 0}));

  sgp5.present = false;
  settings.schemas.clear();
  ASSERT_TRUE(settings.load());
  EXPECT_EQ(settings.getString("Network", "Port"), "514");
  EXPECT_EQ(settings.getKeySource("Network", "Port"), "SGP");
  EXPECT_EQ(settings.schemas, (std::vector<std::uint32_t>{5000, 4000, 5000, 0}));

  sgp4.present = false;
  ASSERT_TRUE(settings.load());
  // Neither the local source nor the defaults hold a port, so nothing is left to answer with.
  EXPECT_FALSE(settings.hasKey("Network", "Port"));
}

// The store answers with remote-a, but saving must not copy that into the local source. Otherwise
// a policy value would stay behind as a local one after the policy is gone.
TEST_F(SettingsLoadTest, HigherPriorityWinsAndSaveKeepsTheLocalValue) {
  registerAll();
  ASSERT_TRUE(settings.load());
  EXPECT_EQ(settings.getString("Config", "A"), "remote-a");
  EXPECT_EQ(settings.getKeySource("Config", "A"), "Remote");
  EXPECT_EQ(settings.getKeySource("Config", "B"), "AGP");
  ASSERT_TRUE(settings.save());
  EXPECT_EQ(lr.value("Config", "A"), "local-a");
  EXPECT_EQ(lr.value("Config", "B"), "local-b");
}

// B is held by both "AGP" and the local source. Refusing the first lets the second through; the
// key does not fall straight to its default.
TEST_F(SettingsLoadTest, RefusedValueFallsToTheNextLayer) {
  registerAll();
  settings.refused.insert({"Config.B", "AGP"});
  ASSERT_TRUE(settings.load());
  EXPECT_EQ(settings.getString("Config", "B"), "local-b");
  EXPECT_EQ(settings.getKeySource("Config", "B"), "LR");
}

// A key the schema does not know is left out of the store, yet a full save must not delete it,
// because the store does not hold all that its source contains.
TEST_F(SettingsLoadTest, UnacceptedKeysStayOutButSurviveASave) {
  registerAll();
  ASSERT_TRUE(settings.load());
  EXPECT_FALSE(settings.hasKey("Config", "Unknown"));
  ASSERT_TRUE(settings.save());
  EXPECT_EQ(lr.value("Config", "Unknown"), "kept");
}

// The default stands in for the run; the local source keeps what its writer wrote until the store
// itself changes the key.
TEST_F(SettingsLoadTest, InvalidLocalValueRevertsToItsDefaultAndStaysInTheSourceAsWritten) {
  lr.tree().put("Config.Num", "twelve");
  registerAll();
  ASSERT_TRUE(settings.load());
  EXPECT_EQ(settings.getString("Config", "Num"), "3");
  // The value now in use is the default, but the key still counts as the local source's, because
  // the source does have it.
  EXPECT_EQ(settings.getKeySource("Config", "Num"), "LR");
  ASSERT_TRUE(settings.save());
  EXPECT_EQ(lr.value("Config", "Num"), "twelve");
  // An explicit change ends the protection of the written text: the next save replaces "twelve"
  // with 4.
  settings.setString("Config", "Num", "4");
  ASSERT_TRUE(settings.save());
  EXPECT_EQ(lr.value("Config", "Num"), "4");
}

// A load takes effect as a whole or not at all. Remote is read before "AGP" fails and already has
// a new value, yet the store keeps remote-a, along with the port and the recorded owners.
TEST_F(SettingsLoadTest, UnreadableSourceKeepsThePreviousSettings) {
  registerAll();
  ASSERT_TRUE(settings.load());
  remote.tree().put("Config.A", "remote-changed");
  agp.failRead = true;
  test::LogCapture log;
  EXPECT_FALSE(settings.load());
  EXPECT_EQ(settings.getString("Config", "A"), "remote-a");
  EXPECT_EQ(settings.getString("Network", "Port"), "6163");
  EXPECT_EQ(settings.getKeySource("Config", "B"), "AGP");
  // The count is still 1 from the first load, so a failed load does not reach the onLoaded hook.
  EXPECT_EQ(settings.onLoadedCalls, 1);
  EXPECT_TRUE(log.contains("\tFailed to read source from backend"));
  EXPECT_TRUE(log.contains("Failed loading settings"));

  // A source that throws is treated the same way.
  agp.failRead = false;
  agp.throwOnRead = true;
  EXPECT_FALSE(settings.load());
  EXPECT_EQ(settings.getString("Config", "A"), "remote-a");
  EXPECT_TRUE(log.contains("backend gone"));
}

// The local source comes last, so the others have been read by the time it fails, and still none
// of their values show. Schema defaults do not depend on a load and keep answering.
TEST_F(SettingsLoadTest, FirstLoadThatFailsLeavesAnEmptyStore) {
  registerAll();
  lr.failRead = true;
  EXPECT_FALSE(settings.load());
  EXPECT_FALSE(settings.hasKey("Config", "A"));
  EXPECT_EQ(settings.getString("Config", "B"), "default-b");
  EXPECT_EQ(settings.onLoadedCalls, 0);
  EXPECT_EQ(settings.afterLoadCalls, 0);
}

// onLoaded runs when the new values are already in place, so an exception there has to put back
// both the values and their owners before it goes on to the caller.
TEST_F(SettingsLoadTest, HookThatThrowsRestoresThePreviousValues) {
  registerAll();
  ASSERT_TRUE(settings.load());
  remote.tree().put("Config.A", "remote-changed");
  settings.throwInOnLoaded = true;
  EXPECT_THROW(settings.load(), std::runtime_error);
  EXPECT_EQ(settings.getString("Config", "A"), "remote-a");
  EXPECT_EQ(settings.getKeySource("Config", "A"), "Remote");
}

// Having no sources is no load failure and the hooks run as usual. Saving does fail, since there
// is no writable source.
TEST_F(SettingsLoadTest, EmptySourceListLoadsAndRunsBothHooks) {
  ASSERT_TRUE(settings.load());
  EXPECT_EQ(settings.onLoadedCalls, 1);
  EXPECT_EQ(settings.afterLoadCalls, 1);
  EXPECT_FALSE(settings.save());
}

// A hook that runs without the mutex may take its time or call other code that locks the store.
// onLoaded runs under it, so no other thread sees the new values before the hook has finished. The
// last check shows that the load gives the mutex back.
TEST_F(SettingsLoadTest, HooksRunInsideOrOutsideTheMutexAsDocumented) {
  registerAll();
  ASSERT_TRUE(settings.load());
  EXPECT_FALSE(settings.lockedInBeforeLoad);
  EXPECT_TRUE(settings.lockedInOnLoaded);
  EXPECT_FALSE(settings.lockedInAfterLoad);
  EXPECT_FALSE(settings.heldByCurrentThread());
}

// The mode is handed to the highest and the lowest source alike; each source decides for itself
// what to leave out.
TEST_F(SettingsLoadTest, ReadModeReachesEverySource) {
  registerAll();
  ASSERT_TRUE(settings.load(READ_WITHOUT_RUNTIME_SECTIONS));
  EXPECT_EQ(lr.lastReadMode, READ_WITHOUT_RUNTIME_SECTIONS);
  EXPECT_EQ(remote.lastReadMode, READ_WITHOUT_RUNTIME_SECTIONS);
}

TEST_F(SettingsLoadTest, SaveWritesDefaultsLocalValuesAndChanges) {
  registerAll();
  ASSERT_TRUE(settings.load());
  settings.setString("Config", "New", "fresh");
  settings.disableStrictPermissions();
  settings.setString("Config", "A", "not-mine");  // owned by "Remote": refused silently
  ASSERT_TRUE(settings.save());
  EXPECT_EQ(lr.value("Config", "New"), "fresh");
  EXPECT_EQ(lr.value("Config", "A"), "local-a");
  EXPECT_EQ(lr.value("Status", "Pos"), "77");
  // The port is in force from a policy and has no default here, so a save has nothing local to
  // write for it.
  EXPECT_EQ(lr.value("Network", "Port"), "<missing>");
}

// Removing a key and falling back to its default are two separate things. The save deletes Num
// from the source and does not write 3 in its place; the next load then answers 3 from the schema.
TEST_F(SettingsLoadTest, SaveRemovesAnUnsetKeyEvenWhenItHasADefault) {
  registerAll();
  settings.refused.insert({"Config.Num", "Remote"});
  ASSERT_TRUE(settings.load());
  settings.unsetKey("Config", "Num");
  ASSERT_TRUE(settings.save());
  EXPECT_EQ(lr.value("Config", "Num"), "<missing>");
  ASSERT_TRUE(settings.load());
  EXPECT_EQ(settings.getString("Config", "Num"), "3");
}

// What a save deleted from the source is gone from it: no value the load left out (which a
// settings check would take for an operator's edit), while what the load left out stays one.
TEST_F(SettingsLoadTest, AKeyASaveDeletedIsNoValueTheLoadLeftOut) {
  registerAll();
  ASSERT_TRUE(settings.load());
  settings.unsetKey("Config", "Num");
  ASSERT_TRUE(settings.saveChanges());
  EXPECT_EQ(lr.value("Config", "Num"), "<missing>");
  // getLeftOutValues() takes the lock as an argument, so the mutex must be held while the map is
  // built.
  const Settings::Lock lock(settings);
  // A and B lost to higher sources but were known to the schema, and they are not listed. Only
  // Unknown remains.
  EXPECT_EQ(settings.getLeftOutValues(lock, "Config"), (std::map<std::string, std::string>{{"Unknown", "kept"}}));
}

TEST_F(SettingsLoadTest, FailedSaveIsLoggedAndRecorded) {
  registerAll();
  ASSERT_TRUE(settings.load());
  test::LogCapture log;
  lr.failWrite = true;
  EXPECT_FALSE(settings.save());
  // The first fault is switched off so that the second save fails by an exception and not by the
  // same refused write again.
  lr.failWrite = false;
  lr.throwOnWrite = true;
  EXPECT_FALSE(settings.save());
  EXPECT_TRUE(log.contains("Failed to save settings: disk full"));
  // Both failures are of one kind: one entry, however often it comes.
  const auto errors = settings.getConfigErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, ConfigError::SAVE_FAILED);
}

// The save of a start fills in what the writable source lacks and replaces nothing: a value the
// operator wrote between the load and the save, valid or not, stays. The defaults it writes then
// count as loaded, so a form that later posts the same default writes nothing over an edit.
TEST_F(SettingsLoadTest, TheStartsSaveWritesOnlyWhatTheSourceLacks) {
  {
    SettingsSchemaValidator schema(settings);
    schema.setDefault("Config", "C", "default-c");
    schema.setDefault("Network", "Port", "6161");  // "SGP" supplies it: the local key gets the default
  }
  registerAll();
  ASSERT_TRUE(settings.load());
  // These two edits reach the source after the load, so the store does not know them. A save that
  // wrote back its loaded values would undo them.
  lr.tree().put("Config.B", "edited meanwhile");
  lr.tree().put("Config.Unknown", "edited too");
  ASSERT_TRUE(settings.saveAtStart());
  EXPECT_EQ(lr.value("Config", "C"), "default-c");
  // The source gets the schema default 6161, not the 6163 that the policy has put in force.
  EXPECT_EQ(lr.value("Network", "Port"), "6161");
  EXPECT_EQ(lr.value("Config", "B"), "edited meanwhile");
  EXPECT_EQ(lr.value("Config", "Unknown"), "edited too");
  EXPECT_EQ(lr.value("Config", "A"), "local-a");
  EXPECT_EQ(settings.getString("Network", "Port"), "6163") << "the policy's value stays in force";

  // An operator edits the default just written; a form then posts the value it showed.
  lr.tree().put("Config.C", "operator-c");
  // saveAtStart() wrote default-c, and that now counts as the loaded value. Setting the same text
  // again is no change, so saveChanges() skips the key and operator-c survives.
  settings.setString("Config", "C", "default-c");
  ASSERT_TRUE(settings.saveChanges());
  EXPECT_EQ(lr.value("Config", "C"), "operator-c");
  // A real change still goes through.
  settings.setString("Config", "C", "console-c");
  ASSERT_TRUE(settings.saveChanges());
  EXPECT_EQ(lr.value("Config", "C"), "console-c");
}

// Num, New and L show the three outcomes: a refused value stays as written, a key set in the store
// is added, and a key unset in the store is deleted.
TEST_F(SettingsLoadTest, TheStartsSaveWritesWhatTheStoreChangedAndKeepsARefusedValue) {
  lr.tree().put("Config.Num", "twelve");  // refused: the run uses the default 3
  lr.tree().put("Config.L", "local-l");
  // Without this the load would leave L out, and the test would not be unsetting a key that the
  // store holds.
  settings.accepted.insert("Config.L");
  registerAll();
  ASSERT_TRUE(settings.load());
  ASSERT_EQ(settings.getString("Config", "Num"), "3");
  settings.setString("Config", "New", "fresh");
  settings.unsetKey("Config", "L");
  ASSERT_TRUE(settings.saveAtStart());
  EXPECT_EQ(lr.value("Config", "New"), "fresh");
  EXPECT_EQ(lr.value("Config", "L"), "<missing>");
  EXPECT_EQ(lr.value("Config", "Num"), "twelve");
  // The first save brings store and source level, so the second must not touch the source at all.
  // The write counter shows this where the values alone could not.
  const int writes = lr.writes;
  ASSERT_TRUE(settings.saveAtStart());
  EXPECT_EQ(lr.writes, writes) << "a second save has nothing to write";
}

// The console client and the readers save the keys they wrote, nothing else.
TEST_F(SettingsLoadTest, SaveKeysWritesTheGivenKeysAlone) {
  lr.tree().put("Config.L", "local-l");
  settings.accepted.insert("Config.L");
  registerAll();
  ASSERT_TRUE(settings.load());
  settings.setString("Config", "New", "fresh");
  settings.setString("Config", "Other", "not yet");
  settings.unsetKey("Config", "L");
  settings.disableStrictPermissions();
  settings.setString("Config", "A", "not-mine");  // "Remote" owns it: never written
  lr.tree().put("Config.Unknown", "edited meanwhile");
  // New is written and L is deleted, because the store unset it. A belongs to "Remote" and is
  // passed over, and Never exists nowhere, so there is nothing to do. Neither of the last two
  // makes the call fail.
  ASSERT_TRUE(settings.saveKeys({{"Config", "New"}, {"Config", "L"}, {"Config", "A"}, {"Config", "Never"}}));
  EXPECT_EQ(lr.value("Config", "New"), "fresh");
  EXPECT_EQ(lr.value("Config", "L"), "<missing>");
  EXPECT_EQ(lr.value("Config", "A"), "local-a");
  // Other was changed as well but not named, so it waits for a later save.
  EXPECT_EQ(lr.value("Config", "Other"), "<missing>");
  EXPECT_EQ(lr.value("Config", "Unknown"), "edited meanwhile");
  EXPECT_EQ(lr.value("Config", "Never"), "<missing>");
  // What was saved counts as loaded: the next save of the changes brings only the rest.
  lr.tree().put("Config.New", "edited after");
  // New no longer counts as changed, so the edit made after saveKeys() stays, while Other is
  // written now.
  ASSERT_TRUE(settings.saveChanges());
  EXPECT_EQ(lr.value("Config", "New"), "edited after");
  EXPECT_EQ(lr.value("Config", "Other"), "not yet");
}

}  // namespace
}  // namespace Velun
