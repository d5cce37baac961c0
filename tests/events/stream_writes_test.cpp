// A stream destination takes the lines of the events queued behind the front one in one write.
// What a write that fails part-way does: the events whose whole line the connection took are
// delivered, once; every other one stays queued, in order, and goes in the next write; nothing
// is lost and nothing is reported sent twice. A scripted stream destination plays the
// connection, with every production delay scaled down.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>

#include "../support/recording_destination.h"
#include "../support/sample_event.h"
#include "base/timing.h"
#include "events/delivery/destination_manager.h"
#include "events/queues/event_cache.h"
#include "events/queues/queue_group.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;

bool streamWaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A stream that is always usable: each write is kept whole (a write of one event goes through
// send(), of several through sendLines()); the first write takes only `cut`
// bytes of its text (what a collector would then have received) and fails, after which the
// stream is usable again at once and says so, as one that reconnected would.
class ScriptedStream : public Destination {
 public:
  ScriptedStream(boost::asio::io_context& io, std::size_t cut) : Destination(io), cut_(cut) {}

  bool isAvailable() const override { return true; }
  std::string getStatus() const override { return "stream:Stream:Available:1"; }
  std::string getDescription() const override { return "stream"; }
  std::string getStatusHtml() const override { return "stream"; }
  // A single event's write: counted in the traffic by the destination, as TCP does.
  void send(std::string_view text, Completion completion) override {
    record(text, text.size());
    statistics().update(static_cast<std::uint32_t>(text.size()));
    postCompletion(std::move(completion), {});
  }
  bool carriesLines() const override { return true; }
  void sendLines(std::string_view text, LinesCompletion completion) override {
    if (!failed_.exchange(true)) {
      const std::size_t taken = std::min(cut_, text.size());
      record(text, taken);
      postCompletion(std::move(completion), boost::asio::error::connection_reset, taken);
      postConnected({});
      return;
    }
    record(text, text.size());
    postCompletion(std::move(completion), {}, text.size());
  }

  // Each write's whole text, and what the collector received: every write's taken bytes.
  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void record(std::string_view text, std::size_t taken) {
    std::lock_guard lock(mutex_);
    writes_.emplace_back(text);
    received_.append(text.substr(0, taken));
  }

  const std::size_t cut_;
  std::atomic<bool> failed_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
  std::string received_;
};

class ScriptedStreamFactory : public test::RecordingDestinationFactory {
 public:
  explicit ScriptedStreamFactory(std::size_t cut) : cut_(cut) {}
  std::shared_ptr<Destination> createTCP(boost::asio::io_context& io, const std::string&, std::uint16_t) override {
    auto made = std::make_shared<ScriptedStream>(io, cut_);
    std::lock_guard lock(mutex_);
    stream_ = made;
    return made;
  }
  std::shared_ptr<ScriptedStream> stream() const {
    std::lock_guard lock(mutex_);
    return stream_;
  }

 private:
  const std::size_t cut_;
  mutable std::mutex mutex_;
  std::shared_ptr<ScriptedStream> stream_;
};

DestinationConfiguration streamRecord() {
  DestinationConfiguration d;
  d.network.host = "127.0.0.1";
  d.network.port = 1;
  d.network.protocol = NetworkConfiguration::TCP;
  d.format.setDelimiter(",");
  return d;
}

class StreamWrites : public ::testing::Test {
 protected:
  void SetUp() override { timing::setScale(0.01); }
  void TearDown() override {
    if (manager_) manager_->stop();
    manager_.reset();
    timing::setScale(1.0);
  }

  // Queues the events, then lets the manager deliver them through a stream whose first write
  // takes `cut` bytes.
  void deliver(const DestinationConfiguration& record, const std::vector<std::shared_ptr<Event>>& events,
               std::size_t cut) {
    cache_.updateQueues(group_, 100, {record});
    group_.setCallback([this](const std::shared_ptr<Queue>&, const std::shared_ptr<Event>& e, Queue::CallbackType type) {
      std::lock_guard lock(mutex_);
      if (type == Queue::SENT) sent_.push_back(e);
    });
    for (const auto& e : events) ASSERT_EQ(group_.push(e), 1);
    factory_ = std::make_shared<ScriptedStreamFactory>(cut);
    manager_ = std::make_unique<DestinationManager>(cache_, factory_);
    manager_->start();
  }

  std::vector<std::shared_ptr<Event>> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  EventCache cache_{1};
  QueueGroup group_;
  std::shared_ptr<ScriptedStreamFactory> factory_;
  std::unique_ptr<DestinationManager> manager_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Event>> sent_;
};

std::vector<std::shared_ptr<Event>> streamEvents(int count) {
  std::vector<std::shared_ptr<Event>> events;
  for (int i = 0; i < count; ++i) {
    events.push_back(std::make_shared<test::SampleEvent>("HOST", test::SampleEvent::Fields{{"N", std::to_string(i)}}));
  }
  return events;
}

// Where the first write is cut: after the whole lines, `into` bytes into the next one (-1: one
// byte short of the end of the last whole line).
struct StreamCut {
  const char* name;
  std::size_t wholeLines;
  int into;
};

class StreamCuts : public StreamWrites, public ::testing::WithParamInterface<StreamCut> {};

TEST_P(StreamCuts, AWriteThatFailsPartWayDeliversOnlyTheWholeLinesItTook) {
  const StreamCut cut = GetParam();
  const auto record = streamRecord();
  const auto events = streamEvents(10);
  std::string first;  // the first write: every event's line
  std::vector<std::string> lines;
  for (const auto& e : events) {
    lines.push_back(e->format(record.format));
    first += lines.back();
  }
  std::size_t taken = 0;
  for (std::size_t i = 0; i < cut.wholeLines; ++i) taken += lines[i].size();
  taken += static_cast<std::size_t>(static_cast<long>(cut.into));
  const std::size_t whole = cut.into < 0 ? cut.wholeLines - 1 : cut.wholeLines;
  deliver(record, events, taken);

  ASSERT_TRUE(streamWaitUntil([&] { return sent().size() == events.size(); })) << sent().size() << " sent";
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent(), events) << "each event reported sent once, in order";
  const auto stream = factory_->stream();
  const auto writes = stream->writes();
  ASSERT_EQ(writes.size(), 2u) << "all ten in the first write, the rest in the second";
  std::string second;
  for (std::size_t i = whole; i < lines.size(); ++i) second += lines[i];
  EXPECT_EQ(writes[0], first);
  EXPECT_EQ(writes[1], second) << "the next write begins with the first line not wholly taken";
  // The collector has every line whole, the cut one too; only the cut one's first part twice.
  EXPECT_EQ(stream->received(), first.substr(0, taken) + second);
  EXPECT_EQ(stream->statistics().getTotalEvents(), events.size()) << "each event counted once";
  EXPECT_TRUE(group_.getQueues().front()->empty());
}

