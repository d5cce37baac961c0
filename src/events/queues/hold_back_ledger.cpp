/*
 * Looks accounts up by source id in a linear scan; account() alone adds or evicts them.
 */
#include "events/queues/hold_back_ledger.h"

#include <algorithm>

namespace Velun {

const HoldBackAccount* HoldBackLedger::find(const HoldBackAccount::Source& source) const {
  for (const HoldBackAccount& account : accounts_) {
    if (account.source() == source.id()) return &account;
  }
  return nullptr;
}

HoldBackAccount& HoldBackLedger::account(const HoldBackAccount::Source& source) {
  for (HoldBackAccount& account : accounts_) {
    if (account.source() == source.id()) return account;
  }
  if (accounts_.size() >= kMostSources) {
    const auto oldest = std::min_element(accounts_.begin(), accounts_.end(), [](const auto& a, const auto& b) {
      return a.lastWait() < b.lastWait();
    });
    // An evicted source that waits again starts with no held time and unspent.
    accounts_.erase(oldest);
  }
  // Erasing or growing can move the accounts: pointers and references taken earlier may dangle.
  return accounts_.emplace_back(source);
}

void HoldBackLedger::drained() {
  for (HoldBackAccount& account : accounts_) account.drained();
}

}  // namespace Velun
