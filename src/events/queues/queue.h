// The bounded first-in-first-out queue of one destination. Producers reach it through queue
// groups; its destination worker takes the front event and removes it only once delivered.
//
// What went out and waits for the collector's acknowledgement takes no place in it: the worker
// marks the front events it has sent (markSent), and the capacity counts the events not sent
// yet. The sent ones stay at the front, apart, until their acknowledgement delivers them, so that
// they still hold a reader's saved position behind them; their number is bounded by what the
// connection holds, not by the capacity, and the ring grows for them. When their connection is
// lost they count as queued again (unsend), ahead of the others and in their order. So a
// collector a round trip away, or one whose acknowledgements are learned a few milliseconds late,
// gets as many events a second as it takes, not a queue's worth a round trip.
//
// Locks: the registry lock of the agent's event cache, then a group's lock, then the queue
// mutex. Every node in the ring is read and changed only under the queue mutex, so the node
// lock of the queue's own event cache guards only nodes outside any ring (releaseNode). No
// callback or handler runs while the queue mutex is held.
//
// The ring holds its nodes by value: a queued event costs the queue one slot and no allocation
// of its own. Delivered events are not released on the consumer's thread: they are handed back
// in batches to the producers, which release them with their next push. Events are made by the
// producers' threads; releasing them there keeps the consumer off the producers' allocator
// locks, which the one thread of every destination would otherwise wait for per event.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/circular_buffer.hpp>

#include "events/queues/adaptive_mutex.h"
#include "destinations/destination_configuration.h"
#include "events/queues/event_node.h"
#include "events/queues/hold_back_ledger.h"
#include "events/queues/recent_holds.h"
#include "events/queues/stall_watch.h"

namespace Velun {

class AsyncConditional;
class Event;
class EventCache;
class QueueGroup;

class Queue : public std::enable_shared_from_this<Queue> {
 public:
  enum CallbackType { RATE_LIMITED = 0, RATE_RESUMED = 1, SENT = 2 };

  // While one lives on a thread, the queues that thread appends to wake their waiting consumers
  // when it goes (or at once, when a queue is half full), not at every append: a producer that
  // hands over a batch of events wakes each consumer once, and the consumer takes the batch in
  // few writes instead of being woken, and writing, once per event. Only the outermost of nested
  // ones wakes. A producer that waits for room within one (waitForRoom) wakes the consumers of
  // what it appended before it waits.
  class WakeAfterBatch {
   public:
    WakeAfterBatch();
    ~WakeAfterBatch();
    WakeAfterBatch(const WakeAfterBatch&) = delete;
    WakeAfterBatch& operator=(const WakeAfterBatch&) = delete;
  };
  using Callback = std::function<void(const std::shared_ptr<Queue>&, const std::shared_ptr<Event>&, CallbackType)>;
  using NodeMap = std::map<std::uint64_t, std::shared_ptr<EventNode>>;

