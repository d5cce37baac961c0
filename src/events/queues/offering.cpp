#include "events/queues/offering.h"

#include <atomic>

namespace Velun {

namespace {
// Spells are numbered across producers: a queue looked at by two of them tells one spell from the
// next whoever offers.
std::atomic<std::uint64_t> presses{0};
}  // namespace

void Offering::setHoldingBackLoses(bool loses) {
  if (!loses) {
    press_ = 0;
  } else if (press_ == 0) {
    press_ = ++presses;
  }
}

void Offering::renewHoldingBack() {
  if (press_ != 0) press_ = ++presses;
}

}  // namespace Velun
