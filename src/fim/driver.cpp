#include "fim/driver.h"

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include <boost/algorithm/string/case_conv.hpp>

#include "fim/file_event.h"
#include "fim/file_scan_directive.h"
#include "fim/file_scanner.h"
#include "fim/store/file_store.h"
#include "fim/registry_event.h"
#include "fim/registry_scan_directive.h"
#include "fim/registry_scanner.h"
#include "fim/store/registry_store.h"
#include "fim/schedule/schedule.h"
#include "fim/scanner.h"
#include "logaudit/filesystem/path_entry.h"
#include "base/logging.h"
#include "base/timing.h"
#include "win/file_system.h"

namespace FIM {

namespace {

namespace fs = std::filesystem;

// Changes handed over between two saves of the delivery position, and the longest time between
// two saves while changes go out. A crash repeats at most these; a stop or pause repeats none.
constexpr std::size_t kProgressEvery = 100;
constexpr std::chrono::seconds kProgressInterval{1};
// The pump's look at the stores, and its wait after a refused change.
constexpr std::chrono::seconds kPumpInterval{1};

// The part of a database file name before SQLite's companion suffixes.
std::string storeFileStem(const std::string& name) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string text = suffix;
    if (name.size() > text.size() && name.compare(name.size() - text.size(), text.size(), text) == 0) {
      return name.substr(0, name.size() - text.size());
    }
  }
  return name;
}

bool taken(boost::logic::tribool verdict) { return static_cast<bool>(verdict) || boost::logic::indeterminate(verdict); }

}  // namespace

Driver::Driver(std::shared_ptr<Configuration> configuration) : configuration_(std::move(configuration)) {}

Driver::~Driver() = default;

bool Driver::startDriver() {
  if (started_.load()) return true;
  {
    Configuration::Lock lock(*configuration_);
    storeDirectory_ = configuration_->getStorePath();
    const fs::path native = win::toNativePath(storeDirectory_);
    std::error_code error;
    const fs::file_status status = fs::status(native, error);
    if (error || !fs::exists(status)) {
      fs::create_directories(native, error);
      // The baselines are the agent's own: nobody else lists or reads them.
      if (!error) fs::permissions(native, fs::perms::owner_all, fs::perm_options::replace, error);
      if (error) {
        const std::string text = "Failed to create store directory: " + storeDirectory_ + " : " + error.message();
        VELUN_LOG("---", error) << text;
        std::lock_guard scannersLock(scannersMutex_);
        errors_.push_back(text);
        return false;
      }
    }
    hostAddress_ = configuration_->getHostAddress();
    loadDirectives();
  }
  scheduler_.reopen();
  schedulerThread_ = std::thread([this] { scheduler_.run(); });
  {
    std::lock_guard lock(pumpMutex_);
    pumpRunning_ = true;
  }
  try {
    pumpThread_ = std::thread([this] { pump(); });
  } catch (...) {
    scheduler_.stop();
    schedulerThread_.join();
    throw;
  }
  started_.exchange(true);
  return true;
}

void Driver::loadDirectives() {
  {
    std::lock_guard lock(scannersMutex_);
    executorIds_.clear();
  }
  std::vector<std::string> known;
  for (const auto& directive : configuration_->getDirectives()) {
    const std::string name = boost::algorithm::to_lower_copy(directive->uuid);
    // A uuid names a file: only a GUID, and only once, however the configuration got it.
    if (!ScanDirective::isGuid(directive->uuid)) {
      VELUN_LOG("---", error) << "Scan directive with an invalid uuid not scheduled: " << directive->uuid;
      continue;
    }
    if (std::find(known.begin(), known.end(), name) != known.end()) {
      VELUN_LOG("---", error) << "Scan directive with a duplicate uuid not scheduled: " << directive->uuid;
      continue;
    }
    known.push_back(name);
    if (directive->state != Velun::AgentEntity::STATE_OFF) addDirective(directive);
  }
  // The databases of directives that are gone go below, and with them what their positions meant.
  std::erase_if(unsavedPositions_, [&](const auto& entry) {
    return std::find(known.begin(), known.end(), boost::algorithm::to_lower_copy(entry.first)) == known.end();
  });
  removeForeignStoreFiles(known);
}

