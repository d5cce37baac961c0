/*
 * Turns producers' looks at a queue into waiting time: the short gaps between successive looks are
 * added to a current bucket, which lately() sums with the one before it.
 */
#include "events/queues/recent_holds.h"

namespace Velun {

void RecentHolds::lookFull(TimePoint now) {
  if (waiting_ && now - lastLook_ <= kLongestGap) {
    add(now, now - lastLook_);
  } else {
    waiting_ = true;
    waitBegan_ = now;
  }
  lastLook_ = now;
}

void RecentHolds::lookRoom(TimePoint now) {
  // The producer waited until this look found the room it waited for.
  if (now - lastLook_ <= kLongestGap) add(now, now - lastLook_);
  waiting_ = false;
}

void RecentHolds::add(TimePoint now, Duration waited) {
  if (now - bucketBegan_ >= kOver) {
    // A bucket begun at 0 s becomes before_ when a wait arrives at 1.4 s, but is dropped at 2.5 s.
    before_ = now - bucketBegan_ >= 2 * kOver ? Duration{} : bucket_;
    bucket_ = {};
    bucketBegan_ = now;
  }
  bucket_ += waited;
}

RecentHolds::Duration RecentHolds::lately(TimePoint now) const {
  if (now - bucketBegan_ >= 2 * kOver) return {};
  if (now - bucketBegan_ >= kOver) return bucket_;
  return bucket_ + before_;
}

}  // namespace Velun
