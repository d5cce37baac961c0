/*
 * Keeps certificates and key containers as rows of two tables in the host database. Calls reach
 * the database through certificatesDb, which requires the tables' facility before returning it.
 * Reads hold the database lock while they step a query and copy its row; changes run in a
 * WriteTransaction and commit at the end. Certificate rows are addressed by id, which also gives
 * the order of enumeration, and key containers by name and machine flag. The property columns are
 * read by readRow and written by bindProperties, so the two must agree on their order and on what
 * NULL means.
 */
#include "win/sim/crypt/cert_db.h"

#include "win/sim/host/host_db.h"
#include "win/sim/host/text.h"

namespace win::sim {

namespace {

constexpr const char* kCertDbFacility = kCertificatesFacility;

// NOCASE makes store and container names compare without regard to ASCII case, so "MY" and "My"
// name the same store. The lookups below rely on this and do not fold names themselves.
void certDbVersion1(HostDb& db) {
  db.execute(
      "CREATE TABLE key_containers("
      "  name TEXT NOT NULL COLLATE NOCASE,"
      "  machine INTEGER NOT NULL,"
      "  private_key TEXT NOT NULL DEFAULT '',"
      "  key_spec INTEGER NOT NULL DEFAULT 0,"
      "  exportable INTEGER NOT NULL DEFAULT 0,"
      "  PRIMARY KEY (name, machine))");
  // AUTOINCREMENT keeps SQLite from reusing the id of a deleted row. A new certificate therefore
  // sorts after the earlier ones, and an id held by a caller does not come to mean another
  // certificate.
  db.execute(
      "CREATE TABLE certificates("
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
      "  store TEXT NOT NULL COLLATE NOCASE,"
      "  der BLOB NOT NULL,"
      "  sha1 BLOB NOT NULL,"
      "  friendly_name TEXT,"
      "  enhanced_key_usage BLOB,"
      "  key_container TEXT,"
      "  key_provider TEXT,"
      "  key_provider_type INTEGER,"
      "  key_flags INTEGER,"
      "  key_spec INTEGER)");
  // Matches the enumeration queries, which fix the store and walk the ids upwards, so SQLite needs
  // no separate sort.
  db.execute("CREATE INDEX certificates_by_store ON certificates(store, id)");
}

}  // namespace

HostDb& certificatesDb() {
  static const HostDb::Facility facility{kCertDbFacility, {&certDbVersion1}};
  HostDb& db = HostDb::instance();
  db.require(facility);
  return db;
}

namespace {

// readRow addresses these columns by position, from id at 0 to key_spec at 8. A change of order or
// a new column must be made in both places.
constexpr const char* kColumns =
    "id, der, friendly_name, enhanced_key_usage, key_container, key_provider, key_provider_type, key_flags, "
    "key_spec";

// Copies the bytes, because SQLite keeps column memory valid only until the statement steps on or
// is finished.
std::vector<BYTE> bytesOf(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Reads the columns of kColumns from the query's current row.
StoredCertificate readRow(const Query& row) {
  StoredCertificate stored;
  stored.id = row.integer(0);
  stored.der = bytesOf(row.blob(1));
  // NULL means that the property is not set, which differs from a property set to an empty value.
  if (!row.isNull(2)) stored.properties.friendlyName = utf8To16(row.text(2));
  if (!row.isNull(3)) stored.properties.enhancedKeyUsage = bytesOf(row.blob(3));
  // The container column alone decides whether there is a key provider; the other four columns are
  // read only when it is not NULL.
  if (!row.isNull(4)) {
    stored.properties.keyProvider =
        KeyProvider{std::string(row.text(4)), std::string(row.text(5)), static_cast<DWORD>(row.integer(6)),
                    static_cast<DWORD>(row.integer(7)), static_cast<DWORD>(row.integer(8))};
  }
  return stored;
}

// Binds the property columns from the given position: friendly name, usage, the five key
// provider columns.
void bindProperties(Query& query, int first, const CertificateProperties& properties) {
  if (properties.friendlyName) {
    query.bind(first, utf16To8(*properties.friendlyName));
  } else {
    query.bindNull(first);
  }
  if (properties.enhancedKeyUsage) {
    query.bindBlob(first + 1, *properties.enhancedKeyUsage);
  } else {
    query.bindNull(first + 1);
  }
  if (const auto& key = properties.keyProvider) {
    query.bind(first + 2, key->container)
        .bind(first + 3, key->providerName)
        .bind(first + 4, static_cast<std::int64_t>(key->providerType))
        .bind(first + 5, static_cast<std::int64_t>(key->flags))
        .bind(first + 6, static_cast<std::int64_t>(key->keySpec));
  } else {
    // Offsets 2 to 6 are the five key columns: container, provider, type, flags and spec.
    for (int i = 2; i <= 6; ++i) query.bindNull(first + i);
  }
}

std::int64_t machineFlag(bool machine) { return machine ? 1 : 0; }

}  // namespace

// Walks a store one row at a time without an open cursor. With ids 3, 5 and 9, afterId 5 gives row
// 9 and afterId 9 gives nothing. The row afterId need not exist any more, since ids are only
// compared, so enumeration goes on after a deletion.
std::optional<StoredCertificate> nextStoredCertificate(const std::string& store, std::int64_t afterId) {
  HostDb& db = certificatesDb();
  // Declared before the query, so it is released after the query is destroyed and the row has been
  // copied.
  auto lock = db.lock();
  Query select = db.query(std::string("SELECT ") + kColumns +
                          " FROM certificates WHERE store = ?1 AND id > ?2 ORDER BY id LIMIT 1");
  if (!select.bind(1, store).bind(2, afterId).step()) return std::nullopt;
  return readRow(select);
}

std::vector<StoredCertificate> storedCertificates(const std::string& store) {
  HostDb& db = certificatesDb();
  auto lock = db.lock();
  Query select = db.query(std::string("SELECT ") + kColumns + " FROM certificates WHERE store = ?1 ORDER BY id");
  select.bind(1, store);
  std::vector<StoredCertificate> list;
  while (select.step()) list.push_back(readRow(select));
  return list;
}

// The table does not forbid the same hash twice in a store; with duplicates the lowest id wins.
std::optional<std::int64_t> findStoredCertificate(const std::string& store, const std::array<BYTE, 20>& sha1) {
  HostDb& db = certificatesDb();
  auto lock = db.lock();
  Query select = db.query("SELECT id FROM certificates WHERE store = ?1 AND sha1 = ?2 ORDER BY id LIMIT 1");
  if (!select.bind(1, store).bindBlob(2, sha1).step()) return std::nullopt;
  return select.integer(0);
}

// Only the DER and the hash are taken from the certificate. The properties come from the separate
// argument, and the object's own rowId is left for the caller to set.
std::int64_t insertStoredCertificate(const std::string& store, const CertificateObject& certificate,
                                     const CertificateProperties& properties) {
  HostDb& db = certificatesDb();
  HostDb::WriteTransaction transaction(db, kCertDbFacility);
  Query insert = db.query(
      "INSERT INTO certificates(store, der, sha1, friendly_name, enhanced_key_usage, key_container, key_provider, "
      "key_provider_type, key_flags, key_spec) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  insert.bind(1, store).bindBlob(2, certificate.der).bindBlob(3, certificate.sha1);
  // Fills ?4 to ?10, directly after the three values bound above.
  bindProperties(insert, 4, properties);
  insert.run();
  // Must be read before a later insert on this connection replaces it.
  const std::int64_t id = db.lastInsertId();
  transaction.commit();
  return id;
}

// Keeps the row's id and store, so the certificate holds its place in the enumeration while its
// content and properties are exchanged.
void replaceStoredCertificate(std::int64_t id, const CertificateObject& certificate,
                              const CertificateProperties& properties) {
  HostDb& db = certificatesDb();
  HostDb::WriteTransaction transaction(db, kCertDbFacility);
  Query update = db.query(
      "UPDATE certificates SET der = ?1, sha1 = ?2, friendly_name = ?3, enhanced_key_usage = ?4, key_container = ?5, "
      "key_provider = ?6, key_provider_type = ?7, key_flags = ?8, key_spec = ?9 WHERE id = ?10");
  update.bindBlob(1, certificate.der).bindBlob(2, certificate.sha1);
  // Fills ?3 to ?9, which leaves ?10 for the id.
  bindProperties(update, 3, properties);
  update.bind(10, id).run();
  transaction.commit();
}

// Writes all seven property columns, so callers must pass the complete set and not just the
// changed property. An id without a row changes nothing and reports nothing.
void updateStoredProperties(std::int64_t id, const CertificateProperties& properties) {
  HostDb& db = certificatesDb();
  HostDb::WriteTransaction transaction(db, kCertDbFacility);
  Query update = db.query(
      "UPDATE certificates SET friendly_name = ?1, enhanced_key_usage = ?2, key_container = ?3, key_provider = ?4, "
      "key_provider_type = ?5, key_flags = ?6, key_spec = ?7 WHERE id = ?8");
  bindProperties(update, 1, properties);
  update.bind(8, id).run();
  transaction.commit();
}

// No value means that the row is gone; a row without properties gives a value whose members are
// all unset.
std::optional<CertificateProperties> storedProperties(std::int64_t id) {
  HostDb& db = certificatesDb();
  auto lock = db.lock();
  Query select = db.query(std::string("SELECT ") + kColumns + " FROM certificates WHERE id = ?1");
  if (!select.bind(1, id).step()) return std::nullopt;
  return readRow(select).properties;
}

bool deleteStoredCertificate(std::int64_t id) {
  HostDb& db = certificatesDb();
  HostDb::WriteTransaction transaction(db, kCertDbFacility);
  // The number of deleted rows tells whether the id still existed.
  const bool removed = db.query("DELETE FROM certificates WHERE id = ?1").bind(1, id).run() > 0;
  transaction.commit();
  return removed;
}

// Returns the name as it was stored, which can differ in case from the name asked for.
std::optional<StoredKeyContainer> findKeyContainer(const std::string& name, bool machine) {
  HostDb& db = certificatesDb();
  auto lock = db.lock();
  Query select =
      db.query("SELECT name, private_key, key_spec, exportable FROM key_containers WHERE name = ?1 AND machine = ?2");
  if (!select.bind(1, name).bind(2, machineFlag(machine)).step()) return std::nullopt;
  return StoredKeyContainer{std::string(select.text(0)), machine, std::string(select.text(1)),
                            static_cast<DWORD>(select.integer(2)), select.integer(3) != 0};
}

// The primary key is name and machine flag together, so a user and a machine container may share a
// name. On a conflict OR IGNORE inserts no row, and the count of 0 becomes false without an error.
// A new row takes the defaults: empty key text, spec 0 and not exportable.
bool createKeyContainer(const std::string& name, bool machine) {
  HostDb& db = certificatesDb();
  HostDb::WriteTransaction transaction(db, kCertDbFacility);
  const bool created = db.query("INSERT OR IGNORE INTO key_containers(name, machine) VALUES(?1, ?2)")
                           .bind(1, name)
                           .bind(2, machineFlag(machine))
                           .run() > 0;
  transaction.commit();
  return created;
}

// Only updates, so createKeyContainer must have made the row before; without it nothing is stored
// and no error is reported. A key pair already in the container is overwritten.
void storeKeyPair(const StoredKeyContainer& container) {
  HostDb& db = certificatesDb();
  HostDb::WriteTransaction transaction(db, kCertDbFacility);
  db.query(
        "UPDATE key_containers SET private_key = ?1, key_spec = ?2, exportable = ?3 WHERE name = ?4 AND machine = ?5")
      .bind(1, container.privateKeyPem)
      .bind(2, static_cast<std::int64_t>(container.keySpec))
      .bind(3, std::int64_t{container.exportable ? 1 : 0})
      .bind(4, container.name)
      .bind(5, machineFlag(container.machine))
      .run();
  transaction.commit();
}

bool deleteKeyContainer(const std::string& name, bool machine) {
  HostDb& db = certificatesDb();
  HostDb::WriteTransaction transaction(db, kCertDbFacility);
  const bool removed = db.query("DELETE FROM key_containers WHERE name = ?1 AND machine = ?2")
                           .bind(1, name)
                           .bind(2, machineFlag(machine))
                           .run() > 0;
  transaction.commit();
  return removed;
}

}  // namespace win::sim
