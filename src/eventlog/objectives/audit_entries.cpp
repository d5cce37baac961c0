/*
 * Adds and removes the audit entries for Everyone that the agent keeps in the SACLs of files,
 * folders and registry keys. A policy or an objective is first turned into an AuditEntry, whose
 * stored mask and flags are the form in which it is written and later recognised. AddAuditEntry
 * rebuilds the explicit part of a SACL with the new entry at its end, while RemoveAuditAces
 * deletes exact matches from the list it read. SeSecurityPrivilege must be enabled before a SACL
 * is read or written. Helpers for wildcard texts and path checks follow at the end.
 */
#include "eventlog/objectives/audit_entries.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "constants/eventlog_names.h"
#include "eventlog/objectives/access_policy_objects.h"
#include "eventlog/objectives/objective_pattern.h"
#include "platform/common/text_conversion.h"
#include "base/logging.h"
#include "win/access_rights.h"
#include "win/acl.h"
#include "win/error.h"
#include "win/file_system.h"
#include "win/handle.h"
#include "win/memory.h"
#include "win/process.h"
#include "win/security.h"

namespace Velun {

namespace {

// AllocateAndInitializeSid requires FreeSid, whereas security descriptors are released with
// LocalFree, so the two owners must not be swapped.
struct AuditSidRelease {
  void operator()(win::PSID sid) const { win::FreeSid(sid); }
};
struct AuditLocalRelease {
  void operator()(void* block) const { win::LocalFree(block); }
};
using AuditSid = win::UniqueResource<win::PSID, AuditSidRelease>;
using AuditLocalBlock = win::UniqueResource<void*, AuditLocalRelease>;

// The flags that tell one audit entry from another: inheritance and outcomes, not whether the
// entry was inherited.
constexpr std::uint8_t kAuditEntryFlagMask =
    win::OBJECT_INHERIT_ACE | win::CONTAINER_INHERIT_ACE | win::NO_PROPAGATE_INHERIT_ACE | win::INHERIT_ONLY_ACE |
    win::SUCCESSFUL_ACCESS_ACE_FLAG | win::FAILED_ACCESS_ACE_FLAG;

// Builds the SID of Everyone, S-1-1-0. The result is empty when the allocation fails, which
// callers must test before using it.
AuditSid everyoneSid() {
  win::SID_IDENTIFIER_AUTHORITY world = win::SECURITY_WORLD_SID_AUTHORITY;
  AuditSid sid;
  if (!win::AllocateAndInitializeSid(&world, 1, win::SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, sid.put())) return {};
  return sid;
}

// Any kind other than the registry is addressed as a file object; files and folders need no
// distinction here.
win::SE_OBJECT_TYPE auditObjectType(int kind) {
  return kind == AUDIT_OBJECT_REGISTRY ? win::SE_REGISTRY_KEY : win::SE_FILE_OBJECT;
}

std::string auditHex(std::uint32_t value) {
  char text[16];
  // The text takes 10 characters and the terminator, such as 0x01100000, so 16 bytes are enough.
  std::snprintf(text, sizeof(text), "0x%08X", value);
  return text;
}

const char* auditOutcomes(std::uint8_t flags) {
  const bool success = (flags & win::SUCCESSFUL_ACCESS_ACE_FLAG) != 0;
  const bool failure = (flags & win::FAILED_ACCESS_ACE_FLAG) != 0;
  return success && failure ? "success and failure" : success ? "success" : failure ? "failure" : "no outcome";
}

// The object's SACL with its descriptor (which owns it); false with the error code.
struct ObjectSacl {
  AuditLocalBlock descriptor;
  // Points into the descriptor and is valid only as long as it. Null without an error means that
  // the object has no SACL.
  win::PACL sacl = nullptr;
  win::DWORD error = 0;
};

ObjectSacl readObjectSacl(const std::u16string& name, int kind) {
  ObjectSacl result;
  win::PACL sacl = nullptr;
  void* descriptor = nullptr;
  result.error = win::GetNamedSecurityInfoW(name.c_str(), auditObjectType(kind), win::SACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, nullptr, &sacl, &descriptor);
  result.descriptor.reset(descriptor);
  // After a failed call the output pointer is not relied on, so the list is null whenever error is
  // set.
  result.sacl = result.error == win::ERROR_SUCCESS ? sacl : nullptr;
  return result;
}

// Every entry the agent writes audits access to the SACL itself; the entries administrators set on
// files and keys audit access to the object, so this tells the agent's entries from theirs.
constexpr std::uint32_t kAgentEntryMark = win::ACCESS_SYSTEM_SECURITY | win::SYNCHRONIZE;

// Whether an entry of the list is one the agent may have written: an explicit audit entry for
// Everyone whose mask carries the agent's mark.
bool isAgentAuditEntry(void* ace, win::PSID everyone) {
  const auto* header = static_cast<const win::ACE_HEADER*>(ace);
  // Inherited entries belong to a parent object and can't be taken off here, so they never count
  // as the agent's. The type check also has to precede the cast below, because other entry types
  // have a different layout.
  if (header->AceType != win::SYSTEM_AUDIT_ACE_TYPE || (header->AceFlags & win::INHERITED_ACE) != 0) return false;
  auto* audit = static_cast<win::SYSTEM_AUDIT_ACE*>(ace);
  // Both mark bits must be present; one alone is not enough. SidStart is the first part of a SID
  // stored inside the entry, hence its address is what gets compared.
  return (audit->Mask & kAgentEntryMark) == kAgentEntryMark && win::EqualSid(&audit->SidStart, everyone);
}

// Whether the entry is the agent's and exactly this one.
bool isAuditEntry(void* ace, win::PSID everyone, const AuditEntry& entry) {
  const auto* header = static_cast<const win::ACE_HEADER*>(ace);
  // The mask must match in full, but of the flags only those in kAuditEntryFlagMask are compared.
  return isAgentAuditEntry(ace, everyone) && static_cast<win::SYSTEM_AUDIT_ACE*>(ace)->Mask == entry.storedMask() &&
         (header->AceFlags & kAuditEntryFlagMask) == entry.storedFlags();
}

// Compares the stored forms, so entries that differ only in ways lost on storing count as the
// same. The object kind is not looked at.
bool sameAuditEntry(const AuditEntry& a, const AuditEntry& b) {
  return a.storedMask() == b.storedMask() && a.storedFlags() == b.storedFlags();
}

win::DWORD aclEntryCount(win::PACL acl) { return acl == nullptr ? 0 : acl->AceCount; }

}  // namespace

// Adds SYNCHRONIZE, one half of the agent's mark. The other half, ACCESS_SYSTEM_SECURITY, has to
// be in accessMask already: an entry stored without it would not be recognised later.
std::uint32_t AuditEntry::storedMask() const { return accessMask | win::SYNCHRONIZE; }

// Merges inheritance and outcomes into the one flags byte of an ACE. Object and container
// inheritance (3) with success (0x40) and failure (0x80) gives 0xC3. The inherited bit is removed,
// since the agent's entries are explicit.
std::uint8_t AuditEntry::storedFlags() const {
  return static_cast<std::uint8_t>((inheritFlags & win::VALID_INHERIT_FLAGS & ~win::INHERITED_ACE) |
                                   (success ? win::SUCCESSFUL_ACCESS_ACE_FLAG : 0) |
                                   (failure ? win::FAILED_ACCESS_ACE_FLAG : 0));
}

// The entry for objectives: every kind of access, both outcomes, passed on to contained objects
// and containers.
AuditEntry objectiveAuditEntry(int kind) {
  AuditEntry entry;
  entry.accessMask = win::GENERIC_ALL | win::ACCESS_SYSTEM_SECURITY;
  entry.inheritFlags = win::CONTAINER_INHERIT_ACE | win::OBJECT_INHERIT_ACE;
  entry.success = true;
  entry.failure = true;
  entry.kind = kind;
  return entry;
}

// The match is exact, including case; anything else is AUDIT_OBJECT_INVALID.
int auditObjectKind(const std::string& objectType) {
  if (objectType == "File") return AUDIT_OBJECT_FILE;
  if (objectType == "Folder") return AUDIT_OBJECT_FOLDER;
  if (objectType == "Registry") return AUDIT_OBJECT_REGISTRY;
  return AUDIT_OBJECT_INVALID;
}

// Goes on after an invalid value and collects the messages, so entry is filled as far as possible
// even when the result is false. Messages are appended and the result is error.empty(), so the
// caller has to pass in an empty text.
bool auditEntryOfPolicy(const FAM_RAM_POLICY& policy, AuditEntry& entry, std::string& error) {
  entry = AuditEntry();
  entry.kind = auditObjectKind(policy.objectType);
  if (entry.kind == AUDIT_OBJECT_INVALID) error += "invalid object type : " + policy.objectType;
  entry.accessMask = win::ACCESS_SYSTEM_SECURITY;
  const FRAM_TABLE& permissions = policy.GetPermissionTable();
  for (const auto& [name, set] : policy.permissions) {
    // An unknown permission name is an error even when its value is 0; a known one with value 0
    // just adds nothing to the mask.
    const auto row = permissions.find(name);
    if (row == permissions.end()) {
      error += "invalid permission flag value : " + name;
      continue;
    }
    if (set != 0) entry.accessMask |= static_cast<std::uint32_t>(row->second.value);
  }
  const FRAM_TABLE& scopes = policy.GetScopeTable();
  const auto scope = scopes.find(policy.scope);
  entry.inheritFlags = scope == scopes.end() ? 0 : static_cast<std::uint32_t>(scope->second.value);
  // A scope that is missing from the table and one whose value is 0 are reported alike.
  if (entry.inheritFlags == 0) error += " invalid iherit flag value : " + policy.scope;
  entry.success = policy.eventType == "Success" || policy.eventType == "Both";
  entry.failure = policy.eventType == "Fail" || policy.eventType == "Both";
  if (!entry.success && !entry.failure)
    error += " invalid success flag value : " + policy.eventType + " invalid fail flag value : " + policy.eventType;
  return error.empty();
}

// Enables or disables SeSecurityPrivilege in the token of the whole process, so the change
// outlasts the call. On failure, error holds the code of the step that failed.
bool adjustSecurityPrivilege(bool enable, std::uint32_t& error) {
  win::LUID luid{};
  if (!win::LookupPrivilegeValueA(nullptr, win::SE_SECURITY_NAME, &luid)) {
    error = win::GetLastError();
    return false;
  }
  win::UniqueHandle token;
  if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_ADJUST_PRIVILEGES | win::TOKEN_QUERY, token.put())) {
    error = win::GetLastError();
    return false;
  }
  win::TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Luid = luid;
  privileges.Privileges[0].Attributes = enable ? win::SE_PRIVILEGE_ENABLED : 0;
  const bool adjusted = win::AdjustTokenPrivileges(token.get(), 0, &privileges, sizeof(privileges), nullptr, nullptr);
  error = win::GetLastError();
  // The call succeeds also for a privilege the account does not hold; only the error says so.
  return adjusted && error == win::ERROR_SUCCESS;
}

