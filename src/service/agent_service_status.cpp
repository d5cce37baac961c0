// The reset check that notices changed settings, and the report of why the event-log reader
// captures nothing.
#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <memory>

#include "platform/common/system_error.h"
#include "service/agent_service.h"
#include "base/timing.h"
#include "constants/settings_names.h"
#include "settings/agent/agent_settings.h"

namespace Velun {

bool AgentService::checkInternalReset(std::uint32_t intervalSeconds) {
  const auto now = timing::now();
  // The interval is a production duration: tests shorten it through the timing seam.
  if (lastResetCheck_ + timing::scaled(std::chrono::seconds(intervalSeconds)) >= now) return false;
  lastResetCheck_ = now;
  bool changed = false;
  {
    const std::unique_ptr<Settings> fresh = settings_.clone();
    // What this load finds wrong the start's load has said: a change is reported by the
    // restart it causes.
    fresh->setQuietLoads(true);
    bool loaded = false;
    try {
      loaded = fresh->load(1);
    } catch (const std::exception& error) {
      VELUN_LOG("---", debug) << "The fresh settings load failed: " << error.what();
    }
    if (!loaded) {
      // A source that cannot be read now says nothing about a change: keep running as we are.
      VELUN_LOG("---", info) << "Settings load or comparison failed. Continue to run with existing settings";
    } else {
      changed = !fresh->compare(settings_);
    }
  }
  if (!changed) {
    settings_.refreshHostIP();
    return false;
  }
  VELUN_LOG("---", info) << "Agent Internal Reset";
  return true;
}

void AgentService::reportCoreStatus() {
  if (coreOpenResult_ == 2) {
    std::string text = "Couldn't subscribe to core events {";
    const std::pair<const char*, std::uint32_t> logs[] = {
        {" Security:", securityError_}, {" System:", systemError_}, {" Application:", applicationError_}};
    for (const auto& [name, code] : logs) {
      if (code == 0) continue;
      text += name + std::to_string(code) + "(" + formatWindowsError(code) + ")";
    }
    text += "}. Velun is not capturing any events.";
    VELUN_LOG("---", fatal) << "FATAL ERROR: " << text;
    postConsoleNotice(text);
    return;
  }
  if (coreOpenResult_ == 1) {
    VELUN_LOG("---", fatal) << "FATAL ERROR: Objective init failed";
    postConsoleNotice("Objective init failed");
    return;
  }
  if (!console_ || !console_->clearErrorNotices()) VELUN_LOG("---", debug) << "AgentService: _website is null";
}

void AgentService::postConsoleNotice(const std::string& text) {
  if (!console_ || !console_->postErrorNotice(text)) VELUN_LOG("---", error) << "AgentService: _website is null";
}

}  // namespace Velun
