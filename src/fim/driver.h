// fim/: the file and registry integrity modules: scan directives, scanners, change events and the
// drivers. schedule/ holds the cron schedules and the scan scheduler, store/ the SQLite baselines.
// It may use service/ and everything below it (the directory walk is filewalk/'s).
//
// The engines of the two integrity modules. On start a driver makes sure the module's store
// directory exists, builds one baseline store and one scanner per scan directive that is not
// switched off, registers each scanner with its schedule in the scheduler, removes the database
// files of directives that no longer exist, and starts the scheduler thread and the pump thread.
// While the module is active (destinations available) the pump turns the changes of every
// completed scan into events and hands them to the module's event callback.
//
// A scan's delivery position, saved in its database while the driver runs, never passes a change
// whose event a network destination's queue still holds, and passes every change that each such
// queue has delivered or refused (a full queue refuses, so a slow or stalled destination holds
// no other back); a scan becomes the new baseline only once all its changes were handed over and
// no queue owes one of them any more. A crash therefore repeats changes (those queued, and those
// handed over since the last save), never loses one. A scan that waits for its deliveries holds
// back its own commit and those after it, not the delivery of the later scans: each is compared
// with the scan before it, which is what the baseline becomes once that one is committed (see
// Store::compareCompletedScan); a scan that finds nothing new behind a waiting one is deleted at
// once. Only when the waiting scans would leave the store no room for another scan is the oldest
// committed all the same (with one WARNING), so that a destination down for long does not stop
// the scans. Which changes the queues still owe is kept in a DeliveryTrail per scan, bounded by
// what the queues hold. A stop keeps how far the handing over got, so a
// restart of the components (the queues keep their events) hands nothing over twice; and once
// the service has saved every queued event to the disk cache, the positions handed over are
// saved and the scans handed over whole committed (queuesSaved), so a stop and start repeats
// nothing.
//
// Lock order: the module's mutex (the module framework and the pages hold it around every call
// here), then the configuration's mutex, then the driver's scanner map. The pump never takes
// the configuration's mutex; pause and resume only flip a flag and never wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/logic/tribool.hpp>

#include "base/failure_report.h"
#include "events/delivery/delivery_trail.h"
#include "events/queues/offering.h"
#include "fim/configuration.h"
#include "fim/store/scan_records.h"
#include "fim/schedule/scheduler.h"
#include "service/driver.h"

namespace Velun {
class Event;
}

namespace FIM {

class Scanner;
class Store;

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  virtual ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Makes the store and the scanner of one directive of the driver's type and schedules it; a
  // directive of the other type is ignored. Called by start under the configuration's lock.
  virtual void addDirective(const std::shared_ptr<ScanDirective>& directive);
  bool isActive() const { return active_.load(); }
  bool isStarted() const { return started_.load(); }
  // Builds the event of one change.
  virtual std::shared_ptr<Velun::Event> makeEvent(const ChangeEntry& change, const ChangeSet& changes) = 0;
  // Hands an event to the module's event callback on the pump's terms: its verdict (true or
  // indeterminate: taken).
  virtual boost::logic::tribool handOver(const std::shared_ptr<Velun::Event>& event, Velun::Offering& offering) = 0;
  // Called by the service once the module is stopped and its queues were saved to the disk
  // cache: with every queued event kept there, the changes handed over are as good as delivered,
  // so their positions are saved and the scans handed over whole are committed. Otherwise (no
  // cache, a full disk) the saved positions stay before what the queues held, and the changes
  // the queues held are handed over again at the next start. Nothing while the driver runs.
  void queuesSaved(bool everyEventKept);
  // The scan status and next run of a directive, for the pages.
  void getScanStatus(const std::string& uuid, ScanInfo& info);
  // The start-up errors kept for the pages.
  std::vector<std::string> getErrors() const;

 protected:
  explicit Driver(std::shared_ptr<Configuration> configuration);

