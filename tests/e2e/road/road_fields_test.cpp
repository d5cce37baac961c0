// A failed logon whose user name holds TABs, shaped to read as a successful logon on another host
// to a collector that splits at TAB, through the whole agent to rsyslog in each TAB-delimited
// format: one line with the fields of a plain record, the user name whole with blanks for TABs.
// The same with the other delimiters a destination may have ("|", ",", a blank, a text of its
// own): a user name holding the destination's delimiter adds no field.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../../destinations/peers.h"
#include "../../support/delimited_fields.h"
#include "../agent_harness.h"
#include "../sequence_check.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

struct FieldsDestination {
  const char* name;       // the format's
  unsigned format;        // Destination<n>Format
  const char* delimiter;  // Destination<n>Delimiter as the registry holds it; null: the default
};

std::vector<std::string> fieldsLinesWith(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> found;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
               [&text](const std::string& line) { return line.find(text) != std::string::npos; });
  return found;
}

// What one destination's collector got: the line of a plain failed logon and the lines of the one
// whose user name is forged.
struct FieldsLines {
  std::string plain;
  std::vector<std::string> forged;
};

// Failed logons of the Security log, through the agent to one rsyslog per destination: a plain one
// (from 10.0.0.9) and one whose target user name is `forged` (from 10.1.2.3).
void deliverLogons(const std::vector<FieldsDestination>& destinations, const std::string& forged,
                   std::vector<FieldsLines>& delivered) {
  AgentHost host;
  ASSERT_TRUE(host.cacheOnDriveC());
  std::vector<AgentHost::LocalValue> values{
      {"Config", "Audit", "dword", "1"},
      {"Objective", "Objective1", "sz", "0,4,4,4,0,1,0,0,0,0\t8\t32\t4625\t**\t0\t*\t0\t0\t*\t0\t0"}};
  std::vector<std::unique_ptr<test::Rsyslog>> rsyslogs;
  for (const auto& destination : destinations) {
    rsyslogs.push_back(std::make_unique<test::Rsyslog>(test::Rsyslog::TCP));
    ASSERT_TRUE(rsyslogs.back()->ready()) << destination.name;
    const unsigned n = static_cast<unsigned>(rsyslogs.size());
    for (auto&& v : AgentHost::destinationValues(n, rsyslogs.back()->port(), 1, destination.format)) values.push_back(v);
    if (destination.delimiter != nullptr) {
      values.push_back({"Network", "Destination" + std::to_string(n) + "Delimiter", "sz", destination.delimiter});
    }
  }
  ASSERT_TRUE(host.setLocal(values));

  AgentProcess agent(host, {"-c"});
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  auto reachedAll = [&](const std::string& text) {
    return std::all_of(rsyslogs.begin(), rsyslogs.end(),
                       [&text](const auto& rsyslog) { return !fieldsLinesWith(rsyslog->lines(), text).empty(); });
  };
  ASSERT_TRUE(test::probeUntilSeen(
      [&] {
        return host.tool({"evt", "template", "Microsoft-Windows-Security-Auditing", "4625", "--write",
                          "TargetDomainName=", "IpAddress=10.0.0.9"})
                   .exitCode == 0;
      },
      [&] { return reachedAll("10.0.0.9"); }))
      << agent.log();
  const auto written = host.tool({"evt", "template", "Microsoft-Windows-Security-Auditing", "4625", "--write",
                                  "TargetUserName=" + forged, "TargetDomainName=", "IpAddress=10.1.2.3"});
  ASSERT_EQ(written.exitCode, 0) << written.err;
  ASSERT_TRUE(test::waitUntil([&] { return reachedAll("10.1.2.3"); }, 10s)) << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  for (const auto& rsyslog : rsyslogs) {
    const auto lines = rsyslog->lines();
    delivered.push_back({fieldsLinesWith(lines, "10.0.0.9").front(), fieldsLinesWith(lines, "10.1.2.3")});
  }
}

TEST(RoadFields, AUserNameWithTabsAddsNoFieldInTheTabDelimitedFormats) {
  const std::vector<FieldsDestination> destinations = {
      {"VELUN", 0, nullptr}, {"SYSLOG", 1, nullptr}, {"SYSLOG_ALT", 2, nullptr}, {"SYSLOG_5424", 5, nullptr}};
  std::vector<FieldsLines> delivered;
  deliverLogons(destinations, "evil\tN/A\tSuccess Audit\tDC01", delivered);
  if (HasFatalFailure()) return;
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    SCOPED_TRACE(destinations[i].name);
    ASSERT_EQ(delivered[i].forged.size(), 1u);
    const std::string& line = delivered[i].forged.front();
    EXPECT_EQ(test::splitAtDelimiter(line, "\t").size(), test::splitAtDelimiter(delivered[i].plain, "\t").size()) << line;
    EXPECT_NE(line.find("\tevil N/A Success Audit DC01\t"), std::string::npos) << line;
    EXPECT_NE(line.find("\tFailure Audit\t"), std::string::npos) << line;
  }
}

TEST(RoadFields, AUserNameHoldingTheDelimiterAddsNoFieldWhateverTheDelimiter) {
  // The delimiter as it stands in the line and the forged user name as its field shows it.
  struct Expected {
    const char* delimiter;
    const char* user;
  };
  const std::vector<FieldsDestination> destinations = {
      {"VELUN", 0, "|"}, {"SYSLOG", 1, ","}, {"SYSLOG_ALT", 2, "\\x020"}, {"SYSLOG_5424", 5, "::"}};
  const Expected expected[] = {{"|", "evil N/A,Success Audit::DC01 x"},
                               {",", "evil|N/A Success Audit::DC01 x"},
                               {" ", "evil|N/A,Success_Audit::DC01_x"},
                               {"::", "evil|N/A,Success Audit :DC01 x"}};
  std::vector<FieldsLines> delivered;
  deliverLogons(destinations, "evil|N/A,Success Audit::DC01 x", delivered);
  if (HasFatalFailure()) return;
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    SCOPED_TRACE(std::string(destinations[i].name) + " delimiter '" + expected[i].delimiter + "'");
    ASSERT_EQ(delivered[i].forged.size(), 1u);
    const auto fields = test::splitAtDelimiter(delivered[i].forged.front(), expected[i].delimiter);
    EXPECT_EQ(fields.size(), test::splitAtDelimiter(delivered[i].plain, expected[i].delimiter).size())
        << delivered[i].forged.front();
    EXPECT_NE(std::find(fields.begin(), fields.end(), expected[i].user), fields.end()) << delivered[i].forged.front();
  }
}

}  // namespace
}  // namespace Velun::e2e
