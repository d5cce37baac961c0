// The log module's configuration inside the Windows settings: loading its lists, writing them
// back into the keys the local source owns, the source decisions, the layer checks and the
// conversion of the older layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../settings/agent/agent_settings_test_support.h"
#include "../support/log_capture.h"
#include "../support/sim_host.h"
#include "logaudit/configuration.h"
#include "logaudit/lumbra_installation.h"
#include "settings/store/settings_layer.h"
#include "win/registry.h"
#include "win/sim/host/host_control.h"

namespace LogAudit {
namespace {

namespace pt = boost::property_tree;
using Velun::test::makeTree;
using Velun::test::treeValue;

// Fields run together with no separator, in the exact text the module writes back, so a saved key
// can be compared for equality. With C:\logs, d1 and 2 the value ends in features=0state=2uuid=d1.
std::string storedDirective(const std::string& dir, const std::string& uuid, int state = 1) {
  return R"(logtype=0logval=""linetype=0lineval="1"watchtype=0watchval="1"dirfilter=")" + dir +
         R"("filefilter="*.log"features=0state=)" + std::to_string(state) + "uuid=" + uuid;
}

// The match text goes in with regex=1, so it has to be a valid expression for the filter to load.
// One test passes an unclosed group to get a value that fails.
std::string storedFilter(const std::string& match, const std::string& uuid) {
  return "criticality=1,6,6,6,3,3,0,0,0,0match=\"" + match + "\"regex=1state=1uuid=" + uuid;
}

// The configuration is registered with the settings in the constructor body, so it takes part in
// each later load() and save(). A test that needs a policy writes it to agent.agp between
// construction and load(), since load() is what merges the sources.
struct Agent {
  explicit Agent(const pt::ptree& local) : agent(local) {
    agent.settings->addModuleConfiguration("LogAudit", configuration);
  }
  // Declared before the agent, so it is built first and this reference to it is released last.
  std::shared_ptr<Configuration> configuration = std::make_shared<Configuration>(1);
  Velun::test::WindowsAgent agent;
};

// The local tree holds a directive and no filter, yet the load yields one filter and the save
// writes it out as Filter1. The directive comes in with state 2 and goes back with state 1, the
// rest of its text unchanged.
TEST(ConfigurationTest, LoadsListsAndWritesThemBackActive) {
  Agent a(makeTree({{"Log", "Log1", storedDirective(R"(C:\logs)", "d1", 2)}}));
  ASSERT_TRUE(a.agent.load());
  {
    // The block ends the lock before save() is called; the lists are read under the lock.
    Velun::Configuration::Lock lock(*a.configuration);
    ASSERT_EQ(a.configuration->getDirectives().size(), 1u);
    EXPECT_EQ(a.configuration->getDirectives()[0]->state, 2);
    ASSERT_EQ(a.configuration->getFilters().size(), 1u);
    EXPECT_EQ(a.configuration->getFilters()[0]->criticality, (Filter::Criticalities{1, 6, 6, 6, 3, 3}));
    EXPECT_EQ(a.configuration->getMaxMessageSize(), 16384u);
    EXPECT_FALSE(a.configuration->getLogFromPolicy());
  }
  ASSERT_TRUE(a.agent.settings->save());
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "Log", "Log1"), storedDirective(R"(C:\logs)", "d1", 1));
  // rfind with position 0 can match at the start alone, so this is a prefix test. The rest of the
  // value, its uuid included, is left unchecked.
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "Filter", "Filter1").rfind("criticality=1,6,6,6,3,3,0,0,0,0match=\"*\"", 0), 0u);
}

