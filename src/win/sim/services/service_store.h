// win/sim/services/: the service control manager and the service dispatcher of the simulated
// host. It may use host/, process/, security/, sync/ and system/.
//
// The services of the simulated host (host.db, facility "services"): their registration, the
// status they last reported, the process that runs them, and the controls sent to them that
// their dispatcher has still to hand over. Every change raises the facility's generation, which
// is what a dispatcher, ControlService and velun-host wait on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace win::sim {

class HostDb;

inline constexpr const char* kServicesFacility = "services";
// The environment variable through which a started service process learns its name.
inline constexpr const char* kServiceNameVariable = "VELUN_SERVICE_NAME";

struct ServiceRecord {
  std::string name;
  std::string display;
  DWORD type = 0;
  DWORD start = 0;
  DWORD errorControl = 0;
  std::string binaryPath;
  std::string loadOrderGroup;
  std::string dependencies;  // NUL-separated
  std::string account;
  bool deleted = false;
  // The status last reported.
  DWORD state = 1;
  DWORD accepted = 0;
  DWORD exitCode = 0;
  DWORD specificExitCode = 0;
  DWORD checkPoint = 0;
  DWORD waitHint = 0;
  // The process running it: 0 while stopped.
  std::int64_t pid = 0;
  std::uint64_t birth = 0;  // its start time, once the dispatcher connected
};

struct PendingControl {
  std::int64_t id;
  DWORD control;
};

HostDb& servicesDb();

// Reads a service by name (any case); a service whose process ended without reporting
// SERVICE_STOPPED is reported stopped (and recorded so, and removed when marked for deletion).
std::optional<ServiceRecord> findService(std::string_view name);
std::vector<ServiceRecord> listServices();

// The Win32 error of the operation, or 0.
DWORD insertService(const ServiceRecord& service);
DWORD markServiceDeleted(std::string_view name);
void recordServiceProcess(std::string_view name, std::int64_t pid, std::uint64_t birth, DWORD state);
// Stores a reported status; SERVICE_STOPPED clears the process and removes a deleted service.
void recordServiceStatus(std::string_view name, DWORD state, DWORD accepted, DWORD exitCode, DWORD specificExitCode,
                         DWORD checkPoint, DWORD waitHint);

// Controls sent to a service, in order, and their hand-over.
std::int64_t queueControl(std::string_view name, DWORD control);
std::vector<PendingControl> pendingControls(std::string_view name);
void markControlHandled(std::int64_t id);
// True once the dispatcher handed the control over (or the service stopped and dropped it).
bool controlHandled(std::int64_t id);

// Waits on the facility's wake-up (not by polling) until the condition holds; false when the
// time is up. A process that ends says nothing, so the condition is also looked at now and then.
bool waitForServices(std::chrono::milliseconds timeout, const std::function<bool()>& condition);

// For tests that must drive one interleaving: runs in StartService once the service's program
// has been started and before its process is recorded, with the program's process id. Set it
// before the start and clear it (an empty function) after.
void setProgramStartedHook(std::function<void(std::int64_t pid)> hook);

}  // namespace win::sim
