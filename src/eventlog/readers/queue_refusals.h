// A spell of full queues as a reader sees it: every record the queues refuse is read again
// later, as often as it takes, so a long outage refuses the same record again and again. The
// first refusal of a spell is said at once; how many there were, when the queues take a record
// again.
#pragma once

#include <cstdint>
#include <utility>

namespace Velun {

class QueueRefusals {
 public:
  // A record refused: true for the first of a spell.
  bool refused() { return refusals_++ == 0; }
  // A record taken: the refusals of the spell it ends (0 when none was going on).
  std::uint64_t taken() { return std::exchange(refusals_, 0); }

 private:
  std::uint64_t refusals_ = 0;
};

}  // namespace Velun
