// Access control lists, their entries, and security descriptors in memory.
#include "win/acl.h"

#include <cstring>
#include <string>

#include "win/error.h"
#include "win/memory.h"
#include "win/sim/host/faults.h"
#include "win/sim/security/security_descriptor.h"

namespace win::sim {

namespace {

// Entries start directly after this header, at byte 8.
constexpr std::size_t kAclHeader = sizeof(ACL);
constexpr std::size_t kAceHeader = sizeof(ACE_HEADER);
// Header, mask, then the SID: the layout of the four basic entry types.
constexpr std::size_t kBasicAceSidOffset = 8;
// One revision byte, one reserved byte, a two-byte control word and four four-byte offsets: 1 + 1
// + 2 + 16 = 20.
constexpr std::size_t kRelativeHeader = 20;

// Copies the bytes instead of casting the pointer, since a list passed to AddAce need not be
// aligned.
WORD aclReadWord(const void* at) {
  WORD value = 0;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

// These are types 0 to 3: allowed, denied, audit and alarm. Other types may place more fields
// before the SID, so the fixed SID offset must not be applied to them.
bool isBasicAceType(BYTE type) { return type <= SYSTEM_ALARM_ACE_TYPE; }

// Walks the entries; false when one of them leaves the list or is malformed.
template <typename Visit>
bool walkAces(const ACL* acl, Visit&& visit) {
  // AceCount says how many entries to expect and AclSize bounds the bytes. With AclSize 64 and two
  // 20-byte entries, the walk visits offsets 8 and 28 and ends at 48; the 16 bytes left are free
  // space and are not examined.
  const auto* bytes = reinterpret_cast<const BYTE*>(acl);
  const std::size_t size = acl->AclSize;
  std::size_t at = kAclHeader;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    // The header must fit before its size field can be read.
    if (at + kAceHeader > size) return false;
    const auto* ace = reinterpret_cast<const ACE_HEADER*>(bytes + at);
    const std::size_t aceSize = aclReadWord(bytes + at + 2);
    // A size below the header, such as 0, would leave the walk on the same entry. Multiples of
    // four keep the following entries aligned for their DWORD fields.
    if (aceSize < kAceHeader || aceSize % 4 != 0 || at + aceSize > size) return false;
    // A visitor that stops early also makes the walk return false, so a visitor that uses this to
    // end a search has to report its result another way.
    if (!visit(i, ace, aceSize)) return false;
    at += aceSize;
  }
  return true;
}

// Checks what the walk cannot: that the SID is well formed and ends inside its entry. Entries of
// other types pass on the walk's size checks alone.
bool basicAceValid(const ACE_HEADER* ace, std::size_t aceSize) {
  if (!isBasicAceType(ace->AceType)) return true;
  // The fixed part of a SID takes 8 bytes, including the count that determines its full length, so
  // it must lie inside the entry before the SID is examined.
  if (aceSize < kBasicAceSidOffset + 8) return false;
  const auto* sid = reinterpret_cast<const BYTE*>(ace) + kBasicAceSidOffset;
  if (!isValidSidBytes(sid)) return false;
  // Spare bytes after the SID are allowed. An entry of 24 bytes with a 12-byte SID passes, because
  // 8 + 12 is 20.
  return kBasicAceSidOffset + sidByteLength(sid) <= aceSize;
}

}  // namespace

// The null test comes first because the others read the header. Every revision from ACL_REVISION
// to ACL_REVISION_DS is accepted.
bool isValidAclBytes(const ACL* acl) {
  if (acl == nullptr || acl->AclRevision < ACL_REVISION || acl->AclRevision > ACL_REVISION_DS ||
      acl->AclSize < kAclHeader) {
    return false;
  }
  return walkAces(acl, [](DWORD, const ACE_HEADER* ace, std::size_t size) { return basicAceValid(ace, size); });
}

// Counts the header plus the entries, not the free space. The walk's result is ignored, so a
// malformed list yields the bytes before its first bad entry; callers wanting the true figure
// validate first.
std::size_t aclBytesInUse(const ACL* acl) {
  std::size_t used = kAclHeader;
  walkAces(acl, [&used](DWORD, const ACE_HEADER*, std::size_t size) {
    used += size;
    return true;
  });
  return used;
}

// Drops the free space at the end. A list with AclSize 64 and one 20-byte entry becomes a 28-byte
// copy.
AclBytes compactAcl(const ACL* acl) {
  const std::size_t used = aclBytesInUse(acl);
  AclBytes copy(reinterpret_cast<const BYTE*>(acl), reinterpret_cast<const BYTE*>(acl) + used);
  const auto size = static_cast<WORD>(used);
  // The copied header still holds the old AclSize, so it is overwritten at offset 2 to match the
  // shorter buffer.
  std::memcpy(copy.data() + 2, &size, sizeof(size));
  return copy;
}

// Entries vary in size, so finding one means walking from the start. The result is null when the
// index is past the end or a malformed entry comes first, and otherwise points into the list
// itself.
const ACE_HEADER* aceAt(const ACL* acl, DWORD index) {
  const ACE_HEADER* found = nullptr;
  walkAces(acl, [&](DWORD i, const ACE_HEADER* ace, std::size_t) {
    if (i == index) found = ace;
    // Ends the walk once the wanted entry is reached, so later entries are not checked.
    return i < index;
  });
  return found;
}

// Packs the parts into one LocalAlloc block that the caller frees, or returns null when the
// allocation fails. No pointers are stored, only offsets from the start, so the block can be
// copied or written out as it is.
PSECURITY_DESCRIPTOR selfRelativeDescriptor(const DescriptorParts& parts) {
  std::size_t size = kRelativeHeader;
  for (const auto* part : {&parts.owner, &parts.group, &parts.sacl, &parts.dacl}) size += (*part ? (*part)->size() : 0);
  // Zeroed memory matters here: the offset fields of missing parts are skipped below and must read
  // as 0.
  auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, size));
  if (block == nullptr) return nullptr;
  WORD control = static_cast<WORD>(parts.control | SE_SELF_RELATIVE);
  if (parts.sacl) control |= SE_SACL_PRESENT;
  // A null DACL sets the present bit but leaves its offset at 0. That pair is how a reader tells
  // it from a descriptor with no DACL.
  if (parts.dacl || parts.nullDacl) control |= SE_DACL_PRESENT;
  block[0] = SECURITY_DESCRIPTOR_REVISION;
  std::memcpy(block + 2, &control, sizeof(control));
  DWORD offset = kRelativeHeader;
  // Offsets at 4 (owner), 8 (group), 12 (SACL) and 16 (DACL).
  const std::pair<std::size_t, const std::vector<BYTE>*> layout[] = {
      {4, parts.owner ? &*parts.owner : nullptr},
      {8, parts.group ? &*parts.group : nullptr},
      {12, parts.sacl ? &*parts.sacl : nullptr},
      {16, parts.dacl ? &*parts.dacl : nullptr},
  };
  // Parts are laid end to end in table order. A 28-byte owner and a 28-byte DACL, with nothing
  // else, go to offsets 20 and 48 in a block of 76 bytes.
  for (const auto& [field, bytes] : layout) {
    if (bytes == nullptr) continue;
    std::memcpy(block + field, &offset, sizeof(offset));
    std::memcpy(block + offset, bytes->data(), bytes->size());
    offset += static_cast<DWORD>(bytes->size());
  }
  return block;
}

