/*
 * Exercises events, mutexes and the waits over them, mostly with a zero time-out, so that a wait
 * doubles as a probe: WAIT_OBJECT_0 says the object was signalled, and for an auto-reset event or
 * a mutex the probe also takes it. Where a test needs a second thread to block or to own
 * something, that thread reports through a future, a promise or a counter. Last errors are read in
 * the thread that made the call, since they are kept per thread. Most handles sit in UniqueHandle,
 * which closes them at the end of their scope.
 */
#include "win/synch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../support/sim_host.h"
#include "win/access_rights.h"
#include "win/error.h"
#include "win/handle.h"
#include "win/sim/host/host_db.h"

namespace win {
namespace {

using namespace std::chrono_literals;

HANDLE testEvent(bool manual, bool initial, const char* name = nullptr) { return CreateEventA(nullptr, manual, initial, name); }

// Waits with a bound for something another thread does; never a production time-out.
template <typename T>
bool finishedInTime(std::future<T>& future) {
  // A false answer doesn't stop the other thread: a future from std::async still blocks in its
  // destructor until that thread has ended.
  return future.wait_for(10s) == std::future_status::ready;
}

TEST(SynchTest, EventsReleaseWaitersByTheirResetMode) {
  const struct {
    bool manual;
    bool initial;
    std::vector<DWORD> waits;  // successive waits with no time-out
  } cases[] = {
      {false, true, {WAIT_OBJECT_0, WAIT_TIMEOUT}},
      {true, true, {WAIT_OBJECT_0, WAIT_OBJECT_0}},
      {false, false, {WAIT_TIMEOUT}},
      {true, false, {WAIT_TIMEOUT}},
  };
  // Each row gets a fresh event and runs its waits on it in order. The auto-reset event that
  // starts set gives WAIT_OBJECT_0 and then WAIT_TIMEOUT, because the first wait resets it; the
  // manual-reset one passes twice.
  for (const auto& c : cases) {
    UniqueHandle e(testEvent(c.manual, c.initial));
    ASSERT_TRUE(e);
    for (const DWORD expected : c.waits) EXPECT_EQ(expected, WaitForSingleObject(e.get(), 0)) << c.manual << c.initial;
  }
  // A reset undoes a set that no wait has seen yet, so the probe after it times out.
  UniqueHandle manual(testEvent(true, false));
  ASSERT_TRUE(SetEvent(manual.get()));
  ASSERT_TRUE(ResetEvent(manual.get()));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(manual.get(), 0));
}

TEST(SynchTest, AnAutoResetEventWakesOneWaiterAManualOneAll) {
  for (const bool manual : {false, true}) {
    UniqueHandle e(testEvent(manual, false));
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        if (WaitForSingleObject(e.get(), 10000) == WAIT_OBJECT_0) ++woken;
      });
    }
    // Gives the waiters time to block before the set. One that starts later still counts, as the
    // event stays set until a wait takes it.
    std::this_thread::sleep_for(30ms);
    SetEvent(e.get());
    while (woken.load() == 0) std::this_thread::sleep_for(1ms);
    if (manual) {
      // A manual-reset event stays set: every waiter passes, also one that a loaded machine
      // started only after the set.
      for (int spin = 0; spin < 10000 && woken.load() < 3; ++spin) std::this_thread::sleep_for(1ms);
    } else {
      // Leaves time for a wrong second wake to show before the count is compared with 1.
      std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(manual ? 3 : 1, woken.load()) << manual;
    // One more waiter each time: an auto-reset event set twice before a waiter takes it is set once.
    while (woken.load() < 3) {
      // The auto-reset event comes here with a count of 1 and needs two rounds, 1 to 2 and 2 to 3;
      // the manual-reset one is already at 3 and skips the loop. Waiting for the count to move
      // keeps two sets from merging into one.
      const int before = woken.load();
      SetEvent(e.get());
      for (int spin = 0; spin < 10000 && woken.load() == before; ++spin) std::this_thread::sleep_for(1ms);
    }
    // The threads refer to e and woken, so they must be joined before both go out of scope at the
    // end of the round.
    for (auto& t : waiters) t.join();
    EXPECT_EQ(3, woken.load());
  }
}