// Directives from the policy and the local source are merged into one list, but a save writes back
// just the local ones. Here the policy holds Log2 between the local Log1 and Log3.
TEST(ConfigurationTest, LocalEntriesGoOnlyToKeysTheLocalSourceOwns) {
  Agent a(makeTree({{"Log", "Log1", storedDirective(R"(C:\one)", "d1")}, {"Log", "Log3", storedDirective(R"(C:\three)", "d3")}}));
  a.agent.agp.write(makeTree({{"Log", "Log2", storedDirective(R"(C:\two)", "d2")}, {"Network", "SyslogPriority", "8"}}));
  ASSERT_TRUE(a.agent.load());
  {
    Velun::Configuration::Lock lock(*a.configuration);
    ASSERT_EQ(a.configuration->getDirectives().size(), 3u);
    // Index 1 is the policy's Log2: the merged list follows the key numbers, not one source after
    // the other. An entry from a policy is read-only.
    EXPECT_TRUE(a.configuration->getDirectives()[1]->readOnly);
    EXPECT_TRUE(a.configuration->getLogFromPolicy());
  }
  ASSERT_TRUE(a.agent.settings->save());
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "Log", "Log1"), storedDirective(R"(C:\one)", "d1"));
  // treeValue gives "<missing>" for a key that is not there. A copy of the policy's entry here
  // would turn it into a local one.
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "Log", "Log2"), "<missing>");
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "Log", "Log3"), storedDirective(R"(C:\three)", "d3"));

  // Without its first local entry the other one moves to the first key the local source may
  // write, never onto the policy's key.
  {
    Velun::Configuration::Lock lock(*a.configuration);
    // This leaves d3 as the one local entry. Log1 is now free, so d3 moves from Log3 to Log1.
    a.configuration->removeDirective("d1");
  }
  ASSERT_TRUE(a.agent.settings->save());
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "Log", "Log1"), storedDirective(R"(C:\three)", "d3"));
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "Log", "Log2"), "<missing>");
  // The old key has to go when its entry moves, or d3 would be stored under both Log1 and Log3.
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "Log", "Log3"), "<missing>");
}

// Filters are not merged as directives are: one filter from a policy replaces the whole local list
// in memory, while the local filters stay in their keys. The keys have different numbers here, so
// the result does not come from one key hiding the other.
TEST(ConfigurationTest, FiltersFromAPolicyLeaveTheLocalOnesAlone) {
  Agent a(makeTree({{"Filter", "Filter2", storedFilter("local", "f2")}}));
  a.agent.agp.write(makeTree({{"Filter", "Filter1", storedFilter("policy", "f1")}, {"Network", "SyslogPriority", "8"}}));
  ASSERT_TRUE(a.agent.load());
  {
    Velun::Configuration::Lock lock(*a.configuration);
    EXPECT_TRUE(a.configuration->getFilterFromPolicy());
    ASSERT_EQ(a.configuration->getFilters().size(), 1u);
    EXPECT_EQ(a.configuration->getFilters()[0]->uuid, "f1");
  }
  ASSERT_TRUE(a.agent.settings->save());
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "Filter", "Filter1"), "<missing>");
  // The local filter is not in the loaded list, so a save that wrote out just that list would lose
  // it. It has to survive for the time when the policy no longer sets filters.
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "Filter", "Filter2"), storedFilter("local", "f2"));
}

