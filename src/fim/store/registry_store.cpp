/*
 * Stores registry scans in SQLite in the same way as the file store, but identifies a value by its
 * name id alone. insert adds or completes the node and then writes the row in keys that points to
 * it, taking the owner from the master through lookup when the scan could not name one. The
 * comparison columns, the positions in readRegistryChange, the table definitions and masterCopy
 * depend on each other's order and have to be changed together.
 */
#include "fim/store/registry_store.h"

#include <sqlite3.h>

#include "base/logging.h"

namespace FIM {

namespace {

using Velun::VelunSQLite;

// Serves both the views in schemaBatch and the pages in pageQuery, so the two judge a change by
// the same condition. The column lists are built once; the lists with m. and with NULL must keep
// the same names in the same order, or old values would be read from the wrong position.
std::string registryComparisonPart(const std::string& scan, const std::string& after, Store::ComparisonPart part,
                              const std::string& base) {
  static const Store::ComparisonColumns columns{
      "keys",
      "n.nameId AS nameId, e.nodeId AS entryNodeId, e.valuesize AS valuesize, e.checksum AS checksum, "
      "e.keyname AS keyname, e.keytype AS keytype, e.digest AS digest, e.owner AS owner, "
      "n.valuename AS valuename, ",
      "m.nodeId AS masterNodeId, m.keytype AS oldKeytype, m.checksum AS oldChecksum, m.keyname AS oldKeyname, "
      "m.digest AS oldDigest, m.valuesize AS oldValuesize, m.owner AS oldOwner",
      "NULL AS masterNodeId, NULL AS oldKeytype, NULL AS oldChecksum, NULL AS oldKeyname, NULL AS oldDigest, "
      "NULL AS oldValuesize, NULL AS oldOwner",
      "m.checksum != e.checksum OR m.keytype != e.keytype OR (m.owner != '" + ENTRY_SYSTEM + "' AND e.owner != '" +
          ENTRY_SYSTEM + "' AND m.owner != e.owner)"};
  return Store::comparisonPart(columns, scan, after, part, base);
}

void readRegistryChange(sqlite3_stmt* row, ChangeEntry& change) {
  // Position 0 is the node, 1 to 9 the scanned columns, 10 the action and 11 to 17 the master
  // columns. Positions 2, 11, 14 and 15 are not read.
  VelunSQLite::columnInt64(row, 0, change.nodeId);
  VelunSQLite::columnText(row, 1, change.nameId);
  VelunSQLite::columnInt64(row, 3, change.size);
  VelunSQLite::columnText(row, 4, change.checksum);
  VelunSQLite::columnText16(row, 5, change.keyname);
  // keytype is an INTEGER column that ScanEntry holds as a number, but a change entry carries it
  // as text.
  VelunSQLite::columnText(row, 6, change.keytype);
  VelunSQLite::columnText(row, 7, change.digest);
  VelunSQLite::columnText(row, 8, change.owner);
  // NULL leaves valueName without a value, which keeps a node whose name was never recorded apart
  // from a registry value whose name is empty, such as a key's default value.
  if (sqlite3_column_type(row, 9) != SQLITE_NULL) VelunSQLite::columnText16(row, 9, change.valueName.emplace());
  VelunSQLite::columnText(row, 10, change.action);
  VelunSQLite::columnText(row, 12, change.oldKeytype);
  VelunSQLite::columnText(row, 13, change.oldChecksum);
  VelunSQLite::columnInt64(row, 16, change.oldSize);
  VelunSQLite::columnText(row, 17, change.oldOwner);
}

}  // namespace

// Runs here, after Store is constructed, so that virtual calls reach this class's overrides.
RegistryStore::RegistryStore(const std::string& path) : Store(path) { createSchema(); }

std::string RegistryStore::schemaBatch() {
  // Used for both master and keys. masterCopy selects nodeId and then these columns by position,
  // so a new column has to be added there at the same place.
  const std::string entryColumns =
      "keytype INTEGER NOT NULL, checksum TEXT NOT NULL, keyname TEXT NOT NULL, digest TEXT NOT NULL, "
      "valuesize INTEGER NOT NULL, owner TEXT NOT NULL";
  // A node of a baseline an earlier build made has no value name: NULL until a scan records it.
  bool found = true;
  // A failed lookup counts as no upgrade: both the lookup's success and the column's absence are
  // required.
  const bool upgrade = columnExists("node", "valuename", found) && !found;
  if (upgrade) {
    // Its nodes keep their ids but those of values whose names hold "\", which the earlier build
    // could not tell from values of subkeys.
    VELUN_LOG("---", info) << "The baseline database " << primary_.getPath()
                           << " was made by an earlier build: its values go on as they were, but any whose name "
                              "holds \"\\\" is reported once as DELETE and once as NEW, the name now shown with "
                              "\"<x5c>\"";
  }
  // CREATE TABLE IF NOT EXISTS leaves an existing node table as it is, so the column has to be
  // added by a statement of its own. It runs after that CREATE and inside the same transaction.
  const std::string addValueName = upgrade ? "ALTER TABLE node ADD COLUMN valuename TEXT;\n" : "";
  return "BEGIN TRANSACTION;\n" + commonSchema("1, 0, 0, 0, 0, 0", false) +
         "CREATE TABLE IF NOT EXISTS node(nodeId INTEGER PRIMARY KEY AUTOINCREMENT, nameId TEXT NOT NULL, "
         "valuename TEXT, CONSTRAINT unique_node UNIQUE(nameId));\n" +
         addValueName +
         "CREATE TABLE IF NOT EXISTS master(nodeId INT NOT NULL REFERENCES node ON DELETE CASCADE, " +
         entryColumns +
         ");\n"
         "CREATE TABLE IF NOT EXISTS keys(scanId INT NOT NULL REFERENCES scan ON DELETE CASCADE, "
         "nodeId INT NOT NULL REFERENCES node ON DELETE CASCADE, " +
         entryColumns +
         ");\n"
         "CREATE UNIQUE INDEX IF NOT EXISTS keys_scan_node ON keys(scanId, nodeId);\n"
         "CREATE UNIQUE INDEX IF NOT EXISTS master_node ON master(nodeId);\n" +
         comparisonViews(registryComparisonPart) + "END TRANSACTION;";
}

bool RegistryStore::beginScan(const ConnectionLock& lock, const Connection& connection, const ScanEntries& entries,
                              std::int64_t& scanId) {
  return Store::beginScan(lock, connection, entries, "REGISTRY", scanId);
}

bool RegistryStore::insert(const ConnectionLock& lock, const Connection& connection, const ScanEntries& entries,
                           std::int64_t scanId) {
  // Kept prepared by the connection: a scan's connection serves every batch of the scan.
  // A node an earlier build made gets its value name at its first scan.
  sqlite3_stmt* const node = keptWithRetry(connection,
                                           "INSERT INTO node (nameId, valuename) VALUES (?1, ?2) ON CONFLICT (nameId) "
                                           "DO UPDATE SET valuename = excluded.valuename WHERE valuename IS NULL;");
  // The unique index keys_scan_node makes OR REPLACE keep the last entry when a scan records a
  // value twice.
  sqlite3_stmt* const row =
      node == nullptr ? nullptr
                      : keptWithRetry(connection,
                                      "INSERT OR REPLACE INTO keys (scanId, nodeId, keytype, checksum, keyname, "
                                      "digest, valuesize, owner) VALUES (?1, (SELECT nodeId FROM node WHERE nameId = "
                                      "?2), ?3, ?4, ?5, ?6, ?7, ?8);");
  if (row == nullptr) return false;
  for (const ScanEntry& scanned : entries) {
    VelunSQLite::bindTextInPlace(node, 1, scanned.nameId);
    VelunSQLite::bindText16(node, 2, scanned.valueName);
    // Comes first because the row's subselect reads the node id this step provides.
    if (!stepChange(connection, node)) return false;
    const std::string* owner = &scanned.owner;
    ScanEntry previous;
    // A scanned System gives way to the owner in the master, so accepting this scan later does not
    // erase a known name. If the master has no entry, System is stored. previous must outlive the
    // step below, as owner may point into it.
    if (*owner == ENTRY_SYSTEM && lookup(lock, connection, scanned.nameId, previous)) owner = &previous.owner;
    VelunSQLite::bindInt64(row, 1, scanId);
    VelunSQLite::bindTextInPlace(row, 2, scanned.nameId);
    VelunSQLite::bindInt64(row, 3, scanned.keytype);
    VelunSQLite::bindTextInPlace(row, 4, scanned.checksum);
    VelunSQLite::bindText16(row, 5, scanned.keyname);
    VelunSQLite::bindTextInPlace(row, 6, scanned.digest);
    VelunSQLite::bindInt64(row, 7, scanned.size);
    VelunSQLite::bindTextInPlace(row, 8, *owner);
    if (!stepChange(connection, row)) return false;
  }
  return true;
}

// An unknown name id makes the subselect NULL and so matches no master row. false means either
// that or a failed query, and entry is then unchanged. valueName is not filled, since it is kept
// in node and not in master.
bool RegistryStore::lookup(const ConnectionLock& /*lock*/, const Connection& connection, const std::string& nameId,
                           ScanEntry& entry) {
  sqlite3_stmt* const row = keptWithRetry(connection,
                                          "SELECT keytype, checksum, keyname, digest, valuesize, owner FROM master "
                                          "WHERE nodeId = (SELECT nodeId FROM node WHERE nameId = ?1);");
  if (row == nullptr) return false;
  VelunSQLite::bindText(row, 1, nameId);
  int code = 0;
  const bool found = stepWithRetry(connection, row, code, false) && code == SQLITE_ROW;
  // The columns are copied out before the reset below, which ends the current row.
  if (found) {
    VelunSQLite::columnInt64(row, 0, entry.keytype);
    VelunSQLite::columnText(row, 1, entry.checksum);
    VelunSQLite::columnText16(row, 2, entry.keyname);
    VelunSQLite::columnText(row, 3, entry.digest);
    VelunSQLite::columnInt64(row, 4, entry.size);
    VelunSQLite::columnText(row, 5, entry.owner);
    entry.nameId = nameId;
  }
  // A kept statement holds no read of the database between its uses.
  VelunSQLite::reset(row);
  return found;
}

// Each text is built once and returned by reference; againstScan selects the comparison with an
// earlier scan instead of the master.
const std::string& RegistryStore::pageQuery(bool againstScan) const {
  static const std::string onMaster = comparisonPage(registryComparisonPart, false);
  static const std::string onScan = comparisonPage(registryComparisonPart, true);
  return againstScan ? onScan : onMaster;
}

void RegistryStore::readChangeRow(sqlite3_stmt* row, ChangeEntry& change) const { readRegistryChange(row, change); }

// The master must no longer hold the scan's nodes when this runs, as the unique index master_node
// would make the INSERT fail.
const char* RegistryStore::masterCopy() const {
  return "INSERT INTO master SELECT nodeId, keytype, checksum, keyname, digest, valuesize, owner FROM keys "
         "WHERE scanId = ?1;";
}

}  // namespace FIM
