// Comparing stores, the tree dump, export and import.
#include <gtest/gtest.h>

#include "settings/store/ptree_source.h"
#include "settings/store/settings.h"
#include "settings/store/settings_layer.h"
#include "settings/validators/settings_schema_validator.h"
#include "settings_test_support.h"

namespace Velun {
namespace {

using test::FakeSource;
using test::makeTree;

// Two stores loaded from their own local trees, with the same schema.
class SettingsCompareTest : public ::testing::Test {
 protected:
  // Puts the Level default and the Status exclusion into the store before its source is added and
  // loaded. The source is passed by pointer and read again by later loads, so it must stay alive
  // while the store may load. A failed ASSERT_TRUE here returns from this helper alone; the
  // calling test still runs on.
  void build(Settings& store, FakeSource& source) {
    SettingsSchemaValidator schema(store);
    schema.setDefault("Config", "Level", 5);
    schema.addCompareExclusions({"Status"});
    store.addSource(4, &source, "LR", 0);
    ASSERT_TRUE(store.load());
  }

  Settings a;
  Settings b;
};

// Compare works on effective values, not on who supplied them. In "default restated" one store
// reads Level 5 from its source and the other holds no such key, yet both answer 5, so they are
// equal. "extra key" is the opposite: Z has no default, so its presence on one side counts as a
// difference.
TEST_F(SettingsCompareTest, EqualityIgnoresExcludedSectionsKeyOrderAndDefaultsRestated) {
  struct Case {
    const char* name;
    boost::property_tree::ptree one;
    boost::property_tree::ptree two;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"status only", makeTree({{"Config", "X", "1"}, {"Status", "Security", "10"}}),
       makeTree({{"Config", "X", "1"}, {"Status", "Security", "99"}}), true},
      {"key order", makeTree({{"Config", "X", "1"}, {"Config", "Y", "2"}}),
       makeTree({{"Config", "Y", "2"}, {"Config", "X", "1"}}), true},
      {"default restated", makeTree({{"Config", "Level", "5"}}), makeTree({}), true},
      {"value differs", makeTree({{"Config", "X", "1"}}), makeTree({{"Config", "X", "2"}}), false},
      {"extra key", makeTree({{"Config", "X", "1"}}), makeTree({{"Config", "X", "1"}, {"Config", "Z", "1"}}), false},
  };
  // Stores and sources are made anew for each case, because build() adds a source and a reused
  // store would still carry the one from the case before.
  for (const auto& testCase : cases) {
    Settings one;
    Settings two;
    FakeSource first(testCase.one, 1);
    FakeSource second(testCase.two, 1);
    build(one, first);
    build(two, second);
    EXPECT_EQ(one.compare(two), testCase.equal) << testCase.name;
  }
}

// The same secret encrypted under two agent keys gives different text, so a plain comparison would
// report a change that may not be one. A guarded group ties the secret to its agent key: K1/C1
// against K2/C2 counts as equal, while K1/C1 against K1/C3 is a real difference.
TEST_F(SettingsCompareTest, GuardedGroupHidesSecretsUnderDifferentAgentKeys) {
  FakeSource first(makeTree({{"Config", "AgentKey", "K1"}, {"VDQ", "VDQ1AuthKey", "C1"}}), 1);
  FakeSource second(makeTree({{"Config", "AgentKey", "K2"}, {"VDQ", "VDQ1AuthKey", "C2"}}), 1);
  FakeSource third(makeTree({{"Config", "AgentKey", "K1"}, {"VDQ", "VDQ1AuthKey", "C3"}}), 1);
  Settings c;
  build(a, first);
  build(b, second);
  build(c, third);
  EXPECT_FALSE(a.compare(b));
  // The group is registered on a alone, which is enough because a is the store that compare() is
  // called on.
  a.addGuardedKeyGroup({"Config", "AgentKey"}, {{"VDQ", "VDQ1AuthKey"}});
  EXPECT_TRUE(a.compare(b));
  EXPECT_FALSE(a.compare(c));
  a.clearGuardedKeyGroups();
  EXPECT_FALSE(a.compare(b));
}

// A clone has the sources but is loaded separately, so comparing it with the running store shows
// whether a source has changed since that store was loaded.
TEST_F(SettingsCompareTest, CloneLoadedAfreshComparesEqualUntilTheSourceChanges) {
  FakeSource source(makeTree({{"Config", "X", "1"}, {"Status", "Pos", "1"}}), 1);
  build(a, source);
  auto copy = a.clone();
  ASSERT_TRUE(copy->load(READ_WITHOUT_RUNTIME_SECTIONS));
  EXPECT_TRUE(copy->compare(a));
  // This edits the tree that the source will hand out next. Store a has already loaded X as 1 and
  // keeps it, while the next clone reads 2.
  source.tree().put("Config.X", "2");
  copy = a.clone();
  ASSERT_TRUE(copy->load(READ_WITHOUT_RUNTIME_SECTIONS));
  EXPECT_FALSE(copy->compare(a));
  EXPECT_EQ(copy->getKeySource("Config", "X"), "LR");
}

// The expected text fixes the layout exactly, including that the last child of each block has no
// trailing comma.
TEST(PtreeToStringTest, DumpsObjectsListsAndMasksSecrets) {
  EXPECT_EQ(ptreeToString(boost::property_tree::ptree(), 0), "{ <empty ptree> }\n");
  boost::property_tree::ptree tree = makeTree({{"Config", "A", "1"}, {"Config", "AgentKey", "SECRET"}});
  boost::property_tree::ptree list;
  // Children with an empty name are how property_tree holds array elements, and the dump prints
  // such a node in square brackets without names.
  list.push_back({"", boost::property_tree::ptree("x")});
  list.push_back({"", boost::property_tree::ptree("y")});
  tree.add_child("List", list);
  EXPECT_EQ(ptreeToString(tree, 0),
            "{\n"
            "  \"Config\": \n"
            "  {\n"
            "    \"A\":     \"1\",\n"
            "    \"AgentKey\":     \"****\"\n"
            "  },\n"
            "  \"List\": \n"
            "  [\n"
            "    \"x\",\n"
            "    \"y\"\n"
            "  ]\n"
            "}\n");
  // An empty third argument switches the masking off, so a caller that passes one gets secrets in
  // plain text.
  EXPECT_NE(ptreeToString(tree, 0, {}).find("SECRET"), std::string::npos);
}

// The export holds what the store answers, not a copy of its source: Level 5 comes from the schema
// default and was never in the source tree.
TEST_F(SettingsCompareTest, ExportWritesTheEffectiveTreeToAWritableSource) {
  FakeSource source(makeTree({{"Config", "X", "1"}}), 1);
  build(a, source);
  // The last argument 0 makes this target read-only, and exportTo() must refuse it. The
  // default-constructed source below is writable.
  PTreeSource readOnly(boost::property_tree::ptree(), "out", 0);
  EXPECT_FALSE(a.exportTo(readOnly));
  PTreeSource out;
  ASSERT_TRUE(a.exportTo(out));
  EXPECT_EQ(out.tree().get<std::string>("Config.X"), "1");
  EXPECT_EQ(out.tree().get<std::string>("Config.Level"), "5");
}

// Import identifies the layer's schema, and the values take effect through save then load.
class SchemaRecordingSettings : public Settings {
 public:
  // Schema numbers in the order in which the hook was called; back() is the latest call.
  std::vector<std::uint32_t> validated;

