// The module configurations inside the Windows settings: reading the directives of each source,
// refusing duplicate uuids and unreadable schedules (saying why), writing each local directive
// back under its own key (a removal closes the gap), and the look-up and change by uuid.
#include <gtest/gtest.h>

#include "../settings/agent/agent_settings_test_support.h"
#include "../support/log_capture.h"
#include "fim/configuration.h"
#include "fim/file_scan_directive.h"
#include "fim_test_support.h"

namespace FIM {
namespace {

namespace pt = boost::property_tree;
using test::fileDirective;
using test::guid;
using Velun::test::makeTree;
using Velun::test::treeValue;

struct Agent {
  explicit Agent(const pt::ptree& local) : agent(local) {
    agent.settings->addModuleConfiguration("FIM", files);
    agent.settings->addModuleConfiguration("RIM", registry);
  }
  std::vector<std::string> uuids() {
    Velun::Configuration::Lock lock(*files);
    std::vector<std::string> out;
    for (const auto& directive : files->getDirectives()) out.push_back(directive->uuid);
    return out;
  }
  std::shared_ptr<FileConfiguration> files = std::make_shared<FileConfiguration>("C:\\store\\fim");
  std::shared_ptr<RegistryConfiguration> registry = std::make_shared<RegistryConfiguration>("C:\\store\\rim");
  Velun::test::WindowsAgent agent;
};

// A local directive as a save writes it back (the case-insensitive bit added).
std::string local(int n, int state = 1) {
  return fileDirective("C:\\local" + std::to_string(n), "*", guid(n), "@hourly", 80, "", state);
}

// Every index present is read, a gap ends nothing, and a save leaves every key where it is.
TEST(FimConfigurationTest, EveryIndexPresentIsReadAndKeptWhereItIs) {
  const auto tree = makeTree({{"FIM", "FIM1", local(1)}, {"FIM", "FIM2", local(2)}, {"FIM", "FIM4", local(4)}});
  Agent a(tree);
  ASSERT_TRUE(a.agent.load());
  EXPECT_EQ(a.uuids(), (std::vector<std::string>{guid(1), guid(2), guid(4)}));
  ASSERT_TRUE(a.agent.settings->save());
  for (const char* key : {"FIM1", "FIM2", "FIM3", "FIM4"}) {
    EXPECT_EQ(treeValue(a.agent.lr.tree(), "FIM", key), treeValue(tree, "FIM", key)) << key;
  }
  Velun::Configuration::Lock lock(*a.files);
  EXPECT_FALSE(a.files->hasPolicyDirectives());
  EXPECT_EQ(a.files->getDirectives()[0]->source, "LR");
}

// Entries the agent cannot use (a schedule it cannot read, a text the settings check refuses) are
// left out of the list and keep their keys; the directives
// after them keep theirs, through saves, loads and an addition.
TEST(FimConfigurationTest, EntriesLeftOutKeepTheirIndexesAndSoDoTheOnesAfterThem) {
  const std::string unreadable = fileDirective("C:\\bad", "*", guid(1), "CRON(99 * * * *)");
  const std::string malformed = "type=0,alg=1,criticality=nonsense";
  const auto tree = makeTree({{"FIM", "FIM1", unreadable},
                              {"FIM", "FIM2", local(2)},
                              {"FIM", "FIM3", malformed},
                              {"FIM", "FIM4", local(4)},
                              {"RIM", "RIM1", test::registryDirective("SOFTWARE\\*", "*", guid(11), "CRON(1-70 * * * *)")},
                              {"RIM", "RIM2", test::registryDirective("SOFTWARE\\A", "*", guid(12))}});
  Agent a(tree);
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(a.agent.load());
    EXPECT_EQ(a.uuids(), (std::vector<std::string>{guid(2), guid(4)}));
    ASSERT_TRUE(a.agent.settings->save());
    for (const auto& [section, key] : std::vector<std::pair<std::string, std::string>>{
             {"FIM", "FIM1"}, {"FIM", "FIM2"}, {"FIM", "FIM3"}, {"FIM", "FIM4"}, {"FIM", "FIM5"}, {"RIM", "RIM1"}, {"RIM", "RIM2"}}) {
      EXPECT_EQ(treeValue(a.agent.lr.tree(), section, key), treeValue(tree, section, key)) << key << " run " << run;
    }
  }
  {
    Velun::Configuration::Lock lock(*a.registry);
    ASSERT_EQ(a.registry->getDirectives().size(), 1u);
    EXPECT_EQ(a.registry->getDirectives()[0]->uuid, guid(12));
  }
  // A new directive goes after every index in use, left-out ones included.
  {
    Velun::Configuration::Lock files(*a.files);
    auto fresh = std::make_shared<FileScanDirective>();
    fresh->uuid = guid(5);
    fresh->setFilters(0, "C:\\fresh", "*", "");
    a.files->setDirective(fresh);
  }
  ASSERT_TRUE(a.agent.settings->save());
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "FIM", "FIM3"), malformed);
  EXPECT_NE(treeValue(a.agent.lr.tree(), "FIM", "FIM5").find(guid(5)), std::string::npos);
}