// For callers that need only a yes or no: the reason for a failure goes to the log. The privilege
// stays enabled afterwards.
bool AcquireSecurityPrivilege() {
  std::uint32_t error = 0;
  if (adjustSecurityPrivilege(true, error)) return true;
  VELUN_LOG("Policy", error) << "Cannot enable SeSecurityPrivilege (error " << error
                             << (error == win::ERROR_NOT_ALL_ASSIGNED ? ": the account does not hold it" : "")
                             << "): audit entries cannot be read or written";
  return false;
}

// Makes sure the object's SACL holds the entry, and returns true without writing if it is already
// there. The privilege is not enabled here, in contrast to RemoveAuditAces, so the caller must
// have done that.
bool AddAuditEntry(const std::u16string& objectName, std::uint32_t accessMask, std::uint32_t flags, bool success,
                   bool failure, int kind) {
  AuditEntry entry;
  entry.accessMask = accessMask;
  entry.inheritFlags = flags & win::VALID_INHERIT_FLAGS;
  // Outcomes may arrive as arguments or as bits in flags, and either way counts: flags 0xC3 with
  // both arguments false means the same as flags 3 with both true.
  entry.success = success || (flags & win::SUCCESSFUL_ACCESS_ACE_FLAG) != 0;
  entry.failure = failure || (flags & win::FAILED_ACCESS_ACE_FLAG) != 0;
  entry.kind = kind;
  const std::string name = toNarrow(objectName);
  const AuditSid everyone = everyoneSid();
  if (!everyone) return false;

  const ObjectSacl current = readObjectSacl(objectName, kind);
  if (current.error != win::ERROR_SUCCESS) {
    VELUN_LOG("Policy", error) << "Cannot read the SACL of " << name << ": error " << current.error;
    return false;
  }
  const win::DWORD before = aclEntryCount(current.sacl);
  // The agent's own entries, explicit entries of others, and room for the new one.
  std::vector<void*> kept;
  std::size_t size = sizeof(win::ACL);
  for (win::DWORD i = 0; i < before; ++i) {
    void* ace = nullptr;
    if (!win::GetAce(current.sacl, i, &ace)) continue;
    if (isAuditEntry(ace, everyone.get(), entry)) {
      VELUN_LOG("Policy", debug) << "SACL of " << name << ": the audit entry for Everyone is in place";
      return true;
    }
    // Only explicit entries are copied. SetNamedSecurityInfoW applies the parent's inheritable
    // entries itself, and copying them would turn them into explicit ones.
    if ((static_cast<win::ACE_HEADER*>(ace)->AceFlags & win::INHERITED_ACE) != 0) continue;
    kept.push_back(ace);
    size += static_cast<win::ACE_HEADER*>(ace)->AceSize;
  }
  // An audit entry is a 4-byte header and a 4-byte mask followed by the SID. With the 12 bytes of
  // Everyone's SID that makes 20, so a list that was empty needs 8 + 20 = 28 bytes.
  size += 8 + win::GetLengthSid(everyone.get());
  size = (size + 3) & ~std::size_t{3};

  // Object-type entries are only allowed in a list of the DS revision, so a list that has it must
  // keep it or copying could fail.
  const win::DWORD revision = current.sacl != nullptr && current.sacl->AclRevision == win::ACL_REVISION_DS
                                  ? win::ACL_REVISION_DS
                                  : win::ACL_REVISION;
  // Elements of 32 bits give the list the DWORD alignment that InitializeAcl demands.
  std::vector<std::uint32_t> buffer((size + 3) / 4);
  auto* acl = reinterpret_cast<win::PACL>(buffer.data());
  bool built = win::InitializeAcl(acl, static_cast<win::DWORD>(size), revision);
  for (void* ace : kept) {
    // MAXDWORD appends, which preserves the order of the entries. The first failure turns built
    // false and skips the later calls, so the last error read below is still its own.
    built = built && win::AddAce(acl, revision, win::MAXDWORD, ace, static_cast<win::ACE_HEADER*>(ace)->AceSize);
  }
  built = built && win::AddAuditAccessAceEx(acl, revision, entry.inheritFlags, entry.storedMask(), everyone.get(),
                                            entry.success, entry.failure);
  if (!built) {
    VELUN_LOG("Policy", error) << "Cannot build the SACL of " << name << ": error " << win::GetLastError();
    return false;
  }
  // The call takes a pointer to non-const text, so it gets a copy.
  std::u16string writable = objectName;
  const win::DWORD written = win::SetNamedSecurityInfoW(writable.data(), auditObjectType(kind),
                                                        win::SACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, acl);
  if (written != win::ERROR_SUCCESS) {
    VELUN_LOG("Policy", error) << "Cannot write the SACL of " << name << ": error " << written;
    return false;
  }
  // The first count includes inherited entries, the second only the explicit ones just built: with
  // 2 explicit and 3 inherited entries the line says 5 before and 3 after.
  VELUN_LOG("Policy", info) << "SACL of " << name << ": added an audit entry for Everyone, mask "
                            << auditHex(entry.storedMask()) << ", flags " << auditHex(entry.storedFlags()) << " ("
                            << auditOutcomes(entry.storedFlags()) << "); entries before " << before << ", after "
                            << acl->AceCount;
  return true;
}

