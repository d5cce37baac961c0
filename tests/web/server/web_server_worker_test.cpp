// The worker's life: pause and resume, stop while paused, a stop racing the start, and a port
// that cannot be bound at first.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "../../support/child_process.h"
#include "../../support/log_capture.h"
#include "../../support/peer_helpers.h"
#include "console_server.h"
#include "base/timing.h"

namespace Velun::test {
namespace {

// Runs the action on a thread of its own; false when it did not end in time.
template <typename Action>
bool endsWithin(std::chrono::seconds time, Action action) {
  // The future returned by std::async joins its thread when destroyed, so the action has ended by
  // the time this returns, and callers may capture their locals by reference.
  auto done = std::async(std::launch::async, action);
  return done.wait_for(time) == std::future_status::ready;
}

// The body goes to /dev/null and curl writes just the status code, so `out` is a bare "200" on
// success. curl's own limit of 30 s runs out before the 40 s given to the process.
ProcessResult fetch(const ConsoleServer& console) {
  return runProcess({"/usr/bin/curl", "-sk", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code}",
                     console.url("/static.html")},
                    std::chrono::seconds(40));
}

TEST(WebServerWorkerTest, RequestsSentDuringAPauseAreAnsweredAfterTheResume) {
  LogCapture log;
  ConsoleServer console;
  // Answered before the pause, so the silence further down comes from the pause and not from a
  // console still starting.
  ASSERT_EQ(fetch(console).out, "200");
  console.server().wait();
  EXPECT_TRUE(log.contains("pausing server, active connections:"));
  EXPECT_TRUE(log.contains("Thread Paused"));
  // The request blocks while the worker is paused, so it needs its own thread; this one must stay
  // free to call signal().
  auto during = std::async(std::launch::async, [&console] { return fetch(console); });
  EXPECT_EQ(during.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << "nothing is served";
  console.server().signal();
  EXPECT_EQ(during.get().out, "200");
  EXPECT_TRUE(log.contains("Thread Resumed"));
}

TEST(WebServerWorkerTest, StopEndsAPausedWorker) {
  ConsoleServer console;
  // No signal() follows: stop() alone has to wake the paused worker and end it.
  console.server().wait();
  EXPECT_TRUE(endsWithin(std::chrono::seconds(20), [&console] { console.server().stop(); }));
  EXPECT_FALSE(console.server().isRunning());
}

TEST(WebServerWorkerTest, StopRacingTheStartEnds) {
  TestSite site;
  // Repeated because the order in which the worker's start and the stop meet varies from run to
  // run.
  for (int i = 0; i < 20; ++i) {
    WebServer server("0", site, 0, "127.0.0.1", "Web");
    const bool ended = endsWithin(std::chrono::seconds(20), [&server] {
      server.start();
      server.stop();
    });
    ASSERT_TRUE(ended) << "round " << i;
    EXPECT_FALSE(server.isRunning());
  }
  // Captured only from here on, so the message checked below comes from the server that was never
  // started, not from the rounds above.
  LogCapture log;
  WebServer idle("0", site, 0, "127.0.0.1", "Web");
  idle.stop();
  EXPECT_TRUE(log.contains("WebServer Shutdown request received"));
}

TEST(WebServerWorkerTest, PortHeldElsewhereIsRetriedUntilFree) {
  timing::setScale(0.01);  // 10 s between attempts become 100 ms
  {
    LogCapture log;
    const unsigned short port = freeLoopbackPort();
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopbackAddress(port);
    // Bound and listening before the server starts, so that its first bind fails.
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    TestSite site;
    WebServer server(std::to_string(port), site, 0, "127.0.0.1", "Web");
    server.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Two failures are needed: one would show only that the bind failed, the second that it was
    // tried again.
    while (log.matching("Error in webserver, sleeping before restart: bind").size() < 2 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(log.matching("Error in webserver, sleeping before restart: bind").size(), 2u);
    EXPECT_TRUE(log.contains("(address 127.0.0.1, port " + std::to_string(port) +
                             "; the console's port is WebPort of the Remote section)"));
    EXPECT_TRUE(log.contains("Starting HTTPS Interface. Address: 127.0.0.1, Port:" + std::to_string(port)));
    ::close(holder);
    // With the port released, a later attempt can bind it. The limit is 10 s past the first
    // deadline, so at most about 20 s after the start.
    while (server.boundPort() != port && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(server.boundPort(), port);
    server.stop();
  }
  // Restored after the block, so the server is already destroyed and its last waits ran at the
  // short scale.
  timing::setScale(1.0);
}

}  // namespace
}  // namespace Velun::test
