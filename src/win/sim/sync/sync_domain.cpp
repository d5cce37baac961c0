/*
 * Sets up the two domains on first use, one on the heap and one in a mapped file, and does the
 * locking, waking and blocking on them. A waiter calls addWaiter, reads counter, checks its
 * objects under a Guard and hands the value it read to block. As notify moves the counter before
 * it looks for waiters, a change between check and block is not missed. The slot functions scan
 * the table behind the shared header and rely on the caller's Guard.
 */
#include "win/sim/sync/sync_domain.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "win/sim/host/host_root.h"

namespace win::sim::sync {

namespace {

constexpr std::uint32_t kSyncMagic = 0x564C5359;  // "VLSY"
constexpr std::uint32_t kSyncVersion = 2;
constexpr unsigned kSyncSlots = 128;

// Zero stands for "no such running process": an unreadable stat file, a malformed line and a
// zombie all give it, and isAlive relies on that.
std::uint64_t processStartTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The command name is in parentheses and may hold anything: the fields follow the last ')'.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  char state = 0;
  fields >> state;
  if (state == 'Z' || state == 'X') return 0;  // ended, not yet reaped
  // After the state come fields 4 to 21; the start time is field 22.
  for (int i = 4; i <= 21 && fields >> field; ++i) {
  }
  // The loop drops 18 words (i from 4 to 21), so the next number is field 22. On a short line the
  // extraction fails and the result is zero.
  std::uint64_t start = 0;
  fields >> start;
  return start;
}

long syncFutex(std::uint32_t* word, int op, std::uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

// The words are plain integers in the header, so that it can be mapped from a file; every atomic
// access to them goes through here.
std::atomic_ref<std::uint32_t> syncWord(std::uint32_t& word) { return std::atomic_ref<std::uint32_t>(word); }

// Kept per process, not in a header: only this process changes its own domain, so only its own
// mixed waiters matter to notify.
std::atomic<unsigned> mixedWaiterCount{0};

}  // namespace

ProcessId thisProcess() {
  static const ProcessId self{static_cast<std::int32_t>(::getpid()), processStartTime(::getpid())};
  return self;
}

std::int32_t thisThread() {
  thread_local const std::int32_t tid = static_cast<std::int32_t>(::syscall(SYS_gettid));
  return tid;
}

// A holder stored as pid 500, birth 9000 counts as ended when pid 500 now has birth 12000. The
// calling process is compared with its cached identity, without reading /proc.
bool isAlive(const ProcessId& process) {
  if (process.pid == thisProcess().pid) return process == thisProcess();
  const std::uint64_t start = processStartTime(process.pid);
  return start != 0 && start == process.birth;
}

// Every process that maps the file must agree on this layout and on that of State, so a change to
// either needs a new kSyncVersion.
struct Domain::Header {
  std::uint32_t magic;
  std::uint32_t version;
  pthread_mutex_t lock;
  std::uint32_t counter;
  std::uint32_t waiters;
  // The shared domain's file goes on with the slots of its named objects.
};

// An atomic_ref that fell back on a lock would keep that lock in one process's memory and exclude
// nobody else.
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free, "the counter is shared between processes");

namespace {

void initSyncLock(pthread_mutex_t* lock, bool shared) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  if (shared) pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
}


}  // namespace

Domain::Domain(Header* header, bool shared) : header_(header), shared_(shared) {}

Domain& Domain::local() {
  static Domain* const domain = [] {
    auto* header = new Header{};
    initSyncLock(&header->lock, false);
    return new Domain(header, false);
  }();
  return *domain;
}

