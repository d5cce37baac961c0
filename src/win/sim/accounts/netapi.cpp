// Network management over the simulated host's accounts: its users, local groups and their
// members, and the account policy of the host's facts. A host that is a domain controller is its
// domain's primary controller and its accounts are the domain's.
#include "win/netapi.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "win/error.h"
#include "win/sim/accounts/accounts.h"
#include "win/sim/host/case_fold.h"
#include "win/sim/host/faults.h"
#include "win/sim/accounts/domain.h"
#include "win/sim/host/host_facts.h"
#include "win/sim/accounts/net_block.h"
#include "win/sim/host/text.h"

namespace win {

namespace {

// Relative identifiers of the accounts that netUserFlags reports as disabled.
constexpr DWORD kNetGuestRid = 501;
constexpr DWORD kNetDefaultAccountRid = 503;
constexpr DWORD kNetUtilityAccountRid = 504;
// The ProductType value for which NetGetDCName names the host itself when no domain is set.
constexpr unsigned long kNetDomainControllerProduct = 2;

bool isNetThisMachine(LPCWSTR server) {
  if (server == nullptr || *server == u'\0') return true;
  std::u16string_view name(server);
  if (name.substr(0, 2) == u"\\\\") name.remove_prefix(2);
  return sim::equalsIgnoreCase(name, sim::utf8To16(sim::hostFact("ComputerName")));
}

// The machine itself and every controller of its domain answer for the host's accounts (the
// domain's accounts are the host's own).
bool isNetLocalServer(LPCWSTR server) {
  // The order matters: a null server is accepted by the first test and never reaches
  // domainControllerNamed, whose string view must not be built from a null pointer.
  return isNetThisMachine(server) || !sim::domainControllerNamed(server).empty();
}

// The controller that the server is, whose last logon times it keeps; empty for a machine that
// is none of the domain's controllers.
std::string netControllerOf(LPCWSTR server) {
  // Only a non-null name gets here, because isNetThisMachine accepts null.
  if (!isNetThisMachine(server)) return sim::domainControllerNamed(server);
  // The host may itself be one of the listed controllers; its computer name then matches a first
  // label, and the full stored name comes back as the key for domainLastLogon.
  return sim::domainControllerNamed(sim::utf8To16(sim::hostFact("ComputerName")));
}

// Takes the number after the last dash: S-1-5-32-544 gives 544.
DWORD netRelativeId(const std::string& sid) {
  return static_cast<DWORD>(std::strtoul(sid.substr(sid.rfind('-') + 1).c_str(), nullptr, 10));
}

// Keeps the order of localAccounts. NetQueryDisplayInformation and NetLocalGroupEnum use positions
// in this list as their start index, so reordering it would upset callers that continue from one.
std::vector<sim::LocalAccount> netAccountsOfKind(SID_NAME_USE use) {
  std::vector<sim::LocalAccount> found;
  for (sim::LocalAccount& account : sim::localAccounts()) {
    if (account.use == use) found.push_back(std::move(account));
  }
  return found;
}

// The built-in accounts other than the administrator are switched off, as a new machine has them.
DWORD netUserFlags(const sim::LocalAccount& user) {
  const DWORD rid = netRelativeId(user.sid);
  // 501 gets UF_ACCOUNTDISABLE, while 500 and an ordinary 1001 do not.
  const bool off = rid == kNetGuestRid || rid == kNetDefaultAccountRid || rid == kNetUtilityAccountRid;
  return UF_SCRIPT | UF_NORMAL_ACCOUNT | (off ? UF_ACCOUNTDISABLE : 0);
}

// The result points into the vector passed in, so the caller must keep that vector alive and
// unchanged while using it. A null name finds nothing.
const sim::LocalAccount* netFindByName(const std::vector<sim::LocalAccount>& accounts, LPCWSTR name) {
  if (name == nullptr) return nullptr;
  for (const sim::LocalAccount& account : accounts) {
    if (sim::equalsIgnoreCase(sim::utf8To16(account.name), name)) return &account;
  }
  return nullptr;
}

// The members of a local group (by "DOMAIN\\name") or a global group (by name): entries of one
// text each, all in one block.
NET_API_STATUS netGroupMembers(LPCWSTR server, LPCWSTR name, bool levelKnown, SID_NAME_USE use, LPBYTE* bufptr,
                               LPDWORD entriesread, LPDWORD totalentries, PDWORD_PTR resume) {
  // Errors come in a fixed order: missing pointers, unknown server, unknown level, then unknown
  // group. The outputs are cleared right after the pointer check, so the later failures leave a
  // null buffer and zero counts.
  if (bufptr == nullptr || entriesread == nullptr || totalentries == nullptr) return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  *entriesread = *totalentries = 0;
  if (!isNetLocalServer(server)) return NERR_InvalidComputer;
  if (!levelKnown) return ERROR_INVALID_LEVEL;
  const std::vector<sim::LocalAccount> groups = netAccountsOfKind(use);
  const sim::LocalAccount* group = netFindByName(groups, name);
  // The same failed lookup has a different code for each kind of group.
  if (group == nullptr) return use == SidTypeAlias ? ERROR_NO_SUCH_ALIAS : NERR_GroupNotFound;
  std::vector<std::u16string> names;
  std::size_t units = 0;
  for (const std::string& sid : sim::groupMembers(group->sid)) {
    const auto account = sim::lookupAccount(sid);
    // A member whose account is gone shows as its SID, as the system shows it.
    std::string shown = !account ? sid : account->name;
    // Only local group members carry the domain. Alice of HOST shows as HOST\Alice in a local
    // group and as Alice in a global one.
    if (account && use == SidTypeAlias && !account->domain.empty()) shown = account->domain + "\\" + shown;
    names.push_back(sim::utf8To16(shown));
    // Counts each text plus its terminator, so HOST\Alice adds 11. The total must cover what
    // block.text writes below, or it throws.
    units += names.back().size() + 1;
  }
  // The texts are converted first because the block cannot grow: its size is fixed here, with the
  // pointer array ahead of the texts. An empty group still yields a non-null block that the caller
  // has to free.
  sim::NetBlock block(names.size() * sizeof(LPWSTR), units);
  auto* entries = reinterpret_cast<LPWSTR*>(block.data());
  for (std::size_t i = 0; i < names.size(); ++i) entries[i] = block.text(names[i]);
  *entriesread = *totalentries = static_cast<DWORD>(names.size());
  // The whole list is returned at once, so there is no position to continue from.
  if (resume != nullptr) *resume = 0;
  *bufptr = block.data();
  return NERR_Success;
}

}  // namespace

NET_API_STATUS NetQueryDisplayInformation(LPCWSTR ServerName, DWORD Level, DWORD Index, DWORD EntriesRequested,
                                          DWORD /*PreferredMaximumLength*/, LPDWORD ReturnedEntryCount,
                                          PVOID* SortedBuffer) {
  if (ReturnedEntryCount == nullptr || SortedBuffer == nullptr) return ERROR_INVALID_PARAMETER;
  *ReturnedEntryCount = 0;
  *SortedBuffer = nullptr;
  if (!isNetLocalServer(ServerName)) return NERR_InvalidComputer;
  // Level 1 lists users and level 3 lists global groups; the level also picks the entry type
  // further down.
  if (Level != 1 && Level != 3) return ERROR_INVALID_LEVEL;
  if (const DWORD fault = sim::faultFor("NetQueryDisplayInformation", [] { return std::string(); })) return fault;
  const std::vector<sim::LocalAccount> accounts = netAccountsOfKind(Level == 1 ? SidTypeUser : SidTypeGroup);
  // An index past the end is cut to the list's size, which gives zero entries and success. With 5
  // accounts, index 3 and 10 requested, first is 3 and count is 2.
  const std::size_t first = std::min<std::size_t>(Index, accounts.size());
  const std::size_t count = std::min<std::size_t>(accounts.size() - first, EntriesRequested);
  std::vector<std::u16string> names, comments;
  std::size_t units = 0;
  for (std::size_t i = first; i < first + count; ++i) {
    names.push_back(sim::utf8To16(accounts[i].name));
    comments.push_back(sim::utf8To16(accounts[i].comment));
    // Three terminators: name, comment and the empty full name that only users have. For groups
    // one unit per entry stays unused.
    units += names.back().size() + comments.back().size() + 3;
  }
  sim::NetBlock block(count * (Level == 1 ? sizeof(NET_DISPLAY_USER) : sizeof(NET_DISPLAY_GROUP)), units);
  for (std::size_t i = 0; i < count; ++i) {
    const sim::LocalAccount& account = accounts[first + i];
    // Numbered from 1 over the whole list, so the last entry's value passed back as Index
    // continues right after it: after entries 0 and 1 it is 2.
    const auto next = static_cast<DWORD>(first + i + 1);
    if (Level == 1) {
      NET_DISPLAY_USER& user = reinterpret_cast<NET_DISPLAY_USER*>(block.data())[i];
      user.usri1_name = block.text(names[i]);
      user.usri1_comment = block.text(comments[i]);
      user.usri1_flags = netUserFlags(account);
      user.usri1_full_name = block.text(u"");
      user.usri1_user_id = netRelativeId(account.sid);
      user.usri1_next_index = next;
    } else {
      NET_DISPLAY_GROUP& group = reinterpret_cast<NET_DISPLAY_GROUP*>(block.data())[i];
      group.grpi3_name = block.text(names[i]);
      group.grpi3_comment = block.text(comments[i]);
      group.grpi3_group_id = netRelativeId(account.sid);
      group.grpi3_attributes = 0x7;  // mandatory, enabled by default, enabled
      group.grpi3_next_index = next;
    }
  }
  *ReturnedEntryCount = static_cast<DWORD>(count);
  *SortedBuffer = block.data();
  // Accounts left beyond this page give ERROR_MORE_DATA, and the entries returned with it are
  // valid.
  return first + count < accounts.size() ? ERROR_MORE_DATA : NERR_Success;
}

NET_API_STATUS NetUserGetInfo(LPCWSTR servername, LPCWSTR username, DWORD level, LPBYTE* bufptr) {
  if (bufptr == nullptr) return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  if (!isNetLocalServer(servername)) return NERR_InvalidComputer;
  if (level != 2) return ERROR_INVALID_LEVEL;
  const std::vector<sim::LocalAccount> users = netAccountsOfKind(SidTypeUser);
  // The pointer refers to an element of users, which stays in scope until the end of the call.
  const sim::LocalAccount* user = netFindByName(users, username);
  if (user == nullptr) return NERR_UserNotFound;
  const std::u16string name = sim::utf8To16(user->name);
  const std::u16string comment = sim::utf8To16(user->comment);
  const std::u16string logonServer = u"\\\\*";
  // The name, the comment, the logon server and seven empty texts, each with its terminator.
  sim::NetBlock block(sizeof(USER_INFO_2), name.size() + comment.size() + logonServer.size() + 10);
  // The block starts zeroed, so fields not assigned below read as 0 or null.
  auto* info = reinterpret_cast<USER_INFO_2*>(block.data());
  info->usri2_name = block.text(name);
  info->usri2_password = nullptr;
  info->usri2_priv = netRelativeId(user->sid) == 500 ? 2 : 1;  // administrator or user
  info->usri2_home_dir = block.text(u"");
  info->usri2_comment = block.text(comment);
  info->usri2_flags = netUserFlags(*user);
  info->usri2_script_path = block.text(u"");
  info->usri2_full_name = block.text(u"");
  info->usri2_usr_comment = block.text(u"");
  info->usri2_parms = block.text(u"");
  info->usri2_workstations = block.text(u"");
  // Each controller keeps its own times, so the same user can show different values depending on
  // the server asked. If the server is not a listed controller the field stays 0, the same as for
  // no recorded logon.
  const std::string controller = netControllerOf(servername);
  if (!controller.empty()) info->usri2_last_logon = sim::domainLastLogon(controller, user->name);
  info->usri2_acct_expires = TIMEQ_FOREVER;
  info->usri2_max_storage = 0xFFFFFFFF;
  // 7 days of 24 hours, one unit per hour.
  info->usri2_units_per_week = 168;
  info->usri2_logon_server = block.text(logonServer);
  *bufptr = block.data();
  return NERR_Success;
}

NET_API_STATUS NetUserModalsGet(LPCWSTR servername, DWORD level, LPBYTE* bufptr) {
  if (bufptr == nullptr) return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  if (!isNetLocalServer(servername)) return NERR_InvalidComputer;
  if (level != 0) return ERROR_INVALID_LEVEL;
  // This structure has no texts, so the block is only the head. Two of its fields are set and the
  // rest stay 0.
  sim::NetBlock block(sizeof(USER_MODALS_INFO_0), 0);
  auto* info = reinterpret_cast<USER_MODALS_INFO_0*>(block.data());
  info->usrmod0_max_passwd_age = static_cast<DWORD>(sim::hostFactNumber("MaxPasswordAge"));
  info->usrmod0_force_logoff = TIMEQ_FOREVER;
  *bufptr = block.data();
  return NERR_Success;
}

NET_API_STATUS NetLocalGroupEnum(LPCWSTR servername, DWORD level, LPBYTE* bufptr, DWORD /*prefmaxlen*/,
                                 LPDWORD entriesread, LPDWORD totalentries, PDWORD_PTR resumehandle) {
  if (bufptr == nullptr || entriesread == nullptr || totalentries == nullptr) return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  *entriesread = *totalentries = 0;
  if (!isNetLocalServer(servername)) return NERR_InvalidComputer;
  if (level != 1) return ERROR_INVALID_LEVEL;
  const std::vector<sim::LocalAccount> groups = netAccountsOfKind(SidTypeAlias);
  // The resume handle is read as a group index; null starts at 0 and a value past the end gives an
  // empty list.
  const std::size_t first = std::min<std::size_t>(resumehandle != nullptr ? *resumehandle : 0, groups.size());
  std::size_t units = 0;
  // The sizes are taken before conversion and can only be too large: é takes 2 bytes in UTF-8 but
  // 1 unit in UTF-16. The 2 covers both terminators.
  for (std::size_t i = first; i < groups.size(); ++i) units += groups[i].name.size() + groups[i].comment.size() + 2;
  // UTF-8 bytes bound the UTF-16 units.
  sim::NetBlock block((groups.size() - first) * sizeof(LOCALGROUP_INFO_1), units);
  auto* entries = reinterpret_cast<LOCALGROUP_INFO_1*>(block.data());
  for (std::size_t i = first; i < groups.size(); ++i) {
    // The block's entries start at 0 while i starts at first, hence the difference. With 5 groups
    // and a resume handle of 2, three entries are written, entriesread is 3 and totalentries is 5.
    entries[i - first].lgrpi1_name = block.text(sim::utf8To16(groups[i].name));
    entries[i - first].lgrpi1_comment = block.text(sim::utf8To16(groups[i].comment));
  }
  *entriesread = static_cast<DWORD>(groups.size() - first);
  *totalentries = static_cast<DWORD>(groups.size());
  // Everything from the start index on has been returned, so the handle goes back to 0.
  if (resumehandle != nullptr) *resumehandle = 0;
  *bufptr = block.data();
  return NERR_Success;
}

NET_API_STATUS NetLocalGroupGetMembers(LPCWSTR servername, LPCWSTR localgroupname, DWORD level, LPBYTE* bufptr,
                                       DWORD /*prefmaxlen*/, LPDWORD entriesread, LPDWORD totalentries,
                                       PDWORD_PTR resumehandle) {
  // netGroupMembers fills the block as a plain array of text pointers. That fits this structure
  // only while it is a single pointer, so a further field would stop the build here.
  static_assert(sizeof(LOCALGROUP_MEMBERS_INFO_3) == sizeof(LPWSTR));
  return netGroupMembers(servername, localgroupname, level == 3, SidTypeAlias, bufptr, entriesread, totalentries,
                         resumehandle);
}

NET_API_STATUS NetGroupGetUsers(LPCWSTR servername, LPCWSTR groupname, DWORD level, LPBYTE* bufptr,
                                DWORD /*prefmaxlen*/, LPDWORD entriesread, LPDWORD totalentries,
                                PDWORD_PTR ResumeHandle) {
  // The same condition as for local group members: the entry has to be one pointer wide.
  static_assert(sizeof(GROUP_USERS_INFO_0) == sizeof(LPWSTR));
  return netGroupMembers(servername, groupname, level == 0, SidTypeGroup, bufptr, entriesread, totalentries,
                         ResumeHandle);
}

NET_API_STATUS NetGetDCName(LPCWSTR ServerName, LPCWSTR /*DomainName*/, LPBYTE* Buffer) {
  if (Buffer == nullptr) return ERROR_INVALID_PARAMETER;
  *Buffer = nullptr;
  if (!isNetLocalServer(ServerName)) return NERR_InvalidComputer;
  std::u16string name = u"\\\\";
  // A domain that is set comes before the host's own product type. If it has no controllers the
  // call fails, even on a host whose ProductType is the controller one.
  if (sim::domainInfo()) {
    // The domain's first controller is its primary one, named by its NetBIOS name.
    const std::vector<std::string> controllers = sim::domainControllers();
    if (controllers.empty()) return NERR_DCNotFound;
    // dc1.corp.example.test becomes \\DC1: the first label only, in upper case.
    std::string shortName = controllers.front().substr(0, controllers.front().find('.'));
    for (char& c : shortName) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    name += sim::utf8To16(shortName);
  } else if (sim::hostFactNumber("ProductType") == kNetDomainControllerProduct) {
    name += sim::utf8To16(sim::hostFact("ComputerName"));
  } else {
    return NERR_DCNotFound;
  }
  // With no head the text starts at the block's first byte, so block.data() below is the name
  // itself.
  sim::NetBlock block(0, name.size() + 1);
  block.text(name);
  *Buffer = block.data();
  return NERR_Success;
}

// Head and texts share one calloc allocation, so one free releases both. A null pointer is
// accepted, since free ignores it.
NET_API_STATUS NetApiBufferFree(LPVOID Buffer) {
  std::free(Buffer);
  return NERR_Success;
}

}  // namespace win
