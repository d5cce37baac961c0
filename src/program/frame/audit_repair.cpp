/*
 * Enables the security privilege, then goes depth first through a folder tree and swaps one
 * well-known SID for another in the audit entries of its files. For each file the SACL is read, a
 * second list is built from it entry by entry in the same order, and the result is written back
 * only if an entry was swapped. A single bool steers the walk: false from a file passes up through
 * every folder level and ends the run, while a file that cannot be read or written is reported and
 * passed over. Both SIDs are made once, when the walk is constructed, and must be checked with
 * ready() before the first folder.
 */
#include "program/frame/audit_repair.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "eventlog/objectives/audit_entries.h"
#include "base/logging.h"
#include "win/acl.h"
#include "win/error.h"
#include "win/file_system.h"
#include "win/memory.h"
#include "win/security.h"
#include "win/sysinfo.h"

namespace Velun {

namespace {

constexpr const char* kRepairChannel = "Service";
constexpr const char* kEveryoneSidText = "S-1-1-0";
constexpr const char* kAnonymousSidText = "S-1-5-7";

using SidBytes = std::vector<unsigned char>;

// Copies the SID into an owned vector, so that the block the conversion allocates can be released
// here. An empty result stands for a failed conversion.
SidBytes wellKnownSid(const char* text) {
  win::PSID sid = nullptr;
  if (!win::ConvertStringSidToSidA(text, &sid)) return {};
  const auto* bytes = static_cast<const unsigned char*>(sid);
  SidBytes copy(bytes, bytes + win::GetLengthSid(sid));
  win::LocalFree(sid);
  return copy;
}

// Releases a LocalAlloc block on every way out of a scope; null is allowed.
struct LocalBlock {
  void* block;
  ~LocalBlock() {
    if (block != nullptr) win::LocalFree(block);
  }
};

// One walk: the accounts it looks for and puts in their place, and where it reports.
class AuditRepairWalk {
 public:
  AuditRepairWalk(AuditRepairDirection direction, std::ostream& out)
      : searched_(wellKnownSid(direction == AuditRepairDirection::EveryoneToAnonymous ? kEveryoneSidText
                                                                                      : kAnonymousSidText)),
        replacement_(wellKnownSid(direction == AuditRepairDirection::EveryoneToAnonymous ? kAnonymousSidText
                                                                                         : kEveryoneSidText)),
        searchedName_(direction == AuditRepairDirection::EveryoneToAnonymous ? "Everyone" : "ANONYMOUS LOGON"),
        replacementName_(direction == AuditRepairDirection::EveryoneToAnonymous ? "ANONYMOUS LOGON" : "Everyone"),
        out_(out) {}

  // Must hold before folder() is called: an empty searched_ would compare equal to the start of
  // any SID, so every audit entry would be taken for a match.
  bool ready() const { return !searched_.empty() && !replacement_.empty(); }

  // False stops the whole walk.
  bool folder(const std::string& path) {
    namespace fs = std::filesystem;
    // Listing errors land here instead of being thrown. If a later step of the iteration fails,
    // the loop ends too, and the walk goes on with whatever follows this folder.
    std::error_code error;
    fs::directory_iterator it(win::toNativePath(path), error);
    // A folder that cannot be listed counts as empty.
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
      // Child paths grow from the folder text the caller gave, not from the converted form used
      // for listing, and it is this text that appears in the report.
      const std::string child = path + "\\" + it->path().filename().string();
      std::error_code statusError;
      // symlink_status describes the entry itself; status would follow a link and report its
      // target, hiding the link from the test below. An entry without a readable status is
      // skipped.
      const fs::file_status status = it->symlink_status(statusError);
      if (statusError) continue;
      // A reparse point may lead anywhere, even back up the tree: it is not followed.
      if (fs::is_symlink(status)) {
        VELUN_LOG(kRepairChannel, debug) << "Audit-entry repair: skipping the reparse point " << child;
        continue;
      }
      if (fs::is_directory(status)) {
        if (!folder(child)) return false;
      } else if (fs::is_regular_file(status)) {
        if (!file(child)) return false;
      }
    }
    return true;
  }

