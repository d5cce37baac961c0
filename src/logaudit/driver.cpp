#include "logaudit/driver.h"

#include <exception>
#include <memory>
#include <set>
#include <string>

#include <boost/thread/thread.hpp>

#include "events/queues/queue.h"
#include "events/queues/queue_group.h"
#include "logaudit/log_event.h"
#include "logaudit/watch.h"
#include "logaudit/watch_directive.h"
#include "logaudit/watch_files.h"
#include "logaudit/watch_match.h"
#include "base/logging.h"
#include "base/timing.h"

namespace LogAudit {

namespace {

constexpr std::chrono::seconds kPollInterval{1};
// A log file is never overwritten under its reader, but what the module has not read at a stop is
// lost for every destination (a start picks a followed file up at its end): the queues' time
// bound keeps it a few seconds behind its writer for a slow destination while another waits.
// Beyond this much unread the full queues are passed over at once, whatever the bound.
constexpr std::uint64_t kBacklogBound = 64ull << 20;

}  // namespace

Driver::Driver(std::shared_ptr<Configuration> configuration)
    : Velun::Driver<Configuration>(std::move(configuration)), flushCommand_(makeHttpLogFlush()) {}

Driver::~Driver() {
  running_ = false;
  wake_.notify_all();
  Velun::Queue::wakeRoomWaiters();
  if (worker_ && worker_->get_id() != boost::this_thread::get_id()) worker_->join();
  FileSystemMonitor::stop();
  releaseWatches();
}

void Driver::start() {
  if (running_) return;
  {
    Configuration::Lock lock(*configuration());
    hostAddress_ = configuration()->getHostIP();
    createWatches();
  }
  FileSystemMonitor::start();
  running_ = true;
  worker_ = std::make_unique<boost::thread>([this] { run(); });
}

void Driver::stop() {
  running_ = false;
  wake_.notify_all();
  Velun::Queue::wakeRoomWaiters();
  FileSystemMonitor::stop();
  if (worker_) {
    if (worker_->get_id() == boost::this_thread::get_id()) {
      throw boost::thread_resource_error(static_cast<int>(std::errc::resource_deadlock_would_occur),
                                         "the log driver cannot stop from its own thread");
    }
    worker_->join();
    worker_.reset();
  }
  releaseWatches();
}

void Driver::createWatches() {
  for (const auto& directive : configuration()->getDirectives()) {
    if (directive->state == Velun::AgentEntity::STATE_OFF) continue;
    if (directive->getLogType().code == WatchDirective::LOG_TYPE_IIS && configuration()->getIISLogFlush()) {
      iisFlush_ = true;
    }
    createWatch(directive);
  }
  // A directive left out for now keeps what it followed until it is mended or removed; the sets
  // of removed directives go, saying what they leave unread. One the operator removed while it
  // was left out read nothing since it was left out: its files close without a count, which
  // would only measure how long the removal took to be noticed.
  std::set<std::string> leftOut;
  std::erase_if(savedFiles_, [&](const auto& saved) {
    if (allWatches_.count(saved.first) != 0) return true;
    if (configuration()->isLeftOut(saved.first)) {
      leftOut.insert(saved.first);
      return false;
    }
    if (leftOut_.count(saved.first) != 0) {
      saved.second->giveUpUnsaid();
      VELUN_LOG("---", info) << "The log directive uuid=" << saved.first
                             << ", removed while left out, no longer follows its files";
    }
    return true;
  });
  leftOut_.swap(leftOut);
  // Left out, a directive's set goes on meeting the files its last directive selects (without
  // reading them): a file made and rotated away during the spell is held open, and read once the
  // directive is mended, like the file it stood in.
  for (const auto& uuid : leftOut_) {
    const auto& files = savedFiles_[uuid];
    if (const auto directive = files->getDirective()) watchFiles(files, directive, false, true);
  }
}

void Driver::createWatch(const std::shared_ptr<WatchDirective>& directive) {
  const auto saved = savedFiles_.find(directive->uuid);
  const auto files = saved != savedFiles_.end() ? saved->second : std::make_shared<WatchFiles>();
  files->setDirective(directive);
  watchFiles(files, directive, directive->state == Velun::AgentEntity::STATE_ACTIVE);
}

void Driver::watchFiles(const std::shared_ptr<WatchFiles>& files, const std::shared_ptr<WatchDirective>& directive,
                        bool polled, bool holdsNames) {
  const std::uint8_t changeMode = configuration()->getFileCheckPast() ? Velun::FileSystemObserver::CHANGE_ANY
                                                                      : Velun::FileSystemObserver::CHANGE_NEWER;
  auto watch = std::make_shared<Watch>(
      files, [this](const std::shared_ptr<WatchMatch>& match) { return onMessages(match); },
      configuration()->getMaxMessageSize(), changeMode);
  if (!watch->init(directive)) {
    VELUN_LOG("---", error) << "Failed to create watch";
    return;
  }
  watch->setFilters(configuration()->getFilters());
  if (holdsNames) watch->holdNamesAfterWalks();
  addObserver(watch->getObserver());
  const auto older = allWatches_.find(directive->uuid);
  if (older != allWatches_.end() && polledWatches_.count(directive->uuid) == 0) {
    removeObserver(older->second->getObserver());
    older->second->stop();
  }
  allWatches_[directive->uuid] = watch;
  if (polled) polledWatches_[directive->uuid] = watch;
}

void Driver::releaseWatches() {
  clearObservers();
  Configuration::Lock lock(*configuration());
  stopWatches();
  iisFlush_ = false;
}

void Driver::stopWatches() {
  for (const auto& [uuid, watch] : polledWatches_) {
    if (configuration()->copyDirective(uuid)) {
      const auto files = watch->getFiles();
      if (files) {
        // Files that appear while the module is stopped are read from their start.
        files->markStopped();
        savedFiles_[uuid] = files;
      }
    }
    watch->stop();
  }
  polledWatches_.clear();
  // The sets of left-out directives, kept for their mend, start again as polled ones do.
  for (const auto& uuid : leftOut_) {
    const auto saved = savedFiles_.find(uuid);
    if (saved != savedFiles_.end()) saved->second->markStopped();
  }
  for (const auto& [uuid, watch] : allWatches_) watch->stop();
  allWatches_.clear();
}

std::string Driver::getMatchingFiles(const std::shared_ptr<WatchDirective>& directive) {
  const auto found = allWatches_.find(directive->uuid);
  return found == allWatches_.end() ? std::string() : found->second->getMatchingFilesText();
}

std::string Driver::getWatchErrors(const std::shared_ptr<WatchDirective>& directive) {
  const auto found = allWatches_.find(directive->uuid);
  return found == allWatches_.end() ? std::string() : found->second->getErrorsText();
}

boost::logic::tribool Driver::onMessages(const std::shared_ptr<WatchMatch>& match) {
  if (!match || match->front() == nullptr) return false;
  // Every event of this read shares the one path.
  const auto path = std::make_shared<const std::string>(match->getWatchPath()->path());
  const auto directive = match->getDirective();
  const bool ncr = directive->getLogType().code == WatchDirective::LOG_TYPE_NCR;
  offering_.setHoldingBackLoses(match->getWatchPath()->unread > kBacklogBound);
  const std::string typeName = ncr ? std::string() : getLogTypeName(directive->getLogType());
  while (PassedMessage* passed = match->frontMutable()) {
    std::shared_ptr<Event> event;
    if (ncr) {
      event = std::make_shared<NCR::Event>(path, std::move(passed->message), passed->filter->criticality, hostAddress_);
    } else {
      event = std::make_shared<Event>(typeName, path, std::move(passed->message), passed->filter->criticality,
                                      hostAddress_);
    }
    const boost::logic::tribool answer = sendEvent(event, offering_);
    bool remaining = false;
    if (answer) {
      match->pop(remaining);
      continue;
    }
    queueFull_ = true;
    heldBack_ = heldBack_ || offering_.waited();
    if (boost::logic::indeterminate(answer)) {
      match->pop(remaining);
      return remaining ? boost::logic::tribool(false) : boost::logic::indeterminate;
    }
    // Refused: the message waits at the front of the match for the next offer.
    passed->message = event->takeMessage();
    return false;
  }
  return true;
}

void Driver::flushIISLogs() {
  const auto now = std::chrono::steady_clock::now();
  if (lastFlush_ != std::chrono::steady_clock::time_point{} && now - lastFlush_ < Velun::timing::scaled(kPollInterval)) {
    return;
  }
  lastFlush_ = now;
  if (flushCommand_) flushCommand_();
}

void Driver::run() {
  while (running_) {
    if (active_) {
      if (iisFlush_) flushIISLogs();
      // Read before the pass: room that comes while it runs is not missed.
      const std::uint64_t room = Velun::Queue::roomSignals();
      queueFull_ = false;
      heldBack_ = false;
      bool more = false;
      for (const auto& [uuid, watch] : polledWatches_) {
        try {
          if (watch->poll()) more = true;
        } catch (const std::exception& error) {
          VELUN_LOG("---", error) << "Failed to read the watched files: " << error.what();
        }
      }
      if (more) continue;
      if (queueFull_) {
        // The pass stopped at a full queue: the next one starts as soon as a queue has room
        // again, within the poll interval at the latest.
        const auto most = heldBack_ ? std::chrono::duration_cast<std::chrono::microseconds>(Velun::Queue::kRoomRecheck)
                                    : std::chrono::duration_cast<std::chrono::microseconds>(
                                          Velun::timing::scaled(kPollInterval));
        Velun::Queue::waitForRoom(room, most, running_);
        continue;
      }
      // Every followed file is read to its end: no queue holds the others back for them now.
      offering_.source().caughtUp();
    }
    sleepInterval();
  }
}

void Driver::sleepInterval() {
  std::unique_lock lock(sleepMutex_);
  wake_.wait_for(lock, Velun::timing::scaled(kPollInterval), [this] { return !running_.load(); });
}

}  // namespace LogAudit
