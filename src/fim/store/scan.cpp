/*
 * Buffers the entries of a walk and writes them to the store batch by batch over one connection.
 * scanId_ steers the calls: the first flush begins the scan and sets it, later ones continue that
 * scan. The last, partly filled batch is written only by an explicit flush, which must come before
 * markComplete.
 */
#include "fim/store/scan.h"

#include "fim/store/store.h"

namespace FIM {

namespace {

// The current time in whole seconds, as a scan summary keeps it.
Velun::timing::TimePoint scanSecondNow() {
  return std::chrono::floor<std::chrono::seconds>(Velun::timing::now());
}

}  // namespace

Scan::Scan(std::shared_ptr<Store> store) : store_(std::move(store)) { batch_.reserve(BATCH_SIZE); }

Scan::~Scan() = default;

bool Scan::record(ScanEntry&& entry) {
  // The 1001st entry triggers the first write. After a failed write the batch is kept and the new
  // entry is neither stored nor counted.
  if (batch_.size() >= BATCH_SIZE) {
    if (!flush()) return false;
    batch_.clear();
  }
  ++count_;
  batch_.push_back(std::move(entry));
  return true;
}

const std::shared_ptr<Velun::VelunSQLite>& Scan::connection() {
  if (!connection_) {
    connection_ = store_->openConnection("Scanner");
    // A full disk fails a scan at its first batch and again at every scan after it: the
    // scanner reports it, once, then at most once a minute.
    if (connection_) connection_->holdReports();
  }
  return connection_;
}

int Scan::storeFailure() const { return connection_ ? connection_->heldFailure() : 0; }

void Scan::close() { connection_.reset(); }

bool Scan::flush() {
  const Store::Connection& connection = this->connection();
  if (!connection) return false;
  Store::ConnectionLock lock(*connection);
  // An empty batch still begins a scan, so an empty tree gets its scan row.
  if (scanId_ == -1) return store_->beginScan(lock, connection, batch_, scanId_);
  if (scanId_ == 0) return false;
  return store_->continueScan(lock, connection, batch_, scanId_);
}

bool Scan::markComplete() {
  // Nothing was written, so there is nothing to mark and no connection is opened.
  if (scanId_ == -1) return true;
  const Store::Connection& connection = this->connection();
  if (!connection) return false;
  Store::ConnectionLock lock(*connection);
  return store_->markScanComplete(connection, scanId_);
}

bool Scan::writeSummary() {
  if (scanId_ == -1) return true;
  const Store::Connection& connection = this->connection();
  if (!connection) return false;
  Store::ConnectionLock lock(*connection);
  ScanInfo info;
  info.startTime = startTime_;
  if (startTime_ && endTime_) info.scanTime = std::chrono::microseconds(*endTime_ - *startTime_);
  if (startTime_) info.totalTime = std::chrono::microseconds(scanSecondNow() - *startTime_);
  info.size = count_;
  return store_->writeScanInfo(connection, info);
}

bool Scan::discard() {
  // Covers both -1 and 0: in neither case is there a scan row to delete.
  if (scanId_ < 1) return true;
  const Store::Connection& connection = this->connection();
  if (!connection) return false;
  Store::ConnectionLock lock(*connection);
  return store_->deleteScan(connection, scanId_);
}

}  // namespace FIM
