/*
 * Exercises the start and stop cycle of Thread and the request, wait and signal handshake of
 * ThreadSynchronization. Small subclasses record what run() and the stop hook saw, and the tests
 * read it once the thread is joined or a promise has delivered it. Some calls have no time limit,
 * so one that wrongly blocks shows as a hanging test.
 */
#include "base/thread.h"
#include "base/thread_synchronization.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/thread/exceptions.hpp>

namespace Velun {
namespace {

class LoopWorker : public Thread {
 public:
  // Stopping here, not in the base destructor, joins the thread while the counters and overrides
  // it uses still exist.
  ~LoopWorker() override { stop(); }
  std::atomic<int> runs{0};
  std::atomic<int> stops{0};
  std::atomic<bool> sawRunning{false};

 protected:
  void run() override {
    ++runs;
    sawRunning = isRunning();
    while (isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void onStop() override { ++stops; }
};

TEST(Thread, StartsStopsAndRestarts) {
  LoopWorker w;
  w.start();
  w.start();  // a second start while the thread exists creates none
  EXPECT_TRUE(w.isRunning());
  // Without this wait, stop() could clear the running state before run() has read it, and
  // sawRunning would stay false.
  for (int i = 0; i < 5000 && !w.sawRunning; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  w.stop();
  EXPECT_FALSE(w.isRunning());
  EXPECT_EQ(w.runs, 1);
  EXPECT_TRUE(w.sawRunning);
  w.start();
  w.stop();
  EXPECT_EQ(w.runs, 2);
  EXPECT_EQ(w.stops, 2);
}

TEST(Thread, StopWithoutStartOnlyCallsHook) {
  LoopWorker w;
  w.stop();
  w.stop();
  EXPECT_EQ(w.stops, 2);
  EXPECT_EQ(w.runs, 0);
}

class SelfStopper : public Thread {
 public:
  std::promise<std::string> outcome;
  std::atomic<bool> hookCalled{false};
  ~SelfStopper() override {
    // After a stop from its own thread the worker no longer counts as running, so this does not
    // join it; the test must call stop() again itself.
    if (isRunning()) stop();
  }

 protected:
  void run() override {
    try {
      stop();
      outcome.set_value("no error");
    } catch (const boost::thread_resource_error& e) {
      // Ending in "stopped" proves that the running state was cleared before the join threw.
      outcome.set_value(std::string(e.what()) + (isRunning() ? " running" : " stopped"));
    }
  }
  void onStop() override { hookCalled = true; }
};

TEST(Thread, StopFromOwnThreadThrowsSelfJoin) {
  SelfStopper w;
  auto result = w.outcome.get_future();
  w.start();
  const std::string text = result.get();
  EXPECT_NE(text.find("trying joining itself"), std::string::npos) << text;
  EXPECT_NE(text.find("stopped"), std::string::npos);
  EXPECT_TRUE(w.hookCalled);
  w.stop();  // from the controlling thread the join works
}

class Unwaitable : public ThreadSynchronization {
 public:
  bool isWaitable() override { return false; }
};

TEST(ThreadSynchronization, RequestReturnsAtOnceWhenSignalled) {
  ThreadSynchronization s;
  EXPECT_TRUE(s.isSignalled());
  s.request();
  s.reset();
  s.signal();  // nobody waiting: stays signalled
  EXPECT_TRUE(s.isSignalled());
  s.request();
}

TEST(ThreadSynchronization, RequestBlocksUntilSignal) {
  ThreadSynchronization s;
  s.reset();
  std::atomic<bool> returned{false};
  std::thread requester([&] {
    s.request();
    returned = true;
  });
  // Time for a faulty request() to return early; a requester that starts late cannot fail the
  // check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);
  s.signal();
  requester.join();
  EXPECT_TRUE(returned);
}

TEST(ThreadSynchronization, WaitBlocksUntilRequestAndRequesterUntilSignal) {
  ThreadSynchronization s;
  std::atomic<bool> woke{false};
  std::atomic<bool> requestDone{false};
  std::thread worker([&] {
    s.wait();
    woke = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(requestDone);
    s.signal();
  });
  // wait() clears "signalled" on entry; wait until the worker is inside it.
  while (s.isSignalled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Requested while still signalled, this would return at once and leave the worker waiting for
  // good.
  s.request();
  requestDone = true;
  worker.join();
  EXPECT_TRUE(woke);
}

// A stop and a remote restart may wait for the same safe point: one signal lets both go on.
TEST(ThreadSynchronization, OneSignalReleasesEveryRequester) {
  ThreadSynchronization s;
  s.reset();
  std::atomic<int> returned{0};
  std::thread first([&] {
    s.request();
    ++returned;
  });
  std::thread second([&] {
    s.request();
    ++returned;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(returned, 0);
  s.signal();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (returned < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Not an ASSERT: leaving the test here would destroy joinable threads, which terminates the
  // program.
  EXPECT_EQ(returned, 2) << "a requester was left waiting";
  // Free a requester left behind, so the threads can be joined either way.
  while (returned < 2) {
    s.signal();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  first.join();
  second.join();
}

TEST(ThreadSynchronization, UnwaitableChangesNothing) {
  Unwaitable s;
  s.reset();
  // Neither wait() nor request() may block, as no second thread could release them, and the state
  // must stay as reset() left it.
  s.wait();
  s.request();
  EXPECT_FALSE(s.isSignalled());
}

}  // namespace
}  // namespace Velun
