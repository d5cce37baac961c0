// The destination manager's count of what a TCP collector has: an event is delivered once the
// collector's end has acknowledged its whole line, not when the agent's socket took it. A
// collector that stalls and is then killed, or that stalls until the agent gives its connection
// up at the write deadline, loses at most what its own receive buffer acknowledged; every other
// line counts as queued again and goes again, in order, on the next connection. The collector here is a
// plain socket on 127.0.0.1 with a small receive buffer, which the test reads as it likes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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
#include "win/sim/system/network_links.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kEvents = 3000;
constexpr std::size_t kEventBytes = 2000;
// What the collector's end takes in while its program reads nothing (the kernel doubles it).
constexpr int kReceiveBuffer = 4096;

class AcknowledgedDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write deadline of 3 s, a back-off of 1.5 s.
    timing::setScale(0.05);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    const int reuse = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    auto address = test::loopbackAddress(0);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);

    DestinationConfiguration record;
    record.network.host = "127.0.0.1";
    record.network.port = ntohs(address.sin_port);
    record.network.protocol = NetworkConfiguration::TCP;
    record.format.setDelimiter(",");
    cache_.updateQueues(group_, kEvents, {record});
    queue_ = group_.getQueues().front();
    for (std::size_t i = 0; i < kEvents; ++i) {
      auto e = std::make_shared<test::SampleEvent>(
          "HOST", test::SampleEvent::Fields{{"N", std::to_string(i)}, {"Pad", std::string(kEventBytes, 'x')}});
      lines_.push_back(e->format(record.format));
      ASSERT_NE(group_.push(e), 0);
    }
    manager_ = std::make_unique<DestinationManager>(cache_, defaultDestinationFactory());
    manager_->start();
  }
  void TearDown() override {
    manager_.reset();
    ::close(listener_);
    timing::setScale(1.0);
  }

  int accept(std::chrono::seconds timeout) {
    timeval wait{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return ::accept(listener_, nullptr, nullptr);
  }

  // Waits until the queue stops shrinking for a while: the collector takes nothing more.
  bool waitUntilStuck() {
    std::size_t last = queue_->size();
    auto steadySince = std::chrono::steady_clock::now();
    const auto deadline = steadySince + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      const std::size_t now = queue_->size();
      if (now != last) {
        last = now;
        steadySince = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - steadySince > 500ms) {
        return true;
      }
    }
    return false;
  }

  // Everything the connection carries until it ends, and how it ended (0 or the error).
  static std::string readToEnd(int peer, int& ended, std::size_t upTo = std::string::npos) {
    std::string got;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        ended = n == 0 ? 0 : errno;
        return got;
      }
      got.append(buffer.data(), static_cast<std::size_t>(n));
      if (got.size() >= upTo) return got;
    }
  }

  // The events from `first` on, as the collector gets them.
  std::string linesFrom(std::size_t first) const {
    std::string text;
    for (std::size_t i = first; i < lines_.size(); ++i) text += lines_[i];
    return text;
  }
  std::size_t delivered() { return kEvents - queue_->size(); }

  // The bytes of the first n events' lines.
  std::size_t bytesOf(std::size_t n) const {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) bytes += lines_[i].size();
    return bytes;
  }

  // The collector takes the first connection in and reads nothing; then it is killed, or it is
  // left stalled until the agent gives the connection up at its deadline. Then it reads the
  // next connection to its end.
  void stallThenEnd(bool killed) {
    test::LogCapture log;
    const int first = accept(10s);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(waitUntilStuck());
    // Its end acknowledged what its receive buffer holds, not the megabytes the agent's socket
    // took and holds for it.
    const std::size_t acknowledged = delivered();
    EXPECT_LE(bytesOf(acknowledged), 2u * kReceiveBuffer) << acknowledged << " events delivered";
    std::string fromFirst;
    if (killed) {
      // Its program ends without reading: the kernel resets the connection, and what it held is lost.
      const linger reset{1, 0};
      ::setsockopt(first, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    } else {
      // Still stalled when the deadline passes: the agent resets the connection, and the
      // collector reads what its end acknowledged, nothing after it.
      ASSERT_TRUE(test::waitUntil([&] { return log.contains("Write timeout"); }, 10s));
      EXPECT_EQ(delivered(), acknowledged);
      int ended = 0;
      fromFirst = readToEnd(first, ended);
      EXPECT_EQ(ended, ECONNRESET);
      EXPECT_GE(fromFirst.size(), bytesOf(acknowledged));
      EXPECT_LT(fromFirst.size(), bytesOf(acknowledged + 1)) << "more than its end had acknowledged";
      EXPECT_TRUE(fromFirst.substr(0, bytesOf(acknowledged)) == linesFrom(0).substr(0, bytesOf(acknowledged)));
    }
    ::close(first);
    // Its connection over, what it did not acknowledge counts as queued again until the next
    // connection sends it: the queue takes no more than its capacity meanwhile.
    EXPECT_TRUE(test::waitUntil([&] { return queue_->sentCount() == 0; }, 10s))
        << queue_->sentCount() << " events still counted as sent";
    EXPECT_EQ(queue_->size(), kEvents - acknowledged);
    EXPECT_FALSE(queue_->isFull());
    // The next connection carries every event the first one's end did not acknowledge, in
    // order, each once.
    const int second = accept(20s);
    ASSERT_GE(second, 0);
    const std::string expected = linesFrom(acknowledged);
    int ended = 0;
    const std::string fromSecond = readToEnd(second, ended, expected.size());
    EXPECT_EQ(fromSecond.size(), expected.size());
    EXPECT_TRUE(fromSecond == expected) << "the next connection does not carry the rest whole and in order";
    if (!killed) {
      // A line its end had begun to acknowledge reaches it cut, and whole on the next connection.
      EXPECT_EQ(expected.rfind(fromFirst.substr(bytesOf(acknowledged)), 0), 0u);
    }
    EXPECT_TRUE(test::waitUntil([&] { return queue_->size() == 0; }, 10s)) << queue_->size();
    ::close(second);
  }

  int listener_ = -1;
  EventCache cache_{1};
  QueueGroup group_;
  std::shared_ptr<Queue> queue_;
  std::vector<std::string> lines_;
  std::unique_ptr<DestinationManager> manager_;
};