// What the periodic comparison loads, the start has said: its load says it at DEBUG.
TEST(FimConfigurationTest, AQuietLoadSaysWhatItLeavesOutAtDebug) {
  Velun::test::LogCapture log;
  Agent a(makeTree({{"FIM", "FIM1", fileDirective("C:\\bad", "*", guid(1), "CRON(99 * * * *)")},
                    {"RIM", "RIM1", fileDirective("C:\\x", "*", guid(9))}}));
  a.agent.settings->setQuietLoads(true);
  ASSERT_TRUE(a.agent.load());
  const auto lines = log.matching(" - directive skipped (FIM1: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, Velun::Severity::debug);
  for (const auto& line : log.matching("irective")) EXPECT_LT(line.severity, Velun::Severity::warning) << line.message;
}

// A removal writes the local entries back from 1 without a gap, in their order: the entries
// left out move with them (as their keys hold them), a policy's key stays where it is.
TEST(FimConfigurationTest, ARemovalWritesTheSectionBackWithoutAGap) {
  const std::string unreadable = fileDirective("C:\\bad", "*", guid(3), "CRON(99 * * * *)");
  const std::string malformed = "type=0,alg=1,criticality=nonsense";
  Agent a(makeTree({{"FIM", "FIM2", local(2)},
                    {"FIM", "FIM3", unreadable},
                    {"FIM", "FIM4", local(4)},
                    {"FIM", "FIM5", malformed},
                    {"FIM", "FIM6", local(6)},
                    {"FIM", "FIM8", local(8)}}));
  a.agent.agp.write(makeTree({{"FIM", "FIM1", local(1)}, {"Network", "SyslogPriority", "5"}}));
  ASSERT_TRUE(a.agent.load());
  EXPECT_EQ(a.uuids(), (std::vector<std::string>{guid(1), guid(2), guid(4), guid(6), guid(8)}));
  {
    Velun::Configuration::Lock lock(*a.files);
    a.files->removeDirective(guid(4));
    auto fresh = std::make_shared<FileScanDirective>();
    fresh->uuid = guid(9);
    fresh->setFilters(0, "C:\\fresh", "*", "");
    a.files->setDirective(fresh);
  }
  for (int save = 0; save < 2; ++save) {
    ASSERT_TRUE(a.agent.settings->save());
    const auto& lr = a.agent.lr.tree();
    EXPECT_EQ(treeValue(lr, "FIM", "FIM1"), "<missing>") << "the policy's index";
    EXPECT_EQ(treeValue(lr, "FIM", "FIM2"), local(2));
    EXPECT_EQ(treeValue(lr, "FIM", "FIM3"), unreadable);
    EXPECT_EQ(treeValue(lr, "FIM", "FIM4"), malformed);
    EXPECT_EQ(treeValue(lr, "FIM", "FIM5"), local(6));
    EXPECT_EQ(treeValue(lr, "FIM", "FIM6"), local(8));
    EXPECT_NE(treeValue(lr, "FIM", "FIM7").find(guid(9)), std::string::npos);
    EXPECT_EQ(treeValue(lr, "FIM", "FIM8"), "<missing>");
  }
  ASSERT_TRUE(a.agent.load());
  EXPECT_EQ(a.uuids(), (std::vector<std::string>{guid(1), guid(2), guid(6), guid(8), guid(9)}));
}

TEST(FimConfigurationTest, DuplicateUuidsAreRefusedAtLoad) {
  Velun::test::LogCapture log;
  // The same uuid in another letter case would name the same database file.
  const std::string lower = "0000000a-0000-4000-8000-00000000000b";
  const std::string upper = "0000000A-0000-4000-8000-00000000000B";
  Agent a(makeTree({{"FIM", "FIM1", fileDirective("C:\\one", "*", lower)},
                    {"FIM", "FIM2", fileDirective("C:\\two", "*", upper)},
                    {"FIM", "FIM3", local(3)}}));
  ASSERT_TRUE(a.agent.load());
  EXPECT_EQ(a.uuids(), (std::vector<std::string>{lower, guid(3)}));
  EXPECT_TRUE(log.contains("Duplicate scan directive uuid"));
}

// The check of a settings source does not read the schedule; the load refuses the directive and
// its WARNING says which key holds it and what is wrong with the schedule.
TEST(FimConfigurationTest, ADirectiveWithAnUnreadableScheduleIsSkippedWithTheReason) {
  const struct {
    const char* schedule;
    const char* reason;
  } cases[] = {
      {"CRON(61 * * * *)", "Value out of range"},
      {"CRON(5-5 * * * *)", "Invalid Range. Upper limit must be greater than lower."},
      {"CRON(*/0 * * * *)", "Step out of range"},
      {"CRON(0 0 1 * 1)", "Restricting both date and day of week is not supported"},
      {"CRON", "invalid CRON schedule format"},
  };
  const auto bad = [&cases](int n) { return fileDirective("C:\\bad", "*", guid(n), cases[n - 1].schedule); };
  Velun::test::LogCapture log;
  Agent a(makeTree({{"FIM", "FIM1", bad(1)},
                    {"FIM", "FIM2", bad(2)},
                    {"FIM", "FIM3", bad(3)},
                    {"FIM", "FIM4", bad(4)},
                    {"FIM", "FIM5", bad(5)},
                    {"FIM", "FIM6", local(6)},
                    {"RIM", "RIM1", test::registryDirective("SOFTWARE\\*", "*", guid(20), "CRON(1-70 * * * *)")}}));
  ASSERT_TRUE(a.agent.load());
  EXPECT_EQ(a.uuids(), std::vector<std::string>{guid(6)});
  int n = 1;
  for (const auto& c : cases) {
    const std::string key = "FIM" + std::to_string(n++);
    const auto lines = log.matching(" - directive skipped (" + key + ": the schedule " + c.schedule + " is not valid: " +
                                    c.reason + ")");
    ASSERT_FALSE(lines.empty()) << key;
    EXPECT_EQ(lines[0].severity, Velun::Severity::warning);
    EXPECT_EQ(lines[0].message.rfind("Invalid scan directive: type=0,", 0), 0u) << lines[0].message;
  }
  EXPECT_TRUE(log.contains("(RIM1: the schedule CRON(1-70 * * * *) is not valid: Upper restriction out of range)"));
  Velun::Configuration::Lock lock(*a.registry);
  EXPECT_TRUE(a.registry->getDirectives().empty());
}

TEST(FimConfigurationTest, LocalDirectivesGoOnlyToKeysTheLocalSourceOwns) {
  Agent a(makeTree({{"FIM", "FIM2", local(2)}, {"FIM", "FIM3", local(3)}}));
  a.agent.agp.write(makeTree({{"FIM", "FIM1", local(1)}, {"Network", "SyslogPriority", "5"}}));
  ASSERT_TRUE(a.agent.load());
  EXPECT_EQ(a.uuids(), (std::vector<std::string>{guid(1), guid(2), guid(3)}));
  {
    Velun::Configuration::Lock lock(*a.files);
    EXPECT_TRUE(a.files->hasPolicyDirectives());
    EXPECT_TRUE(a.files->getDirectives()[0]->readOnly);
    EXPECT_EQ(a.files->getDirectives()[0]->source, "AGP");
    // Without the policy's directive in the list the local ones still keep off its key.
    a.files->removeDirective(guid(1));
  }
  ASSERT_TRUE(a.agent.settings->save());
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "FIM", "FIM1"), "<missing>");
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "FIM", "FIM2"), local(2));
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "FIM", "FIM3"), local(3));

  ASSERT_TRUE(a.agent.load());
  {
    Velun::Configuration::Lock lock(*a.files);
    a.files->removeDirective(guid(2));
  }
  ASSERT_TRUE(a.agent.settings->save());
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "FIM", "FIM2"), local(3));
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "FIM", "FIM3"), "<missing>");
}

