#include "eventlog/readers/log_fill.h"

#include <algorithm>
#include <limits>

namespace Velun {

std::uint64_t LogFill::recordsHeld(std::uint64_t count, std::uint64_t bytes, std::uint64_t maxBytes) {
  if (count == 0 || bytes == 0) return 0;
  // maxBytes * count / bytes without overflow for any size a log may have.
  const long double held = static_cast<long double>(maxBytes) * static_cast<long double>(count) / static_cast<long double>(bytes);
  const auto most = static_cast<long double>(std::numeric_limits<std::uint64_t>::max());
  return std::max<std::uint64_t>(count, held >= most ? std::numeric_limits<std::uint64_t>::max()
                                                     : static_cast<std::uint64_t>(held));
}

const LogFill::Sample* LogFill::paceSample(TimePoint now) const {
  if (kept_ == 0) return nullptr;
  // The growth is judged from the look that found the fewest records not read within the pace's
  // time: a reader that caught up a moment ago and meets a burst now is filling fast, however far
  // behind it was a second ago.
  const Sample* lowest = nullptr;
  for (std::size_t i = 0; i < kept_; ++i) {
    const Sample& sample = samples_[(first_ + i) % kSamples];
    if (now - sample.at <= kPaceOver && (lowest == nullptr || sample.unread <= lowest->unread)) lowest = &sample;
  }
  if (lowest != nullptr) return lowest;
  // The last look is older than that (a quiet log, or a reader a busy machine ran late): the pace
  // is what came since then. Judging none would leave a log that filled half of itself between
  // two looks unpressed until a further look, however fast the records come.
  return &samples_[(first_ + kept_ - 1) % kSamples];
}

void LogFill::keep(const Sample& sample) {
  if (kept_ == kSamples) {
    first_ = (first_ + 1) % kSamples;
    --kept_;
  }
  samples_[(first_ + kept_) % kSamples] = sample;
  ++kept_;
  // Looks older than the pace is judged over are of no more use.
  while (kept_ > 1 && sample.at - samples_[first_].at > kPaceOver) {
    first_ = (first_ + 1) % kSamples;
    --kept_;
  }
}

bool LogFill::look(std::uint64_t held, std::uint64_t unread, std::uint64_t newest, TimePoint now) {
  lookedAt(now);
  const Sample* then = paceSample(now);
  const Sample before = then != nullptr ? *then : Sample{now, unread, newest};
  keep(Sample{now, unread, newest});
  if (newest != newestSeen_) {
    newestSeen_ = newest;
    cameAt_ = now;
  }
  if (backlogDue_) {
    backlogDue_ = false;
    backlogThrough_ = newest;
  }
  // A cleared log numbers its records anew: none of them waited before.
  backlogThrough_ = std::min(backlogThrough_, newest);
  backlog_ = unread != 0 && newest - std::min(newest, unread) < backlogThrough_;
  if (held == 0) {
    pressing_ = false;
  } else if (!pressing_) {
    pressing_ = startsPressing(held, unread, before, newest, now);
    if (pressing_) {
      pressedAt_ = unread;
      judgedUnread_ = unread;
      judgedAt_ = now;
    }
  } else if (now - cameAt_ >= kQuietEnds || unread <= pressedAt_ / 2) {
    pressing_ = false;
    renewal_ = false;
  } else if (now - judgedAt_ >= kRenewAfter) {
    // No ground gained in a second of pressing: what holds the reader back now is another queue.
    if (unread >= judgedUnread_) renewal_ = true;
    judgedUnread_ = unread;
    judgedAt_ = now;
  }
  return pressing_;
}

bool LogFill::startsPressing(std::uint64_t held, std::uint64_t unread, const Sample& before, std::uint64_t newest,
                             TimePoint now) {
  if (now <= before.at || newest <= before.newest) return false;
  const double seconds = std::chrono::duration<double>(now - before.at).count();
  const double room = static_cast<double>(held - std::min(held, unread));
  const double grown = unread > before.unread ? static_cast<double>(unread - before.unread) : 0.0;
  const double written = static_cast<double>(newest - before.newest);
  const bool fillingFast = unread >= held / 2 && grown / seconds * std::chrono::duration<double>(kLead).count() >= room;
  const bool nearlyFull = unread >= held - held / 4 &&
                          written / seconds * std::chrono::duration<double>(kRecordsLead).count() >= room;
  return fillingFast || nearlyFull;
}

}  // namespace Velun