  // The driver's part of the module operations.
  bool startDriver();
  void stopDriver();
  // Each answers the active flag as it was.
  bool resumeDriver();
  bool pauseDriver();

  // A store and a scanner of the driver's kind for the directive, the store on the path.
  virtual std::shared_ptr<Scanner> makeScanner(const std::shared_ptr<ScanDirective>& directive,
                                               const std::string& storePath) = 0;
  const std::string& hostAddress() const { return hostAddress_; }

 private:
  void loadDirectives();
  // Removes the databases of directives neither listed (known) nor left out for now (held).
  void removeForeignStoreFiles(const std::vector<std::string>& known, const std::set<std::string>& held);
  // Binds the directive's account of deliveries to its new store (see Deliveries).
  void noteStore(const std::shared_ptr<ScanDirective>& directive, const std::string& storePath, Scanner& scanner);
  // How far the changes of one complete scan went.
  struct ScanDelivery {
    std::int64_t scanId = 0;
    // Every change up to this node was handed over.
    std::int64_t handedOver = 0;
    // The position the store holds for the scan, as far as the pump knows.
    std::int64_t saved = 0;
    // Every change of the scan was handed over: it is committed once no queue owes one.
    bool whole = false;
    // The changes handed over, each with the position before it (its node less one: nodes
    // increase), while a queue may owe their events.
    Velun::DeliveryTrail<std::int64_t> owed;
    // The position that may be saved: before the oldest change whose event a queue still owes,
    // else after the last one handed over.
    std::int64_t delivered();
  };
  // The pump's account of one directive: the complete scans whose changes it has handed over,
  // in part or whole, and that are not committed yet, oldest first (each but the newest is
  // whole). It belongs to one store object and database: another one, or a database replaced,
  // starts it anew, and until then no scan of another database is read, saved or committed
  // under it (the ids of a replacing database start again). Kept across a stop and start of the
  // driver (the queues keep their events across a restart of the service's components); the
  // pump's alone while it runs, start's and queuesSaved's while it does not.
  struct Deliveries {
    std::weak_ptr<Store> store;
    std::uint64_t generation = 0;
    std::shared_ptr<ScanDirective> directive;
    std::string storePath;
    std::deque<ScanDelivery> scans;
    // Changes handed over since the positions were last saved, and when that was.
    std::size_t sinceSave = 0;
    std::chrono::steady_clock::time_point lastSave{};
    // The last scan committed was one whose changes a queue still owed (said once, until a scan
    // is committed delivered again).
    bool committedOwed = false;
  };

  void pump();
  // One round of the pump for one directive: commits what is due, then hands over changes.
  void pumpScanner(Scanner& scanner);
  // The account of the scanner's directive, begun anew when it belongs to another store or
  // database.
  Deliveries& deliveriesOf(Scanner& scanner);
  // Hands over the changes of one scan from where its handing over stands; true when every
  // change was taken.
  bool deliver(Scanner& scanner, Deliveries& deliveries, ScanDelivery& scan, ChangeSet& changes);
  // Saves the positions that moved on; a save that fails is said once, then at most once a
  // minute with a count, and its recovery once.
  void savePositions(Scanner& scanner, Deliveries& deliveries);
  // Saves the positions that moved, then commits, oldest first, the scans handed over whole
  // whose changes no queue owes any more.
  void settle(Scanner& scanner, Deliveries& deliveries);
  // Makes the scan of the database generation the new baseline; false when that failed. A
  // commit that fails is tried again every round; the failure is said once, then at most once a
  // minute with a count, and the recovery once. A scan whose database was replaced fails unsaid.
  bool commit(Scanner& scanner, std::int64_t scanId, std::uint64_t generation);
  bool keepPumping() const;
  // The pump's: tells the queues whether holding back for a full queue now costs changes (the
  // scans waiting fill half the directive's store), looking at most every second.
  void lookAtBacklog(Scanner& scanner);
  // After a change no queue took: waits until a queue signals room after `seen` (the count read
  // before the offer), at most the pump's interval, or until stop or pause wakes the pump.
  void waitForRoom(std::uint64_t seen);
  // Sets pumpAwake_ from the running and active flags, under pumpMutex_; a pump put to sleep
  // is woken from a wait for room.
  void refreshPumpAwake();
  void stopPump();

