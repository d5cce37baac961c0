// Named events and mutexes shared with velun-host, run as a second process.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "../support/child_process.h"
#include "host_tool.h"
#include "../support/sim_host.h"
#include "win/error.h"
#include "win/handle.h"
#include "win/synch.h"

namespace win {
namespace {

using namespace std::chrono_literals;
using Velun::test::ProcessResult;
using Velun::test::hostTool;

// Waits until another process owns the mutex (a wait of ours then times out).
void waitUntilOwnedElsewhere(HANDLE mutex) {
  for (int i = 0; i < 2000; ++i) {
    const DWORD r = WaitForSingleObject(mutex, 0);
    if (r == WAIT_TIMEOUT) return;
    ReleaseMutex(mutex);
    std::this_thread::sleep_for(5ms);
  }
  FAIL() << "the other process never took the mutex";
}

TEST(SyncCommandsTest, AMutexLeftOwnedByAnEndedProcessIsAbandoned) {
  const struct {
    std::vector<std::string> args;
    std::chrono::milliseconds bound;  // the tool is killed after this
    DWORD expected;
  } cases[] = {
      {{"sync", "hold", "Global\\VelunAgentUSBLock", "--for", "100", "--release"}, 30s, WAIT_OBJECT_0},
      {{"sync", "hold", "Global\\VelunAgentUSBLock", "--for", "100"}, 30s, WAIT_ABANDONED},
      // Killed while owning it: nothing of the tool runs at its end.
      {{"sync", "hold", "Global\\VelunAgentUSBLock", "--for", "60000"}, 2s, WAIT_ABANDONED},
  };
  for (const auto& c : cases) {
    UniqueHandle mutex(CreateMutexA(nullptr, FALSE, "Global\\VelunAgentUSBLock"));
    ASSERT_TRUE(mutex);
    auto holder = std::async(std::launch::async, [&] { return hostTool(c.args, c.bound); });
    waitUntilOwnedElsewhere(mutex.get());
    EXPECT_EQ(c.expected, WaitForSingleObject(mutex.get(), 20000)) << c.args.size();
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
    const ProcessResult held = holder.get();
    EXPECT_EQ("owned\n", held.out) << held.err;
  }
  // The next owner after an abandoned one is told so, then the mutex is plain again.
  const ProcessResult again = hostTool({"sync", "hold", "Local\\VelunAgentUSBLock", "--release"});
  EXPECT_EQ("owned\n", again.out) << again.err;
}

TEST(SyncCommandsTest, TheToolSetsANamedEventOfARunningProcessAndListsIt) {
  UniqueHandle event(CreateEventA(nullptr, TRUE, FALSE, "Global\\VelunStopEvent"));
  ASSERT_TRUE(event);
  auto waiter = std::async(std::launch::async, [&] { return WaitForSingleObject(event.get(), 20000); });
  EXPECT_EQ(std::future_status::timeout, waiter.wait_for(20ms));
  const ProcessResult set = hostTool({"sync", "set", "Global\\VelunStopEvent"});
  ASSERT_EQ(0, set.exitCode) << set.err;
  EXPECT_EQ(WAIT_OBJECT_0, waiter.get());

  UniqueHandle mutex(CreateMutexA(nullptr, TRUE, "VelunListed"));
  const ProcessResult listed = hostTool({"sync", "list"});
  EXPECT_NE(std::string::npos, listed.out.find("event\tVelunStopEvent\tset manual\tholders")) << listed.out;
  EXPECT_NE(std::string::npos, listed.out.find("mutex\tVelunListed\towned by ")) << listed.out;
  ASSERT_EQ(0, hostTool({"sync", "reset", "VelunStopEvent"}).exitCode);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event.get(), 0));
  EXPECT_EQ(1, hostTool({"sync", "set", "VelunListed"}).exitCode);  // a mutex's name
}

}  // namespace
}  // namespace win
