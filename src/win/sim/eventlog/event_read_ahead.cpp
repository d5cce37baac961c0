#include "win/sim/eventlog/event_read_ahead.h"

#include <thread>
#include <utility>

namespace win::sim {

namespace {
constexpr std::size_t kBatchesAhead = 2;
}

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
  const bool aheadAlready = (!ready_.empty() && ready_.front().request.matches(channel, last, limit)) ||
                            (ready_.empty() && reading_ && reading_->matches(channel, last, limit));
  if (aheadAlready) {
    wantMoreLocked();
    return;
  }
  // What was read for other requests goes: it would only be handed out for those.
  ready_.clear();
  ++restarts_;
  wanted_ = next_;
  tail_.reset();
  changed_.notify_all();
}

void EventReadAhead::afterCommit() {
  std::lock_guard lock(mutex_);
  // A reader in the middle of its log has its batches coming already; one at the end has none.
  if (!next_ || wanted_ || reading_ || !ready_.empty()) return;
  ++restarts_;
  wanted_ = next_;
  tail_.reset();
  changed_.notify_all();
}

void EventReadAhead::wantMoreLocked() {
  if (wanted_ || reading_ || !tail_ || ready_.size() >= kBatchesAhead) return;
  wanted_ = tail_;
  changed_.notify_all();
}

std::optional<EventReadAhead::Records> EventReadAhead::take(const ChannelState& channel, std::uint64_t after,
                                                            std::size_t limit) {
  std::unique_lock lock(mutex_);
  if (wanted_ && wanted_->matches(channel, after, limit)) {
    // Not begun yet: the caller reads them as soon as the thread would.
    wanted_.reset();
    tail_.reset();
    return std::nullopt;
  }
  changed_.wait(lock, [&] { return !reading_ || !reading_->matches(channel, after, limit); });
  if (ready_.empty() || !ready_.front().request.matches(channel, after, limit)) return std::nullopt;
  Records records = std::move(ready_.front().records);
  ready_.pop_front();
  return records;
}

void EventReadAhead::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return wanted_.has_value(); });
    reading_ = std::exchange(wanted_, std::nullopt);
    const Request request = *reading_;
    const std::uint64_t restarts = restarts_;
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
    if (restarts == restarts_ && !records.empty()) {
      // A full batch goes on where it ended; a shorter one reached the end of the log.
      tail_ = records.size() == request.limit
                  ? std::optional<Request>(Request{request.channel, records.back()->record.recordId, request.limit})
                  : std::nullopt;
      ready_.push_back(Batch{request, std::move(records)});
      wantMoreLocked();
    } else if (restarts == restarts_) {
      tail_.reset();
    }
    changed_.notify_all();
  }
}

}  // namespace win::sim
