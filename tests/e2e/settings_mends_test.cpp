// Mends an operator writes in the registry while the agent runs and takes nothing: the only
// destination left out by a typo (its port, host or socket type), or none configured yet, with a
// record pending; the settings check takes the mend and the record is delivered. And what a
// destination left out for a spell misses: one WARNING counts it (at the mend, or at the stop),
// and meanwhile the other destination's saved position moves on past the records the left-out
// one keeps in its cache file.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "local_key_listing.h"
#include "road/road_records.h"
#include "sequence_check.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

// Settings checks every 6 s (CheckTime 600 at this scale).
constexpr double kMendsScale = 0.01;

class PendingMends : public RoadRecords {
 protected:
  // Starts the agent, waits until it reads the Security log (its first read saves where it
  // starts, delivered or not), writes record 1 and waits until the reader says that no
  // destination takes it.
  void startWithRecordPending(std::unique_ptr<AgentProcess>& agent) {
    agent = std::make_unique<AgentProcess>(host_, std::vector<std::string>{"-c"}, kMendsScale);
    ASSERT_TRUE(agent->waitForLog("Service started")) << agent->log();
    ASSERT_TRUE(test::waitUntil([&] { return positionSaved(); }, 30s)) << agent->log();
    writeRecords(1, 1);
    ASSERT_TRUE(agent->waitForLog("No destination takes events now")) << agent->log();
  }
  // The mend is taken by a settings check of this run: the pending record arrives, once.
  void expectDelivered(AgentProcess& agent, const LineCollector& collector) {
    EXPECT_TRUE(test::waitUntil([&] { return test::checkSequence(collector.lines(), "seq", 1, 1).complete(); }, 30s))
        << agent.log();
    EXPECT_EQ(agent.countInLog("Agent Internal Reset"), 1u) << agent.log();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    EXPECT_TRUE(test::checkSequence(collector.lines(), "seq", 1, 1).exact())
        << test::checkSequence(collector.lines(), "seq", 1, 1).describe();
  }
};

struct Typo {
  const char* name;
  AgentHost::LocalValue wrong;
};

void PrintTo(const Typo& typo, std::ostream* out) { *out << typo.wrong.name << " " << typo.wrong.data; }

class OnlyDestinationMended : public PendingMends, public ::testing::WithParamInterface<Typo> {};

// The only destination left out by a typo, one record pending: the mend written while the agent
// runs is taken at the next settings check and the record delivered; the registry keeps
// everything else the operator wrote.
TEST_P(OnlyDestinationMended, TheNextSettingsCheckTakesTheMendAndThePendingRecordArrives) {
  LineCollector collector(0, 0, LineCollector::KEEPS_UP_BUFFER);
  const auto good = AgentHost::destinationValues(1, collector.port(), 1, 0);
  ASSERT_TRUE(host_.setLocal(good));
  ASSERT_TRUE(host_.setLocal({GetParam().wrong}));
  const auto before = listedSettings(host_);
  std::unique_ptr<AgentProcess> agent;
  ASSERT_NO_FATAL_FAILURE(startWithRecordPending(agent));
  ASSERT_EQ(linesWithAll(agent->log(), {"[warning]", GetParam().wrong.name, "destination 1 is left out"}), 1u)
      << agent->log();
  ASSERT_TRUE(host_.setLocal(good));
  ASSERT_NO_FATAL_FAILURE(expectDelivered(*agent, collector));
  const auto lost = lostLines(before, listedSettings(host_));
  ASSERT_EQ(lost.size(), 1u) << joinedLines(lost);
  EXPECT_NE(lost.front().find(GetParam().wrong.name), std::string::npos) << lost.front();
}

INSTANTIATE_TEST_SUITE_P(
    Typos, OnlyDestinationMended,
    ::testing::Values(Typo{"Port", {"Network", "Destination1Port", "dword", "70000"}},
                      Typo{"Host", {"Network", "Destination1Host", "sz", "127.0.0..1"}},
                      Typo{"SocketType", {"Network", "Destination1SocketType", "sz", "TCP"}}),
    [](const ::testing::TestParamInfo<Typo>& info) { return std::string(info.param.name); });

// An agent started before any destination was configured, one record pending: the first
// destination written while it runs is taken at the next settings check and gets the record.
TEST_F(PendingMends, AFirstDestinationAddedWhileRunningGetsThePendingRecord) {
  LineCollector collector(0, 0, LineCollector::KEEPS_UP_BUFFER);
  const auto before = listedSettings(host_);
  std::unique_ptr<AgentProcess> agent;
  ASSERT_NO_FATAL_FAILURE(startWithRecordPending(agent));
  ASSERT_TRUE(host_.setDestination(1, collector.port(), 1));
  ASSERT_NO_FATAL_FAILURE(expectDelivered(*agent, collector));
  EXPECT_EQ(joinedLines(lostLines(before, listedSettings(host_))), "");
}

