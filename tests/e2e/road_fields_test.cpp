// A failed logon whose user name holds TABs, shaped to read as a successful logon on another host
// to a collector that splits at TAB, through the whole agent to rsyslog in each TAB-delimited
// format: one line with the fields of a plain record, the user name whole with blanks for TABs.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../destinations/peers.h"
#include "agent_harness.h"
#include "sequence_check.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

struct FieldsFormat {
  const char* name;
  unsigned number;
};
const FieldsFormat kFieldsFormats[] = {{"VELUN", 0}, {"SYSLOG", 1}, {"SYSLOG_ALT", 2}, {"SYSLOG_5424", 5}};

std::vector<std::string> fieldsLinesWith(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> found;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
               [&text](const std::string& line) { return line.find(text) != std::string::npos; });
  return found;
}

std::size_t fieldCount(const std::string& line) { return std::count(line.begin(), line.end(), '\t') + 1; }

TEST(RoadFields, AUserNameWithTabsAddsNoFieldInTheTabDelimitedFormats) {
  AgentHost host;
  ASSERT_TRUE(host.cacheOnDriveC());
  // Failed logons of the Security log, any user.
  std::vector<AgentHost::LocalValue> values{
      {"Config", "Audit", "dword", "1"},
      {"Objective", "Objective1", "sz", "0,4,4,4,0,1,0,0,0,0\t8\t32\t4625\t**\t0\t*\t0\t0\t*\t0\t0"}};
  std::vector<std::unique_ptr<test::Rsyslog>> rsyslogs;
  for (const auto& format : kFieldsFormats) {
    rsyslogs.push_back(std::make_unique<test::Rsyslog>(test::Rsyslog::TCP));
    ASSERT_TRUE(rsyslogs.back()->ready()) << format.name;
    const unsigned n = static_cast<unsigned>(rsyslogs.size());
    for (auto&& v : AgentHost::destinationValues(n, rsyslogs.back()->port(), 1, format.number)) values.push_back(v);
  }
  ASSERT_TRUE(host.setLocal(values));

  AgentProcess agent(host, {"-c"});
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  auto reachedAll = [&](const std::string& text) {
    return std::all_of(rsyslogs.begin(), rsyslogs.end(),
                       [&text](const auto& rsyslog) { return !fieldsLinesWith(rsyslog->lines(), text).empty(); });
  };
  // A plain failed logon first: its lines give each format's field count.
  const std::string plain = "10.0.0.9";
  ASSERT_TRUE(test::probeUntilSeen(
      [&] {
        return host.tool({"evt", "template", "Microsoft-Windows-Security-Auditing", "4625", "--write",
                          "TargetDomainName=", "IpAddress=" + plain})
                   .exitCode == 0;
      },
      [&] { return reachedAll(plain); }))
      << agent.log();
  const std::string forged = "evil\tN/A\tSuccess Audit\tDC01";
  const auto written = host.tool({"evt", "template", "Microsoft-Windows-Security-Auditing", "4625", "--write",
                                  "TargetUserName=" + forged, "TargetDomainName=", "IpAddress=10.1.2.3"});
  ASSERT_EQ(written.exitCode, 0) << written.err;
  ASSERT_TRUE(test::waitUntil([&] { return reachedAll("10.1.2.3"); }, 10s)) << agent.log();

  for (std::size_t i = 0; i < rsyslogs.size(); ++i) {
    SCOPED_TRACE(kFieldsFormats[i].name);
    const auto lines = rsyslogs[i]->lines();
    const auto plainLines = fieldsLinesWith(lines, plain);
    const auto forgedLines = fieldsLinesWith(lines, "10.1.2.3");
    ASSERT_FALSE(plainLines.empty());
    ASSERT_EQ(forgedLines.size(), 1u);
    const std::string& line = forgedLines.front();
    EXPECT_EQ(fieldCount(line), fieldCount(plainLines.front())) << line;
    EXPECT_NE(line.find("\tevil N/A Success Audit DC01\t"), std::string::npos) << line;
    EXPECT_NE(line.find("\tFailure Audit\t"), std::string::npos) << line;
  }
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
}

}  // namespace
}  // namespace Velun::e2e
