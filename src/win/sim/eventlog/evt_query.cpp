// EvtQuery: the records a channel holds now, oldest or newest first.
#include <algorithm>
#include <string>

#include "win/error.h"
#include "win/evt.h"
#include "win/sim/eventlog/event_channels.h"
#include "win/sim/eventlog/evt_objects.h"
#include "win/sim/host/call_failure.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/text.h"

namespace win {

// Checks the arguments first, each failure with its own error, then notes the range of the channel
// in a QueryResult. No record is read here, since nextOfQuery fetches them on demand.
EVT_HANDLE EvtQuery(EVT_HANDLE session, LPCWSTR path, LPCWSTR query, DWORD flags) {
  const std::string channelName = path == nullptr ? std::string() : sim::utf16To8(path);
  if (const DWORD fault = sim::faultFor("EvtQuery", [&] { return channelName; })) return sim::noHandleWith(fault);
  if (session != nullptr || (flags & EvtQueryFilePath) != 0) return sim::noHandleWith(ERROR_NOT_SUPPORTED);
  // Giving neither direction is allowed and reads forward, because only the reverse flag sets
  // `reverse` below; giving both is refused.
  const DWORD direction = flags & (EvtQueryForwardDirection | EvtQueryReverseDirection);
  if ((flags & EvtQueryChannelPath) == 0 || direction == (EvtQueryForwardDirection | EvtQueryReverseDirection) ||
      (flags & ~(EvtQueryChannelPath | EvtQueryForwardDirection | EvtQueryReverseDirection |
                 EvtQueryTolerateQueryErrors)) != 0) {
    return sim::noHandleWith(ERROR_INVALID_PARAMETER);
  }
  if (channelName.empty()) return sim::noHandleWith(ERROR_EVT_INVALID_CHANNEL_PATH);
  const std::string queryText = query == nullptr ? std::string() : sim::utf16To8(query);
  if (!queryText.empty() && queryText != "*") return sim::noHandleWith(ERROR_EVT_INVALID_QUERY);
  if (!sim::findChannel(channelName)) return sim::noHandleWith(ERROR_EVT_CHANNEL_NOT_FOUND);
  const auto channel = sim::EventStore::instance().channel(channelName);
  if (!channel) return sim::noHandleWith(ERROR_EVT_CHANNEL_NOT_FOUND);

  auto result = std::make_shared<sim::QueryResult>();
  result->channel = *channel;
  result->reverse = direction == EvtQueryReverseDirection;
  // Record numbers run from oldest to next - 1, and 0 marks a finished query. With oldest 5 and
  // next 9 a forward query starts at 5 and a reverse one at 8.
  const bool empty = channel->oldest >= channel->next;
  result->next = empty ? 0 : result->reverse ? channel->next - 1 : channel->oldest;
  SetLastError(ERROR_SUCCESS);
  return sim::registerHandle(std::move(result));
}

namespace sim {

BOOL nextOfQuery(QueryResult& query, DWORD eventsSize, PEVT_HANDLE events, PDWORD returned) {
  *returned = 0;
  // The walk advances query.next, so the lock keeps two callers with one handle from getting the
  // same records.
  std::lock_guard lock(query.mutex);
  if (const DWORD fault = faultFor("EvtNext", [&] { return query.channel.name; })) return refusedWith(fault);
  EventStore& store = EventStore::instance();
  // Records the channel dropped since the query was made (it wrapped) are passed over; after a
  // clear none of its records is left.
  const auto now = store.channel(query.channel.name);
  if (!now || now->id != query.channel.id || now->clears != query.channel.clears) query.next = 0;
  const std::uint64_t oldest = now ? std::max(query.channel.oldest, now->oldest) : 0;
  // The end stays where it was when the query was made, so records written later are not returned.
  const std::uint64_t last = query.channel.next - 1;
  // Only a forward walk jumps ahead to the oldest record left; a reverse one below it has nothing
  // more to give and fails the loop condition.
  if (!query.reverse && query.next != 0 && query.next < oldest) query.next = oldest <= last ? oldest : 0;
  while (*returned < eventsSize && query.next >= oldest && query.next != 0) {
    const std::uint64_t number = query.next;
    // The position moves before the lookup, so a record that is not found is skipped rather than
    // tried again.
    if (query.reverse) {
      query.next = number > oldest ? number - 1 : 0;
    } else {
      query.next = number < last ? number + 1 : 0;
    }
    if (const auto record = store.find(query.channel, number)) {
      events[(*returned)++] = registerHandle(std::make_shared<RecordHandle>(record));
    }
  }
  if (*returned == 0) return refusedWith(ERROR_NO_MORE_ITEMS);
  return TRUE;
}

}  // namespace sim
}  // namespace win
