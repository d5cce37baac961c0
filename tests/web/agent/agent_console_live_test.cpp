// The agent program's console through curl: the program runs on a host of its own with a console
// password; curl logs in with the login page's nonce, reads the status page, posts the destination
// page, and a restart from the console applies the post to the agent's key and builds a new site
// (the old session is gone).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../../e2e/agent_harness.h"
#include "../../e2e/console_client.h"
#include "../../support/child_process.h"
#include "../../support/peer_helpers.h"
#include "web/server/form.h"

namespace Velun::e2e {
namespace {

constexpr const char* CONSOLE_PASSWORD = "live console password";

TEST(AgentConsoleLive, LoginStatusPageAndRestartThroughTheProgram) {
  AgentHost host;
  const unsigned short port = test::freeLoopbackPort();
  ASSERT_TRUE(host.setConsole(port, CONSOLE_PASSWORD));
  AgentProcess agent(host, {"-c"});
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();

  test::TemporaryDirectory jar;
  const ConsoleClient curl(jar, port);
  ASSERT_TRUE(curl.answers(std::chrono::seconds(20))) << agent.log();

  const auto before = curl.request("/status");
  EXPECT_EQ(statusLine(before.out), "HTTP/1.0 302 Moved Temporarily") << before.out;
  EXPECT_EQ(headerOf(before.out, "Location"), "/auth/login");
  EXPECT_NE(headerOf(before.out, "Strict-Transport-Security"), "");

  // (Failed logins and the lock-out are the site tests' business: each check costs a PBKDF2.)
  EXPECT_TRUE(curl.login(CONSOLE_PASSWORD));

  const auto status = curl.request("/status");
  EXPECT_EQ(statusLine(status.out), "HTTP/1.0 200 OK") << status.out;
  for (const char* expected : {"Agent Status", "<td>Agent Name</td><td>Windows</td>", "AMD64 binary on 64 bit arch",
                               "<li><a href=\"/objective\">Audit Policy Configuration</a></li>"}) {
    EXPECT_NE(status.out.find(expected), std::string::npos) << expected;
  }
  EXPECT_EQ(status.out.find(CONSOLE_PASSWORD), std::string::npos);

  // A post of the destination page with the page's nonce: the store holds it until the restart
  // applies it, which writes it into the agent's key.
  const std::string network = curl.request("/network").out;
  const std::string pageNonce = test::formPageNonce(network);
  ASSERT_FALSE(pageNonce.empty()) << network;
  const auto posted = curl.request("/network", {"nonce=" + pageNonce, "RateLimit=4321", "NetworkOutput1_DNSNAME=127.0.0.1",
                                                "NetworkOutput1_PORT=6161", "NetworkOutput1_PROTOCOL=UDP",
                                                "NetworkOutput1_FORMAT=VELUN", "NetworkOutput1_DELIMITER=|"});
  EXPECT_EQ(headerOf(posted.out, "Location"), "/network") << posted.out;
  EXPECT_NE(curl.request("/network").out.find("Configuration Settings updated successfully"), std::string::npos);
  // The page shown since has a new nonce: the old one is refused.
  const auto replayed = curl.request("/network", {"nonce=" + pageNonce, "RateLimit=1234"});
  EXPECT_EQ(statusLine(replayed.out), "HTTP/1.0 200 OK");
  EXPECT_NE(replayed.out.find(Velun::Form::NONCE_MISMATCH), std::string::npos);

  const auto restart = curl.request("/restart");
  EXPECT_NE(restart.out.find("Applying Settings!"), std::string::npos) << restart.out;
  EXPECT_NE(restart.out.find("var futurePort = " + std::to_string(port) + ";"), std::string::npos);
  ASSERT_TRUE(agent.waitForLog("All changes have been applied to the running system")) << agent.log();
  // The components restart with a new site: the old session is not known there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string location;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto after = curl.request("/status");
    location = headerOf(after.out, "Location");
    if (location == "/auth/login") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(location, "/auth/login") << agent.log();
  const std::string key = "HKLM\\SOFTWARE\\Kovarent\\AuditService\\Network";
  EXPECT_EQ(host.tool({"reg", "get", key, "RateLimit"}).out, "4321\n");
  EXPECT_EQ(host.tool({"reg", "get", key, "Destination1Host"}).out, "127.0.0.1\n");
  EXPECT_EQ(host.tool({"reg", "get", key, "Destination1Delimiter"}).out, "|\n");
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_EQ(agent.log().find(CONSOLE_PASSWORD), std::string::npos);
}

}  // namespace
}  // namespace Velun::e2e
