// The registry source over the simulated host's registry, alone and under the settings store.
#include "settings/store/registry_source.h"

#include <cstring>

#include <gtest/gtest.h>

#include "../../support/log_capture.h"
#include "../../support/sim_host.h"
#include "settings/store/settings.h"
#include "settings/validators/settings_schema_validator.h"
#include "settings_test_support.h"
#include "win/error.h"
#include "win/registry.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/host_control.h"

namespace Velun {
namespace {

using test::makeTree;
namespace pt = boost::property_tree;

const std::string REGISTRY_SOURCE_KEY = "SOFTWARE\\Kovarent\\AuditService";
// The registry calls take the path below the hive, while the fault entries further down name the
// same key with the hive in front.
const std::string REGISTRY_SOURCE_FULL_KEY = "HKEY_LOCAL_MACHINE\\" + REGISTRY_SOURCE_KEY;

// Type and raw bytes are compared together, so a value that still reads as the same text but has
// changed its type counts as different.
struct Stored {
  win::DWORD type = win::REG_NONE;
  std::vector<win::BYTE> data;
  bool operator==(const Stored&) const = default;
};

// Direct access to the simulated registry, as an administrator would have it.
class Registry {
 public:
  // Opens the key if it is there and otherwise creates it with its missing parents, so set can
  // call it for every value. It uses EXPECT because the fatal ASSERT macros work only in functions
  // that return void.
  static win::UniqueHkey create(const std::string& path) {
    win::UniqueHkey key;
    EXPECT_EQ(win::ERROR_SUCCESS, win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr,
                                             key.put(), nullptr));
    return key;
  }
  static void set(const std::string& path, const std::string& name, win::DWORD type, const void* data, std::size_t size) {
    const win::UniqueHkey key = create(path);
    // A failure here leaves set alone; the calling test is marked as failed but runs on.
    ASSERT_EQ(win::ERROR_SUCCESS, win::RegSetValueExW(key.get(), utf8ToWide(name).c_str(), 0, type,
                                            static_cast<const win::BYTE*>(data), static_cast<win::DWORD>(size)));
  }
  static void setDword(const std::string& path, const std::string& name, win::DWORD value) {
    set(path, name, win::REG_DWORD, &value, sizeof value);
  }
  // Wide text with its terminator (a multi-string brings its own inner NULs).
  static void setText(const std::string& path, const std::string& name, const std::u16string& text,
                      win::DWORD type = win::REG_SZ) {
    // The added NUL is counted in the stored size: "5" becomes two units, 4 bytes. A multi-string
    // passed as a, NUL, b, NUL gets its fifth unit here, the second NUL in a row that ends the
    // list.
    const std::u16string data = text + u'\0';
    set(path, name, type, data.data(), data.size() * sizeof(char16_t));
  }
  static std::optional<Stored> get(const std::string& path, const std::string& name) {
    win::UniqueHkey key;
    // Opened, not created: several tests check that a key is absent, and looking must not bring it
    // into being. A missing key and a missing value both give nullopt.
    if (win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, win::KEY_READ, key.put()) != win::ERROR_SUCCESS) return std::nullopt;
    Stored stored;
    win::DWORD size = 0;
    const std::u16string wide = utf8ToWide(name);
    // The first query passes no buffer and just learns the type and size; the second one fills the
    // buffer resized to fit.
    if (win::RegQueryValueExW(key.get(), wide.c_str(), nullptr, &stored.type, nullptr, &size) != win::ERROR_SUCCESS) {
      return std::nullopt;
    }
    stored.data.resize(size);
    win::RegQueryValueExW(key.get(), wide.c_str(), nullptr, &stored.type, stored.data.data(), &size);
    return stored;
  }
  static bool exists(const std::string& path) { return WinRegistry(win::HKEY_LOCAL_MACHINE, path).keyExists(); }
};

