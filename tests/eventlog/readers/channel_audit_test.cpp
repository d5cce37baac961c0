// The event-channel reader's audit policy on the simulated host, observed through velun-host (a
// process of its own): which object-access subcategories an objective's event IDs mark, the
// auditpol.exe runs that set them when the reader opens, and the advanced-audit option.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "../../settings/agent/agent_settings_test_support.h"
#include "../../settings/store/settings_test_support.h"
#include "../../support/child_process.h"
#include "../../support/log_capture.h"
#include "../../support/sim_host.h"
#include "constants/eventlog_names.h"
#include "constants/settings_names.h"
#include "eventlog/objectives/event_classification.h"
#include "eventlog/readers/channel_reader.h"
#include "base/timing.h"
#include "win/error.h"
#include "win/registry.h"

namespace Velun {
namespace {

std::string auditHostTool(std::vector<std::string> args) {
  args.insert(args.begin(), VELUN_HOST_PROGRAM);
  const test::ProcessResult result = test::runProcess(args);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return result.out;
}

// The setting velun-host shows for one object-access subcategory.
std::string shownSetting(const std::string& shown, const std::string& subcategory) {
  const std::string prefix = "\nObject Access\t" + subcategory + "\t";
  const std::size_t at = ("\n" + shown).find(prefix);
  if (at == std::string::npos) return "(missing)";
  const std::size_t start = at + prefix.size() - 1;
  return shown.substr(start, shown.find('\n', start) - start);
}

std::string auditObjective(const std::string& ids, const std::string& types) {
  return "0,4,4,4,0,1,0,0,0,0\t" + types + "\t32\t" + ids + "\t**\t0\t*\t0\t0\t*\t0\t0";
}

const std::vector<std::string> kAuditBeforeOther = {"File System", "Registry", "Kernel Object", "SAM",
                                                    "Certification Services", "Application Generated",
                                                    "Handle Manipulation", "File Share"};
const std::vector<std::string> kAuditFiltering = {"Filtering Platform Packet Drop", "Filtering Platform Connection"};
const std::vector<std::string> kAuditAfterOther = {"Detailed File Share", "Removable Storage",
                                                   "Central Policy Staging"};

class ChannelAuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetSimHost();
    timing::setScale(0.001);
    ::setenv("VELUN_HOST_TOOL", VELUN_HOST_PROGRAM, 1);
  }
  void TearDown() override {
    if (reader_) reader_->Close();
    reader_.reset();
    timing::setScale(1.0);
  }

  // Opens a reader as the service does, with the settings given; `meanwhile` runs between the
  // load and the open, as an operator's edit of the local key may.
  std::int32_t open(std::initializer_list<std::tuple<std::string, std::string, std::string>> values,
                    const std::function<void()>& meanwhile = {}) {
    agent_ = std::make_unique<test::WindowsAgent>(test::makeTree(values));
    EXPECT_TRUE(agent_->load());
    if (meanwhile) meanwhile();
    reader_ = std::make_unique<Core08>(agent_->settings.get(), false, [](const std::shared_ptr<Event>&, Offering&) {
      return boost::logic::tribool(true);
    });
    Core::SubscriptionErrors errors;
    return reader_->Open(errors);
  }

  std::map<std::string, std::uint32_t> marked() {
    std::map<std::string, std::uint32_t> flags;
    for (const auto& entry : reader_->subcategories()) {
      if (entry.flags != 0) flags[entry.name] = entry.flags;
    }
    return flags;
  }

  std::unique_ptr<test::WindowsAgent> agent_;
  std::unique_ptr<Core08> reader_;
};