// An entry under index 0 is read first and once, and stays where it is.
TEST(FimConfigurationTest, AnIndexZeroKeyIsReadOnceAndStays) {
  Agent a(makeTree({{"FIM", "FIM0", local(0)}, {"FIM", "FIM1", local(1)}}));
  ASSERT_TRUE(a.agent.load());
  EXPECT_EQ(a.uuids(), (std::vector<std::string>{guid(0), guid(1)}));
  ASSERT_TRUE(a.agent.settings->save());
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "FIM", "FIM0"), local(0));
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "FIM", "FIM1"), local(1));
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "FIM", "FIM2"), "<missing>");
  ASSERT_TRUE(a.agent.load());
  EXPECT_EQ(a.uuids(), (std::vector<std::string>{guid(0), guid(1)}));
}

TEST(FimConfigurationTest, ChangesByUuidAndStateOnSave) {
  Agent a(makeTree({{"FIM", "FIM1", local(1)}, {"FIM", "FIM2", local(2)},
                    {"RIM", "RIM1", fileDirective("C:\\x", "*", guid(9))}}));
  ASSERT_TRUE(a.agent.load());
  {
    Velun::Configuration::Lock lock(*a.files);
    auto copy = std::dynamic_pointer_cast<FileScanDirective>(a.files->findDirective(guid(1)));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->state, 2);
    copy->setFilters(16, "C:\\changed", "*.ini", "");
    a.files->setDirective(copy);
    auto fresh = std::make_shared<FileScanDirective>();
    fresh->uuid = guid(5);
    fresh->setFilters(0, "C:\\fresh", "*", "");
    a.files->setDirective(fresh);
    EXPECT_EQ(a.files->findDirective(guid(7)), nullptr);
  }
  ASSERT_TRUE(a.agent.settings->save());
  const std::string first = treeValue(a.agent.lr.tree(), "FIM", "FIM1");
  EXPECT_NE(first.find("dirfilter=\"C:\\changed\""), std::string::npos) << first;
  EXPECT_NE(first.find(",state=1,"), std::string::npos) << first;
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "FIM", "FIM2"), local(2));
  EXPECT_NE(treeValue(a.agent.lr.tree(), "FIM", "FIM3").find(guid(5)), std::string::npos);
  // A file directive under the registry section was refused while the layer was checked.
  Velun::Configuration::Lock lock(*a.registry);
  EXPECT_TRUE(a.registry->getDirectives().empty());
}