class RegistrySourceTest : public ::testing::Test {
 protected:
  void SetUp() override { test::resetSimHost(); }
  // Runs even when a test stops early at an ASSERT. Faults and host control are not members of the
  // fixture, so they have to be reset by hand or they could reach into the next test.
  void TearDown() override {
    win::sim::clearFaults();
    win::sim::setHostControl(false);
  }
  static std::string section(const std::string& name) { return REGISTRY_SOURCE_KEY + "\\" + name; }

  RegistrySource local{REGISTRY_SOURCE_KEY};
};

TEST_F(RegistrySourceTest, MissingKeyDoesNotExistAndReadsNothing) {
  EXPECT_FALSE(local.exists());
  pt::ptree tree;
  // A missing key is reported through the return value, and the tree passed in stays empty.
  EXPECT_FALSE(local.read(tree, READ_ALL));
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(local.describe(), "Registry:" + REGISTRY_SOURCE_KEY);
}

TEST_F(RegistrySourceTest, ComparisonReadLeavesOutTheRuntimeSections) {
  Registry::setDword(section("Config"), "A", 1);
  Registry::setDword(section("State"), "B", 2);
  Registry::setDword(section("Status"), "Security", 3);
  pt::ptree all;
  ASSERT_TRUE(local.read(all, READ_ALL));
  EXPECT_EQ(all, makeTree({{"Config", "A", "1"}, {"State", "B", "2"}, {"Status", "Security", "3"}}));
  // The same key read in the other mode: State and Status drop out and Config remains.
  pt::ptree settingsOnly;
  ASSERT_TRUE(local.read(settingsOnly, READ_WITHOUT_RUNTIME_SECTIONS));
  EXPECT_EQ(settingsOnly, makeTree({{"Config", "A", "1"}}));
}

TEST_F(RegistrySourceTest, TextsBecomeNumbersOnlyInTheirCanonicalFormOrWhenTheSchemaSaysNumber) {
  // Stands in for the schema: keys that begin with "Num" are declared numeric, all others are
  // judged by their text alone.
  local.setNumericKeyTest([](const std::string&, const std::string& key) { return key.rfind("Num", 0) == 0; });
  struct Case {
    const char* key;
    const char* text;
    win::DWORD type;
  };
  // Without the schema's word, a text becomes a REG_DWORD only if the number would print back as
  // the same text. "007" would return as "7", so it stays text. 4294967295 is the largest value 32
  // bits hold, so 4294967296 stays text as well. A numeric key also accepts " 5 " and "007", but
  // "abc" has no number in it and is stored as REG_SZ.
  const std::vector<Case> cases = {
      {"A", "5", win::REG_DWORD},          {"B", "0", win::REG_DWORD},          {"C", "4294967295", win::REG_DWORD},
      {"D", " 5", win::REG_SZ},            {"E", "007", win::REG_SZ},           {"F", "5x", win::REG_SZ},
      {"G", "4294967296", win::REG_SZ},    {"H", "", win::REG_SZ},              {"I", "-1", win::REG_SZ},
      {"Num1", " 5 ", win::REG_DWORD},     {"Num2", "007", win::REG_DWORD},     {"Num3", "abc", win::REG_SZ},
  };
  pt::ptree tree;
  for (const auto& c : cases) tree.put(std::string("Config.") + c.key, c.text);
  ASSERT_TRUE(local.write(tree));
  for (const auto& c : cases) {
    const auto stored = Registry::get(section("Config"), c.key);
    ASSERT_TRUE(stored) << c.key;
    EXPECT_EQ(stored->type, c.type) << c.key << " = '" << c.text << "'";
  }
  // Texts kept as REG_SZ come back unchanged, including the leading blank of " 5". Num1 went
  // through a number, so its blanks are gone and " 5 " returns as "5".
  pt::ptree back;
  ASSERT_TRUE(local.read(back, READ_ALL));
  EXPECT_EQ(back.get<std::string>("Config.E"), "007");
  EXPECT_EQ(back.get<std::string>("Config.D"), " 5");
  EXPECT_EQ(back.get<std::string>("Config.Num1"), "5");
}

