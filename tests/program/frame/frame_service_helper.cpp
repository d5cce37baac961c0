// A program on the service frame for the tests: its command line is the frame's, and without a
// job it connects to the service manager and runs the frame's default loop. Each call of the
// service's operations is printed, one a line (under the manager the output goes to the
// service's log). The file C:\frame-helper.txt, when there, sets how OnInit behaves:
// "fails" (answers 0 with the last error 5) or "waits" (holds until C:\frame-helper.go exists).
// At a stop it prints how many USB notices wait in the frame's cache.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "constants/settings_names.h"
#include "frame_double.h"
#include "base/logging.h"
#include "settings/store/registry_source.h"
#include "settings/agent/windows_agent_configuration.h"
#include "win/error.h"
#include "win/file_system.h"

namespace {

std::string helperMode() {
  std::ifstream in(win::toNativePath("C:\\frame-helper.txt"));
  std::string mode;
  std::getline(in, mode);
  return mode;
}

}  // namespace

int main(int argc, char** argv) {
  // Only the service's calls go to the output, not the frame's log lines.
  Velun::setLoggingLevel("", Velun::Severity::fatal);
  Velun::RegistrySource local("SOFTWARE\\Kovarent\\AuditService");
  Velun::WindowsAgentConfiguration settings;
  settings.addSource(4, &local, Velun::SOURCE_LR, 0);
  Velun::test::FrameDouble service(settings);
  service.echo = [](const std::string& call) {
    std::printf("%s\n", call.c_str());
    std::fflush(stdout);
  };
  const std::string mode = helperMode();
  service.onInit = [&settings, &mode] {
    settings.load();
    if (mode != "waits") return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(win::toNativePath("C:\\frame-helper.go")) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  if (mode == "fails") {
    service.initResult = false;
    service.initError = win::ERROR_ACCESS_DENIED;
  }
  service.onStop = [] {
    auto* cache = CNTService::usbMessageCache();
    std::lock_guard lock(*cache);
    std::printf("usb notices %zu\n", cache->size());
  };
  if (service.HandleCommandLine(argc, argv) == 0 && !Velun::test::FrameDouble::isConsole()) {
    service.StartDispatcher();
  }
  std::printf("exit %d\n", service.exitCode());
  std::fflush(stdout);
  return service.exitCode();
}
