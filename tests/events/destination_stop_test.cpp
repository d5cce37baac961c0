// A stop of the destination manager while lines are on their way to a TCP collector: the write
// ends at the end of the line it is in, so a collector that takes that line gets it whole, the
// whole lines the collector acknowledged count as delivered, and the lines behind them stay
// queued. A collector that takes nothing holds the stop about a second, not ten: its connection
// is reset, it may get a cut line, the stop says so, and that event stays queued. Real peers on
// 127.0.0.1: rsyslog, stalled with SIGSTOP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../destinations/peers.h"
#include "../support/log_capture.h"
#include "../support/sample_event.h"
#include "base/timing.h"
#include "destinations/destination_factory.h"
#include "events/delivery/destination_manager.h"
#include "events/queues/event_cache.h"
#include "events/queues/queue_group.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;

// Enough bytes queued that the kernel's buffers between the agent and a collector that reads
// nothing fill long before the queue is empty: a write is then left waiting (lines below the
// collector's limit of 8 KiB, nine of them to a write).
constexpr std::size_t kStopEvents = 4000;
constexpr std::size_t kStopEventBytes = 7000;

DestinationConfiguration stopTcp(unsigned short port) {
  DestinationConfiguration d;
  d.network.host = "127.0.0.1";
  d.network.port = port;
  d.network.protocol = NetworkConfiguration::TCP;
  d.format.setDelimiter(",");
  return d;
}

class DestinationStop : public ::testing::Test {
 protected:
  void TearDown() override {
    manager_.reset();
    timing::setScale(1.0);
  }

  // Queues the events for the collector on the port and starts delivering them.
  void start(unsigned short port, std::size_t events = kStopEvents, std::size_t eventBytes = kStopEventBytes) {
    record_ = stopTcp(port);
    cache_.updateQueues(group_, events, {record_});
    queue_ = group_.getQueues().front();
    for (std::size_t i = 0; i < events; ++i) {
      auto e = std::make_shared<test::SampleEvent>(
          "HOST", test::SampleEvent::Fields{{"N", std::to_string(i)}, {"Pad", std::string(eventBytes, 'x')}});
      lines_.push_back(e->format(record_.format));
      ASSERT_NE(group_.push(e), 0);
    }
    manager_ = std::make_unique<DestinationManager>(cache_, defaultDestinationFactory());
    manager_->start();
  }

  // A listener for a collector that never reads, with a small receive buffer: the test holds its
  // end of each connection. -1 when it cannot listen.
  static int silentListener(unsigned short& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto address = test::loopbackAddress(0);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(listener);
      return -1;
    }
    port = ntohs(address.sin_port);
    return listener;
  }

  // Waits until the queue stops shrinking: the collector takes nothing and a write waits.
  bool waitUntilStuck() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::size_t last = queue_->size();
    auto steadySince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      const std::size_t now = queue_->size();
      if (now != last || now == kStopEvents) {
        last = now;
        steadySince = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - steadySince > 300ms) {
        return now > 0;
      }
    }
    return false;
  }

  EventCache cache_{1};
  QueueGroup group_;
  DestinationConfiguration record_;
  std::shared_ptr<Queue> queue_;
  std::vector<std::string> lines_;
  std::unique_ptr<DestinationManager> manager_;

  // What the collector received once it has read everything: the whole lines, which must be
  // the events the queue let go, in order, and at most one cut line, the start of the line of
  // the event now at the front of the queue.
  void expectWholeLinesDeliveredAndTheRestQueued(const test::Rsyslog& collector, bool cutAllowed) {
    const std::size_t delivered = kStopEvents - queue_->size();
    ASSERT_TRUE(collector.waitForLines(delivered, 30s));
    std::this_thread::sleep_for(300ms);
    const auto received = collector.lines();
    std::size_t whole = 0;
    while (whole < received.size() && whole < lines_.size() && received[whole] + "\n" == lines_[whole]) ++whole;
    EXPECT_EQ(whole, delivered) << "the whole lines the connection took are the events delivered";
    ASSERT_LE(received.size(), whole + 1) << "only the line in progress may be cut";
    if (received.size() == whole + 1) {
      EXPECT_TRUE(cutAllowed) << "a collector that takes the line gets it whole";
      EXPECT_EQ(lines_[whole].rfind(received[whole], 0), 0u) << "the cut line is the start of the front event's";
    }
    EXPECT_GT(queue_->size(), 0u) << "what was not begun stays queued";
  }
};

