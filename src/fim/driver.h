// fim/: the file and registry integrity modules: scan directives, scanners, change events and the
// drivers. schedule/ holds the cron schedules and the scan scheduler, store/ the SQLite baselines.
// It may use logaudit/filesystem/, service/ and everything below it.
//
// The engines of the two integrity modules. On start a driver makes sure the module's store
// directory exists, builds one baseline store and one scanner per scan directive that is not
// switched off, registers each scanner with its schedule in the scheduler, removes the database
// files of directives that no longer exist, and starts the scheduler thread and the pump thread.
// While the module is active (destinations available) the pump turns the changes of every
// completed scan into events and hands them to the module's event callback; a scan becomes the
// new baseline only after its last change was taken. How far a scan's delivery got is kept in
// its database, so a pause or a restart goes on after the last change taken, never repeating a
// change set.
//
// Lock order: the module's mutex (the module framework and the pages hold it around every call
// here), then the configuration's mutex, then the driver's scanner map. The pump never takes
// the configuration's mutex; pause and resume only flip a flag and never wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/logic/tribool.hpp>

#include "base/failure_report.h"
#include "fim/configuration.h"
#include "fim/store/scan_records.h"
#include "fim/schedule/scheduler.h"
#include "service/driver.h"

namespace FIM {

class Scanner;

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
  // Builds the event of one change and hands it over; the callback's verdict (true or
  // indeterminate: taken).
  virtual boost::logic::tribool makeEvent(const ChangeEntry& change, const ChangeSet& changes) = 0;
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
  void removeForeignStoreFiles(const std::vector<std::string>& known);
  void pump();
  // Moves freshly fetched changes past the position the pump handed over last when the store
  // still holds an older one (the save was refused); false when the store cannot be read.
  bool skipHandedOver(Scanner& scanner, ChangeSet& changes);
  // Hands over the changes of one scan from the saved position on; true when every change was
  // taken (the scan may then be committed).
  bool deliver(Scanner& scanner, ChangeSet& changes);
  // Makes the delivered scan the new baseline. A commit that fails is tried again every round;
  // the failure is said once, then at most once a minute with a count, and the recovery once.
  void commit(Scanner& scanner, const ChangeSet& changes);
  bool keepPumping() const;
  // Waits up to the (scaled) duration, or until stop or pause wakes the pump.
  void pumpSleep(std::chrono::microseconds duration);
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
  // Positions the store refused to save (busy), by directive uuid, until a later save or the
  // commit succeeds: the changes up to them went out, so neither the next round nor a restart
  // of the module hands them over again. Used by the pump, and by start before the pump runs.
  // A position belongs to one database of the store: one that replaced a damaged database
  // numbers its scans anew.
  struct HandedOver {
    std::uint64_t generation = 0;
    std::int64_t scanId = 0;
    std::int64_t lastNode = 0;
  };
  std::map<std::string, HandedOver> unsavedPositions_;
  // The pump's: the scan whose commit keeps failing, by directive uuid.
  struct FailingCommit {
    std::uint64_t generation = 0;
    std::int64_t scanId = 0;
    Velun::FailureReport report;
  };
  std::map<std::string, FailingCommit> failingCommits_;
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
  boost::logic::tribool makeEvent(const ChangeEntry& change, const ChangeSet& changes) override;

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
  boost::logic::tribool makeEvent(const ChangeEntry& change, const ChangeSet& changes) override;

 protected:
  std::shared_ptr<Scanner> makeScanner(const std::shared_ptr<ScanDirective>& directive,
                                       const std::string& storePath) override;
};

}  // namespace FIM
