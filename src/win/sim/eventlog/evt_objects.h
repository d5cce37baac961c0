// What stands behind the handles of the event-channel calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win/sim/eventlog/event_record.h"
#include "win/sim/eventlog/event_store.h"
#include "win/sim/host/handle_object.h"
#include "win/sim/eventlog/message_store.h"

namespace win::sim {

namespace sync {
class Object;
}
class MessageTemplate;

// Every handle EvtClose accepts.
struct EvtObject : HandleObject {};

// A pull subscription: where it stands in its channel and the event it sets.
struct Subscription : EvtObject {
  ~Subscription() override;
  std::mutex mutex;
  ChannelState channel;
  std::uint64_t position = 0;  // the last record given out
  std::uint64_t watch = 0;     // its registration with EventWatch
  std::shared_ptr<sync::Object> signal;
};

// A query's result set: the records its channel held when it was made, given out from `next` on
// in one direction.
struct QueryResult : EvtObject {
  std::mutex mutex;
  ChannelState channel;
  bool reverse = false;
  std::uint64_t next = 0;  // the record to give out next; 0 when none is left
};

// The records of a query's next call to EvtNext (evt_query.cpp).
BOOL nextOfQuery(QueryResult& query, DWORD eventsSize, PEVT_HANDLE events, PDWORD returned);

struct RecordHandle : EvtObject {
  explicit RecordHandle(std::shared_ptr<const StoredEvent> e) : event(std::move(e)) {}
  std::shared_ptr<const StoredEvent> event;
  // The last rendering, kept for the second of the two calls a reader makes (the size, then the
  // values): the context it was made with (held, so its address names no other context meanwhile),
  // the flags, and what it holds.
  std::mutex renderMutex;
  std::shared_ptr<const HandleObject> renderedContext;
  DWORD renderedFlags = 0xFFFFFFFF;
  std::shared_ptr<const void> rendering;
};

// A bookmark: the last record of each channel it was moved to, in the order first met; the
// channel it was moved to last is the current one.
struct Bookmark : EvtObject {
  std::mutex mutex;
  BookmarkPositions data;
};

// One value a values context renders.
struct ValuePath {
  enum class Kind { System, NamedData, IndexedData, UserValue };
  Kind kind = Kind::System;
  unsigned system = 0;  // EVT_SYSTEM_PROPERTY_ID
  std::string name;     // NamedData, UserValue
  std::size_t index = 0;  // IndexedData, 0-based
};

struct RenderContext : EvtObject {
  DWORD flags = 0;
  std::vector<ValuePath> paths;
};

// A publisher's metadata: a manifest publisher, or an event source of the event-log service with
// its message files.
struct PublisherMetadata : EvtObject {
  std::string name;
  std::optional<messages::Publisher> manifest;
  std::vector<std::string> eventFiles;  // legacy: EventMessageFile, split and expanded
  std::string categoryFile;
  std::string parameterFile;
  // The texts of its events and tasks read so far (null for none), while the host's message
  // tables stay as they were: a reader formats many records of the same few events.
  std::mutex textsMutex;
  std::uint64_t textsGeneration = 0;
  std::map<std::uint64_t, std::shared_ptr<const MessageTemplate>> texts;
};

}  // namespace win::sim
