#include "win/sim/sync/sync_object.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "win/error.h"
#include "win/handle.h"
#include "win/sim/accounts/accounts.h"
#include "win/sim/host/host_control.h"
#include "win/synch.h"

namespace win::sim::sync {

namespace {

// The mutexes the calling thread owns. When the thread ends still owning some, they become
// abandoned: free, and the next wait on each answers WAIT_ABANDONED.
class OwnedMutexList {
 public:
  ~OwnedMutexList() {
    for (const std::shared_ptr<Object>& object : owned_) {
      {
        Domain::Guard guard(object->domain());
        State& s = object->state();
        if (s.kind != Kind::Mutex || s.ownerThread != thisThread() || !(s.ownerProcess == thisProcess())) continue;
        s.ownerThread = 0;
        s.ownerProcess = {};
        s.recursion = 0;
        s.abandoned = 1;
      }
      object->domain().notify();
    }
  }
  void add(const std::shared_ptr<Object>& object) { owned_.push_back(object); }
  void remove(const State& state) {
    const auto it = std::find_if(owned_.begin(), owned_.end(),
                                 [&](const std::shared_ptr<Object>& o) { return &o->state() == &state; });
    if (it != owned_.end()) owned_.erase(it);
  }

 private:
  std::vector<std::shared_ptr<Object>> owned_;
};

OwnedMutexList& mutexesOfThisThread() {
  thread_local OwnedMutexList owned;
  return owned;
}

// The SID text of the account this process runs as; empty when the host cannot tell.
std::string callerAccount() {
  try {
    return processAccountSid();
  } catch (const std::exception&) {
    return {};
  }
}

bool ownedByCallingThread(const State& s) { return s.ownerThread == thisThread() && s.ownerProcess == thisProcess(); }

// The name without a "Global\" or "Local\" prefix (in any case): the host's programs share one
// session, where the two namespaces are one.
std::string_view syncNameWithoutPrefix(std::string_view name) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const std::string_view prefix : {std::string_view("global\\"), std::string_view("local\\")}) {
    if (name.size() >= prefix.size() &&
        std::equal(prefix.begin(), prefix.end(), name.begin(), [&](char p, char c) { return p == lower(c); })) {
      return name.substr(prefix.size());
    }
  }
  return name;
}

// Drops the holders whose processes ended without closing their handles (Windows closes them when
// a process ends); a slot nobody holds any more is free again.
void pruneSyncHolders(State& s) {
  bool any = false;
  for (Holder& h : s.holders) {
    if (h.count == 0) continue;
    if (!isAlive(h.process)) {
      h = Holder{};
    } else {
      any = true;
    }
  }
  if (!any) s = State{};
}

bool addSyncHolder(State& s) {
  const ProcessId self = thisProcess();
  Holder* empty = nullptr;
  for (Holder& h : s.holders) {
    if (h.count > 0 && h.process == self) {
      ++h.count;
      return true;
    }
    if (h.count == 0 && empty == nullptr) empty = &h;
  }
  if (empty == nullptr) return false;
  *empty = Holder{self, 1};
  return true;
}

void take(State& s) {
  if (s.kind == Kind::Event) {
    if (s.manualReset == 0) s.signalled = 0;
    return;
  }
  s.ownerThread = thisThread();
  s.ownerProcess = thisProcess();
  s.recursion = 1;
}

}  // namespace

Object::Object(Domain& domain, State* state, std::unique_ptr<State> own)
    : domain_(domain), state_(state), own_(std::move(own)) {}

Object::~Object() {
  if (own_ != nullptr) return;  // an unnamed object's state goes with it
  Domain::Guard guard(domain_);
  const ProcessId self = thisProcess();
  bool any = false;
  for (Holder& h : state_->holders) {
    if (h.count > 0 && h.process == self && --h.count == 0) h = Holder{};
    any = any || h.count > 0;
  }
  if (!any) *state_ = State{};
}

std::shared_ptr<Object> Object::makeUnnamed(Kind kind, bool manualReset, bool initial) {
  auto state = std::make_unique<State>();
  state->kind = kind;
  state->manualReset = manualReset ? 1 : 0;
  State* raw = state.get();
  std::shared_ptr<Object> object(new Object(Domain::local(), raw, std::move(state)));
  if (initial) {
    if (kind == Kind::Event) {
      raw->signalled = 1;
    } else {
      take(*raw);
      mutexesOfThisThread().add(object);
    }
  }
  return object;
}