TEST_F(RegistrySourceTest, RoundTripKeepsEveryTypeAndText) {
  // The hard case of the round trip: a new "5" would be written as a REG_DWORD, so this value
  // stays equal to its earlier self only if the write respects the type already stored.
  Registry::setText(section("Config"), "Text", u"5");
  Registry::setDword(section("Config"), "Number", 42);
  Registry::setText(section("Config"), "Expand", u"%SystemRoot%\\Logs", win::REG_EXPAND_SZ);
  Registry::setText(section("Config"), "Multi", std::u16string(u"a\0b\0", 4), win::REG_MULTI_SZ);
  const win::BYTE binary[] = {0x01, 0xFF, 0x00, 0x7F};
  Registry::set(section("Config"), "Binary", win::REG_BINARY, binary, sizeof binary);
  // This value is not in the before map. Its tab and its non-ASCII letter are covered by comparing
  // the first and second trees.
  Registry::setText(section("Objective"), "Objective1", u"0,4,4,4,0,1,0,0,0,0\tcritical é");
  std::map<std::string, Stored> before;
  for (const char* name : {"Text", "Number", "Expand", "Multi", "Binary"}) before[name] = *Registry::get(section("Config"), name);

  pt::ptree first;
  ASSERT_TRUE(local.read(first, READ_ALL));
  EXPECT_EQ(first.get<std::string>("Config.Text"), "5");
  EXPECT_EQ(first.get<std::string>("Config.Number"), "42");
  ASSERT_TRUE(local.write(first));
  // Compares type and bytes, which the tree cannot show: the texts alone would match even if an
  // expandable string had turned into a plain one.
  for (const auto& [name, stored] : before) EXPECT_EQ(*Registry::get(section("Config"), name), stored) << name;
  pt::ptree second;
  ASSERT_TRUE(local.read(second, READ_ALL));
  EXPECT_EQ(first, second);
}

TEST_F(RegistrySourceTest, WriteMakesTheKeyHoldTheTreeButNeverTouchesStatus) {
  Registry::setDword(section("Network"), "CacheSize", 5);
  Registry::setDword(section("Config"), "Old", 1);
  Registry::setText(section("Status"), "Security", u"<bookmark/>");
  const auto bookmark = Registry::get(section("Status"), "Security");

  // The tree is the whole wanted content. Network is not in it, so the subkey goes; Old is not in
  // it, so that value goes while its section stays. The Status entry is passed on purpose and must
  // have no effect.
  ASSERT_TRUE(local.write(makeTree({{"Config", "New", "1"}, {"Status", "Security", "overwritten"}})));
  EXPECT_FALSE(Registry::exists(section("Network")));
  EXPECT_FALSE(Registry::get(section("Config"), "Old"));
  EXPECT_TRUE(Registry::get(section("Config"), "New"));
  EXPECT_EQ(Registry::get(section("Status"), "Security"), bookmark);

  // An empty tree empties the key, and the reading positions survive.
  ASSERT_TRUE(local.write(pt::ptree()));
  EXPECT_FALSE(Registry::exists(section("Config")));
  EXPECT_EQ(Registry::get(section("Status"), "Security"), bookmark);
}

TEST_F(RegistrySourceTest, NamesDifferingOnlyInCaseAreTheSameValue) {
  Registry::setDword(section("Config"), "CacheSize", 5);
  // The write finds the existing value in spite of the other case and changes its data. The names
  // keep the spelling they have in the registry, and no second value appears.
  ASSERT_TRUE(local.write(makeTree({{"config", "cachesize", "6"}})));
  pt::ptree tree;
  ASSERT_TRUE(local.read(tree, READ_ALL));
  EXPECT_EQ(tree, makeTree({{"Config", "CacheSize", "6"}}));
}

