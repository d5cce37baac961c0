#include "base/failure_report.h"

namespace Velun {

std::optional<FailureReport::Line> FailureReport::failed() {
  const timing::TimePoint now = timing::now();
  ++unsaid_;
  Line line;
  line.first = episode_++ == 0;
  // A clock set back starts a new interval rather than silencing the report.
  if (!line.first && now >= lastLine_ && now - lastLine_ < timing::scaled(INTERVAL)) return std::nullopt;
  line.failures = unsaid_;
  unsaid_ = 0;
  lastLine_ = now;
  return line;
}

std::uint64_t FailureReport::succeeded() {
  const std::uint64_t ended = episode_;
  episode_ = 0;
  unsaid_ = 0;
  return ended;
}

}  // namespace Velun
