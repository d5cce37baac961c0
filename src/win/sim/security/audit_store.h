// The machine's audit policy as the simulated host keeps it (host.db, facility "audit policy"):
// the classic policy of the Local Security Authority (the auditing mode and one option per
// category) and the setting of each advanced-audit subcategory. The LSA calls, the advanced
// audit calls, the auditpol.exe stand-in and velun-host all work on this one state.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "win/types.h"

namespace win::sim {

struct ClassicAuditPolicy {
  bool auditingMode = true;
  // Per category: 0 never defined, else POLICY_AUDIT_EVENT_SUCCESS and FAILURE bits, or
  // POLICY_AUDIT_EVENT_NONE when auditing was switched off.
  std::array<ULONG, 9> options{};
};

ClassicAuditPolicy classicAuditPolicy();

// Whether the registry value "SCENoApplyLegacyAuditPolicy" under
// HKLM\SYSTEM\CurrentControlSet\Control\Lsa is 1: classic writes then leave the subcategories
// alone. Read without the registry's injected faults, which are meant for the agent's own calls.
bool subcategorySettingsOverride();

// Applies a classic policy write: the mode, and each category's requested option by the LSA's
// rules (see LsaSetInformationPolicy). When applyToSubcategories is set, the resulting success
// and failure bits of every changed category become the settings of its subcategories.
void writeClassicAuditPolicy(bool auditingMode, const std::array<ULONG, 9>& requested, bool applyToSubcategories);

// The settings (success and failure bits) of subcategories by their position in the catalogue.
std::vector<ULONG> subcategorySettings(const std::vector<std::size_t>& subcategories);
// Sets subcategories to exactly the bits given, in one transaction.
void writeSubcategorySettings(const std::vector<std::pair<std::size_t, ULONG>>& settings);

}  // namespace win::sim
