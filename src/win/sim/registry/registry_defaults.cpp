// The registry's tables and the keys a fresh Windows Server 2022 installation has that the agent
// looks at.
#include <cstring>
#include <string>
#include <string_view>

#include "win/registry.h"
#include "win/sim/host/case_fold.h"
#include "win/sim/host/host_db.h"
#include "win/sim/registry/registry_seed.h"
#include "win/sim/registry/registry_store.h"
#include "win/sim/host/text.h"

namespace win::sim::registry {

namespace {

// Creates the registry's tables in the host database and fills them with the keys and values of a
// new server. The work is packed into version1, which facility() lists before eventLogKeys. Within
// it the tables come first, because seeding inserts into them, and keys are made through one
// lambda that returns their ids for setting values or marking them protected. The protection flag
// is set by a plain UPDATE, so the key must exist by then.
void protect(HostDb& db, KeyId key) { db.query("UPDATE reg_keys SET protected = 1 WHERE id = ?1").bind(1, key).run(); }

// The unique pair of parent and folded name keeps siblings from differing only in case, as
// "Software" and "SOFTWARE" would. Values are stored in order of key and folded name, so seq is
// needed to give them back in the order of their creation.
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
  // Taken once, so the seeded keys share one time stamp.
  const std::int64_t now = fileTimeNow();
  auto key = [&](std::string_view path) { return seed::ensureKey(db, path, now); };

  key("HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System");
  key("HKEY_LOCAL_MACHINE\\SAM");
  key("HKEY_LOCAL_MACHINE\\SECURITY");
  // HKEY_CLASSES_ROOT resolves to this key, and calls on it would give ERROR_FILE_NOT_FOUND if it
  // were missing.
  key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes");
  key("HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node");
  key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
  protect(db, key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies"));

  // This key already exists as a parent of Uninstall; the call is made for its id.
  const KeyId windows = key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion");
  seed::setText(db, windows, "ProgramFilesDir", "C:\\Program Files");
  seed::setText(db, windows, "ProgramFilesDir (x86)", "C:\\Program Files (x86)");
  seed::setText(db, windows, "CommonFilesDir", "C:\\Program Files\\Common Files");

  const KeyId nt = key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  seed::setText(db, nt, "ProductName", "Windows Server 2022 Standard");
  seed::setText(db, nt, "EditionID", "ServerStandard");
  seed::setText(db, nt, "InstallationType", "Server");
  // Windows itself stays at 6.3 here for compatibility; the real version 10.0 is in the major and
  // minor numbers below.
  seed::setText(db, nt, "CurrentVersion", "6.3");
  seed::setText(db, nt, "CurrentBuild", "20348");
  seed::setText(db, nt, "CurrentBuildNumber", "20348");
  seed::setDword(db, nt, "CurrentMajorVersionNumber", 10);
  seed::setDword(db, nt, "CurrentMinorVersionNumber", 0);
  seed::setText(db, nt, "DisplayVersion", "21H2");
  seed::setText(db, nt, "ReleaseId", "2009");
  seed::setDword(db, nt, "UBR", 2340);
  seed::setText(db, nt, "CurrentType", "Multiprocessor Free");
  seed::setText(db, nt, "SystemRoot", "C:\\Windows");
  seed::setText(db, nt, "PathName", "C:\\Windows");
  seed::setText(db, nt, "RegisteredOwner", "Windows User");
  seed::setText(db, nt, "RegisteredOrganization", "");
  protect(db, nt);

  const std::string_view eventLog = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
  for (const std::string_view log : {"Application", "Security", "System"}) {
    const KeyId k = key(std::string(eventLog) + std::string(log));
    // Stored with %SystemRoot% unexpanded, which is why the type is REG_EXPAND_SZ; whoever reads
    // the path has to expand it.
    seed::setText(db, k, "File", "%SystemRoot%\\System32\\Winevt\\Logs\\" + std::string(log) + ".evtx", REG_EXPAND_SZ);
    // In bytes: 20 * 1024 * 1024, or 20 MiB.
    seed::setDword(db, k, "MaxSize", 20971520);
    seed::setDword(db, k, "Retention", 0);
  }
  key("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Lsa");
  // The Current profile made here is what HKEY_CURRENT_CONFIG stands for, so that root would not
  // resolve without it.
  key("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\Software");
  key("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\System");

  // The service runs as LocalSystem, whose HKEY_CURRENT_USER is the default profile.
  key("HKEY_USERS\\.DEFAULT\\Software\\Classes");
  // The well-known accounts LocalSystem, LocalService and NetworkService, in this order.
  for (const std::string_view sid : {"S-1-5-18", "S-1-5-19", "S-1-5-20"})
    key("HKEY_USERS\\" + std::string(sid) + "\\Software");
}

void version1(HostDb& db) {
  createTables(db);
  createDefaults(db);
}

}  // namespace

void eventLogKeys(HostDb& db);  // registry_eventlog.cpp

const HostDb::Facility& facility() {
  static const HostDb::Facility registry{kFacility, {&version1, &eventLogKeys}};
  return registry;
}

}  // namespace win::sim::registry
