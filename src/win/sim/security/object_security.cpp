// The security descriptors of files and registry keys: what was set on an object is kept in the
// host database (facility "object security"), so a SACL written by one process is read by
// another; what was never set comes from the object itself (the owner of a file) or from the
// host's defaults.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "win/acl.h"
#include "win/error.h"
#include "win/file_system.h"
#include "win/memory.h"
#include "win/registry.h"
#include "win/sim/accounts/accounts.h"
#include "win/sim/host/case_fold.h"
#include "win/sim/host/faults.h"
#include "win/sim/files/file_identity.h"
#include "win/sim/files/file_object.h"
#include "win/sim/files/local_path.h"
#include "win/sim/host/handle_object.h"
#include "win/sim/host/host_control.h"
#include "win/sim/host/host_db.h"
#include "win/sim/security/object_security.h"
#include "win/sim/registry/registry_sim.h"
#include "win/sim/security/security_descriptor.h"
#include "win/sim/security/sid.h"
#include "win/sim/host/text.h"
#include "win/sim/security/token.h"

namespace win::sim::registry {
const HostDb::Facility& facility();  // registry_defaults.cpp
}

namespace win::sim {

namespace {

constexpr const char* kObjectSecurityFacility = "object security";
constexpr DWORD kObjectSecurityPrivilege = 8;  // SeSecurityPrivilege

// The rights the default lists give.
constexpr ACCESS_MASK kFileAllAccess = 0x001F01FF;
constexpr ACCESS_MASK kFileReadAndExecute = 0x001200A9;
constexpr ACCESS_MASK kKeyAllAccess = 0x000F003F;
constexpr ACCESS_MASK kKeyRead = 0x00020019;

constexpr const char* kUsersSid = "S-1-5-32-545";

// Each row holds what was set on one object: NULL for a part never set (the object's default
// applies), except the DACL, where dacl_set tells a null DACL (set to none) from a default one.
void objectSecurityVersion1(HostDb& db) {
  db.execute(
      "CREATE TABLE file_security("
      "  path TEXT PRIMARY KEY,"  // the local path the Windows name maps to
      "  device INTEGER NOT NULL,"
      "  inode INTEGER NOT NULL,"  // a file made anew under the same name does not inherit the row
      "  control INTEGER NOT NULL DEFAULT 0,"
      "  owner BLOB, grp BLOB, sacl BLOB, dacl BLOB,"
      "  dacl_set INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE key_security("
      "  key INTEGER PRIMARY KEY REFERENCES reg_keys(id) ON DELETE CASCADE,"
      "  control INTEGER NOT NULL DEFAULT 0,"
      "  owner BLOB, grp BLOB, sacl BLOB, dacl BLOB,"
      "  dacl_set INTEGER NOT NULL DEFAULT 0);");
}

// An inode number is given again to the next file made after a removal, so device and inode
// alone let a new file take an old one's security. Rows of earlier host roots keep NULL here and
// are still found by device and inode.
void objectSecurityVersion2(HostDb& db) {
  db.execute(
      "ALTER TABLE file_security ADD COLUMN generation INTEGER;"
      "ALTER TABLE file_security ADD COLUMN birth INTEGER;");
}

}  // namespace

const HostDb::Facility& objectSecurityFacility() {
  static const HostDb::Facility facility{kObjectSecurityFacility, {&objectSecurityVersion1, &objectSecurityVersion2}};
  return facility;
}

namespace {

// Required once per process; the database's lock is not taken again on every use.
HostDb& securityDb() {
  static HostDb& db = []() -> HostDb& {
    HostDb& db = HostDb::instance();
    db.require(registry::facility());  // key_security refers to its keys
    db.require(objectSecurityFacility());
    return db;
  }();
  return db;
}

bool securityEnforced() { return !isHostControl(); }

// The object a call is about.
struct ObjectRef {
  SE_OBJECT_TYPE type = SE_UNKNOWN_OBJECT_TYPE;
  std::string path;  // a file's local path
  FileIdentity file;  // without the generation when the file is `opened`
  std::shared_ptr<const FileObject> opened;  // the file of a handle, which reads its generation when asked
  uid_t uid = 0;
  bool directory = false;
  std::int64_t key = 0;  // a key's row
  bool readOnly = false;

