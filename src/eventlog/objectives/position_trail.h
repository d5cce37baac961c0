// The reading position of one event log on its way to the status key.
//
// A reader handles a log's records in order and hands some of them to the queues as events. The
// position saved while the agent runs must never pass a record whose event a destination still
// holds (a crash would lose it), and must pass every record whose event each queue has
// delivered or refused (a restart would send it again). The trail therefore keeps, for each
// event still held by a queue, the position just before its record; the position to save is
// the one before the oldest such event, or, when no queue holds an event of the log, the
// position after the last record handled. An event's entry goes when its last delivery is
// reported, or, for an event that left its queues undelivered (dropped), when the entries
// before it have gone.
//
// Saves are spaced: a log's position is written at most once per 250 ms (the latest waits for
// its turn, the first after a quiet spell goes at once), so a crash may repeat the records of
// that window and never skips one. At the final stop, once every queued event is in the disk
// cache, the position read is written instead: a stop and start then repeats nothing.
//
// Threads: offer, confirm, withdraw and handled on the reader's thread; settle on the
// destination manager's; flush on either. One mutex per log orders the writes. Both threads
// take it for every event, so it is held only for short steps (no allocation of an entry's
// text under it) and a thread that finds it taken spins briefly rather than sleeping at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "events/adaptive_mutex.h"

namespace Velun {

class Event;

// A place in a log: the reader's text for it (a bookmark, or a record number), the number of
// the record it lies after and that record's creation time in 100-ns units since 1601 (each 0
// when not known).
struct ReadPosition {
  std::u16string text;
  std::uint64_t record = 0;
  std::uint64_t time = 0;
  bool empty() const { return text.empty(); }
};

class PositionTrail {
 public:
  // Writes a position to the status key; called under the trail's mutex.
  using Writer = std::function<void(const ReadPosition&)>;

  explicit PositionTrail(Writer writer);
  PositionTrail(const PositionTrail&) = delete;
  PositionTrail& operator=(const PositionTrail&) = delete;

  // An event of the log is about to be offered to the queues; `before` is the position just
  // before its record. The key the event carries for the calls below.
  std::uint64_t offer(const std::shared_ptr<Event>& event, ReadPosition before);
  // The queues took the event / refused it (the reader reads the record again); a withdrawal
  // hands the position offered with it back (empty when its entry has gone).
  void confirm(std::uint64_t key);
  ReadPosition withdraw(std::uint64_t key);
  // Every record up to this position has been handled: queued, or wanted by no objective.
  void handled(const ReadPosition& position);
  // The event of the key has reached every queue that took it.
  void settle(std::uint64_t key);
  // Writes the waiting position once its spacing has passed (at once with `all`).
  void flush(bool all);
  // The position after the last record handled in this process; empty when none was.
  ReadPosition readPosition() const;
  // At the final stop, once every queued event is in the disk cache: the position read is
  // written at once, and nothing is written after it.
  void keepReadPosition();
  // How many events of the log the queues still hold (for tests and the status lines).
  std::size_t held() const;

 private:
  struct Entry {
    std::weak_ptr<Event> event;
    ReadPosition before;
    bool confirmed = false;
    // Settled or withdrawn: it holds nothing back and goes once it reaches the front.
    bool gone = false;
  };

  // With the mutex held: the live entry of the key, or null when it has gone.
  Entry* entryLocked(std::uint64_t key);
  // With the mutex held: drops entries at the front whose events no queue holds any more, then
  // stores the position they leave, spaced.
  void advanceLocked(bool all);
  void writeLocked(std::chrono::steady_clock::time_point now);

  mutable AdaptiveMutex mutex_;
  Writer writer_;
  // The entries in the order of their keys, which are given in sequence: the entry of a key
  // lies at key - frontKey_, so that every step finds it without a search or an allocation.
  // The first dead_ have gone; offer destroys them, so that their texts are freed on the thread
  // that made them, not under the allocator's lock that the reader takes for every record.
  std::deque<Entry> held_;
  std::uint64_t frontKey_ = 1;
  std::size_t dead_ = 0;
  std::size_t live_ = 0;
  std::uint64_t nextKey_ = 1;
  ReadPosition handled_;
  // The latest position to store, and whether it waits for its turn.
  ReadPosition latest_;
  bool waiting_ = false;
  bool written_ = false;
  bool kept_ = false;
  std::chrono::steady_clock::time_point lastWrite_{};
};

}  // namespace Velun
