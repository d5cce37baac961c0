// Access masks: the standard and generic rights every securable object shares (winnt).
#pragma once

#include "win/types.h"

namespace win {

using ACCESS_MASK = DWORD;

inline constexpr ACCESS_MASK DELETE = 0x00010000;
inline constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
inline constexpr ACCESS_MASK WRITE_DAC = 0x00040000;
inline constexpr ACCESS_MASK WRITE_OWNER = 0x00080000;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;

// The four rights DELETE through WRITE_OWNER or'ed together (0x10000 + 0x20000 + 0x40000 +
// 0x80000); SYNCHRONIZE is left out and comes in only with STANDARD_RIGHTS_ALL.
inline constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000;
// Read, write and execute share one value, so a mask test cannot tell them apart.
inline constexpr ACCESS_MASK STANDARD_RIGHTS_READ = READ_CONTROL;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_WRITE = READ_CONTROL;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_EXECUTE = READ_CONTROL;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_ALL = 0x001F0000;
// The low 16 bits mean something different for each object type.
inline constexpr ACCESS_MASK SPECIFIC_RIGHTS_ALL = 0x0000FFFF;

// Governs access to the SACL, which also takes SeSecurityPrivilege.
inline constexpr ACCESS_MASK ACCESS_SYSTEM_SECURITY = 0x01000000;
inline constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;
// Generic bits are mapped to the object type's own rights before an access check.
inline constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
inline constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
inline constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
inline constexpr ACCESS_MASK GENERIC_READ = 0x80000000;

}  // namespace win