// Takes off the entry that belongs to the policy. An object that no longer exists counts as
// success, as there is nothing left to clean.
bool RemoveEveryoneAceToFileSacl(const FAM_RAM_POLICY& policy, std::string& error, const AuditEntry* kept) {
  AuditEntry own;
  std::string invalid;
  // Only an invalid object type stops the removal; other messages collected in invalid are not
  // passed on, and the entry is matched as far as it could be filled.
  auditEntryOfPolicy(policy, own, invalid);
  if (own.kind == AUDIT_OBJECT_INVALID) {
    error = policy.objectValue + " : INVALID_OBJECT_TYPE";
    VELUN_LOG("Main", error) << "RemoveEveryoneAceToFileSacl : " << error;
    return false;
  }
  if (policy.ObjectExists(policy.objectValue, error)) return RemoveAuditAces(policy.objectValue, error, own, kept);
  VELUN_LOG("Main", debug) << "RemoveEveryoneAceToFileSacl : no need to remove audit policy from path as it does not "
                              "exist anymore: "
                           << policy.objectValue << " : " << error;
  return true;
}

// False stands for a failed step as well as for a list with nothing to remove; in the second case
// error is left as it was passed in. The privilege remains enabled on return.
bool RemoveAuditAces(const std::string& path, std::string& error, const AuditEntry& own, const AuditEntry* kept) {
  std::uint32_t privilegeError = 0;
  if (!adjustSecurityPrivilege(true, privilegeError)) {
    error = path + " : SeSecurityPrivilege cannot be enabled (error " + std::to_string(privilegeError) + ")";
    return false;
  }
  const std::u16string name = toWide(path);
  const ObjectSacl current = readObjectSacl(name, own.kind);
  if (current.error != win::ERROR_SUCCESS || current.sacl == nullptr || current.sacl->AceCount == 0) {
    if (current.error != win::ERROR_SUCCESS) error = path + " : Cannot read the SACL (error " + std::to_string(current.error) + ")";
    return false;
  }
  win::ACL_SIZE_INFORMATION sizes{};
  if (!win::GetAclInformation(current.sacl, &sizes, sizeof(sizes), win::AclSizeInformation)) {
    error = path + " : Cannot find ACL info";
    return false;
  }
  const AuditSid everyone = everyoneSid();
  if (!everyone) return false;
  // Only the entry the agent wrote for the policy: an entry for Everyone that differs from it in
  // any bit may be another tool's or an administrator's, and is theirs to take off. An edit that
  // asks for the same entry again keeps it.
  if (kept != nullptr && sameAuditEntry(own, *kept)) return false;
  const auto removable = [&](void* ace) { return isAuditEntry(ace, everyone.get(), own); };
  // Taken before the loop, because DeleteAce lowers the count in the list itself.
  const win::DWORD before = sizes.AceCount;
  win::DWORD removed = 0;
  // The bound is read anew on each pass, and the index moves only past entries that stay. With the
  // list A, own, own, B, both deletions happen at index 1; B then sits there and the loop ends at
  // a count of 2.
  for (win::DWORD i = 0; i < current.sacl->AceCount;) {
    void* ace = nullptr;
    if (win::GetAce(current.sacl, i, &ace) && removable(ace) && win::DeleteAce(current.sacl, i)) {
      ++removed;
      continue;  // the entries after it moved down
    }
    ++i;
  }
  if (removed == 0) return false;
  // One write of the list without the agent's entries.
  std::u16string writable = name;
  const win::DWORD written = win::SetNamedSecurityInfoW(writable.data(), auditObjectType(own.kind),
                                                        win::SACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                                        current.sacl);
  if (written != win::ERROR_SUCCESS) {
    error = path + " : Cannot write the SACL (error " + std::to_string(written) + ")";
    return false;
  }
  VELUN_LOG("Policy", info) << "SACL of " << path << ": removed " << removed << " audit entr"
                            << (removed == 1 ? "y" : "ies") << " of the agent for Everyone; entries before " << before
                            << ", after " << before - removed;
  return true;
}