// A tree with two names the registry takes for one would write one value over the other: it is
// not written at all, and the key keeps what it held.
TEST_F(RegistrySourceTest, TreeWithNamesTheRegistryTakesForOneIsNotWritten) {
  Registry::setDword(section("Config"), "CacheSize", 5);
  test::LogCapture log;
  // Three ways to collide: two keys that differ in case, a key with a NUL inside, which a
  // NUL-terminated name would cut to "AgentKey", and two sections that differ in case although
  // their keys do not clash.
  const std::vector<pt::ptree> trees = {
      makeTree({{"Config", "AgentKey", "1234"}, {"Config", "agentkey", "0000"}}),
      makeTree({{"Config", std::string("AgentKey\0", 9), "0000"}}),
      makeTree({{"Config", "A", "1"}, {"CONFIG", "B", "2"}}),
  };
  for (const auto& tree : trees) {
    EXPECT_FALSE(local.write(tree));
    pt::ptree stored;
    ASSERT_TRUE(local.read(stored, READ_ALL));
    EXPECT_EQ(stored, makeTree({{"Config", "CacheSize", "5"}}));
  }
  // One message for each refused tree, so none of the three is turned down silently.
  EXPECT_EQ(log.matching("would stand for another value in the registry").size(), trees.size());
}

// Read through the store, a name spelled otherwise in the registry takes the schema's spelling.
TEST_F(RegistrySourceTest, NamesTakeTheSchemasSpellingWhenRead) {
  Registry::setDword(section("network"), "checktime", 900);
  Registry::setDword(section("network"), "destination2port", 6163);
  Registry::setDword(section("network"), "Unknown", 1);
  // An empty key asks for the spelling of the section itself. An empty answer means that no other
  // spelling is known and the stored name is kept, as happens with "Unknown".
  local.setSpellingLookup([](const std::string& section, const std::string& key) -> std::string {
    if (key.empty()) return section == "network" ? "Network" : "";
    if (key == "checktime") return "CheckTime";
    if (key == "destination2port") return "Destination2Port";
    return "";
  });
  pt::ptree tree;
  ASSERT_TRUE(local.read(tree, READ_ALL));
  EXPECT_EQ(tree, makeTree({{"Network", "CheckTime", "900"}, {"Network", "Destination2Port", "6163"},
                            {"Network", "Unknown", "1"}}));
}

TEST_F(RegistrySourceTest, UnreadableValueIsSkippedLoggedAndKept) {
  Registry::setDword(section("Config"), "First", 1);
  Registry::setDword(section("Config"), "Second", 2);
  Registry::setDword(section("Config"), "Third", 3);
  // The fault hits the query of the second value alone. First and Third are still read, and the
  // read as a whole succeeds.
  win::sim::addFault({0, "RegQueryValueExW", REGISTRY_SOURCE_FULL_KEY + "\\Config", win::ERROR_ACCESS_DENIED, 1, 1});
  test::LogCapture log;
  pt::ptree tree;
  ASSERT_TRUE(local.read(tree, READ_ALL));
  EXPECT_EQ(tree, makeTree({{"Config", "First", "1"}, {"Config", "Third", "3"}}));
  EXPECT_TRUE(log.contains("Registry value " + REGISTRY_SOURCE_KEY + "\\Config\\Second could not be read"));
  // The tree lacks Second, and a full write normally deletes what the tree lacks. The value must
  // survive all the same, otherwise one failed query followed by a save would lose it.
  ASSERT_TRUE(local.write(tree));
  EXPECT_TRUE(Registry::get(section("Config"), "Second"));
}

TEST_F(RegistrySourceTest, UnreadableSubkeyFailsTheRead) {
  Registry::setDword(section("Config"), "First", 1);
  // Here the listing of the values fails, not the query of one value. What the section holds is
  // then unknown, so the whole read fails instead of passing off a partial tree as complete.
  win::sim::addFault({0, "RegEnumValueW", REGISTRY_SOURCE_FULL_KEY + "\\Config", win::ERROR_ACCESS_DENIED, 1, 0});
  pt::ptree tree;
  EXPECT_FALSE(local.read(tree, READ_ALL));
}