// A local value that fails to parse is missing from the lists but still occupies its key. The save
// has to number the other entries around it, without overwriting it or moving it.
TEST(ConfigurationTest, LocalValuesThatDoNotParseAreWrittenBackUnchanged) {
  const std::string badDirective = "logtype=0 something the agent cannot read";
  // "([" opens a group and a set and closes neither, so it cannot compile as a regular expression.
  // The other fields are well formed.
  const std::string badFilter = storedFilter("([", "f2");
  Agent a(makeTree({{"Log", "Log1", badDirective},
                    {"Log", "Log2", storedDirective(R"(C:\two)", "d2")},
                    {"Filter", "Filter1", storedFilter("a.*", "f1")},
                    {"Filter", "Filter2", badFilter},
                    {"Filter", "Filter3", storedFilter("c.*", "f3")}}));
  ASSERT_TRUE(a.agent.load());
  {
    Velun::Configuration::Lock lock(*a.configuration);
    ASSERT_EQ(a.configuration->getDirectives().size(), 1u);
    ASSERT_EQ(a.configuration->getFilters().size(), 2u);
    // A new filter goes after the kept one's neighbours.
    auto added = std::make_shared<Filter>();
    // The uuid is what the test looks for in the saved value, as the new filter's other fields
    // keep their defaults.
    added->uuid = "f4";
    a.configuration->addFilter(added);
  }
  ASSERT_TRUE(a.agent.settings->save());
  const pt::ptree& stored = a.agent.lr.tree();
  EXPECT_EQ(treeValue(stored, "Log", "Log1"), badDirective);
  EXPECT_EQ(treeValue(stored, "Log", "Log2"), storedDirective(R"(C:\two)", "d2"));
  EXPECT_EQ(treeValue(stored, "Filter", "Filter1"), storedFilter("a.*", "f1"));
  EXPECT_EQ(treeValue(stored, "Filter", "Filter2"), badFilter);
  EXPECT_EQ(treeValue(stored, "Filter", "Filter3"), storedFilter("c.*", "f3"));
  // The unreadable value holds Filter2, so f1 stays at 1, f3 stays at 3 and the new f4 gets 4.
  // Numbering the three loaded filters without a gap would have put f3 over the unreadable one.
  EXPECT_NE(treeValue(stored, "Filter", "Filter4").find("uuid=f4"), std::string::npos);
}

// A directive the load leaves out is known by its uuid, so that its followed files wait for the
// mend: a value the module cannot read, and a value the store leaves out altogether (a key of the
// section outside the numbered family, as a mistyped name makes it).
TEST(ConfigurationTest, DirectivesLeftOutAreKnownByTheirUuids) {
  std::string mistyped = storedDirective(R"(C:\one)", "d1");
  // The 12 is the length of watchval="1" with its quotes. The replacement makes the number
  // unreadable and leaves the uuid at the end intact, which is how the directive can still be
  // recognised.
  mistyped.replace(mistyped.find("watchval=\"1\""), 12, "watchval=\"1x\"");
  Agent a(makeTree({{"Log", "Log1", mistyped},
                    {"Log", "Log2", storedDirective(R"(C:\two)", "d2")},
                    {"Log", "LogA", storedDirective(R"(C:\three)", "d3")}}));
  ASSERT_TRUE(a.agent.load());
  Velun::Configuration::Lock lock(*a.configuration);
  ASSERT_EQ(a.configuration->getDirectives().size(), 1u);
  EXPECT_TRUE(a.configuration->isLeftOut("d1"));
  // d2 was loaded, so it is not left out. Nor is d4 below, which no value mentions: the answer is
  // true for a uuid that was seen but not loaded.
  EXPECT_FALSE(a.configuration->isLeftOut("d2"));
  EXPECT_TRUE(a.configuration->isLeftOut("d3"));
  EXPECT_FALSE(a.configuration->isLeftOut("d4"));
}

TEST(ConfigurationTest, ListOperations) {
  Configuration c;
  auto filter = [](const std::string& uuid) {
    auto f = std::make_shared<Filter>();
    f->uuid = uuid;
    return f;
  };
  // Joins the uuids in list order, so one string comparison checks both the order and the number
  // of filters.
  auto order = [&c] {
    std::string out;
    for (const auto& f : c.getFilters()) out += f->uuid;
    return out;
  };
  for (const char* uuid : {"a", "b", "c"}) c.addFilter(filter(uuid));
  // Moving the first filter up or the last one down has no effect: the order stays abc.
  c.moveFilterUp("a");
  c.moveFilterDown("c");
  EXPECT_EQ(order(), "abc");
  c.moveFilterUp("c");
  EXPECT_EQ(order(), "acb");
  c.moveFilterDown("a");
  EXPECT_EQ(order(), "cab");
  auto replacement = filter("a");
  replacement->matchText = "new";
  // Adding a filter whose uuid is already in the list replaces that entry in place. The order
  // stays cab, with the new text at index 1, instead of a second a at the end.
  c.addFilter(replacement);
  EXPECT_EQ(order(), "cab");
  EXPECT_EQ(c.getFilters()[1]->matchText, "new");
  // Set to active first, so that the copy's new state below is shown to come from copyFilter() and
  // not from the original. The uuid is kept, and an unknown uuid gives a null copy.
  c.getFilters()[1]->state = Velun::AgentEntity::STATE_ACTIVE;
  const auto copy = c.copyFilter("a");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->uuid, "a");
  EXPECT_EQ(copy->state, Velun::AgentEntity::STATE_NEW);
  EXPECT_FALSE(c.copyFilter("zz"));
  c.removeFilter("a");
  EXPECT_EQ(order(), "cb");
}

