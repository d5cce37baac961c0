/*
 * Keeps the simulated host's accounts, group memberships and privileges in the host database and
 * answers who a SID or name is, which groups it is in and which privileges it holds. Look-ups go
 * from a fixed table of well-known SIDs to stored accounts and then to Linux users, whose relative
 * identifiers lie between kFirstLinuxUserRid and kFirstLocalRid. Table keys pass through
 * storedForm on the way in and expandedForm on the way out. resolveAccount answers from a
 * per-process cache that watches the database's generation counters, while the administration
 * functions write in transactions and throw AccountError on bad input.
 */
#include "win/sim/accounts/accounts.h"

#include <pwd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "win/error.h"
#include "win/sim/host/case_fold.h"
#include "win/sim/host/host_db.h"
#include "win/sim/host/host_facts.h"
#include "win/sim/security/privileges.h"
#include "win/sim/security/sid.h"
#include "win/sim/host/text.h"

namespace win::sim {

namespace {

constexpr const char* kAccountsFacility = "accounts";
// AccountCache finds the generation slot of the host facts by this text, so it must match the name
// under which those facts are kept.
constexpr const char* kAccountFactsFacility = "host facts";
constexpr const char* kNtAuthority = "NT AUTHORITY";
constexpr const char* kBuiltin = "BUILTIN";

struct WellKnown {
  const char* sid;
  const char* domain;
  const char* name;
  SID_NAME_USE use;
};

// Rows are found by SID in findWellKnown and by name in lookupAccountName, which takes the first
// match. The SidTypeAlias rows are also what localAccounts lists as built-in groups, in this
// order.
const std::vector<WellKnown>& wellKnownAccounts() {
  static const std::vector<WellKnown> accounts = {
      {"S-1-0-0", "", "NULL SID", SidTypeWellKnownGroup},
      {"S-1-1-0", "", "Everyone", SidTypeWellKnownGroup},
      {"S-1-2-0", "", "LOCAL", SidTypeWellKnownGroup},
      {"S-1-2-1", "", "CONSOLE LOGON", SidTypeWellKnownGroup},
      {"S-1-3-0", "", "CREATOR OWNER", SidTypeWellKnownGroup},
      {"S-1-3-1", "", "CREATOR GROUP", SidTypeWellKnownGroup},
      {"S-1-5", kNtAuthority, "", SidTypeDomain},
      {"S-1-5-1", kNtAuthority, "DIALUP", SidTypeWellKnownGroup},
      {"S-1-5-2", kNtAuthority, "NETWORK", SidTypeWellKnownGroup},
      {"S-1-5-3", kNtAuthority, "BATCH", SidTypeWellKnownGroup},
      {"S-1-5-4", kNtAuthority, "INTERACTIVE", SidTypeWellKnownGroup},
      {"S-1-5-6", kNtAuthority, "SERVICE", SidTypeWellKnownGroup},
      {"S-1-5-7", kNtAuthority, "ANONYMOUS LOGON", SidTypeWellKnownGroup},
      {"S-1-5-9", kNtAuthority, "ENTERPRISE DOMAIN CONTROLLERS", SidTypeWellKnownGroup},
      {"S-1-5-10", kNtAuthority, "SELF", SidTypeWellKnownGroup},
      {"S-1-5-11", kNtAuthority, "Authenticated Users", SidTypeWellKnownGroup},
      {"S-1-5-13", kNtAuthority, "TERMINAL SERVER USER", SidTypeWellKnownGroup},
      {"S-1-5-14", kNtAuthority, "REMOTE INTERACTIVE LOGON", SidTypeWellKnownGroup},
      {"S-1-5-15", kNtAuthority, "This Organization", SidTypeWellKnownGroup},
      {"S-1-5-18", kNtAuthority, "SYSTEM", SidTypeWellKnownGroup},
      {"S-1-5-19", kNtAuthority, "LOCAL SERVICE", SidTypeWellKnownGroup},
      {"S-1-5-20", kNtAuthority, "NETWORK SERVICE", SidTypeWellKnownGroup},
      {"S-1-5-32", kBuiltin, kBuiltin, SidTypeDomain},
      {"S-1-5-32-544", kBuiltin, "Administrators", SidTypeAlias},
      {"S-1-5-32-545", kBuiltin, "Users", SidTypeAlias},
      {"S-1-5-32-546", kBuiltin, "Guests", SidTypeAlias},
      {"S-1-5-32-547", kBuiltin, "Power Users", SidTypeAlias},
      {"S-1-5-32-548", kBuiltin, "Account Operators", SidTypeAlias},
      {"S-1-5-32-549", kBuiltin, "Server Operators", SidTypeAlias},
      {"S-1-5-32-550", kBuiltin, "Print Operators", SidTypeAlias},
      {"S-1-5-32-551", kBuiltin, "Backup Operators", SidTypeAlias},
      {"S-1-5-32-552", kBuiltin, "Replicator", SidTypeAlias},
      {"S-1-5-32-555", kBuiltin, "Remote Desktop Users", SidTypeAlias},
      {"S-1-5-32-556", kBuiltin, "Network Configuration Operators", SidTypeAlias},
      {"S-1-5-32-558", kBuiltin, "Performance Monitor Users", SidTypeAlias},
      {"S-1-5-32-559", kBuiltin, "Performance Log Users", SidTypeAlias},
      {"S-1-5-32-562", kBuiltin, "Distributed COM Users", SidTypeAlias},
      {"S-1-5-32-568", kBuiltin, "IIS_IUSRS", SidTypeAlias},
      {"S-1-5-32-569", kBuiltin, "Cryptographic Operators", SidTypeAlias},
      {"S-1-5-32-573", kBuiltin, "Event Log Readers", SidTypeAlias},
      {"S-1-5-32-578", kBuiltin, "Hyper-V Administrators", SidTypeAlias},
      {"S-1-5-32-579", kBuiltin, "Access Control Assistance Operators", SidTypeAlias},
      {"S-1-5-32-580", kBuiltin, "Remote Management Users", SidTypeAlias},
      {"S-1-5-32-581", kBuiltin, "System Managed Accounts Group", SidTypeAlias},
  };
  return accounts;
}

// The pointer leads into the static table and stays valid. The text must match exactly, so
// "s-1-1-0" is not found here; requireSid brings such spellings to the usual form first.
const WellKnown* findWellKnown(std::string_view sid) {
  for (const WellKnown& w : wellKnownAccounts()) {
    if (sid == w.sid) return &w;
  }
  return nullptr;
}

bool sameAccountName(std::string_view a, std::string_view b) { return equalsIgnoreCase(utf8To16(a), utf8To16(b)); }

// --- The facility's tables ------------------------------------------------------------------

// Accounts are named in the membership and rights tables by SID text; the machine's own accounts
// as "#" and their relative identifier, so they follow the machine SID when it is changed.
void accountsVersion1(HostDb& db) {
  // NOCASE on the name column makes both the UNIQUE rule and the comparison in accountByName
  // ignore ASCII case. The composite primary keys are what lets INSERT OR IGNORE detect a
  // membership or right that is already there.
  db.execute(
      "CREATE TABLE accounts("
      "  rid INTEGER PRIMARY KEY,"  // relative identifier in the machine's domain
      "  name TEXT NOT NULL UNIQUE COLLATE NOCASE,"
      "  kind INTEGER NOT NULL,"  // SID_NAME_USE: 1 user, 2 group, 4 local group
      "  comment TEXT NOT NULL DEFAULT '',"
      "  builtin INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE account_members(grp TEXT NOT NULL, member TEXT NOT NULL, PRIMARY KEY(grp, member));"
      "CREATE TABLE account_rights(account TEXT NOT NULL, privilege TEXT NOT NULL, PRIMARY KEY(account, privilege));"
      "INSERT INTO accounts(rid, name, kind, comment, builtin) VALUES"
      "  (500, 'Administrator', 1, 'Built-in account for administering the computer/domain', 1),"
      "  (501, 'Guest', 1, 'Built-in account for guest access to the computer/domain', 1),"
      "  (503, 'DefaultAccount', 1, 'A user account managed by the system.', 1),"
      "  (504, 'WDAGUtilityAccount', 1, 'A user account managed and used by the system.', 1),"
      "  (513, 'None', 2, 'Ordinary users', 1);"
      "INSERT INTO account_members(grp, member) VALUES"
      "  ('S-1-5-32-544', '#500'), ('S-1-5-32-545', 'S-1-5-4'), ('S-1-5-32-545', 'S-1-5-11'),"
      "  ('S-1-5-32-546', '#501'), ('S-1-5-32-581', '#503');");
  // Only direct grants are listed. SYSTEM has no SeDebugPrivilege of its own here, yet
  // heldPrivileges finds it, because tokenGroups puts SYSTEM into Administrators. A privilege
  // named twice for one account would violate the primary key.
  const std::vector<std::pair<const char*, std::vector<const char*>>> rights = {
      {"S-1-1-0", {"SeChangeNotifyPrivilege"}},
      {"S-1-5-32-545", {"SeChangeNotifyPrivilege", "SeIncreaseWorkingSetPrivilege", "SeTimeZonePrivilege"}},
      {"S-1-5-32-551", {"SeBackupPrivilege", "SeRestorePrivilege", "SeShutdownPrivilege"}},
      {"S-1-5-32-544",
       {"SeSecurityPrivilege", "SeBackupPrivilege", "SeRestorePrivilege", "SeTakeOwnershipPrivilege",
        "SeDebugPrivilege", "SeSystemtimePrivilege", "SeShutdownPrivilege", "SeRemoteShutdownPrivilege",
        "SeLoadDriverPrivilege", "SeSystemProfilePrivilege", "SeProfileSingleProcessPrivilege",
        "SeIncreaseBasePriorityPrivilege", "SeIncreaseQuotaPrivilege", "SeCreatePagefilePrivilege",
        "SeManageVolumePrivilege", "SeImpersonatePrivilege", "SeCreateGlobalPrivilege", "SeUndockPrivilege",
        "SeTimeZonePrivilege", "SeCreateSymbolicLinkPrivilege", "SeIncreaseWorkingSetPrivilege",
        "SeDelegateSessionUserImpersonatePrivilege", "SeSystemEnvironmentPrivilege"}},
      {"S-1-5-18",
       {"SeTcbPrivilege", "SeAssignPrimaryTokenPrivilege", "SeAuditPrivilege", "SeCreatePermanentPrivilege",
        "SeLockMemoryPrivilege", "SeCreateTokenPrivilege", "SeImpersonatePrivilege", "SeCreateGlobalPrivilege"}},
      {"S-1-5-19",
       {"SeAssignPrimaryTokenPrivilege", "SeAuditPrivilege", "SeIncreaseQuotaPrivilege", "SeSystemtimePrivilege",
        "SeTimeZonePrivilege", "SeImpersonatePrivilege", "SeCreateGlobalPrivilege"}},
      {"S-1-5-20",
       {"SeAssignPrimaryTokenPrivilege", "SeAuditPrivilege", "SeIncreaseQuotaPrivilege", "SeImpersonatePrivilege",
        "SeCreateGlobalPrivilege"}},
  };
  for (const auto& [account, names] : rights) {
    for (const char* privilege : names) {
      db.query("INSERT INTO account_rights(account, privilege) VALUES(?1, ?2)").bind(1, account).bind(2, privilege).run();
    }
  }
}

// Required once per process; the database's lock is not taken again on every use.
HostDb& accountsDb() {
  // The static is initialised once even when several threads arrive together. If require throws,
  // it stays uninitialised and the next call tries again.
  static HostDb& db = []() -> HostDb& {
    static const HostDb::Facility facility{kAccountsFacility, {&accountsVersion1}};
    HostDb& db = HostDb::instance();
    db.require(facility);
    return db;
  }();
  return db;
}

// --- The machine's domain -------------------------------------------------------------------

std::optional<DWORD> machineRid(std::string_view sid, const std::string& machine) {
  // At least one character must follow the dash. Checking the dash itself keeps a machine SID
  // ending in -3 from claiming accounts of one ending in -34.
  if (sid.size() <= machine.size() + 1 || sid.compare(0, machine.size(), machine) != 0 || sid[machine.size()] != '-')
    return std::nullopt;
  const std::string_view rid = sid.substr(machine.size() + 1);
  DWORD value = 0;
  const auto [end, error] = std::from_chars(rid.data(), rid.data() + rid.size(), value);
  // Refuses trailing text as well as a number too large for a DWORD, so "500-1" is not taken for
  // account 500.
  if (error != std::errc() || end != rid.data() + rid.size()) return std::nullopt;
  return value;
}

std::string ridKey(DWORD rid) {
  std::string key(1, '#');
  key += std::to_string(rid);
  return key;
}

// With the machine SID S-1-5-21-1-2-3, S-1-5-21-1-2-3-500 becomes "#500", while S-1-5-32-544 stays
// as it is. Every SID compared with a grp, member or account column has to go through here, or the
// machine's own accounts would not match their rows.
std::string storedForm(const std::string& sid) {
  if (const auto rid = machineRid(sid, hostFact("MachineSid"))) return ridKey(*rid);
  return sid;
}

// The inverse of storedForm: "#500" becomes the machine SID followed by "-500". The caller passes
// the machine SID, so a loop over many rows reads that fact only once.
std::string expandedForm(std::string_view stored, const std::string& machine) {
  if (!stored.empty() && stored[0] == '#') return machine + "-" + std::string(stored.substr(1));
  return std::string(stored);
}

// Gives nothing both for an unknown uid and for a failed read; machineAccount then substitutes a
// name such as "uid1234". The result is copied before the buffer it points into goes.
std::optional<std::string> linuxUserName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return std::nullopt;
}

std::optional<uid_t> linuxUserId(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->pw_uid;
  return std::nullopt;
}

struct StoredAccount {
  DWORD rid;
  std::string name;
  SID_NAME_USE use;
  std::string comment;
  bool builtin;
};

// Takes at most one row, and relies on the column order rid, name, kind, comment, builtin that
// accountByRid and accountByName select. A change to either SELECT must be made here too.
std::optional<StoredAccount> readAccount(Query& q) {
  if (!q.step()) return std::nullopt;
  return StoredAccount{static_cast<DWORD>(q.integer(0)), std::string(q.text(1)),
                       static_cast<SID_NAME_USE>(q.integer(2)), std::string(q.text(3)), q.integer(4) != 0};
}

// The lock is declared before the query, so it is released last: the row is copied and the query
// destroyed while it is still held.
std::optional<StoredAccount> accountByRid(HostDb& db, DWORD rid) {
  auto lock = db.lock();
  Query q = db.query("SELECT rid, name, kind, comment, builtin FROM accounts WHERE rid = ?1");
  q.bind(1, static_cast<std::int64_t>(rid));
  return readAccount(q);
}

// The column's NOCASE collation applies to this comparison, so "guest" finds Guest. Only the bare
// name is stored; a name with a domain in front finds nothing.
std::optional<StoredAccount> accountByName(HostDb& db, std::string_view name) {
  auto lock = db.lock();
  Query q = db.query("SELECT rid, name, kind, comment, builtin FROM accounts WHERE name = ?1");
  q.bind(1, name);
  return readAccount(q);
}

std::optional<AccountRecord> machineAccount(DWORD rid) {
  HostDb& db = accountsDb();
  const std::string machine = hostFact("ComputerName");
  // Stored rows win over the Linux range, so a row's name is used whatever its identifier.
  if (auto stored = accountByRid(db, rid)) return AccountRecord{machine, stored->name, stored->use};
  // Inside this range every identifier is an account, even if no Linux user has the uid. From
  // kFirstLocalRid upwards only a stored row counts, so a removed local account becomes unknown.
  if (rid >= kFirstLinuxUserRid && rid < kFirstLocalRid) {
    const auto uid = static_cast<uid_t>(rid - kFirstLinuxUserRid);
    return AccountRecord{machine, linuxUserName(uid).value_or("uid" + std::to_string(uid)), SidTypeUser};
  }
  return std::nullopt;
}

// --- The per-process cache of SID look-ups --------------------------------------------------

struct TransparentHash {
  using is_transparent = void;
  // Together with is_transparent and std::equal_to<>, this lets find take a string_view without
  // building a std::string for each look-up. Stored keys are hashed through the same view, so both
  // forms of a key hash alike.
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

// Answers repeated look-ups of a SID without the database. Dropped whenever any process changes
// the accounts or the host facts (computer name, machine SID) that the answers depend on; a
// Linux user renamed meanwhile keeps its old name until then.
class AccountCache {
 public:
  static AccountCache& instance() {
    // Allocated and not deleted, so the cache can still be used while other static objects are
    // being destroyed at exit.
    static AccountCache* const cache = new AccountCache();
    return *cache;
  }