TEST_F(AcknowledgedDelivery, AStalledCollectorKilledBeforeTheDeadlineLosesOnlyWhatItsEndAcknowledged) {
  stallThenEnd(true);
}

TEST_F(AcknowledgedDelivery, AConnectionGivenUpAtTheDeadlineIsResetAndItsUnacknowledgedLinesGoAgain) {
  stallThenEnd(false);
}

// What went out and waits for its acknowledgement takes no place in the queue: a collector
// behind a link with a round trip of 200 ms, whose acknowledgements the agent learns that late,
// gets thousands of events a second through a queue of 16, not 16 a round trip. They are
// delivered (taken out of the queue) only as their acknowledgements come.
TEST(AcknowledgedDeliveryFar, ACollectorARoundTripAwayGetsEventsAtItsPaceNotAQueueARoundTrip) {
  constexpr std::size_t kFarEvents = 4000;
  constexpr std::size_t kFarCapacity = 16;
  constexpr auto kRoundTrip = 200ms;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = test::loopbackAddress(0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const unsigned short port = ntohs(address.sin_port);
  win::sim::setNetworkLink({"127.0.0.1", port, kRoundTrip});
  // The collector reads everything at once.
  std::atomic<std::size_t> received{0};
  std::thread collector([&] {
    const int peer = ::accept(listener, nullptr, nullptr);
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received += static_cast<std::size_t>(std::count(buffer.begin(), buffer.begin() + n, '\n'));
    }
    ::close(peer);
  });

  DestinationConfiguration record;
  record.network.host = "127.0.0.1";
  record.network.port = port;
  record.network.protocol = NetworkConfiguration::TCP;
  EventCache cache{1};
  QueueGroup group;
  cache.updateQueues(group, kFarCapacity, {record});
  const auto queue = group.getQueues().front();
  auto manager = std::make_unique<DestinationManager>(cache, defaultDestinationFactory());
  // However the test ends: the manager stops, the collector ends, the link goes.
  struct Ends {
    std::unique_ptr<DestinationManager>& manager;
    int listener;
    std::thread& collector;
    unsigned short port;
    ~Ends() {
      manager.reset();
      ::shutdown(listener, SHUT_RDWR);
      ::close(listener);
      collector.join();
      win::sim::setNetworkLink({"127.0.0.1", port, std::chrono::milliseconds(0)});
    }
  } ends{manager, listener, collector, port};
  manager->start();
  const auto began = std::chrono::steady_clock::now();
  std::size_t mostInFlight = 0;
  const std::atomic<bool> offering{true};
  // A queue's places taken a round trip each would take a minute: the test gives up long before.
  const auto deadline = began + 10s;
  for (std::size_t i = 0; i < kFarEvents; ++i) {
    auto e = std::make_shared<test::SampleEvent>("HOST", test::SampleEvent::Fields{{"N", std::to_string(i)}});
    ASSERT_TRUE(Queue::offerUntilTaken([&] { return group.push(e) != 0; }, deadline, offering))
        << "only " << i << " events taken in 10 s: what waits for acknowledgements takes places in the queue";
    mostInFlight = std::max(mostInFlight, queue->sentCount());
  }
  ASSERT_TRUE(test::waitUntil([&] { return received.load() == kFarEvents; }, 20s)) << received.load();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 5s) << "the queue's places held what waited for acknowledgements";
  EXPECT_GT(mostInFlight, kFarCapacity) << "what waits for its acknowledgement took places in the queue";
  EXPECT_GT(queue->size(), 0u) << "delivered before the link could have acknowledged the last";
  EXPECT_TRUE(test::waitUntil([&] { return queue->size() == 0; }, 10s)) << "acknowledged at last";
}

}  // namespace
}  // namespace Velun