// Texts of up to 510 bytes get a star at both ends, at most 512 bytes together. Longer ones are
// limited through cutUtf8 and have only the leading star.
std::string WrapWildcards(const std::string& text) {
  std::string wrapped = "*";
  wrapped += cutUtf8(text, 513);
  if (text.size() <= 510) wrapped += '*';
  return wrapped;
}

// Removes at most one star from each end, so "**a*" becomes "*a". The second empty check is needed
// for a lone "*", which the first step has already used up.
std::string StripWildcards(const std::string& text) {
  std::string_view view = text;
  if (!view.empty() && view.front() == '*') view.remove_prefix(1);
  if (!view.empty() && view.back() == '*') view.remove_suffix(1);
  return std::string(cutUtf8(view, 512));
}

// Returns 2 for a directory, 1 for anything else that exists, and 0 when the path is absent, can't
// be examined or doesn't begin with a drive letter, colon and backslash.
int GetDrivePathKind(const std::string& path) {
  // The length test comes first, so that the three characters can be read. "C:\" is long enough,
  // "C:" is not. The 0x80 test keeps out letters that isalpha might accept in some locales.
  if (path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) ||
      static_cast<unsigned char>(path[0]) >= 0x80 || path[1] != ':' || path[2] != '\\')
    return 0;
  std::error_code failure;
  const auto status = std::filesystem::status(win::toNativePath(path), failure);
  if (failure) return 0;
  if (status.type() == std::filesystem::file_type::directory) return 2;
  return status.type() == std::filesystem::file_type::not_found ? 0 : 1;
}

// The part before the first backslash must be a root that registryRootName knows. A root name
// alone, without a backslash, is not accepted.
bool isRegistryObjectPath(const std::string& path) {
  const std::size_t slash = path.find('\\');
  return slash != std::string::npos && !registryRootName(path.substr(0, slash)).empty();
}

}  // namespace Velun