TEST(SynchTest, AMutexIsOwnedRecursivelyByOneThread) {
  // TRUE makes the creating thread the owner at once, so the wait below raises the ownership count
  // from 1 to 2.
  UniqueHandle m(CreateMutexA(nullptr, TRUE, nullptr));
  ASSERT_TRUE(m);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m.get(), 0));  // owned twice now
  auto other = std::async(std::launch::async, [&] {
    const DWORD wait = WaitForSingleObject(m.get(), 0);
    // Cleared so that ERROR_NOT_OWNER can only come from ReleaseMutex, not from anything before
    // it.
    SetLastError(0);
    const BOOL released = ReleaseMutex(m.get());
    return std::make_tuple(wait, released, GetLastError());
  });
  ASSERT_TRUE(finishedInTime(other));
  EXPECT_EQ(std::make_tuple(WAIT_TIMEOUT, FALSE, ERROR_NOT_OWNER), other.get());
  // Two acquisitions need two releases. The third one fails, which shows that the count was
  // exactly 2.
  EXPECT_TRUE(ReleaseMutex(m.get()));
  EXPECT_TRUE(ReleaseMutex(m.get()));
  EXPECT_FALSE(ReleaseMutex(m.get()));
  EXPECT_EQ(ERROR_NOT_OWNER, GetLastError());
  // Only another thread can prove that the mutex is free, since a wait by its owner would succeed
  // either way.
  auto later = std::async(std::launch::async, [&] {
    const DWORD wait = WaitForSingleObject(m.get(), 0);
    ReleaseMutex(m.get());
    return wait;
  });
  ASSERT_TRUE(finishedInTime(later));
  EXPECT_EQ(WAIT_OBJECT_0, later.get());
}

TEST(SynchTest, AMutexWhoseThreadEndsIsAbandonedOnce) {
  // The cast gives both elements the type const char*, without which the list's type can't be
  // deduced.
  for (const char* name : {static_cast<const char*>(nullptr), "Local\\VelunAbandonTest"}) {
    UniqueHandle m(CreateMutexA(nullptr, FALSE, name));
    ASSERT_TRUE(m);
    // The thread ends while it owns the mutex, and join makes sure it has ended before the next
    // wait.
    std::thread([&] { ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m.get(), 0)); }).join();
    // WAIT_ABANDONED still grants ownership, so the release after it succeeds. This wait also uses
    // up the mark: the next one answers plain WAIT_OBJECT_0.
    EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(m.get(), 0)) << (name ? name : "unnamed");
    EXPECT_TRUE(ReleaseMutex(m.get()));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m.get(), 0));
    EXPECT_TRUE(ReleaseMutex(m.get()));
  }
}

TEST(SynchTest, AWaiterIsWokenWhenTheOwnerReleasesOrEnds) {
  UniqueHandle m(CreateMutexA(nullptr, FALSE, "Global\\VelunHandOver"));
  std::promise<void> owned;
  std::promise<void> finish;
  std::thread owner([&] {
    WaitForSingleObject(m.get(), 0);
    // Reported only after the wait, so the waiter started below can't get the mutex first.
    owned.set_value();
    finish.get_future().wait();  // ends owning it
  });
  owned.get_future().wait();
  auto waiter = std::async(std::launch::async, [&] { return WaitForSingleObject(m.get(), 10000); });
  EXPECT_EQ(std::future_status::timeout, waiter.wait_for(50ms));
  // The owner returns without calling ReleaseMutex. The end of its thread is what wakes the
  // waiter, hence WAIT_ABANDONED and not WAIT_OBJECT_0.
  finish.set_value();
  owner.join();
  ASSERT_TRUE(finishedInTime(waiter));
  EXPECT_EQ(WAIT_ABANDONED, waiter.get());
}

