// CreateEvent, CreateMutex and their Open, Set, Reset and Release calls.
#include "win/synch.h"

#include <string>

#include "win/access_rights.h"
#include "win/error.h"
#include "win/sim/host/faults.h"
#include "win/sim/sync/sync_object.h"
#include "win/sim/host/text.h"

namespace win {

namespace {

using sim::sync::Kind;
using sim::sync::Object;
using sim::sync::SyncHandle;

// A wide name in the narrow form named objects are kept under; no name stays no name.
class SyncObjectName {
 public:
  // Null has to survive the conversion: it makes a Create call produce an unnamed object and an
  // Open call fail with ERROR_INVALID_PARAMETER.
  explicit SyncObjectName(LPCWSTR name)
      : present_(name != nullptr),
        text_(present_ ? sim::utf16To8(std::u16string_view(name, sim::wideLength(name))) : std::string()) {}
  // The pointer is good only while this object lives. The W calls pass it from a temporary, which
  // lasts until the call it is an argument of returns.
  const char* get() const { return present_ ? text_.c_str() : nullptr; }

 private:
  // Must stay declared before text_, whose initialiser reads it.
  bool present_;
  std::string text_;
};

// Counts the bytes that do not continue a character (those not of the form 10xxxxxx): "é" is C3
// A9, where C3 counts and A9 does not, giving 1.
std::size_t syncNameCharacters(std::string_view utf8) {
  std::size_t n = 0;
  for (const char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

HANDLE syncCreateFailed(DWORD error) {
  SetLastError(error);
  return nullptr;
}

HANDLE handOutSyncObject(std::shared_ptr<Object> object, DWORD access, bool inherit) {
  return sim::registerHandle(std::make_shared<SyncHandle>(std::move(object), access, inherit));
}

bool inheritsHandle(LPSECURITY_ATTRIBUTES attributes) { return attributes != nullptr && attributes->bInheritHandle != FALSE; }

// The Create calls: an unnamed object of this process, or the named one of the host.
HANDLE createSyncObject(const char* call, Kind kind, LPSECURITY_ATTRIBUTES attributes, bool manualReset, bool initial,
              LPCSTR name) {
  // A null name and an empty one both lead to an unnamed object.
  const std::string_view text = name != nullptr ? std::string_view(name) : std::string_view();
  // Asked before anything is made, so an injected fault leaves no object behind. The name is
  // copied only if faultFor calls the lambda.
  if (const DWORD fault = sim::faultFor(call, [&] { return std::string(text); })) return syncCreateFailed(fault);
  const DWORD allAccess = kind == Kind::Event ? EVENT_ALL_ACCESS : MUTEX_ALL_ACCESS;
  if (text.empty()) {
    SetLastError(ERROR_SUCCESS);
    return handOutSyncObject(Object::makeUnnamed(kind, manualReset, initial), allAccess, inheritsHandle(attributes));
  }
  // The prefix counts too: 260 characters pass, 261 do not. openNamed limits the bytes as well, so
  // 260 characters of four bytes each are still refused there.
  if (syncNameCharacters(text) > MAX_PATH) return syncCreateFailed(ERROR_FILENAME_EXCED_RANGE);
  // When the name exists already, manualReset and initial have no effect; in particular the caller
  // does not become the owner of an existing mutex.
  Object::Named named = Object::openNamed(kind, text, true, manualReset, initial);
  if (named.error != 0) return syncCreateFailed(named.error);
  HANDLE handle = handOutSyncObject(std::move(named.object), allAccess, inheritsHandle(attributes));
  // Set after the handle is registered, so nothing done there can replace it. Callers learn only
  // from this value whether they got a new object or an existing one.
  SetLastError(named.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

HANDLE openSyncObject(const char* call, Kind kind, DWORD access, BOOL inherit, LPCSTR name) {
  // Unlike in the Create calls, an empty name is an error, since an unnamed object cannot be
  // looked up.
  if (name == nullptr || *name == '\0') return syncCreateFailed(ERROR_INVALID_PARAMETER);
  if (const DWORD fault = sim::faultFor(call, [&] { return std::string(name); })) return syncCreateFailed(fault);
  if (syncNameCharacters(name) > MAX_PATH) return syncCreateFailed(ERROR_FILENAME_EXCED_RANGE);
  // With create off, a missing name comes back as ERROR_FILE_NOT_FOUND, and the last two arguments
  // are not used.
  Object::Named named = Object::openNamed(kind, name, false, false, false);
  if (named.error != 0) return syncCreateFailed(named.error);
  return handOutSyncObject(std::move(named.object), access, inherit != FALSE);
}

// The object behind an event handle that may be changed; null with the last error set otherwise.
std::shared_ptr<SyncHandle> modifiableEventHandle(HANDLE event) {
  // The shared pointer keeps the object alive for the whole operation, even if another thread
  // closes the handle meanwhile.
  auto handle = sim::handleAs<SyncHandle>(event);
  if (handle == nullptr || handle->object->state().kind != Kind::Event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Handles from the Create calls carry all access; one opened with SYNCHRONIZE alone can be
  // waited on but stops here.
  if ((handle->access & EVENT_MODIFY_STATE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return handle;
}

// The state is a flag, not a count: two SetEvent calls before any wait let a single waiter through
// an auto-reset event.
BOOL setEventState(HANDLE event, bool on) {
  const auto handle = modifiableEventHandle(event);
  if (handle == nullptr) return FALSE;
  sim::sync::Domain& domain = handle->object->domain();
  {
    // The guard ends before notify, so that woken threads do not run straight into a lock that is
    // still held.
    sim::sync::Domain::Guard guard(domain);
    handle->object->state().signalled = on ? 1 : 0;
  }
  // A reset makes no object ready, so no waiter needs to look again.
  if (on) domain.notify();
  return TRUE;
}

}  // namespace

// Any nonzero BOOL counts as true, so 2 works like TRUE.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name) {
  return createSyncObject("CreateEventA", Kind::Event, attributes, manualReset != FALSE, initialState != FALSE, name);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  return createSyncObject("CreateEventW", Kind::Event, attributes, manualReset != FALSE, initialState != FALSE,
                          SyncObjectName(name).get());
}

HANDLE OpenEventA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name) {
  return openSyncObject("OpenEventA", Kind::Event, desiredAccess, inheritHandle, name);
}

HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name) {
  return openSyncObject("OpenEventW", Kind::Event, desiredAccess, inheritHandle, SyncObjectName(name).get());
}

BOOL SetEvent(HANDLE event) { return setEventState(event, true); }

BOOL ResetEvent(HANDLE event) { return setEventState(event, false); }

// Mutexes have no reset mode; the false passed for it is stored but not read when the mutex is
// taken.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
  return createSyncObject("CreateMutexA", Kind::Mutex, attributes, false, initialOwner != FALSE, name);
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) {
  return createSyncObject("CreateMutexW", Kind::Mutex, attributes, false, initialOwner != FALSE,
                          SyncObjectName(name).get());
}

// Opening never takes ownership; the thread has to wait on the handle for that.
HANDLE OpenMutexA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name) {
  return openSyncObject("OpenMutexA", Kind::Mutex, desiredAccess, inheritHandle, name);
}

HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name) {
  return openSyncObject("OpenMutexW", Kind::Mutex, desiredAccess, inheritHandle, SyncObjectName(name).get());
}

// An event handle gives ERROR_INVALID_HANDLE, a mutex the thread does not own ERROR_NOT_OWNER.
BOOL ReleaseMutex(HANDLE mutex) {
  const auto handle = sim::handleAs<SyncHandle>(mutex);
  if (handle == nullptr || handle->object->state().kind != Kind::Mutex) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Each call undoes one acquisition: after three by the same thread, two releases lower the
  // recursion from 3 to 1, and the third frees the mutex and wakes waiters.
  if (const DWORD error = sim::sync::releaseMutex(handle->object); error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

}  // namespace win