TEST_F(ChannelAuditTest, EventIdsMarkTheirObjectAccessSubcategories) {
  reader_ = std::make_unique<Core08>(nullptr, false, [](const std::shared_ptr<Event>&, Offering&) { return boost::logic::tribool(true); });
  const auto expect = [](std::initializer_list<std::vector<std::string>> groups, std::uint32_t bits) {
    std::map<std::string, std::uint32_t> flags;
    for (const auto& group : groups) {
      for (const std::string& name : group) flags[name] = bits;
    }
    return flags;
  };
  const std::vector<std::string> other = {"Other Object Access Events"};
  const struct {
    std::int32_t eventId;
    std::int32_t bits;
    std::map<std::string, std::uint32_t> flags;
  } cases[] = {
      // Object access: every entry but the filtering ones and the one of other events.
      {4663, 0x10, expect({kAuditBeforeOther, kAuditAfterOther}, 0x10)},
      {4671, 0x08, expect({other}, 0x08)},
      {5152, 0x18, expect({kAuditFiltering}, 0x18)},
      // An ID in every group: the walk ends at the entry of other events.
      {ANY_EVENT_ID, 0x18, expect({kAuditBeforeOther, kAuditFiltering, other}, 0x18)},
      {4624, 0x18, {}},
  };
  for (const auto& c : cases) {
    reader_->ResetAuditCategories();
    EXPECT_TRUE(reader_->SetAuditCategoriesForEvent(c.eventId, c.bits));
    EXPECT_EQ(marked(), c.flags) << c.eventId;
    // Object access is the subcategories' business, not the classic category's.
    EXPECT_EQ(reader_->AuditCategoryFlags(AUDIT_OBJECT_ACCESS), 0u) << c.eventId;
  }
  EXPECT_EQ(reader_->AuditCategoryFlags(AUDIT_LOGON), 0x18u);
  // Marks add up until the next reset.
  reader_->SetAuditCategoriesForEvent(4663, 0x08);
  EXPECT_EQ(marked().at("File System"), 0x08u);
  reader_->SetAuditCategoriesForEvent(4656, 0x10);
  EXPECT_EQ(marked().at("File System"), 0x18u);
}

TEST_F(ChannelAuditTest, OpeningSetsTheSubcategoriesTheObjectivesNeed) {
  auditHostTool({"audit", "set", "File System", "failure"});          // wanted: success only
  auditHostTool({"audit", "set", "SAM", "success"});                   // already as wanted
  auditHostTool({"audit", "set", "Filtering Platform Connection", "both"});  // no longer needed
  test::LogCapture log;
  ASSERT_EQ(open({{"Config", "Audit", "1"},
                  {"Config", "AdvancedAudit", "0"},
                  {"Objective", "Objective1", auditObjective("4663", "16")},
                  {"Objective", "Objective2", auditObjective("4671", "4")}}),
            0);
  const std::string shown = auditHostTool({"audit", "show"});
  for (const std::string& name : kAuditBeforeOther) EXPECT_EQ(shownSetting(shown, name), "Success") << name;
  for (const std::string& name : kAuditAfterOther) EXPECT_EQ(shownSetting(shown, name), "Success") << name;
  // An objective naming neither outcome asks for both.
  EXPECT_EQ(shownSetting(shown, "Other Object Access Events"), "Success and Failure");
  EXPECT_EQ(shownSetting(shown, "Filtering Platform Connection"), "No Auditing");

  EXPECT_TRUE(log.contains(
      "Calling auditpol: [/set,/subcategory:\"File System\",/success:enable,/failure:disable]"));
  EXPECT_TRUE(log.contains(
      "Calling auditpol: [/set,/subcategory:\"Filtering Platform Connection\",/success:disable,/failure:disable]"));
  EXPECT_TRUE(log.contains(
      "Calling auditpol: [/set,/subcategory:\"Other Object Access Events\",/success:enable,/failure:enable]"));
  EXPECT_FALSE(log.contains("/subcategory:\"SAM\""));
  EXPECT_FALSE(log.contains("/subcategory:\"Filtering Platform Packet Drop\""));
  EXPECT_FALSE(log.contains("Audit Policy Configuration Failed"));

  // Opened again with the same objectives, nothing differs and no program runs.
  reader_->Close();
  log.clear();
  Core::SubscriptionErrors errors;
  ASSERT_EQ(reader_->Open(errors), 0);
  EXPECT_FALSE(log.contains("Calling auditpol"));
  EXPECT_EQ(auditHostTool({"audit", "show"}), shown);
}