INSTANTIATE_TEST_SUITE_P(Cuts, StreamCuts,
                         ::testing::Values(StreamCut{"NothingTaken", 0, 0}, StreamCut{"WithinTheFirstLine", 1, -1},
                                           StreamCut{"ExactlyTwoLines", 2, 0}, StreamCut{"OneByteIntoTheThird", 2, 1},
                                           StreamCut{"AllButTheLastByte", 10, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The events-per-second budget bounds a write as it bounds single sends: an event joins the
// write only with a unit of its own, and the one refused waits at the front for the refill.
TEST_F(StreamWrites, AWriteTakesNoMoreEventsThanTheBudgetAllows) {
  auto record = streamRecord();
  record.rateLimits.enabled = true;
  record.rateLimits.limit = 3;
  const auto events = streamEvents(7);
  // Cut past every line: no write fails part-way.
  deliver(record, events, std::string::npos);
  ASSERT_TRUE(streamWaitUntil([&] { return sent().size() == events.size(); }));
  EXPECT_EQ(sent(), events);
  std::size_t lines = 0;
  for (const auto& write : factory_->stream()->writes()) {
    const auto count = static_cast<std::size_t>(std::count(write.begin(), write.end(), '\n'));
    EXPECT_LE(count, 3u) << write;
    lines += count;
  }
  EXPECT_EQ(lines, events.size());
}

}  // namespace
}  // namespace Velun
