// The records the scanners, the baseline stores and the change events exchange: one scanned file
// or registry value, one row of the comparison of a scan with the baseline, the changes of one
// compared scan, and the summary of the last scan.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fim/scan_directive.h"
#include "base/timing.h"

namespace FIM {

// The owner of an entry whose owner could not be named, and the default of unread texts.
inline const std::string ENTRY_SYSTEM = "System";
inline const std::string ENTRY_UNKNOWN = "Unknown";
// The checksum of a file whose content could not be read.
inline const std::string CHECKSUM_UNREADABLE = "Unreadable";
inline const std::string DIGEST_SHA512 = "SHA-512";

inline const std::string ACTION_NEW = "NEW";
inline const std::string ACTION_DELETE = "DELETE";
inline const std::string ACTION_CHANGE = "CHANGE";
inline const std::string ACTION_RENAME = "RENAME";

struct ScanEntry {
  std::int64_t inode = 0;
  std::int64_t device = 0;
  std::int64_t attributes = 0;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t atime = 0;
  std::int64_t ctime = 0;
  std::string checksum = ENTRY_UNKNOWN;
  std::string filename = ENTRY_UNKNOWN;
  std::string nameId = ENTRY_UNKNOWN;
  std::string owner = ENTRY_SYSTEM;
  std::string digest = ENTRY_UNKNOWN;
  std::int64_t keytype = 0;
  // A registry value's path, and its name apart: the name may hold "\", so the path alone could
  // name a value of a subkey as well.
  std::u16string keyname;
  std::u16string valueName;
  // False when the file's identity could not be queried: the store carries the identity of the
  // same path forward from the baseline instead of inventing one.
  bool identityKnown = true;
};

using ScanEntries = std::vector<ScanEntry>;

struct ChangeEntry {
  // The node the row is about: the order of a comparison and the delivery position.
  std::int64_t nodeId = 0;
  std::int64_t inode = 0;
  std::int64_t device = 0;
  std::int64_t oldAttributes = 0;
  std::int64_t attributes = 0;
  std::int64_t oldSize = 0;
  std::int64_t size = 0;
  std::int64_t oldMtime = 0;
  std::int64_t mtime = 0;
  std::int64_t atime = 0;
  std::int64_t ctime = 0;
  std::string oldChecksum = ENTRY_UNKNOWN;
  std::string checksum = ENTRY_UNKNOWN;
  std::string oldFilename;
  std::string filename;
  std::string nameId = ENTRY_UNKNOWN;
  std::string action = ENTRY_UNKNOWN;
  std::string oldOwner = ENTRY_SYSTEM;
  std::string owner = ENTRY_SYSTEM;
  std::string digest = ENTRY_UNKNOWN;
  std::string oldKeytype = ENTRY_UNKNOWN;
  std::string keytype = ENTRY_UNKNOWN;
  std::u16string keyname;
  // The name of the value at the end of `keyname`; none for a node an earlier build recorded
  // (which knew no name apart) until a scan records it again.
  std::optional<std::u16string> valueName;
};

// The changes of one compared scan, read page by page in node order. `lastNode` is the node of
// the last change handed over (0 before the first), which the store also keeps, so that a
// delivery cut short by a pause or a restart goes on after it.
struct ChangeSet {
  ScanDirective::Criticality criticality{};
  // The database the scan is in: the store's generation when it was read. A database that
  // replaced a damaged or removed one numbers its scans anew, so a scan id alone may name
  // another scan once the database has been replaced.
  std::uint64_t generation = 0;
  std::int64_t scanId = 0;
  std::int64_t lastNode = 0;
  // The current page, in node order.
  std::vector<ChangeEntry> changes;
  // The node of the last row the page read, a row that could not be read included (0 when it read
  // none), and whether it was the last page: one of fewer than PAGE_SIZE rows. A row that could
  // not be read is missing from `changes`, so their count tells nothing of the rows after it.
  std::int64_t pageEnd = 0;
  bool lastPage = true;
  static constexpr std::size_t PAGE_SIZE = 1000;
};

struct ScanInfo {
  enum Status : std::int32_t { IDLE = 0, RUNNING = 1, FULL = 2 };
  // The last scan's summary as the store keeps it.
  std::optional<Velun::timing::TimePoint> startTime;
  std::optional<std::chrono::microseconds> scanTime;
  std::optional<std::chrono::microseconds> totalTime;
  std::int64_t size = 0;
  // The scanner's own state.
  std::optional<Velun::timing::TimePoint> runningSince;
  std::int32_t status = IDLE;
  // The scheduler's next run of the directive.
  std::optional<Velun::timing::TimePoint> nextRun;
};

}  // namespace FIM
