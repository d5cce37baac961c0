// How the service base gets its remote-management worker. The worker is a thread of its own
// (started before the destination manager, stopped after it) made on the service, through which
// it applies received configurations and restarts the components, and on the agent settings.
// The management-console client provides the factory; without one the agent runs no remote
// management.
#pragma once

#include <functional>
#include <memory>

#include "service/base/thread.h"

namespace Velun {

class AgentService;
class AgentSettings;

using RemoteWorkerFactory = std::function<std::unique_ptr<Thread>(AgentService& service, AgentSettings& settings)>;

}  // namespace Velun
