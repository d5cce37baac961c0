// What an idle agent keeps mapped: libcurl and the libraries it brings along are loaded only
// for a management console, so an agent without one never maps them.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include "agent_harness.h"

namespace Velun::e2e {
namespace {

std::string mappedFiles(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str();
}

TEST(AgentIdle, AnAgentWithoutAConsoleDoesNotLoadLibcurl) {
  AgentHost host;
  ASSERT_TRUE(host.setLocal("Config", "AgentLog", 9u));
  AgentProcess agent(host, {"-c"});
  // The console client has run its first cycle and found no console to talk to.
  ASSERT_TRUE(agent.waitForLog("No Remote Set/Available, sleeping")) << agent.log();
  const std::string maps = mappedFiles(agent.pid());
  ASSERT_NE(maps.find("libssl.so"), std::string::npos) << maps;  // the listing is the agent's
  EXPECT_EQ(maps.find("libcurl"), std::string::npos) << maps;
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
}

}  // namespace
}  // namespace Velun::e2e
