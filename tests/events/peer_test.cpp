// Independent peers accept what the agent writes: rsyslog parses the syslog lines, jq every
// JSON body, and openssl recomputes every checksum. Each test starts its own peer on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../support/sample_event.h"
#include "events/rendering/heartbeat_event.h"
#include "../support/peer_helpers.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;
using test::SampleEvent;

const timing::TimePoint peerFixedTime = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::sys_days{2024y / 1 / 5} + 12h + 4min + 5s) + 123456us;

OutputFormat peerFormat(std::int32_t type, const std::string& delimiter, bool checksum, std::int32_t facility = 16) {
  OutputFormat f;
  f.type = type;
  f.deviceProduct = "Velun Agent";
  f.deviceVersion = "5.0";
  f.syslogFacility = facility;
  f.setDelimiter(delimiter);
  f.checksum = checksum;
  return f;
}

std::shared_ptr<Event> sample(const std::string& message = "beta gamma") {
  auto e = std::make_shared<SampleEvent>("HOST1", SampleEvent::Fields{{"A", "alpha"}, {"B", message}, {"C", "x"}});
  e->setTimestamp(peerFixedTime);
  e->setCriticalities({1, 3, 5, 2, 7, 8});
  return e;
}

std::shared_ptr<Event> heartbeat(const std::string& message = "Mark - alive") {
  auto e = std::make_shared<HeartBeatEvent>("HOST1", "HeartBeat", "Windows", "5.0.0", message);
  e->setTimestamp(peerFixedTime);
  return e;
}

// rsyslog in the foreground with its own configuration: UDP and TCP inputs on one free port,
// every message's parsed properties written to a file.
class Rsyslog {
 public:
  static constexpr const char* SEPARATOR = "@@";

  Rsyslog() : port_(test::freeLoopbackPort()) {
    const auto config = directory_.path() / "rsyslog.conf";
    const std::string dir = directory_.path().string();
    test::writeFile(config,
                    "global(workDirectory=\"" + dir + "\" parser.escapeControlCharactersOnReceive=\"off\")\n"
                    "module(load=\"imudp\")\nmodule(load=\"imtcp\")\n"
                    "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" + std::to_string(port_) + "\")\n"
                    "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + std::to_string(port_) + "\")\n"
                    "template(name=\"props\" type=\"string\" string=\"%syslogfacility%@@%syslogseverity%@@%hostname%@@"
                    "%syslogtag%@@%programname%@@%app-name%@@%msgid%@@%msg%\\n\")\n"
                    "action(type=\"omfile\" file=\"" + dir + "/out.log\" template=\"props\")\n");
    process_ = std::make_unique<test::ChildProcess>(
        "/usr/sbin/rsyslogd", std::vector<std::string>{"-n", "-f", config.string(), "-i", dir + "/rsyslog.pid"});
  }

  unsigned short port() const { return port_; }

  // The parsed records, split into their properties; waits for `count` of them.
  std::vector<std::vector<std::string>> records(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<std::vector<std::string>> result;
    while (std::chrono::steady_clock::now() < deadline) {
      result.clear();
      std::istringstream lines(test::readFile(directory_.path() / "out.log"));
      for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (int i = 0; i < 7; ++i) {
          const auto end = line.find(SEPARATOR, start);
          fields.push_back(line.substr(start, end - start));
          start = end == std::string::npos ? line.size() : end + 2;
        }
        fields.push_back(line.substr(start));
        result.push_back(std::move(fields));
      }
      if (result.size() >= count) break;
      std::this_thread::sleep_for(50ms);
    }
    return result;
  }

 private:
  test::TemporaryDirectory directory_;
  unsigned short port_;
  std::unique_ptr<test::ChildProcess> process_;
};

struct SyslogCase {
  std::string line;
  std::string facility, severity, tag, program, appName, msgId, message;
};