 private:
  // False stops the whole walk.
  bool file(const std::string& path) {
    win::PACL sacl = nullptr;
    win::PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Only the SACL is asked for. The pointer returned in sacl points into descriptor, so it needs
    // no release of its own but is valid only as long as the descriptor is.
    const win::DWORD readError = win::GetNamedSecurityInfoA(path.c_str(), win::SE_FILE_OBJECT,
                                                            win::SACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                                            &sacl, &descriptor);
    // Taken before the error check so that each return below releases the descriptor, after the
    // last use of the entries inside it.
    const LocalBlock held{descriptor};
    if (readError != win::ERROR_SUCCESS) {
      out_ << "fail " << readError << " " << path << "\n";
      // One unreadable file does not end the walk.
      return true;
    }
    // No SACL, or one without entries, leaves nothing to swap.
    if (sacl == nullptr || sacl->AceCount == 0) return true;
    win::ACL_SIZE_INFORMATION size{};
    if (!win::GetAclInformation(sacl, &size, sizeof(size), win::AclSizeInformation)) {
      out_ << "Can't find ACL info, exiting\n";
      return false;
    }
    // Room for every entry to take a SID of the largest size.
    const std::uint32_t wanted = size.AclBytesInUse + size.AceCount * win::SECURITY_MAX_SID_SIZE;
    // Rounds up to a multiple of four and stays below the 16-bit limit of an ACL's size field. One
    // audit entry for Everyone uses 8 + 20 = 28 bytes; adding 68 for the largest SID gives 96,
    // already a multiple of four, while 97 would become 100.
    const win::DWORD length = std::min<std::uint32_t>((wanted + 3) & ~3u, 65532);
    // 32-bit elements give the list the DWORD alignment that InitializeAcl demands; 96 bytes take
    // 24 of them.
    std::vector<std::uint32_t> storage(length / 4, 0);
    auto* rewritten = reinterpret_cast<win::PACL>(storage.data());
    // The revision is taken over because it decides which entry types a list may hold; a lower one
    // could make AddAce refuse entries copied from the old list.
    if (!win::InitializeAcl(rewritten, length, sacl->AclRevision)) {
      out_ << "Can't allocate new ACL, exiting\n";
      return false;
    }
    unsigned replaced = 0;
    for (win::DWORD index = 0; index < size.AceCount; ++index) {
      void* entry = nullptr;
      if (!win::GetAce(sacl, index, &entry)) {
        out_ << "ACE error " << size.AceCount << ":" << index << "[" << win::GetLastError() << "]\n";
        return false;
      }
      if (isSearchedAudit(entry)) {
        const auto* audit = static_cast<const win::SYSTEM_AUDIT_ACE*>(entry);
        const win::BYTE flags = audit->Header.AceFlags;
        // The replacement keeps the entry's place, mask, inheritance and outcome flags.
        if (!win::AddAuditAccessAceEx(rewritten, rewritten->AclRevision, flags & win::VALID_INHERIT_FLAGS, audit->Mask,
                                      replacement_.data(), (flags & win::SUCCESSFUL_ACCESS_ACE_FLAG) != 0,
                                      (flags & win::FAILED_ACCESS_ACE_FLAG) != 0)) {
          out_ << "Failed to updated ACL[" << win::GetLastError() << "]\n";
          return false;
        }
        ++replaced;
        continue;
      }
      // Every other entry (other accounts, other types, SIDs no account resolves) stays as it is.
      const auto* header = static_cast<const win::ACE_HEADER*>(entry);
      // MAXDWORD appends at the end, which keeps the copied entries and the swapped ones in their
      // former order.
      if (!win::AddAce(rewritten, rewritten->AclRevision, win::MAXDWORD, entry, header->AceSize)) {
        out_ << "Couldn't add ACE to acl [" << win::GetLastError() << "]\n";
        return false;
      }
    }
    // Without a swap the new list is dropped and the file's security is left untouched.
    if (replaced == 0) return true;
    // The call takes a non-const name, hence the copy.
    std::string name = path;
    const win::DWORD writeError = win::SetNamedSecurityInfoA(name.data(), win::SE_FILE_OBJECT,
                                                             win::SACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                                             rewritten);
    if (writeError != win::ERROR_SUCCESS) {
      out_ << "Failed to fix: " << path << "\n";
      VELUN_LOG(kRepairChannel, warning) << "Audit-entry repair: the SACL of " << path
                                         << " could not be written: error " << writeError;
      return true;
    }
    out_ << "Fixed: " << path << "\n";
    VELUN_LOG(kRepairChannel, info) << "Audit-entry repair: " << path << ": " << replaced << " audit entr"
                                    << (replaced == 1 ? "y" : "ies") << " of " << searchedName_ << " now name "
                                    << replacementName_;
    return true;
  }

