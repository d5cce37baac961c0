// The reading position of one event log on its way to the status key.
//
// A reader handles a log's records in order and hands some of them to the queues as events. The
// position saved while the agent runs must never pass a record whose event a destination still
// holds (a crash would lose it), and must pass every record whose event each queue has
// delivered or refused (a restart would send it again). The trail therefore keeps, for each
// event still held by a queue, the position just before its record; the position to save is
// the one before the oldest such event, or, when no queue holds an event of the log, the
// position after the last record handled. An event's entry goes when its last delivery is
// reported, or, for an event that left its queues undelivered (dropped), once the trail finds
// that no queue owes it any more.
//
// The events and their positions are kept by a DeliveryTrail, the same that the integrity
// drivers keep of their changes: what it keeps is bounded by what the queues hold, so a
// destination that is stalled or down costs the trail the entries of the events its queue
// holds, not one for every event read while it lasts; and a delivered event's reference goes
// with its delivery, so that the event's memory goes with its last holder.
//
// While an event holds the position back, the trail also saves how far the reader has read and
// the event that holds it: a restart that finds the records after the saved position gone (the
// log wrapped while the agent was not running) can then tell the records it had read, which only
// the destinations that held the position back may miss, from those it never read.
//
// While the position is held back, the trail also keeps which destinations missed which records
// after it (their queues were full), and saves them with it: a restart after a crash reads those
// records again, and passes each over for the destinations that missed it before, so that a
// record's miss is said once per destination, however many runs the misses fall into and however
// many crashes come between. A run goes on over records that no queue took (records no objective
// forwards): only a record the destination took ends it. What is kept is bounded by what the
// saved value may hold, far above what the queues hold back. With them goes how many of the
// destination's misses the
// agent has not said in a WARNING yet (they are said at most every ten seconds): a restart after
// a crash says those, once. Whenever a destination's misses are said, the trails that hold some
// of them write again before the WARNING goes out (missesTaken).
//
// A run that starts after a crash reads those records again, and until it has read past the
// last of them (the read-through the crashed run saved), what that run saved of them still holds
// for the records not read again yet: every save of this run carries it on, the final stop's
// too. A stop, or a second crash, before the reader has caught up would otherwise leave the rest
// to be read as new records, offered again to the destinations that had missed them, and their
// misses said twice.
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
// Entries are destroyed on the reader's thread (offer), so that their texts are freed on the
// thread that made them, not under the allocator's lock that the reader takes for every record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/queues/adaptive_mutex.h"
#include "events/delivery/delivery_trail.h"

namespace Velun {

class Event;
class Queue;

// A place in a log: the reader's text for it (a bookmark, or a record number), the number of
// the record it lies after and that record's creation time in 100-ns units since 1601 (each 0
// when not known). `atStart`: the place before the log's first record, where a log that held no
// record when it was first read is read from (its record is then 0, and known).
struct ReadPosition {
  std::u16string text;
  std::uint64_t record = 0;
  std::uint64_t time = 0;
  bool atStart = false;
  bool empty() const { return text.empty(); }
};

// What the status key holds for a log: the saved position and, when queued events held it back
// at its last save, the number of the last record the reader had handled by then and the
// destinations whose queues held it back (their names as the agent's log gives them).
struct SavedReadPosition {
  ReadPosition position;
  std::uint64_t readThrough = 0;
  std::string heldBy;
  // The records after the position that destinations missed, as PositionTrail::missedText
  // writes them (empty when none).
  std::string missed;
};

// The records one destination missed, by its queue's name: runs of record numbers, ascending, and
// how many of its misses had not been said when they were saved.
struct QueueMisses {
  std::string queue;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  std::uint64_t unsaid = 0;
};
using MissedRecords = std::vector<QueueMisses>;
// "<queue>:<first>-<last>,<first>-<last>[:<unsaid>];<queue>:..." and back (no runs: "<queue>::<unsaid>");
// what cannot be read is left out.
std::string missedRecordsText(const MissedRecords& missed);
MissedRecords parseMissedRecords(std::string_view text);
// The names of the queues that missed the record.
std::vector<std::string> queuesThatMissed(const MissedRecords& missed, std::uint64_t record);

class PositionTrail {
 public:
  // Writes a position to the status key; called under the trail's mutex. `readThrough` is the
  // number of the last record handled, `heldBy` the event that holds the position back and
  // `missed` the records after it that destinations missed (missedRecordsText), all only while
  // an event holds it back (else 0, null and empty).
  using Writer = std::function<void(const ReadPosition& position, std::uint64_t readThrough, const Event* heldBy,
                                    const std::string& missed)>;