void Driver::removeForeignStoreFiles(const std::vector<std::string>& known) {
  const fs::path native = win::toNativePath(storeDirectory_);
  std::error_code error;
  fs::directory_iterator it(native, error);
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    const std::string stem = storeFileStem(name);
    // Only the databases of directives that are gone: anything else in the directory is not ours
    // to judge.
    std::error_code typeError;
    if (!ScanDirective::isGuid(stem) || !it->is_regular_file(typeError) || typeError) continue;
    if (std::find(known.begin(), known.end(), boost::algorithm::to_lower_copy(stem)) != known.end()) continue;
    std::error_code removeError;
    if (!fs::remove(it->path(), removeError) && removeError) {
      VELUN_LOG("---", error) << "Failed to remove store file " << name << ": " << removeError.message();
    }
  }
  if (error) {
    VELUN_LOG("---", error) << "Failed to call directory_iterator on " << std::quoted(storeDirectory_) << " : "
                            << error.message();
  }
}

void Driver::addDirective(const std::shared_ptr<ScanDirective>& directive) {
  if (directive->getType() != configuration_->getDirectiveType()) return;
  std::shared_ptr<Scanner> scanner;
  const std::string storePath = Velun::joinPath(storeDirectory_, boost::algorithm::to_lower_copy(directive->uuid));
  try {
    scanner = makeScanner(directive, storePath);
  } catch (const std::exception& error) {
    VELUN_LOG("---", error) << "Failed to create Scanner: " << error.what();
  }
  if (!scanner) {
    VELUN_LOG("---", error) << "Failed to create Scanner\n";
    return;
  }
  if (scanner->getStore()->madeAnew()) {
    // Otherwise a baseline that was removed could not be told from a tree of new files.
    VELUN_LOG("---", info) << "Scan directive " << directive->uuid << " has no baseline yet (none at " << storePath
                           << "): its first scan makes one and reports everything it finds as NEW";
  }
  std::uint64_t id = 0;
  try {
    id = scheduler_.add(directive->getSchedule(), scanner);
  } catch (const std::exception& error) {
    VELUN_LOG("---", error) << "Failed to schedule the scan of " << directive->uuid << ": " << error.what();
    return;
  }
  std::lock_guard lock(scannersMutex_);
  scanners_[directive->uuid] = scanner;
  executorIds_[directive->uuid] = id;
}