// The reverse of selfRelativeDescriptor, accepting either form of descriptor. Everything is
// copied, so the result does not depend on the descriptor staying in memory.
std::optional<DescriptorParts> descriptorParts(PSECURITY_DESCRIPTOR descriptor) {
  if (!IsValidSecurityDescriptor(descriptor)) return std::nullopt;
  DescriptorParts parts;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  // Only the protection and inheritance bits are carried over. The present and self-relative bits
  // are worked out again when the descriptor is rebuilt, and the defaulted bits are dropped.
  parts.control = control & (SE_DACL_PROTECTED | SE_SACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_SACL_AUTO_INHERITED);
  PSID sid = nullptr;
  BOOL flag = FALSE;
  GetSecurityDescriptorOwner(descriptor, &sid, &flag);
  if (sid != nullptr) parts.owner = SidBytes(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
  GetSecurityDescriptorGroup(descriptor, &sid, &flag);
  if (sid != nullptr) parts.group = SidBytes(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
  BOOL present = FALSE;
  PACL acl = nullptr;
  GetSecurityDescriptorSacl(descriptor, &present, &acl, &flag);
  // Compacting keeps unused list space out of the rebuilt descriptor.
  if (present && acl != nullptr) parts.sacl = compactAcl(acl);
  GetSecurityDescriptorDacl(descriptor, &present, &acl, &flag);
  if (present && acl != nullptr) parts.dacl = compactAcl(acl);
  // In Windows a null DACL grants everyone full access, while an empty one grants nothing, so this
  // case has to be recorded apart from the list itself.
  parts.nullDacl = present && acl == nullptr;
  return parts;
}

}  // namespace win::sim

namespace win {

namespace {

// Lets a check set the error and return FALSE in a single statement.
BOOL aclFailed(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The faults of the list calls: the agent's walks over access lists have failure paths of their
// own, which tests reach through these.
DWORD aclListFault(std::string_view call) {
  return sim::faultFor(call, [] { return std::string(); });
}

// Expects a list that has already been validated and entries whose sizes add up to length. The
// caller chooses the error for a full list, since appending a single entry and AddAce report that
// differently.
BOOL insertAces(PACL acl, DWORD startingIndex, const void* aces, std::size_t length, WORD count, DWORD noRoom) {
  auto* bytes = reinterpret_cast<BYTE*>(acl);
  const std::size_t used = sim::aclBytesInUse(acl);
  // Tested before anything moves, so a failed insertion leaves the list unchanged.
  if (used + length > acl->AclSize) return aclFailed(noRoom);
  std::size_t at = used;
  // An index at or beyond the count, such as MAXDWORD, leaves the position at the end and so
  // appends.
  if (startingIndex < acl->AceCount) at = reinterpret_cast<const BYTE*>(sim::aceAt(acl, startingIndex)) - bytes;
  // The ranges can overlap, hence memmove. With two 20-byte entries in use up to 48, inserting 20
  // bytes at index 1 moves bytes 28 to 47 up to 48 and writes the new entry at 28; AclSize must be
  // at least 68.
  std::memmove(bytes + at + length, bytes + at, used - at);
  std::memcpy(bytes + at, aces, length);
  acl->AceCount = static_cast<WORD>(acl->AceCount + count);
  return TRUE;
}

// Appends one entry of a basic type for the SID.
BOOL addBasicAce(PACL acl, DWORD revision, BYTE type, DWORD aceFlags, ACCESS_MASK mask, PSID sid, const char* call) {
  // Asked before the arguments are checked, so a test can make the call fail whatever it is given.
  if (const DWORD fault = aclListFault(call)) return aclFailed(fault);
  if (!sim::isValidAclBytes(acl)) return aclFailed(ERROR_INVALID_ACL);
  if (!IsValidSid(sid)) return aclFailed(ERROR_INVALID_SID);
  if (revision != ACL_REVISION && revision != ACL_REVISION_DS) return aclFailed(ERROR_REVISION_MISMATCH);
  // Only inheritance and audit outcome bits are allowed. Rejecting the rest here also means that
  // narrowing the flags to one byte below loses nothing.
  if ((aceFlags & ~static_cast<DWORD>(VALID_INHERIT_FLAGS | SUCCESSFUL_ACCESS_ACE_FLAG | FAILED_ACCESS_ACE_FLAG)) !=
      0) {
    return aclFailed(ERROR_INVALID_FLAGS);
  }
  const DWORD sidLength = GetLengthSid(sid);
  // Header and mask take 8 bytes, so a 12-byte SID makes a 20-byte entry.
  const auto size = static_cast<WORD>(8 + sidLength);
  // Sized for the largest SID, so any SID that passed the check above fits without an allocation.
  BYTE ace[8 + SECURITY_MAX_SID_SIZE] = {};
  ace[0] = type;
  ace[1] = static_cast<BYTE>(aceFlags);
  std::memcpy(ace + 2, &size, sizeof(size));
  std::memcpy(ace + 4, &mask, sizeof(mask));
  std::memcpy(ace + 8, sid, sidLength);
  if (!insertAces(acl, MAXDWORD, ace, size, 1, ERROR_ALLOTTED_SPACE_EXCEEDED)) return FALSE;
  // The list's revision is only ever raised, and only after the entry is in, so adding with a
  // lower revision does not downgrade it.
  if (revision > acl->AclRevision) acl->AclRevision = static_cast<BYTE>(revision);
  return TRUE;
}

// The control word sits at byte 2 in both forms of descriptor, so it can be read before the form
// is known.
bool descriptorIsSelfRelative(PSECURITY_DESCRIPTOR descriptor) {
  WORD control = 0;
  std::memcpy(&control, static_cast<BYTE*>(descriptor) + 2, sizeof(control));
  return (control & SE_SELF_RELATIVE) != 0;
}

WORD descriptorControl(PSECURITY_DESCRIPTOR descriptor) {
  WORD control = 0;
  std::memcpy(&control, static_cast<BYTE*>(descriptor) + 2, sizeof(control));
  return control;
}

// Writes through the absolute structure; the setters call it only after absoluteForSetting has
// accepted the descriptor.
void setDescriptorControl(PSECURITY_DESCRIPTOR descriptor, WORD bits, bool on) {
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  sd->Control = static_cast<WORD>(on ? (sd->Control | bits) : (sd->Control & ~bits));
}

// A part of the self-relative form, from its offset field (0: none).
void* descriptorRelativePart(PSECURITY_DESCRIPTOR descriptor, std::size_t field) {
  DWORD offset = 0;
  std::memcpy(&offset, static_cast<BYTE*>(descriptor) + field, sizeof(offset));
  return offset == 0 ? nullptr : static_cast<BYTE*>(descriptor) + offset;
}

// The two forms need separate access: the self-relative one stores a four-byte offset at byte 4,
// the absolute one a full pointer. The other three accessors follow the same pattern with their
// own offsets.
PSID descriptorOwner(PSECURITY_DESCRIPTOR d) {
  if (descriptorIsSelfRelative(d)) return descriptorRelativePart(d, 4);
  return static_cast<SECURITY_DESCRIPTOR*>(d)->Owner;
}
PSID descriptorGroup(PSECURITY_DESCRIPTOR d) {
  if (descriptorIsSelfRelative(d)) return descriptorRelativePart(d, 8);
  return static_cast<SECURITY_DESCRIPTOR*>(d)->Group;
}
// Does not look at the present bit; callers must test SE_SACL_PRESENT themselves.
PACL descriptorSacl(PSECURITY_DESCRIPTOR d) {
  if (descriptorIsSelfRelative(d)) return static_cast<PACL>(descriptorRelativePart(d, 12));
  return static_cast<SECURITY_DESCRIPTOR*>(d)->Sacl;
}
// As with the SACL, null here can mean either an absent list or a present null one, and only
// SE_DACL_PRESENT separates them.
PACL descriptorDacl(PSECURITY_DESCRIPTOR d) {
  if (descriptorIsSelfRelative(d)) return static_cast<PACL>(descriptorRelativePart(d, 16));
  return static_cast<SECURITY_DESCRIPTOR*>(d)->Dacl;
}

// Gate for the four setters. They store caller pointers, and the self-relative form has room only
// for offsets, so it is refused along with null and unknown revisions.
bool absoluteForSetting(PSECURITY_DESCRIPTOR descriptor) {
  if (descriptor == nullptr || static_cast<BYTE*>(descriptor)[0] != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return false;
  }
  if (descriptorIsSelfRelative(descriptor)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return false;
  }
  return true;
}

}  // namespace

// Prepares the caller's buffer as an empty list. The bytes after the header are left as they were,
// which is harmless because a count of 0 means that no walk reads them.
BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
  if (const DWORD fault = aclListFault("InitializeAcl")) return aclFailed(fault);
  if (acl == nullptr) return aclFailed(ERROR_INVALID_PARAMETER);
  if (length < sizeof(ACL)) return aclFailed(ERROR_INSUFFICIENT_BUFFER);
  // AclSize is a 16-bit field and lengths must be multiples of four, so the largest list is 65532
  // bytes.
  if (length > 0xFFFF || length % 4 != 0 || (revision != ACL_REVISION && revision != ACL_REVISION_DS))
    return aclFailed(ERROR_INVALID_PARAMETER);
  acl->AclRevision = static_cast<BYTE>(revision);
  acl->Sbz1 = 0;
  acl->AclSize = static_cast<WORD>(length);
  acl->AceCount = 0;
  acl->Sbz2 = 0;
  return TRUE;
}

BOOL IsValidAcl(PACL acl) { return sim::isValidAclBytes(acl) ? TRUE : FALSE; }

// Validates the whole list first, because the size figures are only meaningful when every entry
// can be walked.
BOOL GetAclInformation(PACL acl, LPVOID information, DWORD length, ACL_INFORMATION_CLASS informationClass) {
  if (const DWORD fault = aclListFault("GetAclInformation")) return aclFailed(fault);
  if (!sim::isValidAclBytes(acl) || information == nullptr) return aclFailed(ERROR_INVALID_PARAMETER);
  if (informationClass == AclRevisionInformation) {
    if (length < sizeof(ACL_REVISION_INFORMATION)) return aclFailed(ERROR_INSUFFICIENT_BUFFER);
    static_cast<ACL_REVISION_INFORMATION*>(information)->AclRevision = acl->AclRevision;
    return TRUE;
  }
  if (informationClass == AclSizeInformation) {
    if (length < sizeof(ACL_SIZE_INFORMATION)) return aclFailed(ERROR_INSUFFICIENT_BUFFER);
    // For a list with AclSize 64 and one 20-byte entry, the result is 1 entry, 28 bytes in use and
    // 36 free.
    const auto used = static_cast<DWORD>(sim::aclBytesInUse(acl));
    *static_cast<ACL_SIZE_INFORMATION*>(information) = {acl->AceCount, used, acl->AclSize - used};
    return TRUE;
  }
  return aclFailed(ERROR_INVALID_PARAMETER);
}

// The pointer handed back refers to the entry in place. Inserting or deleting entries can shift
// others over it, so it should be fetched again after such a change.
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) {
  if (const DWORD fault = aclListFault("GetAce")) return aclFailed(fault);
  if (acl == nullptr || ace == nullptr || index >= acl->AceCount) return aclFailed(ERROR_INVALID_PARAMETER);
  const ACE_HEADER* found = sim::aceAt(acl, index);
  // The count alone does not prove that the entry exists: a malformed entry on the way stops the
  // walk.
  if (found == nullptr) return aclFailed(ERROR_INVALID_PARAMETER);
  *ace = const_cast<ACE_HEADER*>(found);
  return TRUE;
}

// Closes the gap in place; AclSize stays the same, so the space becomes free for later additions.
BOOL DeleteAce(PACL acl, DWORD index) {
  if (const DWORD fault = aclListFault("DeleteAce")) return aclFailed(fault);
  if (acl == nullptr || index >= acl->AceCount) return aclFailed(ERROR_INVALID_PARAMETER);
  const auto* found = reinterpret_cast<const BYTE*>(sim::aceAt(acl, index));
  if (found == nullptr) return aclFailed(ERROR_INVALID_PARAMETER);
  auto* bytes = reinterpret_cast<BYTE*>(acl);
  const std::size_t at = found - bytes;
  const std::size_t size = sim::aclReadWord(found + 2);
  // Measured while AceCount still includes the entry, since the move and the clearing below need
  // the old end.
  const std::size_t used = sim::aclBytesInUse(acl);
  // Deleting the second of three 20-byte entries moves bytes 48 to 67 down to 28, then clears 48
  // to 67.
  std::memmove(bytes + at, bytes + at + size, used - at - size);
  std::memset(bytes + used - size, 0, size);
  acl->AceCount = static_cast<WORD>(acl->AceCount - 1);
  return TRUE;
}

// Inserts one or more ready-made entries as a block. The whole list is measured before the target
// is touched, so either every entry goes in or none does.
BOOL AddAce(PACL acl, DWORD revision, DWORD startingIndex, LPVOID aceList, DWORD aceListLength) {
  if (const DWORD fault = aclListFault("AddAce")) return aclFailed(fault);
  if (!sim::isValidAclBytes(acl) || aceList == nullptr) return aclFailed(ERROR_INVALID_PARAMETER);
  if (revision < ACL_REVISION || revision > ACL_REVISION_DS) return aclFailed(ERROR_INVALID_PARAMETER);
  // The entries of the list must fill it exactly.
  const auto* bytes = static_cast<const BYTE*>(aceList);
  WORD count = 0;
  // Counts entries by following their sizes: 40 bytes holding two 20-byte entries give a count of
  // 2. An empty list gives 0.
  for (std::size_t at = 0; at < aceListLength; ++count) {
    if (at + sizeof(ACE_HEADER) > aceListLength) return aclFailed(ERROR_INVALID_PARAMETER);
    const std::size_t size = sim::aclReadWord(bytes + at + 2);
    // The lower bound also guarantees progress, since an entry of size 0 would keep this loop from
    // ending.
    if (size < sizeof(ACE_HEADER) || at + size > aceListLength) return aclFailed(ERROR_INVALID_PARAMETER);
    at += size;
  }
  if (!insertAces(acl, startingIndex, aceList, aceListLength, count, ERROR_INSUFFICIENT_BUFFER)) return FALSE;
  if (revision > acl->AclRevision) acl->AclRevision = static_cast<BYTE>(revision);
  return TRUE;
}

// Passes no flags, so the entry is not inherited by child objects.
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
  return addBasicAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, 0, mask, sid, "AddAccessAllowedAce");
}

BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD aceFlags, ACCESS_MASK mask, PSID sid) {
  // The shared helper would accept the audit outcome bits, which have no place in an allow entry,
  // so they are refused here.
  if ((aceFlags & ~static_cast<DWORD>(VALID_INHERIT_FLAGS)) != 0) return aclFailed(ERROR_INVALID_FLAGS);
  return addBasicAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, aceFlags, mask, sid, "AddAccessAllowedAceEx");
}

// The entry goes to the end of the list. Windows evaluates entries in order, so a denial meant to
// win must be added before the entries that allow the same access.
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
  return addBasicAce(acl, revision, ACCESS_DENIED_ACE_TYPE, 0, mask, sid, "AddAccessDeniedAce");
}

BOOL AddAuditAccessAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid, BOOL auditSuccess, BOOL auditFailure) {
  // Either, both or neither outcome may be chosen; with neither, the entry is still added but
  // carries no outcome flag.
  const DWORD flags = (auditSuccess ? SUCCESSFUL_ACCESS_ACE_FLAG : 0) | (auditFailure ? FAILED_ACCESS_ACE_FLAG : 0);
  return addBasicAce(acl, revision, SYSTEM_AUDIT_ACE_TYPE, flags, mask, sid, "AddAuditAccessAce");
}

BOOL AddAuditAccessAceEx(PACL acl, DWORD revision, DWORD aceFlags, ACCESS_MASK mask, PSID sid, BOOL auditSuccess,
                         BOOL auditFailure) {
  // The outcome flags come from the two switches, not from aceFlags.
  if ((aceFlags & ~static_cast<DWORD>(VALID_INHERIT_FLAGS)) != 0) return aclFailed(ERROR_INVALID_FLAGS);
  const DWORD flags =
      aceFlags | (auditSuccess ? SUCCESSFUL_ACCESS_ACE_FLAG : 0) | (auditFailure ? FAILED_ACCESS_ACE_FLAG : 0);
  return addBasicAce(acl, revision, SYSTEM_AUDIT_ACE_TYPE, flags, mask, sid, "AddAuditAccessAceEx");
}

