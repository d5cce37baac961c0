// Says a lasting failure in the log without a line per attempt: the first failure of an episode
// at once, then at most one line an interval (a minute, as the timing seam scales it) with the
// number of failures since the line before, and one line when the operation works again. A
// failure that an operation meets every second stays visible without flooding the log.
//
// The caller writes the lines, in its own words; this only says when, and with which counts.
// It has no lock of its own: the caller holds whatever guards the operation it reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/timing.h"

namespace Velun {

class FailureReport {
 public:
  static constexpr std::chrono::seconds INTERVAL{60};

  // A line to write now about the failures.
  struct Line {
    // The first failure of the episode: nothing was said of it before.
    bool first = false;
    // Failures since the previous line, this one included (1 for the first).
    std::uint64_t failures = 0;
  };

  // One failed attempt: the line to write now, or none while the interval since the last line
  // has not passed.
  std::optional<Line> failed();
  // One attempt that worked: the number of failures of the episode it ends, 0 when there was
  // none (nothing to say).
  std::uint64_t succeeded();
  bool isFailing() const { return episode_ > 0; }

 private:
  std::uint64_t episode_ = 0;
  std::uint64_t unsaid_ = 0;
  timing::TimePoint lastLine_{};
};

}  // namespace Velun
