/*
 * Reads and writes registry rows through a cache of Key objects that fill up piece by piece: the
 * row on first use, then values, subkeys and children when asked for. Writes run in a
 * WriteTransaction, and the generation its commit returns decides whether the cache is patched or
 * dropped. Pointers and references handed out point into that cache, so they last only until it is
 * next cleared. Callers hold the store's lock and call refresh() before an operation.
 */
#include "win/sim/registry/registry_store.h"

#include <algorithm>
#include <chrono>

#include <sqlite3.h>

#include "win/error.h"
#include "win/registry.h"
#include "win/sim/host/case_fold.h"
#include "win/sim/host/host_db.h"
#include "win/sim/host/text.h"

namespace win::sim::registry {

const HostDb::Facility& facility();  // registry_defaults.cpp

namespace {

// The form kept in the folded columns. Lookups compare it exactly, so each writer of a row must
// fold names the same way.
std::string folded8(std::u16string_view name) { return utf16To8(foldCase(name)); }

}  // namespace

const char* const kFacility = "registry";

// A new value gets the key's highest seq plus one: after 1, 2 and 5 comes 6, and the first value
// of a key gets 1. On conflict seq and name are not in the update list, so they stay as they were.
const char* const kUpsertValue =
    "INSERT INTO reg_values(key, name, folded, seq, type, data, last_write) "
    "VALUES(?1, ?2, ?3, (SELECT IFNULL(MAX(seq), 0) + 1 FROM reg_values WHERE key = ?1), ?4, ?5, ?6) "
    "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data, last_write = "
    "excluded.last_write";

DWORD splitPath(std::u16string_view path, std::vector<std::u16string>& names) {
  names.clear();
  // No names means the base key itself: find() then returns its base unchanged.
  if (path.empty()) return ERROR_SUCCESS;
  if (path.front() == u'\\') return ERROR_BAD_PATHNAME;
  std::size_t start = 0;
  while (start < path.size()) {
    // Without a further "\" find gives npos, which min cuts to the path's end. "A\B\" yields A and
    // B, since start then equals the size; "A\\B" fails in the second round, where end equals
    // start.
    const std::size_t end = std::min(path.find(u'\\', start), path.size());
    if (end == start) return ERROR_BAD_PATHNAME;
    if (end - start > REG_MAX_KEY_NAME_LENGTH) return ERROR_INVALID_PARAMETER;
    names.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

std::int64_t fileTimeNow() {
  using namespace std::chrono;
  constexpr std::int64_t kUnixEpochTicks = 116444736000000000;  // 1970-01-01 in 100 ns since 1601
  // Nanoseconds divided by 100 give FILETIME ticks: one second after the Unix epoch adds 10000000
  // and yields 116444736010000000.
  const auto ticks = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
  return kUnixEpochTicks + ticks;
}

Store& Store::instance() {
  // Never destroyed, like the database under it.
  static Store* const store = [] {
    HostDb& db = HostDb::instance();
    // This comes before the Store is built because its constructor already reads the facility's
    // generation.
    db.require(facility());
    return new Store(db);
  }();
  return *store;
}

Store::Store(HostDb& db) : db_(db), seen_(db.generation(kFacility)) {}

void Store::clear() {
  keys_.clear();
  tops_.clear();
}

void Store::refresh() {
  const std::uint64_t now = db_.generation(kFacility);
  if (now != seen_) {
    clear();
    seen_ = now;
  }
}

// Taking over the generation of our own commit keeps the next refresh() from clearing the cache
// again for a change already dealt with.
void Store::clearAfter(std::uint64_t generation) {
  clear();
  seen_ = generation;
}

bool Store::keepCacheAfter(std::uint64_t generation) {
  // With seen_ at 7, a commit that returns 8 is the only change since. A 9 means someone else
  // committed in between, so the cached rows may be stale and are dropped.
  const bool onlyOurs = generation == seen_ + 1;
  if (!onlyOurs) clear();
  seen_ = generation;
  return onlyOurs;
}

KeyId Store::top(std::u16string_view name) {
  const std::u16string folded = foldCase(name);
  if (auto it = tops_.find(folded); it != tops_.end()) return it->second;
  auto held = db_.lock();
  Query q = db_.query("SELECT id FROM reg_keys WHERE parent IS NULL AND folded = ?1");
  q.bind(1, utf16To8(folded));
  const KeyId id = q.step() ? q.integer(0) : 0;
  // Only a hit is remembered; a missing top key is looked up again on the next call.
  if (id != 0) tops_.emplace(folded, id);
  return id;
}

Key* Store::key(KeyId id) {
  if (auto it = keys_.find(id); it != keys_.end()) return &it->second;
  return load(id);
}

// Builds the cached entry from the row and, through key(), from its parent, so loading a deep key
// also loads the keys above it. Path and isProtected are derived from the parent's entry, which is
// why a change of protection must drop the entries below as well.
Key* Store::load(KeyId id) {
  Key k;
  {
    auto held = db_.lock();
    Query q = db_.query("SELECT parent, name, protected, last_write FROM reg_keys WHERE id = ?1");
    q.bind(1, id);
    if (!q.step()) return nullptr;
    k.id = id;
    k.parent = q.isNull(0) ? 0 : q.integer(0);
    k.name = utf8To16(q.text(1));
    k.ownProtected = q.integer(2) != 0;
    k.ownLastWrite = q.integer(3);
  }
  k.isProtected = k.ownProtected;
  k.path = utf16To8(k.name);
  if (k.parent != 0) {
    const Key* parent = key(k.parent);
    // A parent that has gone means this key is gone too, so nothing is cached for it.
    if (parent == nullptr) return nullptr;
    k.isProtected = k.isProtected || parent->isProtected;
    k.path = parent->path + '\\' + k.path;
  }
  return &keys_.insert_or_assign(id, std::move(k)).first->second;
}

// Walks down one name at a time, answering from each key's children map where it can. A miss is
// stored as id 0, so asking again for a missing key costs no query. This holds because create()
// clears the cache after adding keys and refresh() does so after foreign changes.
KeyId Store::find(KeyId base, std::span<const std::u16string> names) {
  KeyId current = base;
  for (const std::u16string& name : names) {
    Key* k = key(current);
    if (k == nullptr) return 0;
    std::u16string folded = foldCase(name);
    auto it = k->children.find(folded);
    if (it == k->children.end()) {
      auto held = db_.lock();
      Query q = db_.query("SELECT id FROM reg_keys WHERE parent = ?1 AND folded = ?2");
      q.bind(1, current).bind(2, utf16To8(folded));
      it = k->children.emplace(std::move(folded), q.step() ? q.integer(0) : 0).first;
    }
    current = it->second;
    if (current == 0) return 0;
  }
  return current;
}

const std::vector<Value>& Store::values(Key& k) {
  // An unset optional means not loaded yet; a key without values holds an empty list and is not
  // queried again.
  if (!k.values) {
    std::vector<Value> values;
    auto held = db_.lock();
    Query q = db_.query("SELECT name, type, data, last_write FROM reg_values WHERE key = ?1 ORDER BY seq");
    q.bind(1, k.id);
    while (q.step()) {
      Value v;
      v.name = utf8To16(q.text(0));
      v.folded = foldCase(v.name);
      v.type = static_cast<DWORD>(q.integer(1));
      const auto data = q.blob(2);
      v.data.assign(data.begin(), data.end());
      v.lastWrite = q.integer(3);
      values.push_back(std::move(v));
    }
    k.values = std::move(values);
  }
  return *k.values;
}

const Value* Store::findValue(Key& k, std::u16string_view name) {
  const std::vector<Value>& all = values(k);
  for (const Value& v : all) {
    if (v.name.size() == name.size() && equalsIgnoreCase(v.name, name)) return &v;
  }
  return nullptr;
}

const std::vector<std::u16string>& Store::subkeys(Key& k) {
  if (!k.subkeys) {
    // Sorting pairs by folded name first gives an order blind to case: "alpha" comes before
    // "Beta", although "B" sorts before "a" as a character. The stored spelling is what is
    // returned.
    std::vector<std::pair<std::u16string, std::u16string>> named;
    {
      auto held = db_.lock();
      Query q = db_.query("SELECT name FROM reg_keys WHERE parent = ?1");
      q.bind(1, k.id);
      while (q.step()) {
        std::u16string name = utf8To16(q.text(0));
        std::u16string folded = foldCase(name);
        named.emplace_back(std::move(folded), std::move(name));
      }
    }
    std::sort(named.begin(), named.end());
    std::vector<std::u16string> names;
    names.reserve(named.size());
    for (auto& [folded, name] : named) names.push_back(std::move(name));
    k.subkeys = std::move(names);
  }
  return *k.subkeys;
}

// Writing a value dates only the value's row, so the key's time is the latest of them all: own 100
// with values at 90 and 130 gives 130.
std::int64_t Store::lastWrite(Key& k) {
  std::int64_t last = k.ownLastWrite;
  for (const Value& v : values(k)) last = std::max(last, v.lastWrite);
  return last;
}

// Updates the row but not the cached Key, so callers run it inside their transaction and clear the
// cache after the commit.
void Store::touch(KeyId id, std::int64_t now) {
  db_.query("UPDATE reg_keys SET last_write = ?2 WHERE id = ?1").bind(1, id).bind(2, now).run();
}

DWORD Store::create(KeyId base, std::span<const std::u16string> names, bool enforce, Created& out) {
  out = {};
  const Key* start = key(base);
  if (start == nullptr) return ERROR_KEY_DELETED;
  // Protection gathers on the way down: the base's inherited state, then the own mark of each
  // existing key passed. Existing keys may be walked through even when protected; only an insert
  // is refused.
  bool isProtected = start->isProtected;
  const std::int64_t now = fileTimeNow();
  HostDb::WriteTransaction txn(db_, kFacility);
  KeyId current = base;
  {
    // The cached base may be older than a deletion by another process, so its row is checked again
    // inside the transaction.
    Query q = db_.query("SELECT protected FROM reg_keys WHERE id = ?1");
    if (!q.bind(1, base).step()) return ERROR_KEY_DELETED;
  }
  for (const std::u16string& name : names) {
    const std::string folded = folded8(name);
    Query q = db_.query("SELECT id, protected FROM reg_keys WHERE parent = ?1 AND folded = ?2");
    q.bind(1, current).bind(2, folded);
    if (q.step()) {
      current = q.integer(0);
      isProtected = isProtected || q.integer(1) != 0;
      continue;
    }
    // Once one key has been inserted the rest are new and add no mark, so a refusal can only come
    // before the first insert.
    if (enforce && isProtected) return ERROR_ACCESS_DENIED;
    db_.query("INSERT INTO reg_keys(parent, name, folded, protected, last_write) VALUES(?1, ?2, ?3, 0, ?4)")
        .bind(1, current)
        .bind(2, utf16To8(name))
        .bind(3, folded)
        .bind(4, now)
        .run();
    // Dates the parent, so it must run before current moves on to the new key. An UPDATE leaves
    // SQLite's last insert id unchanged.
    touch(current, now);
    current = db_.lastInsertId();
    out.created = true;
  }
  out.id = current;
  if (out.created) clearAfter(txn.commit());  // new keys change their parents' child lists
  return ERROR_SUCCESS;
}

DWORD Store::setValue(KeyId id, std::u16string_view name, DWORD type, std::span<const BYTE> data) {
  const std::int64_t now = fileTimeNow();
  std::uint64_t generation = 0;
  try {
    // One row written per value: the row dates the key, and its reference to the key fails when
    // another process deleted the key meanwhile.
    HostDb::WriteTransaction txn(db_, kFacility);
    db_.query(kUpsertValue)
        .bind(1, id)
        .bind(2, utf16To8(name))
        .bind(3, folded8(name))
        .bind(4, static_cast<std::int64_t>(type))
        .bindBlob(5, data)
        .bind(6, now)
        .run();
    generation = txn.commit();
  } catch (const HostDbError& e) {
    if (e.code() == SQLITE_CONSTRAINT_FOREIGNKEY) return ERROR_KEY_DELETED;
    throw;
  }
  // The cache was just emptied, so there is nothing to patch and the next read loads the new
  // value.
  if (!keepCacheAfter(generation)) return ERROR_SUCCESS;
  auto it = keys_.find(id);
  if (it == keys_.end() || !it->second.values) return ERROR_SUCCESS;
  std::vector<Value>& values = *it->second.values;
  std::u16string folded = foldCase(name);
  auto v = std::find_if(values.begin(), values.end(), [&](const Value& x) { return x.folded == folded; });
  // A new value goes to the end, matching the highest seq it got in the table. A known one keeps
  // its place and spelling and takes only type, data and time.
  if (v == values.end()) {
    values.push_back(Value{std::u16string(name), std::move(folded), type, {}, now});
    v = std::prev(values.end());
  }
  v->type = type;
  v->data.assign(data.begin(), data.end());
  v->lastWrite = now;
  return ERROR_SUCCESS;
}

DWORD Store::deleteValue(KeyId id, std::u16string_view name) {
  const std::int64_t now = fileTimeNow();
  std::uint64_t generation = 0;
  {
    HostDb::WriteTransaction txn(db_, kFacility);
    // Doing the update first tells a deleted key from a missing value. If the value is missing,
    // the function returns before the commit.
    if (db_.query("UPDATE reg_keys SET last_write = ?2 WHERE id = ?1").bind(1, id).bind(2, now).run() == 0) {
      return ERROR_KEY_DELETED;
    }
    if (db_.query("DELETE FROM reg_values WHERE key = ?1 AND folded = ?2").bind(1, id).bind(2, folded8(name)).run() ==
        0) {
      return ERROR_FILE_NOT_FOUND;
    }
    generation = txn.commit();
  }
  if (!keepCacheAfter(generation)) return ERROR_SUCCESS;
  if (auto it = keys_.find(id); it != keys_.end()) {
    Key& k = it->second;
    // The deleted value's date is gone with its row, so the key itself has to carry the time of
    // the change, here as in the table.
    k.ownLastWrite = now;
    if (k.values) {
      const std::u16string folded = foldCase(name);
      std::erase_if(*k.values, [&](const Value& v) { return v.folded == folded; });
    }
  }
  return ERROR_SUCCESS;
}

DWORD Store::deleteKey(KeyId id, bool enforce) {
  const Key* k = key(id);
  if (k == nullptr) return ERROR_KEY_DELETED;
  if (k->parent == 0 || (enforce && k->isProtected)) return ERROR_ACCESS_DENIED;
  // Copied out because clearing the cache destroys the entry k points to.
  const KeyId parent = k->parent;
  HostDb::WriteTransaction txn(db_, kFacility);
  // Asked of the table inside the transaction, so a subkey added by another process since the
  // cache was filled also counts.
  if (db_.query("SELECT 1 FROM reg_keys WHERE parent = ?1 LIMIT 1").bind(1, id).step()) return ERROR_ACCESS_DENIED;
  if (db_.query("DELETE FROM reg_keys WHERE id = ?1").bind(1, id).run() == 0) return ERROR_KEY_DELETED;
  touch(parent, fileTimeNow());
  clearAfter(txn.commit());
  return ERROR_SUCCESS;
}

DWORD Store::deleteTree(KeyId id, bool includeSelf, bool enforce) {
  const Key* k = key(id);
  if (k == nullptr) return ERROR_KEY_DELETED;
  if (includeSelf && k->parent == 0) return ERROR_ACCESS_DENIED;
  if (enforce && k->isProtected) return ERROR_ACCESS_DENIED;
  const KeyId parent = k->parent;
  HostDb::WriteTransaction txn(db_, kFacility);
  if (enforce) {
    // k->isProtected covers the key and those above it; this query covers marks further down. One
    // marked key anywhere below refuses the whole call before a row is deleted.
    Query q = db_.query(
        "WITH RECURSIVE below(id) AS (SELECT id FROM reg_keys WHERE parent = ?1 "
        "UNION ALL SELECT k.id FROM reg_keys k JOIN below b ON k.parent = b.id) "
        "SELECT 1 FROM reg_keys WHERE protected <> 0 AND id IN below LIMIT 1");
    if (q.bind(1, id).step()) return ERROR_ACCESS_DENIED;
  }
  const std::int64_t now = fileTimeNow();
  if (includeSelf) {
    // The subkeys and values go with it (ON DELETE CASCADE).
    if (db_.query("DELETE FROM reg_keys WHERE id = ?1").bind(1, id).run() == 0) return ERROR_KEY_DELETED;
    touch(parent, now);
  } else {
    if (db_.query("UPDATE reg_keys SET last_write = ?2 WHERE id = ?1").bind(1, id).bind(2, now).run() == 0) {
      return ERROR_KEY_DELETED;
    }
    db_.query("DELETE FROM reg_keys WHERE parent = ?1").bind(1, id).run();
    // The key's row stays in this branch, so no cascade reaches its own values and they need a
    // delete of their own.
    db_.query("DELETE FROM reg_values WHERE key = ?1").bind(1, id).run();
  }
  clearAfter(txn.commit());
  return ERROR_SUCCESS;
}

DWORD Store::setProtected(KeyId id, bool on) {
  HostDb::WriteTransaction txn(db_, kFacility);
  if (db_.query("UPDATE reg_keys SET protected = ?2 WHERE id = ?1").bind(1, id).bind(2, on ? 1 : 0).run() == 0) {
    return ERROR_KEY_DELETED;
  }
  // Cached keys below hold an inherited isProtected, so the whole cache goes, not just this entry.
  clearAfter(txn.commit());
  return ERROR_SUCCESS;
}

}  // namespace win::sim::registry