TEST_F(RegistrySourceTest, NamesTheSettingsCannotHoldAreLeftInPlace) {
  // A dot separates the levels of a property tree path, so "a.b" would read as key b below a. Such
  // names are left out of the tree, and the write must not take their absence for a deletion.
  Registry::setDword(section("Config"), "a.b", 1);
  Registry::setDword(section("Config"), "Plain", 2);
  // A subkey named like a version falls under the same rule, together with the section nested in
  // it.
  Registry::setDword(section("5.0.0.0") + "\\Config", "X", 3);
  pt::ptree tree;
  ASSERT_TRUE(local.read(tree, READ_ALL));
  EXPECT_EQ(tree, makeTree({{"Config", "Plain", "2"}}));
  ASSERT_TRUE(local.write(tree));
  EXPECT_TRUE(Registry::get(section("Config"), "a.b"));
  EXPECT_TRUE(Registry::exists(section("5.0.0.0")));
}

TEST_F(RegistrySourceTest, ImportListSectionAddsOnlyNewTexts) {
  const std::string older = "SOFTWARE\\Kovarent\\Lumbra";
  Registry::setText(older + "\\Filter", "Filter1", u"a");
  Registry::setText(older + "\\Filter", "Filter2", u"b");
  Registry::setText(section("Filter"), "Filter1", u"a");
  Registry::setText(section("Filter"), "Filter3", u"c");
  // Entries are matched by text, not by name. "a" is already there and is skipped; "b" is new and
  // gets the number after the highest one in use, so it becomes Filter4 and the gap at Filter2
  // stays open.
  ASSERT_TRUE(local.importListSection(older, "Filter", "Filter"));
  pt::ptree tree;
  ASSERT_TRUE(local.read(tree, READ_ALL));
  EXPECT_EQ(tree, makeTree({{"Filter", "Filter1", "a"}, {"Filter", "Filter3", "c"}, {"Filter", "Filter4", "b"}}));
  EXPECT_TRUE(local.importListSection(older, "Filter", "Filter"));  // nothing new: no write
}

TEST_F(RegistrySourceTest, ImportListSectionFillsAnEmptyOwnSection) {
  // Our own key exists but holds no value yet: the older texts are taken, not refused for ever.
  const std::string older = "SOFTWARE\\Kovarent\\Lumbra";
  Registry::setText(older + "\\Filter", "Filter1", u"a");
  Registry::create(section("Filter"));
  // An existing section without values is no obstacle to this import, unlike importSection below,
  // which refuses any section that exists. With nothing to follow, numbering starts at Filter1.
  ASSERT_TRUE(local.importListSection(older, "Filter", "Filter"));
  pt::ptree tree;
  ASSERT_TRUE(local.read(tree, READ_ALL));
  EXPECT_EQ(tree, makeTree({{"Filter", "Filter1", "a"}}));
}

TEST_F(RegistrySourceTest, ImportSectionCopiesOnlyIntoAMissingSection) {
  const std::string older = "SOFTWARE\\Kovarent\\Lumbra";
  Registry::setText(older + "\\Log", "Log1", u"x");
  // The section exists but is empty, and that is enough for importSection to leave it alone and
  // return false.
  Registry::create(section("Log"));
  EXPECT_FALSE(local.importSection(older, "Log", "Log"));
  // Source and target sections may have different names. The values keep theirs, so Log1 turns up
  // under Objective.
  EXPECT_TRUE(local.importSection(older, "Log", "Objective"));
  EXPECT_EQ(Registry::get(section("Objective"), "Log1")->type, win::REG_SZ);
}

