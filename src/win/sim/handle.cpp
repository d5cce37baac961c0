#include "win/handle.h"

#include <mutex>
#include <unordered_map>

#include "win/error.h"
#include "win/sim/handle_object.h"

namespace win::sim {

namespace {

// The open handles of the process. The handle value is the object's address; the table is what
// tells a live handle from a closed one.
struct HandleTable {
  std::mutex mutex;
  std::unordered_map<HANDLE, std::unique_ptr<HandleObject>> objects;
};

HandleTable& table() {
  static HandleTable instance;
  return instance;
}

}  // namespace

HANDLE registerHandle(std::unique_ptr<HandleObject> object) {
  HANDLE handle = object.get();
  std::lock_guard lock(table().mutex);
  table().objects.emplace(handle, std::move(object));
  return handle;
}

HandleObject* findHandle(HANDLE handle) {
  std::lock_guard lock(table().mutex);
  auto it = table().objects.find(handle);
  return it == table().objects.end() ? nullptr : it->second.get();
}

void forEachHandle(const std::function<bool(HandleObject&)>& visit) {
  std::lock_guard lock(table().mutex);
  for (auto& [handle, object] : table().objects) {
    if (visit(*object)) return;
  }
}

bool releaseHandle(HANDLE handle) {
  std::unique_ptr<HandleObject> object;
  {
    std::lock_guard lock(table().mutex);
    auto it = table().objects.find(handle);
    if (it == table().objects.end()) return false;
    object = std::move(it->second);
    table().objects.erase(it);
  }
  return true;  // the object is destroyed outside the lock
}

}  // namespace win::sim

namespace win {

BOOL CloseHandle(HANDLE handle) {
  if (!sim::releaseHandle(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // namespace win
