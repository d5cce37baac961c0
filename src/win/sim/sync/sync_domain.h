// win/sim/sync/: events, mutexes and the waits on them, within a process and across the
// processes that share a host. It may use host/ and accounts/.
//
// Where the state of synchronisation objects lives and how threads wait for it to change.
//
// A domain is a lock, a table of object states and a change counter that waiters block on (a
// futex word). The process's own domain holds its unnamed objects; the shared domain, a file
// beside host.gen (host.sync) that every process maps, holds the named ones, so a named mutex or
// event is one object for all processes. Its lock is a robust process-shared mutex: a process
// that dies while holding it does not block the others.
//
// Every change a waiter may care about (an event set, a mutex released or abandoned, a handle
// closed) raises the domain's counter and wakes its waiters, who then look again. A wait on
// objects of both domains blocks on the shared counter; while one exists, changes in the
// process's own domain raise the shared counter too.
//
// Lock order: the process's domain, then the shared one.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace win::sim::sync {

enum class Kind : std::uint32_t { Free = 0, Event = 1, Mutex = 2 };

// A process by its id and its start time (clock ticks after boot), so a reused id is not taken
// for the process that held it before.
struct ProcessId {
  std::int32_t pid = 0;
  std::uint64_t birth = 0;
  bool operator==(const ProcessId&) const = default;
};

ProcessId thisProcess();
std::int32_t thisThread();
// False once the process has ended.
bool isAlive(const ProcessId& process);

inline constexpr unsigned kMaxHolders = 16;
inline constexpr unsigned kNameBytes = 784;  // MAX_PATH characters of UTF-8 and the NUL
inline constexpr unsigned kOwnerBytes = 192;  // the text of any SID and the NUL

// The processes that have handles to a named object open.
struct Holder {
  ProcessId process;
  std::uint32_t count = 0;
};

// One object. Plain data, so that it can live in shared memory; changed only under the lock of
// its domain.
struct State {
  Kind kind = Kind::Free;
  std::uint32_t manualReset = 0;
  std::uint32_t signalled = 0;  // events
  std::uint32_t abandoned = 0;  // mutexes: the owner ended without releasing
  std::int32_t ownerThread = 0;  // mutexes: 0 when free
  ProcessId ownerProcess;
  std::uint32_t recursion = 0;
  Holder holders[kMaxHolders];  // named objects only
  char name[kNameBytes] = {};   // UTF-8 without the namespace prefix; empty for unnamed objects
  char owner[kOwnerBytes] = {};  // named objects: the SID text of the account that made it
};

class Domain {
 public:
  // The domain of this process's unnamed objects, and the host-wide one of named objects.
  static Domain& local();
  static Domain& shared();

  bool isShared() const { return shared_; }

  // Holds the domain's lock while it lives.
  class Guard {
   public:
    explicit Guard(Domain& domain);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Domain& domain_;
  };

  // Raises the counter and wakes the waiters; called after every change, with or without the lock.
  void notify();

  // Waiting: a waiter registers (so notify knows to wake), reads the counter, looks at the objects
  // under the lock, and when nothing is ready blocks until the counter moves away from what it
  // read, or the time-out passes.
  void addWaiter();
  void removeWaiter();
  std::uint32_t counter() const;
  void block(std::uint32_t seen, std::chrono::nanoseconds timeout);

  // Named objects: the state of that name (kind Free when there is none) or a free slot for it;
  // null when the table is full. Called under the lock.
  State* findNamed(const char* name);
  State* freeSlot();
  template <typename Fn>
  void forEachNamed(Fn&& fn) {
    if (slots() == nullptr) return;
    for (State* s = slots(); s != slots() + slotCount(); ++s) {
      if (s->kind != Kind::Free) fn(*s);
    }
  }

  // Waiters blocking on the shared counter for objects of both domains; while there are any,
  // notify() of the process's domain raises the shared counter as well.
  static void addMixedWaiter();
  static void removeMixedWaiter();

 private:
  struct Header;
  Domain(Header* header, bool shared);
  State* slots() const;
  static unsigned slotCount();
  Header* header_;
  bool shared_;
};

}  // namespace win::sim::sync