  // The file's identity whole: a handle's generation is read only when a stored row is to be
  // compared or written (most files have none).
  FileIdentity wholeFileIdentity() const { return opened ? opened->fullIdentity() : file; }
};

struct StoredSecurity {
  WORD control = 0;
  std::optional<SidBytes> owner;
  std::optional<SidBytes> group;
  std::optional<AclBytes> sacl;
  std::optional<AclBytes> dacl;
  bool daclSet = false;
};

DWORD statSecuredFile(const std::filesystem::path& path, ObjectRef& out) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == EACCES) return ERROR_ACCESS_DENIED;
    struct stat parent {};
    const bool parentExists = ::stat(path.parent_path().c_str(), &parent) == 0 && S_ISDIR(parent.st_mode);
    return error == ENOENT && parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  }
  struct statx facts {};
  const bool known = statOpenFile(fd, facts);
  if (known) {
    out.file = identityOfFacts(facts);
    out.file.generation = inodeGeneration(fd, facts.stx_mode);
  }
  ::close(fd);
  if (!known) return ERROR_ACCESS_DENIED;
  out.type = SE_FILE_OBJECT;
  out.path = path.lexically_normal().string();
  out.uid = facts.stx_uid;
  out.directory = S_ISDIR(facts.stx_mode);
  return ERROR_SUCCESS;
}

DWORD securedKeyObject(HKEY key, ObjectRef& out) {
  out.type = SE_REGISTRY_KEY;
  return static_cast<DWORD>(registryKeyIdentity(key, out.key, out.readOnly));
}

// "MACHINE\SOFTWARE\X": the root names the security functions use for keys.
DWORD resolveKeyName(const std::string& name, ObjectRef& out) {
  static const std::pair<const char*, const char*> kRoots[] = {
      {"MACHINE", "HKEY_LOCAL_MACHINE"}, {"USERS", "HKEY_USERS"},   {"CURRENT_USER", "HKEY_CURRENT_USER"},
      {"CLASSES_ROOT", "HKEY_CLASSES_ROOT"}, {"CONFIG", "HKEY_CURRENT_CONFIG"},
  };
  const std::size_t slash = name.find('\\');
  const std::u16string root = utf8To16(name.substr(0, slash));
  for (const auto& [shortName, fullName] : kRoots) {
    if (!equalsIgnoreCase(root, utf8To16(shortName))) continue;
    const auto path = parseRegistryPath(fullName + (slash == std::string::npos ? std::string() : name.substr(slash)));
    if (!path) break;
    UniqueHkey key;
    const LSTATUS rc = RegOpenKeyExW(path->root, utf8To16(path->subKey).c_str(), 0, KEY_READ, key.put());
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    return securedKeyObject(key.get(), out);
  }
  return ERROR_INVALID_NAME;
}

DWORD resolveSecuredName(const std::string& name, SE_OBJECT_TYPE type, ObjectRef& out) {
  if (name.empty()) return ERROR_INVALID_NAME;
  if (type == SE_FILE_OBJECT) return statSecuredFile(toNativePath(name), out);
  if (type == SE_REGISTRY_KEY) return resolveKeyName(name, out);
  return ERROR_INVALID_PARAMETER;
}

DWORD resolveSecuredHandle(HANDLE handle, SE_OBJECT_TYPE type, ObjectRef& out) {
  if (type == SE_REGISTRY_KEY) return securedKeyObject(reinterpret_cast<HKEY>(handle), out);
  auto file = handleAs<FileObject>(handle);
  if (type != SE_FILE_OBJECT || file == nullptr) return ERROR_INVALID_HANDLE;
  // What the open found serves: no call on the file itself.
  out.type = SE_FILE_OBJECT;
  out.path = normalLocalPath(file->path);
  out.file = file->identity;
  out.uid = file->uid;
  out.directory = S_ISDIR(file->mode);
  out.opened = std::move(file);
  return ERROR_SUCCESS;
}

std::optional<std::vector<BYTE>> securityBlobColumn(Query& q, int column) {
  if (q.isNull(column)) return std::nullopt;
  const auto bytes = q.blob(column);
  return std::vector<BYTE>(bytes.begin(), bytes.end());
}