// A text the form check refuses (a type that is neither file nor registry, a text that is no
// directive, a "|" in a folder filter, a file directive under RIM) is left out with one WARNING
// naming its key, its value and what is wrong; an entry left out that names a uuid still owns
// its baseline, whatever kept it out (the form, or a schedule the load cannot read).
TEST(FimConfigurationTest, EntriesTheCheckRefusesAreSaidWithTheirKeyAndKeepTheirBaselines) {
  Velun::test::LogCapture log;
  const std::string noKind = "type=5,alg=1,criticality=1,2,3,4,5,6,0,0,0,0,schedule=@hourly,dirfilter=\"C:\\k\",filefilter=\"*\","
                             "exclusions=\"\",features=16,state=1,uuid=" + guid(1);
  const struct {
    const char* section;
    const char* key;
    std::string text;
    std::string said;
  } cases[] = {
      {"FIM", "FIM1", noKind, "(FIM1: type=5 is neither a file (0) nor a registry (1) directive; FIM holds file directives (type=0))"},
      {"FIM", "FIM2", "not a directive", "(FIM2: the value is not in the form of a scan directive"},
      {"FIM", "FIM3", fileDirective("C:\\a|b", "*", guid(3)), "(FIM3: dirfilter \"C:\\a|b\": "},
      {"FIM", "FIM5", fileDirective("C:\\bad", "*", guid(5), "CRON(99 * * * *)"), "(FIM5: the schedule CRON(99 * * * *) is not valid"},
      {"RIM", "RIM1", fileDirective("C:\\x", "*", guid(11)), "(RIM1: it is a file directive (type=0); RIM holds registry directives (type=1))"},
  };
  auto tree = makeTree({{"FIM", "FIM4", local(4)}});
  for (const auto& c : cases) tree.put(Velun::settingsPath(Velun::makeSettingsPath(c.section, c.key)), c.text);
  Agent a(tree);
  ASSERT_TRUE(a.agent.load());
  EXPECT_EQ(a.uuids(), std::vector<std::string>{guid(4)});
  for (const auto& c : cases) {
    const auto lines = log.matching(c.said);
    ASSERT_EQ(lines.size(), 1u) << c.said;
    EXPECT_EQ(lines[0].severity, Velun::Severity::warning);
    EXPECT_EQ(lines[0].message.rfind("Invalid scan directive: " + c.text + " - directive skipped (", 0), 0u) << lines[0].message;
  }
  {
    Velun::Configuration::Lock lock(*a.files);
    EXPECT_EQ(a.files->getHeldUuids(), (std::set<std::string>{guid(1), guid(3), guid(5)}));
  }
  {
    Velun::Configuration::Lock lock(*a.registry);
    EXPECT_EQ(a.registry->getHeldUuids(), std::set<std::string>{guid(11)});
  }
  // Mended, the entry is listed again and holds nothing more.
  a.agent.lr.write(makeTree({{"FIM", "FIM4", local(4)}, {"FIM", "FIM5", local(5)}}));
  ASSERT_TRUE(a.agent.load());
  EXPECT_EQ(a.uuids(), (std::vector<std::string>{guid(4), guid(5)}));
  Velun::Configuration::Lock lock(*a.files);
  EXPECT_TRUE(a.files->getHeldUuids().empty());
}