Object::Named Object::openNamed(Kind kind, std::string_view name, bool create, bool manualReset, bool initial) {
  Named result;
  const std::string_view bare = syncNameWithoutPrefix(name);
  if (name.size() >= kNameBytes) {
    result.error = ERROR_FILENAME_EXCED_RANGE;
    return result;
  }
  if (bare.find('\\') != std::string_view::npos) {
    result.error = ERROR_PATH_NOT_FOUND;
    return result;
  }
  char key[kNameBytes] = {};
  std::memcpy(key, bare.data(), bare.size());
  // A named object's descriptor lets in only the account that made it: another account's object
  // of the name is not opened (so a program of another account cannot hold or signal the
  // agent's objects, nor make the agent use one it made first).
  const std::string account = callerAccount();

  Domain& domain = Domain::shared();
  Domain::Guard guard(domain);
  State* state = domain.findNamed(key);
  if (state != nullptr) pruneSyncHolders(*state);
  if (state != nullptr && state->kind != Kind::Free) {
    if (state->kind != kind) {
      result.error = ERROR_INVALID_HANDLE;
      return result;
    }
    if (!isHostControl() && account != state->owner) {
      result.error = ERROR_ACCESS_DENIED;
      return result;
    }
    result.existed = true;
  } else if (!create) {
    result.error = ERROR_FILE_NOT_FOUND;
    return result;
  } else {
    state = domain.freeSlot();
    if (state == nullptr) {
      result.error = ERROR_NOT_ENOUGH_MEMORY;
      return result;
    }
    *state = State{};
    state->kind = kind;
    state->manualReset = manualReset ? 1 : 0;
    std::memcpy(state->name, key, sizeof(key));
    std::memcpy(state->owner, account.c_str(), std::min<std::size_t>(account.size(), kOwnerBytes - 1));
  }
  if (!addSyncHolder(*state)) {
    if (!result.existed) *state = State{};
    result.error = ERROR_NOT_ENOUGH_MEMORY;
    return result;
  }
  result.object.reset(new Object(domain, state, nullptr));
  if (!result.existed && initial) {
    if (kind == Kind::Event) {
      state->signalled = 1;
    } else {
      take(*state);
      mutexesOfThisThread().add(result.object);
    }
  }
  return result;
}

bool isReady(const std::shared_ptr<Object>& object) {
  const State& s = object->state();
  if (s.kind == Kind::Event) return s.signalled != 0;
  return s.ownerThread == 0 || ownedByCallingThread(s) || !isAlive(s.ownerProcess);
}

DWORD take(const std::shared_ptr<Object>& object) {
  State& s = object->state();
  if (s.kind == Kind::Event) {
    take(s);
    return WAIT_OBJECT_0;
  }
  if (ownedByCallingThread(s)) {
    ++s.recursion;
    return WAIT_OBJECT_0;
  }
  // Free, or its owner's process ended with it: this thread owns it now.
  if (s.ownerThread != 0) s.abandoned = 1;
  take(s);
  mutexesOfThisThread().add(object);
  if (s.abandoned != 0) {
    s.abandoned = 0;
    return WAIT_ABANDONED;
  }
  return WAIT_OBJECT_0;
}

bool heldElsewhere(const Object& object) {
  const State& s = object.state();
  return s.kind == Kind::Mutex && s.ownerThread != 0 && !(s.ownerProcess == thisProcess());
}


SyncHandle::SyncHandle(std::shared_ptr<Object> target, DWORD accessRights, bool inherit)
    : object(std::move(target)), access(accessRights) {
  if (inherit) handleFlags.store(HANDLE_FLAG_INHERIT, std::memory_order_relaxed);
}

void SyncHandle::onClose() {
  closed.store(true, std::memory_order_seq_cst);
  object->domain().notify();
}

// Gives up one level of the calling thread's ownership of a mutex.
DWORD releaseMutex(const std::shared_ptr<Object>& object) {
  {
    Domain::Guard guard(object->domain());
    State& s = object->state();
    if (s.kind != Kind::Mutex || !ownedByCallingThread(s)) return ERROR_NOT_OWNER;
    if (--s.recursion > 0) return ERROR_SUCCESS;
    s.ownerThread = 0;
    s.ownerProcess = {};
  }
  mutexesOfThisThread().remove(object->state());
  object->domain().notify();
  return ERROR_SUCCESS;
}

void signal(const std::shared_ptr<Object>& event) {
  {
    Domain::Guard guard(event->domain());
    event->state().signalled = 1;
  }
  event->domain().notify();
}

std::vector<NamedInfo> listNamed() {
  std::vector<NamedInfo> list;
  Domain& domain = Domain::shared();
  Domain::Guard guard(domain);
  domain.forEachNamed([&](State& s) {
    pruneSyncHolders(s);
    if (s.kind == Kind::Free) return;
    NamedInfo info;
    info.kind = s.kind;
    info.name = s.name;
    info.manualReset = s.manualReset != 0;
    info.signalled = s.signalled != 0;
    info.abandoned = s.abandoned != 0;
    info.ownerProcess = s.ownerThread != 0 ? s.ownerProcess.pid : 0;
    info.ownerThread = s.ownerThread;
    info.recursion = s.recursion;
    for (const Holder& h : s.holders) {
      if (h.count > 0) info.holders.push_back(h.process.pid);
    }
    list.push_back(std::move(info));
  });
  return list;
}

}  // namespace win::sim::sync
