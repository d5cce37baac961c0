// The host database's tables of the security set on files and registry keys.
#pragma once

#include "win/sim/host/host_db.h"

namespace win::sim {

// The schema steps of those tables (the security functions require them before first use).
const HostDb::Facility& objectSecurityFacility();

}  // namespace win::sim