  // The key is the SID's binary form, not its text. An unknown SID also gets an object, and that
  // answer is cached like the others, so callers look at found instead of testing for null.
  std::shared_ptr<const ResolvedAccount> resolve(std::string_view sid) {
    HostDb& db = accountsDb();
    // Both generations are read before the look-up. Read afterwards, they could label an answer
    // from before a change as current, and it would stay in the cache.
    const std::uint64_t accounts = db.generation(accountsSlot_);
    const std::uint64_t facts = db.generation(factsSlot_);
    {
      // The mutex covers only the map, not the database work below. Two threads may therefore look
      // up the same SID at once; emplace keeps the first answer, and each thread returns its own.
      std::lock_guard lock(mutex_);
      if (accounts != accountsSeen_ || facts != factsSeen_) {
        entries_.clear();
        accountsSeen_ = accounts;
        factsSeen_ = facts;
      }
      if (auto it = entries_.find(sid); it != entries_.end()) return it->second;
    }
    auto resolved = std::make_shared<ResolvedAccount>();
    // sidText is given only the pointer, so the bytes must form a complete SID; the length of the
    // view serves the cache key alone.
    if (const auto account = lookupAccount(sidText(sid.data()))) {
      resolved->found = true;
      resolved->use = account->use;
      resolved->name = account->name;
      resolved->domain = account->domain;
      resolved->wideName = utf8To16(account->name);
      resolved->wideDomain = utf8To16(account->domain);
    }
    std::lock_guard lock(mutex_);
    // A change made while this look-up ran is seen at the next one; its answer is not kept.
    if (accounts == accountsSeen_ && facts == factsSeen_) {
      // A full cache is emptied whole instead of dropping single entries. Answers already handed
      // out survive, since callers share their ownership.
      if (entries_.size() >= kMaxEntries) entries_.clear();
      entries_.emplace(std::string(sid), resolved);
    }
    return resolved;
  }