std::string withoutLineEnd(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

TEST(Peers, RsyslogParsesTheSyslogLines) {
  const std::vector<SyslogCase> cases = {
      {sample()->format(peerFormat(OutputFormat::SYSLOG, " ", false)), "16", "3", "TestSource", "TestSource", "TestSource",
       "-", " 3 alpha beta gamma x"},
      {sample()->format(peerFormat(OutputFormat::SYSLOG_ALT, "\t", true, 4)), "4", "5", "TestSource[5]:", "TestSource",
       "TestSource", "-", ""},
      {sample()->format(peerFormat(OutputFormat::SYSLOG_5424, "\t", false)), "16", "2", "Velun_Agent", "Velun_Agent",
       "Velun_Agent", "TestSource", "2\talpha\tbeta gamma\tx"},
      {heartbeat()->format(peerFormat(OutputFormat::SYSLOG, " ", false, 23)), "23", "4", "AgentHeartBeat",
       "AgentHeartBeat", "AgentHeartBeat", "-", " 05/01/2024 13:04:05 Windows 5.0.0 HeartBeat Mark - alive"},
      {heartbeat("line one\r\nline two")->format(peerFormat(OutputFormat::SYSLOG_ALT, "\t", false)), "16", "4",
       "AgentHeartBeat[]:", "AgentHeartBeat", "AgentHeartBeat", "-",
       "05/01/2024\t13:04:05\tWindows\t5.0.0\tHeartBeat\tline one  line two"},
      {heartbeat()->format(peerFormat(OutputFormat::SYSLOG_5424, ",", true, 0)), "0", "4", "Velun_Agent", "Velun_Agent",
       "Velun_Agent", "AgentHeartBeat", ""},
  };
  Rsyslog peer;
  std::string stream;
  for (const auto& c : cases) stream += c.line;
  ASSERT_TRUE(test::sendTcp(peer.port(), stream, 10s)) << "rsyslog did not start";
  ASSERT_EQ(peer.records(cases.size()).size(), cases.size());
  // The same lines once more as datagrams, one event each, once the stream's records are in.
  for (const auto& c : cases) test::sendUdp(peer.port(), withoutLineEnd(c.line));
  const auto records = peer.records(2 * cases.size());
  ASSERT_EQ(records.size(), 2 * cases.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& c = cases[i % cases.size()];
    const auto& r = records[i];
    SCOPED_TRACE(c.line);
    EXPECT_EQ(r[0], c.facility);
    EXPECT_EQ(r[1], c.severity);
    EXPECT_EQ(r[2], "HOST1");
    EXPECT_EQ(r[3], c.tag);
    EXPECT_EQ(r[4], c.program);
    EXPECT_EQ(r[5], c.appName);
    EXPECT_EQ(r[6], c.msgId);
    // Lines with a checksum: the message runs to the checksum, which the other tests check.
    if (c.message.empty()) {
      EXPECT_NE(r[7].find("EventChecksum="), std::string::npos);
    } else {
      EXPECT_EQ(r[7], c.message);
    }
  }
}

TEST(Peers, RsyslogShowsNilFieldsOfTheRfc5424Header) {
  auto e = std::make_shared<SampleEvent>("HOST1", SampleEvent::Fields{{"A", "a"}}, "");
  auto f = peerFormat(OutputFormat::SYSLOG_5424, "\t", false);
  f.deviceProduct = "";
  Rsyslog peer;
  ASSERT_TRUE(test::sendTcp(peer.port(), e->format(f), 10s));
  const auto records = peer.records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0][2], "HOST1");
  EXPECT_EQ(records[0][5], "-");
  EXPECT_EQ(records[0][6], "-");
  EXPECT_EQ(records[0][7], "4\ta");
}

std::string opensslSha3(const std::string& text) {
  const auto out = test::runWithInput("openssl dgst -sha3-512 -r", text);
  return out.substr(0, out.find(' '));
}

