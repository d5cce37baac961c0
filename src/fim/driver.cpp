#include "fim/driver.h"

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include <boost/algorithm/string/case_conv.hpp>

#include "events/queues/queue.h"
#include "events/queues/queue_group.h"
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
#include "filewalk/path_entry.h"
#include "base/logging.h"
#include "base/timing.h"
#include "win/file_system.h"

namespace FIM {

namespace {

namespace fs = std::filesystem;

// Changes handed over between two saves of the delivery positions, and the longest time between
// two saves while changes go out. A crash repeats at most these, besides those the queues held.
constexpr std::size_t kProgressEvery = 100;
constexpr std::chrono::seconds kProgressInterval{1};
// The pump's look at the stores, and its longest wait for room after a refused change.
constexpr std::chrono::seconds kPumpInterval{1};
// How often the pump looks whether holding back for a full queue costs changes: a look counts
// the scans in the directive's store.
constexpr std::chrono::seconds kBacklogLookInterval{1};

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
  refreshPumpAwake();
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
  // An entry left out of this run (its text cannot be used now) still owns its baseline: once it
  // is mended its scans report what changed meanwhile, not every file as new.
  const std::set<std::string> held = configuration_->getHeldUuids();
  // The databases of directives that are gone go below, and with them what their deliveries meant.
  std::erase_if(deliveries_, [&](const auto& entry) {
    const std::string name = boost::algorithm::to_lower_copy(entry.first);
    return std::find(known.begin(), known.end(), name) == known.end() && held.count(name) == 0;
  });
  removeForeignStoreFiles(known, held);
}

void Driver::removeForeignStoreFiles(const std::vector<std::string>& known, const std::set<std::string>& held) {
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
    const std::string owner = boost::algorithm::to_lower_copy(stem);
    if (std::find(known.begin(), known.end(), owner) != known.end()) continue;
    if (held.count(owner) != 0) {
      if (name == stem) {
        VELUN_LOG("---", info) << "Scan directive " << stem << " is left out of this run: its baseline "
                               << Velun::joinPath(storeDirectory_, name)
                               << " is kept until the directive is mended or removed";
      }
      continue;
    }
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
  noteStore(directive, storePath, *scanner);
  std::lock_guard lock(scannersMutex_);
  scanners_[directive->uuid] = scanner;
  executorIds_[directive->uuid] = id;
}

void Driver::noteStore(const std::shared_ptr<ScanDirective>& directive, const std::string& storePath, Scanner& scanner) {
  Deliveries& deliveries = deliveries_[directive->uuid];
  const std::shared_ptr<Store>& store = scanner.getStore();
  // The scans handed over before a stop of the driver go on in the store that opens their
  // database again, unless that database is a new one (removed, or set aside as damaged).
  if (store->madeAnew() || store->generation() != 0) deliveries.scans.clear();
  deliveries.store = store;
  deliveries.generation = store->generation();
  deliveries.directive = directive;
  deliveries.storePath = storePath;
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
      // A database replaced after the pump's last round took the account's scans with it:
      // queuesSaved must not commit their ids in the new one.
      if (const auto found = deliveries_.find(uuid);
          found != deliveries_.end() && scanner->isReplacedSince(found->second.generation)) {
        found->second.scans.clear();
      }
    }
  }
  started_.exchange(false);
}

void Driver::stopPump() {
  {
    std::lock_guard lock(pumpMutex_);
    pumpRunning_ = false;
  }
  refreshPumpAwake();
  pumpWake_.notify_all();
  if (!pumpThread_.joinable()) return;
  if (pumpThread_.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  pumpThread_.join();
}

bool Driver::resumeDriver() {
  const bool was = active_.exchange(true);
  refreshPumpAwake();
  pumpWake_.notify_all();
  return was;
}

bool Driver::pauseDriver() {
  const bool was = active_.exchange(false);
  refreshPumpAwake();
  pumpWake_.notify_all();
  return was;
}

bool Driver::keepPumping() const {
  std::lock_guard lock(pumpMutex_);
  return pumpRunning_ && active_.load();
}

void Driver::refreshPumpAwake() {
  bool awake = false;
  {
    std::lock_guard lock(pumpMutex_);
    awake = pumpRunning_ && active_.load();
    pumpAwake_.store(awake);
  }
  if (!awake) Velun::Queue::wakeRoomWaiters();
}

void Driver::waitForRoom(std::uint64_t seen) {
  Velun::Queue::waitForRoom(seen, Velun::timing::scaled(kPumpInterval), pumpAwake_);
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
      pumpScanner(*scanner);
    }
    std::unique_lock lock(pumpMutex_);
    pumpWake_.wait_for(lock, Velun::timing::scaled(kPumpInterval), [this] { return !pumpRunning_; });
  }
}