Domain& Domain::shared() {
  // If the set-up throws, the static stays uninitialised and the next call tries again. Once
  // built, the domain and its mapping last until the process ends.
  static Domain* const domain = [] {
    const std::string file = (hostRoot() / "host.sync").string();
    const std::size_t size = sizeof(Header) + kSyncSlots * sizeof(State);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + file + ": " + std::strerror(errno));
    // One process sets the file up; the others wait for it under the file lock.
    ::flock(fd, LOCK_EX);
    struct stat st {};
    // Growing the file fills it with zeros, so a new file fails the magic check below and gets
    // initialised.
    if (::fstat(fd, &st) != 0 || (st.st_size < static_cast<off_t>(size) && ::ftruncate(fd, static_cast<off_t>(size)) != 0)) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw std::runtime_error("cannot size " + file + ": " + std::strerror(err));
    }
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      throw std::runtime_error("cannot map " + file + ": " + std::strerror(err));
    }
    auto* header = static_cast<Header*>(map);
    if (header->magic != kSyncMagic || header->version != kSyncVersion) {
      std::memset(map, 0, size);
      initSyncLock(&header->lock, true);
      header->version = kSyncVersion;
      // Stored last: a process that dies during the set-up leaves the magic zero, and the next one
      // to get the file lock starts over.
      syncWord(header->magic).store(kSyncMagic, std::memory_order_release);
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return new Domain(header, true);
  }();
  return *domain;
}

// Without the consistent call, the unlock would make the mutex unusable for good. The lock is not
// recursive, so a thread must not nest guards on one domain.
Domain::Guard::Guard(Domain& domain) : domain_(domain) {
  // A process that died holding the lock leaves the states as its last whole step wrote them:
  // every change under the lock is a few plain stores, so they stay usable.
  if (pthread_mutex_lock(&domain_.header_->lock) == EOWNERDEAD) pthread_mutex_consistent(&domain_.header_->lock);
}

Domain::Guard::~Guard() { pthread_mutex_unlock(&domain_.header_->lock); }

void Domain::notify() {
  syncWord(header_->counter).fetch_add(1, std::memory_order_seq_cst);
  if (syncWord(header_->waiters).load(std::memory_order_seq_cst) > 0) {
    // Wakes all waiters, as they may be waiting for different objects and the counter does not say
    // which one changed.
    syncFutex(&header_->counter, shared_ ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
  }
  // Goes one level deep at most, since the shared domain fails the first test.
  if (!shared_ && mixedWaiterCount.load(std::memory_order_seq_cst) > 0) shared().notify();
}

void Domain::addWaiter() { syncWord(header_->waiters).fetch_add(1, std::memory_order_seq_cst); }

void Domain::removeWaiter() { syncWord(header_->waiters).fetch_sub(1, std::memory_order_seq_cst); }

std::uint32_t Domain::counter() const { return syncWord(header_->counter).load(std::memory_order_seq_cst); }

// The kernel compares the counter with seen as it goes to sleep: if the waiter read 7 and a notify
// made it 8, the call returns at once.
void Domain::block(std::uint32_t seen, std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  // The nanosecond part must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
  const timespec relative{static_cast<time_t>(seconds.count()), static_cast<long>((timeout - seconds).count())};
  // Returns at a wake, when the counter already moved, at the time-out or at a signal: the
  // caller looks at the objects again in every case.
  syncFutex(&header_->counter, shared_ ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE, seen, &relative);
}

// Null for the process's own domain, which has no table; the searches then find nothing.
State* Domain::slots() const { return shared_ ? reinterpret_cast<State*>(header_ + 1) : nullptr; }

unsigned Domain::slotCount() { return kSyncSlots; }

// Returns null when no slot has the name. The comparison is by bytes, so "Job" and "job" are two
// objects.
State* Domain::findNamed(const char* name) {
  for (State* s = slots(); s != nullptr && s != slots() + kSyncSlots; ++s) {
    if (s->kind != Kind::Free && std::strcmp(s->name, name) == 0) return s;
  }
  return nullptr;
}

// Does not reserve the slot: the caller has to set its kind under the same Guard, or another
// process could pick it too.
State* Domain::freeSlot() {
  for (State* s = slots(); s != nullptr && s != slots() + kSyncSlots; ++s) {
    if (s->kind == Kind::Free) return s;
  }
  return nullptr;
}

// Must be raised before the waiter looks at the local objects, or a change there would not move
// the shared counter. The wake itself still depends on addWaiter of the shared domain.
void Domain::addMixedWaiter() { mixedWaiterCount.fetch_add(1, std::memory_order_seq_cst); }

void Domain::removeMixedWaiter() { mixedWaiterCount.fetch_sub(1, std::memory_order_seq_cst); }

}  // namespace win::sim::sync