  explicit PositionTrail(Writer writer);
  PositionTrail(const PositionTrail&) = delete;
  PositionTrail& operator=(const PositionTrail&) = delete;

  // An event of the log is about to be offered to the queues; `before` is the position just
  // before its record. The key the event carries for the calls below.
  std::uint64_t offer(const std::shared_ptr<Event>& event, ReadPosition before);
  // The queues took the event / refused it (the reader reads the record again); a withdrawal
  // hands the position offered with it back (empty when its entry has gone). `record`: the number
  // of the event's record, when known: the reader has read through it, though the position
  // handled moves only at the end of the reader's turn.
  void confirm(std::uint64_t key, std::uint64_t record = 0);
  ReadPosition withdraw(std::uint64_t key);
  // Every record up to this position has been handled: queued, or wanted by no objective.
  void handled(const ReadPosition& position);
  // The event of the key has reached every queue that took it.
  void settle(std::uint64_t key);
  // The queue missed the event of the record (on a producer's thread, no queue's lock held), in
  // the turn of its misses given (Queue::takeMissed; 0: a miss said before a crash).
  void noteMissed(std::uint64_t record, Queue& queue, std::uint64_t turn);
  // The queue's misses up to its latest turn are being said: when the trail saved some of them as
  // unsaid, it writes again at once (on the thread that says them).
  void missesTaken(const Queue& queue);
  // What the save this run started from says: the run before read through `readThrough`, and
  // the queues missed `missed` after the saved position. Kept, and saved again, until the reader
  // has read past `readThrough`; a later call adds to it. Their unsaid counts are for the
  // restart to say, once: they are not saved again.
  void carryMissed(std::uint64_t readThrough, const MissedRecords& missed);
  // What of it the reader has not read again yet: through which record, and the misses (0 and
  // none once it has caught up).
  std::uint64_t carriedThrough() const;
  MissedRecords carriedMissed() const;
  // Writes the waiting position once its spacing has passed (at once with `all`).
  void flush(bool all);
  // The position after the last record handled in this process; empty when none was.
  ReadPosition readPosition() const;
  // At the final stop, once every queued event is in the disk cache: the position read is
  // written at once, and nothing is written after it.
  void keepReadPosition();
  // How many events of the log the queues still hold (for tests and the status lines).
  std::size_t held() const;
  // How many entries the trail keeps, those that have gone and wait to be dropped included.
  std::size_t kept() const;

 private:
  using Trail = DeliveryTrail<ReadPosition>;

  // With the mutex held: marks gone the entries at the front whose events no queue holds any
  // more, then stores the position they leave, spaced.
  void advanceLocked(bool all);
  void writeLocked(std::chrono::steady_clock::time_point now, const Trail::Entry* holder);
  // With the mutex held: forgets what was carried from the run before as far as the reader has
  // read again (all of it once it has read past its read-through).
  void trimCarriedLocked();
  struct Missed;
  // With the mutex held: how many of the queue's misses noted here have not been said yet.
  static std::uint64_t unsaidLocked(Missed& missed);

  mutable AdaptiveMutex mutex_;
  Writer writer_;
  // The events of the log that the queues were offered, each with the position before its record.
  Trail trail_;
  ReadPosition handled_;
  // The number of the record read last: of the position handled, or of a record confirmed since.
  std::uint64_t readRecord_ = 0;
  // The highest number of a record a queue took (confirmed): a run of misses ends before it.
  std::uint64_t takenThrough_ = 0;
  // The latest position to store, the read-through number stored with it, and whether they wait
  // for their turn.
  ReadPosition latest_;
  std::uint64_t readThrough_ = 0;
  bool waiting_ = false;
  bool written_ = false;
  bool kept_ = false;
  std::chrono::steady_clock::time_point lastWrite_{};
  // The records missed after the position, per queue (the queue's identity, and its name as it
  // was when it first missed one), and the misses of the queue's latest turn noted here: unsaid
  // until the queue has ended that turn.
  struct Missed {
    const Queue* queue = nullptr;
    std::weak_ptr<const Queue> owner;
    std::string name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    std::uint64_t unsaidTurn = 0;
    std::uint64_t unsaidCount = 0;
    // The unsaid count last written, and its turn: once the queue has taken that turn, the
    // value written says misses that are being said, and is written again before they are.
    std::uint64_t writtenTurn = 0;
    std::uint64_t writtenCount = 0;
  };
  std::vector<Missed> missed_;
  // From the run before (carryMissed): the records it read that this run has not read again,
  // through carriedThrough_, and the misses among them, by queue name.
  std::uint64_t carriedThrough_ = 0;
  MissedRecords carried_;
};

}  // namespace Velun
