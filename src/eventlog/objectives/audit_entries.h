// The audit entries (SACL entries for Everyone) the agent puts on the files, folders and registry
// keys of its access policies and file objectives, the privilege that reading and writing SACLs
// needs, and the wildcard wrapping of objective paths.
//
// The agent adds its entry to whatever the object's SACL already holds, once, and removes only
// its own entries: explicit audit entries for Everyone whose mask holds ACCESS_SYSTEM_SECURITY and
// SYNCHRONIZE, as every entry it writes does. Entries set by an administrator or another tool
// survive both.
#pragma once

#include <cstdint>
#include <string>

namespace Velun {

class FAM_RAM_POLICY;

// Object kinds of the entries.
enum AuditObjectKind : int { AUDIT_OBJECT_INVALID = -1, AUDIT_OBJECT_FILE = 0, AUDIT_OBJECT_FOLDER = 1, AUDIT_OBJECT_REGISTRY = 2 };

// One entry as the agent writes it.
struct AuditEntry {
  std::uint32_t accessMask = 0;  // without SYNCHRONIZE, which is added
  std::uint32_t inheritFlags = 0;
  bool success = false;
  bool failure = false;
  int kind = AUDIT_OBJECT_INVALID;
  // The mask and entry flags as they stand in the SACL.
  std::uint32_t storedMask() const;
  std::uint8_t storedFlags() const;
};

// The entry a file objective asks for: full access audited for success and failure, inherited
// by folders and files below.
AuditEntry objectiveAuditEntry(int kind);

// The entry a policy asks for; false with the reasons (in the loader's words) when a field is
// not valid.
bool auditEntryOfPolicy(const FAM_RAM_POLICY& policy, AuditEntry& entry, std::string& error);
// "File" 0, "Folder" 1, "Registry" 2, else -1.
int auditObjectKind(const std::string& objectType);

// Adds the entry to the object's SACL unless the SACL already holds it; true when the SACL holds
// it afterwards. Logs the change with the SACL's entry count before and after. The caller holds
// SeSecurityPrivilege.
bool AddAuditEntry(const std::u16string& objectName, std::uint32_t accessMask, std::uint32_t flags, bool success,
                   bool failure, int kind);

// Enables SeSecurityPrivilege in the process token; false (with the error logged) when it cannot
// be enabled, also when the account does not hold it.
bool AcquireSecurityPrivilege();
// Enables or disables it; false when that did not happen for every privilege asked for.
bool adjustSecurityPrivilege(bool enable, std::uint32_t& error);

// Takes the entry the agent wrote for a stored policy off the policy's object: true when it was
// removed or the object is gone. With `kept`, the entry that a policy replacing it on the same
// object asks for: when it is the same entry, it stays.
bool RemoveEveryoneAceToFileSacl(const FAM_RAM_POLICY& policy, std::string& error, const AuditEntry* kept = nullptr);
// Removes the explicit entries for Everyone that are exactly `own` (its mask and flags) from the
// object of its kind, unless `kept` is the same entry; entries that differ in any bit are left to
// whoever wrote them. True when at least one was removed.
bool RemoveAuditAces(const std::string& path, std::string& error, const AuditEntry& own, const AuditEntry* kept);

// "*" + text (cut to 513 bytes) + "*" when the text has at most 510 bytes.
std::string WrapWildcards(const std::string& text);
// The text without one leading and one trailing "*", at most 512 bytes.
std::string StripWildcards(const std::string& text);
// 2 an existing directory, 1 an existing file, 0 otherwise (also for texts that are no drive path).
int GetDrivePathKind(const std::string& path);
// Whether the path names a registry key: it begins with a root name of the security functions
// ("MACHINE\", "USERS\", ...).
bool isRegistryObjectPath(const std::string& path);

}  // namespace Velun
