// The registry's tables and the keys a fresh Windows Server 2022 installation has that the agent
// looks at.
#include <cstring>
#include <string>
#include <string_view>

#include "win/registry.h"
#include "win/sim/case_fold.h"
#include "win/sim/host_db.h"
#include "win/sim/registry_store.h"
#include "win/sim/text.h"

namespace win::sim::registry {

namespace {

// Must give the same form as the store's folded8, or the store would not find the seeded names.
std::string fold8(std::string_view name) { return utf16To8(foldCase(utf8To16(name))); }

// The id of the key at a full path ("HKEY_LOCAL_MACHINE\SOFTWARE"), created when missing.
KeyId ensureKey(HostDb& db, std::string_view path, std::int64_t now) {
  KeyId current = 0;
  std::size_t start = 0;
  // Each round handles one name, creating it under the id found so far. "A\B" takes A, then B, and
  // stops at start = 4. A path must have no trailing "\", which would add a round with an empty
  // name.
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    // A top key has a NULL parent, which "=" can never match, hence the separate IS NULL form. It
    // leaves ?1 unused, so ?1 is bound only below a top key.
    Query find = db.query(current == 0 ? "SELECT id FROM reg_keys WHERE parent IS NULL AND folded = ?2"
                                       : "SELECT id FROM reg_keys WHERE parent = ?1 AND folded = ?2");
    if (current != 0) find.bind(1, current);
    find.bind(2, fold8(name));
    if (find.step()) {
      current = find.integer(0);
    } else {
      Query insert =
          db.query("INSERT INTO reg_keys(parent, name, folded, protected, last_write) VALUES(?1, ?2, ?3, 0, ?4)");
      if (current == 0) {
        insert.bindNull(1);
      } else {
        insert.bind(1, current);
      }
      insert.bind(2, name).bind(3, fold8(name)).bind(4, now).run();
      current = db.lastInsertId();
    }
    start = end + 1;
  }
  return current;
}

// Being an upsert, a second write of the same name replaces type and data instead of failing. The
// value gets the time of its own write, not the one passed to ensureKey.
void setValue(HostDb& db, KeyId key, std::string_view name, DWORD type, std::span<const BYTE> data) {
  db.query(kUpsertValue)
      .bind(1, key)
      .bind(2, name)
      .bind(3, fold8(name))
      .bind(4, static_cast<std::int64_t>(type))
      .bindBlob(5, data)
      .bind(6, fileTimeNow())
      .run();
}

void setText(HostDb& db, KeyId key, std::string_view name, std::string_view text, DWORD type = REG_SZ) {
  std::u16string wide = utf8To16(text);
  // The terminator is stored as part of the data: "6.3" becomes four UTF-16 units, 8 bytes.
  wide.push_back(u'\0');
  setValue(db, key, name, type, {reinterpret_cast<const BYTE*>(wide.data()), wide.size() * sizeof(char16_t)});
}

void setDword(HostDb& db, KeyId key, std::string_view name, DWORD value) {
  BYTE bytes[4];
  // Copies the value in the machine's own byte order; on little-endian Windows hardware 10 is
  // stored as 0A 00 00 00.
  std::memcpy(bytes, &value, sizeof(bytes));
  setValue(db, key, name, REG_DWORD, bytes);
}

// Marks this row only. Keys below take the protection over when the store loads them, so they need
// no mark.
void protect(HostDb& db, KeyId key) { db.query("UPDATE reg_keys SET protected = 1 WHERE id = ?1").bind(1, key).run(); }

// PRIMARY KEY(key, folded) is what the upsert's ON CONFLICT refers to. UNIQUE(parent, folded) does
// not bind top keys, because SQLite treats NULL parents as distinct; there it is ensureKey's
// lookup before the insert that prevents duplicates. The cascades remove subkeys and values along
// with a key.
void createTables(HostDb& db) {
  db.execute(
      "CREATE TABLE reg_keys("
      "  id INTEGER PRIMARY KEY,"
      "  parent INTEGER REFERENCES reg_keys(id) ON DELETE CASCADE,"
      "  name TEXT NOT NULL,"
      "  folded TEXT NOT NULL,"                  // the name's comparison form (upper case)
      "  protected INTEGER NOT NULL DEFAULT 0,"  // read-only to the agent, with everything below
      "  last_write INTEGER NOT NULL,"
      "  UNIQUE(parent, folded));"
      "CREATE TABLE reg_values("
      "  key INTEGER NOT NULL REFERENCES reg_keys(id) ON DELETE CASCADE,"
      "  name TEXT NOT NULL,"
      "  folded TEXT NOT NULL,"
      "  seq INTEGER NOT NULL,"  // creation order
      "  type INTEGER NOT NULL,"
      "  data BLOB NOT NULL,"
      "  last_write INTEGER NOT NULL,"  // a value's write dates its key without touching the key's row
      "  PRIMARY KEY(key, folded)) WITHOUT ROWID;");
}

void createDefaults(HostDb& db) {
  // One time for all keys, so the whole default tree carries the same date.
  const std::int64_t now = fileTimeNow();
  auto key = [&](std::string_view path) { return ensureKey(db, path, now); };

  // Every missing key along the path is created, so naming the deepest one is enough: this line
  // also makes HKEY_LOCAL_MACHINE, HARDWARE and DESCRIPTION.
  key("HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System");
  key("HKEY_LOCAL_MACHINE\\SAM");
  key("HKEY_LOCAL_MACHINE\\SECURITY");
  key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes");
  key("HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node");
  key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
  protect(db, key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies"));

  // Already created on the way to Uninstall; this call only fetches its id for the values.
  const KeyId windows = key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion");
  setText(db, windows, "ProgramFilesDir", "C:\\Program Files");
  setText(db, windows, "ProgramFilesDir (x86)", "C:\\Program Files (x86)");
  setText(db, windows, "CommonFilesDir", "C:\\Program Files\\Common Files");

  const KeyId nt = key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  setText(db, nt, "ProductName", "Windows Server 2022 Standard");
  setText(db, nt, "EditionID", "ServerStandard");
  setText(db, nt, "InstallationType", "Server");
  setText(db, nt, "CurrentVersion", "6.3");
  setText(db, nt, "CurrentBuild", "20348");
  setText(db, nt, "CurrentBuildNumber", "20348");
  setDword(db, nt, "CurrentMajorVersionNumber", 10);
  setDword(db, nt, "CurrentMinorVersionNumber", 0);
  setText(db, nt, "DisplayVersion", "21H2");
  setText(db, nt, "ReleaseId", "2009");
  setDword(db, nt, "UBR", 2340);
  setText(db, nt, "CurrentType", "Multiprocessor Free");
  setText(db, nt, "SystemRoot", "C:\\Windows");
  setText(db, nt, "PathName", "C:\\Windows");
  setText(db, nt, "RegisteredOwner", "Windows User");
  setText(db, nt, "RegisteredOrganization", "");
  // The seed's writes go straight to the tables and do not look at the mark, so it affects only
  // calls that go through the store.
  protect(db, nt);

  // Ends in "\" so that a log's name can be appended directly; the joined path then has no
  // trailing separator.
  const std::string_view eventLog = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
  for (const std::string_view log : {"Application", "Security", "System"}) {
    const KeyId k = key(std::string(eventLog) + std::string(log));
    // The variable stays in the text as written; REG_EXPAND_SZ tells readers that it still has to
    // be expanded.
    setText(db, k, "File", "%SystemRoot%\\System32\\Winevt\\Logs\\" + std::string(log) + ".evtx", REG_EXPAND_SZ);
    setDword(db, k, "MaxSize", 20971520);
    setDword(db, k, "Retention", 0);
  }
  key("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Lsa");
  key("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\Software");
  key("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\System");

  // The service runs as LocalSystem, whose HKEY_CURRENT_USER is the default profile.
  key("HKEY_USERS\\.DEFAULT\\Software\\Classes");
  // The well-known SIDs of LocalSystem, LocalService and NetworkService.
  for (const std::string_view sid : {"S-1-5-18", "S-1-5-19", "S-1-5-20"})
    key("HKEY_USERS\\" + std::string(sid) + "\\Software");
}

// The tables must exist before the defaults are inserted into them.
void version1(HostDb& db) {
  createTables(db);
  createDefaults(db);
}

}  // namespace

const HostDb::Facility& facility() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const HostDb::Facility registry{kFacility, {&version1}};
  return registry;
}

}  // namespace win::sim::registry