TEST_F(ChannelAuditTest, AFailedRunIsLoggedAndTheOthersStillRun) {
  // The host's auditpol.exe replaced by a program that fails every time.
  auditHostTool({"audit", "set", "File System", "failure"});
  auditHostTool({"audit", "set", "Registry", "failure"});
  ::setenv("VELUN_HOST_TOOL", "/bin/false", 1);
  test::LogCapture log;
  ASSERT_EQ(open({{"Config", "Audit", "1"},
                  {"Config", "AdvancedAudit", "0"},
                  {"Objective", "Objective1", auditObjective("4663", "16")}}),
            0);
  EXPECT_EQ(log.matching("Audit Policy Configuration Failed: auditpol.exe exited with 1").size(),
            log.matching("Calling auditpol").size());
  EXPECT_GE(log.matching("Calling auditpol").size(), 2u);
}

TEST_F(ChannelAuditTest, TheAdvancedAuditOptionFollowsTheSetting) {
  const char* const lsa = "SYSTEM\\CurrentControlSet\\Control\\Lsa";
  const auto option = [&]() -> std::optional<win::DWORD> {
    win::UniqueHkey key;
    if (win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, lsa, 0, win::KEY_READ, key.put()) != win::ERROR_SUCCESS) {
      key.release();
      return std::nullopt;
    }
    win::DWORD value = 0;
    win::DWORD type = 0;
    win::DWORD size = sizeof value;
    if (win::RegQueryValueExA(key.get(), "scenoapplylegacyauditpolicy", nullptr, &type,
                              reinterpret_cast<win::LPBYTE>(&value), &size) != win::ERROR_SUCCESS ||
        type != win::REG_DWORD)
      return std::nullopt;
    return value;
  };
  const struct {
    const char* audit;
    const char* advanced;
    std::optional<win::DWORD> written;
  } cases[] = {{"1", "1", 1}, {"1", "0", 0}, {"0", "1", std::nullopt}};
  for (const auto& c : cases) {
    test::resetSimHost();
    ASSERT_EQ(open({{"Config", "Audit", c.audit}, {"Config", "AdvancedAudit", c.advanced}}), 0);
    EXPECT_EQ(option(), c.written) << c.audit << c.advanced;
    EXPECT_EQ(agent_->settings->getDWORD(SECTION_STATE, KEY_AUDIT_OPT_CHANGED_BY_AGENT), c.written ? 1u : 0u);
    reader_->Close();
  }

  // The reader saves that one value alone: an operator's edit made since the load stays.
  test::resetSimHost();
  ASSERT_EQ(open({{"Config", "Audit", "1"}, {"Config", "AdvancedAudit", "1"}, {"Network", "CheckTime", "600"}},
                 [this] {
                   auto edited = agent_->lr.tree();
                   edited.put("Network.CheckTime", "1200");
                   agent_->lr.write(edited);
                 }),
            0);
  EXPECT_EQ(test::treeValue(agent_->lr.tree(), SECTION_STATE, KEY_AUDIT_OPT_CHANGED_BY_AGENT), "1");
  EXPECT_EQ(test::treeValue(agent_->lr.tree(), "Network", "CheckTime"), "1200");
  reader_->Close();

  // Without the LSA key the error names nothing and the state says nothing changed.
  test::resetSimHost();
  ASSERT_EQ(win::RegDeleteTreeA(win::HKEY_LOCAL_MACHINE, lsa), win::ERROR_SUCCESS);
  test::LogCapture log;
  ASSERT_EQ(open({{"Config", "Audit", "1"}, {"Config", "AdvancedAudit", "1"}}), 0);
  EXPECT_TRUE(log.contains("The registry key for enabling advanced auditing does not exits: "));
  EXPECT_EQ(agent_->settings->getDWORD(SECTION_STATE, KEY_AUDIT_OPT_CHANGED_BY_AGENT), 0u);
}

}  // namespace
}  // namespace Velun
