// One scan in progress: the entries a walk records, written into the directive's baseline store
// in batches of 1000 (each batch one transaction), then marked complete with its summary, or
// deleted when anything failed. A scan is either complete in the store or absent. The scan
// writes on one connection of the store from its first batch to its end, so that what the
// connection has prepared and cached serves every batch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fim/store/scan_records.h"
#include "base/timing.h"

namespace Velun {
class VelunSQLite;
}

namespace FIM {

class Store;

class Scan {
 public:
  static constexpr std::size_t BATCH_SIZE = 1000;

  explicit Scan(std::shared_ptr<Store> store);
  virtual ~Scan();
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;

  // Adds one entry, writing the full batch first; false only when that write failed.
  bool record(ScanEntry&& entry);
  // Writes the batch (the first write adds the scan row).
  bool flush();
  bool markComplete();
  bool writeSummary();
  // Deletes what was written of the scan.
  bool discard();
  // The scan is over: its connection closes.
  void close();
  // Before the scan is marked complete: adds what the walk could not see but must not count as
  // gone. Nothing by default.
  virtual bool keepUnseen() { return true; }

  // The walk could not reach the scan's root (missing, unreadable, not a container): the scan
  // says nothing about what is below it and is discarded.
  void setRootUnavailable(std::string reason) { rootUnavailable_ = std::move(reason); }
  const std::optional<std::string>& getRootUnavailable() const { return rootUnavailable_; }

  void setStartTime(Velun::timing::TimePoint time) { startTime_ = time; }
  void setEndTime(Velun::timing::TimePoint time) { endTime_ = time; }
  std::optional<Velun::timing::TimePoint> getStartTime() const { return startTime_; }
  std::int64_t getCount() const { return count_; }
  // The first failure (an SQLite code) the store met on the scan's connection, 0 when none. The
  // connection logs none of them: the scanner says the scan's failure once in its own words.
  int storeFailure() const;
  std::int64_t getScanId() const { return scanId_; }

 protected:
  const std::shared_ptr<Store>& store() const { return store_; }
  // The scan's connection, opened by the first call; null when it could not be opened.
  const std::shared_ptr<Velun::VelunSQLite>& connection();

 private:
  ScanEntries batch_;
  std::optional<Velun::timing::TimePoint> startTime_;
  std::optional<Velun::timing::TimePoint> endTime_;
  std::int64_t count_ = 0;
  std::shared_ptr<Store> store_;
  // After store_: closed before the store can go.
  std::shared_ptr<Velun::VelunSQLite> connection_;
  // -1 until the first batch was written, 0 when the scan row could not be added.
  std::int64_t scanId_ = -1;
  std::optional<std::string> rootUnavailable_;
};

}  // namespace FIM
