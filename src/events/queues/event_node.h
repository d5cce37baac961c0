// One entry of one queue. Every queue that takes an event gets a node of its own; the nodes of
// different queues share the one event object.
#pragma once

#include <cstdint>
#include <memory>

namespace Velun {

class Event;

class EventNode {
 public:
  // Draws the next number of the process-wide sequence.
  explicit EventNode(std::shared_ptr<Event> event);
  // A node rebuilt from a cache file keeps its stored number and leaves the sequence alone.
  EventNode(std::shared_ptr<Event> event, std::uint64_t sequence);

  // The next number of the process-wide sequence (the first is 1).
  static std::uint64_t nextSequence();

  // Empty once the node has given up its event.
  std::shared_ptr<Event> event;
  std::uint64_t sequence;
  // 0 for nodes made in this process; a node with another count keeps its event when it leaves
  // its queue. A count of all ones is never saved.
  std::uint64_t count = 0;
  std::uint8_t queued = 0;
  std::uint8_t secondFlag = 0;
  // The node owes its event one delivery (it came through a delivery-tracking group).
  bool tracked = false;
};

}  // namespace Velun