std::int64_t Driver::ScanDelivery::delivered() {
  const auto* holder = owed.holder();
  return holder != nullptr ? holder->before : handedOver;
}

Driver::Deliveries& Driver::deliveriesOf(Scanner& scanner) {
  Deliveries& deliveries = deliveries_[scanner.getDirective()->uuid];
  const std::shared_ptr<Store>& store = scanner.getStore();
  // Read before the comparison: a scanner always has its store, and reading it first keeps the
  // optimiser from inventing a path on which an expired record and a null store compare equal.
  const std::uint64_t generation = store->generation();
  if (deliveries.store.lock() != store || deliveries.generation != generation) {
    // A database that replaced a damaged or removed one numbers its scans anew.
    deliveries.scans.clear();
    deliveries.store = store;
    deliveries.generation = generation;
    deliveries.directive = scanner.getDirective();
  }
  return deliveries;
}

void Driver::pumpScanner(Scanner& scanner) {
  Deliveries& deliveries = deliveriesOf(scanner);
  // Each directive's backlog is its own: the first change handed over looks at it.
  backlogLooked_ = {};
  settle(scanner, deliveries);
  // The scan under way, or the one after the newest scan handed over whole: compared with the
  // scan before it while that one waits for its deliveries.
  ScanDelivery* under = nullptr;
  std::int64_t after = 0;
  for (auto& scan : deliveries.scans) {
    if (scan.whole) {
      after = scan.scanId;
    } else {
      under = &scan;
    }
  }
  const std::shared_ptr<ChangeSet> changes = scanner.fetchChanges(after);
  if (!changes) return;
  // The database was replaced since this round began: the account speaks of the old one's
  // scans, whose ids the new one gives again. Handed over under it, the new scan's changes
  // would be handed over a second time once the next round begins the account anew.
  if (changes->generation != deliveries.generation) return;
  if (under != nullptr && under->scanId != changes->scanId) {
    // Not the scan under way (it is gone): what was handed over of it means nothing now.
    deliveries.scans.pop_back();
    under = nullptr;
  }
  if (under == nullptr && !deliveries.scans.empty() && changes->lastNode == 0 && changes->pageEnd == 0 &&
      changes->lastPage && scanner.dropScan(changes->scanId, changes->generation)) {
    // A scan that found nothing new behind one that waits for its deliveries: committing the
    // one it is compared with makes the same baseline, so it goes at once rather than wait with
    // the others (a collector down for long would fill the store with such scans, and the
    // scans stop once it holds the most a scanner allows).
    return;
  }
  if (under == nullptr) {
    ScanDelivery& scan = deliveries.scans.emplace_back();
    scan.scanId = changes->scanId;
    scan.handedOver = changes->lastNode;
    scan.saved = changes->lastNode;
    under = &scan;
  } else if (under->handedOver > changes->lastNode) {
    // The store's position stays behind what the queues still hold: go on after what went out.
    changes->lastNode = under->handedOver;
    if (!scanner.nextChanges(*changes)) return;
  }
  if (!deliver(scanner, deliveries, *under, *changes)) return;
  under->whole = true;
  settle(scanner, deliveries);
}