  // mode 1: a full queue refuses new events (every queue of the agent); mode 0: it drops its
  // oldest event to take the new one.
  Queue(std::shared_ptr<EventCache> nodeCache, int mode, std::size_t capacity, const DestinationConfiguration& destination);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends a copy of the node. 0: refused (empty node, or mode 1 and full, checked under the
  // mutex); 1: taken with room left; 2: taken and now full. `full` tells whether the queue is
  // full now. Full: it holds as many events not sent yet as its capacity.
  int push(const std::shared_ptr<EventNode>& node, bool& full);
  // The front node's event; empty when the queue is empty or the node has given up its event.
  std::shared_ptr<Event> front();
  // The event of the node at the position (0: the front); empty when the queue holds no node
  // there or the node has given up its event. A consumer whose sent events wait at the front
  // for their acknowledgement sends on from behind them.
  //
  // The consumer's events sent and not yet acknowledged are the front nodes, in order: the
  // `count` nodes behind those marked before went out whole. They leave the queue's room free
  // (a producer waiting for it is woken once half of it is) and count as the destination's
  // progress; deliver() takes them out as their acknowledgements come.
  void markSent(std::size_t count);
  // Their connection is over: every node still marked sent counts as queued again, ahead of
  // those behind it, to go again. The queue may then hold more than its capacity for a while.
  void unsend();
  // The nodes marked sent and not delivered yet.
  std::size_t sentCount();
  std::shared_ptr<Event> eventAt(std::size_t position);
  // Appends to `out` the events of the nodes behind the one at the position, in order, up to
  // `max` of them and no further than a node that has given up its event; nothing unless the
  // node at the position still holds `event`. A consumer sends them in one write with `event`.
  void eventsBehind(const std::shared_ptr<Event>& event, std::size_t position, std::size_t max,
                    std::vector<std::shared_ptr<Event>>& out);
  // Takes out the node of the event (the front node for an empty event). Returns true when
  // that completes the event's delivery: the node owed none, or it owed the last one.
  bool remove(const std::shared_ptr<Event>& event, bool& full);
  // Takes out the front node only if it carries no event (the event cache took it), deciding
  // under one lock: an event pushed into an empty queue after front() found nothing is never
  // taken for such a node. Returns whether a node was taken out.
  bool removeFrontWithoutEvent();
  // The consumer's removal of a delivered event, with one lock: takes out its node, marks the
  // event sent and reports it as SENT (outside the mutex). The consumer's reference goes to the
  // producers to release. Returns whether that completes the event's delivery: no other
  // destination still owes it.
  bool deliver(std::shared_ptr<Event> event);
  // Consumer only: hands the reference over for a producer to release (see above).
  void retire(std::shared_ptr<Event> event);
  bool empty();
  // Whether a node of the queue still holds the event (a reader asks, to name the destinations
  // that hold its saved position back).
  bool holds(const Event& event);
  // Whether it holds as many events not sent yet as its capacity.
  bool isFull();
  // Every event it holds, those sent and waiting for their acknowledgement too.
  std::size_t size();
  std::size_t capacity();
  // Keeps the oldest events that fit, besides those sent.
  void setCapacity(std::size_t capacity);
  // Takes over the events of a queue that is going away, ahead of its own (they are older): all of
  // them when this queue is no smaller, else as many as fit; the number that did not fit, oldest
  // kept. `from` is left empty.
  std::size_t adoptFront(Queue& from);
  bool clear();
  // The events this queue's destination missed since the last call: offered by a group while
  // the queue was full, and taken by another queue or never offered again. The destination
  // manager takes them as it says them. A take that takes some ends a turn of misses: every
  // miss belongs to the turn that was open when it was counted (see QueueGroup::push), so that
  // whoever keeps a record of misses knows which of them have been said.
  std::uint64_t takeMissed();
  // How many turns of misses have ended: a miss of a turn up to this one has been said.
  std::uint64_t missTurnsTaken() const { return missTurns_.load(std::memory_order_acquire); }
  // Called after a take that took misses, outside the queue's locks, on the taking thread: a
  // record of the misses said is brought up to date before they are said (a crash in between
  // leaves them unsaid rather than said twice). One for the process; none by default.
  using MissesTakenHook = void (*)(Queue& queue);
  static void setMissesTakenHook(MissesTakenHook hook);
  // Called, under the queue's mutex, when the queue misses an event while no miss waits to be
  // taken: the destination manager says the first miss at once. Empty: none.
  void setMissNotice(std::function<void()> notice);

  // Hands the consumer's handler to the conditional: posted at once when the queue holds an
  // event not sent yet, else at the next append. Dropped when no conditional is set.
  void asyncWait(std::function<void()> handler);
  void setConditional(std::shared_ptr<AsyncConditional> conditional);
  // Calls the callback, if any, on the calling thread, outside the mutex.
  void notify(const std::shared_ptr<Event>& event, CallbackType type);

  DestinationConfiguration getDestination();
  void setDestination(const DestinationConfiguration& destination);
  std::string getName();
  std::shared_ptr<EventCache> getEventCache() const { return nodeCache_; }
  void setCallback(Callback callback);
  // "Q:" address ":" number of queued events.
  std::string toString();

  // Room again for producers that stopped because a queue was full. A queue that refused an
  // event or filled up counts one more room signal once it has drained to half its capacity;
  // the count is one for the whole process. A producer reads the count before it offers events
  // and, when it stopped at a full queue, waits for the count to move on.
  static std::uint64_t roomSignals();
  // Waits until the count differs from `seen`, `timeout` has passed, or wakeRoomWaiters() is
  // called while `keepWaiting` is false.
  static void waitForRoom(std::uint64_t seen, std::chrono::microseconds timeout, const std::atomic<bool>& keepWaiting);
  // Wakes every waiter to look at its `keepWaiting` flag (a producer stopping).
  static void wakeRoomWaiters();
  // The longest a producer waits for a room signal before it offers again: a queue that its
  // group waits for may stop draining without a signal, and is then judged again (and passed
  // over) only at the next offer.
  static constexpr std::chrono::milliseconds kRoomRecheck{100};
  // Offers until `offer` answers true: again at each room signal, and at least every
  // kRoomRecheck, until `until` or until `keepOffering` is false. Whether an offer was taken.
  template <typename Offer>
  static bool offerUntilTaken(Offer offer, std::chrono::steady_clock::time_point until,
                              const std::atomic<bool>& keepOffering) {
    for (;;) {
      const std::uint64_t seen = roomSignals();
      if (offer()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until || !keepOffering.load()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - now);
      waitForRoom(seen, std::min<std::chrono::microseconds>(left, kRoomRecheck), keepOffering);
    }
  }
  // For tests that must drive one interleaving: runs on the consumer's thread each time front()
  // finds the queue empty, after the mutex is let go and before front() answers. Set before
  // the consumer starts.
  void setEmptyFrontHook(std::function<void()> hook) { emptyFrontHook_ = std::move(hook); }

  // The disk cache of this queue (see EventCache): whole-file writes, read back at start.
  // `settle`: the deliveries the saved events owed are settled, so that a reader's saved position
  // waits for them no more (they are safe in the file, kept for an entry left out of the run).
  bool save(const std::string& directory, const std::string& prefix, bool settle = false);
  // `earlierFiles` (Windows paths) hold events queued for the destination's settings entry as it
  // was configured before: they come first, and are deleted once read.
  bool load(const std::string& directory, const NodeMap& legacyNodes, const std::string& host,
            const std::string& osName, const std::string& version, const std::string& prefix,
            const std::vector<std::string>& earlierFiles = {});

 private:
  friend class QueueGroup;

  // With the mutex held: whether an append would be taken; a refusal asks for a room signal.
  bool hasRoomLocked();
  // With the mutex held: the events not sent yet.
  std::size_t unsentLocked() const { return ring_.size() - sent_; }
  // With the mutex held: appends (dropping the oldest in mode 0), wakes the consumer (or leaves
  // that to the thread's WakeAfterBatch); returns whether the queue is full afterwards. The
  // ring grows when the sent nodes leave it no place (the capacity counts the others).
  bool appendLocked(EventNode node);
  // With the mutex held, for a producer that finds the queue full: whether its destination has
  // stalled (StallWatch).
  bool stalledLocked() { return stall_.stalled(taken_); }
  // With the mutex held: the queue misses an event. It takes none again until it has drained to
  // half: a destination that misses records misses them in runs, not one in every few, which
  // keeps the record of its misses short.
  std::uint64_t missLocked() {
    missing_ = true;
    return countMissed();
  }
  // With the mutex held: wakes a waiting consumer now, or after the thread's batch.
  void wakeConsumerLocked();
  // Wakes the consumers of the queues the calling thread's batch appended to.
  static void wakeBatchDue();
  // Wakes the consumer if it waits and the queue holds an event.
  void wakeConsumer();
  // With the mutex held: the node gives up its event unless it came from an older cache.
  void releaseTakenNode(EventNode& node, bool& full);
  // With the mutex held, for a node that leaves the queue undelivered (dropped, or saved for an
  // entry left out): the delivery it owed is settled, so that a reader's position is not held back for ever by an
  // event no destination will send.
  static void settleDropped(EventNode& node);
  // With the mutex held: counts a miss, and answers the turn it belongs to.
  std::uint64_t countMissed() {
    if (missed_.fetch_add(1, std::memory_order_relaxed) == 0 && missNotice_) missNotice_();
    return missTurns_.load(std::memory_order_relaxed) + 1;
  }
  // With the mutex held: takes the node of the event out of the ring (the front node for an
  // empty event); false when there is none. A node marked sent leaves their count.
  bool takeLocked(const std::shared_ptr<Event>& event, EventNode& taken);
  // With the mutex held: keeps the ring's places for `nodes` nodes, growing it (by half at
  // least) when they do not fit.
  void reserveLocked(std::size_t nodes);
  // With the mutex held: moves the events the consumer handed over into `out`, for the caller
  // to release once the mutex is let go.
  void takeRetiredLocked(std::vector<std::shared_ptr<Event>>& out);
  // With the mutex held, after a removal or a send: whether a room signal is due now (then given
  // by the caller with signalRoom() once the mutex is let go). A queue drained to half takes
  // events again after a miss and ends a spell of holding back below its bound; one drained
  // whole ends any spell and notes since when its destination waits for events.
  bool roomDueLocked();
  // With the mutex held, after the consumer took events out of what waits to be sent (sent,
  // delivered or dropped): its destination is not stalled.
  void tookOutLocked(std::size_t count = 1) { taken_ += count; }
  static void signalRoom();

  AdaptiveMutex mutex_;
  boost::circular_buffer<EventNode> ring_;
  // Delivered events handed over by the consumer, released by the next push (under mutex_).
  std::vector<std::shared_ptr<Event>> retired_;
  // The consumer's own batch, handed over whole: one lock per batch, not per event.
  std::vector<std::shared_ptr<Event>> retiring_;
  std::shared_ptr<EventCache> nodeCache_;
  DestinationConfiguration destination_;
  // Shared, so that notify() copies a pointer and not the callable for every delivery.
  std::shared_ptr<const Callback> callback_;
  std::shared_ptr<AsyncConditional> conditional_;
  std::string name_;
  int mode_;
  // The events it holds at most besides those sent and not acknowledged yet (the ring's own
  // capacity may be larger, for them).
  std::size_t capacity_;
  // The front nodes the consumer marked sent and that are not delivered yet.
  std::size_t sent_ = 0;
  // What the consumer has taken out of what waits to be sent (sent, delivered, dropped) since
  // the queue was made: its destination's progress, which QueueGroup's stall watch follows.
  std::uint64_t taken_ = 0;
  StallWatch stall_;
  // How long this queue has held the other destinations back, per source (QueueGroup).
  HoldBackLedger holdBacks_;
  // Nothing waits to be sent, since `idleSince_`: its destination waits for events.
  bool idle_ = true;
  StallWatch::TimePoint idleSince_{};
  // A producer found this queue full since the last room signal.
  bool roomWanted_ = false;
  // It missed an event and has not drained to half since: it takes none meanwhile.
  bool missing_ = false;
  // The producer's spell of holding back that loses events (QueueGroup) in which an offer last
  // looked at this queue, and whether it holds the producer back in that spell: it had held
  // producers back for more than a moment lately when the spell began, or a wait for it in the
  // spell has lasted longer than a moment.
  std::uint64_t pressLooked_ = 0;
  bool fullAtPress_ = false;
  // How much producers have waited for it lately.
  RecentHolds holds_;
  std::atomic<std::uint64_t> missed_{0};
  // Turns of misses ended by takeMissed; changed under the mutex.
  std::atomic<std::uint64_t> missTurns_{0};
  // The destination manager's wake-up for a first miss; under the mutex.
  std::function<void()> missNotice_;
  std::function<void()> emptyFrontHook_;
};

}  // namespace Velun
