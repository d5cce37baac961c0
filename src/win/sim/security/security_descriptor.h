// win/sim/security/: security identifiers, tokens, privileges, access lists and descriptors, the
// security kept on files and keys, LSA and the audit policy of the simulated host. It may use
// host/, registry/, files/ and accounts/.
//
// Access lists and security descriptors as bytes inside the simulated host: the checks and the
// self-relative layout that the ACL calls, the object security store and velun-host share.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "win/acl.h"
#include "win/sim/security/sid.h"

namespace win::sim {

using AclBytes = std::vector<BYTE>;

// Whether the list's header and entries are well formed: revision 2 to 4, every entry inside
// AclSize, the SIDs of the basic entry types valid.
bool isValidAclBytes(const ACL* acl);
// The header and the entries, without the free space at the end.
std::size_t aclBytesInUse(const ACL* acl);
// A compact copy (AclSize = the bytes in use) of a valid list.
AclBytes compactAcl(const ACL* acl);
// The entry at the index, or null beyond the last.
const ACE_HEADER* aceAt(const ACL* acl, DWORD index);

// The parts of a descriptor as the store keeps them.
struct DescriptorParts {
  WORD control = 0;  // SE_*_PROTECTED, SE_*_AUTO_INHERITED; the presence bits are derived
  std::optional<SidBytes> owner;
  std::optional<SidBytes> group;
  std::optional<AclBytes> sacl;
  std::optional<AclBytes> dacl;
  bool nullDacl = false;  // a DACL present but null: everyone has every right
};

// A self-relative descriptor of the parts in a block released with LocalFree; null when no
// memory is left.
PSECURITY_DESCRIPTOR selfRelativeDescriptor(const DescriptorParts& parts);

// The parts of a descriptor in either form (nothing for one that is not valid).
std::optional<DescriptorParts> descriptorParts(PSECURITY_DESCRIPTOR descriptor);

}  // namespace win::sim
