/*
 * Stores and looks up the simulated domain in SQLite tables of the shared host database. The
 * database is reached through domainDb, which asks for the tables on first use. Readers hold the
 * database lock while they copy rows into plain values; writers work inside a WriteTransaction and
 * take effect at its commit. A domain row must exist before controllers, directory entries or
 * domain settings can be written, and a logon time needs its controller to be listed first.
 */
#include "win/sim/accounts/domain.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "win/sim/host/case_fold.h"
#include "win/sim/host/host_db.h"
#include "win/sim/host/host_facts.h"
#include "win/sim/host/text.h"

namespace win::sim {

namespace {

// Names both the schema registration and the write transactions, so the two must use the same
// text.
constexpr const char* kDomainFacility = "domain";

void domainVersion1(HostDb& db) {
  // The CHECK on id allows a single row, so the table holds one domain or none.
  db.execute(
      "CREATE TABLE domain_info("
      "  id INTEGER PRIMARY KEY CHECK (id = 1),"
      "  flat TEXT NOT NULL, dns TEXT NOT NULL, directory INTEGER NOT NULL, mixed INTEGER NOT NULL)");
  // SQLite fills in position when an insert leaves it out, one above the highest present, which
  // records the order of adding. NOCASE makes names that differ only in ASCII letter case
  // duplicates.
  db.execute("CREATE TABLE domain_controllers(position INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE)");
  db.execute(
      "CREATE TABLE domain_logons(controller TEXT NOT NULL COLLATE NOCASE, account TEXT NOT NULL COLLATE NOCASE,"
      "  time INTEGER NOT NULL, PRIMARY KEY(controller, account))");
  // The groups column holds the SID texts joined by commas, written by joinSids and split again in
  // directoryUsers.
  db.execute(
      "CREATE TABLE directory_users(name TEXT PRIMARY KEY COLLATE NOCASE, relative TEXT NOT NULL,"
      "  timestamp INTEGER NOT NULL, groups TEXT NOT NULL)");
  db.execute("CREATE TABLE directory_groups(name TEXT PRIMARY KEY COLLATE NOCASE, description TEXT NOT NULL)");
}

// The static reference is set up once, on the first call. If require throws, the setup does not
// count as done and the next call tries again.
HostDb& domainDb() {
  static HostDb& db = [&]() -> HostDb& {
    static const HostDb::Facility facility{kDomainFacility, {&domainVersion1}};
    HostDb& opened = HostDb::instance();
    opened.require(facility);
    return opened;
  }();
  return db;
}

// The cast matters: isalnum has undefined behaviour for a negative char, which bytes above 127 can
// be.
bool domainLabelChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; }

// Refuses empty labels as well as foreign characters: "corp..test", ".corp" and "corp." all fail,
// while a single label such as "corp" passes. The what text opens the error message.
void requireDnsName(std::string_view name, const char* what) {
  bool sound = !name.empty() && name.size() <= 253 && name.front() != '.' && name.back() != '.' &&
               name.find("..") == std::string_view::npos;
  for (char c : name) sound = sound && (domainLabelChar(c) || c == '.');
  if (!sound) throw std::invalid_argument(std::string(what) + " must be a DNS name (letters, digits, '-', '.')");
}

// Called inside the caller's write transaction, so the check and the write that follows belong
// together.
void requireDomain(HostDb& db) {
  Query q = db.query("SELECT 1 FROM domain_info");
  if (!q.step()) throw std::invalid_argument("the host is in no domain (velun-host domain set)");
}

// The short (NetBIOS) name of a controller's DNS host name.
std::u16string domainShortName(std::string_view dnsHostName) {
  // Without a dot, find gives npos and substr returns the whole name.
  return utf8To16(dnsHostName.substr(0, dnsHostName.find('.')));
}

std::string joinSids(const std::vector<std::string>& sids) {
  std::string joined;
  for (const std::string& sid : sids) joined += (joined.empty() ? "" : ",") + sid;
  return joined;
}

}  // namespace

std::optional<DomainInfo> domainInfo() {
  HostDb& db = domainDb();
  // Held until return, so the row is read and copied under the lock.
  auto held = db.lock();
  Query q = db.query("SELECT flat, dns, directory, mixed FROM domain_info");
  if (!q.step()) return std::nullopt;
  return DomainInfo{std::string(q.text(0)), std::string(q.text(1)), q.integer(2) != 0, static_cast<int>(q.integer(3))};
}

