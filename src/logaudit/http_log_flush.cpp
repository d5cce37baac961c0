#include "logaudit/driver.h"

#include "service/base/logging.h"

namespace LogAudit {

// The simulated host runs no web server whose log buffer could be flushed, and its platform
// layer starts no programs yet: the flush is reported once and otherwise does nothing.
void runHttpLogFlush() {
  static std::once_flag reported;
  std::call_once(reported, [] { VELUN_LOG("---", debug) << "HTTP log buffer flush is not available on this host"; });
}

}  // namespace LogAudit
