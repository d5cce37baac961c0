#include "events/queues/hold_back_account.h"

#include <algorithm>
#include <atomic>

namespace Velun {

namespace {
std::atomic<std::uint64_t> holdBackSources{0};
}  // namespace

HoldBackAccount::Source::Source() : id_(++holdBackSources) {}

void HoldBackAccount::OthersIdle::note(bool idleNow, TimePoint idleSince) {
  if (idleNow) {
    if (!since || idleSince < *since) since = idleSince;
  } else if (!lastAt || idleSince > *lastAt) {
    lastAt = idleSince;
  }
}

void HoldBackAccount::OthersIdle::merge(const OthersIdle& other) {
  if (other.since) note(true, *other.since);
  if (other.lastAt) note(false, *other.lastAt);
}

HoldBackAccount::HoldBackAccount(const Source& source) : source_(source.id()), spell_(source.spell()) {}

void HoldBackAccount::waited(TimePoint now, const OthersIdle& others, const Source& source) {
  if (source.spell() != spell_) {
    // The producer caught up since it last waited: what it waited then is made up.
    spell_ = source.spell();
    held_ = {};
    looking_ = false;
  }
  // The wait counts whole once another destination had nothing left to send during it: the
  // producer fell behind its source by all of it, also while that destination still sent what
  // the last room had brought. One busy throughout was not held back: the wait cost it nothing.
  const bool othersWaited = others.since || (others.lastAt && *others.lastAt >= lastLook_);
  if (looking_ && now - lastLook_ <= kLongestGap && othersWaited && now > lastLook_) held_ += now - lastLook_;
  if (held_ >= kBound) spent_ = true;
  lastLook_ = now;
  looking_ = true;
  waitedUncounted(now);
}

void HoldBackAccount::drained() {
  spent_ = false;
  looking_ = false;
}

}  // namespace Velun
