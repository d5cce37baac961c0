// program/: the top of the agent, which nothing includes: main, with the service frame in frame/
// and the agent service in agent/.
//
// The agent's program: it builds the settings over their six registry sources, the agent service
// and the log line format, lets the command line act, and then runs the agent under the service
// control manager or, with "-c", in the console until Ctrl+C or the console's close.
#include <malloc.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "constants/settings_names.h"
#include "platform/system.h"
#include "platform/win_certificate_store.h"
#include "program/agent/veluncore_service.h"
#include "base/logging.h"
#include "base/timing.h"
#include "settings/store/registry_source.h"
#include "settings/agent/windows_agent_configuration.h"
#include "web/server/web_console_setup.h"
#include "win/console.h"
#include "win/error.h"

namespace {

const std::string AGENT_POLICY_KEY = Velun::REGPATH_POLICIES_MAKER + "\\AuditService";
const std::string REMOTE_KEY = Velun::REGPATH_MAKER + "\\AuditService-" + Velun::REGPATH_REMOTE_SUFFIX;
const std::string LOCAL_KEY = Velun::REGPATH_MAKER + "\\AuditService";
constexpr std::uint8_t READ_ONLY = 0;
constexpr std::uint8_t WRITABLE = 1;
constexpr int MALLOC_ARENAS = 2;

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

constexpr const char* USAGE =
    "Usage: velun [-c] [-d LEVELS] [-v | -i | -u | -e | -s | -r | -x [FILE] | -j FILE]\n"
    "  -c         run in this console until Ctrl+C instead of as the service\n"
    "  -d LEVELS  log levels: a number (9 traces everything), a severity or Channel:severity,...\n"
    "  -v         print the version and whether the service is installed\n"
    "  -i, -u     install or remove the service\n"
    "  -e         delete the disk cache files\n"
    "  -s, -r     repair the audit entries of the files under the Windows folder\n"
    "  -x [FILE]  write a silent-install file (to the standard output without FILE)\n"
    "  -j FILE    export the settings as a configuration document\n"
    "The simulated Windows host is $VELUN_HOST_ROOT, else ~/.local/state/velun/host.\n";

// "-" and the letter, in either case, and with the rest of the argument when joined is true.
bool isSwitch(std::string_view argument, char letter, bool joined = false) {
  return argument.size() >= 2 && (joined || argument.size() == 2) && argument[0] == '-' &&
         std::tolower(static_cast<unsigned char>(argument[1])) == letter;
}

// The first argument the command line's walk would refuse, or null: "-c" and "-d" (with the
// levels after it) let the walk go on, and the first other argument must be a job. A switch that
// only the walk itself can judge (a "-d" without its levels) is left to it.
const char* refusedArgument(int argc, char** argv) {
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "-c") continue;
    if (isSwitch(argument, 'd', true)) {
      if (argument.size() > 2) continue;
      if (i + 1 >= argc || argv[i + 1] == nullptr || argv[i + 1][0] == '-') return nullptr;
      ++i;
      continue;
    }
    for (const char job : {'v', 'i', 'u', 's', 'r'}) {
      if (isSwitch(argument, job)) return nullptr;
    }
    // These three only in lower case, with anything joined.
    for (const char job : {'e', 'x', 'j'}) {
      if (isSwitch(argument, job, true) && argument[1] == job) return nullptr;
    }
    return argv[i];
  }
  return nullptr;
}

// A request for help, or a switch the program does not know, gets the usage before anything
// touches the simulated host: the settings sources would create one (by default in the user's
// home) just to say that the command line is wrong. The exit code: 0 for help, else the one
// the walk gives an unrecognised switch.
std::optional<int> answerUsage(int argc, char** argv) {
  const char* refused = refusedArgument(argc, argv);
  if (refused == nullptr) return std::nullopt;
  const std::string_view argument(refused);
  const bool help = argument == "-h" || argument == "--help" || argument == "-?";
  if (!help) std::printf("ERROR: Unrecognised option '%s'\n", refused);
  std::fputs(USAGE, stdout);
  std::fflush(stdout);
  return help ? 0 : static_cast<int>(win::ERROR_INVALID_PARAMETER);
}

// The C library gives each thread that meets another in malloc an arena of its own, up to eight
// per processor, and keeps what each arena once held: with the console's pool of request
// threads, eight per processor, floods of connections left the agent some 100 MB larger than
// before them, for good. With two arenas the same floods leave it some 50 MB above its quiet
// figure at most, and each thread's own cache of small blocks still keeps most allocations off
// the arenas' locks. Set first thing: the library fixes its bound once its first arenas are made.
void boundMallocArenas() { ::mallopt(M_ARENA_MAX, MALLOC_ARENAS); }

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
  boundMallocArenas();
  if (const auto usageExit = answerUsage(argc, argv)) return *usageExit;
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
    auto service = std::make_unique<CVeluncoreService>(settings);
    // The web console finds its server certificate in the machine's store, and asks the agent
    // service for a new site at each set-up.
    service->attachConsole(std::make_unique<Velun::WebConsoleSetup>(
        settings, certificates, [agent = service.get()] { return agent->createWebSite(); }));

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