// The local paths that have a row of file security, as of a generation of the facility: a file
// without one (nearly every file an integrity scan reads) is answered without a query.
class StoredFilePaths {
 public:
  // False only when the path surely has no row.
  bool mayHave(HostDb& db, const std::string& path) {
    // Read before the rows: a change committed meanwhile raises it again, and the next use reloads.
    const std::uint64_t now = db.generation(slot_);
    std::lock_guard lock(mutex_);
    if (!loaded_ || now != generation_) reload(db, now);
    return !complete_ || paths_.count(path) != 0;
  }

 private:
  // More rows than this are not kept: every path is then looked up.
  static constexpr std::size_t kMostKept = 65536;

  void reload(HostDb& db, std::uint64_t now) {
    loaded_ = false;
    paths_.clear();
    complete_ = true;
    auto held = db.lock();
    Query q = db.query("SELECT path FROM file_security LIMIT ?1");
    q.bind(1, static_cast<std::int64_t>(kMostKept + 1));
    while (q.step()) {
      if (paths_.size() == kMostKept) {
        complete_ = false;
        paths_.clear();
        break;
      }
      paths_.emplace(q.text(0));
    }
    generation_ = now;
    loaded_ = true;
  }

  const unsigned slot_ = HostDb::slotOf(kObjectSecurityFacility);
  std::mutex mutex_;
  bool loaded_ = false;
  std::uint64_t generation_ = 0;
  bool complete_ = true;
  std::unordered_set<std::string> paths_;
};

// False only when the object surely has no stored security. Called without the database's
// lock (the paths' own mutex comes first).
bool mayHaveStoredSecurity(HostDb& db, const ObjectRef& object) {
  static StoredFilePaths* const storedFiles = new StoredFilePaths();  // lives as long as the database
  return object.type != SE_FILE_OBJECT || storedFiles->mayHave(db, object.path);
}

std::optional<StoredSecurity> loadStoredSecurity(HostDb& db, const ObjectRef& object) {
  const bool file = object.type == SE_FILE_OBJECT;
  auto lock = db.lock();
  Query q = db.query(file ? "SELECT control, owner, grp, sacl, dacl, dacl_set, device, inode, generation, birth "
                            "FROM file_security WHERE path = ?1"
                          : "SELECT control, owner, grp, sacl, dacl, dacl_set FROM key_security WHERE key = ?2");
  if (file) {
    q.bind(1, object.path);
  } else {
    q.bind(2, object.key);
  }
  if (!q.step()) return std::nullopt;
  // A row of a file that was removed since: the file now under that name is another one.
  if (file) {
    FileIdentity stored{q.integer(6), q.integer(7), std::nullopt, std::nullopt};
    if (!q.isNull(8)) stored.generation = q.integer(8);
    if (!q.isNull(9)) stored.birth = q.integer(9);
    if (!stored.sameFileAs(object.wholeFileIdentity())) return std::nullopt;
  }
  StoredSecurity stored;
  stored.control = static_cast<WORD>(q.integer(0));
  stored.owner = securityBlobColumn(q, 1);
  stored.group = securityBlobColumn(q, 2);
  stored.sacl = securityBlobColumn(q, 3);
  stored.dacl = securityBlobColumn(q, 4);
  stored.daclSet = q.integer(5) != 0;
  return stored;
}

void bindOptionalBlob(Query& q, int index, const std::optional<std::vector<BYTE>>& bytes) {
  if (bytes) {
    q.bindBlob(index, *bytes);
  } else {
    q.bindNull(index);
  }
}

void bindOptionalInteger(Query& q, int index, const std::optional<std::int64_t>& value) {
  if (value) {
    q.bind(index, *value);
  } else {
    q.bindNull(index);
  }
}

