// The audit-entry repair of the Windows folder: every file below a folder has the audit entries
// (SACL entries) of one well-known account rewritten for the other, Everyone (S-1-1-0) and
// ANONYMOUS LOGON (S-1-5-7), in either direction.
#pragma once

#include <iosfwd>
#include <string>

namespace Velun {

enum class AuditRepairDirection {
  EveryoneToAnonymous,  // "-s"
  AnonymousToEveryone,  // "-r"
};

// Walks the folder and its subfolders (reparse points are not followed) and rewrites the audit
// entries of every file whose SACL holds an entry of the searched account; the report lines go to
// out and each change is logged. False when the walk stopped on an error (the privilege could not
// be enabled, a list could not be built); files already fixed stay fixed.
bool repairAuditEntries(const std::string& folder, AuditRepairDirection direction, std::ostream& out);

// The system's Windows folder ("C:\Windows" on a standard installation).
std::string systemWindowsFolder();

}  // namespace Velun
