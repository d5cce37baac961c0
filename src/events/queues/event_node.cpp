/*
 * Builds queue nodes, drawing numbers for new ones from one atomic counter.
 */
#include "events/queues/event_node.h"

#include <atomic>

namespace Velun {
namespace {
std::atomic<std::uint64_t> sequenceCounter{0};
}

EventNode::EventNode(std::shared_ptr<Event> e) : event(std::move(e)), sequence(nextSequence()) {}

EventNode::EventNode(std::shared_ptr<Event> e, std::uint64_t s) : event(std::move(e)), sequence(s) {}

// fetch_add returns the value before the addition, hence the + 1.
std::uint64_t EventNode::nextSequence() { return sequenceCounter.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace Velun