TEST(SynchTest, WaitForMultipleObjectsRefusesBadArguments) {
  UniqueHandle e(testEvent(true, true));
  // One handle more than the 64 that a single wait accepts. All are the same event, which a wait
  // for any allows and a wait for all refuses.
  std::vector<HANDLE> many(65, e.get());
  HANDLE twice[] = {e.get(), e.get()};
  const struct {
    DWORD count;
    const HANDLE* handles;
    BOOL all;
  } cases[] = {{0, many.data(), FALSE}, {65, many.data(), FALSE}, {1, nullptr, FALSE}, {2, twice, TRUE}};
  for (const auto& c : cases) {
    // Every row expects the same error, so it's cleared first to keep one row's value from passing
    // for the next.
    SetLastError(0);
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(c.count, c.handles, c.all, 0)) << c.count;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError()) << c.count;
  }
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(64, many.data(), FALSE, 0));
  EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, twice, FALSE, 0) + 1);
  // One unknown handle fails the whole wait, even though the event before it is set.
  HANDLE unknown[] = {e.get(), reinterpret_cast<HANDLE>(0x1234)};
  EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(2, unknown, FALSE, 0));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST(SynchTest, WaitAnyAnswersTheLowestIndexWaitAllTakesEverythingAtOnce) {
  UniqueHandle a(testEvent(false, false));
  UniqueHandle b(testEvent(false, true));
  UniqueHandle c(testEvent(false, true));
  HANDLE set[] = {a.get(), b.get(), c.get()};
  // Both b and c are set; index 1 wins, and only b is reset by it.
  EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(3, set, FALSE, 0));
  // Not all are set: nothing is taken, c stays set.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(3, set, TRUE, 0));
  SetEvent(a.get());
  SetEvent(b.get());
  // c is still set from its creation, so setting a and b completes the three.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(3, set, TRUE, 0));
  for (HANDLE h : set) EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(h, 0));

  // A wait for all over a named mutex, an unnamed event and a named event, completed from
  // another thread.
  UniqueHandle m(CreateMutexA(nullptr, FALSE, "VelunWaitAll"));
  UniqueHandle named(testEvent(true, false, "VelunWaitAllEvent"));
  // The mutex is free, but a was taken above and named starts unset, so the wait can't end before
  // both are set.
  HANDLE mixed[] = {m.get(), a.get(), named.get()};
  auto waiter = std::async(std::launch::async, [&] {
    const DWORD result = WaitForMultipleObjects(3, mixed, TRUE, 10000);
    ReleaseMutex(m.get());
    return result;
  });
  EXPECT_EQ(std::future_status::timeout, waiter.wait_for(30ms));
  SetEvent(a.get());
  EXPECT_EQ(std::future_status::timeout, waiter.wait_for(30ms));
  // Sets the event through a second handle, opened by name, so the waiter has to notice a change
  // made through a handle it doesn't hold.
  UniqueHandle opened(OpenEventA(EVENT_MODIFY_STATE, FALSE, "VelunWaitAllEvent"));
  ASSERT_TRUE(opened);
  SetEvent(opened.get());
  ASSERT_TRUE(finishedInTime(waiter));
  EXPECT_EQ(WAIT_OBJECT_0, waiter.get());
}

TEST(SynchTest, AWaitOnAHandleClosedMeanwhileFails) {
  for (const char* name : {static_cast<const char*>(nullptr), "VelunClosedDuringWait"}) {
    // A plain handle, because it's closed by hand below and must not be closed a second time by an
    // owner.
    HANDLE e = testEvent(true, false, name);
    // Never set, so closing e is the only thing that can end the INFINITE wait.
    HANDLE other = testEvent(true, false);
    auto waiter = std::async(std::launch::async, [&] {
      HANDLE both[] = {other, e};
      const DWORD result = WaitForMultipleObjects(2, both, FALSE, INFINITE);
      return std::make_pair(result, GetLastError());
    });
    // The wait must already be running at the close; one begun on a closed handle would show
    // nothing about waking.
    EXPECT_EQ(std::future_status::timeout, waiter.wait_for(30ms));
    ASSERT_TRUE(CloseHandle(e));
    ASSERT_TRUE(finishedInTime(waiter));
    EXPECT_EQ(std::make_pair(WAIT_FAILED, ERROR_INVALID_HANDLE), waiter.get());
    CloseHandle(other);
  }
}

