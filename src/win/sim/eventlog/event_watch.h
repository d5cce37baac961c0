// Sets events when channels receive records: the signal events of subscriptions and the events of
// the classic interface's change notices. One thread of the process blocks until any process
// commits records (the "event records" generation moves), then compares each watched channel's
// next record number and clear count with what it saw and sets the events of those that changed.
// No polling: a write in another process wakes it at once.
#pragma once

#include <cstdint>
#include <memory>

namespace win::sim {

namespace sync {
class Object;
}

class EventWatch {
 public:
  static EventWatch& instance();

  // Watches a channel from its state now (next record number and clear count); returns the
  // watch's id.
  std::uint64_t add(std::int64_t channelId, std::uint64_t next, std::uint64_t clears,
                    std::shared_ptr<sync::Object> event);
  void remove(std::uint64_t id);

 private:
  EventWatch() = default;
  class Impl;
  Impl& impl();
};

}  // namespace win::sim