void Driver::stopDriver() {
  // The pump first: it reads the scanners, which go below.
  stopPump();
  scheduler_.stop();
  if (schedulerThread_.joinable()) {
    if (schedulerThread_.get_id() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    schedulerThread_.join();
  }
  {
    Configuration::Lock lock(*configuration_);
    std::map<std::string, std::shared_ptr<Scanner>> scanners;
    {
      std::lock_guard scannersLock(scannersMutex_);
      scanners.swap(scanners_);
      executorIds_.clear();
      errors_.clear();
    }
    for (auto& [uuid, scanner] : scanners) {
      scanner->stop();
      scanner->join();
    }
  }
  started_.exchange(false);
}

void Driver::stopPump() {
  {
    std::lock_guard lock(pumpMutex_);
    pumpRunning_ = false;
  }
  pumpWake_.notify_all();
  if (!pumpThread_.joinable()) return;
  if (pumpThread_.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  pumpThread_.join();
}

bool Driver::resumeDriver() {
  const bool was = active_.exchange(true);
  pumpWake_.notify_all();
  return was;
}

bool Driver::pauseDriver() {
  const bool was = active_.exchange(false);
  pumpWake_.notify_all();
  return was;
}

bool Driver::keepPumping() const {
  std::lock_guard lock(pumpMutex_);
  return pumpRunning_ && active_.load();
}

void Driver::pumpSleep(std::chrono::microseconds duration) {
  std::unique_lock lock(pumpMutex_);
  pumpWake_.wait_for(lock, duration, [this] { return !pumpRunning_ || !active_.load(); });
}

void Driver::pump() {
  failingCommits_.clear();
  failingSaves_.clear();
  for (;;) {
    {
      std::unique_lock lock(pumpMutex_);
      pumpWake_.wait(lock, [this] { return !pumpRunning_ || active_.load(); });
      if (!pumpRunning_) return;
    }
    std::vector<std::shared_ptr<Scanner>> scanners;
    {
      std::lock_guard lock(scannersMutex_);
      for (const auto& [uuid, scanner] : scanners_) scanners.push_back(scanner);
    }
    for (const auto& scanner : scanners) {
      if (!keepPumping()) break;
      const std::shared_ptr<ChangeSet> changes = scanner->fetchChanges();
      if (!changes || !skipHandedOver(*scanner, *changes) || !deliver(*scanner, *changes)) continue;
      commit(*scanner, *changes);
    }
    std::unique_lock lock(pumpMutex_);
    pumpWake_.wait_for(lock, Velun::timing::scaled(kPumpInterval), [this] { return !pumpRunning_; });
  }
}

void Driver::commit(Scanner& scanner, const ChangeSet& changes) {
  const std::string& uuid = scanner.getDirective()->uuid;
  const std::uint64_t generation = scanner.getStore()->generation();
  auto failing = failingCommits_.find(uuid);
  if (failing != failingCommits_.end() &&
      (failing->second.scanId != changes.scanId || failing->second.generation != generation)) {
    // That scan went another way (its database was replaced): its failures end unsaid.
    failingCommits_.erase(failing);
    failing = failingCommits_.end();
  }
  std::string failure;
  if (scanner.commitChanges(changes.scanId, &failure)) {
    // The scan's positions go with it.
    unsavedPositions_.erase(uuid);
    failingSaves_.erase(uuid);
    if (failing == failingCommits_.end()) return;
    const std::uint64_t failures = failing->second.report.succeeded();
    failingCommits_.erase(failing);
    VELUN_LOG("---", info) << "Committed scan " << changes.scanId << " of directive " << uuid << " after " << failures
                           << (failures == 1 ? " failed attempt" : " failed attempts");
    return;
  }
  // Every change went out and the position says so (in memory when the store refused it): the
  // next round commits again and hands over nothing twice.
  if (failing == failingCommits_.end()) {
    failing = failingCommits_.emplace(uuid, FailingCommit{generation, changes.scanId, {}}).first;
  }
  if (const auto line = failing->second.report.failed()) {
    if (line->first) {
      VELUN_LOG("---", error) << "Failed to commit scan " << changes.scanId << " of directive " << uuid << " ("
                              << failure << "); retrying";
    } else {
      VELUN_LOG("---", error) << "Failed to commit scan " << changes.scanId << " of directive " << uuid << " ("
                              << failure << ") " << line->failures << " more times; still retrying";
    }
  }
}

bool Driver::skipHandedOver(Scanner& scanner, ChangeSet& changes) {
  const auto found = unsavedPositions_.find(scanner.getDirective()->uuid);
  if (found == unsavedPositions_.end()) return true;
  const HandedOver handedOver = found->second;
  if (handedOver.generation != scanner.getStore()->generation() || handedOver.scanId != changes.scanId ||
      handedOver.lastNode <= changes.lastNode) {
    // The store holds this position or a later one, or another scan is under way.
    unsavedPositions_.erase(found);
    return true;
  }
  changes.lastNode = handedOver.lastNode;
  // The store may take it now; until then it stays here.
  if (scanner.saveProgress(changes)) unsavedPositions_.erase(found);
  return scanner.nextChanges(changes);
}

bool Driver::deliver(Scanner& scanner, ChangeSet& changes) {
  std::int64_t saved = changes.lastNode;
  std::size_t sinceSave = 0;
  auto lastSave = std::chrono::steady_clock::now();
  const std::string& uuid = scanner.getDirective()->uuid;
  auto save = [&] {
    if (changes.lastNode == saved) return;
    std::string failure;
    if (!scanner.saveProgress(changes, &failure)) {
      // Said once, then at most once a minute: a full disk fails every save of a long delivery.
      if (const auto line = failingSaves_[uuid].failed()) {
        const std::string more = line->first ? "" : " " + std::to_string(line->failures) + " more times";
        VELUN_LOG("---", error) << "Failed to save the delivery position of scan " << changes.scanId << " ("
                                << failure << ")" << more;
      }
      unsavedPositions_[uuid] = {scanner.getStore()->generation(), changes.scanId, changes.lastNode};
      return;
    }
    if (const auto found = failingSaves_.find(uuid); found != failingSaves_.end()) {
      const std::uint64_t failures = found->second.succeeded();
      failingSaves_.erase(found);
      VELUN_LOG("---", info) << "Saved the delivery position of scan " << changes.scanId << " again after " << failures
                             << (failures == 1 ? " failure" : " failures");
    }
    unsavedPositions_.erase(uuid);
    saved = changes.lastNode;
    sinceSave = 0;
    lastSave = std::chrono::steady_clock::now();
  };
  for (;;) {
    for (const ChangeEntry& change : changes.changes) {
      for (;;) {
        if (!keepPumping()) {
          save();
          return false;
        }
        if (taken(makeEvent(change, changes))) break;
        // No queue took it: the same change again after a while, never skipped.
        pumpSleep(Velun::timing::scaled(kPumpInterval));
      }
      changes.lastNode = change.nodeId;
      if (++sinceSave >= kProgressEvery ||
          std::chrono::steady_clock::now() - lastSave >= Velun::timing::scaled(kProgressInterval)) {
        save();
      }
    }
    if (changes.lastPage) break;
    // Past the rows of the page that could not be read as well.
    changes.lastNode = std::max(changes.lastNode, changes.pageEnd);
    save();
    if (!scanner.nextChanges(changes)) return false;
  }
  // A position that could not be saved only risks repeats after a crash; the commit ends them.
  save();
  return true;
}

void Driver::getScanStatus(const std::string& uuid, ScanInfo& info) {
  std::shared_ptr<Scanner> scanner;
  std::optional<std::uint64_t> id;
  {
    std::lock_guard lock(scannersMutex_);
    if (const auto found = scanners_.find(uuid); found != scanners_.end()) scanner = found->second;
    if (const auto found = executorIds_.find(uuid); found != executorIds_.end()) id = found->second;
  }
  if (scanner) scanner->getStatus(info);
  if (!id) {
    VELUN_LOG("---", error) << "Failed to find executor for directive with uuid '" << uuid
                            << "'. Next scan time will not be set.";
    return;
  }
  Velun::timing::TimePoint next;
  if (scheduler_.nextRunTime(*id, next)) {
    info.nextRun = next;
  } else {
    VELUN_LOG("---", error) << "Failed to find executor with id " << *id << " for uuid '" << uuid
                            << "'. Next scan time will not be set.";
  }
}

std::vector<std::string> Driver::getErrors() const {
  std::lock_guard lock(scannersMutex_);
  return errors_;
}

FileDriver::FileDriver(std::shared_ptr<FileConfiguration> configuration)
    : FIM::Driver(configuration), Velun::Driver<FileConfiguration>(configuration) {}

FileDriver::~FileDriver() { stopDriver(); }

boost::logic::tribool FileDriver::makeEvent(const ChangeEntry& change, const ChangeSet& changes) {
  return sendEvent(std::make_shared<FileEvent>(change, changes.criticality, hostAddress()));
}

std::shared_ptr<Scanner> FileDriver::makeScanner(const std::shared_ptr<ScanDirective>& directive,
                                                 const std::string& storePath) {
  const auto fileDirective = std::dynamic_pointer_cast<FileScanDirective>(directive);
  if (!fileDirective) return nullptr;
  return std::make_shared<FileScanner>(fileDirective, std::make_shared<FileStore>(storePath));
}

RegistryDriver::RegistryDriver(std::shared_ptr<RegistryConfiguration> configuration)
    : FIM::Driver(configuration), Velun::Driver<RegistryConfiguration>(configuration) {}

RegistryDriver::~RegistryDriver() { stopDriver(); }

boost::logic::tribool RegistryDriver::makeEvent(const ChangeEntry& change, const ChangeSet& changes) {
  return sendEvent(std::make_shared<RegistryEvent>(change, changes.criticality, hostAddress()));
}

std::shared_ptr<Scanner> RegistryDriver::makeScanner(const std::shared_ptr<ScanDirective>& directive,
                                                     const std::string& storePath) {
  const auto registryDirective = std::dynamic_pointer_cast<RegistryScanDirective>(directive);
  if (!registryDirective) return nullptr;
  return std::make_shared<RegistryScanner>(registryDirective, std::make_shared<RegistryStore>(storePath));
}

}  // namespace FIM