// Produces an empty absolute descriptor: no parts, no present bits, and SE_SELF_RELATIVE clear,
// which is what the setters require.
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  if (descriptor == nullptr) return aclFailed(ERROR_INVALID_PARAMETER);
  if (revision != SECURITY_DESCRIPTOR_REVISION) return aclFailed(ERROR_UNKNOWN_REVISION);
  *static_cast<SECURITY_DESCRIPTOR*>(descriptor) = SECURITY_DESCRIPTOR{};
  static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

// The revision byte is checked before the parts are looked up, because their location depends on
// the layout it vouches for.
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) {
  if (descriptor == nullptr || static_cast<BYTE*>(descriptor)[0] != SECURITY_DESCRIPTOR_REVISION) {
    return aclFailed(ERROR_INVALID_SECURITY_DESCR);
  }
  const WORD control = descriptorControl(descriptor);
  const PSID owner = descriptorOwner(descriptor);
  const PSID group = descriptorGroup(descriptor);
  const PACL sacl = descriptorSacl(descriptor);
  const PACL dacl = descriptorDacl(descriptor);
  // Missing parts are acceptable, and so is a list marked present but null. A list whose present
  // bit is clear is not examined.
  if ((owner != nullptr && !IsValidSid(owner)) || (group != nullptr && !IsValidSid(group)) ||
      ((control & SE_SACL_PRESENT) != 0 && sacl != nullptr && !sim::isValidAclBytes(sacl)) ||
      ((control & SE_DACL_PRESENT) != 0 && dacl != nullptr && !sim::isValidAclBytes(dacl))) {
    return aclFailed(ERROR_INVALID_SECURITY_DESCR);
  }
  return TRUE;
}