TEST_F(RegistrySourceTest, LumbraMarkersNeedTheConfigSubkey) {
  // The service's own key exists but Config does not. The marker is then refused, and the attempt
  // must not create Config as a side effect.
  Registry::create(REGISTRY_SOURCE_KEY);
  EXPECT_FALSE(local.markLumbraImportComplete());
  EXPECT_FALSE(Registry::exists(section("Config")));
  const std::string older = "SOFTWARE\\Kovarent\\Lumbra";
  Registry::setDword(older + "\\Config", "IISLogFlush", 1);
  // There is a value to import, but it is refused for the same reason: Config is still missing.
  EXPECT_FALSE(local.importIISLogFlush(older));
  // Any value under Config will do, as writing it creates the subkey that both calls need.
  Registry::setDword(section("Config"), "Other", 0);
  EXPECT_TRUE(local.importIISLogFlush(older));
  EXPECT_EQ(Registry::get(section("Config"), "IISLogFlush")->type, win::REG_DWORD);
  // The value is now present, so a second import returns false and leaves it as it is.
  EXPECT_FALSE(local.importIISLogFlush(older));
  EXPECT_TRUE(local.markLumbraImportComplete());
  EXPECT_EQ(Registry::get(section("Config"), "LumbraImportComplete")->type, win::REG_DWORD);
}

// A save of single keys sets and deletes those values alone: what others wrote stays, types
// included, and a section whose last value goes goes too.
TEST_F(RegistrySourceTest, WrittenChangesTouchOnlyTheirValues) {
  local.setNumericKeyTest([](const std::string&, const std::string& key) { return key == "Port"; });
  Registry::setText(section("Config"), "Expand", u"%SystemRoot%\\Logs", win::REG_EXPAND_SZ);
  Registry::setDword(section("Config"), "Other", 7);
  Registry::setText(section("Gone"), "Last", u"x");
  Registry::setDword(section("Status"), "Security", 3);
  // An engaged text sets a value and nullopt deletes one. Deleting the absent Missing counts as
  // success, the change to Status is dropped without failing the call, and Fresh is created on
  // demand. Gone loses its last value and disappears with it.
  ASSERT_TRUE(local.writeChanges({{"Config", "Port", std::string("6162")},
                                  {"Config", "Text", std::string("hello")},
                                  {"Gone", "Last", std::nullopt},
                                  {"Config", "Missing", std::nullopt},
                                  {"Status", "Security", std::string("9")},
                                  {"Fresh", "Key", std::string("1")}}));
  EXPECT_EQ(Registry::get(section("Config"), "Port")->type, win::REG_DWORD);
  EXPECT_EQ(Registry::get(section("Config"), "Text")->type, win::REG_SZ);
  EXPECT_EQ(Registry::get(section("Config"), "Expand")->type, win::REG_EXPAND_SZ);
  EXPECT_TRUE(Registry::get(section("Config"), "Other"));
  EXPECT_FALSE(Registry::exists(section("Gone")));
  // The REG_DWORD 3 in its stored byte order, lowest byte first. The requested 9 must not have
  // arrived.
  EXPECT_EQ(Registry::get(section("Status"), "Security")->data, (std::vector<win::BYTE>{3, 0, 0, 0}));
  EXPECT_TRUE(Registry::get(section("Fresh"), "Key"));
  // A name with a line break is refused, and the call reports it by returning false.
  EXPECT_FALSE(local.writeChanges({{"Config", std::string("Bad\nName"), std::string("x")}}));
}

// A value of another type is named by its type, never shown as its bytes.
TEST_F(RegistrySourceTest, AValueOfAnotherTypeIsNamedByItsType) {
  local.setNumericKeyTest([](const std::string&, const std::string& key) { return key == "Port"; });
  const std::uint64_t quad = 25550;
  Registry::set(section("Network"), "Port", win::REG_QWORD, &quad, sizeof quad);
  Registry::set(section("Network"), "Name", win::REG_BINARY, "\xCE\x63", 2);
  Registry::setDword(section("Network"), "Plain", 5);
  pt::ptree tree;
  ASSERT_TRUE(local.read(tree, READ_ALL));
  EXPECT_EQ(local.foreignForm("Network", "Port"), "a REG_QWORD value (a REG_DWORD is expected)");
  // The lookup ignores case, and the expected type comes from the numeric key test: REG_DWORD for
  // Port, REG_SZ for every other key.
  EXPECT_EQ(local.foreignForm("network", "name"), "a REG_BINARY value (a REG_SZ is expected)");
  // Plain is not a numeric key, yet its REG_DWORD is not foreign, since the source itself stores a
  // text such as "5" that way.
  EXPECT_EQ(local.foreignForm("Network", "Plain"), std::nullopt);
}