// A directive read in another valid form (a schedule without "CRON(", a single criticality, the
// case-insensitive bit left out) keeps its text through loads and saves; the agent writes its
// own form only for a directive put back by the pages.
TEST(FimConfigurationTest, ADirectiveInAnotherValidFormKeepsItsTextUntilItIsSaved) {
  const std::string older = "type=0,alg=1,criticality=3,schedule=* * * * *,dirfilter=\"C:\\older\",filefilter=\"*\","
                            "exclusions=\"\",features=16,state=1,uuid=" + guid(1);
  const auto tree = makeTree({{"FIM", "FIM1", older}, {"FIM", "FIM2", local(2)}});
  Agent a(tree);
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(a.agent.load());
    EXPECT_EQ(a.uuids(), (std::vector<std::string>{guid(1), guid(2)}));
    ASSERT_TRUE(a.agent.settings->save());
    EXPECT_EQ(treeValue(a.agent.lr.tree(), "FIM", "FIM1"), older) << "run " << run;
    EXPECT_EQ(treeValue(a.agent.lr.tree(), "FIM", "FIM2"), local(2));
  }
  {
    Velun::Configuration::Lock lock(*a.files);
    a.files->setDirective(a.files->findDirective(guid(1)));
  }
  ASSERT_TRUE(a.agent.settings->save());
  const std::string saved = treeValue(a.agent.lr.tree(), "FIM", "FIM1");
  EXPECT_NE(saved.find("schedule=CRON(* * * * *)"), std::string::npos) << saved;
  EXPECT_NE(saved.find("criticality=3,"), std::string::npos) << saved;
}

}  // namespace
}  // namespace FIM
