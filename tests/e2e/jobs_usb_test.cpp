// USB device notices through the whole program: the agent installed and started under the
// simulated service manager with USB monitoring on, a device plugged in and out with velun-host,
// and the arrival (4230) and removal (4231) events at an rsyslog destination.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "../destinations/peers.h"
#include "agent_harness.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

bool lineWith(const test::Rsyslog& rsyslog, const std::string& first, const std::string& second) {
  for (const auto& line : rsyslog.lines()) {
    if (line.find(first) != std::string::npos && line.find(second) != std::string::npos) return true;
  }
  return false;
}

TEST(JobsUsbNotices, APluggedDeviceArrivesAndLeavesAtTheDestination) {
  AgentHost host;
  test::Rsyslog rsyslog(test::Rsyslog::UDP);
  ASSERT_TRUE(rsyslog.ready());
  std::filesystem::create_directories(host.driveC() / "VelunCache");
  ASSERT_TRUE(host.setLocal("Network", "Destination1Host", "127.0.0.1"));
  ASSERT_TRUE(host.setLocal("Network", "Destination1Port", rsyslog.port()));
  ASSERT_TRUE(host.setLocal("Network", "Destination1SocketType", 0u));
  ASSERT_TRUE(host.setLocal("Config", "CachePath", "C:\\VelunCache"));
  ASSERT_TRUE(host.setLocal("Config", "EnableUSB", 1u));
  // Information events of the System log with the two notice identifiers, any user.
  ASSERT_TRUE(host.setLocal("Objective", "Objective1", "0,4,4,4,0,1,0,0,0,0\t2\t16\t4230\t**\t0\t*\t0\t0\t*\t0\t0"));
  ASSERT_TRUE(host.setLocal("Objective", "Objective2", "0,4,4,4,0,1,0,0,0,0\t2\t16\t4231\t**\t0\t*\t0\t0\t*\t0\t0"));

  const auto installed = host.velun({"-i"});
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  const auto started = host.tool({"service", "start"});
  ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
  const auto status = host.tool({"service", "status"});
  ASSERT_NE(status.out.find("RUNNING"), std::string::npos) << status.out;

  const auto plugged = host.tool({"usb", "plug", "0781:5567", "Stick01"});
  ASSERT_EQ(plugged.exitCode, 0) << plugged.err;
  EXPECT_TRUE(test::waitUntil([&] { return lineWith(rsyslog, "4230", "ARRIVAL notification for device: USB\\VID_0781&PID_5567\\Stick01"); }, 20s))
      << (rsyslog.lines().empty() ? "nothing arrived" : rsyslog.lines().back());
  const auto unplugged = host.tool({"usb", "unplug", "0781:5567", "Stick01"});
  ASSERT_EQ(unplugged.exitCode, 0) << unplugged.err;
  EXPECT_TRUE(test::waitUntil([&] { return lineWith(rsyslog, "4231", "REMOVAL notification"); }, 20s));

  const auto stopped = host.tool({"service", "stop"});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.out << stopped.err;
  // One registration: each change came exactly once.
  std::size_t arrivals = 0;
  for (const auto& line : rsyslog.lines()) {
    if (line.find("ARRIVAL notification") != std::string::npos) ++arrivals;
  }
  EXPECT_EQ(arrivals, 1u);
}

}  // namespace
}  // namespace Velun::e2e