class LayerTest : public ::testing::Test {
 protected:
  // Takes one layer through validate() and then upgrade(), on the same object and in that order.
  // Schema 4000 stands for the older layout and 5000 for the current one; mode 1 is the local
  // source and 0 a policy. The layer is local to the call, so the tree is returned by value and
  // the accepted keys are copied out.
  pt::ptree convert(std::uint32_t schema, const pt::ptree& tree, std::uint8_t mode = 1) {
    Velun::PTreeSource source(tree, "LR", mode);
    Velun::SettingsLayer layer(defaults, tree, &source);
    configuration.validate(schema, layer);
    configuration.upgrade(schema, layer);
    // Read after upgrade(), so it has the names that converted entries end up with, and replaced
    // on each call: a test that converts twice sees the second result.
    accepted = layer.acceptedKeys();
    return layer.tree();
  }
  pt::ptree defaults;
  Configuration configuration{1};
  std::set<std::string> accepted;
};

// Runs validate() alone, with no upgrade(), to see which keys a layer accepts. The schema decides
// which filter form is valid, and the mode decides what happens to a failing value: refused from a
// policy, accepted from the local source though logged in both cases.
TEST_F(LayerTest, ValuesTakenByLayout) {
  struct Case {
    const char* name;
    std::uint32_t schema;
    std::uint8_t mode;  // 0: a policy source, 1: the local source
    std::string section;
    std::string key;
    std::string value;
    bool taken;
    std::string logged;  // empty: nothing
  };
  const std::string badFilter = "criticality=1,6,6,6,3,3match=*";
  const std::string badLog = "logtype=garbled";
  const std::vector<Case> cases = {
      {"current filter", 5000, 0, "Filter", "Filter1", storedFilter("a", "f1"), true, ""},
      {"current filter under the older prefix", 5000, 0, "Filter", "Objective1", storedFilter("a", "f1"), true, ""},
      {"policy filter that fails", 5000, 0, "Filter", "Filter1", badFilter, false,
       "Ignoring Invalid Filter line:" + badFilter + ":"},
      {"local filter that fails is kept as it stands", 5000, 1, "Filter", "Filter1", badFilter, true,
       "Ignoring Invalid Filter line:" + badFilter + ":"},
      {"policy directive that fails", 5000, 0, "Log", "Log1", badLog, false, "Ignoring Log line:" + badLog},
      {"older filter in an older layer", 4000, 1, "Filter", "Objective1", "*error*\t1", true, ""},
      {"current filter in an older layer", 4000, 0, "Filter", "Filter1", storedFilter("a", "f1"), false,
       "Ignoring Invalid Filter line:"},
      {"any directive in an older layer", 4000, 0, "Log", "Log1", badLog, true, ""},
      {"no layout: nothing looked at", 0, 0, "Filter", "Filter1", storedFilter("a", "f1"), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that the line count below covers this case alone.
    Velun::test::LogCapture log;
    const pt::ptree tree = makeTree({{c.section, c.key, c.value}});
    Velun::PTreeSource source(tree, "LR", c.mode);
    Velun::SettingsLayer layer(defaults, tree, &source);
    configuration.validate(c.schema, layer);
    EXPECT_EQ(layer.acceptedKeys().count(c.section + "." + c.key), c.taken ? 1u : 0u);
    const auto lines = log.matching("Ignoring ");
    if (c.logged.empty()) {
      // The streamed text is evaluated when the expectation fails, and then lines is not empty, so
      // front() is valid there.
      EXPECT_TRUE(lines.empty()) << lines.front().message;
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message.rfind(c.logged, 0), 0u) << lines[0].message;
      EXPECT_EQ(lines[0].channel, "Settings");
      EXPECT_EQ(lines[0].severity, Velun::Severity::trace);
    }
  }
}

