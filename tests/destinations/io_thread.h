// An I/O context run on a thread of its own, as the destination manager runs the destinations'
// context, with the means to run code on that thread and wait for its result.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "destinations/destination.h"
#include "base/timing.h"

namespace Velun::test {

class IoThread {
 public:
  IoThread() : work_(boost::asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
  ~IoThread() { stop(); }

  // Runs the function on the I/O thread and returns its result.
  template <typename Function>
  auto call(Function function) -> decltype(function()) {
    std::packaged_task<decltype(function())()> task(std::move(function));
    auto result = task.get_future();
    boost::asio::post(io, [&task] { task(); });
    return result.get();
  }

  // Makes a destination on the I/O thread; it is released there too.
  template <typename T, typename... Arguments>
  std::shared_ptr<T> make(Arguments&&... arguments) {
    return call([&] { return std::make_shared<T>(io, std::forward<Arguments>(arguments)...); });
  }
  // The same with a connected callback that counts into `counter`, installed before anything
  // the destination started can complete.
  template <typename T, typename... Arguments>
  std::shared_ptr<T> makeCounted(std::atomic<int>& counter, Arguments&&... arguments) {
    return call([&] {
      auto made = std::make_shared<T>(io, std::forward<Arguments>(arguments)...);
      made->setConnectedCallback([&counter](const boost::system::error_code& code) {
        if (!code) ++counter;
      });
      return made;
    });
  }
  template <typename T>
  void release(std::shared_ptr<T>& destination) {
    call([&] { destination.reset(); });
  }

  // Hands the text to the destination on the I/O thread; the future gets the completion's code.
  std::future<boost::system::error_code> send(const std::shared_ptr<Destination>& destination, std::string text) {
    auto promise = std::make_shared<std::promise<boost::system::error_code>>();
    auto result = promise->get_future();
    call([&] {
      destination->send(text, [promise](const boost::system::error_code& code) { promise->set_value(code); });
    });
    return result;
  }

  // Sends events of a megabyte until one is not delivered, as happens once the buffers on both
  // ends are full and the collector reads nothing; the outcome of that one and how many went.
  std::pair<boost::system::error_code, std::uint64_t> sendUntilRefused(const std::shared_ptr<Destination>& destination,
                                                                       int attempts = 64) {
    const std::string event(1 << 20, 'e');
    std::uint64_t delivered = 0;
    for (int i = 0; i < attempts; ++i) {
      if (const auto result = deliver(destination, event + "\n")) return {result, delivered};
      ++delivered;
    }
    return {boost::system::error_code(), delivered};
  }

  // Sends and waits for the completion.
  boost::system::error_code deliver(const std::shared_ptr<Destination>& destination, std::string text,
                                    std::chrono::seconds patience = std::chrono::seconds(10)) {
    auto result = send(destination, std::move(text));
    if (result.wait_for(patience) != std::future_status::ready) return boost::asio::error::timed_out;
    return result.get();
  }

  void stop() {
    work_.reset();
    io.stop();
    if (thread_.joinable()) thread_.join();
  }

  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The fixture of a destination's tests: durations scaled to `ScalePercent` per cent, the destination made
// with a counting connected callback and released on the I/O thread before the thread stops.
template <typename D, int ScalePercent = 1>
class DestinationTest : public ::testing::Test {
 protected:
  void SetUp() override { timing::setScale(ScalePercent / 100.0); }
  void TearDown() override {
    if (destination) thread.release(destination);
    thread.stop();
    timing::setScale(1.0);
  }

  template <typename... Arguments>
  void make(Arguments&&... arguments) {
    destination = thread.makeCounted<D>(connected, std::forward<Arguments>(arguments)...);
  }

  IoThread thread;
  std::shared_ptr<D> destination;
  std::atomic<int> connected{0};
};

}  // namespace Velun::test
