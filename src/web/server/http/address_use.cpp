/*
 * Counts accepts per address group over the current epoch and the one before. accepted() moves the
 * shared count forward; recentAccepts() and heavy() only read against it.
 */
#include "web/server/http/address_use.h"

namespace http::server {

address_use::address_use(std::size_t places) : places_(places), epochLength_(2 * places) {}

address_use::group& address_use::accepted(const std::string& address) {
  group& use = groups_[address];
  ++accepts_;
  const std::size_t epoch = accepts_ / epochLength_;
  if (use.epoch != epoch) {
    // Only the directly preceding epoch carries over; after a longer gap the old count is stale
    // and becomes 0.
    use.acceptsBefore = use.epoch + 1 == epoch ? use.acceptsNow : 0;
    use.acceptsNow = 0;
    use.epoch = epoch;
  }
  ++use.acceptsNow;
  if (accepts_ % epochLength_ == 0) {
    for (auto it = groups_.begin(); it != groups_.end();) {
      const bool record = it->second.fruitless != 0 || it->second.served != 0;
      const std::size_t remembered = record ? RECORD_REMEMBERED : 1;
      // The group just accepted bears the current epoch, so the sweep cannot erase it and the
      // returned reference stays valid.
      if (it->second.places == 0 && it->second.epoch + remembered < epoch) {
        it = groups_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return use;
}

std::size_t address_use::recentAccepts(const group& use) const {
  const std::size_t epoch = accepts_ / epochLength_;
  if (use.epoch == epoch) return use.acceptsNow + use.acceptsBefore;
  return use.epoch + 1 == epoch ? use.acceptsNow : 0;
}

bool address_use::heavy(const group& use) const {
  // Until a whole epoch has been counted, the shares say nothing yet.
  if (accepts_ < epochLength_) return false;
  // With 100 places and 450 accepts the window is 200 + 50 = 250, so a heavy group has at least 7
  // places and 16 recent accepts.
  const std::size_t window = epochLength_ + accepts_ % epochLength_;
  return use.places * HEAVY_FRACTION > places_ && recentAccepts(use) * HEAVY_FRACTION > window;
}

}  // namespace http::server
