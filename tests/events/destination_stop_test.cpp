// A stop of the destination manager while a line is on its way to a TCP collector: a collector
// that takes the rest within the stop's bound gets the whole line, and the event counts as
// delivered; one that takes nothing gets a cut line, the stop says so, and the event stays
// queued. Real peers on 127.0.0.1: rsyslog, stalled with SIGSTOP, and a listener that never reads.
#include <gtest/gtest.h>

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
#include "events/destination_manager.h"
#include "events/event_cache.h"
#include "events/queue_group.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;

// Enough bytes queued that the kernel's buffers between the agent and a collector that reads
// nothing fill long before the queue is empty: a write is then left waiting.
constexpr std::size_t kStopEvents = 4000;
constexpr std::size_t kStopEventBytes = 4000;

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
  void start(unsigned short port) {
    record_ = stopTcp(port);
    cache_.updateQueues(group_, kStopEvents, {record_});
    queue_ = group_.getQueues().front();
    for (std::size_t i = 0; i < kStopEvents; ++i) {
      auto e = std::make_shared<test::SampleEvent>(
          "HOST", test::SampleEvent::Fields{{"N", std::to_string(i)}, {"Pad", std::string(kStopEventBytes, 'x')}});
      lines_.push_back(e->format(record_.format));
      ASSERT_NE(group_.push(e), 0);
    }
    manager_ = std::make_unique<DestinationManager>(cache_, defaultDestinationFactory());
    manager_->start();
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
};

TEST_F(DestinationStop, AWriteBegunAtTheStopIsFinishedWhenTheCollectorTakesItInTime) {
  // The stop's bound becomes two seconds: time enough for the test to let the collector go on.
  timing::setScale(0.2);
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
  // Every line the collector has is whole, and it has exactly the events the queue let go.
  const std::size_t delivered = kStopEvents - queue_->size();
  ASSERT_TRUE(collector.waitForLines(delivered, 30s));
  std::this_thread::sleep_for(200ms);
  const auto received = collector.lines();
  ASSERT_EQ(received.size(), delivered);
  for (std::size_t i = 0; i < received.size(); ++i) {
    ASSERT_EQ(received[i] + "\n", lines_[i]) << "line " << i << " is not the whole event";
  }
  EXPECT_GT(queue_->size(), 0u) << "what was not begun stays queued";
}

TEST_F(DestinationStop, ACollectorThatTakesNothingGetsACutLineAndTheStopSaysSo) {
  timing::setScale(0.01);
  test::TcpListener collector(test::TcpListener::SILENT);
  start(collector.port());
  ASSERT_TRUE(waitUntilStuck());
  const std::size_t waiting = queue_->size();
  const auto front = queue_->front();
  test::LogCapture log;
  const auto began = std::chrono::steady_clock::now();
  manager_->stop();
  EXPECT_TRUE(log.contains("did not take the write in progress within 10 seconds")) << "the stop says it cut the line";
  EXPECT_GE(std::chrono::steady_clock::now() - began, timing::scaled(std::chrono::seconds(10)));
  EXPECT_EQ(queue_->size(), waiting) << "the event whose line was cut stays queued";
  EXPECT_EQ(queue_->front(), front);
}

}  // namespace
}  // namespace Velun
