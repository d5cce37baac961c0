// The states every network destination shows: status texts, HTML spans, the back-off
// countdown, and the per-protocol status lines and descriptions.
#include <gtest/gtest.h>

#include <regex>

#include "destinations/network_destination.h"
#include "destinations/destination_timing.h"
#include "destinations/ssl_auth_tcp_network_destination.h"
#include "destinations/ssl_tcp_network_destination.h"
#include "destinations/tcp_network_destination.h"
#include "destinations/udp_network_destination.h"
#include "io_thread.h"
#include "base/timing.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;

// The smallest concrete destination: its overrides open, advance and close nothing, so no network
// work moves the state behind a test's back. The using declarations sit in the public part, which
// lets the tests call armDelay and setState directly.
class StateOnly : public NetworkDestination {
 public:
  explicit StateOnly(boost::asio::io_context& io) : NetworkDestination(io, "host", 1) {}
  using NetworkDestination::armDelay;
  using NetworkDestination::setState;
  // Drops the completion without calling it, so a test that waited for one through this class
  // would wait for good.
  void send(std::string_view, Completion) override {}

 protected:
  const char* protocolName() const override { return "Test"; }
  void advanceState() override {}
  void closeConnection() override {}
};

// Steps one destination through the state numbers and compares both renderings. The number after
// "Available:" is 1 for Connected and Sending alone. The two delay states are absent here because
// their text carries a running countdown, which the next test covers.
TEST(NetworkDestination, StateTextsAndSpans) {
  struct Case {
    std::int32_t state;
    std::string text;
    std::string html;
  };
  // The two columns are not always the same label: 13 and 14 name TLS in the plain text but not in
  // the span. The numbers 16 and -1 have no label, and both forms then stay well formed around an
  // empty text and an empty class.
  const std::vector<Case> cases = {
      {0, "Initial:Available:0", "<span class='error'>Initial</span>"},
      {1, "Resolving:Available:0", "<span class='success'>Resolving</span>"},
      {2, "Resolve Failed:Available:0", "<span class='error'>Resolve Failed</span>"},
      {4, "Connecting:Available:0", "<span class='informational'>Connecting</span>"},
      {5, "Connect Failed:Available:0", "<span class='error'>Connect Failed</span>"},
      {7, "Connected:Available:1", "<span class='success'>Connected</span>"},
      {8, "Disconnected:Available:0", "<span class='error'>Disconnected</span>"},
      {9, "Sending:Available:1", "<span class='success'>Sending</span>"},
      {10, "Send Failed:Available:0", "<span class='error'>Send Failed</span>"},
      {11, "Handshake:Available:0", "<span class='success'>Handshake</span>"},
      {12, "Handshake Failed:Available:0", "<span class='error'>Handshake Failed</span>"},
      {13, "Authenticating TLS:Available:0", "<span class='success'>Authenticating</span>"},
      {14, "TLS Authentication Failed:Available:0", "<span class='error'>Authentication Failed</span>"},
      {15, "Authentication Key Not Set:Available:0", "<span class='error'>Authentication Key Not Set</span>"},
      {16, ":Available:0", "<span class=''></span>"},
      {-1, ":Available:0", "<span class=''></span>"},
  };
  boost::asio::io_context io;
  StateOnly destination(io);
  EXPECT_EQ(destination.getState(), NetworkDestination::INITIAL);
  for (const auto& c : cases) {
    destination.setState(c.state);
    EXPECT_EQ(destination.stateText(), c.text) << c.state;
    EXPECT_EQ(destination.getStatusHtml(), c.html) << c.state;
  }
}

