// The baseline database of a file scan directive. Files are nodes keyed by file index, volume
// serial number and the SHA-1 of the path; a file counts as changed when its checksum, its path
// or its attributes differ from the master's, or its owner does while both sides name one.
// Times and size are not compared.
//
// Tables: VelunInternal (schema version, one row), scan, scaninfo, node, master, files,
// delivery; views additions, removals, modifications, updates and updates_ext give the NEW,
// DELETE and CHANGE rows of the oldest complete scan for readers outside the agent.
#pragma once

#include <string>
#include <vector>

#include "fim/store/store.h"

namespace FIM {

class FileStore : public Store {
 public:
  // Opens (or creates) the database at the Windows path and makes its schema.
  explicit FileStore(const std::string& path);

  bool beginScan(const ConnectionLock& lock, const Connection& connection, const ScanEntries& entries,
                 std::int64_t& scanId) override;
  // The master entry of a node; false when the master has none.
  bool lookup(const ConnectionLock& lock, const Connection& connection, std::int64_t inode, std::int64_t device,
              const std::string& nameId, ScanEntry& entry);
  // Copies into the scan the baseline's entries at or below each of the paths (parts of the tree
  // its walk did not see) whose path the scan has not recorded, so that they count as unchanged:
  // the master's, or those of the complete scan it is compared with while that one waits.
  bool keepUnseen(const Connection& connection, std::int64_t scanId, const std::vector<std::string>& parts);

 protected:
  bool insert(const ConnectionLock& lock, const Connection& connection, const ScanEntries& entries,
              std::int64_t scanId) override;
  const std::string& pageQuery(bool againstScan) const override;
  void readChangeRow(sqlite3_stmt* row, ChangeEntry& change) const override;
  const char* masterCopy() const override;
  std::string schemaBatch() override;

 private:
  // The baseline entry of the path (by name id alone) that the scan is compared with, for a file
  // whose identity was not read.
  bool lookupByName(const Connection& connection, std::int64_t scanId, const std::string& nameId, ScanEntry& entry);
};

}  // namespace FIM
