// The room of records read from the store, used again: a reader goes through thousands of records
// of the same few shapes, and a record made in the room of one let go before needs no new
// allocation for its texts and values.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "win/sim/eventlog/event_store.h"

namespace win::sim {

class StoredEventPool {
 public:
  static StoredEventPool& instance();

  // Records to be filled whole (they may hold what earlier records held), taken in one go; each
  // comes back here when its last holder lets it go.
  std::vector<std::shared_ptr<StoredEvent>> take(std::size_t count);

 private:
  StoredEventPool() = default;
  void give(StoredEvent* event);

  std::mutex mutex_;
  std::vector<std::unique_ptr<StoredEvent>> free_;
};

}  // namespace win::sim
