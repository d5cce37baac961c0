// The run queue of the destination manager's thread, on an I/O context run by the test's own
// thread: the order of its handlers, how many run per pass of the context, and what a handler
// that throws leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "destinations/local_run_queue.h"

namespace Velun {
namespace {

// Runs the context one Asio handler at a time until it has nothing left; returns how many ran.
std::size_t runCountingPasses(boost::asio::io_context& io) {
  std::size_t handlers = 0;
  while (io.run_one() > 0) ++handlers;
  io.restart();
  return handlers;
}

TEST(LocalRunQueue, RunsHandlersInTheirOrderNeverInsideThePost) {
  boost::asio::io_context io(1);
  const auto queue = LocalRunQueue::create(io);
  std::vector<std::string> ran;
  boost::asio::post(io, [&] {
    for (int i = 0; i < 3; ++i) {
      queue->post([&, i](const boost::system::error_code& code) {
        ran.push_back(std::to_string(i) + ":" + std::to_string(code.value()));
      },
                  i == 1 ? boost::asio::error::connection_reset : boost::system::error_code{});
    }
    ran.push_back("posted");
    EXPECT_EQ(queue->size(), 3u);
  });
  io.run();
  const std::string reset = std::to_string(static_cast<int>(boost::asio::error::connection_reset));
  EXPECT_EQ(ran, (std::vector<std::string>{"posted", "0:0", "1:" + reset, "2:0"}));
  EXPECT_EQ(queue->size(), 0u);
}

// The handlers of two destinations that each queue their next one while they run: every handler
// queued later runs after those already waiting, so they take turns, across batches too, and
// the ring grows past its first size without losing its order.
TEST(LocalRunQueue, HandlersThatQueueTheirSuccessorTakeTurns) {
  boost::asio::io_context io(1);
  const auto queue = LocalRunQueue::create(io, 3);
  std::string ran;
  std::function<void(char, int)> step = [&](char name, int left) {
    ran += name;
    if (left > 0) queue->post([&, name, left](const boost::system::error_code&) { step(name, left - 1); });
  };
  boost::asio::post(io, [&] {
    // A backlog that makes the ring grow while the turns go on.
    for (int i = 0; i < 40; ++i) queue->post([&](const boost::system::error_code&) { ran += '.'; });
    queue->post([&](const boost::system::error_code&) { step('a', 4); });
    queue->post([&](const boost::system::error_code&) { step('b', 4); });
  });
  io.run();
  EXPECT_EQ(ran, std::string(40, '.') + "ababababab");
}

// One Asio handler runs at most a batch of queued handlers, so the context's other handlers
// (sockets, timers, posts from other threads) wait for one batch at most.
TEST(LocalRunQueue, RunsAtMostOneBatchPerPassOfTheContext) {
  struct Case {
    std::size_t batch;
    std::size_t handlers;
  };
  for (const auto& c : std::vector<Case>{{1, 5}, {4, 10}, {32, 32}, {32, 33}, {32, 200}, {0, 3}}) {
    SCOPED_TRACE("batch " + std::to_string(c.batch) + ", handlers " + std::to_string(c.handlers));
    boost::asio::io_context io(1);
    const auto queue = LocalRunQueue::create(io, c.batch);
    const std::size_t batch = c.batch == 0 ? 1 : c.batch;
    std::size_t ran = 0;
    std::size_t ranBeforeOther = 0;
    boost::asio::post(io, [&] {
      for (std::size_t i = 0; i < c.handlers; ++i) queue->post([&](const boost::system::error_code&) { ++ran; });
      // Posted to the context behind the first batch: it runs before the second one.
      boost::asio::post(io, [&] { ranBeforeOther = ran; });
    });
    const std::size_t passes = runCountingPasses(io);
    EXPECT_EQ(ran, c.handlers);
    EXPECT_EQ(ranBeforeOther, std::min(batch, c.handlers));
    // The post that queued them, the other handler, and one Asio handler per batch.
    EXPECT_EQ(passes, 2 + (c.handlers + batch - 1) / batch);
  }
}

// A handler that throws ends the context's run as any of its handlers would; what was queued
// behind it runs when the context runs again instead of being stranded.
TEST(LocalRunQueue, HandlersBehindOneThatThrowsRunLater) {
  boost::asio::io_context io(1);
  const auto queue = LocalRunQueue::create(io, 8);
  std::vector<int> ran;
  boost::asio::post(io, [&] {
    for (int i = 0; i < 5; ++i) {
      queue->post([&, i](const boost::system::error_code&) {
        ran.push_back(i);
        if (i == 1) throw std::runtime_error("handler failed");
      });
    }
  });
  EXPECT_THROW(io.run(), std::runtime_error);
  EXPECT_EQ(ran, (std::vector<int>{0, 1}));
  io.restart();
  io.run();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(queue->size(), 0u);
}

// Handlers still queued when the queue's last owner lets go of it are destroyed, not run, and
// what they hold is released.
TEST(LocalRunQueue, ReleasedWithHandlersWaiting) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  {
    boost::asio::io_context io(1);
    auto queue = LocalRunQueue::create(io);
    bool ran = false;
    boost::asio::post(io, [&, held = std::move(held)]() mutable {
      queue->post([&ran, held = std::move(held)](const boost::system::error_code&) { ran = true; });
    });
    io.run_one();
    queue.reset();
    EXPECT_FALSE(watch.expired()) << "the batch posted to the context still holds the queue";
    EXPECT_FALSE(ran);
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace Velun
