// win/sim/eventlog/: event records, channels, subscriptions, bookmarks, publishers, message
// tables and the classic event-log calls of the simulated host. It may use host/, registry/,
// security/, sync/ and system/.
//
// The host's event records: a database file of their own under the host root (events.db), so
// that a bulk writer never holds up the registry and position writes in host.db. Records are
// numbered per channel from 1; the System properties are columns and the EventData or UserData
// values a packed list, both made when a record is written, so reading a record parses no XML.
// Every commit raises the "event records" generation, which wakes the subscriptions of every
// process (event_watch.h).
//
// A channel keeps at most its MaxSize bytes: writing beyond drops its oldest records (numbers
// keep rising) unless its retention forbids it, when the write fails with ERROR_LOG_FILE_FULL.
// Clearing a channel empties it and numbers its records from 1 again; readers notice by the
// channel's clear count.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win/sim/eventlog/event_channels.h"
#include "win/sim/eventlog/event_record.h"
#include "win/error.h"
#include "win/types.h"

namespace win::sim {

class HostDb;
class EventReadAhead;

inline constexpr const char* kEventRecordsFacility = "event records";

// A record as the readers get it: shared by every handle that refers to it.
struct StoredEvent {
  EventRecord record;
};

struct ChannelState {
  std::int64_t id = 0;
  std::string name;
  std::uint64_t next = 1;    // the number the next record gets
  std::uint64_t oldest = 1;  // the oldest record's number (next when empty)
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t clears = 0;  // how often the channel was cleared
};

class EventStore {
 public:
  static EventStore& instance();

  // The state of a channel the registry knows (made on first use); nothing for an unknown name.
  std::optional<ChannelState> channel(std::string_view name);
  // The states of every channel that has been used, by id.
  std::vector<ChannelState> channels();

  // Writes the records into the channel in one transaction, giving each its number, its channel
  // name, and where missing its creation time (now) and computer (this host's name).
  // ERROR_EVT_CHANNEL_NOT_FOUND, ERROR_LOG_FILE_FULL.
  DWORD write(std::string_view channel, std::span<EventRecord> records);

  // What a bulk write of event XML did: the records written (numbered first to last), the error
  // that stopped it (ERROR_SUCCESS when none) and, when the text itself was at fault, why.
  struct XmlWrite {
    std::uint64_t written = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    DWORD error = ERROR_SUCCESS;
    std::string badXml;
  };
  // Writes the Event elements of the text (one, a list, or an <Events> element) in transactions
  // of `chunk` records, so a bulk write never holds the file long; what was read before a fault
  // in the text stays written. A checkpoint is asked for at the end.
  XmlWrite writeXml(std::string_view channel, std::string_view text, std::size_t chunk = 1000);

  // Up to `limit` records of the channel numbered above `after`, oldest first (`channel` is the
  // caller's fresh state of it). Reads that go through a channel batch after batch are served
  // ahead of their caller (event_read_ahead.h).
  std::vector<std::shared_ptr<const StoredEvent>> read(const ChannelState& channel, std::uint64_t after,
                                                       std::size_t limit);
  // Records were committed (by any process): reads ahead for the reader that follows its log.
  void afterCommit();
  // One record, or null when the channel no longer holds it.
  std::shared_ptr<const StoredEvent> find(const ChannelState& channel, std::uint64_t record);
  // Whether the channel holds the record.
  bool holds(const ChannelState& channel, std::uint64_t record);

  // Empties the channel and writes the record Windows writes after a clear ("The audit log was
  // cleared" in Security, "The ... log file was cleared" elsewhere). ERROR_EVT_CHANNEL_NOT_FOUND.
  DWORD clear(std::string_view channel);

  // Copies the write-ahead log into the database now (after a bulk write).
  void checkpoint();

 private:
  explicit EventStore(HostDb& db);
  std::optional<ChannelState> loadChannel(std::string_view folded);
  std::optional<ChannelState> channelFor(const ChannelConfig& config);
  DWORD makeRoom(ChannelState& state, const ChannelConfig& config, std::int64_t now);
  std::vector<std::shared_ptr<const StoredEvent>> readNow(const ChannelState& channel, std::uint64_t after,
                                                          std::size_t limit);
  // Whether records read ahead are still the channel's: none dropped since (a full log drops its
  // oldest; a clear or a reset of the host drops them all).
  bool stillHeld(const ChannelState& channel, const std::vector<std::shared_ptr<const StoredEvent>>& records);

  HostDb& db_;
  std::unique_ptr<EventReadAhead> readAhead_;
};

}  // namespace win::sim
