// What every fuzz target shares.
#pragma once

#include "base/logging.h"

namespace Velun::fuzz {

// Only fatal records are formatted: the targets exercise the parsers, not the log.
inline void quietLogging() {
  static const bool quiet = [] {
    setLoggingLevel("", Severity::fatal);
    return true;
  }();
  (void)quiet;
}

}  // namespace Velun::fuzz
