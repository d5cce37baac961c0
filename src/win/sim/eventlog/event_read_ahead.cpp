#include "win/sim/eventlog/event_read_ahead.h"

#include <thread>
#include <utility>

namespace win::sim {

EventReadAhead::EventReadAhead(Reader reader) : reader_(std::move(reader)) {
  // Never joined: the store that owns this lives until the process ends, and so does the thread,
  // which holds nothing while it waits.
  std::thread([this] { run(); }).detach();
}

void EventReadAhead::afterRead(const ChannelState& channel, std::uint64_t after, std::size_t limit, std::size_t count,
                               std::uint64_t last) {
  std::lock_guard lock(mutex_);
  const bool goesOn = next_ && next_->matches(channel, after, limit);
  next_ = Request{channel, last, limit};
  if (count == 0 || count < limit || !goesOn) return;
  wanted_ = next_;
  // What was read for another request goes: it would only be handed out for that one.
  read_.reset();
  records_.clear();
  changed_.notify_all();
}

std::optional<EventReadAhead::Records> EventReadAhead::take(const ChannelState& channel, std::uint64_t after,
                                                            std::size_t limit) {
  std::unique_lock lock(mutex_);
  if (wanted_ && wanted_->matches(channel, after, limit)) {
    // Not begun yet: the caller reads them as soon as the thread would.
    wanted_.reset();
    return std::nullopt;
  }
  changed_.wait(lock, [&] { return !reading_ || !reading_->matches(channel, after, limit); });
  if (!read_ || !read_->matches(channel, after, limit)) return std::nullopt;
  read_.reset();
  return std::exchange(records_, {});
}

void EventReadAhead::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return wanted_.has_value(); });
    reading_ = std::exchange(wanted_, std::nullopt);
    const Request request = *reading_;
    lock.unlock();
    Records records;
    try {
      records = reader_(request.channel, request.after, request.limit);
    } catch (...) {
      // The request is read again by its caller, who then meets the fault itself.
      records.clear();
    }
    lock.lock();
    reading_.reset();
    if (!wanted_ && !records.empty()) {
      read_ = request;
      records_ = std::move(records);
    }
    changed_.notify_all();
  }
}

}  // namespace win::sim