void Driver::settle(Scanner& scanner, Deliveries& deliveries) {
  // A scan handed over whole offers nothing more: its trail learns of deliveries only here, and
  // keeps the changes the queues still owe, no more.
  for (auto& scan : deliveries.scans) {
    if (scan.whole) scan.owed.sweep();
  }
  savePositions(scanner, deliveries);
  while (!deliveries.scans.empty()) {
    ScanDelivery& oldest = deliveries.scans.front();
    if (!oldest.whole) return;
    const bool owed = oldest.owed.holder() != nullptr;
    // The scans waiting behind a collector that stays away would fill the store, and a full
    // store is not scanned: one place is kept free, at the cost of what a crash would then lose.
    if (owed && deliveries.scans.size() + 1 < scanner.getDirective()->getMaxScans()) return;
    if (!commit(scanner, oldest.scanId, deliveries.generation)) return;
    if (owed && !deliveries.committedOwed) {
      VELUN_LOG("---", warning) << "Committed scan " << oldest.scanId << " of directive " << scanner.getDirective()->uuid
                                << " before every destination had its changes: its store holds the most scans it may"
                                << " while a destination lags; a crash loses the changes still queued";
    }
    deliveries.committedOwed = owed;
    deliveries.scans.pop_front();
  }
}

bool Driver::commit(Scanner& scanner, std::int64_t scanId, std::uint64_t generation) {
  const std::string& uuid = scanner.getDirective()->uuid;
  auto failing = failingCommits_.find(uuid);
  if (failing != failingCommits_.end() &&
      (failing->second.scanId != scanId || failing->second.generation != generation)) {
    // That scan went another way (its database was replaced): its failures end unsaid.
    failingCommits_.erase(failing);
    failing = failingCommits_.end();
  }
  std::string failure;
  if (scanner.commitChanges(scanId, generation, &failure)) {
    // The scan's position goes with it.
    failingSaves_.erase(uuid);
    if (failing == failingCommits_.end()) return true;
    const std::uint64_t failures = failing->second.report.succeeded();
    failingCommits_.erase(failing);
    VELUN_LOG("---", info) << "Committed scan " << scanId << " of directive " << uuid << " after " << failures
                           << (failures == 1 ? " failed attempt" : " failed attempts");
    return true;
  }
  // The scan went with its database: the next round begins the account anew, unsaid.
  if (scanner.isReplacedSince(generation)) return false;
  // Every change went out and was delivered: the next round commits again and hands over
  // nothing twice.
  if (failing == failingCommits_.end()) {
    failing = failingCommits_.emplace(uuid, FailingCommit{generation, scanId, {}}).first;
  }
  if (const auto line = failing->second.report.failed()) {
    if (line->first) {
      VELUN_LOG("---", error) << "Failed to commit scan " << scanId << " of directive " << uuid << " (" << failure
                              << "); retrying";
    } else {
      VELUN_LOG("---", error) << "Failed to commit scan " << scanId << " of directive " << uuid << " (" << failure
                              << ") " << line->failures << " more times; still retrying";
    }
  }
  return false;
}

void Driver::savePositions(Scanner& scanner, Deliveries& deliveries) {
  deliveries.sinceSave = 0;
  deliveries.lastSave = std::chrono::steady_clock::now();
  const std::string& uuid = scanner.getDirective()->uuid;
  for (auto& scan : deliveries.scans) {
    const std::int64_t position = scan.delivered();
    if (position <= scan.saved) continue;
    std::string failure;
    if (!scanner.saveProgress(scan.scanId, deliveries.generation, position, &failure)) {
      if (scanner.isReplacedSince(deliveries.generation)) return;
      // Said once, then at most once a minute: a full disk fails every save of a long delivery.
      // Until a save succeeds, a crash repeats more; the pump itself goes on after what it
      // handed over.
      if (const auto line = failingSaves_[uuid].failed()) {
        const std::string more = line->first ? "" : " " + std::to_string(line->failures) + " more times";
        VELUN_LOG("---", error) << "Failed to save the delivery position of scan " << scan.scanId << " (" << failure
                                << ")" << more;
      }
      return;
    }
    scan.saved = position;
    if (const auto found = failingSaves_.find(uuid); found != failingSaves_.end()) {
      const std::uint64_t failures = found->second.succeeded();
      failingSaves_.erase(found);
      VELUN_LOG("---", info) << "Saved the delivery position of scan " << scan.scanId << " again after " << failures
                             << (failures == 1 ? " failure" : " failures");
    }
  }
}

