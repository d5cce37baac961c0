#include "win/handle.h"

#include <mutex>

#include <boost/unordered/unordered_flat_map.hpp>

#include "win/error.h"
#include "win/sim/host/handle_object.h"

namespace win::sim {

namespace {

// The open handles of the process. The handle value is the object's address; the table is what
// tells a live handle from a closed one. While any call holds an object its address cannot be
// reused, so a handle value never names two live objects. Every call of the host looks its
// handles up here, several times for each record a reader handles: the table keeps its entries
// in place, without a node to allocate for each handle or to visit for each lookup.
struct HandleTable {
  std::mutex mutex;
  boost::unordered_flat_map<HANDLE, std::shared_ptr<HandleObject>> objects;
};

HandleTable& table() {
  // Never destroyed: threads that outlive main's return may still close handles.
  static HandleTable* const instance = new HandleTable();
  return *instance;
}

}  // namespace

HANDLE registerHandle(std::shared_ptr<HandleObject> object) {
  HANDLE handle = object.get();
  std::lock_guard lock(table().mutex);
  table().objects.emplace(handle, std::move(object));
  return handle;
}

std::shared_ptr<HandleObject> findHandle(HANDLE handle) {
  std::lock_guard lock(table().mutex);
  auto it = table().objects.find(handle);
  return it == table().objects.end() ? nullptr : it->second;
}

void forEachHandle(const std::function<bool(HandleObject&)>& visit) {
  std::lock_guard lock(table().mutex);
  for (auto& [handle, object] : table().objects) {
    if (visit(*object)) return;
  }
}

bool releaseHandle(HANDLE handle) {
  return releaseHandleIf(handle, [](const HandleObject&) { return true; });
}

bool releaseHandleIf(HANDLE handle, bool (*accepts)(const HandleObject& object)) {
  std::shared_ptr<HandleObject> object;
  {
    std::lock_guard lock(table().mutex);
    auto it = table().objects.find(handle);
    if (it == table().objects.end() || !accepts(*it->second)) return false;
    if ((it->second->handleFlags.load(std::memory_order_relaxed) & HANDLE_FLAG_PROTECT_FROM_CLOSE) != 0) return false;
    object = std::move(it->second);
    table().objects.erase(it);
  }
  object->onClose();
  return true;  // the object goes outside the lock, once its last holder lets it go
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

BOOL GetHandleInformation(HANDLE handle, LPDWORD flags) {
  const auto object = sim::findHandle(handle);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (flags == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *flags = object->handleFlags.load(std::memory_order_relaxed);
  return TRUE;
}

BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) {
  const auto object = sim::findHandle(handle);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  constexpr DWORD known = HANDLE_FLAG_INHERIT | HANDLE_FLAG_PROTECT_FROM_CLOSE;
  if ((mask & ~known) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD current = object->handleFlags.load(std::memory_order_relaxed);
  while (!object->handleFlags.compare_exchange_weak(current, (current & ~mask) | (flags & mask))) {
  }
  return TRUE;
}

}  // namespace win