void saveStoredSecurity(HostDb& db, const ObjectRef& object, const StoredSecurity& stored) {
  HostDb::WriteTransaction txn(db, kObjectSecurityFacility);
  const bool file = object.type == SE_FILE_OBJECT;
  Query q = db.query(file ? "INSERT OR REPLACE INTO file_security(path, device, inode, control, owner, grp, sacl, "
                            "dacl, dacl_set, generation, birth) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"
                          : "INSERT OR REPLACE INTO key_security(key, control, owner, grp, sacl, dacl, dacl_set) "
                            "VALUES(?2, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (file) {
    const FileIdentity identity = object.wholeFileIdentity();
    q.bind(1, object.path).bind(2, identity.device).bind(3, identity.inode);
    bindOptionalInteger(q, 10, identity.generation);
    bindOptionalInteger(q, 11, identity.birth);
  } else {
    q.bind(2, object.key);
  }
  q.bind(4, static_cast<std::int64_t>(stored.control));
  bindOptionalBlob(q, 5, stored.owner);
  bindOptionalBlob(q, 6, stored.group);
  bindOptionalBlob(q, 7, stored.sacl);
  bindOptionalBlob(q, 8, stored.dacl);
  q.bind(9, std::int64_t{stored.daclSet ? 1 : 0});
  q.run();
  txn.commit();
}

SidBytes securitySidBytes(const std::string& text) { return sidFromText(text).value_or(SidBytes()); }

// A list of access-allowed entries for the SIDs with their rights.
AclBytes allowList(const std::vector<std::pair<std::string, ACCESS_MASK>>& entries, BYTE flags) {
  AclBytes list(sizeof(ACL));
  for (const auto& [sid, mask] : entries) {
    const SidBytes bytes = securitySidBytes(sid);
    const auto size = static_cast<WORD>(8 + bytes.size());
    const std::size_t at = list.size();
    list.resize(at + size);
    list[at] = ACCESS_ALLOWED_ACE_TYPE;
    list[at + 1] = flags;
    std::memcpy(&list[at + 2], &size, sizeof(size));
    std::memcpy(&list[at + 4], &mask, sizeof(mask));
    std::memcpy(&list[at + 8], bytes.data(), bytes.size());
  }
  const ACL header{static_cast<BYTE>(ACL_REVISION), 0, static_cast<WORD>(list.size()),
                   static_cast<WORD>(entries.size()), 0};
  std::memcpy(list.data(), &header, sizeof(header));
  return list;
}

AclBytes defaultDacl(const ObjectRef& object) {
  if (object.type == SE_REGISTRY_KEY) {
    return allowList({{kSystemSid, kKeyAllAccess}, {kAdministratorsSid, kKeyAllAccess}, {kUsersSid, kKeyRead}},
                     CONTAINER_INHERIT_ACE);
  }
  return allowList({{kSystemSid, kFileAllAccess}, {kAdministratorsSid, kFileAllAccess}, {kUsersSid, kFileReadAndExecute}},
                   object.directory ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0);
}

SidBytes defaultOwner(const ObjectRef& object) {
  // The administrators own keys and root's files, nearly every file a scan of the system reads:
  // their SID is parsed once.
  static const SidBytes administrators = securitySidBytes(kAdministratorsSid);
  if (object.type == SE_REGISTRY_KEY || object.uid == 0) return administrators;
  return securitySidBytes(ownerSidOfUser(object.uid));
}

SidBytes defaultGroup(const ObjectRef& object) {
  return securitySidBytes(object.type == SE_REGISTRY_KEY ? std::string(kSystemSid) : machineNoneGroupSid());
}

// The parts asked for, as the object has them now.
DescriptorParts effectiveParts(const ObjectRef& object, const std::optional<StoredSecurity>& stored, SECURITY_INFORMATION info) {
  DescriptorParts parts;
  if (stored) parts.control = stored->control;
  if ((info & OWNER_SECURITY_INFORMATION) != 0)
    parts.owner = stored && stored->owner ? *stored->owner : defaultOwner(object);
  if ((info & GROUP_SECURITY_INFORMATION) != 0)
    parts.group = stored && stored->group ? *stored->group : defaultGroup(object);
  if ((info & DACL_SECURITY_INFORMATION) != 0) {
    if (stored && stored->daclSet) {
      parts.dacl = stored->dacl;
      parts.nullDacl = !stored->dacl;
    } else {
      parts.dacl = defaultDacl(object);
    }
  }
  if ((info & SACL_SECURITY_INFORMATION) != 0 && stored) parts.sacl = stored->sacl;
  return parts;
}