TEST(NetworkDestination, BackOffCountsDownInProductionSeconds) {
  // At this scale a production second lasts 10 real milliseconds. The setting is not tied to the
  // destination, so the last line of the test puts 1.0 back for whatever runs after it in the same
  // process.
  timing::setScale(0.01);
  boost::asio::io_context io;
  StateOnly destination(io);
  bool fired = false;
  // Compiled before the wait is armed: under a sanitizer a pattern takes a (scaled) second or more.
  const std::regex connectDelay("Connect Delay \\((29|28|27)\\):Available:0");
  const std::regex resolveDelay("<span class='error'>Resolve Delay \\((29|28|27)\\)</span>");
  destination.setState(NetworkDestination::CONNECT_DELAY);
  destination.armDelay(destination_timing::BACKOFF_DELAY, [&] { fired = true; });
  // A busy machine may take a (scaled) second or two between the lines.
  EXPECT_TRUE(std::regex_match(destination.stateText(), connectDelay)) << destination.stateText();
  // Only the state changes here, the wait is not armed again: the resolve text has to count down
  // from the same wait that the connect text has just shown.
  destination.setState(NetworkDestination::RESOLVE_DELAY);
  EXPECT_TRUE(std::regex_match(destination.getStatusHtml(), resolveDelay)) << destination.getStatusHtml();
  const auto armed = std::chrono::steady_clock::now();
  // 150 real milliseconds stand for 15 production seconds, about half of the back-off, so the
  // handler must still be waiting.
  io.run_for(150ms);
  EXPECT_FALSE(fired);
  // The countdown follows the time that has passed, in production seconds.
  const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - armed);
  // With exactly 150 ms passed this gives 29 - 15 = 14, and a shown value from 12 to 15 is
  // accepted. On a slower run `passed` grows and the lower bound falls with it. The margin of two
  // covers time spent before `armed` was taken and after `passed` was.
  const long long expected = 29 - passed.count() / 10;
  const std::string halfway = destination.stateText();
  // stoll stops at the closing parenthesis, so "Resolve Delay (14):Available:0" yields 14.
  const long long shown = std::stoll(halfway.substr(halfway.find('(') + 1));
  EXPECT_LE(shown, 29 - 14) << halfway;
  EXPECT_GE(shown, expected - 2) << halfway;
  // Arming again replaces the wait: the first handler never runs.
  bool second = false;
  // The new wait lasts about 10 real milliseconds. The first one, roughly 300 ms long, would also
  // have ended within the 150 ms already run plus the 200 ms below, so `fired` staying false shows
  // that it was replaced and is not merely pending.
  destination.armDelay(1000ms, [&] { second = true; });
  io.restart();
  io.run_for(200ms);
  EXPECT_FALSE(fired);
  EXPECT_TRUE(second);
  timing::setScale(1.0);
}

TEST(NetworkDestination, StatusLinesAndDescriptions) {
  test::IoThread thread;
  // Every character here apart from the letters needs escaping in HTML, the percent sign included.
  // Descriptions must show the escaped form, status lines the host exactly as given.
  const std::string host = "<a&b>'%\"";
  // No resolve is needed for the texts; these hosts never resolve.
  auto tcp = thread.make<TCPNetworkDestination>(host, std::uint16_t{6161});
  auto tls = thread.make<SSLTCPNetworkDestination>(host, std::uint16_t{6163}, NetworkConfiguration::ANY);
  auto auth = thread.make<SSLAuthTCPNetworkDestination>(host, std::uint16_t{6164}, NetworkConfiguration::STRICT,
                                                        std::string("key"));
  auto udp = thread.make<UDPNetworkDestination>(host, std::uint16_t{514});
  const std::string escaped = "&lt;a&amp;b&gt;&#39;&#37;&quot;";
  EXPECT_EQ(tcp->getDescription(), escaped + ":6161 (TCP)");
  EXPECT_EQ(tls->getDescription(), escaped + ":6163 (TLS TCP)");
  EXPECT_EQ(auth->getDescription(), escaped + ":6164 (TLS_AUTH TCP)");
  EXPECT_EQ(udp->getDescription(), escaped + ":514 (UDP)");
  // rfind with position 0 can match only at the start, which makes it a prefix test: the state
  // text that follows the protocol is left unchecked. The authenticating destination reads "TLS
  // TCP" here although its description says "TLS_AUTH TCP".
  EXPECT_EQ(tcp->getStatus().rfind(host + ":6161:TCP:", 0), 0u) << tcp->getStatus();
  EXPECT_EQ(tls->getStatus().rfind(host + ":6163:TLS TCP:", 0), 0u) << tls->getStatus();
  EXPECT_EQ(auth->getStatus().rfind(host + ":6164:TLS TCP:", 0), 0u) << auth->getStatus();
  EXPECT_EQ(udp->getStatus().rfind(host + ":514:UDP:", 0), 0u) << udp->getStatus();
  EXPECT_EQ(tls->getVerificationMode(), NetworkConfiguration::ANY);
  thread.release(tcp);
  thread.release(tls);
  thread.release(auth);
  thread.release(udp);
}

}  // namespace
}  // namespace Velun
