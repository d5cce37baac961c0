// The agent on a host of an old Windows version: it takes the classic reader, which reads the
// stored Security records through the classic interface and expands their messages from the
// host's message modules (inserts and parameter messages), each record once; the JSON body of
// such a record takes its account and process members from the message's lines.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "../../destinations/peers.h"
#include "../agent_harness.h"
#include "../sequence_check.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

// The agent's durations at a twentieth: a pass of the classic reader waits a quarter second for
// news of its logs, not five; what it reads and how it renders it stay the same.
constexpr double CLASSIC_TIME_SCALE = 0.05;

// A host of Windows 5.2 whose agent sends the records of the Security log with that event ID to
// the collector in the format.
void setUpClassicHost(const AgentHost& host, const test::Rsyslog& rsyslog, unsigned format, const std::string& eventId) {
  ASSERT_TRUE(host.cacheOnDriveC());
  ASSERT_EQ(host.tool({"host", "set", "MajorVersion", "5"}).exitCode, 0);
  ASSERT_EQ(host.tool({"host", "set", "MinorVersion", "2"}).exitCode, 0);
  auto values = AgentHost::destinationValues(1, rsyslog.port(), 1, format);
  values.push_back(
      {"Objective", "Objective1", "sz", "0,4,4,4,0,1,0,0,0,0\t24\t32\t" + eventId + "\t**\t0\t*\t0\t0\t*\t0\t0"});
  ASSERT_TRUE(host.setLocal(values));
}

TEST(RoadClassic, AnOldWindowsVersionReadsTheRecordsThroughTheClassicInterfaceWithTheirMessages) {
  AgentHost host;
  test::Rsyslog rsyslog(test::Rsyslog::TCP);
  ASSERT_TRUE(rsyslog.ready());
  setUpClassicHost(host, rsyslog, 1, "4624");
  if (HasFatalFailure()) return;

  AgentProcess agent(host, {"-c"}, CLASSIC_TIME_SCALE);
  ASSERT_TRUE(agent.waitForLog("Velun 03 EventLog Processing core selected")) << agent.log();
  auto seen = [&](const std::string& text) {
    for (const auto& line : rsyslog.lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(test::probeUntilSeen(
      [&] {
        return host.tool({"evt", "template", "Microsoft-Windows-Security-Auditing", "4624", "--write", "WorkstationName=probe"})
                   .exitCode == 0;
      },
      [&] { return seen("Workstation Name: probe"); }))
      << agent.log();

  for (const std::string n : {"1", "2", "3"}) {
    ASSERT_EQ(host.tool({"evt", "template", "Microsoft-Windows-Security-Auditing", "4624", "--write",
                         "TargetUserName=user" + n, "WorkstationName=seq" + n})
                  .exitCode,
              0);
  }
  ASSERT_TRUE(test::waitUntil([&] { return test::checkSequence(rsyslog.lines(), "seq", 1, 3).complete(); }, 20s))
      << agent.log();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();

  const auto lines = rsyslog.lines();
  const auto report = test::checkSequence(lines, "seq", 1, 3);
  EXPECT_TRUE(report.exact()) << report.describe();
  // The message from the source's module with the record's strings inserted, and a parameter
  // message ("%%1833") expanded from the parameter module.
  for (const std::string n : {"1", "2", "3"}) {
    const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("Workstation Name: seq" + n + " ") != std::string::npos;
    });
    ASSERT_NE(line, lines.end()) << "seq" << n;
    for (const std::string& expanded : {std::string("An account was successfully logged on."), "Account Name: user" + n,
                                        std::string("Impersonation Level: Impersonation")}) {
      EXPECT_NE(line->find(expanded), std::string::npos) << expanded << " not in:\n" << *line;
    }
    EXPECT_EQ(line->find("%%"), std::string::npos) << *line;
  }
}

// A process creation by LOCAL SERVICE under a path with blanks, whose target user name reads like
// the next label of the message, in the JSON format: the message the classic reader gets is one
// line, yet each member holds its own value whole; a subject name holding a line break and the
// next label moves no member either.
TEST(RoadClassic, AClassicRecordsJsonBodyHoldsTheAccountsAndTheProcessWhole) {
  AgentHost host;
  test::Rsyslog rsyslog(test::Rsyslog::TCP);
  ASSERT_TRUE(rsyslog.ready());
  setUpClassicHost(host, rsyslog, 7, "4688");
  if (HasFatalFailure()) return;

  AgentProcess agent(host, {"-c"}, CLASSIC_TIME_SCALE);
  ASSERT_TRUE(agent.waitForLog("Velun 03 EventLog Processing core selected")) << agent.log();
  auto lineWith = [&](const std::string& text) -> std::optional<std::string> {
    for (const auto& line : rsyslog.lines()) {
      if (line.find(text) != std::string::npos) return line;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(test::probeUntilSeen(
      [&] {
        return host.tool({"evt", "template", "Microsoft-Windows-Security-Auditing", "4688", "--write", "CommandLine=probe"})
                   .exitCode == 0;
      },
      [&] { return lineWith("probe").has_value(); }))
      << agent.log();
  ASSERT_EQ(host.tool({"evt", "template", "Microsoft-Windows-Security-Auditing", "4688", "--write",
                       "SubjectUserSid=S-1-5-19", "SubjectUserName=LOCAL SERVICE", "SubjectDomainName=NT AUTHORITY",
                       "NewProcessName=C:\\Program Files\\App\\app one.exe", "TargetUserSid=S-1-5-21-7",
                       "TargetUserName=mallory Account Domain: FORGED", "TargetDomainName=CORP",
                       "CommandLine=the record"})
                .exitCode,
            0);
  // A subject name holding a line break and the next label: it starts no line of the message.
  ASSERT_EQ(host.tool({"evt", "template", "Microsoft-Windows-Security-Auditing", "4688", "--write",
                       "SubjectUserSid=S-1-5-21-9", "SubjectUserName=evil\r\n\tAccount Domain:\tFORGED",
                       "SubjectDomainName=CORP", "CommandLine=the broken name"})
                .exitCode,
            0);
  ASSERT_TRUE(test::waitUntil([&] { return lineWith("the record") && lineWith("the broken name"); }, 20s))
      << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();

  const auto dataOf = [](const std::string& line) {
    const auto start = line.find('{');
    boost::system::error_code error;
    const auto body = boost::json::parse(line.substr(std::min(start, line.size())), error);
    return error ? boost::json::object() : body.at("Event").at("Data").as_object();
  };
  const std::string line = *lineWith("the record");
  const auto data = dataOf(line);
  ASSERT_FALSE(data.empty()) << line;
  EXPECT_EQ(data.at("SubjectUserSid"), "S-1-5-19") << line;
  EXPECT_EQ(data.at("SubjectUserName"), "LOCAL SERVICE") << line;
  EXPECT_EQ(data.at("SubjectDomainName"), "NT AUTHORITY") << line;
  EXPECT_EQ(data.at("NewProcessName"), "C:\\Program Files\\App\\app one.exe") << line;
  EXPECT_EQ(data.at("TargetUserName"), "mallory Account Domain: FORGED") << line;
  EXPECT_EQ(data.at("TargetDomainName"), "CORP") << line;

  const std::string broken = *lineWith("the broken name");
  const auto forged = dataOf(broken);
  ASSERT_FALSE(forged.empty()) << broken;
  EXPECT_EQ(forged.at("SubjectUserName"), "evil   Account Domain: FORGED") << broken;
  EXPECT_EQ(forged.at("SubjectDomainName"), "CORP") << broken;
}

}  // namespace
}  // namespace Velun::e2e