TEST(SynchTest, NamedObjectsFollowTheNamingRules) {
  UniqueHandle first(CreateMutexA(nullptr, FALSE, "Global\\VelunAgentLockTest"));
  ASSERT_TRUE(first);
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());
  {
    // Both prefixes, and the narrow and wide calls, lead to the same mutex. The call succeeds
    // either way, so only the last error tells a new object from an existing one.
    UniqueHandle again(CreateMutexW(nullptr, TRUE, u"Local\\VelunAgentLockTest"));
    ASSERT_TRUE(again);
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    // The existing mutex is opened, not taken: initialOwner only applies to a new one.
    auto other = std::async(std::launch::async, [&] {
      const DWORD r = WaitForSingleObject(first.get(), 0);
      ReleaseMutex(first.get());
      return r;
    });
    ASSERT_TRUE(finishedInTime(other));
    EXPECT_EQ(WAIT_OBJECT_0, other.get());
  }
  const struct {
    std::string name;
    DWORD error;
  } refused[] = {
      {"VelunAgentLockTest", ERROR_INVALID_HANDLE},  // a mutex's name, asked for as an event
      {"Global\\Velun\\Nested", ERROR_PATH_NOT_FOUND},
      {std::string(MAX_PATH + 1, 'x'), ERROR_FILENAME_EXCED_RANGE},
  };
  // The first name has no prefix and still meets the mutex. The second has a further backslash
  // after its prefix, and the third is 261 characters long, one over MAX_PATH.
  for (const auto& r : refused) {
    EXPECT_EQ(nullptr, CreateEventA(nullptr, TRUE, FALSE, r.name.c_str())) << r.name;
    EXPECT_EQ(r.error, GetLastError()) << r.name;
  }
  EXPECT_EQ(nullptr, OpenMutexA(SYNCHRONIZE, FALSE, "VelunNoSuchMutex"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  EXPECT_EQ(nullptr, OpenMutexA(SYNCHRONIZE, FALSE, "velunagentlocktest"));  // names keep their case
  // The handle in again was closed with its block, so this is the last one.
  first.reset();
  EXPECT_EQ(nullptr, OpenMutexA(SYNCHRONIZE, FALSE, "VelunAgentLockTest"));  // gone with its last handle
}

TEST(SynchTest, HandlesKeepTheirRightsAndFlags) {
  UniqueHandle e(testEvent(true, false, "VelunRightsEvent"));
  // Rights belong to the handle, not to the event: this one may only wait and the next may only
  // set, though both open the same object.
  UniqueHandle waitOnly(OpenEventA(SYNCHRONIZE, FALSE, "VelunRightsEvent"));
  UniqueHandle setOnly(OpenEventW(EVENT_MODIFY_STATE, TRUE, u"VelunRightsEvent"));
  EXPECT_FALSE(SetEvent(waitOnly.get()));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(setOnly.get(), 0));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_TRUE(SetEvent(setOnly.get()));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waitOnly.get(), 0));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle inherited(CreateMutexA(&inherit, FALSE, nullptr));
  // A start value no check expects, so the call must really write the flags.
  DWORD flags = 99;
  ASSERT_TRUE(GetHandleInformation(inherited.get(), &flags));
  EXPECT_EQ(HANDLE_FLAG_INHERIT, flags);
  ASSERT_TRUE(GetHandleInformation(setOnly.get(), &flags));
  EXPECT_EQ(HANDLE_FLAG_INHERIT, flags);
  // The mask names both flags but the value holds only one, so a single call clears inheritance
  // and sets protection.
  ASSERT_TRUE(SetHandleInformation(inherited.get(), HANDLE_FLAG_INHERIT | HANDLE_FLAG_PROTECT_FROM_CLOSE,
                                   HANDLE_FLAG_PROTECT_FROM_CLOSE));
  ASSERT_TRUE(GetHandleInformation(inherited.get(), &flags));
  EXPECT_EQ(HANDLE_FLAG_PROTECT_FROM_CLOSE, flags);
  EXPECT_FALSE(CloseHandle(inherited.get()));
  // Protection has to be lifted again, or UniqueHandle couldn't close the handle at the end of the
  // test.
  ASSERT_TRUE(SetHandleInformation(inherited.get(), HANDLE_FLAG_PROTECT_FROM_CLOSE, 0));
  EXPECT_FALSE(SetHandleInformation(inherited.get(), 0x100, 0));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(SynchTest, AFacilityChangeWakesABlockedThread) {
  auto& db = sim::HostDb::instance();
  const std::uint64_t seen = db.generation("synch test");
  // With no announcement and no time to wait, the call hands back the count it was given, so an
  // unchanged value means a time-out.
  EXPECT_EQ(seen, db.waitForChange("synch test", seen, 0ms));
  auto waiter = std::async(std::launch::async, [&] { return db.waitForChange("synch test", seen, 10s); });
  EXPECT_EQ(std::future_status::timeout, waiter.wait_for(30ms));
  db.announce("synch test");
  ASSERT_TRUE(finishedInTime(waiter));
  // One announcement raises the count by exactly one.
  EXPECT_EQ(seen + 1, waiter.get());
}

}  // namespace
}  // namespace win