// The checksum of each delimited format equals openssl's SHA3-512 of the line up to it.
TEST(Peers, OpensslRecomputesDelimitedChecksums) {
  for (const std::int32_t type : {OutputFormat::VELUN, OutputFormat::SYSLOG, OutputFormat::SYSLOG_ALT, OutputFormat::SYSLOG_5424}) {
    for (const auto& event : {sample("tab\there"), heartbeat("two\nlines")}) {
      const auto line = event->format(peerFormat(type, "|", true));
      const auto at = line.rfind("|EventChecksum=");
      ASSERT_NE(at, std::string::npos) << line;
      EXPECT_EQ(line.substr(at + 15, 128), opensslSha3(line.substr(0, at))) << line;
    }
  }
}

// jq parses every JSON body; its checksum member is openssl's SHA3-512 of the line without it.
// (A value holding "}}}" takes the member where that "}}}" stands: see the test after this one.)
TEST(Peers, JqParsesEveryJsonBody) {
  const std::string tricky = "quote \" slash / back\\slash }} {{{ \r\n\x01 \xc3\xa9";
  for (const std::int32_t type : {OutputFormat::VELUN_V2, OutputFormat::JSON}) {
    for (const auto& event : {sample(tricky), heartbeat(tricky), sample()}) {
      event->setEventSourceId(true, "source \"7\"");
      for (const bool checksum : {false, true}) {
        const auto line = event->format(peerFormat(type, "\t", checksum));
        SCOPED_TRACE(line);
        const auto bodyStart = line.find('{');
        const std::string body = line.substr(bodyStart);
        // A body jq refuses gives no values at all.
        const auto parsed = test::runWithInput("jq -r '.Event.Data.EventSourceId, .Event.Data.EventChecksum // \"none\", "
                                               "(.Event.Data.B // .Event.Data.Message)'",
                                               body);
        std::istringstream values(parsed);
        std::string sourceId, sum, message;
        std::getline(values, sourceId);
        std::getline(values, sum);
        EXPECT_EQ(sourceId, "source \"7\"");
        if (!checksum) {
          EXPECT_EQ(sum, "none");
          continue;
        }
        const std::string member = ",\"EventChecksum\": \"" + sum + "\"";
        std::string unsummed = withoutLineEnd(line);
        const auto at = unsummed.find(member);
        ASSERT_NE(at, std::string::npos);
        unsummed.erase(at, member.size());
        EXPECT_EQ(sum, opensslSha3(unsummed));
      }
    }
  }
}

// The checksum member stands directly before the first "}}}" that closes the body's objects; a
// value holding "}}}" keeps it, and jq reads that value and the checksum from the line. openssl's
// SHA3-512 of the line without the member is the checksum.
TEST(Peers, OpensslRecomputesTheJsonChecksumBeforeTheFirstTripleBrace) {
  for (const std::int32_t type : {OutputFormat::VELUN_V2, OutputFormat::JSON}) {
    for (const std::string value : {"a }}} b", "beta gamma"}) {
      const auto event = sample(value);
      const auto line = withoutLineEnd(event->format(peerFormat(type, "\t", true)));
      SCOPED_TRACE(line);
      const std::string marker = ",\"EventChecksum\": \"";
      const auto at = line.find(marker);
      ASSERT_NE(at, std::string::npos);
      const std::string sum = line.substr(at + marker.size(), 128);
      std::string unsummed = line;
      unsummed.erase(at, marker.size() + 129);
      // The samples' objects close once, at the end of the body.
      EXPECT_EQ(unsummed.rfind("}}}"), at);
      EXPECT_EQ(sum, opensslSha3(unsummed));
      const auto parsed = test::runWithInput("jq -r '.Event.Data.EventChecksum, .Event.Data.B'", line.substr(line.find('{')));
      EXPECT_EQ(parsed, sum + "\n" + value);
    }
  }
}

}  // namespace
}  // namespace Velun