// Gives the size in self-relative form, whichever form is passed, and 0 for an invalid descriptor.
// Lists count with their full AclSize, free space included: a 28-byte owner, a 28-byte group and a
// DACL of AclSize 64 make 20 + 28 + 28 + 64 = 140.
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor) {
  if (!IsValidSecurityDescriptor(descriptor)) return 0;
  const WORD control = descriptorControl(descriptor);
  std::size_t length = 20;
  if (const PSID owner = descriptorOwner(descriptor)) length += GetLengthSid(owner);
  if (const PSID group = descriptorGroup(descriptor)) length += GetLengthSid(group);
  if (const PACL sacl = descriptorSacl(descriptor); sacl != nullptr && (control & SE_SACL_PRESENT) != 0) length += sacl->AclSize;
  if (const PACL dacl = descriptorDacl(descriptor); dacl != nullptr && (control & SE_DACL_PRESENT) != 0) length += dacl->AclSize;
  return static_cast<DWORD>(length);
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL* control,
                                  LPDWORD revision) {
  if (descriptor == nullptr || control == nullptr || revision == nullptr) return aclFailed(ERROR_INVALID_PARAMETER);
  *control = descriptorControl(descriptor);
  *revision = static_cast<BYTE*>(descriptor)[0];
  return TRUE;
}

