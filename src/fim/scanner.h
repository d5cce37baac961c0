// The unit of work the scan scheduler starts, and the scanner of one scan directive: it decides
// whether a scan may start, runs the life cycle of one scan on a worker thread (the concrete
// scanners supply the walk), and gives the integrity driver the changes of completed scans and
// the way to make one the new baseline.
//
// Threads: the scheduler's (isReady, start, stop), the scanner's worker (the life cycle), the
// driver's pump (changes, progress, commit) and the web pages' (status). Each store operation
// runs on a connection of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/failure_report.h"
#include "fim/store/scan_records.h"
#include "fim/store/store.h"

namespace Velun {

class Command {
 public:
  virtual ~Command();
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool isReady() = 0;
  // Commands due at the same moment start in this order, lowest first.
  std::int32_t priority = 2;
};

}  // namespace Velun

namespace FIM {

class Scan;
class ScanDirective;

class Scanner : public Velun::Command {
 public:
  Scanner(std::shared_ptr<ScanDirective> directive, std::shared_ptr<Store> store);
  ~Scanner() override;

  // No scan of this scanner runs and the store holds fewer than the directive's most scans.
  // Deletes the scans an interrupted walk left incomplete.
  bool isReady() override;
  // Waits for the worker thread (std::system_error from the worker itself).
  virtual void join();

  // The first page of changes of the oldest complete scan after the scan `after` (any, for 0),
  // from its saved delivery position on, with the generation of the database it is in; none
  // when there is no such scan or the store cannot be read (see Store::compareCompletedScan).
  std::shared_ptr<ChangeSet> fetchChanges(std::int64_t after = 0);
  // The next page of the same scan; false when the store cannot be read or its database has
  // been replaced since the first page.
  bool nextChanges(ChangeSet& changes);
  // The operations on one scan name the database generation the caller read it in
  // (ChangeSet::generation): once the database has been replaced, the scan is gone, and the
  // same id may name a scan of the new database whose changes nobody has read yet. They fail
  // then and touch nothing (see isReplacedSince).
  //
  // Saves the scan's delivery position: it goes on after the node. With `failure`, a failure is
  // not logged but said there, for a caller that retries and reports it itself (as for
  // commitChanges).
  bool saveProgress(std::int64_t scanId, std::uint64_t generation, std::int64_t lastNode,
                    std::string* failure = nullptr);
  // Makes the scan the new baseline; false when that failed (nothing changed). With `failure`,
  // the failure is not logged but said there.
  bool commitChanges(std::int64_t scanId, std::uint64_t generation, std::string* failure = nullptr);
  // Deletes a complete scan that is not committed; false when that failed (nothing changed, said
  // at DEBUG: the scan then goes on as any other).
  bool dropScan(std::int64_t scanId, std::uint64_t generation);
  // Whether the store's database has been replaced since the generation: a failure of an
  // operation on one of its scans then means only that the scan is gone.
  bool isReplacedSince(std::uint64_t generation) const { return store_->generation() != generation; }
  void getStatus(ScanInfo& info);
  // How many scans the store holds (the baseline's among them); none when it cannot be read.
  std::optional<std::int64_t> scansHeld();

  const std::shared_ptr<ScanDirective>& getDirective() const { return directive_; }
  const std::shared_ptr<Store>& getStore() const { return store_; }
  // Whether the last scan found its root unavailable.
  bool isRootUnavailable() const { return rootUnavailable_.load(); }

 protected:
  // Outcome of a walk.
  enum class Walk { COMPLETE, STOPPED };
  // The life cycle of one launched scan on the worker thread: times, the walk, then complete
  // and summary, or discard; then no scan runs. A scan whose root was unavailable is discarded
  // with one notice.
  void runScan(const std::shared_ptr<Scan>& scan, const std::function<Walk()>& walk, const std::string& root);
  // Makes the scan the running one and replaces the worker thread by one running the body (the
  // previous worker has ended). The thread library's error when no thread can be made.
  void launch(const std::shared_ptr<Scan>& scan, std::function<void()> body);
  // Aborts the store under its lock: the scan in progress can write nothing more.
  void abortStore();

 private:
  // Runs the operation on a fresh connection of the store under its lock; false (logged on the
  // channel) when no connection could be made.
  bool withConnection(const char* channel,
                      const std::function<bool(const Store::ConnectionLock&, const Store::Connection&)>& operation);
  // withConnection for an operation on a scan of the database generation, whose failure, with
  // `failure`, is said there (SQLite's text of the first failure) instead of logged. The
  // generation cannot change while a connection is open (a replacement waits for the last one
  // to close), so it is checked on the connection the operation runs on.
  bool withHeldReports(std::uint64_t generation, std::string* failure,
                       const std::function<bool(const Store::Connection&)>& operation);
  void noteRoot(bool unavailable, const std::string& root, const std::string& reason);
  // Says a scan the store could not keep (a full disk): the first at once, then at most once a
  // minute with the count of scans lost, and once when a scan is stored again.
  void noteStore(int failure, bool stored, const std::string& root);

  std::shared_ptr<ScanDirective> directive_;
  std::shared_ptr<Store> store_;
  mutable std::mutex currentMutex_;
  std::weak_ptr<Scan> current_;
  std::thread thread_;
  std::atomic<bool> rootUnavailable_{false};
  // Scans the store could not keep; the worker thread's only (one scan runs at a time).
  Velun::FailureReport storeFailures_;
};

}  // namespace FIM