  // Matches by the raw SID bytes. A SID holds its own count of sub-authorities near the start, so
  // equal leading bytes over the searched length mean the whole SID is equal, even if the entry
  // has bytes to spare.
  bool isSearchedAudit(const void* entry) const {
    const auto* header = static_cast<const win::ACE_HEADER*>(entry);
    constexpr std::size_t sidOffset = offsetof(win::SYSTEM_AUDIT_ACE, SidStart);
    // The type comes first, because other entry types may lay out their bytes differently. The
    // size test then ensures that the fixed part of a SID lies inside the entry, and room below
    // bounds the full comparison: an entry of 20 bytes with its SID at offset 8 leaves 12, just
    // what S-1-1-0 needs.
    if (header->AceType != win::SYSTEM_AUDIT_ACE_TYPE || header->AceSize < sidOffset + 8) return false;
    const auto* sid = static_cast<const unsigned char*>(entry) + sidOffset;
    const std::size_t room = header->AceSize - sidOffset;
    return searched_.size() <= room && std::equal(searched_.begin(), searched_.end(), sid);
  }

  SidBytes searched_;
  SidBytes replacement_;
  const char* searchedName_;
  const char* replacementName_;
  // Not owned; the stream must outlive the walk.
  std::ostream& out_;
};

}  // namespace

bool repairAuditEntries(const std::string& folder, AuditRepairDirection direction, std::ostream& out) {
  std::uint32_t error = 0;
  // Windows lets a SACL be read or written only with this privilege enabled, so it comes before
  // the walk.
  if (!adjustSecurityPrivilege(true, error)) {
    // AdjustTokenPrivileges can succeed as a call and still leave this code when the account does
    // not hold the privilege, so it gets a message of its own.
    if (error == win::ERROR_NOT_ALL_ASSIGNED) {
      out << "The token does not have the specified privilege. \n";
    } else {
      out << "AdjustTokenPrivileges error: " << error << "\n";
    }
    return false;
  }
  AuditRepairWalk walk(direction, out);
  if (!walk.ready()) {
    VELUN_LOG(kRepairChannel, error) << "Audit-entry repair: the well-known SIDs could not be made";
    return false;
  }
  return walk.folder(folder);
}

std::string systemWindowsFolder() {
  char folder[260] = {};
  const win::UINT length = win::GetSystemWindowsDirectoryA(folder, sizeof(folder));
  // On a buffer that is too small the call returns the size it needs and not the length written,
  // so a value of 260 or more means there is no usable text; 0 means failure. Both fall back to
  // the usual folder.
  if (length == 0 || length >= sizeof(folder)) return "C:\\Windows";
  return std::string(folder, length);
}

}  // namespace Velun
