// Events and mutexes as this process holds them: an Object is the process's reference to one
// object's state (its own for an unnamed object, a slot of the shared domain for a named one), a
// SyncHandle one open handle to it. The rules an object follows under its domain's lock live here
// too, so the waits and the Set/Release calls apply them alike.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win/sim/host/handle_object.h"
#include "win/sim/sync/sync_domain.h"
#include "win/types.h"

namespace win::sim::sync {

class Object {
 public:
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object();

  // A new unnamed object of this process. For a mutex, `initial` makes the calling thread its owner.
  static std::shared_ptr<Object> makeUnnamed(Kind kind, bool manualReset, bool initial);

  struct Named {
    DWORD error = 0;  // 0, or why nothing was opened
    bool existed = false;
    std::shared_ptr<Object> object;
  };
  // The named object of that kind (name in UTF-8, prefix included): opened when it exists, else
  // made when `create` is set (ERROR_FILE_NOT_FOUND otherwise).
  static Named openNamed(Kind kind, std::string_view name, bool create, bool manualReset, bool initial);

  Domain& domain() const { return domain_; }
  State& state() const { return *state_; }

 private:
  Object(Domain& domain, State* state, std::unique_ptr<State> own);

  Domain& domain_;
  State* state_;
  std::unique_ptr<State> own_;  // the state of an unnamed object
};

// Under the object's domain lock: whether a wait would be satisfied now, and taking it (an
// auto-reset event is reset, a mutex gets the calling thread as owner). take() answers
// WAIT_OBJECT_0 or, for a mutex whose owner ended without releasing it, WAIT_ABANDONED.
bool isReady(const std::shared_ptr<Object>& object);
DWORD take(const std::shared_ptr<Object>& object);
// Under the lock: whether a mutex is held by a thread of another process that is still running
// (its end can only be noticed by looking again now and then).
bool heldElsewhere(const Object& object);
// Gives up one level of the calling thread's ownership of a mutex (takes the lock itself);
// ERROR_NOT_OWNER when the thread does not own it.
DWORD releaseMutex(const std::shared_ptr<Object>& object);
// Sets an event (takes the lock itself): for the host's own notices, such as new records.
void signal(const std::shared_ptr<Object>& event);

// The named objects of the host as they stand now (for velun-host).
struct NamedInfo {
  Kind kind = Kind::Free;
  std::string name;
  bool manualReset = false;
  bool signalled = false;          // events
  bool abandoned = false;          // mutexes
  std::int32_t ownerProcess = 0;   // mutexes: 0 when free
  std::int32_t ownerThread = 0;
  std::uint32_t recursion = 0;
  std::vector<std::int32_t> holders;  // processes with handles open
};
std::vector<NamedInfo> listNamed();

struct SyncHandle : HandleObject {
  SyncHandle(std::shared_ptr<Object> target, DWORD accessRights, bool inherit);
  void onClose() override;

  std::shared_ptr<Object> object;
  DWORD access;
  std::atomic<bool> closed{false};
};

}  // namespace win::sim::sync
