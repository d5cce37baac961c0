// A Security logon record through the whole agent in each of the eight output formats, to
// rsyslog over TCP and to openssl s_server over TLS: one agent run with sixteen destinations.
// A logoff record that no objective wants is written first and must reach none of them; the
// logon record must reach every one within a second, on one line, with its hostile field values
// read back unchanged from the JSON renderings (jq) and well formed in the record's XML (xmllint).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../../destinations/peers.h"
#include "../agent_harness.h"
#include "../sequence_check.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kFormatCount = 8;
const char* const kFormatNames[kFormatCount] = {"VELUN", "SYSLOG", "SYSLOG_ALT", "CEF", "LEEF", "SYSLOG_5424", "VELUN_V2", "JSON"};
constexpr unsigned kVelunV2 = 6;
constexpr unsigned kJson = 7;

// Markup, quotes and a tab in the user name; a line break in the workstation name.
const std::string kHostileUser = "ali<c>e&\"q'\tz";
const std::string kHostileWorkstation = "WS-1\nsecond line";

// The lines of what one receiver got that hold the text.
std::vector<std::string> roadLinesWith(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

std::vector<std::string> roadTextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The JSON body of a VELUN_V2 or JSON line (from its first brace), read by jq: the value of the
// first member with that name anywhere in it.
std::string roadJsonMember(const std::string& line, const std::string& name) {
  const std::size_t brace = line.find('{');
  if (brace == std::string::npos) return "(no JSON body)";
  return test::runWithInput("jq -j '[.. | objects | ." + name + "? // empty] | first // \"(none)\"' 2>&1",
                            line.substr(brace));
}

TEST(RoadFormats, ALogonReachesRsyslogAndATlsReceiverInEveryFormatAndAnUnwantedRecordDoesNot) {
  AgentHost host;
  ASSERT_TRUE(host.cacheOnDriveC());
  // Successful and failed logons of the Security log (4624 only), any user.
  std::vector<AgentHost::LocalValue> destinations{
      {"Config", "Audit", "dword", "1"},
      {"Objective", "Objective1", "sz", "0,4,4,4,0,1,0,0,0,0\t24\t32\t4624\t**\t0\t*\t0\t0\t*\t0\t0"}};
  const auto& certificates = test::TestCertificates::get();
  ASSERT_EQ(host.tool({"cert", "add", certificates.ca.certificate.string(), "--store", "ROOT"}).exitCode, 0);

  std::vector<std::unique_ptr<test::Rsyslog>> rsyslogs;
  std::vector<std::unique_ptr<test::OpensslServer>> tlsServers;
  for (unsigned format = 0; format < kFormatCount; ++format) {
    rsyslogs.push_back(std::make_unique<test::Rsyslog>(test::Rsyslog::TCP));
    tlsServers.push_back(std::make_unique<test::OpensslServer>(certificates.collector));
  }
  for (unsigned format = 0; format < kFormatCount; ++format) {
    ASSERT_TRUE(rsyslogs[format]->ready());
    ASSERT_TRUE(tlsServers[format]->ready()) << tlsServers[format]->output();
    for (auto&& v : AgentHost::destinationValues(1 + format, rsyslogs[format]->port(), 1, format)) destinations.push_back(v);
    for (auto&& v : AgentHost::destinationValues(1 + kFormatCount + format, tlsServers[format]->port(), 2, format)) {
      destinations.push_back(v);
    }
  }
  ASSERT_TRUE(host.setLocal(destinations));

  AgentProcess agent(host, {"-c"});
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  // The Security log is read once a probe logon has reached all sixteen receivers.
  const std::string probe = "10.0.0.9";
  auto reachedAll = [&](const std::string& text) {
    for (unsigned format = 0; format < kFormatCount; ++format) {
      if (roadLinesWith(rsyslogs[format]->lines(), text).empty()) return false;
      if (roadLinesWith(roadTextLines(tlsServers[format]->output()), text).empty()) return false;
    }
    return true;
  };
  ASSERT_TRUE(test::probeUntilSeen(
      [&] {
        return host.tool({"evt", "template", "Microsoft-Windows-Security-Auditing", "4624", "--write", "IpAddress=" + probe})
                   .exitCode == 0;
      },
      [&] { return reachedAll(probe); }))
      << agent.log();
  const auto unwanted = host.tool({"evt", "template", "Microsoft-Windows-Security-Auditing", "4634", "--write",
                                   "TargetUserName=nobody-wants-this"});
  ASSERT_EQ(unwanted.exitCode, 0) << unwanted.err;
  const auto written = host.tool({"evt", "template", "Microsoft-Windows-Security-Auditing", "4624", "--write",
                                  "TargetUserName=" + kHostileUser, "WorkstationName=" + kHostileWorkstation,
                                  "IpAddress=10.1.2.3"});
  ASSERT_EQ(written.exitCode, 0) << written.err;
  const auto writtenAt = std::chrono::steady_clock::now();

  // The logon's address marks its line in every format.
  const std::string marker = "10.1.2.3";
  auto rsyslogLines = [&](unsigned format) { return roadLinesWith(rsyslogs[format]->lines(), marker); };
  auto tlsLines = [&](unsigned format) { return roadLinesWith(roadTextLines(tlsServers[format]->output()), marker); };
  const bool arrived = test::waitUntil([&] { return reachedAll(marker); }, 5s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - writtenAt);
  ASSERT_TRUE(arrived) << agent.log();
  EXPECT_LE(took.count(), 1000) << "the logon took " << took.count() << " ms to reach all sixteen receivers";

  for (unsigned format = 0; format < kFormatCount; ++format) {
    SCOPED_TRACE(kFormatNames[format]);
    const auto viaRsyslog = rsyslogLines(format);
    const auto viaTls = tlsLines(format);
    // Once each, on one line (the workstation's line break did not split it), and the logoff
    // written before it reached neither.
    ASSERT_EQ(viaRsyslog.size(), 1u);
    ASSERT_EQ(viaTls.size(), 1u);
    EXPECT_EQ(viaTls.front(), viaRsyslog.front());
    EXPECT_NE(viaRsyslog.front().find("4624"), std::string::npos) << viaRsyslog.front();
    EXPECT_TRUE(roadLinesWith(rsyslogs[format]->lines(), "nobody-wants-this").empty());
    EXPECT_TRUE(roadLinesWith(roadTextLines(tlsServers[format]->output()), "nobody-wants-this").empty());
    for (const auto& line : rsyslogs[format]->lines()) {
      EXPECT_TRUE(line.find(marker) != std::string::npos || line.find(probe) != std::string::npos) << "a stray line: " << line;
    }
    EXPECT_EQ(roadLinesWith(roadTextLines(tlsServers[format]->output()), "second line"), viaTls);
    if (format == kVelunV2 || format == kJson) {
      EXPECT_EQ(roadJsonMember(viaRsyslog.front(), "TargetUserName"), kHostileUser) << viaRsyslog.front();
      EXPECT_EQ(roadJsonMember(viaRsyslog.front(), "IpAddress"), "10.1.2.3") << viaRsyslog.front();
    }
  }
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();

  // The record as the host renders it to the reader: well formed, the user's markup escaped.
  const auto xml = host.tool({"evt", "list", "Security", "--xml"});
  ASSERT_EQ(xml.exitCode, 0) << xml.err;
  const std::string document = "<Events>" + xml.out + "</Events>";
  EXPECT_EQ(test::runWithInput("(xmllint --noout - && echo well-formed) 2>&1", document), "well-formed") << document;
  EXPECT_EQ(test::runWithInput("xmllint --xpath 'string(//*[local-name()=\"Event\"][.//*[@Name=\"IpAddress\"]=\"10.1.2.3\"]"
                               "//*[@Name=\"TargetUserName\"])' - 2>&1",
                               document),
            kHostileUser);
}

}  // namespace
}  // namespace Velun::e2e