// A descriptor without an owner is still a success, with a null result. The pointer refers to the
// SID where it lies and is not a copy.
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, LPBOOL defaulted) {
  if (descriptor == nullptr || owner == nullptr || defaulted == nullptr) return aclFailed(ERROR_INVALID_PARAMETER);
  *owner = descriptorOwner(descriptor);
  *defaulted = (descriptorControl(descriptor) & SE_OWNER_DEFAULTED) != 0;
  return TRUE;
}

BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID* group, LPBOOL defaulted) {
  if (descriptor == nullptr || group == nullptr || defaulted == nullptr) return aclFailed(ERROR_INVALID_PARAMETER);
  *group = descriptorGroup(descriptor);
  *defaulted = (descriptorControl(descriptor) & SE_GROUP_DEFAULTED) != 0;
  return TRUE;
}

// Callers must look at the present flag before the list pointer: null with present set is a null
// DACL, while null with it clear means there is no DACL.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* dacl, LPBOOL defaulted) {
  if (descriptor == nullptr || present == nullptr || dacl == nullptr || defaulted == nullptr)
    return aclFailed(ERROR_INVALID_PARAMETER);
  const WORD control = descriptorControl(descriptor);
  *present = (control & SE_DACL_PRESENT) != 0;
  *dacl = *present ? descriptorDacl(descriptor) : nullptr;
  *defaulted = (control & SE_DACL_DEFAULTED) != 0;
  return TRUE;
}

