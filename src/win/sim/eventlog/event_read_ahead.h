// Records of a channel read ahead of their reader, on a thread of the host's own: the event-log
// service reads a subscription's next records before the program asks for them, so that the
// program's thread spends its time on what it does with them. A read is followed by one ahead only
// when it was full (a reader at the end of its log finds nothing more to read) and went on from
// where the read before it ended (a reader going through the log batch after batch, not one that
// takes a few records of each batch), and a batch read ahead is handed out only to the very
// request it was read for, and only while it is still what a read would give then (see
// EventStore::read).
#pragma once

#include <condition_variable>
#include <cstdint>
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
  // batch going on from the read before, the next batch is read ahead, in place of whatever was
  // to be read ahead.
  void afterRead(const ChannelState& channel, std::uint64_t after, std::size_t limit, std::size_t count,
                 std::uint64_t last);
  // The records read ahead for this request (waiting while they are being read); nothing when
  // none were, or for another request. The caller checks that they still stand.
  std::optional<Records> take(const ChannelState& channel, std::uint64_t after, std::size_t limit);

 private:
  struct Request {
    ChannelState channel;
    std::uint64_t after = 0;
    std::size_t limit = 0;
    bool matches(const ChannelState& c, std::uint64_t a, std::size_t l) const {
      return channel.id == c.id && channel.clears == c.clears && after == a && limit == l;
    }
  };
  void run();

  Reader reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Request> wanted_;   // to be read next
  std::optional<Request> reading_;  // being read now
  std::optional<Request> read_;     // what `records_` were read for
  Records records_;
  std::optional<Request> next_;     // what would go on from the caller's last read
};

}  // namespace win::sim
