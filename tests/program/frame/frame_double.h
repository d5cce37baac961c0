// A service on the frame whose own operations only note that they were called, for the tests and
// for the helper program the tests run under the simulated service manager. What OnInit answers
// and which user control it takes are set by the test.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "platform/common/version.h"
#include "base/thread.h"
#include "program/frame/nt_service.h"
#include "settings/store/config_error.h"
#include "web/server/web_site.h"
#include "win/error.h"

namespace Velun::test {

// What a program printed without the lines its logger wrote to the same output.
inline std::string withoutLogLines(const std::string& out) {
  std::string kept;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    end = end == std::string::npos ? out.size() : end + 1;
    const bool logLine = end - start > 2 && out[start] == '[' && out[start + 1] >= '0' && out[start + 1] <= '9';
    if (!logLine) kept.append(out, start, end - start);
    start = end;
  }
  return kept;
}

// The remote-management worker the frame's tests do not need.
class IdleWorker : public Thread {
 protected:
  void run() override {
    while (isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

inline AgentService::Components frameComponents() {
  AgentService::Components components;
  components.remoteWorker = [](RemoteManagedService&, AgentSettings&) { return std::make_unique<IdleWorker>(); };
  return components;
}

class FrameDouble : public CNTService {
 public:
  explicit FrameDouble(AgentSettings& settings, const char* name = DEFAULT_SERVICE_NAME)
      : CNTService(settings, frameComponents(), name) {}

  // ---- What the test sets ----
  bool initResult = true;
  win::DWORD initError = 0;
  // The user control OnUserControl takes (0: none, as the base).
  win::DWORD takenControl = 0;
  // Runs inside OnInit after its note (the helper loads its settings there).
  std::function<void()> onInit;
  // Runs inside OnStop after its note.
  std::function<void()> onStop;
  // Every note also goes here (the helper prints it).
  std::function<void(const std::string&)> echo;

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  bool OnInit() override {
    note("OnInit");
    if (onInit) onInit();
    win::SetLastError(initError);
    return initResult;
  }
  void OnShutdown() override { note("OnShutdown"); }
  void OnStop() override {
    note("OnStop");
    if (onStop) onStop();
  }
  void OnInterrogate() override { note("OnInterrogate"); }
  void OnPause() override { note("OnPause"); }
  void OnContinue() override { note("OnContinue"); }
  void OnSignal() override { note("OnSignal"); }
  bool OnUserControl(win::DWORD control) override {
    note("OnUserControl " + std::to_string(control));
    return control == takenControl || CNTService::OnUserControl(control);
  }
  bool setUSBEnabled(bool enabled) override {
    note(std::string("setUSBEnabled ") + (enabled ? "1" : "0"));
    return enabled;
  }
  void Run() override {
    note("Run");
    CNTService::Run();
  }

  void restartCore() override {}
  std::vector<ConfigError> applyRemoteConfiguration(const boost::property_tree::ptree&, const Version&) override {
    return {};
  }
  bool coreExists() override { return false; }
  bool coreAvailable() override { return false; }
  std::shared_ptr<WebSite> createWebSite() override { return nullptr; }

 private:
  void note(const std::string& call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    if (echo) echo(call);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace Velun::test
