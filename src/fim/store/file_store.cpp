/*
 * Stores file scans in SQLite and supplies the SQL and the row reader with which the base class
 * compares a scan with the master or with an earlier complete scan. An entry is written in two
 * steps, first its node and then the row in files that points to it, so a known file keeps its
 * node id from scan to scan. Column order is shared state: the entry columns must agree with
 * masterCopy, and the comparison columns with the numbers in readFileChange. keepUnseen relies on
 * the walk's own entries being written before it.
 */
#include "fim/store/file_store.h"

#include <sqlite3.h>

#include "base/logging.h"

namespace FIM {

namespace {

using Velun::VelunSQLite;

// master and files share this list, so masterCopy can insert by position: its SELECT names nodeId
// and then these columns in this order. NOT NULL matters to the comparison as well, since != with
// a NULL operand is never true in SQL and would hide a change.
const std::string kFileEntryColumns =
    "attributes INTEGER NOT NULL, mtime INTEGER NOT NULL, atime INTEGER NOT NULL, ctime INTEGER NOT NULL, "
    "filesize INTEGER NOT NULL, checksum TEXT NOT NULL, filename TEXT NOT NULL, digest TEXT NOT NULL, "
    "owner TEXT NOT NULL";

// Columns of a comparison row: node, scanned entry, action, master entry.
const Store::ComparisonColumns& fileComparisonColumns() {
  static const Store::ComparisonColumns columns = [] {
    Store::ComparisonColumns made;
    made.entries = "files";
    // The trailing comma is needed because the action column follows. entryNodeId takes position 4
    // of the row, which readFileChange skips.
    made.scanned =
        "n.inode AS inode, n.device AS device, n.nameId AS nameId, e.nodeId AS entryNodeId, "
        "e.attributes AS attributes, e.mtime AS mtime, e.atime AS atime, e.ctime AS ctime, e.filesize AS filesize, "
        "e.checksum AS checksum, e.filename AS filename, e.digest AS digest, e.owner AS owner, ";
    static const char* const masterColumns[][2] = {
        {"nodeId", "masterNodeId"}, {"attributes", "oldAttributes"}, {"mtime", "oldMtime"}, {"atime", "oldAtime"},
        {"ctime", "oldCtime"},      {"filesize", "oldFilesize"},     {"checksum", "oldChecksum"},
        {"filename", "oldFilename"}, {"digest", "oldDigest"},        {"owner", "oldOwner"}};
    // Builds both lists from one table so that a row without a master entry has its NULLs at the
    // same positions and under the same names. The first two turns give "m.nodeId AS masterNodeId,
    // m.attributes AS oldAttributes" and "NULL AS masterNodeId, NULL AS oldAttributes".
    for (const auto& column : masterColumns) {
      const std::string separator = made.master.empty() ? "" : ", ";
      made.master += separator + "m." + column[0] + " AS " + column[1];
      made.none += separator + "NULL AS " + column[1];
    }
    // An owner counts only when both sides name one: System against Administrators is no change,
    // Users against Administrators is.
    made.differs = "m.checksum != e.checksum OR m.filename != e.filename OR (m.owner != '" + ENTRY_SYSTEM +
                   "' AND e.owner != '" + ENTRY_SYSTEM + "' AND m.owner != e.owner) OR m.attributes != e.attributes";
    return made;
  }();
  return columns;
}

std::string fileComparisonPart(const std::string& scan, const std::string& after, Store::ComparisonPart part,
                              const std::string& base) {
  return Store::comparisonPart(fileComparisonColumns(), scan, after, part, base);
}

// Reads one comparison row into a change entry.
void readFileChange(sqlite3_stmt* row, ChangeEntry& change) {
  // Position 0 is the node, 1 to 13 the scanned columns, 14 the action and 15 to 24 the master
  // columns. Positions 4, 15, 18, 19 and 23 are not read; adding or moving a column in
  // fileComparisonColumns shifts the numbers after it.
  VelunSQLite::columnInt64(row, 0, change.nodeId);
  VelunSQLite::columnInt64(row, 1, change.inode);
  VelunSQLite::columnInt64(row, 2, change.device);
  VelunSQLite::columnText(row, 3, change.nameId);
  VelunSQLite::columnInt64(row, 5, change.attributes);
  VelunSQLite::columnInt64(row, 6, change.mtime);
  VelunSQLite::columnInt64(row, 7, change.atime);
  VelunSQLite::columnInt64(row, 8, change.ctime);
  VelunSQLite::columnInt64(row, 9, change.size);
  VelunSQLite::columnText(row, 10, change.checksum);
  VelunSQLite::columnText(row, 11, change.filename);
  VelunSQLite::columnText(row, 12, change.digest);
  VelunSQLite::columnText(row, 13, change.owner);
  VelunSQLite::columnText(row, 14, change.action);
  VelunSQLite::columnInt64(row, 16, change.oldAttributes);
  VelunSQLite::columnInt64(row, 17, change.oldMtime);
  VelunSQLite::columnInt64(row, 20, change.oldSize);
  VelunSQLite::columnText(row, 21, change.oldChecksum);
  VelunSQLite::columnText(row, 22, change.oldFilename);
  VelunSQLite::columnText(row, 24, change.oldOwner);
  // The comparison SQL knows only CHANGE for a differing pair. A differing path turns it into
  // RENAME here, even when the checksum differs too.
  if (change.action == ACTION_CHANGE && change.filename != change.oldFilename) change.action = ACTION_RENAME;
}

}  // namespace

// Called from this constructor because a virtual call made while Store is being constructed would
// not reach this class's schemaBatch.
FileStore::FileStore(const std::string& path) : Store(path) { createSchema(); }

std::string FileStore::schemaBatch() {
  bool found = true;
  // True only when the column lookup succeeded and reported the column absent; a failed lookup
  // asks for no migration.
  const bool migrate = columnExists("scan", "complete", found) && !found;
  return "BEGIN TRANSACTION;\n" + commonSchema("1, 1, 0, 0, 0, 0", migrate) +
         "CREATE TABLE IF NOT EXISTS node(nodeId INTEGER PRIMARY KEY AUTOINCREMENT, inode INTEGER NOT NULL, "
         "device INTEGER NOT NULL, nameId TEXT NOT NULL, CONSTRAINT unique_node UNIQUE(inode, device, nameId));\n"
         "CREATE TABLE IF NOT EXISTS master(nodeId INT NOT NULL REFERENCES node ON DELETE CASCADE, " +
         kFileEntryColumns +
         ");\n"
         "CREATE TABLE IF NOT EXISTS files(scanId INT NOT NULL REFERENCES scan ON DELETE CASCADE, "
         "nodeId INT NOT NULL REFERENCES node ON DELETE CASCADE, " +
         kFileEntryColumns +
         ");\n"
         // A node has one entry per scan and one in the master; the comparison walks both in
         // node order.
         "CREATE UNIQUE INDEX IF NOT EXISTS files_scan_node ON files(scanId, nodeId);\n"
         "CREATE UNIQUE INDEX IF NOT EXISTS master_node ON master(nodeId);\n" +
         comparisonViews(fileComparisonPart) + "END TRANSACTION;";
}

bool FileStore::beginScan(const ConnectionLock& lock, const Connection& connection, const ScanEntries& entries,
                          std::int64_t& scanId) {
  return Store::beginScan(lock, connection, entries, "FILE", scanId);
}

bool FileStore::insert(const ConnectionLock& lock, const Connection& connection, const ScanEntries& entries,
                       std::int64_t scanId) {
  // Kept prepared by the connection: a scan's connection serves every batch of the scan.
  sqlite3_stmt* const node =
      keptWithRetry(connection, "INSERT OR IGNORE INTO node (inode, device, nameId) VALUES (?1, ?2, ?3);");
  // OR REPLACE works through the unique index files_scan_node: if a scan records the same node
  // twice, the later entry wins. A failure to prepare either statement ends up as a null row, so
  // one check covers both.
  sqlite3_stmt* const row =
      node == nullptr ? nullptr
                      : keptWithRetry(connection,
                                      "INSERT OR REPLACE INTO files (scanId, nodeId, attributes, mtime, atime, ctime, "
                                      "filesize, checksum, filename, digest, owner) VALUES (?1, (SELECT nodeId FROM "
                                      "node WHERE inode = ?2 AND device = ?3 AND nameId = ?4), ?5, ?6, ?7, ?8, ?9, "
                                      "?10, ?11, ?12, ?13);");
  if (row == nullptr) return false;
  for (const ScanEntry& scanned : entries) {
    ScanEntry known;
    const ScanEntry* source = &scanned;
    if (!scanned.identityKnown) {
      // Without its identity the file keeps the one its path had: an unanswered query is no
      // evidence that the file was replaced.
      if (!lookupByName(connection, scanId, scanned.nameId, known)) {
        VELUN_LOG("Scanner", warning) << "Not recording " << scanned.filename
                                      << ": its identity could not be read and the baseline has no entry for it";
        continue;
      }
      // Size, times of writing, checksum, path and digest come from the scan; identity,
      // attributes, atime, ctime and owner stay as the baseline had them. New content is therefore
      // still noticed, while attributes that were not carried over from the scan raise no change.
      known.size = scanned.size;
      known.mtime = scanned.mtime;
      known.checksum = scanned.checksum;
      known.filename = scanned.filename;
      known.nameId = scanned.nameId;
      known.digest = scanned.digest;
      source = &known;
    }
    VelunSQLite::bindInt64(node, 1, source->inode);
    VelunSQLite::bindInt64(node, 2, source->device);
    VelunSQLite::bindTextInPlace(node, 3, source->nameId);
    // The node has to exist before the row is written: otherwise the subselect in the second
    // statement gives NULL, which the NOT NULL nodeId refuses.
    if (!stepChange(connection, node)) return false;

    const std::string* owner = &source->owner;
    ScanEntry previous;
    // Keeps a known owner from being lost when this scan could not name one. With Administrators
    // in the master and System scanned, Administrators is stored; without a master entry System
    // stays. previous is declared outside the condition because owner may point into it until the
    // row is stepped.
    if (*owner == ENTRY_SYSTEM && lookup(lock, connection, source->inode, source->device, source->nameId, previous)) {
      owner = &previous.owner;
    }
    VelunSQLite::bindInt64(row, 1, scanId);
    VelunSQLite::bindInt64(row, 2, source->inode);
    VelunSQLite::bindInt64(row, 3, source->device);
    VelunSQLite::bindTextInPlace(row, 4, source->nameId);
    VelunSQLite::bindInt64(row, 5, source->attributes);
    VelunSQLite::bindInt64(row, 6, source->mtime);
    VelunSQLite::bindInt64(row, 7, source->atime);
    VelunSQLite::bindInt64(row, 8, source->ctime);
    VelunSQLite::bindInt64(row, 9, source->size);
    VelunSQLite::bindTextInPlace(row, 10, source->checksum);
    VelunSQLite::bindTextInPlace(row, 11, source->filename);
    VelunSQLite::bindTextInPlace(row, 12, source->digest);
    VelunSQLite::bindTextInPlace(row, 13, *owner);
    if (!stepChange(connection, row)) return false;
  }
  return true;
}

// Finds the node by its full identity and then its master row. An unknown node makes the subselect
// NULL, which equals no nodeId, so no row comes back. entry is changed only when a row was found;
// false covers a failed query as well as a missing entry.
bool FileStore::lookup(const ConnectionLock& /*lock*/, const Connection& connection, std::int64_t inode,
                       std::int64_t device, const std::string& nameId, ScanEntry& entry) {
  sqlite3_stmt* const row =
      keptWithRetry(connection,
                    "SELECT attributes, mtime, atime, ctime, filesize, checksum, filename, digest, owner FROM master "
                    "WHERE nodeId = (SELECT nodeId FROM node WHERE inode = ?1 AND device = ?2 AND nameId = ?3);");
  if (row == nullptr) return false;
  VelunSQLite::bindInt64(row, 1, inode);
  VelunSQLite::bindInt64(row, 2, device);
  VelunSQLite::bindText(row, 3, nameId);
  int code = 0;
  const bool found = stepWithRetry(connection, row, code, false) && code == SQLITE_ROW;
  if (found) {
    VelunSQLite::columnInt64(row, 0, entry.attributes);
    VelunSQLite::columnInt64(row, 1, entry.mtime);
    VelunSQLite::columnInt64(row, 2, entry.atime);
    VelunSQLite::columnInt64(row, 3, entry.ctime);
    VelunSQLite::columnInt64(row, 4, entry.size);
    VelunSQLite::columnText(row, 5, entry.checksum);
    VelunSQLite::columnText(row, 6, entry.filename);
    VelunSQLite::columnText(row, 7, entry.digest);
    VelunSQLite::columnText(row, 8, entry.owner);
    entry.inode = inode;
    entry.device = device;
    entry.nameId = nameId;
  }
  // A kept statement holds no read of the database between its uses.
  VelunSQLite::reset(row);
  return found;
}

bool FileStore::lookupByName(const Connection& connection, std::int64_t scanId, const std::string& nameId,
                             ScanEntry& entry) {
  // The baseline the scan is compared with: the newest complete scan before it while that one
  // waits to be committed, else the master.
  SqlStatement statement;
  // Only one half of the UNION ALL can give rows, since the second requires that no earlier
  // complete scan exists. With complete scans 3 and 5 and scanId 7, the entry comes from scan 5
  // and the master is not consulted, even if scan 5 lacks the path. LIMIT 1 is there because nodes
  // of different identity can share a name id.
  if (!compileWithRetry(connection,
                        "SELECT n.inode, n.device, m.attributes, m.atime, m.ctime, m.owner FROM files m "
                        "JOIN node n ON n.nodeId = m.nodeId WHERE n.nameId = ?1 AND m.scanId = "
                        "(SELECT MAX(scanId) FROM scan WHERE complete = 1 AND scanId < ?2) UNION ALL "
                        "SELECT n.inode, n.device, m.attributes, m.atime, m.ctime, m.owner FROM master m "
                        "JOIN node n ON n.nodeId = m.nodeId WHERE n.nameId = ?1 AND "
                        "(SELECT MAX(scanId) FROM scan WHERE complete = 1 AND scanId < ?2) IS NULL LIMIT 1;",
                        statement)) {
    return false;
  }
  VelunSQLite::bindText(statement.get(), 1, nameId);
  VelunSQLite::bindInt64(statement.get(), 2, scanId);
  int code = 0;
  if (!stepWithRetry(connection, statement.get(), code, false) || code != SQLITE_ROW) return false;
  sqlite3_stmt* row = statement.get();
  // Fills just these fields; insert supplies the rest from the scanned entry.
  VelunSQLite::columnInt64(row, 0, entry.inode);
  VelunSQLite::columnInt64(row, 1, entry.device);
  VelunSQLite::columnInt64(row, 2, entry.attributes);
  VelunSQLite::columnInt64(row, 3, entry.atime);
  VelunSQLite::columnInt64(row, 4, entry.ctime);
  VelunSQLite::columnText(row, 5, entry.owner);
  return true;
}

bool FileStore::keepUnseen(const Connection& connection, std::int64_t scanId, const std::vector<std::string>& parts) {
  // IMMEDIATE takes the write lock at the start, so no other connection can write between reading
  // the baseline and copying from it.
  StoreTransaction transaction(connection, executeWithRetry(connection, "BEGIN IMMEDIATE;"));
  if (!transaction.isOpen()) return false;
  // ?2 the part itself, ?3 the part with a separator: what lies below it.
  static const std::string within = "(filename = ?2 OR substr(filename, 1, length(?3)) = ?3)";
  // The entries the scan is compared with: the master's, or, while a complete scan before it
  // waits to be committed, the newest such scan's (see compareCompletedScan).
  static const std::string columns =
      "nodeId, attributes, mtime, atime, ctime, filesize, checksum, filename, digest, owner";
  static const std::string base = "(SELECT MAX(scanId) FROM scan WHERE complete = 1 AND scanId < ?1)";
  // Compares paths, not nodes: a file replaced during its absence from the baseline has a new node
  // under the same path, and copying the old node too would hide its deletion. It also makes
  // nested or repeated parts harmless, as the second finds the paths already recorded.
  static const std::string unrecorded =
      " AND filename NOT IN (SELECT filename FROM files WHERE scanId = ?1 AND " + within + ")";
  // OR IGNORE covers the other case, a node the scan recorded under a different path: the scan's
  // row stays.
  static const std::string copy = "INSERT OR IGNORE INTO files (scanId, " + columns + ") SELECT ?1, " + columns +
                                  " FROM master WHERE " + base + " IS NULL AND " + within + unrecorded +
                                  " UNION ALL SELECT ?1, " + columns + " FROM files WHERE scanId = " + base + " AND " +
                                  within + unrecorded + ";";
  SqlStatement statement;
  if (!compileWithRetry(connection, copy, statement)) return false;
  for (const std::string& part : parts) {
    VelunSQLite::bindInt64(statement.get(), 1, scanId);
    VelunSQLite::bindText(statement.get(), 2, part);
    VelunSQLite::bindText(statement.get(), 3, !part.empty() && part.back() == '\\' ? part : part + '\\');
    if (!stepChange(connection, statement.get())) return false;
  }
  // Finalized first because SQLite refuses a COMMIT while a write statement is still pending.
  statement.finalize();
  if (!executeWithRetry(connection, "COMMIT;")) return false;
  transaction.committed();
  return true;
}

const std::string& FileStore::pageQuery(bool againstScan) const {
  // Both texts are built once, at the first call, and live as long as the program, so the returned
  // reference stays valid.
  static const std::string onMaster = comparisonPage(fileComparisonPart, false);
  static const std::string onScan = comparisonPage(fileComparisonPart, true);
  return againstScan ? onScan : onMaster;
}

void FileStore::readChangeRow(sqlite3_stmt* row, ChangeEntry& change) const { readFileChange(row, change); }

// A plain INSERT by position: it fails on the unique index master_node if the master still holds
// one of the scan's nodes, so those rows must be gone before it runs.
const char* FileStore::masterCopy() const {
  return "INSERT INTO master SELECT nodeId, attributes, mtime, atime, ctime, filesize, checksum, "
         "filename, digest, owner FROM files WHERE scanId = ?1;";
}

}  // namespace FIM
