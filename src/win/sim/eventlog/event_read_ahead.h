// Records of a channel read ahead of their reader, on a thread of the host's own: the event-log
// service reads a subscription's next records before the program asks for them, so that the
// program's thread spends its time on what it does with them. A read is followed by reads ahead
// only when it was full (a reader at the end of its log finds nothing more to read) and went on
// from where the read before it ended (a reader going through the log batch after batch, not one
// that takes a few records of each batch); and when records are committed, the read after the
// caller's last one is made at once (a reader following its log as it is written reads the new
// records as soon as it is told of them). The service keeps up to two batches ahead, so that a
// late turn of its thread on a busy machine does not leave the program to read for itself. A
// batch read ahead is handed out only to the very request it was read for, and only while it is
// still what a read would give then (see EventStore::read).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "win/sim/eventlog/event_store.h"

namespace win::sim {

class EventReadAhead {
 public:
  using Records = std::vector<std::shared_ptr<const StoredEvent>>;
  using Reader = std::function<Records(const ChannelState& channel, std::uint64_t after, std::size_t limit)>;

  // Reads through `reader` on a thread started here, which lives as long as the process.
  explicit EventReadAhead(Reader reader);
  EventReadAhead(const EventReadAhead&) = delete;
  EventReadAhead& operator=(const EventReadAhead&) = delete;

  // The caller read `count` records after `after`, the last numbered `last`: when that was a full
  // batch going on from the read before, the next batches are read ahead, in place of whatever
  // was read ahead for other requests.
  void afterRead(const ChannelState& channel, std::uint64_t after, std::size_t limit, std::size_t count,
                 std::uint64_t last);
  // The records read ahead for this request (waiting while they are being read); nothing when
  // none were, or for another request. The caller checks that they still stand.
  std::optional<Records> take(const ChannelState& channel, std::uint64_t after, std::size_t limit);
  // Records were committed: unless batches are read ahead already, the caller's next read (after
  // the last record it got) is made now, while the caller is being told of them.
  void afterCommit();

 private:
  struct Request {
    ChannelState channel;
    std::uint64_t after = 0;
    std::size_t limit = 0;
    bool matches(const ChannelState& c, std::uint64_t a, std::size_t l) const {
      return channel.id == c.id && channel.clears == c.clears && after == a && limit == l;
    }
  };
  struct Batch {
    Request request;
    Records records;
  };
  void run();
  // With the mutex held: asks for the batch after the last one read or being read, while fewer
  // than the batches kept ahead are ready and that one was full.
  void wantMoreLocked();

  Reader reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Request> wanted_;   // to be read next
  std::optional<Request> reading_;  // being read now
  std::deque<Batch> ready_;         // read, in the order the caller will ask for them
  std::optional<Request> tail_;     // what would go on from the last batch read or being read
  std::uint64_t restarts_ = 0;      // a read begun before a restart is not kept
  std::optional<Request> next_;     // what would go on from the caller's last read
};

}  // namespace win::sim
