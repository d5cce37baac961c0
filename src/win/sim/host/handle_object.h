// What stands behind a kernel object handle of the simulated host: every facility derives its
// objects from HandleObject and hands them out through the handle table, so CloseHandle can
// release any of them and a stale or foreign handle is refused instead of dereferenced.
//
// The table shares ownership with its callers: a call that looked a handle up keeps the object
// alive until it returns, even when another thread closes the handle meanwhile (a wait in
// progress, say). Closing tells the object through onClose(), so such a call can give up.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "win/types.h"

namespace win {

struct HandleObject {
  virtual ~HandleObject() = default;
  // Called once when the handle leaves the table, outside the table's lock; callers that still
  // hold the object learn from it that the handle is gone.
  virtual void onClose() {}
  // HANDLE_FLAG_INHERIT and HANDLE_FLAG_PROTECT_FROM_CLOSE, as GetHandleInformation reports them.
  std::atomic<DWORD> handleFlags{0};
};

}  // namespace win

namespace win::sim {

// Takes (shared) ownership of the object and returns its handle.
HANDLE registerHandle(std::shared_ptr<HandleObject> object);

// The live object behind the handle, or null when the handle is not open.
std::shared_ptr<HandleObject> findHandle(HANDLE handle);

// The object behind the handle when it is open and of type T; null otherwise (the caller then
// reports ERROR_INVALID_HANDLE).
template <typename T>
std::shared_ptr<T> handleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(findHandle(handle));
}

// Calls visit with each open object until it answers true; the table is locked meanwhile, so
// visit must not open or close handles.
void forEachHandle(const std::function<bool(HandleObject&)>& visit);

// Removes the handle from the table and lets its object go (it is destroyed once no call holds
// it any more); false when it was not open or is protected from closing.
bool releaseHandle(HANDLE handle);

// The same for a handle whose object is of the kind `accepts` tells; false for any other, which
// stays open. One lookup, for the closes a reader makes for every record.
bool releaseHandleIf(HANDLE handle, bool (*accepts)(const HandleObject& object));

template <typename T>
bool releaseHandleAs(HANDLE handle) {
  return releaseHandleIf(handle, [](const HandleObject& object) { return dynamic_cast<const T*>(&object) != nullptr; });
}

}  // namespace win::sim
