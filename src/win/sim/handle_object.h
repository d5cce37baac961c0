// What stands behind a kernel object handle of the simulated host: every facility derives its
// objects from HandleObject and hands them out through the handle table, so CloseHandle can
// release any of them and a stale or foreign handle is refused instead of dereferenced.
#pragma once

#include <functional>
#include <memory>

#include "win/types.h"

namespace win {

struct HandleObject {
  virtual ~HandleObject() = default;
};

}  // namespace win

namespace win::sim {

// Takes ownership of the object and returns its handle.
HANDLE registerHandle(std::unique_ptr<HandleObject> object);

// The live object behind the handle, or null when the handle is not open.
HandleObject* findHandle(HANDLE handle);

// The object behind the handle when it is open and of type T; null otherwise (the caller then
// reports ERROR_INVALID_HANDLE).
template <typename T>
T* handleAs(HANDLE handle) {
  return dynamic_cast<T*>(findHandle(handle));
}

// Calls visit with each open object until it answers true; the table is locked meanwhile, so
// visit must not open or close handles.
void forEachHandle(const std::function<bool(HandleObject&)>& visit);

// Removes the handle from the table and destroys its object; false when it was not open.
bool releaseHandle(HANDLE handle);

}  // namespace win::sim