// Destination 2 is left out by a typo in its port while the agent runs, and the records it
// held (its collector down) wait in its cache file; records 6 to 8 come meanwhile, which only
// destination 1 gets.
class SpellLeftOut : public RoadRecords {
 protected:
  void leaveOutForASpell() {
    auto values = AgentHost::destinationValues(1, healthy_.port(), 1, 0);
    for (auto&& value : AgentHost::destinationValues(2, down_.port(), 1, 0)) values.push_back(value);
    ASSERT_TRUE(host_.setLocal(values));
    settingsBefore_ = listedSettings(host_);
    // Settings checks every 3 s.
    agent_ = std::make_unique<AgentProcess>(host_, std::vector<std::string>{"-c"}, 0.005);
    ASSERT_TRUE(agent_->waitForLog("Service started")) << agent_->log();
    ASSERT_TRUE(readsSecurityAt({[this] { return healthy_.lines(); }})) << agent_->log();
    writeRecords(1, 5);
    ASSERT_TRUE(deliveredTo(healthy_, 1, 5)) << agent_->log();
    ASSERT_TRUE(host_.setLocal("Network", "Destination2Port", 70000u));
    ASSERT_TRUE(agent_->waitForLog("which is left out now, are kept in the disk cache")) << agent_->log();
    const auto written = writeRecords(6, 8);
    ASSERT_TRUE(deliveredTo(healthy_, 1, 8)) << agent_->log();
    // The records destination 2 keeps in its file hold the saved position back no more.
    EXPECT_TRUE(test::waitUntil([&] { return savedRecordId() == written.last; }, 10s))
        << "saved " << savedRecordId() << ", last delivered " << written.last << "\n" << agent_->log();
  }
  bool deliveredTo(const LineCollector& collector, std::uint64_t first, std::uint64_t last) {
    return test::waitUntil([&] { return test::checkSequence(collector.lines(), "seq", first, last).complete(); }, 30s);
  }
  std::string missedLine(const std::string& who) const {
    return who + " missed 3 event(s): it was left out of the run when they came";
  }

  LineCollector healthy_{0, 0, LineCollector::KEEPS_UP_BUFFER};
  test::HeldPort down_;
  std::vector<std::string> settingsBefore_;
  std::unique_ptr<AgentProcess> agent_;
};

// Mended while running: the mend says once what destination 2 missed meanwhile, and it gets the
// records its file kept, once.
TEST_F(SpellLeftOut, TheMendSaysWhatTheDestinationMissedWhileLeftOut) {
  ASSERT_NO_FATAL_FAILURE(leaveOutForASpell());
  down_.release();
  LineCollector mended(0, 0, LineCollector::KEEPS_UP_BUFFER, down_.port());
  ASSERT_TRUE(host_.setLocal("Network", "Destination2Port", static_cast<unsigned>(down_.port())));
  EXPECT_TRUE(deliveredTo(mended, 1, 5)) << agent_->log();
  const std::string said =
      missedLine("Destination Network:127.0.0.1:" + std::to_string(down_.port()) + ":TCP:VELUN:v0 (Destination2)");
  EXPECT_TRUE(agent_->waitForLog(said)) << agent_->log();
  EXPECT_EQ(agent_->stop(SIGTERM), 0) << agent_->log();
  EXPECT_EQ(agent_->countInLog(said), 1u) << agent_->log();
  EXPECT_EQ(agent_->countInLog("left out of the run when they came"), 1u) << agent_->log();
  EXPECT_TRUE(test::checkSequence(mended.lines(), "seq", 1, 5).exact())
      << test::checkSequence(mended.lines(), "seq", 1, 5).describe();
  EXPECT_EQ(joinedLines(lostLines(settingsBefore_, listedSettings(host_))), "");
}

// Still left out when the agent stops: the stop says it, once.
TEST_F(SpellLeftOut, TheStopSaysWhatADestinationStillLeftOutMissed) {
  ASSERT_NO_FATAL_FAILURE(leaveOutForASpell());
  EXPECT_EQ(agent_->stop(SIGTERM), 0) << agent_->log();
  EXPECT_EQ(agent_->countInLog(missedLine("Destination2 (left out now)")), 1u) << agent_->log();
  EXPECT_EQ(agent_->countInLog("left out of the run when they came"), 1u) << agent_->log();
  const auto lost = lostLines(settingsBefore_, listedSettings(host_));
  ASSERT_EQ(lost.size(), 1u) << joinedLines(lost);
  EXPECT_NE(lost.front().find("Destination2Port"), std::string::npos) << lost.front();
}

// Deleted in the registry while left out (the operator gave it up): the next settings check takes
// the removal, and no line counts misses for it, then or at the stop; the registry lost the
// entry's values and nothing else.
TEST_F(SpellLeftOut, ADestinationDeletedWhileLeftOutIsTakenAtTheNextCheckAndMissesNothing) {
  ASSERT_NO_FATAL_FAILURE(leaveOutForASpell());
  std::vector<std::string> deleted;
  for (const auto& line : listedSettings(host_)) {
    const auto at = line.find("\\Network] Destination2");
    if (at != std::string::npos) deleted.push_back(line.substr(at + 10, line.find('\t') - at - 10));
  }
  ASSERT_FALSE(deleted.empty());
  const std::size_t starts = agent_->countInLog("Service started");
  for (const auto& name : deleted) {
    ASSERT_EQ(host_.tool({"reg", "delete", LISTED_LOCAL_KEY + "\\Network", name}).exitCode, 0) << name;
  }
  // The next check restarts the components: the removal is taken.
  ASSERT_TRUE(test::waitUntil([&] { return agent_->countInLog("Service started") > starts; }, 30s)) << agent_->log();
  writeRecords(9, 10);
  EXPECT_TRUE(deliveredTo(healthy_, 1, 10)) << agent_->log();
  EXPECT_EQ(agent_->stop(SIGTERM), 0) << agent_->log();
  EXPECT_EQ(agent_->countInLog("left out of the run when they came"), 0u) << agent_->log();
  EXPECT_EQ(agent_->countInLog(" missed "), 0u) << agent_->log();
  const auto lost = lostLines(settingsBefore_, listedSettings(host_));
  ASSERT_FALSE(lost.empty());
  for (const auto& line : lost) EXPECT_NE(line.find("\\Network] Destination2"), std::string::npos) << line;
}

}  // namespace
}  // namespace Velun::e2e