bool Driver::deliver(Scanner& scanner, Deliveries& deliveries, ScanDelivery& scan, ChangeSet& changes) {
  for (;;) {
    for (const ChangeEntry& change : changes.changes) {
      const std::shared_ptr<Velun::Event> event = makeEvent(change, changes);
      for (;;) {
        if (!keepPumping()) {
          savePositions(scanner, deliveries);
          return false;
        }
        lookAtBacklog(scanner);
        // Until every queue that takes it has delivered it, the position stays before it.
        const std::uint64_t key = scan.owed.offer(event, change.nodeId - 1);
        const std::uint64_t room = Velun::Queue::roomSignals();
        if (taken(handOver(event, offering_))) {
          scan.owed.confirm(key);
          break;
        }
        scan.owed.withdraw(key);
        // No queue took it: the same change again as soon as a queue has room, never skipped.
        waitForRoom(room);
      }
      scan.handedOver = change.nodeId;
      if (++deliveries.sinceSave >= kProgressEvery ||
          std::chrono::steady_clock::now() - deliveries.lastSave >= Velun::timing::scaled(kProgressInterval)) {
        savePositions(scanner, deliveries);
      }
    }
    if (changes.lastPage) break;
    // Past the rows of the page that could not be read as well.
    scan.handedOver = std::max(scan.handedOver, changes.pageEnd);
    changes.lastNode = scan.handedOver;
    savePositions(scanner, deliveries);
    if (!scanner.nextChanges(changes)) return false;
  }
  return true;
}

void Driver::lookAtBacklog(Scanner& scanner) {
  // A scan's results waited before the pump reached them: the full queues are waited for past
  // their time bound while the store keeps the scans.
  offering_.setBacklog(true);
  const auto now = std::chrono::steady_clock::now();
  if (backlogLooked_ != std::chrono::steady_clock::time_point{} && now - backlogLooked_ < kBacklogLookInterval) return;
  backlogLooked_ = now;
  // Holding back costs nothing but time while the scans waiting for their changes to be handed
  // over leave the store room; once they fill half of what it keeps, the scans would soon stop
  // and changes between them go unseen: the full queues are passed over then.
  const auto held = scanner.scansHeld();
  const auto most = static_cast<std::int64_t>(scanner.getDirective()->getMaxScans());
  offering_.setHoldingBackLoses(held && *held * 2 >= most);
}

void Driver::queuesSaved(bool everyEventKept) {
  if (started_.load()) return;
  std::map<std::string, Deliveries> deliveries;
  deliveries.swap(deliveries_);
  if (!everyEventKept) return;
  for (auto& [uuid, account] : deliveries) {
    if (account.scans.empty() || !account.directive || account.storePath.empty()) continue;
    std::shared_ptr<Scanner> scanner;
    try {
      scanner = makeScanner(account.directive, account.storePath);
    } catch (const std::exception& error) {
      VELUN_LOG("---", error) << "Failed to open the baseline of directive " << uuid << ": " << error.what();
    }
    // Only the database these scans are in.
    if (!scanner || scanner->getStore()->madeAnew() || scanner->getStore()->generation() != 0) continue;
    for (const auto& scan : account.scans) {
      if (!scan.whole) {
        if (scan.handedOver > scan.saved) scanner->saveProgress(scan.scanId, 0, scan.handedOver);
        break;
      }
      if (!scanner->commitChanges(scan.scanId, 0)) break;
    }
  }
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

std::shared_ptr<Velun::Event> FileDriver::makeEvent(const ChangeEntry& change, const ChangeSet& changes) {
  return std::make_shared<FileEvent>(change, changes.criticality, hostAddress());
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

std::shared_ptr<Velun::Event> RegistryDriver::makeEvent(const ChangeEntry& change, const ChangeSet& changes) {
  return std::make_shared<RegistryEvent>(change, changes.criticality, hostAddress());
}

std::shared_ptr<Scanner> RegistryDriver::makeScanner(const std::shared_ptr<ScanDirective>& directive,
                                                     const std::string& storePath) {
  const auto registryDirective = std::dynamic_pointer_cast<RegistryScanDirective>(directive);
  if (!registryDirective) return nullptr;
  return std::make_shared<RegistryScanner>(registryDirective, std::make_shared<RegistryStore>(storePath));
}

}  // namespace FIM
