// velun-host auditpol: the work of C:\Windows\system32\auditpol.exe on the simulated host. The
// host's auditpol.exe runs this with its arguments; it acts as a program on the host (with the
// account, privileges and injected faults programs have), through the advanced audit calls.
#include <cctype>
#include <cstdio>
#include <optional>
#include <ostream>
#include <vector>

#include "command.h"
#include "win/audit_policy.h"
#include "win/error.h"
#include "win/handle.h"
#include "win/process.h"
#include "win/security.h"
#include "win/sim/security/audit_catalog.h"
#include "win/sim/host/guid_text.h"
#include "win/sim/host/host_control.h"

namespace Velun::HostTool::AuditpolCommand {

namespace {

// Carries out auditpol's /set and /get for advanced audit subcategories, using the Windows audit
// calls as an ordinary program would. run gives up host control first and then passes the
// remaining arguments to setPolicy or getPolicy. Both turn the name list into GUIDs and read the
// current policy through query; setPolicy also enables a privilege beforehand and writes the
// changed entries back. A refused argument or failed call is thrown as AuditpolError, which run
// prints and turns into the exit code.
constexpr std::string_view kUsage =
    "Usage: velun-host auditpol /set /subcategory:NAMES [/success:enable|disable] [/failure:enable|disable]\n"
    "       velun-host auditpol /get /subcategory:NAMES\n"
    "The audit policy command of the host (C:\\Windows\\system32\\auditpol.exe runs it). NAMES are\n"
    "subcategory names or GUIDs, separated by commas, optionally in double quotes. Exits with 0, or\n"
    "with the Windows error (modulo 256) after printing it.\n";

// Carries a Windows error code from whichever helper fails up to run, so the functions between
// need no error returns.
struct AuditpolError {
  win::DWORD code;
};

// auditpol's own words for the errors it meets.
int report(win::DWORD code, std::ostream& err) {
  char hex[16];
  std::snprintf(hex, sizeof(hex), "0x%08x", code);
  err << "Error " << hex << " occurred:\n" << explainError(code) << "\n";
  // An exit status has room for the low byte only. Error 87 exits with 87, and 1314 (0x522) with
  // 0x22, which is 34. A code whose low byte is 0 exits with 1, so that a failure is not taken for
  // success.
  return (code & 0xFF) != 0 ? static_cast<int>(code & 0xFF) : 1;
}

std::string unquoted(std::string text) {
  // At least two characters are required, so that a lone quote is not taken for both the opening
  // and the closing one.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return text;
}

std::vector<win::GUID> subcategories(const std::string& list) {
  std::vector<win::GUID> guids;
  std::size_t start = 0;
  // For "A,B" the first pass takes A and moves start to 2; the second finds no comma, takes B up
  // to the end and moves start to 4, past the size of 3. Because the test is <=, an empty item
  // after a trailing comma, or an empty list, is looked up too.
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string name = unquoted(list.substr(start, comma - start));
    std::optional<std::size_t> index;
    if (const auto guid = win::sim::guidFromText(name)) index = win::sim::auditSubcategoryByGuid(*guid);
    if (!index) index = win::sim::auditSubcategoryByName(name);
    // One unknown name refuses the whole list. This happens before setPolicy or getPolicy makes an
    // audit call.
    if (!index) throw AuditpolError{win::ERROR_INVALID_PARAMETER};
    guids.push_back(win::sim::auditSubcategories()[*index].guid);
    start = comma + 1;
  }
  return guids;
}

// auditpol enables SeSecurityPrivilege before it touches the policy.
void enableSecurityPrivilege() {
  win::UniqueHandle token;
  if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_ADJUST_PRIVILEGES | win::TOKEN_QUERY, token.put()))
    throw AuditpolError{win::GetLastError()};
  // One entry, with the LUID left at zero until the lookup below fills it in; privileges are known
  // to a token by LUID, not by name.
  win::TOKEN_PRIVILEGES privileges{1, {{{0, 0}, win::SE_PRIVILEGE_ENABLED}}};
  if (!win::LookupPrivilegeValueA(nullptr, win::SE_SECURITY_NAME, &privileges.Privileges[0].Luid))
    throw AuditpolError{win::GetLastError()};
  if (!win::AdjustTokenPrivileges(token.get(), win::FALSE, &privileges, 0, nullptr, nullptr))
    throw AuditpolError{win::GetLastError()};
  // AdjustTokenPrivileges also returns success when the account does not hold the privilege. The
  // last error is the sole sign of that, so it must be read before another call can change it.
  if (win::GetLastError() == win::ERROR_NOT_ALL_ASSIGNED) throw AuditpolError{win::ERROR_PRIVILEGE_NOT_HELD};
}