TEST_F(DestinationStop, AWriteBegunAtTheStopEndsWithItsLineWhenTheCollectorTakesIt) {
  test::Rsyslog collector(test::Rsyslog::TCP);
  ASSERT_TRUE(collector.ready());
  collector.pause();
  start(collector.port());
  ASSERT_TRUE(waitUntilStuck());
  test::LogCapture log;
  auto stopped = std::async(std::launch::async, [this] { manager_->stop(); });
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("Stopping: the write in progress to"); }, 10s));
  collector.resume();
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  stopped.get();
  EXPECT_FALSE(log.contains("did not take the write in progress"));
  expectWholeLinesDeliveredAndTheRestQueued(collector, false);
}

// Production durations: the stop's bound is ten seconds, but a collector that takes nothing holds
// it about one.
TEST_F(DestinationStop, ACollectorThatTakesNothingGetsACutLineAndTheStopSaysSoAfterASecond) {
  test::Rsyslog collector(test::Rsyslog::TCP);
  ASSERT_TRUE(collector.ready());
  collector.pause();
  start(collector.port());
  ASSERT_TRUE(waitUntilStuck());
  test::LogCapture log;
  const auto began = std::chrono::steady_clock::now();
  manager_->stop();
  const auto lasted = std::chrono::steady_clock::now() - began;
  EXPECT_LT(lasted, 3s) << "a collector that takes nothing holds the stop";
  // A write that stands between two lines ends at once, with nothing cut; lines sent whole that
  // the collector did not acknowledge stay queued, and the reset that keeps them from reaching it
  // may cut the one its end had begun to take.
  const bool cut = log.contains("did not take the write in progress (it took nothing of it for 1000 ms); its "
                                "connection closes with the line cut") ||
                   log.contains("event(s) it was sent (it took nothing for 1000 ms); its connection closes with the "
                                "line cut");
  EXPECT_TRUE(cut || lasted < 500ms || log.contains("its connection closes with a reset")) << "the stop says so";
  if (cut) {
    EXPECT_GE(lasted, 1s);
  }
  collector.resume();
  expectWholeLinesDeliveredAndTheRestQueued(collector, cut);
}

// One line of 16 MiB to a collector that takes nothing: the kernel's buffers take a few MiB of it
// and the write waits in the middle of the line, which no wait between two lines shows. The stop
// gives the write up a second after the collector last took a byte, not at its ten-second bound,
// and the event stays queued.
TEST_F(DestinationStop, ALineTheCollectorTakesNothingMoreOfHoldsTheStopASecondNotItsBound) {
  unsigned short port = 0;
  const int listener = silentListener(port);
  ASSERT_GE(listener, 0);
  start(port, 1, 16u << 20);
  const int collector = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(collector, 0);
  // The buffers are full once what the collector's end holds stops growing.
  int held = 0;
  auto steadySince = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::waitUntil(
      [&] {
        int now = 0;
        ::ioctl(collector, FIONREAD, &now);
        if (now != held || now == 0) {
          held = now;
          steadySince = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - steadySince > 1s;
      },
      20s));
  test::LogCapture log;
  const auto began = std::chrono::steady_clock::now();
  manager_->stop();
  const auto lasted = std::chrono::steady_clock::now() - began;
  EXPECT_GE(lasted, 900ms) << "the stop cut a line the collector had not stopped taking";
  // Well below the ten-second bound that a stop waiting on the line would reach, with room for
  // a machine so loaded that the stop's own steps take seconds.
  EXPECT_LT(lasted, 8s) << "a collector that takes nothing held the stop";
  EXPECT_TRUE(log.contains("did not take the write in progress (it took nothing of it for 1000 ms); its connection "
                           "closes with the line cut"));
  EXPECT_EQ(queue_->size(), 1u) << "the event stays queued";
  ::close(collector);
  ::close(listener);
}

// A collector that takes nothing until the write deadline: the connection is reset while the
// running agent goes on, the collector keeps the start of the line in progress, and the agent
// says so as a stop does; the events it did not acknowledge stay queued.
TEST_F(DestinationStop, AWriteDeadlineThatCutsALineSaysSo) {
  unsigned short port = 0;
  const int listener = silentListener(port);
  ASSERT_GE(listener, 0);
  test::LogCapture log;
  timing::setScale(0.02);  // the write deadline comes after 1.2 s
  start(port, 64);
  const int collector = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(collector, 0);
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("Write timeout"); }, 30s));
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("lost its connection with the line cut: the "); }, 10s));
  EXPECT_GT(queue_->size(), 0u) << "what the collector did not acknowledge stays queued";
  ::close(collector);
  ::close(listener);
}

}  // namespace
}  // namespace Velun
