// The "Users and Members" page and its plain-text reports of the local and domain users and
// groups. Account data comes from the network management calls as UTF-16 and goes into the
// reports in the ANSI code page, each field cut at the size the report gives it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/common/system_error.h"
#include "base/logging.h"
#include "platform/common/validation_exception.h"
#include "settings/agent/windows_utilities.h"
#include "web/server/notification_area.h"
#include "web/server/session.h"
#include "web/server/web_resources.h"
#include "web/windows/users_directory.h"
#include "web/windows/windows_velun_agent_web_site.h"
#include "win/adsi.h"
#include "win/code_page.h"
#include "win/com.h"
#include "win/dc_locator.h"
#include "win/error.h"
#include "win/memory.h"
#include "win/netapi.h"
#include "win/security.h"

namespace Velun {

using http::server::reply;
using http::server::request;

// Text cut so that it fits a buffer of that many bytes with its terminator, never inside a
// character.
std::string usersCut(std::string text, std::size_t bufferBytes) {
  if (text.size() < bufferBytes) return text;
  std::size_t end = bufferBytes - 1;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// UTF-16 text of the system in the ANSI code page (0 bytes: no limit).
std::string usersAnsiText(const char16_t* text, std::size_t bufferBytes) {
  if (text == nullptr || *text == u'\0') return {};
  const int size = win::WideCharToMultiByte(win::CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string converted(static_cast<std::size_t>(size), '\0');
  win::WideCharToMultiByte(win::CP_ACP, 0, text, -1, converted.data(), size, nullptr, nullptr);
  converted.resize(static_cast<std::size_t>(size) - 1);
  return bufferBytes == 0 ? converted : usersCut(std::move(converted), bufferBytes);
}

namespace {

constexpr const char* USERS_SESSION_INVALID = "Your session has become invalid, please try again";
// A report line is built in a buffer of this size; a longer line is cut but keeps its line feed.
constexpr std::size_t USERS_LINE_BYTES = 10240;
constexpr std::size_t USERS_NAME_BYTES = 254;
constexpr std::size_t USERS_SID_BYTES = 256;
constexpr win::DWORD USERS_LOCAL_PAGE = 1000;
constexpr win::DWORD USERS_DOMAIN_GROUP_PAGE = 1000;
constexpr win::DWORD USERS_DOMAIN_PAGE = 10000;
constexpr win::DWORD USERS_SECONDS_PER_DAY = 86400;

struct UserFlagName {
  const char* name;
  win::DWORD bit;
};

// The account flags in the order the local report writes them.
constexpr UserFlagName LOCAL_USER_FLAGS[] = {
    {"TEMP_DUPLICATE_ACCOUNT", 0x100},
    {"WORKSTATION_TRUST_ACCOUNT", 0x1000},
    {"SERVER_TRUST_ACCOUNT", 0x2000},
    {"INTERDOMAIN_TRUST_ACCOUNT", 0x800},
    {"ACCOUNTDISABLE", 0x2},
    {"PASSWD_NOTREQD", 0x20},
    {"PASSWD_CANT_CHANGE", 0x40},
    {"LOCKOUT", 0x10},
    {"DONT_EXPIRE_PASSWD", 0x10000},
    {"ENCRYPTED_TEXT_PASSWORD_ALLOWED", 0x80},
    {"NOT_DELEGATED", 0x100000},
    {"SMARTCARD_REQUIRED", 0x40000},
    {"USE_DES_KEY_ONLY", 0x200000},
    {"DONT_REQUIRE_PREAUTH", 0x400000},
    {"TRUSTED_FOR_DELEGATION", 0x80000},
    {"PASSWORD_EXPIRED", 0x800000},
    {"TRUSTED_TO_AUTHENTICATE_FOR_DELEGATION", 0x1000000},
};

// The account flags in the order the domain report writes them.
constexpr UserFlagName DOMAIN_USER_FLAGS[] = {
    {"ACCOUNTDISABLE", 0x2},
    {"PASSWD_NOTREQD", 0x20},
    {"PASSWD_CANT_CHANGE", 0x40},
    {"LOCKOUT", 0x10},
    {"DONT_EXPIRE_PASSWD", 0x10000},
    {"INTERDOMAIN_TRUST_ACCOUNT", 0x800},
    {"SERVER_TRUST_ACCOUNT", 0x2000},
    {"WORKSTATION_TRUST_ACCOUNT", 0x1000},
    {"TEMP_DUPLICATE_ACCOUNT", 0x100},
    {"ENCRYPTED_TEXT_PASSWORD_ALLOWED", 0x80},
    {"NOT_DELEGATED", 0x100000},
    {"SMARTCARD_REQUIRED", 0x40000},
    {"USE_DES_KEY_ONLY", 0x200000},
    {"DONT_REQUIRE_PREAUTH", 0x400000},
    {"TRUSTED_FOR_DELEGATION", 0x80000},
    {"PASSWORD_EXPIRED", 0x800000},
    {"TRUSTED_TO_AUTHENTICATE_FOR_DELEGATION", 0x1000000},
};

// Frees what a network management call returned, on every path.
struct NetBuffer {
  NetBuffer() = default;
  NetBuffer(const NetBuffer&) = delete;
  NetBuffer& operator=(const NetBuffer&) = delete;
  ~NetBuffer() { reset(); }
  void reset() {
    if (data != nullptr) win::NetApiBufferFree(data);
    data = nullptr;
  }
  win::LPBYTE* put() {
    reset();
    return &data;
  }
  template <class T>
  const T* as() const {
    return reinterpret_cast<const T*>(data);
  }
  win::LPBYTE data = nullptr;
};

struct UsersLocalFree {
  void operator()(void* block) const { win::LocalFree(block); }
};
using UsersLocalBlock = std::unique_ptr<void, UsersLocalFree>;

// A comment keeps the report one line per account.
std::string usersBlankBreaks(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// The account policy's maximum password age in seconds, -1 when it cannot be read.
std::int32_t usersMaxPasswordAge(win::LPCWSTR server) {
  NetBuffer modals;
  if (win::NetUserModalsGet(server, 0, modals.put()) != win::NERR_Success || modals.data == nullptr) {
    VELUN_LOG("Main", debug) << "Could not find MaxPasswordAge";
    return -1;
  }
  const win::DWORD age = modals.as<win::USER_MODALS_INFO_0>()->usrmod0_max_passwd_age;
  VELUN_LOG("Main", debug) << "Maximum password age (d): " << age / USERS_SECONDS_PER_DAY;
  return static_cast<std::int32_t>(age);
}

std::string usersNumbers(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
  char text[64];
  std::snprintf(text, sizeof text, "\t%d:%d:%d:%d\n", a, b, c, d);
  return text;
}

// Where a user line comes from: the server asked for the account's details, the flag order,
// the policy's maximum age, and for domain accounts the domain and controller names that
// GetUserSid is given and the last logon found on the controllers and in the directory.
struct UsersLineSource {
  win::LPCWSTR server = nullptr;
  std::span<const UserFlagName> flags = LOCAL_USER_FLAGS;
  std::int32_t maxAge = -1;
  std::size_t nameBytes = USERS_NAME_BYTES;
  const char* domain = nullptr;
  const char* controller = nullptr;
};

// The head of a user line: name, full name, comment and SID text.
std::string usersLineHead(const win::NET_DISPLAY_USER& entry, const UsersLineSource& source) {
  const std::string name = usersAnsiText(entry.usri1_name, source.nameBytes);
  const std::string comment = usersBlankBreaks(usersAnsiText(entry.usri1_comment, source.nameBytes));
  char sid[USERS_SID_BYTES];
  std::uint32_t sidSize = sizeof sid;
  WindowsVelunAgentWebSite::GetUserSid(name.c_str(), sid, &sidSize, source.domain, source.controller);
  return name + "\t" + usersAnsiText(entry.usri1_full_name) + " (" + comment + ")\t" + sid;
}

// The head followed by the flags and times from the account's details, or the failure tail; a
// last logon of 0 takes the server's own.
std::string usersLine(const win::NET_DISPLAY_USER& entry, const UsersLineSource& source,
                      std::uint32_t lastLogon = 0) {
  std::string line = usersLineHead(entry, source);
  NetBuffer details;
  if (win::NetUserGetInfo(source.server, entry.usri1_name, 2, details.put()) == win::NERR_Success &&
      details.data != nullptr) {
    const auto* info = details.as<win::USER_INFO_2>();
    for (const UserFlagName& flag : source.flags) {
      if ((info->usri2_flags & flag.bit) != 0) line += std::string("\t") + flag.name;
    }
    if (lastLogon == 0) lastLogon = info->usri2_last_logon;
    line += usersNumbers(static_cast<std::int32_t>(info->usri2_password_age), source.maxAge,
                         static_cast<std::int32_t>(info->usri2_acct_expires), static_cast<std::int32_t>(lastLogon));
  } else {
    line += usersNumbers(-1, source.maxAge, -1, -1);
  }
  if (line.size() >= USERS_LINE_BYTES) line = usersCut(std::move(line), USERS_LINE_BYTES - 1) + "\n";
  return line;
}

// Runs each display entry of the server's users through the visitor, pages of that many entries,
// while the server reports more data.
template <class Visit>
void usersEnumerate(win::LPCWSTR server, win::DWORD pageSize, Visit&& visit) {
  win::DWORD index = 0;
  win::NET_API_STATUS status = win::ERROR_MORE_DATA;
  while (status == win::ERROR_MORE_DATA) {
    win::DWORD count = 0;
    NetBuffer page;
    status = win::NetQueryDisplayInformation(server, 1, index, pageSize, win::MAX_PREFERRED_LENGTH, &count,
                                             reinterpret_cast<win::PVOID*>(page.put()));
    const auto* users = page.as<win::NET_DISPLAY_USER>();
    for (win::DWORD i = 0; users != nullptr && i < count; ++i) visit(users[i]);
    if (users == nullptr || count == 0) break;
    index = users[count - 1].usri1_next_index;
  }
}

// Every user of the machine, one line each.
void localUsersReport(std::string& report) {
  UsersLineSource source;
  source.maxAge = usersMaxPasswordAge(nullptr);
  usersEnumerate(nullptr, USERS_LOCAL_PAGE,
                 [&](const win::NET_DISPLAY_USER& user) { report += usersLine(user, source); });
}

const char* localGroupResultName(win::NET_API_STATUS status, bool members) {
  switch (status) {
    case win::NERR_Success: return "NERR_Success";
    case win::ERROR_ACCESS_DENIED: return "ERROR_ACCESS_DENIED";
    case win::ERROR_MORE_DATA: return "ERROR_MORE_DATA";
    case win::NERR_BufTooSmall: return members ? nullptr : "NERR_BufTooSmall";
    case win::ERROR_NO_SUCH_ALIAS: return members ? "ERROR_NO_SUCH_ALIAS" : nullptr;
    case win::NERR_InvalidComputer: return "NERR_InvalidComputer";
    default: return nullptr;
  }
}

void logLocalGroupResult(win::NET_API_STATUS status, bool members) {
  if (const char* name = localGroupResultName(status, members)) VELUN_LOG("Main", debug) << name;
}

// Appends a group's member names, joined by commas, from pages that fetch gives (a member entry
// holds one text: the name); continues while the call reports more data.
template <class Fetch>
void usersAppendMembers(std::string& out, Fetch&& fetch) {
  bool first = true;
  win::DWORD_PTR resume = 0;
  win::NET_API_STATUS status = win::ERROR_MORE_DATA;
  while (status == win::ERROR_MORE_DATA) {
    NetBuffer members;
    win::DWORD read = 0;
    win::DWORD total = 0;
    status = fetch(members.put(), &read, &total, &resume);
    if (status != win::NERR_Success && status != win::ERROR_MORE_DATA) break;
    const auto* names = members.as<win::LPWSTR>();
    for (win::DWORD i = 0; names != nullptr && i < read; ++i) {
      if (!first) out += ',';
      out += usersAnsiText(names[i], USERS_NAME_BYTES);
      first = false;
    }
    if (read == 0) break;
  }
}

// The members of one local group, joined by commas.
std::string localGroupMemberNames(win::LPCWSTR group) {
  VELUN_LOG("Main", debug) << "ShowThisLocalGroupMembers";
  std::string names;
  usersAppendMembers(names, [group](win::LPBYTE* page, win::LPDWORD read, win::LPDWORD total, win::PDWORD_PTR resume) {
    const win::NET_API_STATUS status =
        win::NetLocalGroupGetMembers(nullptr, group, 3, page, win::MAX_PREFERRED_LENGTH, read, total, resume);
    VELUN_LOG("Main", debug) << "grabbed list of users, sending data";
    logLocalGroupResult(status, true);
    return status;
  });
  VELUN_LOG("Main", debug) << "finished ShowThisLocalGroupMembers";
  return names;
}

// The primary domain controller's name (empty when the call gives none); nothing, with the
// system's text for the code given as a notice, when the call fails.
std::optional<std::u16string> usersDomainController(NotificationArea& notices) {
  NetBuffer name;
  const win::NET_API_STATUS status = win::NetGetDCName(nullptr, nullptr, name.put());
  if (status != win::NERR_Success) {
    notices.addOnce(formatSystemError(status), NotificationArea::WARNING);
    return std::nullopt;
  }
  const auto* text = name.as<win::WCHAR>();
  return text == nullptr ? std::u16string() : std::u16string(text).substr(0, 255);
}

struct DsRoleInfo {
  DsRoleInfo() = default;
  DsRoleInfo(const DsRoleInfo&) = delete;
  DsRoleInfo& operator=(const DsRoleInfo&) = delete;
  ~DsRoleInfo() {
    if (data != nullptr) win::DsRoleFreeMemory(data);
  }
  win::PBYTE data = nullptr;
};

// The machine's flat domain name (cut to that buffer), empty when the role cannot be read.
std::string usersFlatDomainName(std::size_t bufferBytes, const char* failureLog) {
  DsRoleInfo role;
  const win::DWORD status =
      win::DsRoleGetPrimaryDomainInformation(nullptr, win::DsRolePrimaryDomainInfoBasic, &role.data);
  if (status != win::ERROR_SUCCESS || role.data == nullptr) {
    VELUN_LOG("Main", debug) << failureLog << status;
    return {};
  }
  return usersAnsiText(reinterpret_cast<const win::DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(role.data)->DomainNameFlat,
                       bufferBytes);
}

// The "SERVER:" line: the flat domain name, or the controller's name when there is none.
std::string usersServerLine(const std::string& domain, const std::u16string& controller) {
  return "SERVER: " + (domain.empty() ? usersAnsiText(controller.c_str()) : domain) + "\n";
}

// The DNS host names of every controller of the machine's domain, in code-unit order; those found
// so far when the enumeration fails, none when no controller can be located.
std::set<std::u16string> usersControllerSet() {
  std::set<std::u16string> controllers;
  win::PDOMAIN_CONTROLLER_INFOW located = nullptr;
  if (win::DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, win::DS_FORCE_REDISCOVERY, &located) !=
          win::ERROR_SUCCESS ||
      located == nullptr) {
    return controllers;
  }
  win::HANDLE context = nullptr;
  if (win::DsGetDcOpenW(located->DomainName, 0, nullptr, nullptr, nullptr, 0, &context) == win::ERROR_SUCCESS) {
    for (;;) {
      win::ULONG count = 0;
      win::LPSOCKET_ADDRESS addresses = nullptr;
      win::LPWSTR name = nullptr;
      const win::DWORD status = win::DsGetDcNextW(context, &count, &addresses, &name);
      if (status == win::ERROR_SUCCESS && name != nullptr) controllers.insert(name);
      if (name != nullptr) win::NetApiBufferFree(name);
      if (addresses != nullptr) win::NetApiBufferFree(addresses);
      if (status != win::ERROR_SUCCESS) {
        if (status != win::ERROR_NO_MORE_ITEMS)
          VELUN_LOG("Main", debug) << "Listing the domain controllers stopped with error " << status;
        break;
      }
    }
    win::DsGetDcCloseW(context);
  }
  win::NetApiBufferFree(located);
  return controllers;
}

// The largest last logon time that any controller keeps for the account (0: none).
std::uint32_t usersControllersLastLogon(const win::NET_DISPLAY_USER& entry, const std::string& name,
                                        const std::set<std::u16string>& controllers) {
  std::uint32_t lastLogon = 0;
  VELUN_LOG("Main", debug) << "Starting DC Lookup for user " << name;
  for (const std::u16string& controller : controllers) {
    const std::string shown = usersAnsiText(controller.c_str());
    VELUN_LOG("Main", debug) << "DC Lookup for user " << name << ": [" << shown << "]";
    NetBuffer details;
    const win::NET_API_STATUS status = win::NetUserGetInfo(controller.c_str(), entry.usri1_name, 2, details.put());
    if (status == win::NERR_Success && details.data != nullptr) {
      lastLogon = std::max(lastLogon, details.as<win::USER_INFO_2>()->usri2_last_logon);
    } else {
      VELUN_LOG("Main", debug) << "DC Lookup for user " << name << ": [" << shown
                               << "] - FAILED ######################## " << status;
    }
  }
  VELUN_LOG("Main", debug) << "DC Lookup for user " << name << ", COMPLETE --------------------";
  return lastLogon;
}

}  // namespace

bool WindowsVelunAgentWebSite::GetUserSid(const char* account, char* sidText, std::uint32_t* size, const char* domain,
                                          const char* controller) {
  VELUN_LOG("Main", debug) << "GetUserSid";
  const auto unknown = [&] {
    if (sidText != nullptr && size != nullptr && *size > 0) {
      const std::string text = usersCut("Unknown", *size);
      std::copy(text.begin(), text.end(), sidText);
      sidText[text.size()] = '\0';
    }
    return false;
  };
  if (account == nullptr || sidText == nullptr || size == nullptr) return unknown();
  const bool domainGiven = domain != nullptr && controller != nullptr && *domain != '\0' && *controller != '\0';
  const char* system = nullptr;
  for (;;) {
    win::DWORD sidSize = 0;
    win::DWORD domainSize = 0;
    win::SID_NAME_USE use = win::SidTypeUnknown;
    if (!win::LookupAccountNameA(system, account, nullptr, &sidSize, nullptr, &domainSize, &use) &&
        win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER) {
      return unknown();
    }
    const UsersLocalBlock sid(win::LocalAlloc(win::LMEM_FIXED, sidSize));
    const UsersLocalBlock referenced(win::LocalAlloc(win::LMEM_FIXED, domainSize + 1));
    if (!sid || !referenced) return unknown();
    auto* domainText = static_cast<char*>(referenced.get());
    if (!win::LookupAccountNameA(system, account, sid.get(), &sidSize, domainText, &domainSize, &use)) {
      return unknown();
    }
    // A domain account that this machine resolves to another domain is asked of the controller.
    if (domainGiven && system == nullptr && std::string(domainText) != domain) {
      system = controller;
      continue;
    }
    win::DWORD length = *size;
    // The account was found: a SID that cannot be written still counts as found.
    if (!SidToString(sid.get(), sidText, &length)) unknown();
    return true;
  }
}

void WindowsVelunAgentWebSite::ShowUsersAndMembers(const request&, reply& rep, SessionPtr session) {
  checkServiceStatus();
  rep.content = renderPage(webTemplate("templates/windows/users_and_members.html"), session);
}

void WindowsVelunAgentWebSite::sendReport(reply& rep, const SessionPtr& session,
                                          bool (*report)(std::string&, NotificationArea&)) {
  NotificationArea& notices = session->notifications();
  try {
    std::string text;
    if (!report(text, notices)) {
      rep.redirect("/");
      return;
    }
    rep.content = std::move(text);
  } catch (const ValidationException& error) {
    notices.addOnce(error.what(), NotificationArea::ERROR);
    rep.redirect("/");
  } catch (const std::exception& error) {
    VELUN_LOG("Main", debug) << "The report failed: " << error.what();
    notices.addOnce(USERS_SESSION_INVALID, NotificationArea::WARNING);
    rep.redirect("/");
  }
}

void WindowsVelunAgentWebSite::ShowLocalUsers(const request&, reply& rep, SessionPtr session) {
  sendReport(rep, session, [](std::string& report, NotificationArea&) {
    localUsersReport(report);
    return true;
  });
}

// Without a domain the browser goes back to the status page with the system's reason. Each
// account's last logon is the latest that any controller of the domain or its directory keeps.
void WindowsVelunAgentWebSite::ShowDomainUsers(const request&, reply& rep, SessionPtr session) {
  sendReport(rep, session, [](std::string& report, NotificationArea& notices) {
    const std::set<std::u16string> controllers = usersControllerSet();
    const std::optional<std::u16string> found = usersDomainController(notices);
    if (found && found->empty()) notices.addOnce(formatSystemError(0), NotificationArea::WARNING);
    if (!found || found->empty()) return false;
    const std::u16string& pdc = *found;
    const std::string domain = usersFlatDomainName(USERS_SID_BYTES, "Could not retrieve DC Role info ");
    report += usersServerLine(domain, pdc);
    const std::string pdcText = usersAnsiText(pdc.c_str());
    UsersLineSource source;
    source.server = pdc.c_str();
    source.flags = DOMAIN_USER_FLAGS;
    source.maxAge = usersMaxPasswordAge(pdc.c_str());
    source.nameBytes = USERS_NAME_BYTES + 1;
    if (!domain.empty() && !pdcText.empty()) {
      source.domain = domain.c_str();
      source.controller = pdcText.c_str();
    }
    // Without the directory's root the report is the server line alone.
    const UsersComApartment apartment;
    win::ComRef<win::IADs> root;
    if (win::FAILED(usersOpenDirectory(u"LDAP://rootDSE", win::IID_IADs, root.put())) || !root) return true;
    win::ComRef<win::IDirectorySearch> search;
    const UsersNamingContext context = usersNamingContext(*root);
    if (win::SUCCEEDED(context.read) && context.fits)
      usersOpenDirectory(context.address, win::IID_IDirectorySearch, search.put());
    root.reset();
    usersEnumerate(pdc.c_str(), USERS_DOMAIN_PAGE, [&](const win::NET_DISPLAY_USER& user) {
      const std::string name = usersAnsiText(user.usri1_name, source.nameBytes);
      std::uint32_t lastLogon = usersControllersLastLogon(user, name, controllers);
      if (search) lastLogon = usersDirectoryLastLogon(*search, user.usri1_name, lastLogon);
      report += usersLine(user, source, lastLogon);
    });
    return true;
  });
}

void WindowsVelunAgentWebSite::ShowLocalGroupMembers(const request&, reply& rep, SessionPtr session) {
  sendReport(rep, session, [](std::string& report, NotificationArea&) {
    VELUN_LOG("Main", debug) << "ShowLocalGroupMembers";
    win::DWORD_PTR resume = 0;
    win::NET_API_STATUS status = win::ERROR_MORE_DATA;
    while (status == win::ERROR_MORE_DATA) {
      NetBuffer groups;
      win::DWORD read = 0;
      win::DWORD total = 0;
      status = win::NetLocalGroupEnum(nullptr, 1, groups.put(), win::MAX_PREFERRED_LENGTH, &read, &total, &resume);
      logLocalGroupResult(status, false);
      VELUN_LOG("Main", debug) << "NetLocalGroupEnum: dwEntriesRead (" << read << ") dwTotalEntries (" << total << ")";
      VELUN_LOG("Main", debug) << "grabbed list of groups, now checking members";
      if (status != win::NERR_Success && status != win::ERROR_MORE_DATA) break;
      const auto* entries = groups.as<win::LOCALGROUP_INFO_1>();
      for (win::DWORD i = 0; entries != nullptr && i < read; ++i) {
        const std::string comment = usersAnsiText(entries[i].lgrpi1_comment, USERS_NAME_BYTES);
        report += usersAnsiText(entries[i].lgrpi1_name, USERS_NAME_BYTES) + "\t" + (comment.empty() ? "-" : comment) +
                  "\t" + localGroupMemberNames(entries[i].lgrpi1_name) + "\n";
      }
      if (read == 0) break;
    }
    VELUN_LOG("Main", debug) << "finished ShowLocalGroupMembers";
    return true;
  });
}

void WindowsVelunAgentWebSite::ShowThisDomainGroupMembersNT(const std::u16string& group,
                                                            const std::u16string& controller, std::string& report) {
  VELUN_LOG("Main", debug) << "ShowThisDomainGroupMembersNT";
  usersAppendMembers(report, [&](win::LPBYTE* page, win::LPDWORD read, win::LPDWORD total, win::PDWORD_PTR resume) {
    return win::NetGroupGetUsers(controller.c_str(), group.c_str(), 0, page, win::MAX_PREFERRED_LENGTH, read, total,
                                 resume);
  });
}

void WindowsVelunAgentWebSite::ShowDomainGroupMembers(const request&, reply& rep, SessionPtr session) {
  sendReport(rep, session, [](std::string& report, NotificationArea& notices) {
    VELUN_LOG("Main", debug) << "ShowDomainGroupMembers";
    const std::optional<std::u16string> found = usersDomainController(notices);
    if (!found) return false;
    if (found->empty()) return true;
    const std::u16string controller = found->substr(0, 254);
    report += usersServerLine(usersFlatDomainName(USERS_NAME_BYTES + 1, "Could not retrieve DC Role info: "), controller);
    VELUN_LOG("Main", debug) << "Checking version";
    if (IsWindowsVersionAbove4()) {
      VELUN_LOG("Main", debug) << "Version is 5+";
      const UsersComApartment apartment;
      VELUN_LOG("Main", debug) << "Checking for mixed mode";
      if (ADIsMixedMode()) {
        VELUN_LOG("Main", debug) << "domain is mixed mode";
        usersDirectoryGroups(report);
        return true;
      }
      VELUN_LOG("Main", debug) << "domain is NOT mixed mode";
    }
    win::DWORD index = 0;
    win::NET_API_STATUS status = win::ERROR_MORE_DATA;
    while (status == win::ERROR_MORE_DATA) {
      VELUN_LOG("Main", debug) << "Starting native check";
      win::DWORD count = 0;
      NetBuffer page;
      status = win::NetQueryDisplayInformation(controller.c_str(), 3, index, USERS_DOMAIN_GROUP_PAGE,
                                               win::MAX_PREFERRED_LENGTH, &count,
                                               reinterpret_cast<win::PVOID*>(page.put()));
      if (status == win::ERROR_ACCESS_DENIED) {
        report += "Access Denied. Cannot query domain groups while VELUN is running with the privileges of the local "
                  "administrator";
        break;
      }
      const auto* groups = page.as<win::NET_DISPLAY_GROUP>();
      for (win::DWORD i = 0; groups != nullptr && i < count; ++i) {
        const std::string comment = usersAnsiText(groups[i].grpi3_comment, USERS_NAME_BYTES + 1);
        report += usersAnsiText(groups[i].grpi3_name, USERS_NAME_BYTES + 1) + "\t" + (comment.empty() ? "-" : comment) +
                  "\t";
        ShowThisDomainGroupMembersNT(groups[i].grpi3_name, controller, report);
        report += "\n";
      }
      if (groups == nullptr || count == 0) break;
      index = groups[count - 1].grpi3_next_index;
    }
    return true;
  });
}

}  // namespace Velun
