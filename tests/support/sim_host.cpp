#include "sim_host.h"

#include "win/sim/host/host_db.h"
#include "win/sim/host/host_root.h"
#include "win/sim/security/token.h"

namespace Velun::test {

std::filesystem::path simHostRoot() { return win::sim::hostRoot(); }

void resetSimHost() {
  win::sim::HostDb::instance().reset();
  win::sim::resetProcessToken();
  // The event records live in a database file of their own.
  win::sim::HostDb::open("events.db").reset();
}

}  // namespace Velun::test
