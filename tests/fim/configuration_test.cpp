// The module configurations inside the Windows settings: reading the directives of each source,
// refusing duplicate uuids and unreadable schedules (saying why), writing local directives back
// only into keys the local source owns, moving an index-0 key, and the look-up and change by uuid.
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

TEST(FimConfigurationTest, ReadsInIndexOrderUpToTheFirstGap) {
  Agent a(makeTree({{"FIM", "FIM1", local(1)}, {"FIM", "FIM2", local(2)}, {"FIM", "FIM4", local(4)}}));
  ASSERT_TRUE(a.agent.load());
  EXPECT_EQ(a.uuids(), (std::vector<std::string>{guid(1), guid(2)}));
  ASSERT_TRUE(a.agent.settings->save());
  // FIM4 lies behind the gap: neither read nor removed.
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "FIM", "FIM4"), local(4));
  Velun::Configuration::Lock lock(*a.files);
  EXPECT_FALSE(a.files->hasPolicyDirectives());
  EXPECT_EQ(a.files->getDirectives()[0]->source, "LR");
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

TEST(FimConfigurationTest, AnIndexZeroKeyIsMovedNotCopied) {
  Agent a(makeTree({{"FIM", "FIM0", local(0)}, {"FIM", "FIM1", local(1)}}));
  ASSERT_TRUE(a.agent.load());
  EXPECT_EQ(a.uuids(), (std::vector<std::string>{guid(0), guid(1)}));
  ASSERT_TRUE(a.agent.settings->save());
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "FIM", "FIM0"), "<missing>");
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "FIM", "FIM1"), local(0));
  EXPECT_EQ(treeValue(a.agent.lr.tree(), "FIM", "FIM2"), local(1));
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

}  // namespace
}  // namespace FIM
