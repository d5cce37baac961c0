// The velun program as a service of the simulated host and as its own maintenance tool: installed
// with -i, started, controlled and stopped through velun-host, removed with -u; and the command
// line's switches, each run as a process on a fresh host.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../destinations/peers.h"
#include "../support/peer_helpers.h"
#include "../support/run_command.h"
#include "agent_harness.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

// The state column of `velun-host service status`, empty when the tool knows no service.
std::string serviceState(const AgentHost& host) {
  const auto status = host.tool({"service", "status", "VELUN"});
  std::istringstream fields(status.out);
  std::string name;
  std::string state;
  fields >> name >> state;
  return status.exitCode == 0 ? state : "";
}

// The event identifiers the service wrote to the Application log, oldest first.
std::vector<std::string> serviceEvents(const AgentHost& host) {
  const auto listed = host.tool({"evt", "list", "Application"});
  std::vector<std::string> ids;
  std::istringstream lines(listed.out);
  const std::regex row(R"(\tVELUN\t(\d+)\t)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, row)) ids.push_back(match[1].str());
  }
  return ids;
}

std::filesystem::path serviceLog(const AgentHost& host) { return host.root() / "services" / "VELUN.log"; }

TEST(FrameService, RunsUnderTheServiceManagerFromInstallationToRemoval) {
  AgentHost host;
  const auto installed = host.velun({"-i"});
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  EXPECT_NE(installed.out.find("VELUN installed\n"), std::string::npos) << installed.out;
  EXPECT_EQ(serviceState(host), "STOPPED");

  ASSERT_EQ(host.tool({"service", "start", "VELUN"}).exitCode, 0) << test::readFile(serviceLog(host));
  EXPECT_EQ(serviceState(host), "RUNNING");
  // One agent at a time: a second one in the console is refused while the service runs.
  const auto second = host.velun({"-c"});
  EXPECT_NE(second.exitCode, 0);
  EXPECT_NE((second.out + second.err).find("FATAL"), std::string::npos) << second.out << second.err;

  // User control 128 is the agent's; 200 is nobody's and is reported as unsupported.
  EXPECT_EQ(host.tool({"service", "control", "128", "VELUN"}).exitCode, 0);
  EXPECT_EQ(host.tool({"service", "control", "200", "VELUN"}).exitCode, 0);
  EXPECT_EQ(serviceState(host), "RUNNING");
  const auto stopped = host.tool({"service", "stop", "VELUN"});
  ASSERT_EQ(stopped.exitCode, 0) << stopped.err << test::readFile(serviceLog(host));
  EXPECT_EQ(serviceState(host), "STOPPED");
  const std::string log = test::readFile(serviceLog(host));
  EXPECT_NE(log.find("Velun for Windows is starting"), std::string::npos) << log;
  // The stop-pending report, then the stop.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(Updating status \(0x[0-9a-f]+,3)"))) << log;
  EXPECT_EQ(serviceEvents(host), (std::vector<std::string>{"100", "105", "106", "108"}));
  const auto status = host.tool({"service", "status", "VELUN"});
  EXPECT_NE(status.out.find("\texit 0\t"), std::string::npos) << status.out;

  const auto removed = host.velun({"-u"});
  EXPECT_EQ(removed.exitCode, 0);
  EXPECT_NE(removed.out.find("VELUN removed.\n"), std::string::npos) << removed.out;
  EXPECT_EQ(serviceState(host), "");
  EXPECT_EQ(serviceEvents(host).back(), "101");
}

TEST(FrameService, SwitchesAnswerWithTheirExitCodeOutputAndEffect) {
  AgentHost host;
  std::filesystem::create_directories(host.driveC() / "VelunCache");
  ASSERT_TRUE(host.setLocal("Config", "CachePath", "C:\\VelunCache"));
  ASSERT_TRUE(host.setLocal("Network", "Destination1Host", "127.0.0.1"));
  const std::filesystem::path cacheFile = host.driveC() / "VelunCache" / "Windows_1a2b.cache";
  const std::filesystem::path foreignFile = host.driveC() / "VelunCache" / "notes.cache";
  const std::filesystem::path exported = host.driveC() / "out.json";
  const auto fileMode = [](const std::filesystem::path& path) {
    return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
  };
  // The exit codes are those the README lists: the Windows error's lowest byte.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // a regular expression the output must contain
    std::function<bool()> effect;
    std::string err = {};  // a regular expression the log must contain
  };
  const std::vector<Case> cases = {
      {{"-v"}, 0, R"(VELUN Version 5\.8\.1-[0-9a-f]{9}\nThe service is not installed\n)", nullptr},
      {{"-i"}, 0, "VELUN installed\n", [&] { return serviceState(host) == "STOPPED"; }},
      {{"-I"}, 49, "VELUN is already installed\n", nullptr},
      {{"-V"}, 0, "The service is currently installed\n", nullptr},
      {{"-u"}, 0, "VELUN removed\\.\n", [&] { return serviceState(host).empty(); }},
      {{"-U"}, 36, "VELUN is not installed\n", nullptr},
      {{"-e"},
       0,
       "Welcome to disk cache file deletion for 5\\.8\\.1\n",
       [&] { return !std::filesystem::exists(cacheFile) && std::filesystem::exists(foreignFile); }},
      {{"-j", "C:\\out.json"},
       0,
       "",
       [&] {
         return fileMode(exported) == (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write) &&
                test::runCommand("jq -r .Configuration.Network.Destination1Host '" + exported.string() + "'") ==
                    "127.0.0.1" &&
                test::runCommand("jq -r .Configuration.Config.AgentKey '" + exported.string() + "'") == "null";
       }},
      {{"-d"}, 87, "ERROR: The debug option \\(-d\\) requires and argument\n", nullptr},
      {{"-d", "8", "-C"}, 87, "ERROR: Unrecognised option '-C'\n", nullptr},
      {{"help"}, 87, "ERROR: Unrecognised option 'help'\n", nullptr},
      // No switch: the service, which a terminal's start cannot make it; its reason on a line of its own.
      {{},
       39,
       "",
       nullptr,
       R"(\[fatal\] Failed to start service:The service process could not connect to the service controller\.\n)"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    test::writeFile(cacheFile, "x");
    test::writeFile(foreignFile, "x");
    const auto result = host.velun(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    EXPECT_TRUE(std::regex_search(result.out, std::regex(c.out))) << result.out;
    EXPECT_TRUE(std::regex_search(result.err, std::regex(c.err))) << result.err;
    if (c.effect) {
      EXPECT_TRUE(c.effect());
    }
  }
}

}  // namespace
}  // namespace Velun::e2e