void setDomain(std::string_view flatName, std::string_view dnsName) {
  bool flatSound = !flatName.empty() && flatName.size() <= 15;
  for (char c : flatName) flatSound = flatSound && domainLabelChar(c);
  if (!flatSound) throw std::invalid_argument("the flat domain name takes 1 to 15 letters, digits or '-'");
  requireDnsName(dnsName, "the domain's DNS name");
  HostDb& db = domainDb();
  HostDb::WriteTransaction txn(db, kDomainFacility);
  // The first call inserts directory = 1 and mixed = 0. Later calls change only the two names, so
  // a value set by setDomainMixed survives a rename.
  db.query(
        "INSERT INTO domain_info(id, flat, dns, directory, mixed) VALUES(1, ?1, ?2, 1, 0)"
        " ON CONFLICT(id) DO UPDATE SET flat = ?1, dns = ?2")
      .bind(1, flatName)
      .bind(2, dnsName)
      .run();
  txn.commit();
}

void clearDomain() {
  HostDb& db = domainDb();
  HostDb::WriteTransaction txn(db, kDomainFacility);
  // All five tables are emptied in one transaction. A table added to the schema must be listed
  // here too, or its rows would carry over into the next domain.
  for (const char* table : {"domain_info", "domain_controllers", "domain_logons", "directory_users", "directory_groups"})
    db.query(std::string("DELETE FROM ") + table).run();
  txn.commit();
}

void setDomainDirectory(bool answers) {
  HostDb& db = domainDb();
  HostDb::WriteTransaction txn(db, kDomainFacility);
  // Without a row the UPDATE would change nothing and still succeed, so the missing domain is
  // reported here.
  requireDomain(db);
  db.query("UPDATE domain_info SET directory = ?1").bind(1, answers ? 1 : 0).run();
  txn.commit();
}

void setDomainMixed(int value) {
  // -1 is stored as it is and stands for an attribute that is not set.
  if (value < -1 || value > 1) throw std::invalid_argument("ntMixedDomain is 0 or 1 (or unset)");
  HostDb& db = domainDb();
  HostDb::WriteTransaction txn(db, kDomainFacility);
  requireDomain(db);
  db.query("UPDATE domain_info SET mixed = ?1").bind(1, value).run();
  txn.commit();
}

std::vector<std::string> domainControllers() {
  HostDb& db = domainDb();
  auto held = db.lock();
  std::vector<std::string> names;
  // Callers take the first name as the primary controller, so the order is part of the result.
  Query q = db.query("SELECT name FROM domain_controllers ORDER BY position");
  while (q.step()) names.emplace_back(q.text(0));
  return names;
}

void addDomainController(std::string_view dnsHostName) {
  requireDnsName(dnsHostName, "a controller's DNS host name");
  // The index of the first dot is the length of the first label: 3 for dc1.corp.example.test. A
  // name with no dot is refused too, since npos is greater than 15.
  if (dnsHostName.find('.') > 15) throw std::invalid_argument("a controller's first label takes at most 15 characters");
  HostDb& db = domainDb();
  HostDb::WriteTransaction txn(db, kDomainFacility);
  requireDomain(db);
  // Adding a known name again is ignored, so it keeps its place and the primary does not change.
  db.query("INSERT OR IGNORE INTO domain_controllers(name) VALUES(?1)").bind(1, dnsHostName).run();
  txn.commit();
}

std::string domainControllerNamed(std::u16string_view server) {
  if (server.substr(0, 2) == u"\\\\") server.remove_prefix(2);
  if (server.empty()) return {};
  // Matches the full name or its first label and returns the stored spelling. If two controllers
  // share a first label, the short name finds the one added first.
  for (const std::string& controller : domainControllers()) {
    if (equalsIgnoreCase(server, utf8To16(controller)) || equalsIgnoreCase(server, domainShortName(controller)))
      return controller;
  }
  return {};
}

std::uint32_t domainLastLogon(std::string_view controller, std::string_view account) {
  HostDb& db = domainDb();
  auto held = db.lock();
  Query q = db.query("SELECT time FROM domain_logons WHERE controller = ?1 AND account = ?2");
  // A missing row and a stored time of 0 give the same result.
  return q.bind(1, controller).bind(2, account).step() ? static_cast<std::uint32_t>(q.integer(0)) : 0;
}