// A string's terminating NUL is no part of its text: an expandable string reads as the plain
// string of the same text, a multi-string as its strings without the NULs that end the list, and
// only the multi-string, which no text setting is written as, is named by its type.
TEST_F(RegistrySourceTest, StringsOfEveryStringTypeReadWithoutTheirTerminatingNul) {
  const struct {
    const char* name;
    win::DWORD type;
    // For Listed the stored units are a, NUL, b, NUL, NUL. The two at the end are dropped and the
    // one between the strings stays, which leaves three characters. One loses both of its NULs and
    // reads as plain "type=0".
    std::u16string data;  // written with one more NUL
    std::string text;
    std::optional<std::string> foreign;
  } cases[] = {
      {"Plain", win::REG_SZ, u"type=0,uuid=x", "type=0,uuid=x", std::nullopt},
      {"Expandable", win::REG_EXPAND_SZ, u"type=0,uuid=x", "type=0,uuid=x", std::nullopt},
      {"Listed", win::REG_MULTI_SZ, std::u16string(u"a\0b\0", 4), std::string("a\0b", 3),
       "a REG_MULTI_SZ value (a REG_SZ is expected)"},
      {"One", win::REG_MULTI_SZ, std::u16string(u"type=0\0", 7), "type=0", "a REG_MULTI_SZ value (a REG_SZ is expected)"},
  };
  for (const auto& c : cases) Registry::setText(section("FIM"), c.name, c.data, c.type);
  pt::ptree tree;
  ASSERT_TRUE(local.read(tree, READ_ALL));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tree.get<std::string>(std::string("FIM.") + c.name), c.text);
    EXPECT_EQ(local.foreignForm("FIM", c.name), c.foreign);
    // The type itself, for a reader that takes a multi-string of one string as that string.
    EXPECT_EQ(local.foreignType("FIM", c.name), c.foreign ? std::optional<std::uint32_t>(c.type) : std::nullopt);
  }
}

// ---- Under the settings store ----------------------------------------------------------------

const std::string POLICY_KEY = "SOFTWARE\\Policies\\Kovarent\\AuditService";

class RegistrySettingsTest : public RegistrySourceTest {
 protected:
  // The store gets pointers to the fixture's sources, which outlive a store declared in a test
  // body. Both policy sources share the name "AGP"; where both hold a key, the one registered with
  // 5000 wins.
  void registerSources(Settings& store) {
    store.addSource(2, &policy5, "AGP", 5000);
    store.addSource(2, &policy4, "AGP", 4000);
    store.addSource(4, &lr, "LR", 0);
  }
  // Host control is on just for the change itself, so the loads and saves of the store run without
  // it.
  static void asAdministrator(const std::function<void()>& change) {
    win::sim::setHostControl(true);
    change();
    win::sim::setHostControl(false);
  }

  // This key lies inside the one policy4 reads. The two do not mix, because a subkey with dots in
  // its name is left out of a read.
  RegistrySource policy5{POLICY_KEY + "\\5.0.0.0", 0};
  RegistrySource policy4{POLICY_KEY, 0};
  RegistrySource lr{REGISTRY_SOURCE_KEY};
};