BOOL GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* sacl, LPBOOL defaulted) {
  if (descriptor == nullptr || present == nullptr || sacl == nullptr || defaulted == nullptr)
    return aclFailed(ERROR_INVALID_PARAMETER);
  const WORD control = descriptorControl(descriptor);
  *present = (control & SE_SACL_PRESENT) != 0;
  *sacl = *present ? descriptorSacl(descriptor) : nullptr;
  *defaulted = (control & SE_SACL_DEFAULTED) != 0;
  return TRUE;
}

// Stores the pointer without copying or checking the SID, so the SID must outlive the descriptor.
// Null removes the owner.
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner, BOOL defaulted) {
  if (!absoluteForSetting(descriptor)) return FALSE;
  static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Owner = owner;
  setDescriptorControl(descriptor, SE_OWNER_DEFAULTED, defaulted != FALSE);
  return TRUE;
}

BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID group, BOOL defaulted) {
  if (!absoluteForSetting(descriptor)) return FALSE;
  static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Group = group;
  setDescriptorControl(descriptor, SE_GROUP_DEFAULTED, defaulted != FALSE);
  return TRUE;
}

// With present FALSE, the given list is ignored, and the pointer and both control bits are
// cleared. With present TRUE and a null list, the descriptor gets a null DACL. The list is
// referenced, not copied.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL defaulted) {
  if (!absoluteForSetting(descriptor)) return FALSE;
  static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Dacl = present ? dacl : nullptr;
  setDescriptorControl(descriptor, SE_DACL_PRESENT, present != FALSE);
  setDescriptorControl(descriptor, SE_DACL_DEFAULTED, present != FALSE && defaulted != FALSE);
  return TRUE;
}

// Follows the same rules as the DACL setter, on the SACL pointer and its own two control bits.
BOOL SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL sacl, BOOL defaulted) {
  if (!absoluteForSetting(descriptor)) return FALSE;
  static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Sacl = present ? sacl : nullptr;
  setDescriptorControl(descriptor, SE_SACL_PRESENT, present != FALSE);
  setDescriptorControl(descriptor, SE_SACL_DEFAULTED, present != FALSE && defaulted != FALSE);
  return TRUE;
}

}  // namespace win