 protected:
  // Accepts every key in the layer, because keys that the schema hook leaves unaccepted do not
  // reach the store and the test would then see missing values.
  void validateSchema(std::uint32_t schema, SettingsLayer& layer) override {
    validated.push_back(schema);
    layer.acceptAllKeys();
  }
};

// An import is staged first. The document waits as pending while the store goes on answering with
// its old values; save() writes it to the local source and load() brings it into force.
TEST(SettingsImportTest, ImportTakesEffectThroughSaveAndLoad) {
  SchemaRecordingSettings store;
  FakeSource local(makeTree({{"Config", "X", "old"}, {"Config", "Y", "local"}}), 1);
  store.addSource(4, &local, "LR", 0);
  ASSERT_TRUE(store.load());
  store.setString("Config", "Pending", "unsaved");

  PTreeSource document(makeTree({{"Config", "X", "new"}, {"Config", "schema", "5000"}}), "doc", 0);
  ASSERT_TRUE(store.importFrom(document, true, false));
  EXPECT_TRUE(store.isImportPending());
  // The number comes from the document's own Config.schema value. The earlier load of the local
  // source has already called the hook, hence back() and not front().
  EXPECT_EQ(store.validated.back(), 5000u);
  EXPECT_EQ(store.getString("Config", "X"), "old");

  ASSERT_TRUE(store.save());
  EXPECT_EQ(local.value("Config", "X"), "new");
  // The import replaces the local content and does not merge with it: Y was in the source but not
  // in the document, so it goes. The unsaved Pending edit is dropped for the same reason.
  EXPECT_EQ(local.value("Config", "Y"), "<missing>");
  EXPECT_EQ(local.value("Config", "Pending"), "<missing>");
  ASSERT_TRUE(store.load());
  EXPECT_FALSE(store.isImportPending());
  EXPECT_EQ(store.getString("Config", "X"), "new");
}

TEST(SettingsImportTest, ImportNeedsAWritableSourceAndAReadableDocument) {
  Settings store;
  FakeSource policy(makeTree({}), 0);
  store.addSource(2, &policy, "SGP", 5000);
  PTreeSource document(makeTree({{"Config", "X", "1"}}), "doc");
  // The one source so far is read-only, so a later save would have nowhere to put the document.
  EXPECT_FALSE(store.importFrom(document, false, false));

  FakeSource local(makeTree({}), 1);
  store.addSource(4, &local, "LR", 0);
  FakeSource broken;
  broken.failRead = true;
  // A writable source now exists, so this refusal comes from the document that cannot be read. It
  // must leave nothing pending, or a save would replace the local settings with nothing.
  EXPECT_FALSE(store.importFrom(broken, false, false));
  EXPECT_FALSE(store.isImportPending());
  // A document without a recognisable schema still becomes the pending import.
  EXPECT_TRUE(store.importFrom(document, false, false));
  EXPECT_TRUE(store.isImportPending());
}

}  // namespace
}  // namespace Velun
