/*
 * Keeps the simulated host's certificates and key containers as rows of the platform database and
 * turns them into structs and back. Each function prepares its own statement on platformDb(), so
 * nothing is cached between calls. Certificate reads that return properties go through one column
 * list and one row reader, and the writes share one binder for the property columns. A certificate
 * is addressed by row id once found, a key container by its name together with the machine flag. A
 * key pair is stored by an update, so its container has to be created first.
 */
#include "win/sim/cert_db.h"

#include "win/sim/platform_db.h"
#include "win/sim/text.h"

namespace win::sim {

namespace {

// The order is a contract with readRow, which reads by position: id is 0, der is 1, key_spec is 8.
// A column added in the middle shifts the indexes after it.
constexpr const char* kColumns =
    "id, der, friendly_name, enhanced_key_usage, key_container, key_provider, key_provider_type, key_flags, "
    "key_spec";

// Reads the columns of kColumns from the statement's current row.
StoredCertificate readRow(const Statement& row) {
  StoredCertificate stored;
  stored.id = row.integer(0);
  stored.der = row.blob(1);
  if (!row.isNull(2)) stored.properties.friendlyName = utf8To16(row.text(2));
  if (!row.isNull(3)) stored.properties.enhancedKeyUsage = row.blob(3);
  // key_container alone decides whether there is a key provider; the other four columns are then
  // read without a null test of their own.
  if (!row.isNull(4)) {
    stored.properties.keyProvider = KeyProvider{row.text(4), row.text(5), static_cast<DWORD>(row.integer(6)),
                                                static_cast<DWORD>(row.integer(7)), static_cast<DWORD>(row.integer(8))};
  }
  return stored;
}

// Binds the property columns from the given position: friendly name, usage, the five key
// provider columns.
void bindProperties(Statement& statement, int first, const CertificateProperties& properties) {
  // Fills seven consecutive positions, so the caller's SQL must list the columns in this order.
  // With first = 4 the insert uses 4 to 10; with first = 1 the property update uses 1 to 7 and its
  // id follows at 8.
  if (properties.friendlyName) {
    statement.bind(first, utf16To8(*properties.friendlyName));
  } else {
    // An absent property is written as NULL, so an update clears the old value instead of keeping
    // it.
    statement.bindNull(first);
  }
  if (properties.enhancedKeyUsage) {
    statement.bindBlob(first + 1, *properties.enhancedKeyUsage);
  } else {
    statement.bindNull(first + 1);
  }
  if (const auto& key = properties.keyProvider) {
    statement.bind(first + 2, key->container)
        .bind(first + 3, key->providerName)
        .bind(first + 4, static_cast<std::int64_t>(key->providerType))
        .bind(first + 5, static_cast<std::int64_t>(key->flags))
        .bind(first + 6, static_cast<std::int64_t>(key->keySpec));
  } else {
    for (int i = 2; i <= 6; ++i) statement.bindNull(first + i);
  }
}

std::vector<BYTE> bytesOf(const std::array<BYTE, 20>& sha1) { return {sha1.begin(), sha1.end()}; }

}  // namespace

// Steps through a store by passing the last id seen. With ids 3 and 7, afterId 3 yields row 7 and
// afterId 7 yields nullopt. Since no cursor stays open, rows may be deleted between calls.
std::optional<StoredCertificate> nextStoredCertificate(const std::string& store, std::int64_t afterId) {
  Statement select(platformDb(), std::string("SELECT ") + kColumns +
                                     " FROM certificates WHERE store = ? AND id > ? ORDER BY id LIMIT 1");
  select.bind(1, store).bind(2, afterId);
  if (!select.step()) return std::nullopt;
  return readRow(select);
}

std::vector<StoredCertificate> storedCertificates(const std::string& store) {
  Statement select(platformDb(), std::string("SELECT ") + kColumns + " FROM certificates WHERE store = ? ORDER BY id");
  select.bind(1, store);
  std::vector<StoredCertificate> list;
  while (select.step()) list.push_back(readRow(select));
  return list;
}

// If the same certificate is in the store more than once, the lowest id wins.
std::optional<std::int64_t> findStoredCertificate(const std::string& store, const std::array<BYTE, 20>& sha1) {
  Statement select(platformDb(), "SELECT id FROM certificates WHERE store = ? AND sha1 = ? ORDER BY id LIMIT 1");
  select.bind(1, store).bindBlob(2, bytesOf(sha1));
  if (!select.step()) return std::nullopt;
  return select.integer(0);
}

std::int64_t insertStoredCertificate(const std::string& store, const CertificateObject& certificate,
                                     const CertificateProperties& properties) {
  Statement insert(platformDb(),
                   "INSERT INTO certificates (store, der, sha1, friendly_name, enhanced_key_usage, key_container, "
                   "key_provider, key_provider_type, key_flags, key_spec) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id");
  insert.bind(1, store).bindBlob(2, certificate.der).bindBlob(3, bytesOf(certificate.sha1));
  bindProperties(insert, 4, properties);
  insert.step();
  // The id comes from the RETURNING row, so it is read while that row is current, before run().
  const std::int64_t id = insert.integer(0);
  insert.run();
  return id;
}

// The row keeps its id and store. DER and hash are written together so that findStoredCertificate
// keeps matching the stored bytes.
void replaceStoredCertificate(std::int64_t id, const CertificateObject& certificate,
                              const CertificateProperties& properties) {
  Statement update(platformDb(),
                   "UPDATE certificates SET der = ?, sha1 = ?, friendly_name = ?, enhanced_key_usage = ?, "
                   "key_container = ?, key_provider = ?, key_provider_type = ?, key_flags = ?, key_spec = ? "
                   "WHERE id = ?");
  update.bindBlob(1, certificate.der).bindBlob(2, bytesOf(certificate.sha1));
  bindProperties(update, 3, properties);
  update.bind(10, id).run();
}

void updateStoredProperties(std::int64_t id, const CertificateProperties& properties) {
  Statement update(platformDb(),
                   "UPDATE certificates SET friendly_name = ?, enhanced_key_usage = ?, key_container = ?, "
                   "key_provider = ?, key_provider_type = ?, key_flags = ?, key_spec = ? WHERE id = ?");
  bindProperties(update, 1, properties);
  update.bind(8, id).run();
}

// nullopt means there is no such row; a row without properties gives a result whose members are
// unset.
std::optional<CertificateProperties> storedProperties(std::int64_t id) {
  Statement select(platformDb(), std::string("SELECT ") + kColumns + " FROM certificates WHERE id = ?");
  select.bind(1, id);
  if (!select.step()) return std::nullopt;
  return readRow(select).properties;
}

bool deleteStoredCertificate(std::int64_t id) {
  Statement remove(platformDb(), "DELETE FROM certificates WHERE id = ? RETURNING id");
  remove.bind(1, id);
  // RETURNING yields a row just when something was deleted, so step() doubles as the answer.
  const bool removed = remove.step();
  remove.run();
  return removed;
}

std::optional<StoredKeyContainer> findKeyContainer(const std::string& name, bool machine) {
  Statement select(platformDb(),
                   "SELECT name, private_key, key_spec, exportable FROM key_containers WHERE name = ? AND machine = ?");
  select.bind(1, name).bind(2, std::int64_t{machine ? 1 : 0});
  if (!select.step()) return std::nullopt;
  return StoredKeyContainer{select.text(0), machine, select.text(1), static_cast<DWORD>(select.integer(2)),
                            select.integer(3) != 0};
}

// On a conflict with an existing container the insert is ignored and returns no row, so the result
// is false and that container's key stays untouched.
bool createKeyContainer(const std::string& name, bool machine) {
  Statement insert(platformDb(), "INSERT OR IGNORE INTO key_containers (name, machine) VALUES (?, ?) RETURNING name");
  insert.bind(1, name).bind(2, std::int64_t{machine ? 1 : 0});
  const bool created = insert.step();
  insert.run();
  return created;
}

// Updates an existing row; if no container has this name and machine flag, nothing is stored and
// nothing is reported.
void storeKeyPair(const StoredKeyContainer& container) {
  Statement update(platformDb(),
                   "UPDATE key_containers SET private_key = ?, key_spec = ?, exportable = ? WHERE name = ? AND "
                   "machine = ?");
  update.bind(1, container.privateKeyPem)
      .bind(2, static_cast<std::int64_t>(container.keySpec))
      .bind(3, std::int64_t{container.exportable ? 1 : 0})
      .bind(4, container.name)
      .bind(5, std::int64_t{container.machine ? 1 : 0})
      .run();
}

bool deleteKeyContainer(const std::string& name, bool machine) {
  Statement remove(platformDb(), "DELETE FROM key_containers WHERE name = ? AND machine = ? RETURNING name");
  remove.bind(1, name).bind(2, std::int64_t{machine ? 1 : 0});
  const bool removed = remove.step();
  remove.run();
  return removed;
}

}  // namespace win::sim
