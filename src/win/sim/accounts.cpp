/*
 * Turns SID texts into account names and Linux uids into owner SIDs. lookupAccount tries a fixed
 * table first, then the machine SID itself, then the machine SID followed by one relative
 * identifier, which machineAccount maps to a built-in name or a Linux user. The computer name and
 * machine SID are asked of hostFact in each call that needs them; the constant table is the only
 * state kept here. ownerSidOfUser and machineAccount share the offset kFirstUserRid, so the SID
 * made for a non-root uid resolves back to that user.
 */
#include "win/sim/accounts.h"

#include <pwd.h>

#include <charconv>
#include <map>
#include <vector>

#include "win/sim/host_facts.h"

namespace win::sim {

namespace {

constexpr const char* kNtAuthority = "NT AUTHORITY";
constexpr const char* kBuiltin = "BUILTIN";
constexpr unsigned kFirstUserRid = 1000;

const std::map<std::string, AccountRecord>& wellKnownAccounts() {
  static const std::map<std::string, AccountRecord> accounts = {
      {"S-1-0-0", {"", "NULL SID", SidTypeWellKnownGroup}},
      {"S-1-1-0", {"", "Everyone", SidTypeWellKnownGroup}},
      {"S-1-2-0", {"", "LOCAL", SidTypeWellKnownGroup}},
      {"S-1-3-0", {"", "CREATOR OWNER", SidTypeWellKnownGroup}},
      {"S-1-3-1", {"", "CREATOR GROUP", SidTypeWellKnownGroup}},
      {"S-1-5-2", {kNtAuthority, "NETWORK", SidTypeWellKnownGroup}},
      {"S-1-5-4", {kNtAuthority, "INTERACTIVE", SidTypeWellKnownGroup}},
      {"S-1-5-6", {kNtAuthority, "SERVICE", SidTypeWellKnownGroup}},
      {"S-1-5-7", {kNtAuthority, "ANONYMOUS LOGON", SidTypeWellKnownGroup}},
      {"S-1-5-11", {kNtAuthority, "Authenticated Users", SidTypeWellKnownGroup}},
      {"S-1-5-18", {kNtAuthority, "SYSTEM", SidTypeWellKnownGroup}},
      {"S-1-5-19", {kNtAuthority, "LOCAL SERVICE", SidTypeWellKnownGroup}},
      {"S-1-5-20", {kNtAuthority, "NETWORK SERVICE", SidTypeWellKnownGroup}},
      {"S-1-5-32", {kBuiltin, kBuiltin, SidTypeDomain}},
      {"S-1-5-32-544", {kBuiltin, "Administrators", SidTypeAlias}},
      {"S-1-5-32-545", {kBuiltin, "Users", SidTypeAlias}},
      {"S-1-5-32-546", {kBuiltin, "Guests", SidTypeAlias}},
      {"S-1-5-32-547", {kBuiltin, "Power Users", SidTypeAlias}},
      {"S-1-5-32-551", {kBuiltin, "Backup Operators", SidTypeAlias}},
      {"S-1-5-32-573", {kBuiltin, "Event Log Readers", SidTypeAlias}},
  };
  return accounts;
}

// A uid without an entry, or an entry that cannot be read into the buffer, still gets a name: 1234
// becomes "uid1234". The found name points into the local buffer, so it is copied out on return.
std::string userName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return "uid" + std::to_string(uid);
}

// An account of the machine's own domain, by relative identifier.
std::optional<AccountRecord> machineAccount(unsigned long rid) {
  const std::string machine = hostFact("ComputerName");
  switch (rid) {
    case 500:
      return AccountRecord{machine, "Administrator", SidTypeUser};
    case 501:
      return AccountRecord{machine, "Guest", SidTypeUser};
    case 513:
      return AccountRecord{machine, "None", SidTypeGroup};
    default:
      break;
  }
  // Relative identifier 1000 is uid 0 and 2000 is uid 1000. The uid need not exist, since userName
  // makes up a name for it.
  if (rid >= kFirstUserRid)
    return AccountRecord{machine, userName(static_cast<uid_t>(rid - kFirstUserRid)), SidTypeUser};
  return std::nullopt;
}

}  // namespace

std::optional<AccountRecord> lookupAccount(const std::string& sid) {
  if (auto it = wellKnownAccounts().find(sid); it != wellKnownAccounts().end()) return it->second;
  const std::string domain = hostFact("MachineSid");
  if (sid == domain) return AccountRecord{hostFact("ComputerName"), hostFact("ComputerName"), SidTypeDomain};
  // The dash keeps a longer number from matching: for the domain S-1-5-21-1-2-3, the text
  // S-1-5-21-1-2-34-500 has "4" where the dash must be.
  if (sid.size() > domain.size() + 1 && sid.compare(0, domain.size(), domain) == 0 && sid[domain.size()] == '-') {
    const std::string_view rid(sid.data() + domain.size() + 1, sid.size() - domain.size() - 1);
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(rid.data(), rid.data() + rid.size(), value);
    // The rest must be one number to its end, so "513-1" or "513x" is no account.
    if (error == std::errc() && end == rid.data() + rid.size()) return machineAccount(value);
  }
  return std::nullopt;
}

std::string ownerSidOfUser(uid_t uid) {
  if (uid == 0) return "S-1-5-32-544";
  return hostFact("MachineSid") + "-" + std::to_string(kFirstUserRid + uid);
}

std::string machineNoneGroupSid() { return hostFact("MachineSid") + "-513"; }

std::string processAccountSid() { return hostFact("ProcessAccount"); }

}  // namespace win::sim