// Older entries are split at "|" and rewritten as named fields. LogMulti1 belongs to Log1 by its
// number: its 3 becomes lineval="3", and the key itself disappears. In a filter the number after
// the tab selects the comparison: 1 gives match!= and 0 gives match=, with the outer asterisks
// removed.
TEST_F(LayerTest, OlderLayoutConvertsDirectivesAndFilters) {
  Velun::test::LogCapture log;
  const pt::ptree tree = convert(4000, makeTree({{"Log", "Log1", R"(IISWebLog|C:\logs|*.log|1|2)"},
                                                 {"Log", "LogMulti1", "3"},
                                                 {"Log", "Log2", R"(C:\nowhere\app.log)"},
                                                 {"Log", "Log3", R"(MyApp|C:\app|*.txt)"},
                                                 {"Filter", "Objective1", "*error*\t1"},
                                                 {"Filter", "Objective2", "*login*\t0"}}));
  const std::string log1 = treeValue(tree, "Log", "Log1");
  EXPECT_EQ(log1.rfind(R"(logtype=5logval=""linetype=1lineval="3"watchtype=0watchval="1"dirfilter="C:\logs")"
                       R"(filefilter="*.log"features=1state=1uuid=)",
                       0),
            0u)
      << log1;
  // A path that names no file is dropped; the entries after it keep contiguous numbers.
  EXPECT_TRUE(log.contains(R"(Ignoring Log line:C:\nowhere\app.log)"));
  // This was Log3; it moves up because Log2 was dropped. MyApp is not a known type name, so it
  // becomes logtype 12 with the name kept in logval.
  EXPECT_NE(treeValue(tree, "Log", "Log2").find(R"(logtype=12logval="MyApp")"), std::string::npos);
  EXPECT_NE(treeValue(tree, "Log", "Log2").find("watchtype=1"), std::string::npos);
  EXPECT_EQ(treeValue(tree, "Log", "Log3"), "<missing>");
  EXPECT_EQ(treeValue(tree, "Log", "LogMulti1"), "<missing>");
  EXPECT_EQ(treeValue(tree, "Filter", "Filter1").rfind("criticality=1,6,6,6,3,3,0,0,0,0match!=\"error\"regex=0state=1", 0), 0u);
  EXPECT_EQ(treeValue(tree, "Filter", "Filter2").rfind("criticality=1,6,6,6,3,3,0,0,0,0match=\"login\"regex=0state=1", 0), 0u);
  EXPECT_EQ(treeValue(tree, "Filter", "Objective1"), "<missing>");
  // The new names have to be accepted too, not just the older ones that validate() saw.
  EXPECT_TRUE(accepted.count("Filter.Filter1") && accepted.count("Log.Log1") && accepted.count("Log.Log2"));
}

// The first entry fails to parse but is not in the older form either. Taking it for an older entry
// would start a conversion that could rewrite the valid Log2 after it.
TEST_F(LayerTest, ACurrentLayerWithABadFirstEntryIsNotConverted) {
  const std::string good = storedDirective(R"(C:\two)", "d2");
  const pt::ptree tree = convert(5000, makeTree({{"Log", "Log1", "logtype=garbled"}, {"Log", "Log2", good}}));
  EXPECT_EQ(treeValue(tree, "Log", "Log1"), "logtype=garbled");
  EXPECT_EQ(treeValue(tree, "Log", "Log2"), good);
  // Taken all the same from the local source, so the configuration keeps it as it stands.
  EXPECT_EQ(accepted.count("Log.Log1"), 1u);
  // A policy layer's failing value is not taken.
  convert(5000, makeTree({{"Log", "Log1", "logtype=garbled"}, {"Log", "Log2", good}}), 0);
  EXPECT_EQ(accepted.count("Log.Log1"), 0u);
  EXPECT_EQ(accepted.count("Log.Log2"), 1u);
}

