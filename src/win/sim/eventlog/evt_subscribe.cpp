// EvtSubscribe, EvtNext, the bookmarks and EvtClose.
#include <string>

#include "win/error.h"
#include "win/evt.h"
#include "win/sim/host/call_failure.h"
#include "win/sim/host/case_fold.h"
#include "win/sim/eventlog/event_watch.h"
#include "win/sim/eventlog/evt_objects.h"
#include "win/sim/host/faults.h"
#include "win/sim/sync/sync_object.h"
#include "win/sim/host/text.h"

namespace win {

namespace {

using sim::Bookmark;
using sim::RecordHandle;
using sim::Subscription;

// A null text counts as an empty one: a null query asks for everything, and a null channel path is
// refused like an empty one.
std::string evtText(LPCWSTR text) { return text == nullptr ? std::string() : sim::utf16To8(text); }

bool sameChannelName(const std::string& a, const std::string& b) {
  // The same bytes are the same name, which spares the conversions for every record of a reader.
  return a == b || sim::equalsIgnoreCase(sim::utf8To16(a), sim::utf8To16(b));
}

// Where a subscription after a bookmark starts: after the bookmarked record while the channel
// holds it; else at the oldest record, or nowhere when the caller asked for strictness.
std::optional<std::uint64_t> bookmarkStart(const Bookmark& bookmark, const sim::ChannelState& channel,
                                                bool strict) {
  // The result is the last record taken as read, not the first to deliver. With a bookmark at 7
  // and the oldest record 10 the lenient result is 9, so that reading goes on at 10. The first
  // entry for the channel decides; later ones are not tried.
  for (const auto& [name, record] : bookmark.data.positions) {
    if (!sameChannelName(name, channel.name)) continue;
    if (sim::EventStore::instance().holds(channel, record)) return record;
    break;
  }
  if (strict) return std::nullopt;
  return channel.oldest - 1;
}

}  // namespace

namespace sim {

Subscription::~Subscription() {
  // A subscription refused before its watch was added has nothing to remove.
  if (watch != 0) EventWatch::instance().remove(watch);
}

}  // namespace sim

EVT_HANDLE EvtSubscribe(EVT_HANDLE session, HANDLE signalEvent, LPCWSTR channelPath, LPCWSTR query,
                        EVT_HANDLE bookmark, PVOID, EVT_SUBSCRIBE_CALLBACK callback, DWORD flags) {
  const std::string channelName = evtText(channelPath);
  if (const DWORD fault = sim::faultFor("EvtSubscribe", [&] { return channelName; })) return sim::noHandleWith(fault);
  if (session != nullptr || callback != nullptr) return sim::noHandleWith(ERROR_NOT_SUPPORTED);
  // Records are announced only through this event and then fetched with EvtNext, so the handle
  // must name an event object; other kinds of sync object are refused.
  const auto signal = sim::handleAs<sim::sync::SyncHandle>(signalEvent);
  if (signal == nullptr || signal->object->state().kind != sim::sync::Kind::Event) {
    return sim::noHandleWith(ERROR_INVALID_PARAMETER);
  }
  if (channelName.empty()) return sim::noHandleWith(ERROR_EVT_INVALID_CHANNEL_PATH);
  const std::string queryText = evtText(query);
  if (!queryText.empty() && queryText != "*") return sim::noHandleWith(ERROR_EVT_INVALID_QUERY);
  const DWORD origin = flags & EvtSubscribeOriginMask;
  if (origin == 0 || (flags & ~(EvtSubscribeOriginMask | EvtSubscribeTolerateQueryErrors | EvtSubscribeStrict)) != 0) {
    return sim::noHandleWith(ERROR_INVALID_PARAMETER);
  }
  const auto config = sim::findChannel(channelName);
  if (!config) return sim::noHandleWith(ERROR_EVT_CHANNEL_NOT_FOUND);
  if (config->isDirect()) return sim::noHandleWith(ERROR_EVT_SUBSCRIPTION_TO_DIRECT_CHANNEL);
  const auto channel = sim::EventStore::instance().channel(channelName);
  if (!channel) return sim::noHandleWith(ERROR_EVT_CHANNEL_NOT_FOUND);

  auto subscription = std::make_shared<Subscription>();
  subscription->channel = *channel;
  subscription->signal = signal->object;
  // The position is the number of the last record already passed. With oldest 3 and next 12 a
  // future subscription gets 11 and first delivers 12, and one from the oldest gets 2 and first
  // delivers 3.
  switch (origin) {
    case EvtSubscribeToFutureEvents: subscription->position = channel->next - 1; break;
    case EvtSubscribeStartAtOldestRecord: subscription->position = channel->oldest - 1; break;
    default: {
      const auto mark = sim::handleAs<Bookmark>(bookmark);
      if (mark == nullptr) return sim::noHandleWith(ERROR_INVALID_PARAMETER);
      std::lock_guard lock(mark->mutex);
      const auto start = bookmarkStart(*mark, *channel, (flags & EvtSubscribeStrict) != 0);
      if (!start) return sim::noHandleWith(ERROR_NOT_FOUND);
      subscription->position = *start;
    }
  }
  // Watch from the state read above: a record written since then sets the event at once.
  subscription->watch =
      sim::EventWatch::instance().add(channel->id, channel->next, channel->clears, subscription->signal);
  // The watch starts from `next`, so records already waiting must set the event here, or the
  // caller could wait while they lie ready. With next 12 and position 2, 11 > 2 signals; a future
  // subscription has 11 > 11 and does not.
  if (channel->next - 1 > subscription->position) sim::sync::signal(subscription->signal);
  SetLastError(ERROR_SUCCESS);
  return sim::registerHandle(std::move(subscription));
}

// Serves both kinds of result set: a query goes to nextOfQuery, a subscription is read here. The
// timeout is not used: with nothing to deliver the call fails with ERROR_NO_MORE_ITEMS instead of
// waiting. Each event handed out is a handle of its own, for the caller to close with EvtClose.
BOOL EvtNext(EVT_HANDLE resultSet, DWORD eventsSize, PEVT_HANDLE events, DWORD, DWORD, PDWORD returned) {
  const auto subscription = sim::handleAs<Subscription>(resultSet);
  const auto query = subscription == nullptr ? sim::handleAs<sim::QueryResult>(resultSet) : nullptr;
  if (subscription == nullptr && query == nullptr) return sim::refusedWith(ERROR_INVALID_HANDLE);
  if (eventsSize == 0 || events == nullptr || returned == nullptr) return sim::refusedWith(ERROR_INVALID_PARAMETER);
  if (query != nullptr) return sim::nextOfQuery(*query, eventsSize, events, returned);
  *returned = 0;
  // Reading from the position and advancing it must be one step, or two threads on one
  // subscription could get the same records.
  std::lock_guard lock(subscription->mutex);
  if (const DWORD fault = sim::faultFor("EvtNext", [&] { return subscription->channel.name; })) return sim::refusedWith(fault);
  sim::EventStore& store = sim::EventStore::instance();
  const auto now = store.channel(subscription->channel.name);
  if (!now) return sim::refusedWith(ERROR_NO_MORE_ITEMS);  // the channel is gone from the registry
  if (now->clears != subscription->channel.clears || now->id != subscription->channel.id) {
    subscription->position = 0;  // cleared: the records are numbered from 1 again
  }
  // Taking over the current state also takes its clear count, so a clear resets the position once
  // and not at every later call.
  subscription->channel = *now;
  const auto records = store.read(*now, subscription->position, eventsSize);
  if (records.empty()) return sim::refusedWith(ERROR_NO_MORE_ITEMS);
  for (const auto& record : records) events[(*returned)++] = sim::registerHandle(std::make_shared<RecordHandle>(record));
  // Moves only to the last record delivered, so what did not fit in eventsSize comes with the next
  // call.
  subscription->position = records.back()->record.recordId;
  return TRUE;
}

EVT_HANDLE EvtCreateBookmark(LPCWSTR bookmarkXml) {
  auto bookmark = std::make_shared<Bookmark>();
  // A null text gives an empty bookmark, to be filled by EvtUpdateBookmark.
  if (bookmarkXml != nullptr) {
    try {
      bookmark->data = sim::parseBookmarkXml(sim::utf16To8(bookmarkXml));
    } catch (const sim::EventXmlError&) {
      return sim::noHandleWith(ERROR_EVT_MALFORMED_XML_TEXT);
    }
  }
  return sim::registerHandle(std::move(bookmark));
}

BOOL EvtUpdateBookmark(EVT_HANDLE bookmark, EVT_HANDLE event) {
  const auto mark = sim::handleAs<Bookmark>(bookmark);
  const auto record = sim::handleAs<RecordHandle>(event);
  if (mark == nullptr || record == nullptr) return sim::refusedWith(ERROR_INVALID_HANDLE);
  const sim::EventRecord& r = record->event->record;
  std::lock_guard lock(mark->mutex);
  auto& positions = mark->data.positions;
  // Changes the first entry for the record's channel, or appends one if there is none, so repeated
  // updates do not lengthen the list. `current` follows the entry just set.
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (sameChannelName(positions[i].first, r.channel)) {
      positions[i].second = r.recordId;
      mark->data.current = i;
      return TRUE;
    }
  }
  positions.emplace_back(r.channel, r.recordId);
  mark->data.current = positions.size() - 1;
  return TRUE;
}

BOOL EvtClose(EVT_HANDLE object) {
  // The release is tied to EvtObject, so a handle to another kind of object is refused here.
  if (!sim::releaseHandleAs<sim::EvtObject>(object)) {
    return sim::refusedWith(ERROR_INVALID_HANDLE);
  }
  return TRUE;
}

}  // namespace win