 private:
  static constexpr std::size_t kMaxEntries = 4096;

  AccountCache() : accountsSlot_(HostDb::slotOf(kAccountsFacility)), factsSlot_(HostDb::slotOf(kAccountFactsFacility)) {}

  const unsigned accountsSlot_;
  const unsigned factsSlot_;
  std::mutex mutex_;
  // Starting from all ones makes the first resolve see a difference and record the real
  // generations.
  std::uint64_t accountsSeen_ = ~std::uint64_t{0};
  std::uint64_t factsSeen_ = ~std::uint64_t{0};
  std::unordered_map<std::string, std::shared_ptr<const ResolvedAccount>, TransparentHash, std::equal_to<>> entries_;
};

// --- Administration helpers -----------------------------------------------------------------

std::string requireSid(std::string_view nameOrSid) {
  // Anything that starts with "S-" is treated as a SID and is not tried as a name afterwards. The
  // trip through bytes and back gives one spelling, so "s-1-1-0" reaches the tables as S-1-1-0.
  // Whether an account with that SID exists is not checked here.
  if (nameOrSid.size() > 2 && (nameOrSid[0] == 'S' || nameOrSid[0] == 's') && nameOrSid[1] == '-') {
    if (const auto bytes = sidFromText(nameOrSid)) return sidText(bytes->data());
    throw AccountError(ERROR_INVALID_SID, "not a valid SID: " + std::string(nameOrSid));
  }
  if (auto named = lookupAccountName(nameOrSid)) return named->sid;
  throw AccountError(ERROR_NONE_MAPPED, "no such account: " + std::string(nameOrSid));
}

std::string requireGroup(std::string_view group) {
  const std::string sid = requireSid(group);
  const auto account = lookupAccount(sid);
  // SidTypeGroup passes too, so the machine's None group can be given members. Everyone and the
  // other SidTypeWellKnownGroup entries are refused as the group, though they may be members of
  // one.
  if (!account || (account->use != SidTypeAlias && account->use != SidTypeGroup))
    throw AccountError(ERROR_NO_SUCH_ALIAS, "not a local group: " + std::string(group));
  return sid;
}

// The statement must take one text as ?1 and give text in its first column. All rows are copied
// before the lock goes, so callers can run further queries while walking the result.
std::vector<std::string> accountColumn(HostDb& db, const char* sql, const std::string& key) {
  std::vector<std::string> values;
  auto lock = db.lock();
  Query q = db.query(sql);
  q.bind(1, key);
  while (q.step()) values.emplace_back(q.text(0));
  return values;
}

}  // namespace

std::optional<AccountRecord> lookupAccount(const std::string& sid) {
  if (const WellKnown* w = findWellKnown(sid)) return AccountRecord{w->domain, w->name, w->use};
  const std::string machine = hostFact("MachineSid");
  if (sid == machine) return AccountRecord{hostFact("ComputerName"), hostFact("ComputerName"), SidTypeDomain};
  if (const auto rid = machineRid(sid, machine)) return machineAccount(*rid);
  return std::nullopt;
}

// The view only borrows the caller's bytes for the call; the cache copies them when it keeps an
// entry.
std::shared_ptr<const ResolvedAccount> resolveAccount(const void* sid, DWORD length) {
  return AccountCache::instance().resolve(std::string_view(static_cast<const char*>(sid), length));
}

// Accepts "name" and "DOMAIN\name", split at the first backslash. The order of the steps decides
// who wins a shared name: well-known accounts, then stored ones, then Linux users.
std::optional<NamedAccount> lookupAccountName(std::string_view name) {
  const std::size_t slash = name.find('\\');
  const bool qualified = slash != std::string_view::npos;
  const std::string_view domain = qualified ? name.substr(0, slash) : std::string_view();
  const std::string_view account = qualified ? name.substr(slash + 1) : name;
  const std::string computer = hostFact("ComputerName");
  // A domain named alone: "BUILTIN", "NT AUTHORITY", the computer's name.
  if (account.empty() || (!qualified && (sameAccountName(account, kBuiltin) || sameAccountName(account, kNtAuthority) ||
                                         sameAccountName(account, computer)))) {
    // The account part is empty for "BUILTIN\", which therefore means the same as "BUILTIN".
    const std::string_view wanted = account.empty() ? domain : account;
    if (sameAccountName(wanted, kBuiltin)) return NamedAccount{"S-1-5-32", {kBuiltin, kBuiltin, SidTypeDomain}};
    if (sameAccountName(wanted, kNtAuthority)) return NamedAccount{"S-1-5", {kNtAuthority, "", SidTypeDomain}};
    if (sameAccountName(wanted, computer)) return NamedAccount{hostFact("MachineSid"), {computer, computer, SidTypeDomain}};
    return std::nullopt;
  }
  for (const WellKnown& w : wellKnownAccounts()) {
    // Domain rows were dealt with above and are passed over. Without a domain any row's name will
    // do, so "SYSTEM" and "NT AUTHORITY\SYSTEM" both give S-1-5-18, while "BUILTIN\SYSTEM" does
    // not.
    if (w.use == SidTypeDomain || !sameAccountName(account, w.name)) continue;
    if (!qualified || sameAccountName(domain, w.domain)) return NamedAccount{w.sid, {w.domain, w.name, w.use}};
  }
  // What remains are the machine's own accounts, so any other domain ends the search.
  if (qualified && !sameAccountName(domain, computer)) return std::nullopt;
  const std::string machine = hostFact("MachineSid");
  if (auto stored = accountByName(accountsDb(), account)) {
    return NamedAccount{machine + "-" + std::to_string(stored->rid), {computer, stored->name, stored->use}};
  }
  // A uid at or beyond the width of the Linux range would give an identifier belonging to local
  // accounts, so it is not mapped. Root named here gets its machine account, not the
  // Administrators SID that ownerSidOfUser gives for uid 0.
  if (const auto uid = linuxUserId(std::string(account)); uid && *uid < kFirstLocalRid - kFirstLinuxUserRid) {
    return NamedAccount{machine + "-" + std::to_string(kFirstLinuxUserRid + *uid),
                        {computer, std::string(account), SidTypeUser}};
  }
  return std::nullopt;
}

std::string ownerSidOfUser(uid_t uid) {
  if (uid == 0) return kAdministratorsSid;
  return hostFact("MachineSid") + "-" + std::to_string(kFirstLinuxUserRid + uid);
}

std::string machineNoneGroupSid() { return hostFact("MachineSid") + "-513"; }

std::string processAccountSid() { return hostFact("ProcessAccount"); }

// Starts from the groups that follow from the kind of account, then adds the stored memberships,
// direct and indirect. For an ordinary user with the initial tables, Authenticated Users is a
// member of S-1-5-32-545, so Users joins the list without a row for that user.
std::vector<std::string> tokenGroups(const std::string& accountSid) {
  HostDb& db = accountsDb();
  const std::string machine = hostFact("MachineSid");
  std::set<std::string> groups = {kEveryoneSid, "S-1-2-0"};
  // S-1-5-7 is the anonymous logon, the one account not counted among Authenticated Users.
  if (accountSid != "S-1-5-7") groups.insert("S-1-5-11");
  if (accountSid == kSystemSid) groups.insert(kAdministratorsSid);
  if (accountSid == "S-1-5-19" || accountSid == "S-1-5-20") groups.insert("S-1-5-6");
  // Only user accounts belong to None. An unknown identifier falls back to an empty record, whose
  // use is not SidTypeUser.
  if (const auto rid = machineRid(accountSid, machine); rid && lookupAccount(accountSid).value_or(AccountRecord{}).use ==
                                                                  SidTypeUser) {
    groups.insert(machine + "-513");
  }
  // Local groups may hold other groups (Users holds Authenticated Users): follow them to the end.
  std::vector<std::string> pending(groups.begin(), groups.end());
  pending.push_back(accountSid);
  while (!pending.empty()) {
    const std::string member = storedForm(pending.back());
    pending.pop_back();
    for (const std::string& group : accountColumn(db, "SELECT grp FROM account_members WHERE member = ?1", member)) {
      const std::string sid = expandedForm(group, machine);
      // A group is queued only when it is new to the set. Groups that contain each other are thus
      // visited once, and the loop ends.
      if (groups.insert(sid).second) pending.push_back(sid);
    }
  }
  // The account can get in by being one of the starting groups, as Everyone is, or through a
  // membership loop. The result never lists the account itself.
  groups.erase(accountSid);
  return {groups.begin(), groups.end()};
}

// Joins the direct grants of the account with those of every group tokenGroups finds. The account
// is added by hand because that list leaves it out, and the set removes privileges granted more
// than once.
std::vector<std::string> heldPrivileges(const std::string& accountSid) {
  HostDb& db = accountsDb();
  std::set<std::string> held;
  std::vector<std::string> holders = tokenGroups(accountSid);
  holders.push_back(accountSid);
  for (const std::string& holder : holders) {
    for (std::string& p : accountColumn(db, "SELECT privilege FROM account_rights WHERE account = ?1", storedForm(holder)))
      held.insert(std::move(p));
  }
  return {held.begin(), held.end()};
}

// Indirect membership counts, for example through a local group that is itself in Administrators.
bool isAdministrator(const std::string& accountSid) {
  const std::vector<std::string> groups = tokenGroups(accountSid);
  return std::find(groups.begin(), groups.end(), kAdministratorsSid) != groups.end();
}

// Lists the fixed BUILTIN groups first, with empty comments, then the stored accounts by relative
// identifier. Linux users have no rows and do not appear.
std::vector<LocalAccount> localAccounts() {
  std::vector<LocalAccount> list;
  for (const WellKnown& w : wellKnownAccounts()) {
    if (w.use == SidTypeAlias) list.push_back({w.sid, w.domain, w.name, w.use, ""});
  }
  HostDb& db = accountsDb();
  const std::string machine = hostFact("MachineSid");
  const std::string computer = hostFact("ComputerName");
  auto lock = db.lock();
  Query q = db.query("SELECT rid, name, kind, comment FROM accounts ORDER BY rid");
  while (q.step()) {
    list.push_back({machine + "-" + std::to_string(q.integer(0)), computer, std::string(q.text(1)),
                    static_cast<SID_NAME_USE>(q.integer(2)), std::string(q.text(3))});
  }
  return list;
}

std::string addLocalAccount(std::string_view name, SID_NAME_USE use, std::string_view comment) {
  if (use != SidTypeUser && use != SidTypeAlias) throw AccountError(ERROR_INVALID_PARAMETER, "not a user or group");
  const DWORD taken = use == SidTypeUser ? ERROR_USER_EXISTS : ERROR_ALIAS_EXISTS;
  // The length is counted in bytes of the text. A backslash in particular must stay out, since
  // lookupAccountName would read what stands before it as a domain.
  if (name.empty() || name.size() > 256 || name.find_first_of("\\/\"[]:|<>+=;,?*@") != std::string_view::npos)
    throw AccountError(ERROR_INVALID_PARAMETER, "not a valid account name: " + std::string(name));
  // This covers well-known names, stored accounts and Linux users, but runs before the
  // transaction. The UNIQUE name column still bars a second row if another process adds the same
  // name in between.
  if (lookupAccountName(name) || lookupAccountName(std::string(kBuiltin) + "\\" + std::string(name)))
    throw AccountError(taken, "the name is taken: " + std::string(name));
  HostDb& db = accountsDb();
  HostDb::WriteTransaction txn(db, kAccountsFacility);
  std::int64_t rid = kFirstLocalRid;
  {
    // Takes the highest local identifier plus one: rows at offsets 0, 1 and 3 from kFirstLocalRid
    // give offset 4. Without such rows MAX is null and the first local identifier stays. Choosing
    // inside the write transaction keeps two writers from picking the same number.
    Query q = db.query("SELECT MAX(rid) + 1 FROM accounts WHERE rid >= ?1");
    if (q.bind(1, static_cast<std::int64_t>(kFirstLocalRid)).step() && !q.isNull(0)) rid = q.integer(0);
  }
  db.query("INSERT INTO accounts(rid, name, kind, comment) VALUES(?1, ?2, ?3, ?4)")
      .bind(1, rid)
      .bind(2, name)
      .bind(3, static_cast<std::int64_t>(use))
      .bind(4, comment)
      .run();
  txn.commit();
  return hostFact("MachineSid") + "-" + std::to_string(rid);
}

// Works on stored rows only, by bare name. Linux users and the fixed groups have no row and end in
// ERROR_NONE_MAPPED.
void removeLocalAccount(std::string_view name) {
  HostDb& db = accountsDb();
  const auto stored = accountByName(db, name);
  if (!stored) throw AccountError(ERROR_NONE_MAPPED, "no such account: " + std::string(name));
  if (stored->builtin) throw AccountError(ERROR_ACCESS_DENIED, "a built-in account stays: " + std::string(name));
  const std::string key = ridKey(stored->rid);
  HostDb::WriteTransaction txn(db, kAccountsFacility);
  db.query("DELETE FROM accounts WHERE rid = ?1").bind(1, static_cast<std::int64_t>(stored->rid)).run();
  // The key is removed both as group and as member. The highest identifier can be given out again
  // by addLocalAccount, and a new account would otherwise inherit the old one's memberships and
  // rights.
  db.query("DELETE FROM account_members WHERE grp = ?1 OR member = ?1").bind(1, key).run();
  db.query("DELETE FROM account_rights WHERE account = ?1").bind(1, key).run();
  txn.commit();
}

void addGroupMember(std::string_view group, std::string_view member) {
  const std::string groupSid = requireGroup(group);
  const std::string memberSid = requireSid(member);
  // Only direct self-membership is refused. A loop through a second group can be stored, and
  // tokenGroups copes with it.
  if (groupSid == memberSid) throw AccountError(ERROR_INVALID_PARAMETER, "a group cannot hold itself");
  HostDb& db = accountsDb();
  HostDb::WriteTransaction txn(db, kAccountsFacility);
  const int added = db.query("INSERT OR IGNORE INTO account_members(grp, member) VALUES(?1, ?2)")
                        .bind(1, storedForm(groupSid))
                        .bind(2, storedForm(memberSid))
                        .run();
  // No row was added because the pair exists already. The throw leaves before the commit.
  if (added == 0) throw AccountError(ERROR_MEMBER_IN_ALIAS, std::string(member) + " is already a member");
  txn.commit();
}

void removeGroupMember(std::string_view group, std::string_view member) {
  const std::string groupSid = requireGroup(group);
  const std::string memberSid = requireSid(member);
  HostDb& db = accountsDb();
  HostDb::WriteTransaction txn(db, kAccountsFacility);
  const int removed = db.query("DELETE FROM account_members WHERE grp = ?1 AND member = ?2")
                          .bind(1, storedForm(groupSid))
                          .bind(2, storedForm(memberSid))
                          .run();
  // The SID forms are the same as in addGroupMember, so a member can be removed by name or by SID,
  // however it was added.
  if (removed == 0) throw AccountError(ERROR_MEMBER_NOT_IN_ALIAS, std::string(member) + " is not a member");
  txn.commit();
}

// The order is that of the stored text: "#" entries come before "S-" ones, and "#1000" before
// "#500".
std::vector<std::string> groupMembers(std::string_view group) {
  const std::string machine = hostFact("MachineSid");
  std::vector<std::string> members;
  for (const std::string& stored :
       accountColumn(accountsDb(), "SELECT member FROM account_members WHERE grp = ?1 ORDER BY member",
              storedForm(requireGroup(group)))) {
    members.push_back(expandedForm(stored, machine));
  }
  return members;
}

void grantPrivilege(std::string_view account, std::string_view privilege) {
  const std::string sid = requireSid(account);
  // The name goes to its LUID and back, so the table holds the spelling privilegeName gives, and
  // grants and revocations of one privilege meet in the same row.
  const auto luid = privilegeLuid(privilege);
  if (!luid) throw AccountError(ERROR_NO_SUCH_PRIVILEGE, "no such privilege: " + std::string(privilege));
  HostDb& db = accountsDb();
  HostDb::WriteTransaction txn(db, kAccountsFacility);
  // Granting a privilege the account already has directly changes nothing and is no error, unlike
  // adding a member twice.
  db.query("INSERT OR IGNORE INTO account_rights(account, privilege) VALUES(?1, ?2)")
      .bind(1, storedForm(sid))
      .bind(2, privilegeName(*luid))
      .run();
  txn.commit();
}

void revokePrivilege(std::string_view account, std::string_view privilege) {
  const std::string sid = requireSid(account);
  const auto luid = privilegeLuid(privilege);
  if (!luid) throw AccountError(ERROR_NO_SUCH_PRIVILEGE, "no such privilege: " + std::string(privilege));
  HostDb& db = accountsDb();
  HostDb::WriteTransaction txn(db, kAccountsFacility);
  // Only the direct grant goes. The account may still hold the privilege through a group, and
  // revoking one it was not granted passes silently.
  db.query("DELETE FROM account_rights WHERE account = ?1 AND privilege = ?2")
      .bind(1, storedForm(sid))
      .bind(2, privilegeName(*luid))
      .run();
  txn.commit();
}

// Direct grants only; heldPrivileges adds those that come through groups.
std::vector<std::string> accountPrivileges(std::string_view account) {
  return accountColumn(accountsDb(), "SELECT privilege FROM account_rights WHERE account = ?1 ORDER BY privilege",
                storedForm(requireSid(account)));
}

std::string accountSidOf(std::string_view nameOrSid) { return requireSid(nameOrSid); }

}  // namespace win::sim