// A first value with nothing in it is no older one-path directive: it and the entries after it
// stay as they are. An older value of a current layer that converts to nothing keeps its key (the
// module's load leaves it out naming it), and its line waits for that load.
TEST_F(LayerTest, AFirstValueWithNothingInItOrNothingToConvertStaysAsItIs) {
  const std::string good = storedDirective(R"(C:\two)", "d2");
  // The last value is the one the older layer drops in the conversion test above. In a layer of
  // schema 5000 it keeps its key, so Log2 is not renumbered.
  for (const std::string first : {"", " ", "\t", "disabled", R"(C:\nowhere\app.log)"}) {
    SCOPED_TRACE("\"" + first + "\"");
    Velun::test::LogCapture log;
    const pt::ptree tree = convert(5000, makeTree({{"Log", "Log1", first}, {"Log", "Log2", good}}));
    EXPECT_EQ(treeValue(tree, "Log", "Log1"), first);
    EXPECT_EQ(treeValue(tree, "Log", "Log2"), good);
    EXPECT_EQ(accepted.count("Log.Log1"), 1u);
    // No line is required here; any that appears has to be below info.
    for (const auto& line : log.matching("Ignoring Log line:")) {
      EXPECT_LT(line.severity, Velun::Severity::info) << line.message;
    }
  }
}

// The form of the value counts here, not just the schema: the layer is a current one, but its Log1
// is in the older form and gets converted.
TEST_F(LayerTest, ImportedOlderEntriesInACurrentLayerAreConverted) {
  const pt::ptree tree =
      convert(5000, makeTree({{"Log", "Log1", R"(GenericLog|C:\x|*.log)"}, {"Filter", "Filter1", storedFilter("a", "f1")},
                              {"Filter", "Objective1", storedFilter("b", "f2")}}));
  EXPECT_EQ(treeValue(tree, "Log", "Log1").rfind(R"(logtype=0logval=""linetype=0lineval="1"watchtype=1)", 0), 0u);
  // Renamed filters go after the layer's own.
  EXPECT_EQ(treeValue(tree, "Filter", "Filter1"), storedFilter("a", "f1"));
  // Objective1 already holds a value in the current form, so just its key changes. Filter1 is
  // taken, so it gets the next number, 2, with its text unchanged.
  EXPECT_EQ(treeValue(tree, "Filter", "Filter2"), storedFilter("b", "f2"));
}

TEST(LumbraInstallationTest, TheOlderAgentItselfNeverImports) {
  Velun::test::resetSimHost();
  win::sim::setHostControl(true);
  win::UniqueHkey key;
  ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Kovarent\\Lumbra", 0, nullptr, 0,
                                 win::KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
            0);
  win::sim::setHostControl(false);
  // The registry key exists for this check and the next, so the differing answers come from the
  // program path alone. The second path has its file name in capitals and is still recognised.
  EXPECT_TRUE(LumbraInstallation(R"(C:\Program Files\Velun\velun.exe)").isInstalled());
  EXPECT_FALSE(LumbraInstallation(R"(C:\Program Files\Lumbra\LUMBRA.EXE)").isInstalled());
  // The reset removes the key, and the path that gave true above now gives false: the key is
  // required as well as the path.
  Velun::test::resetSimHost();
  EXPECT_FALSE(LumbraInstallation(R"(C:\Program Files\Velun\velun.exe)").isInstalled());
}

}  // namespace
}  // namespace LogAudit