std::vector<win::AUDIT_POLICY_INFORMATION> query(const std::vector<win::GUID>& guids) {
  win::PAUDIT_POLICY_INFORMATION policy = nullptr;
  if (!win::AuditQuerySystemPolicy(guids.data(), static_cast<win::ULONG>(guids.size()), &policy))
    throw AuditpolError{win::GetLastError()};
  // The array was allocated by the audit call and holds one entry for each GUID. It is copied so
  // that it can be given back with AuditFree before the function returns.
  std::vector<win::AUDIT_POLICY_INFORMATION> copy(policy, policy + guids.size());
  win::AuditFree(policy);
  return copy;
}

// Keeps "not mentioned" apart from "disable": when given is false, setPolicy leaves that outcome
// as it finds it.
struct Switch {
  bool given = false;
  bool enable = false;
};

Switch switchOf(const std::string& value) {
  if (value == "enable") return {true, true};
  if (value == "disable") return {true, false};
  throw AuditpolError{win::ERROR_INVALID_PARAMETER};
}

bool startsWithNoCase(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only the text is lowered, so callers must pass the prefix in lower case. The cast is needed
    // because tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

bool sameNoCase(const std::string& text, std::string_view word) {
  return text.size() == word.size() && startsWithNoCase(text, word);
}

int setPolicy(std::span<const std::string> args, std::ostream& out) {
  std::vector<win::GUID> guids;
  Switch success;
  Switch failure;
  for (const std::string& arg : args) {
    if (startsWithNoCase(arg, "/subcategory:")) {
      // 13 is the length of "/subcategory:", and 9 below is that of "/success:" and "/failure:". A
      // switch given twice replaces its earlier value.
      guids = subcategories(arg.substr(13));
    } else if (startsWithNoCase(arg, "/success:")) {
      success = switchOf(arg.substr(9));
    } else if (startsWithNoCase(arg, "/failure:")) {
      failure = switchOf(arg.substr(9));
    } else {
      throw AuditpolError{win::ERROR_INVALID_PARAMETER};
    }
  }
  // Without a subcategory, or with neither outcome mentioned, there is nothing to set. This is
  // settled before the privilege is enabled.
  if (guids.empty() || (!success.given && !failure.given)) throw AuditpolError{win::ERROR_INVALID_PARAMETER};
  enableSecurityPrivilege();
  // The present settings are the starting point, so an outcome that was not mentioned keeps its
  // bit.
  std::vector<win::AUDIT_POLICY_INFORMATION> policy = query(guids);
  for (win::AUDIT_POLICY_INFORMATION& entry : policy) {
    win::ULONG setting = entry.AuditingInformation;
    if (success.given) setting = success.enable ? setting | 1u : setting & ~1u;
    if (failure.given) setting = failure.enable ? setting | 2u : setting & ~2u;
    // To AuditSetSystemPolicy a 0 means "leave unchanged". Clearing the last outcome, as when 1
    // becomes 0 through /success:disable, must therefore be sent as the explicit none value.
    entry.AuditingInformation = setting == 0 ? win::POLICY_AUDIT_EVENT_NONE : setting;
  }
  if (!win::AuditSetSystemPolicy(policy.data(), static_cast<win::ULONG>(policy.size())))
    throw AuditpolError{win::GetLastError()};
  out << "The command was successfully executed.\n";
  return kExitOk;
}

int getPolicy(std::span<const std::string> args, std::ostream& out) {
  if (args.size() != 1 || !startsWithNoCase(args[0], "/subcategory:")) throw AuditpolError{win::ERROR_INVALID_PARAMETER};
  const std::vector<win::GUID> guids = subcategories(args[0].substr(13));
  const std::vector<win::AUDIT_POLICY_INFORMATION> policy = query(guids);
  out << "Subcategory\tSetting\n";
  for (const win::AUDIT_POLICY_INFORMATION& entry : policy) {
    // The lookup is used unchecked because the GUIDs queried were taken from this same catalog by
    // subcategories.
    const auto& info = win::sim::auditSubcategories()[*win::sim::auditSubcategoryByGuid(entry.AuditSubCategoryGuid)];
    static const char* const kWords[] = {"No Auditing", "Success", "Failure", "Success and Failure"};
    // The mask keeps the index within the four words; the explicit none value, 4, becomes 0 and
    // reads "No Auditing".
    out << info.name << "\t" << kWords[entry.AuditingInformation & 3u] << "\n";
  }
  return kExitOk;
}

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  // The stand-in is a program on the host, not its administrator.
  win::sim::setHostControl(false);
  try {
    if (!args.empty() && sameNoCase(args[0], "/set")) return setPolicy(args.subspan(1), out);
    if (!args.empty() && sameNoCase(args[0], "/get")) return getPolicy(args.subspan(1), out);
    // A missing or unknown verb is answered like the other auditpol errors, with a Windows error
    // and its exit code, and not with a UsageError.
    throw AuditpolError{win::ERROR_INVALID_PARAMETER};
  } catch (const AuditpolError& e) {
    return report(e.code, err);
  }
}

const CommandGroup kGroup{"auditpol", "the host's auditpol.exe (/set, /get of subcategories)", kUsage, &run};
const Registration kRegistration(kGroup);

}  // namespace

}  // namespace Velun::HostTool::AuditpolCommand
