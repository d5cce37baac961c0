// One request of the console client waiting for its time: its type, what to start and when.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/timing.h"

namespace Velun {

struct Request {
  // The request types; the number is what the log shows.
  enum Type : std::int32_t {
    WAKE_UP = 0,
    API_VERSION = 1,
    CONNECT = 2,
    RECONNECT = 3,
    REGISTER = 4,
    CONFIG = 5,
    PING = 6,
    UPGRADE_STEP = 7,
  };

  std::int32_t type = WAKE_UP;
  std::function<void()> action;
  timing::TimePoint due;
};

// Earlier due time first; for the same time the smaller type first.
struct RequestOrder {
  bool operator()(const std::shared_ptr<Request>& a, const std::shared_ptr<Request>& b) const {
    if (a->due != b->due) return a->due < b->due;
    return a->type < b->type;
  }
};

}  // namespace Velun
