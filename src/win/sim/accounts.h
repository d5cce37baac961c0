// The accounts of the simulated host: well-known and built-in SIDs, the machine's own accounts
// and the Linux users seen as machine accounts.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "win/security.h"

namespace win::sim {

struct AccountRecord {
  std::string domain;
  std::string name;
  SID_NAME_USE use;
};

// The account of a SID text; nothing for a SID the host does not know.
std::optional<AccountRecord> lookupAccount(const std::string& sid);

// The SID text of the account that owns files of a Linux user: BUILTIN\Administrators for
// root, else the machine account with relative identifier 1000 + uid.
std::string ownerSidOfUser(uid_t uid);

// The SID text of the machine's "None" group.
std::string machineNoneGroupSid();

// The SID text of the account this process runs as (host fact ProcessAccount).
std::string processAccountSid();

}  // namespace win::sim