  Velun::basic_scheduler scheduler_;
  std::shared_ptr<Configuration> configuration_;
  std::string storeDirectory_;
  std::string hostAddress_;

  mutable std::mutex scannersMutex_;
  std::map<std::string, std::uint64_t> executorIds_;
  std::map<std::string, std::shared_ptr<Scanner>> scanners_;
  std::vector<std::string> errors_;

  std::thread schedulerThread_;
  std::thread pumpThread_;
  mutable std::mutex pumpMutex_;
  std::condition_variable pumpWake_;
  bool pumpRunning_ = false;
  std::atomic<bool> started_{false};
  std::atomic<bool> active_{false};
  // pumpRunning_ and active_ both, for the wait for room, which looks at one flag.
  std::atomic<bool> pumpAwake_{false};
  // By directive uuid.
  std::map<std::string, Deliveries> deliveries_;
  // The pump's: the scan whose commit keeps failing, by directive uuid.
  struct FailingCommit {
    std::uint64_t generation = 0;
    std::int64_t scanId = 0;
    Velun::FailureReport report;
  };
  std::map<std::string, FailingCommit> failingCommits_;
  // The pump's: when it last looked at a store's backlog.
  std::chrono::steady_clock::time_point backlogLooked_{};
  // The terms of the pump's offers: a scan's results are a backlog, and holding back loses
  // changes once the scans waiting to be handed over fill half the store (lookAtBacklog).
  Velun::Offering offering_;
  // The pump's: delivery positions that could not be saved, by directive uuid.
  std::map<std::string, Velun::FailureReport> failingSaves_;
};

class FileDriver : public Driver, public Velun::Driver<FileConfiguration> {
 public:
  static constexpr const char* MODULE_NAME = "FIM";

  explicit FileDriver(std::shared_ptr<FileConfiguration> configuration);
  ~FileDriver() override;
  // The configuration the driver was built with: the module's pages edit its list.
  const std::shared_ptr<FileConfiguration>& getConfiguration() const { return configuration(); }

  void start() override { startDriver(); }
  void stop() override { stopDriver(); }
  bool resume() override { return resumeDriver(); }
  bool pause() override { return pauseDriver(); }
  std::shared_ptr<Velun::Event> makeEvent(const ChangeEntry& change, const ChangeSet& changes) override;
  boost::logic::tribool handOver(const std::shared_ptr<Velun::Event>& event, Velun::Offering& offering) override {
    return sendEvent(event, offering);
  }

 protected:
  std::shared_ptr<Scanner> makeScanner(const std::shared_ptr<ScanDirective>& directive,
                                       const std::string& storePath) override;
};

class RegistryDriver : public Driver, public Velun::Driver<RegistryConfiguration> {
 public:
  static constexpr const char* MODULE_NAME = "RIM";

  explicit RegistryDriver(std::shared_ptr<RegistryConfiguration> configuration);
  ~RegistryDriver() override;
  const std::shared_ptr<RegistryConfiguration>& getConfiguration() const { return configuration(); }

  void start() override { startDriver(); }
  void stop() override { stopDriver(); }
  bool resume() override { return resumeDriver(); }
  bool pause() override { return pauseDriver(); }
  std::shared_ptr<Velun::Event> makeEvent(const ChangeEntry& change, const ChangeSet& changes) override;
  boost::logic::tribool handOver(const std::shared_ptr<Velun::Event>& event, Velun::Offering& offering) override {
    return sendEvent(event, offering);
  }

 protected:
  std::shared_ptr<Scanner> makeScanner(const std::shared_ptr<ScanDirective>& directive,
                                       const std::string& storePath) override;
};

}  // namespace FIM