TEST_F(RegistrySettingsTest, PolicySubkeyOfTheNewLayoutWinsOverItsOlderKey) {
  Registry::setDword(section("Network"), "CheckTime", 600);
  Settings store;
  registerSources(store);
  // Neither policy key exists yet. Their failed reads do not fail the load, and the local 600 is
  // used.
  ASSERT_TRUE(store.load());
  EXPECT_EQ(store.getKeySource("Network", "CheckTime"), "LR");

  asAdministrator([] { Registry::setDword(POLICY_KEY + "\\Network", "CheckTime", 900); });
  ASSERT_TRUE(store.load());
  EXPECT_EQ(store.getString("Network", "CheckTime"), "900");
  EXPECT_TRUE(store.isKeyReadOnly("Network", "CheckTime"));

  // The older policy value 900 is still in place, so this load has all three candidates: 600, 900
  // and 1200.
  asAdministrator([] { Registry::setDword(POLICY_KEY + "\\5.0.0.0\\Network", "CheckTime", 1200); });
  ASSERT_TRUE(store.load());
  // The value has to be checked here, because the source name is "AGP" for either policy key and
  // cannot tell which of them won.
  EXPECT_EQ(store.getString("Network", "CheckTime"), "1200");
  EXPECT_EQ(store.getKeySource("Network", "CheckTime"), "AGP");
}

TEST_F(RegistrySettingsTest, SaveKeepsPolicyValuesOutAndStatusUntouched) {
  Registry::setDword(section("Network"), "CheckTime", 600);
  Registry::setText(section("Status"), "Security", u"<bookmark/>");
  asAdministrator([] { Registry::setDword(POLICY_KEY + "\\Network", "CheckTime", 900); });
  Settings store;
  SettingsSchemaValidator schema(store);
  // The registry holds no AgentLog. After the save the default appears there as a REG_DWORD, so
  // defaults are written out along with the values that were set.
  schema.setDefault("Config", "AgentLog", 3);
  registerSources(store);
  ASSERT_TRUE(store.load());
  store.setString("Config", "Clientname", "007");
  ASSERT_TRUE(store.save());
  EXPECT_EQ(Registry::get(section("Network"), "CheckTime")->type, win::REG_DWORD);
  pt::ptree local;
  // Reads the local key directly, past the store. The store would answer with the policy's 900,
  // while the point is that the save left 600 in the local key.
  ASSERT_TRUE(lr.read(local, READ_ALL));
  EXPECT_EQ(local.get<std::string>("Network.CheckTime"), "600");
  EXPECT_EQ(local.get<std::string>("Config.AgentLog"), "3");
  EXPECT_EQ(local.get<std::string>("Config.Clientname"), "007");
  EXPECT_EQ(Registry::get(section("Config"), "AgentLog")->type, win::REG_DWORD);
  EXPECT_EQ(local.get<std::string>("Status.Security"), "<bookmark/>");
}

TEST_F(RegistrySettingsTest, SavedSettingsLoadBackTheSame) {
  // The tab, the tab inside the objective and the leading blank of " 5" are texts that any
  // trimming on the way out or back would damage.
  Registry::setText(section("Config"), "Delimiter", u"\t");
  Registry::setText(section("Objective"), "Objective1", u"0,4,4,4,0,1,0,0,0,0\tobjective");
  Registry::setText(section("Config"), "Padded", u" 5");
  // Both stores get the same defaults and sources, so a difference between them can come only from
  // what was saved. The validator is gone once build returns; the save and the comparisons run
  // without it.
  auto build = [this](Settings& store) {
    SettingsSchemaValidator schema(store);
    schema.setDefault("Network", "CacheSize", 500000);
    schema.setDefault("Config", "Name", "007");
    registerSources(store);
    ASSERT_TRUE(store.load());
  };
  Settings store;
  build(store);
  store.setString("Config", "Added", "x");
  ASSERT_TRUE(store.save());

  Settings fresh;
  build(fresh);
  // Compared in both directions, so that a key held by just one of the stores shows up whichever
  // side the comparison starts from.
  EXPECT_TRUE(fresh.compare(store));
  EXPECT_TRUE(store.compare(fresh));
}

}  // namespace
}  // namespace Velun
