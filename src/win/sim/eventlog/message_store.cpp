/*
 * Keeps message modules, their texts and event publishers in tables of the host database, fills
 * these from the seed data, and reads them back as plain structs. The loaders and setters get the
 * database through messageDatabase, which requires the facility whose step creates and then seeds
 * the tables. Readers hold the database lock across their queries, while writers work inside a
 * WriteTransaction on the same facility and commit at the end. Modules are matched by moduleKey
 * and publishers by their case-folded name, so the spelling a caller uses need not match the
 * stored one.
 */
#include "win/sim/eventlog/message_store.h"

#include <algorithm>

#include "win/sim/host/case_fold.h"
#include "win/sim/host/host_db.h"
#include "win/sim/eventlog/message_seed.h"
#include "win/sim/host/text.h"

namespace win::sim::messages {

namespace {

void createMessageTables(HostDb& db) {
  // A publisher names its module by path text, not by a foreign key, so removing a module leaves
  // its publishers in place. The cascades take effect in SQLite only while foreign key enforcement
  // is on for the connection. The key (module, id) is also the conflict target that putMessageText
  // names, so the two must change together.
  db.execute(
      "CREATE TABLE msg_modules("
      "  id INTEGER PRIMARY KEY,"
      "  path TEXT NOT NULL,"
      "  folded TEXT NOT NULL UNIQUE);"
      "CREATE TABLE msg_texts("
      "  module INTEGER NOT NULL REFERENCES msg_modules(id) ON DELETE CASCADE,"
      "  id INTEGER NOT NULL,"
      "  text TEXT NOT NULL,"
      "  PRIMARY KEY(module, id)) WITHOUT ROWID;"
      "CREATE TABLE evt_publishers("
      "  id INTEGER PRIMARY KEY,"
      "  name TEXT NOT NULL,"
      "  folded TEXT NOT NULL UNIQUE,"
      "  guid TEXT NOT NULL,"
      "  resource_file TEXT NOT NULL,"
      "  parameter_file TEXT NOT NULL);"
      "CREATE TABLE evt_publisher_events("
      "  publisher INTEGER NOT NULL REFERENCES evt_publishers(id) ON DELETE CASCADE,"
      "  event INTEGER NOT NULL,"
      "  version INTEGER NOT NULL,"
      "  level INTEGER NOT NULL,"
      "  task INTEGER NOT NULL,"
      "  opcode INTEGER NOT NULL,"
      "  keywords INTEGER NOT NULL,"
      "  message INTEGER NOT NULL,"
      "  channel TEXT NOT NULL,"
      "  fields TEXT NOT NULL,"  // "Name=example" lines
      "  PRIMARY KEY(publisher, event, version)) WITHOUT ROWID;"
      "CREATE TABLE evt_publisher_tasks("
      "  publisher INTEGER NOT NULL REFERENCES evt_publishers(id) ON DELETE CASCADE,"
      "  task INTEGER NOT NULL,"
      "  message INTEGER NOT NULL,"
      "  PRIMARY KEY(publisher, task)) WITHOUT ROWID;");
}

// Returns 0 for a module that is not there when create is false; callers test for that value. A
// new row keeps the path as first spelled, and a later call with other case or slashes finds the
// same row and leaves that spelling alone.
std::int64_t messageModuleId(HostDb& db, std::string_view path, bool create) {
  const std::string key = moduleKey(path);
  {
    Query q = db.query("SELECT id FROM msg_modules WHERE folded = ?1");
    if (q.bind(1, key).step()) return q.integer(0);
  }
  if (!create) return 0;
  db.query("INSERT INTO msg_modules(path, folded) VALUES(?1, ?2)").bind(1, path).bind(2, key).run();
  return db.lastInsertId();
}

void putMessageText(HostDb& db, std::int64_t module, DWORD id, std::string_view text) {
  // An id the module already has gets the new text instead of failing on the primary key, so of
  // several writes to one id the last one stays.
  db.query("INSERT INTO msg_texts(module, id, text) VALUES(?1, ?2, ?3) ON CONFLICT(module, id) DO UPDATE SET text = excluded.text")
      .bind(1, module)
      .bind(2, static_cast<std::int64_t>(id))
      .bind(3, text)
      .run();
}

// The publishers and modules the host comes with.
void seedMessageTables(HostDb& db) {
  for (const SeedModule& m : seedModules()) {
    const std::int64_t module = messageModuleId(db, m.path, true);
    for (const SeedText& t : m.texts) putMessageText(db, module, t.id, t.text);
  }
  for (const SeedPublisher& p : seedPublishers()) {
    // A plain insert: two seed publishers whose names differ only in case would break the UNIQUE
    // constraint on folded. The name is folded without moduleKey, which would put a directory in
    // front of it.
    db.query("INSERT INTO evt_publishers(name, folded, guid, resource_file, parameter_file) VALUES(?1, ?2, ?3, ?4, ?5)")
        .bind(1, p.name)
        .bind(2, utf16To8(foldCase(utf8To16(p.name))))
        .bind(3, p.guid)
        .bind(4, p.resourceFile)
        .bind(5, p.parameterFile)
        .run();
    // Read before messageModuleId runs, since that may insert a module row and change the last
    // insert id.
    const std::int64_t publisher = db.lastInsertId();
    const std::int64_t resource = messageModuleId(db, p.resourceFile, true);
    for (const SeedEvent& e : p.events) {
      // Keywords go through a signed cast because SQLite integers are signed 64-bit:
      // 0x8000000000000000 is stored as a negative number, and loadPublisher casts it back to the
      // same bits. The event's channel is settled here, so a reader needs no fallback to the
      // publisher's.
      db.query(
            "INSERT INTO evt_publisher_events(publisher, event, version, level, task, opcode, keywords, message, "
            "channel, fields) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")
          .bind(1, publisher)
          .bind(2, e.id)
          .bind(3, e.version)
          .bind(4, e.level)
          .bind(5, e.task)
          .bind(6, e.opcode)
          .bind(7, static_cast<std::int64_t>(e.keywords))
          .bind(8, static_cast<std::int64_t>(e.message))
          .bind(9, e.channel.empty() ? p.channel : e.channel)
          .bind(10, e.fields)
          .run();
      // Event texts and task names share the id space of the resource module, so a task whose
      // message id equals an event's would overwrite that event's text.
      putMessageText(db, resource, e.message, e.text);
    }
    for (const SeedTask& t : p.tasks) {
      db.query("INSERT INTO evt_publisher_tasks(publisher, task, message) VALUES(?1, ?2, ?3)")
          .bind(1, publisher)
          .bind(2, t.task)
          .bind(3, static_cast<std::int64_t>(t.message))
          .run();
      putMessageText(db, resource, t.message, t.name);
    }
  }
}

void messageTablesStep1(HostDb& db) {
  createMessageTables(db);
  seedMessageTables(db);
}

const HostDb::Facility& messageTablesFacility() {
  static const HostDb::Facility tables{kFacility, {&messageTablesStep1}};
  return tables;
}

HostDb& messageDatabase() {
  // The static is initialised once, even with several threads calling. If require throws, nothing
  // is kept and the next call tries again.
  static HostDb& db = [&]() -> HostDb& {
    HostDb& d = HostDb::instance();
    d.require(messageTablesFacility());
    return d;
  }();
  return db;
}

// The entries end at a line feed that does not follow a carriage return.
std::vector<Field> parseTemplateFields(std::string_view text) {
  std::vector<Field> fields;
  while (!text.empty()) {
    // With "A=1\\r\\n2\\nB=3", the first line feed follows a carriage return and is passed over,
    // so the first entry is A with the example "1\\r\\n2" and the second is B with "3".
    std::size_t end = text.find('\n');
    while (end != std::string_view::npos && end > 0 && text[end - 1] == '\r') end = text.find('\n', end + 1);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(0, end);
    // Only the first "=" splits, so an example may contain more of them. An entry without one
    // becomes a name with an empty example.
    const std::size_t eq = line.find('=');
    fields.push_back({std::string(line.substr(0, eq)), eq == std::string_view::npos ? std::string() : std::string(line.substr(eq + 1))});
    // The last entry may lack its line feed; end + 1 would then lie past the text, which
    // remove_prefix does not allow.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return fields;
}

}  // namespace

std::string moduleKey(std::string_view windowsPath) {
  std::string path(windowsPath);
  // Slashes are turned first, so that "C:/x.dll" counts as a path and not as a bare name.
  // Environment variables are not expanded: "%SystemRoot%\\x.dll" gets a key of its own, different
  // from that of "C:\\Windows\\x.dll".
  std::replace(path.begin(), path.end(), '/', '\\');
  if (path.find('\\') == std::string::npos) path = "C:\\Windows\\System32\\" + path;
  return utf16To8(foldCase(utf8To16(path)));
}

std::uint64_t generation() { return messageDatabase().generation(kFacility); }

std::shared_ptr<const Module> loadModule(std::string_view windowsPath) {
  HostDb& db = messageDatabase();
  // Held to the end, so that the id, path and texts belong to one state of the tables. The result
  // is a copy that later writes do not change.
  auto held = db.lock();
  const std::int64_t id = messageModuleId(db, windowsPath, false);
  if (id == 0) return nullptr;
  auto module = std::make_shared<Module>();
  {
    // The path comes from the table, so the caller gets the stored spelling and not the one it
    // passed.
    Query q = db.query("SELECT path FROM msg_modules WHERE id = ?1");
    if (q.bind(1, id).step()) module->path = q.text(0);
  }
  Query q = db.query("SELECT id, text FROM msg_texts WHERE module = ?1");
  q.bind(1, id);
  while (q.step()) module->texts.emplace(static_cast<DWORD>(q.integer(0)), std::string(q.text(1)));
  return module;
}

bool hasModule(std::string_view windowsPath) {
  HostDb& db = messageDatabase();
  auto held = db.lock();
  return messageModuleId(db, windowsPath, false) != 0;
}

void setMessage(std::string_view windowsPath, DWORD id, std::string_view text) {
  HostDb& db = messageDatabase();
  HostDb::WriteTransaction txn(db, kFacility);
  putMessageText(db, messageModuleId(db, windowsPath, true), id, text);
  txn.commit();
}

void replaceModule(std::string_view windowsPath, const std::vector<std::pair<DWORD, std::string>>& texts) {
  HostDb& db = messageDatabase();
  HostDb::WriteTransaction txn(db, kFacility);
  const std::int64_t module = messageModuleId(db, windowsPath, true);
  // Clearing first drops the ids that the new list lacks. The module row stays, so an empty list
  // leaves a module that hasModule still finds but that has no messages.
  db.query("DELETE FROM msg_texts WHERE module = ?1").bind(1, module).run();
  for (const auto& [id, text] : texts) putMessageText(db, module, id, text);
  txn.commit();
}

void removeModule(std::string_view windowsPath) {
  HostDb& db = messageDatabase();
  HostDb::WriteTransaction txn(db, kFacility);
  // Only the module row is named here; its texts go by the cascade. A path without a module
  // deletes nothing and is no error.
  db.query("DELETE FROM msg_modules WHERE folded = ?1").bind(1, moduleKey(windowsPath)).run();
  txn.commit();
}

std::vector<std::string> modulePaths() {
  std::vector<std::string> paths;
  HostDb& db = messageDatabase();
  auto held = db.lock();
  Query q = db.query("SELECT path FROM msg_modules ORDER BY folded");
  while (q.step()) paths.emplace_back(q.text(0));
  return paths;
}

std::optional<Publisher> loadPublisher(std::string_view name) {
  HostDb& db = messageDatabase();
  auto held = db.lock();
  Publisher p;
  std::int64_t id = 0;
  {
    Query q = db.query("SELECT id, name, guid, resource_file, parameter_file FROM evt_publishers WHERE folded = ?1");
    if (!q.bind(1, utf16To8(foldCase(utf8To16(name)))).step()) return std::nullopt;
    id = q.integer(0);
    p.name = q.text(1);
    p.guid = q.text(2);
    p.resourceFile = q.text(3);
    p.parameterFile = q.text(4);
  }
  {
    Query q = db.query(
        "SELECT event, version, level, task, opcode, keywords, message, channel, fields FROM evt_publisher_events "
        "WHERE publisher = ?1 ORDER BY event, version");
    q.bind(1, id);
    while (q.step()) {
      EventDefinition e;
      e.id = static_cast<std::uint16_t>(q.integer(0));
      e.version = static_cast<std::uint8_t>(q.integer(1));
      e.level = static_cast<std::uint8_t>(q.integer(2));
      e.task = static_cast<std::uint16_t>(q.integer(3));
      e.opcode = static_cast<std::uint8_t>(q.integer(4));
      e.keywords = static_cast<std::uint64_t>(q.integer(5));
      e.message = static_cast<DWORD>(q.integer(6));
      e.channel = q.text(7);
      e.fields = parseTemplateFields(q.text(8));
      p.events.push_back(std::move(e));
    }
  }
  Query q = db.query("SELECT task, message FROM evt_publisher_tasks WHERE publisher = ?1");
  q.bind(1, id);
  while (q.step()) p.tasks.emplace(static_cast<std::uint16_t>(q.integer(0)), static_cast<DWORD>(q.integer(1)));
  return p;
}

std::vector<std::string> publisherNames() {
  std::vector<std::string> names;
  HostDb& db = messageDatabase();
  auto held = db.lock();
  Query q = db.query("SELECT name FROM evt_publishers ORDER BY folded");
  while (q.step()) names.emplace_back(q.text(0));
  return names;
}

// The result points into publisher.events, so the Publisher must outlive it and its events must
// stay unchanged; don't call this on a temporary from loadPublisher.
const EventDefinition* findEvent(const Publisher& publisher, std::uint16_t id, std::optional<std::uint8_t> version) {
  const EventDefinition* best = nullptr;
  for (const EventDefinition& e : publisher.events) {
    if (e.id != id) continue;
    if (version && e.version == *version) return &e;
    // Also the fallback when the wanted version is absent: with versions 0, 1 and 2 stored, asking
    // for 1 returns 1, but asking for 5 returns 2. Null comes back only when no event has the id.
    if (best == nullptr || e.version > best->version) best = &e;
  }
  return best;
}

}  // namespace win::sim::messages
