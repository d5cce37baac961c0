// The main loop: start the components and the reader, drive the reader pass after pass until a
// reset or a stop, and shut everything down at the end.
#include <chrono>
#include <cstdint>
#include <ctime>

#include "constants/eventlog_names.h"
#include "constants/settings_names.h"
#include "eventlog/objectives/core.h"
#include "program/agent/veluncore_service.h"
#include "base/logging.h"
#include "base/timing.h"
#include "program/frame/device_notices.h"
#include "settings/agent/windows_agent_configuration.h"
#include "win/error.h"
#include "win/process.h"
#include "win/synch.h"

void CVeluncoreService::Run() {
  setWorkingSetLimits();
  VELUN_LOG("Main", debug) << "Entering main loop.";
  for (;;) {
    reset();
    if (exitFlag_.load()) break;
    lastImportCheck_ = currentLocalSeconds();
    checkLumbraImport(0);
    startService();
    if (!reader_) {
      // Run follows a successful OnInit, which made the reader; without one there is nothing
      // to drive, and looping would only start and stop the components.
      VELUN_LOG("Main", error) << "The main loop has no event-log reader: the agent stops";
      signal();
      stopService();
      break;
    }
    Core::SubscriptionErrors errors;
    const std::int32_t openResult = reader_->Open(errors);
    setCoreOpenResult(openResult, errors.application, errors.system, errors.security);
    reportCoreStatus();
    reader_->running.store(true);
    // From here on a stop or restart request that waited is let through.
    signal();

    auto& settings = getSettings();
    const std::uint32_t checkTime = settings.getDWORD(Velun::SECTION_NETWORK, Velun::KEY_CHECK_TIME);
    const std::uint32_t heartBeat = settings.getDWORD(Velun::SECTION_CONFIG, Velun::KEY_HEART_BEAT);
    reader_->hostAddress = settings.getCachedHostIP();
    reader_->useUTC = settings.getDWORD(Velun::SECTION_CONFIG, Velun::KEY_USE_UTC) != 0;
    reader_->critAudit = settings.getDWORD(Velun::SECTION_CONFIG, Velun::KEY_CRIT_AUDIT) != 0;

    while (reader_ && reader_->running.load()) {
      updateHeartBeat(heartBeat, false);
      checkLumbraImport(checkTime);
      if (checkInternalReset(checkTime)) break;
      if (!runOnePass()) break;
    }
    if (reader_) reader_->Close();
    stopService();
  }
  signal();
  reset();
  shutdownService();
  signal();
}

bool CVeluncoreService::runOnePass() {
  // A failed wait has waited its time out already, so the loop cannot spin on a broken handle.
  switch (Velun::waitForUsbPass(usbMutex_.get())) {
    case Velun::UsbPassLock::Acquired: break;
    case Velun::UsbPassLock::Abandoned:
      VELUN_LOG("USB", trace) << "Found abandoned mutex, releasing";
      win::ReleaseMutex(usbMutex_.get());
      return false;
    case Velun::UsbPassLock::Busy:
    case Velun::UsbPassLock::Failed: return true;
  }
  reader_->ProcessEvents(usbSwitch_.load() ? usbMessageCache() : nullptr);
  if (!win::ReleaseMutex(usbMutex_.get())) {
    VELUN_LOG("USB", trace) << "Failed to release mutex (run): [" << win::GetLastError() << "]";
    return false;
  }
  return true;
}

void CVeluncoreService::setWorkingSetLimits() {
  const win::HANDLE process = win::GetCurrentProcess();
  win::SIZE_T minimum = 0;
  win::SIZE_T maximum = 0;
  if (!win::GetProcessWorkingSetSize(process, &minimum, &maximum)) {
    VELUN_LOG("Main", error) << "GetProcessWorkingSetSize failed (" << win::GetLastError() << ")";
  }
  VELUN_LOG("Main", debug) << "Working Set: Min-" << minimum << "-" << maximum;
  if (!win::SetProcessWorkingSetSize(process, WORKING_SET_MINIMUM, WORKING_SET_MAXIMUM)) {
    VELUN_LOG("Main", error) << "SetProcessWorkingSetSize failed (" << win::GetLastError() << ")";
  }
  VELUN_LOG("Main", debug) << "Working Set: Min-" << WORKING_SET_MINIMUM << "-" << WORKING_SET_MAXIMUM;
}

std::optional<std::int64_t> CVeluncoreService::localSeconds(std::time_t when) {
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return std::nullopt;
  // The fields as if they were UTC: seconds that compare and step like the local wall clock.
  std::tm copy = local;
  const std::time_t asUtc = ::timegm(&copy);
  if (asUtc == static_cast<std::time_t>(-1) && (local.tm_year != 69 || local.tm_mon != 11 || local.tm_mday != 31)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(asUtc);
}

std::int64_t CVeluncoreService::currentLocalSeconds() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(Velun::timing::now().time_since_epoch()).count();
  if (const auto local = localSeconds(static_cast<std::time_t>(now))) {
    localTimeFailureLogged_ = false;
    return *local;
  }
  // The import check only needs a clock that moves: UTC serves, and the service thread goes on.
  if (!localTimeFailureLogged_) {
    VELUN_LOG("Main", warning) << "could not convert calendar time to local time: the import check uses UTC";
    localTimeFailureLogged_ = true;
  }
  return now;
}
