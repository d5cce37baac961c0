// program/: the top of the agent, which nothing includes: main, with the service frame in frame/
// and the agent service in agent/.
//
// The agent's program: it builds the settings over their six registry sources, the agent service
// and the log line format, lets the command line act, and then runs the agent under the service
// control manager or, with "-c", in the console until Ctrl+C or the console's close.
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "constants/settings_names.h"
#include "platform/system.h"
#include "platform/win_certificate_store.h"
#include "program/agent/veluncore_service.h"
#include "base/logging.h"
#include "base/timing.h"
#include "settings/store/registry_source.h"
#include "settings/agent/windows_agent_configuration.h"
#include "win/console.h"
#include "win/error.h"

namespace {

const std::string AGENT_POLICY_KEY = Velun::REGPATH_POLICIES_MAKER + "\\AuditService";
const std::string REMOTE_KEY = Velun::REGPATH_MAKER + "\\AuditService-" + Velun::REGPATH_REMOTE_SUFFIX;
const std::string LOCAL_KEY = Velun::REGPATH_MAKER + "\\AuditService";
constexpr std::uint8_t READ_ONLY = 0;
constexpr std::uint8_t WRITABLE = 1;

// The end-to-end tests shorten the agent's production durations (heartbeat and reset-check
// intervals, back-offs, the minutes of scan schedules) by one factor; nothing else sets it.
void applyTimeScale() {
  const char* text = std::getenv("VELUN_TIME_SCALE");
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  const double factor = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(factor > 0.0) || factor > 1.0) {
    VELUN_LOG("Main", warning) << "VELUN_TIME_SCALE is not a factor in (0, 1]: ignored";
    return;
  }
  Velun::timing::setScale(factor);
  Velun::timing::setScaledSchedules(true);
}

// The service the console's control routine stops; set while the agent runs in the console.
CVeluncoreService* consoleService = nullptr;

win::BOOL onConsoleControl(win::DWORD) {
  // Ctrl+C and the console's close alike stop the agent cleanly: the queues are saved.
  consoleService->OnStop();
  return win::TRUE;
}

void runInConsole(CVeluncoreService& service) {
  if (!service.OnInit()) {
    // Another instance, unreadable settings or no reader: the caller sees it in the exit code.
    service.setExitCode(win::ERROR_SERVICE_SPECIFIC_ERROR, CNTService::EVENT_FAILEDINIT);
    return;
  }
  consoleService = &service;
  if (!win::SetConsoleCtrlHandler(onConsoleControl, win::TRUE)) {
    VELUN_LOG("Main", warning) << "The console's control routine could not be set (" << win::GetLastError()
                               << "): Ctrl+C ends the agent without saving its queues";
  }
  service.setRunning(true);
  service.Run();
  win::SetConsoleCtrlHandler(onConsoleControl, win::FALSE);
  consoleService = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  Velun::System& system = Velun::System::instance();

  Velun::RegistrySource superPolicy5(Velun::REGPATH_SUPER_GROUP_POLICY_5, READ_ONLY);
  Velun::RegistrySource superPolicy(Velun::REGPATH_SUPER_GROUP_POLICY, READ_ONLY);
  Velun::RegistrySource agentPolicy5(AGENT_POLICY_KEY + "\\5.0.0.0", READ_ONLY);
  Velun::RegistrySource agentPolicy(AGENT_POLICY_KEY, READ_ONLY);
  Velun::RegistrySource remote(REMOTE_KEY, READ_ONLY);
  Velun::RegistrySource local(LOCAL_KEY, WRITABLE);
  int exitCode = 0;
  {
    Velun::WindowsAgentConfiguration settings;
    // Within one priority the first source whose key exists is read: the newer layout's
    // subkey is registered before the key that holds the older layout.
    settings.addSource(1, &remote, Velun::SOURCE_REMOTE, 5000);
    settings.addSource(2, &superPolicy5, Velun::SOURCE_SGP, 5000);
    settings.addSource(2, &superPolicy, Velun::SOURCE_SGP, 4000);
    settings.addSource(3, &agentPolicy5, Velun::SOURCE_AGP, 5000);
    settings.addSource(3, &agentPolicy, Velun::SOURCE_AGP, 4000);
    settings.addSource(4, &local, Velun::SOURCE_LR, 0);

    Velun::WinCertificateStore certificates;
    Velun::AgentService::Components components;
    components.certificateStore = &certificates;
    auto service = std::make_unique<CVeluncoreService>(settings, std::move(components));

    Velun::setLogFormat(settings.getOSName(), settings.getVersion());
    applyTimeScale();
    VELUN_LOG("---", info) << settings.getProductName();
    VELUN_LOG("---", info) << "Agent Running on " << system.getOperatingSystemName();
    Velun::setLoggingLevel("", Velun::Severity::info);

    if (service->HandleCommandLine(argc, argv) == 0) {
      if (CNTService::isConsole()) {
        runInConsole(*service);
      } else {
        service->StartDispatcher();
      }
    }
    exitCode = service->exitCode();
  }
  return exitCode;
}
