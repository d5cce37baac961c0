// win/sim/accounts/: accounts, groups, the domain, network management, the directory and the
// domain locator of the simulated host. It may use host/, security/ and system/.
//
// The accounts of the simulated host: the well-known and built-in SIDs, the machine's own users,
// groups and local groups (kept in host.db, facility "accounts", with their memberships and the
// privileges each account holds), and the Linux users, seen as machine accounts with relative
// identifier 1000 + uid. Accounts added through the control tool take relative identifiers from
// kFirstLocalRid on, apart from those of the Linux users.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "win/security.h"

namespace win::sim {

inline constexpr DWORD kFirstLinuxUserRid = 1000;
inline constexpr DWORD kFirstLocalRid = 1000000000;

inline constexpr const char* kEveryoneSid = "S-1-1-0";
inline constexpr const char* kSystemSid = "S-1-5-18";
inline constexpr const char* kAdministratorsSid = "S-1-5-32-544";

struct AccountRecord {
  std::string domain;
  std::string name;
  SID_NAME_USE use;
};

// A look-up's answer as the Lookup calls copy it out, in both widths.
struct ResolvedAccount {
  bool found = false;
  SID_NAME_USE use = SidTypeUnknown;
  std::string name;
  std::string domain;
  std::u16string wideName;
  std::u16string wideDomain;
};

// The account of a SID text; nothing for a SID the host does not know.
std::optional<AccountRecord> lookupAccount(const std::string& sid);

// The same for the binary SID, answered from a per-process cache that is dropped whenever any
// process changes the accounts or the host's facts. Throws HostDbError when the host database
// cannot be read.
std::shared_ptr<const ResolvedAccount> resolveAccount(const void* sid, DWORD length);

// The SID text and account of a name: "name", "DOMAIN\name", or a domain alone; without regard
// to case. Nothing for an unknown name.
struct NamedAccount {
  std::string sid;
  AccountRecord account;
};
std::optional<NamedAccount> lookupAccountName(std::string_view name);

// The SID text of the account that owns files of a Linux user: BUILTIN\Administrators for
// root, else the machine account with relative identifier 1000 + uid.
std::string ownerSidOfUser(uid_t uid);

// The SID text of the machine's "None" group.
std::string machineNoneGroupSid();

// The SID text of the account this process runs as (host fact ProcessAccount).
std::string processAccountSid();

// The groups a token of the account holds (Everyone, Authenticated Users, the local groups it
// belongs to directly or through another of its groups, ...), without the account itself.
std::vector<std::string> tokenGroups(const std::string& accountSid);
// The names of the privileges the account holds itself or through its groups, in name order.
std::vector<std::string> heldPrivileges(const std::string& accountSid);
// Whether the account belongs to BUILTIN\Administrators (LocalSystem does).
bool isAdministrator(const std::string& accountSid);

// --- Administration (velun-host account) ----------------------------------------------------

// A failure with the Win32 error code the corresponding Windows call would give.
class AccountError : public std::runtime_error {
 public:
  AccountError(DWORD code, const std::string& what) : std::runtime_error(what), code_(code) {}
  DWORD code() const noexcept { return code_; }

 private:
  DWORD code_;
};

struct LocalAccount {
  std::string sid;
  std::string domain;
  std::string name;
  SID_NAME_USE use;
  std::string comment;
};

// The machine's own accounts (users, groups and local groups) and the built-in local groups.
std::vector<LocalAccount> localAccounts();
// Adds a user (SidTypeUser) or local group (SidTypeAlias) of the machine; its SID text.
// ERROR_USER_EXISTS / ERROR_ALIAS_EXISTS when the name is taken (also by a Linux user).
std::string addLocalAccount(std::string_view name, SID_NAME_USE use, std::string_view comment);
// Removes a machine account added before, with its memberships and rights; the built-in ones
// stay (ERROR_ACCESS_DENIED). ERROR_NONE_MAPPED for an unknown name.
void removeLocalAccount(std::string_view name);
// Members of local groups, both named by account name or SID text.
void addGroupMember(std::string_view group, std::string_view member);
void removeGroupMember(std::string_view group, std::string_view member);
std::vector<std::string> groupMembers(std::string_view group);
// Privileges held by an account itself (not through its groups).
void grantPrivilege(std::string_view account, std::string_view privilege);
void revokePrivilege(std::string_view account, std::string_view privilege);
std::vector<std::string> accountPrivileges(std::string_view account);
// The SID text of an account name or SID text; AccountError ERROR_NONE_MAPPED when unknown.
std::string accountSidOf(std::string_view nameOrSid);

}  // namespace win::sim
