// WaitForSingleObject, WaitForMultipleObjects and Sleep.
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "win/access_rights.h"
#include "win/error.h"
#include "win/synch.h"
#include "win/sim/sync/sync_object.h"

namespace win {

namespace {

using sim::sync::Domain;
using sim::sync::SyncHandle;
using Clock = std::chrono::steady_clock;

// How often a wait looks again at a mutex held by another process: that process may end without
// anyone raising a counter.
constexpr std::chrono::milliseconds kForeignOwnerLook{50};
// Must differ from what a finished wait can return: object and abandoned results, WAIT_TIMEOUT and
// WAIT_FAILED.
constexpr DWORD kWaitNotYet = 0xFFFFFFFE;

using WaitHandles = std::array<std::shared_ptr<SyncHandle>, MAXIMUM_WAIT_OBJECTS>;

DWORD waitFailed(DWORD error) {
  SetLastError(error);
  return WAIT_FAILED;
}

// Under the locks: the result when the wait is satisfied now, kWaitNotYet otherwise.
DWORD tryWaitNow(const WaitHandles& held, DWORD count, bool all) {
  // The lowest ready index wins and only that object is taken. An abandoned mutex at index 2
  // yields WAIT_ABANDONED + 2.
  if (!all) {
    for (DWORD i = 0; i < count; ++i) {
      if (sim::sync::isReady(held[i]->object)) return sim::sync::take(held[i]->object) + i;
    }
    return kWaitNotYet;
  }
  // All objects are checked before the first is taken, so a wait that isn't satisfied yet changes
  // none of them.
  for (DWORD i = 0; i < count; ++i) {
    if (!sim::sync::isReady(held[i]->object)) return kWaitNotYet;
  }
  DWORD result = WAIT_OBJECT_0;
  for (DWORD i = 0; i < count; ++i) {
    // take() stands left of && so that it runs for each object; swapped, it would be skipped after
    // the first abandoned mutex. If indexes 1 and 2 are both abandoned, the result stays
    // WAIT_ABANDONED_0 + 1.
    if (sim::sync::take(held[i]->object) == WAIT_ABANDONED && result == WAIT_OBJECT_0) result = WAIT_ABANDONED_0 + i;
  }
  return result;
}

DWORD waitForObjects(DWORD count, const HANDLE* handles, bool all, DWORD milliseconds) {
  // The upper bound also keeps the index into the fixed-size array below in range.
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) return waitFailed(ERROR_INVALID_PARAMETER);
  // Each object stays alive for the wait, also when another thread closes its handle meanwhile.
  WaitHandles held;
  bool anyLocal = false;
  bool anyShared = false;
  for (DWORD i = 0; i < count; ++i) {
    held[i] = sim::handleAs<SyncHandle>(handles[i]);
    if (held[i] == nullptr) return waitFailed(ERROR_INVALID_HANDLE);
    if ((held[i]->access & SYNCHRONIZE) == 0) return waitFailed(ERROR_ACCESS_DENIED);
    (held[i]->object->domain().isShared() ? anyShared : anyLocal) = true;
    for (DWORD j = 0; all && j < i; ++j) {
      // Comparing state addresses finds the same object behind two different handles. A wait for
      // all refuses that, since taking it once could leave it not ready for the second take.
      if (&held[j]->object->state() == &held[i]->object->state()) return waitFailed(ERROR_INVALID_PARAMETER);
    }
  }

  // A thread can block on one domain only. With objects of both, it blocks on the shared one and
  // registers as a mixed waiter as well.
  Domain& blockOn = anyShared ? Domain::shared() : Domain::local();
  const bool mixed = anyLocal && anyShared;
  struct Registration {
    Domain& domain;
    bool mixed;
    Registration(Domain& d, bool m) : domain(d), mixed(m) {
      if (mixed) Domain::addMixedWaiter();
      domain.addWaiter();
    }
    // Runs on every way out of the loop, including errors and timeouts, and undoes the counts in
    // reverse order.
    ~Registration() {
      domain.removeWaiter();
      if (mixed) Domain::removeMixedWaiter();
    }
  } registration(blockOn, mixed);

  const bool infinite = milliseconds == INFINITE;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : milliseconds);
  for (;;) {
    // Read before the objects are examined: a change made after the look then leaves the counter
    // different from seen, so the wake-up isn't missed between unlocking and blocking.
    const std::uint32_t seen = blockOn.counter();
    bool foreignOwner = false;
    {
      std::optional<Domain::Guard> local;
      std::optional<Domain::Guard> shared;
      // Local is locked before shared, in this order for every wait, so two mixed waits can't
      // deadlock on each other. Both guards end with this block, before the thread sleeps.
      if (anyLocal) local.emplace(Domain::local());
      if (anyShared) shared.emplace(Domain::shared());
      for (DWORD i = 0; i < count; ++i) {
        if (held[i]->closed.load(std::memory_order_seq_cst)) return waitFailed(ERROR_INVALID_HANDLE);
      }
      if (const DWORD result = tryWaitNow(held, count, all); result != kWaitNotYet) return result;
      for (DWORD i = 0; i < count && !foreignOwner; ++i) foreignOwner = sim::sync::heldElsewhere(*held[i]->object);
    }
    // An infinite wait blocks for an hour at a time and then simply goes round again.
    std::chrono::nanoseconds remaining = std::chrono::hours(1);
    if (!infinite) {
      remaining = deadline - Clock::now();
      // Tested after the objects, so a timeout of 0 still gets one real attempt.
      if (remaining <= std::chrono::nanoseconds::zero()) return WAIT_TIMEOUT;
    }
    // With 200 ms left and a mutex owned elsewhere, the thread sleeps at most 50 ms before looking
    // again.
    if (foreignOwner) remaining = std::min<std::chrono::nanoseconds>(remaining, kForeignOwnerLook);
    blockOn.block(seen, remaining);
  }
}

}  // namespace

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) { return waitForObjects(1, &handle, false, milliseconds); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  return waitForObjects(count, handles, waitAll != FALSE, milliseconds);
}

void Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace win