void setDomainLastLogon(std::string_view controller, std::string_view account, std::uint32_t seconds) {
  if (account.empty()) throw std::invalid_argument("an account name is missing");
  HostDb& db = domainDb();
  HostDb::WriteTransaction txn(db, kDomainFacility);
  // The listed controller stands in for a requireDomain check: controllers can be added only
  // within a domain, and clearDomain removes them along with it.
  Query known = db.query("SELECT 1 FROM domain_controllers WHERE name = ?1");
  if (!known.bind(1, controller).step()) throw std::invalid_argument("no controller named " + std::string(controller));
  // Names are unique, so this second step finds no further row and runs the lookup to its end
  // before the write.
  known.step();
  // The key is controller and account, so a newer time replaces the old one for that pair and
  // leaves the other controllers' times alone.
  db.query("INSERT OR REPLACE INTO domain_logons(controller, account, time) VALUES(?1, ?2, ?3)")
      .bind(1, controller)
      .bind(2, account)
      .bind(3, static_cast<std::int64_t>(seconds))
      .run();
  txn.commit();
}

std::vector<DirectoryUser> directoryUsers() {
  HostDb& db = domainDb();
  auto held = db.lock();
  std::vector<DirectoryUser> users;
  Query q = db.query("SELECT name, relative, timestamp, groups FROM directory_users ORDER BY name");
  while (q.step()) {
    DirectoryUser user{std::string(q.text(0)), std::string(q.text(1)), static_cast<std::uint64_t>(q.integer(2)), {}};
    std::string_view groups = q.text(3);
    // For "A,B" the first pass takes "A" and drops two characters; the second finds no comma,
    // takes "B" and drops the rest. The min calls keep npos and the step past the comma within the
    // text.
    while (!groups.empty()) {
      const std::size_t comma = std::min(groups.find(','), groups.size());
      user.tokenGroups.emplace_back(groups.substr(0, comma));
      groups.remove_prefix(std::min(comma + 1, groups.size()));
    }
    users.push_back(std::move(user));
  }
  return users;
}

std::vector<DirectoryGroup> directoryGroups() {
  HostDb& db = domainDb();
  auto held = db.lock();
  std::vector<DirectoryGroup> groups;
  Query q = db.query("SELECT name, description FROM directory_groups ORDER BY name");
  while (q.step()) groups.push_back({std::string(q.text(0)), std::string(q.text(1))});
  return groups;
}

void addDirectoryUser(const DirectoryUser& user) {
  // Checked before the transaction starts, so a bad entry never opens one.
  if (user.samAccountName.empty() || user.relativeName.empty())
    throw std::invalid_argument("a directory user needs an account name and a relative name");
  HostDb& db = domainDb();
  HostDb::WriteTransaction txn(db, kDomainFacility);
  requireDomain(db);
  // Replaces the whole row, group list included, when the name matches in any ASCII letter case.
  db.query("INSERT OR REPLACE INTO directory_users(name, relative, timestamp, groups) VALUES(?1, ?2, ?3, ?4)")
      .bind(1, user.samAccountName)
      .bind(2, user.relativeName)
      .bind(3, static_cast<std::int64_t>(user.lastLogonTimestamp))
      .bind(4, joinSids(user.tokenGroups))
      .run();
  txn.commit();
}

void addDirectoryGroup(const DirectoryGroup& group) {
  if (group.samAccountName.empty()) throw std::invalid_argument("a directory group needs an account name");
  HostDb& db = domainDb();
  HostDb::WriteTransaction txn(db, kDomainFacility);
  requireDomain(db);
  // An existing group of that name is replaced together with its description.
  db.query("INSERT OR REPLACE INTO directory_groups(name, description) VALUES(?1, ?2)")
      .bind(1, group.samAccountName)
      .bind(2, group.description)
      .run();
  txn.commit();
}

std::string namingContextOf(std::string_view dnsName) {
  std::string context;
  while (!dnsName.empty()) {
    // The last label has no dot after it, so the text's size serves as its end and the loop then
    // stops on an empty name. An empty input gives an empty context.
    const std::size_t dot = std::min(dnsName.find('.'), dnsName.size());
    context += (context.empty() ? "DC=" : ",DC=") + std::string(dnsName.substr(0, dot));
    dnsName.remove_prefix(std::min(dot + 1, dnsName.size()));
  }
  return context;
}

}  // namespace win::sim
