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

bool LogFill::look(std::uint64_t held, std::uint64_t unread, TimePoint now) {
  lookedAt(now);
  if (held == 0) {
    pressing_ = false;
  } else if (!pressing_) {
    pressing_ = unread >= held / 2;
  } else {
    pressing_ = unread > held / 4;
  }
  return pressing_;
}

}  // namespace Velun
