// velun-host acl: the security descriptors of files and registry keys.
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>

#include "command.h"
#include "win/acl.h"
#include "win/error.h"
#include "win/memory.h"
#include "win/security.h"
#include "win/sim/accounts/accounts.h"
#include "win/sim/registry/registry_sim.h"
#include "win/sim/security/sid.h"

namespace Velun::HostTool::AclCommands {

namespace {

// Reads and rewrites security descriptors through the Windows security calls, for files and
// registry keys alike. run turns the object text into a name and type with objectOf and then hands
// that pair to show, addAudit or clearSacl. An audit entry is added by copying the present SACL
// into a larger buffer, appending to the copy and writing the whole list back. Failed security
// calls are reported with the Windows error text, while bad arguments are thrown as UsageError.
constexpr std::string_view kUsage =
    "Usage: velun-host acl <command> OBJECT [arguments]\n"
    "OBJECT is a file or folder by its Windows path (C:\\..., Z:\\var\\log\\...) or a registry key\n"
    "(MACHINE\\SOFTWARE\\..., as the security functions name keys, or HKLM\\SOFTWARE\\...).\n"
    "  show OBJECT\n"
    "         owner, group, then each entry of the DACL and the SACL: list, type, account, SID,\n"
    "         access mask, flags (and for audit entries the outcomes), tab-separated\n"
    "  add-audit OBJECT ACCOUNT MASK [FLAGS] success|failure|both\n"
    "         append an audit entry for ACCOUNT (a name such as Everyone, or a SID) to the SACL\n"
    "  clear-sacl OBJECT\n"
    "         remove the SACL\n";

// The type tells the security functions how to read the name, so the two must be set together;
// objectOf is where that happens.
struct Object {
  std::string name;
  win::SE_OBJECT_TYPE type;
};

// Registry paths as people write them become the names the security functions take.
Object objectOf(const std::string& text) {
  static const std::pair<const char*, const char*> kShortRoots[] = {
      {"HKEY_LOCAL_MACHINE", "MACHINE"}, {"HKEY_USERS", "USERS"},          {"HKEY_CURRENT_USER", "CURRENT_USER"},
      {"HKEY_CLASSES_ROOT", "CLASSES_ROOT"}, {"HKEY_CURRENT_CONFIG", "CONFIG"},
  };
  // Names already in the form the security functions take pass through unchanged. The root must be
  // the whole text or be followed by a backslash, so MACHINERY\x is not taken for a key under
  // MACHINE. The comparison is case-sensitive.
  for (const char* shortRoot : {"MACHINE", "USERS", "CURRENT_USER", "CLASSES_ROOT", "CONFIG"}) {
    if (text == shortRoot || text.starts_with(std::string(shortRoot) + "\\")) return {text, win::SE_REGISTRY_KEY};
  }
  // Other registry spellings are split into root and subkey. Root HKEY_LOCAL_MACHINE with subkey
  // SOFTWARE\Demo becomes MACHINE\SOFTWARE\Demo; an empty subkey gives just MACHINE, without a
  // trailing backslash.
  if (const auto path = win::sim::parseRegistryPath(text)) {
    const std::string root = win::sim::registryRootName(path->root);
    for (const auto& [full, shortRoot] : kShortRoots) {
      if (root == full) return {std::string(shortRoot) + (path->subKey.empty() ? "" : "\\" + path->subKey),
                                win::SE_REGISTRY_KEY};
    }
  }
  // Text that matched no registry form, or whose root is not in the table, is treated as a file
  // path.
  return {text, win::SE_FILE_OBJECT};
}

// Goes from the binary SID to its text and from there to the record; a SID without a record
// becomes a question mark, which keeps the column filled.
std::string account(win::PSID sid) {
  const auto record = win::sim::lookupAccount(win::sim::sidText(sid));
  if (!record) return "?";
  return record->domain.empty() ? record->name : record->domain + "\\" + record->name;
}

std::string hex(win::DWORD value, int digits) {
  char text[16];
  // The star takes the minimum width from digits, so hex(0x1F, 8) gives 0x0000001F. The longest
  // result is 10 characters and the terminator, which fits the 16 bytes.
  std::snprintf(text, sizeof(text), "0x%0*X", digits, value);
  return text;
}

void showList(std::ostream& out, const char* label, win::PACL acl) {
  // An absent list prints "none", whereas a list that exists but has no entries prints nothing.
  // The two mean different things to Windows: a missing DACL grants everyone access, an empty one
  // grants nobody.
  if (acl == nullptr) {
    out << label << "\tnone\n";
    return;
  }
  for (win::DWORD i = 0; i < acl->AceCount; ++i) {
    void* entry = nullptr;
    if (!win::GetAce(acl, i, &entry)) break;
    const auto* ace = static_cast<const win::ACE_HEADER*>(entry);
    static const char* const kTypes[] = {"ALLOW", "DENY", "AUDIT", "ALARM"};
    // This test keeps the index into kTypes within 0 to 3. Higher types can have another layout
    // after the header, so just their number is shown; int{} is needed because the byte would
    // otherwise print as a character.
    if (ace->AceType > win::SYSTEM_ALARM_ACE_TYPE) {
      out << label << "\ttype " << int{ace->AceType} << "\n";
      continue;
    }
    // Allow, deny, audit and alarm entries share one layout of header, mask and SID, so the audit
    // structure can read the four of them. The SID begins in place at SidStart.
    const auto* basic = static_cast<const win::SYSTEM_AUDIT_ACE*>(entry);
    auto* sid = const_cast<win::DWORD*>(&basic->SidStart);
    // The flags column holds just the inheritance bits. The outcome bits of an audit entry sit in
    // the same byte and are written as words below.
    out << label << "\t" << kTypes[ace->AceType] << "\t" << account(sid) << "\t" << win::sim::sidText(sid) << "\t"
        << hex(basic->Mask, 8) << "\t" << hex(ace->AceFlags & win::VALID_INHERIT_FLAGS, 2);
    if (ace->AceType == win::SYSTEM_AUDIT_ACE_TYPE) {
      const bool success = (ace->AceFlags & win::SUCCESSFUL_ACCESS_ACE_FLAG) != 0;
      const bool failure = (ace->AceFlags & win::FAILED_ACCESS_ACE_FLAG) != 0;
      out << "\t" << (success && failure ? "success,failure" : success ? "success" : failure ? "failure" : "-");
    }
    out << "\n";
  }
}

// Lets a unique_ptr release memory that the security functions allocated with LocalAlloc.
struct LocalFreeDeleter {
  void operator()(void* block) const { win::LocalFree(block); }
};

int show(const Object& object, std::ostream& out, std::ostream& err) {
  win::PSID owner = nullptr;
  win::PSID group = nullptr;
  win::PACL dacl = nullptr;
  win::PACL sacl = nullptr;
  win::PSECURITY_DESCRIPTOR descriptor = nullptr;
  // One call returns one block: owner, group, dacl and sacl are pointers into descriptor and have
  // no memory of their own.
  const win::DWORD rc = win::GetNamedSecurityInfoA(
      object.name.c_str(), object.type,
      win::OWNER_SECURITY_INFORMATION | win::GROUP_SECURITY_INFORMATION | win::DACL_SECURITY_INFORMATION |
          win::SACL_SECURITY_INFORMATION,
      &owner, &group, &dacl, &sacl, &descriptor);
  if (rc != win::ERROR_SUCCESS) {
    err << "velun-host acl: " << object.name << ": " << explainError(rc) << "\n";
    return kExitFailed;
  }
  // Holds the block until the function returns, because the lines below still read through the
  // four pointers.
  const std::unique_ptr<void, LocalFreeDeleter> release(descriptor);
  out << "Owner\t" << account(owner) << "\t" << win::sim::sidText(owner) << "\n";
  out << "Group\t" << account(group) << "\t" << win::sim::sidText(group) << "\n";
  showList(out, "DACL", dacl);
  showList(out, "SACL", sacl);
  return kExitOk;
}

// The SACL as it is now, with room for one more entry.
std::vector<std::uint32_t> currentSacl(const Object& object, std::size_t extra) {
  win::PACL sacl = nullptr;
  win::PSECURITY_DESCRIPTOR descriptor = nullptr;
  // 32-bit words give the buffer the alignment an ACL needs, and adding 3 before dividing by 4
  // rounds the byte count up. With an 8-byte header and 36 extra bytes, 47 / 4 gives 11 words, or
  // 44 bytes.
  std::vector<std::uint32_t> buffer((sizeof(win::ACL) + extra + 3) / 4);
  const win::DWORD rc = win::GetNamedSecurityInfoA(object.name.c_str(), object.type, win::SACL_SECURITY_INFORMATION,
                                                   nullptr, nullptr, nullptr, &sacl, &descriptor);
  if (rc != win::ERROR_SUCCESS) throw std::runtime_error(object.name + ": " + explainError(rc));
  const std::unique_ptr<void, LocalFreeDeleter> release(descriptor);
  // AclSize counts the header as well as the entries, so a missing SACL counts as a bare header.
  const std::size_t used = sacl == nullptr ? sizeof(win::ACL) : sacl->AclSize;
  buffer.resize((used + extra + 3) / 4);
  auto* acl = reinterpret_cast<win::PACL>(buffer.data());
  if (sacl == nullptr) {
    win::InitializeAcl(acl, static_cast<win::DWORD>(buffer.size() * 4), win::ACL_REVISION);
  } else {
    // The copy brings the old header and entry count along. AclSize must then grow to the whole
    // buffer, or the append would find no free space: a 28-byte list with 20 extra bytes gives 12
    // words and an AclSize of 48.
    std::memcpy(acl, sacl, used);
    acl->AclSize = static_cast<win::WORD>(buffer.size() * 4);
  }
  return buffer;
}

int addAudit(const Object& object, std::span<const std::string> args, std::ostream& err) {
  // args begins after the object. The outcome word comes last, so with four arguments the third
  // one is the flags, and with three the flags are 0.
  if (args.size() != 3 && args.size() != 4) throw UsageError("add-audit takes ACCOUNT MASK [FLAGS] OUTCOMES");
  const std::string sidText = win::sim::accountSidOf(args[0]);
  const auto sid = win::sim::sidFromText(sidText);
  const auto mask = static_cast<win::DWORD>(parseNumber(args[1], 0xFFFFFFFF, "access mask"));
  const auto flags = args.size() == 4 ? static_cast<win::DWORD>(parseNumber(args[2], win::VALID_INHERIT_FLAGS, "flags"))
                                      : 0u;
  const std::string& outcomes = args.back();
  if (outcomes != "success" && outcomes != "failure" && outcomes != "both")
    throw UsageError("outcomes are success, failure or both");
  // The new entry takes 4 bytes of header, 4 of mask and then the SID. For Everyone, whose SID is
  // 12 bytes long, that makes 20.
  std::vector<std::uint32_t> buffer = currentSacl(object, 8 + sid->size());
  auto* acl = reinterpret_cast<win::PACL>(buffer.data());
  // The last two arguments ask for success and failure auditing. "both" differs from each compared
  // word and so sets both; "success" sets the first and clears the second.
  if (!win::AddAuditAccessAceEx(acl, win::ACL_REVISION, flags, mask, const_cast<win::BYTE*>(sid->data()),
                                outcomes != "failure", outcomes != "success")) {
    err << "velun-host acl: " << explainError(win::GetLastError()) << "\n";
    return kExitFailed;
  }
  // The call takes a mutable character pointer, so it gets a copy of the name. The information
  // flag names just the SACL, so the null owner, group and DACL are ignored.
  std::string name = object.name;
  const win::DWORD rc = win::SetNamedSecurityInfoA(name.data(), object.type, win::SACL_SECURITY_INFORMATION, nullptr,
                                                   nullptr, nullptr, acl);
  if (rc != win::ERROR_SUCCESS) {
    err << "velun-host acl: " << object.name << ": " << explainError(rc) << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

int clearSacl(const Object& object, std::ostream& err) {
  std::string name = object.name;
  // With the SACL flag set, a null list means removal, which is not the same as leaving the SACL
  // alone.
  const win::DWORD rc = win::SetNamedSecurityInfoA(name.data(), object.type, win::SACL_SECURITY_INFORMATION, nullptr,
                                                   nullptr, nullptr, nullptr);
  if (rc != win::ERROR_SUCCESS) {
    err << "velun-host acl: " << object.name << ": " << explainError(rc) << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  // Both the command and the object must be there before args[1] is read.
  if (args.size() < 2) throw UsageError(args.empty() ? "a command is missing" : "the object is missing");
  const Object object = objectOf(args[1]);
  if (args[0] == "show" && args.size() == 2) return show(object, out, err);
  // No size test here, because addAudit checks its own count and can name the arguments it
  // expects.
  if (args[0] == "add-audit") return addAudit(object, args.subspan(2), err);
  if (args[0] == "clear-sacl" && args.size() == 2) return clearSacl(object, err);
  throw UsageError("unknown command or wrong arguments: '" + args[0] + "'");
}

const CommandGroup kGroup{"acl", "show and change the security of files and registry keys", kUsage, &run};
const Registration kRegistration(kGroup);

}  // namespace

}  // namespace Velun::HostTool::AclCommands