constexpr SECURITY_INFORMATION kSecurityPartBits =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;

DWORD getSecurity(const ObjectRef& object, SECURITY_INFORMATION info, PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                  PSECURITY_DESCRIPTOR* descriptor) {
  if (owner == nullptr && group == nullptr && dacl == nullptr && sacl == nullptr && descriptor == nullptr)
    return ERROR_INVALID_PARAMETER;
  if ((info & SACL_SECURITY_INFORMATION) != 0 && securityEnforced() && !privilegeEnabled(kObjectSecurityPrivilege))
    return ERROR_PRIVILEGE_NOT_HELD;
  std::optional<StoredSecurity> stored;
  try {
    HostDb& db = securityDb();
    if (mayHaveStoredSecurity(db, object)) stored = loadStoredSecurity(db, object);
  } catch (const HostDbError&) {
    return ERROR_ACCESS_DENIED;
  }
  PSECURITY_DESCRIPTOR block = selfRelativeDescriptor(effectiveParts(object, stored, info & kSecurityPartBits));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  BOOL flag = FALSE;
  BOOL present = FALSE;
  if (owner != nullptr) GetSecurityDescriptorOwner(block, owner, &flag);
  if (group != nullptr) GetSecurityDescriptorGroup(block, group, &flag);
  if (dacl != nullptr) GetSecurityDescriptorDacl(block, &present, dacl, &flag);
  if (sacl != nullptr) GetSecurityDescriptorSacl(block, &present, sacl, &flag);
  if (descriptor != nullptr) {
    *descriptor = block;
  } else {
    // Without the descriptor the caller could not release the parts: Windows requires it.
    LocalFree(block);
    for (void** part : {reinterpret_cast<void**>(owner), reinterpret_cast<void**>(group), reinterpret_cast<void**>(dacl),
                        reinterpret_cast<void**>(sacl)}) {
      if (part != nullptr) *part = nullptr;
    }
    return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

std::optional<SidBytes> securitySidPart(PSID sid) {
  return SidBytes(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
}

DWORD setSecurity(const ObjectRef& object, SECURITY_INFORMATION info, PSID owner, PSID group, PACL dacl, PACL sacl) {
  if ((info & kSecurityPartBits) == 0) return ERROR_INVALID_PARAMETER;
  if ((info & OWNER_SECURITY_INFORMATION) != 0 && !IsValidSid(owner)) return ERROR_INVALID_OWNER;
  if ((info & GROUP_SECURITY_INFORMATION) != 0 && !IsValidSid(group)) return ERROR_INVALID_SID;
  if ((info & DACL_SECURITY_INFORMATION) != 0 && dacl != nullptr && !isValidAclBytes(dacl)) return ERROR_INVALID_ACL;
  if ((info & SACL_SECURITY_INFORMATION) != 0 && sacl != nullptr && !isValidAclBytes(sacl)) return ERROR_INVALID_ACL;
  if ((info & SACL_SECURITY_INFORMATION) != 0 && securityEnforced() && !privilegeEnabled(kObjectSecurityPrivilege))
    return ERROR_PRIVILEGE_NOT_HELD;
  try {
    HostDb& db = securityDb();
    StoredSecurity stored = loadStoredSecurity(db, object).value_or(StoredSecurity{});
    if ((info & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)) != 0 &&
        securityEnforced()) {
      // Changing who may do what is for the owner and the administrators; keys read-only to the
      // agent stay as they are.
      const TokenFacts token = processToken();
      const SidBytes currentOwner = stored.owner ? *stored.owner : defaultOwner(object);
      const bool owns = sidText(currentOwner.data()) == token.user ||
                        (sidText(currentOwner.data()) == kAdministratorsSid && token.administrator);
      if (object.readOnly || (!owns && !token.administrator)) return ERROR_ACCESS_DENIED;
    }
    if ((info & OWNER_SECURITY_INFORMATION) != 0) stored.owner = securitySidPart(owner);
    if ((info & GROUP_SECURITY_INFORMATION) != 0) stored.group = securitySidPart(group);
    if ((info & DACL_SECURITY_INFORMATION) != 0) {
      stored.daclSet = true;
      stored.dacl = dacl == nullptr ? std::nullopt : std::optional<AclBytes>(compactAcl(dacl));
      if ((info & PROTECTED_DACL_SECURITY_INFORMATION) != 0) stored.control |= SE_DACL_PROTECTED;
      if ((info & UNPROTECTED_DACL_SECURITY_INFORMATION) != 0) stored.control &= ~SE_DACL_PROTECTED;
    }
    if ((info & SACL_SECURITY_INFORMATION) != 0) {
      stored.sacl = sacl == nullptr ? std::nullopt : std::optional<AclBytes>(compactAcl(sacl));
      if ((info & PROTECTED_SACL_SECURITY_INFORMATION) != 0) stored.control |= SE_SACL_PROTECTED;
      if ((info & UNPROTECTED_SACL_SECURITY_INFORMATION) != 0) stored.control &= ~SE_SACL_PROTECTED;
    }
    saveStoredSecurity(db, object, stored);
  } catch (const HostDbError&) {
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

template <typename Work>
DWORD onNamedObject(const char* call, const std::string& name, SE_OBJECT_TYPE type, Work&& work) {
  if (const DWORD fault = faultFor(call, [&name] { return name; })) return fault;
  ObjectRef object;
  if (const DWORD rc = resolveSecuredName(name, type, object)) return rc;
  return work(object);
}

std::string securityNarrowName(LPCWSTR name) { return name == nullptr ? std::string() : utf16To8({name, wideLength(name)}); }

}  // namespace

}  // namespace win::sim

namespace win {

DWORD GetNamedSecurityInfoA(LPCSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                            PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                            PSECURITY_DESCRIPTOR* securityDescriptor) {
  if (objectName == nullptr) return ERROR_INVALID_PARAMETER;
  return sim::onNamedObject("GetNamedSecurityInfoW", objectName, objectType, [&](const sim::ObjectRef& object) {
    return sim::getSecurity(object, securityInfo, owner, group, dacl, sacl, securityDescriptor);
  });
}

DWORD GetNamedSecurityInfoW(LPCWSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                            PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                            PSECURITY_DESCRIPTOR* securityDescriptor) {
  if (objectName == nullptr) return ERROR_INVALID_PARAMETER;
  return GetNamedSecurityInfoA(sim::securityNarrowName(objectName).c_str(), objectType, securityInfo, owner, group, dacl, sacl,
                               securityDescriptor);
}

DWORD SetNamedSecurityInfoA(LPSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                            PSID owner, PSID group, PACL dacl, PACL sacl) {
  if (objectName == nullptr) return ERROR_INVALID_PARAMETER;
  return sim::onNamedObject("SetNamedSecurityInfoW", objectName, objectType, [&](const sim::ObjectRef& object) {
    return sim::setSecurity(object, securityInfo, owner, group, dacl, sacl);
  });
}

DWORD SetNamedSecurityInfoW(LPWSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                            PSID owner, PSID group, PACL dacl, PACL sacl) {
  if (objectName == nullptr) return ERROR_INVALID_PARAMETER;
  std::string name = sim::securityNarrowName(objectName);
  return SetNamedSecurityInfoA(name.data(), objectType, securityInfo, owner, group, dacl, sacl);
}

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo, PSID* owner,
                      PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* securityDescriptor) {
  sim::ObjectRef object;
  if (const DWORD rc = sim::resolveSecuredHandle(handle, objectType, object)) return rc;
  if (const DWORD fault = sim::faultFor("GetSecurityInfo", [&object] { return toWindowsPath(object.path); }))
    return fault;
  return sim::getSecurity(object, securityInfo, owner, group, dacl, sacl, securityDescriptor);
}

DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo, PSID owner,
                      PSID group, PACL dacl, PACL sacl) {
  sim::ObjectRef object;
  if (const DWORD rc = sim::resolveSecuredHandle(handle, objectType, object)) return rc;
  if (const DWORD fault = sim::faultFor("SetSecurityInfo", [&object] { return toWindowsPath(object.path); }))
    return fault;
  return sim::setSecurity(object, securityInfo, owner, group, dacl, sacl);
}

}  // namespace win
