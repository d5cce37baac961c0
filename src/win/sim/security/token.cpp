// Access tokens and privileges.
#include "win/sim/security/token.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "win/error.h"
#include "win/process.h"
#include "win/security.h"
#include "win/sim/accounts/accounts.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/handle_object.h"
#include "win/sim/host/host_db.h"
#include "win/sim/security/privileges.h"
#include "win/sim/security/sid.h"
#include "win/sim/host/text.h"

namespace win::sim {

namespace {

// Windows enables these for every logon; the others (SeSecurityPrivilege among them) a program
// enables itself before it uses them.
constexpr DWORD kEnabledByDefault[] = {23 /* SeChangeNotify */, 29 /* SeImpersonate */, 30 /* SeCreateGlobal */};

bool privilegeEnabledByDefault(DWORD luid) {
  return std::find(std::begin(kEnabledByDefault), std::end(kEnabledByDefault), luid) != std::end(kEnabledByDefault);
}

// Lock order: this state's mutex, then the database's.
class TokenState {
 public:
  static TokenState& instance() {
    // Never deleted, so the state stays usable while other static objects are being destroyed.
    static TokenState* const state = new TokenState();
    return *state;
  }

  // The methods below do not lock by themselves. A caller takes this lock, calls refresh() and
  // keeps the lock for as long as it reads or changes the state, so that the answers belong
  // together.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }

  // Brings the account facts up to date; the caller holds the lock.
  void refresh() {
    HostDb& db = HostDb::instance();
    // Both generations are read before the facts. A change that lands during the reads below then
    // leaves older numbers stored, and the next call loads again; read afterwards, they could mark
    // outdated facts as current.
    const std::uint64_t accounts = db.generation(accountsSlot_);
    const std::uint64_t facts = db.generation(factsSlot_);
    if (valid_ && accounts == accountsSeen_ && facts == factsSeen_) return;
    // Built aside and moved in at the end: if one of these reads throws, the previous facts, their
    // generations and the privilege sets stay as they were.
    TokenFacts fresh;
    fresh.user = processAccountSid();
    fresh.groups = tokenGroups(fresh.user);
    fresh.administrator = std::find(fresh.groups.begin(), fresh.groups.end(), kAdministratorsSid) != fresh.groups.end();
    for (const std::string& name : heldPrivileges(fresh.user)) {
      // A privilege name without a known identifier is left out of the token.
      if (const auto luid = privilegeLuid(name)) fresh.held.push_back(*luid);
    }
    // holds() searches this list by bisection, and snapshot() passes its order on, so it has to be
    // sorted.
    std::sort(fresh.held.begin(), fresh.held.end());
    // For the same account the enabled and removed sets outlive a reload, so a change elsewhere in
    // the host does not undo what the process adjusted. A privilege granted to that account later
    // therefore starts disabled, even one of the defaults, unless it is already in enabled_. The
    // comparison needs the old facts_ and must come before the move.
    if (fresh.user != facts_.user || !valid_) {
      // Another account: the process starts over with that account's default privileges.
      enabled_.clear();
      removed_.clear();
      for (const DWORD luid : fresh.held) {
        if (privilegeEnabledByDefault(luid)) enabled_.insert(luid);
      }
    }
    facts_ = std::move(fresh);
    accountsSeen_ = accounts;
    factsSeen_ = facts;
    valid_ = true;
  }

  bool holds(DWORD luid) const {
    // A removed privilege stays hidden even though the account still has it, until the account
    // changes or reset() is called.
    return std::binary_search(facts_.held.begin(), facts_.held.end(), luid) && removed_.count(luid) == 0;
  }
  // Asks holds() as well, because enabled_ can still contain a privilege that the account has lost
  // since.
  bool isEnabled(DWORD luid) const { return holds(luid) && enabled_.count(luid) != 0; }
  void setEnabled(DWORD luid, bool on) {
    if (on) {
      enabled_.insert(luid);
    } else {
      enabled_.erase(luid);
    }
  }
  void remove(DWORD luid) {
    enabled_.erase(luid);
    removed_.insert(luid);
  }

  // The sets are not cleared here: the next refresh() sees valid_ false, skips its early return
  // and rebuilds them as for a new account.
  void reset() { valid_ = false; }

  TokenFacts snapshot() const {
    TokenFacts copy = facts_;
    // facts_.held is what the account has; the copy loses what the process removed, so a caller
    // sees only privileges that holds() confirms.
    copy.held.erase(std::remove_if(copy.held.begin(), copy.held.end(), [this](DWORD l) { return !holds(l); }),
                    copy.held.end());
    // facts_.enabled is never filled, so the copy's list starts empty and takes its ascending
    // order from held.
    for (const DWORD luid : copy.held) {
      if (isEnabled(luid)) copy.enabled.push_back(luid);
    }
    return copy;
  }

 private:
  TokenState() : accountsSlot_(HostDb::slotOf("accounts")), factsSlot_(HostDb::slotOf("host facts")) {}

  const unsigned accountsSlot_;
  const unsigned factsSlot_;
  std::mutex mutex_;
  // Needed next to the two numbers below, since a generation that happened to equal their initial
  // 0 would otherwise pass for loaded facts.
  bool valid_ = false;
  std::uint64_t accountsSeen_ = 0;
  std::uint64_t factsSeen_ = 0;
  TokenFacts facts_;
  // Identifiers switched on; being in here counts only together with holds().
  std::set<DWORD> enabled_;
  std::set<DWORD> removed_;
};

}  // namespace

TokenFacts processToken() {
  TokenState& state = TokenState::instance();
  auto lock = state.lock();
  state.refresh();
  // The copy is made under the lock and used after its release, so a caller works on one
  // consistent state but does not see later adjustments.
  return state.snapshot();
}

bool privilegeEnabled(DWORD luid) noexcept {
  try {
    TokenState& state = TokenState::instance();
    auto lock = state.lock();
    state.refresh();
    return state.isEnabled(luid);
  } catch (const std::exception&) {
    return false;
  }
}

void resetProcessToken() {
  TokenState& state = TokenState::instance();
  auto lock = state.lock();
  state.reset();
}

bool processIsAdministrator() noexcept {
  try {
    return processToken().administrator;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace win::sim

namespace win {

namespace {

// Carries only the rights granted at opening; the privileges are not in the handle, so an
// adjustment through one handle shows through the others.
struct TokenObject : HandleObject {
  DWORD access = 0;
};

BOOL tokenFailed(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Lays out SID_AND_ATTRIBUTES entries (after a header of the given size) with their SIDs behind
// them, as TokenUser, TokenOwner and TokenGroups answer.
struct TokenSidEntry {
  sim::SidBytes sid;
  DWORD attributes;
};

// Must add up exactly what writeTokenLayout() fills. With 8-byte pointers an SID_AND_ATTRIBUTES
// takes 16 bytes, so a TokenUser answer for a SID with five sub-authorities needs 0 + 16 + 28 = 44
// bytes.
DWORD tokenLayoutSize(std::size_t header, const std::vector<TokenSidEntry>& entries, std::size_t entrySize) {
  std::size_t size = header + entries.size() * entrySize;
  for (const TokenSidEntry& e : entries) size += e.sid.size();
  return static_cast<DWORD>(size);
}

// The buffer must have the size that tokenLayoutSize() gives for the same arguments. The pointers
// written refer to this buffer, so a copy of it elsewhere needs relocateTokenSids().
void writeTokenLayout(BYTE* out, std::size_t header, const std::vector<TokenSidEntry>& entries, std::size_t entrySize) {
  BYTE* sidArea = out + header + entries.size() * entrySize;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    BYTE* entry = out + header + i * entrySize;
    PSID sid = sidArea;
    std::memcpy(sidArea, entries[i].sid.data(), entries[i].sid.size());
    sidArea += entries[i].sid.size();
    std::memcpy(entry, &sid, sizeof(sid));
    // A TokenOwner entry is a bare pointer; writing attributes there would run into the SID area
    // that follows it.
    if (entrySize == sizeof(SID_AND_ATTRIBUTES)) {
      std::memcpy(entry + offsetof(SID_AND_ATTRIBUTES, Attributes), &entries[i].attributes, sizeof(DWORD));
    }
  }
}

// Texts that do not parse as a SID are skipped, so the result can be shorter than the input.
std::vector<TokenSidEntry> tokenSidEntries(const std::vector<std::string>& texts, DWORD attributes) {
  std::vector<TokenSidEntry> entries;
  for (const std::string& text : texts) {
    if (auto bytes = sim::sidFromText(text)) {
      DWORD flags = attributes;
      if (text == sim::kAdministratorsSid) flags |= SE_GROUP_OWNER;
      entries.push_back({std::move(*bytes), flags});
    }
  }
  return entries;
}

// Builds the whole answer in a buffer of its own, which is what lets the caller report the size
// before copying. An unsupported class gives an empty vector, which GetTokenInformation turns into
// an error.
std::vector<std::byte> tokenInformation(TOKEN_INFORMATION_CLASS informationClass, const sim::TokenFacts& facts) {
  std::vector<TokenSidEntry> entries;
  std::size_t header = 0;
  std::size_t entrySize = sizeof(SID_AND_ATTRIBUTES);
  std::vector<std::byte> out;
  switch (informationClass) {
    case TokenUser:
      entries = tokenSidEntries({facts.user}, 0);
      break;
    case TokenOwner:
      // The default owner of what the process creates: Administrators for an administrator.
      entries = tokenSidEntries({facts.administrator ? std::string(sim::kAdministratorsSid) : facts.user}, 0);
      entrySize = sizeof(PSID);
      break;
    case TokenGroups:
      // Taken with offsetof because the array is aligned for its pointers: with 8-byte pointers it
      // starts at 8, not right behind the 4-byte count. The gap stays zero from the resize.
      header = offsetof(TOKEN_GROUPS, Groups);
      entries = tokenSidEntries(facts.groups, SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED);
      break;
    case TokenPrivileges: {
      // Three held privileges give 4 + 3 * 12 = 40 bytes. With none the answer still contains the
      // count, so it is not mistaken for an unsupported class.
      const std::size_t size = offsetof(TOKEN_PRIVILEGES, Privileges) + facts.held.size() * sizeof(LUID_AND_ATTRIBUTES);
      out.resize(size);
      const auto count = static_cast<DWORD>(facts.held.size());
      std::memcpy(out.data(), &count, sizeof(count));
      for (std::size_t i = 0; i < facts.held.size(); ++i) {
        const DWORD luid = facts.held[i];
        LUID_AND_ATTRIBUTES entry{{luid, 0}, 0};
        if (std::find(facts.enabled.begin(), facts.enabled.end(), luid) != facts.enabled.end())
          entry.Attributes |= SE_PRIVILEGE_ENABLED;
        if (sim::privilegeEnabledByDefault(luid)) entry.Attributes |= SE_PRIVILEGE_ENABLED_BY_DEFAULT;
        std::memcpy(out.data() + offsetof(TOKEN_PRIVILEGES, Privileges) + i * sizeof(entry), &entry, sizeof(entry));
      }
      return out;
    }
    default:
      return out;
  }
  out.resize(tokenLayoutSize(header, entries, entrySize));
  if (informationClass == TokenGroups) {
    // Counts the entries written, not facts.groups, since unparsable texts were dropped.
    const auto count = static_cast<DWORD>(entries.size());
    std::memcpy(out.data(), &count, sizeof(count));
  }
  writeTokenLayout(reinterpret_cast<BYTE*>(out.data()), header, entries, entrySize);
  return out;
}

// The SID pointers inside the answer point into the caller's buffer, not into ours.
void relocateTokenSids(BYTE* target, const std::vector<std::byte>& answer, TOKEN_INFORMATION_CLASS informationClass) {
  // Copies the answer, then moves each SID pointer by its offset from the old start: with the
  // answer at 0x1000 and the target at 0x5000, a pointer to 0x1010 becomes 0x5010. The target must
  // have room for the whole answer. TokenPrivileges contains no pointers and is finished after the
  // copy.
  std::memcpy(target, answer.data(), answer.size());
  const auto* base = reinterpret_cast<const BYTE*>(answer.data());
  auto fix = [&](std::size_t at) {
    const BYTE* old = nullptr;
    std::memcpy(&old, target + at, sizeof(old));
    BYTE* moved = target + (old - base);
    std::memcpy(target + at, &moved, sizeof(moved));
  };
  if (informationClass == TokenUser || informationClass == TokenOwner) {
    // In both classes the only pointer is the first field.
    fix(0);
  } else if (informationClass == TokenGroups) {
    DWORD count = 0;
    std::memcpy(&count, target, sizeof(count));
    for (DWORD i = 0; i < count; ++i) fix(offsetof(TOKEN_GROUPS, Groups) + i * sizeof(SID_AND_ATTRIBUTES));
  }
}

// Does not know the buffer's size; the caller compares it with the same sum first.
void putTokenPrivileges(PTOKEN_PRIVILEGES out, const std::vector<LUID_AND_ATTRIBUTES>& list) {
  const auto count = static_cast<DWORD>(list.size());
  auto* bytes = reinterpret_cast<BYTE*>(out);
  std::memcpy(bytes, &count, sizeof(count));
  if (!list.empty()) {
    std::memcpy(bytes + offsetof(TOKEN_PRIVILEGES, Privileges), list.data(), list.size() * sizeof(list[0]));
  }
}

}  // namespace

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token) {
  if (token == nullptr) return tokenFailed(ERROR_INVALID_PARAMETER);
  if (const DWORD fault = sim::faultFor("OpenProcessToken", [] { return std::string(); })) return tokenFailed(fault);
  // Only the value GetCurrentProcess() returns is accepted, as there is just one token state to
  // open.
  if (process != GetCurrentProcess()) return tokenFailed(ERROR_ACCESS_DENIED);
  try {
    // Makes sure before a handle exists that the host can be read and the account's SID parses,
    // since TokenUser is built from that text.
    if (!sim::sidFromText(sim::processToken().user)) return tokenFailed(ERROR_NO_TOKEN);
  } catch (const std::exception&) {
    return tokenFailed(ERROR_NO_TOKEN);
  }
  auto object = std::make_unique<TokenObject>();
  object->access = (desiredAccess & MAXIMUM_ALLOWED) != 0 ? TOKEN_ALL_ACCESS : desiredAccess;
  *token = sim::registerHandle(std::move(object));
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information, DWORD length,
                         PDWORD returnLength) {
  const auto object = sim::handleAs<TokenObject>(token);
  if (object == nullptr) return tokenFailed(ERROR_INVALID_HANDLE);
  // Checked against the rights fixed at opening, so a handle opened without TOKEN_QUERY cannot
  // read the token later.
  if ((object->access & TOKEN_QUERY) == 0) return tokenFailed(ERROR_ACCESS_DENIED);
  if (returnLength == nullptr) return tokenFailed(ERROR_INVALID_PARAMETER);
  std::vector<std::byte> answer;
  try {
    answer = tokenInformation(informationClass, sim::processToken());
  } catch (const std::exception&) {
    return tokenFailed(ERROR_NO_TOKEN);
  }
  if (answer.empty()) return tokenFailed(ERROR_INVALID_PARAMETER);
  *returnLength = static_cast<DWORD>(answer.size());
  // The size has been stored by now, so a caller can ask with a null buffer, allocate and call
  // again. A short buffer is left untouched.
  if (information == nullptr || length < answer.size()) return tokenFailed(ERROR_INSUFFICIENT_BUFFER);
  relocateTokenSids(static_cast<BYTE*>(information), answer, informationClass);
  return TRUE;
}

BOOL LookupPrivilegeValueA(LPCSTR /*systemName*/, LPCSTR name, PLUID luid) {
  if (name == nullptr || luid == nullptr) return tokenFailed(ERROR_INVALID_PARAMETER);
  // Both variants consult the fault under the W name, because LookupPrivilegeValueW forwards to
  // this function.
  if (const DWORD fault = sim::faultFor("LookupPrivilegeValueW", [name] { return std::string(name); }))
    return tokenFailed(fault);
  const auto value = sim::privilegeLuid(name);
  if (!value) return tokenFailed(ERROR_NO_SUCH_PRIVILEGE);
  *luid = LUID{*value, 0};
  return TRUE;
}

BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid) {
  // Checked before the conversion, which measures the string; a null luid is left to the A
  // variant.
  if (name == nullptr) return tokenFailed(ERROR_INVALID_PARAMETER);
  const std::string narrowSystem = systemName == nullptr ? std::string() : sim::utf16To8({systemName, sim::wideLength(systemName)});
  return LookupPrivilegeValueA(systemName == nullptr ? nullptr : narrowSystem.c_str(),
                               sim::utf16To8({name, sim::wideLength(name)}).c_str(), luid);
}

BOOL LookupPrivilegeNameA(LPCSTR /*systemName*/, PLUID luid, LPSTR name, LPDWORD nameSize) {
  if (luid == nullptr || nameSize == nullptr) return tokenFailed(ERROR_INVALID_PARAMETER);
  // Known identifiers fit in the low part, so a nonzero high part names nothing.
  const std::string_view text = luid->HighPart == 0 ? sim::privilegeName(luid->LowPart) : std::string_view();
  if (text.empty()) return tokenFailed(ERROR_NO_SUCH_PRIVILEGE);
  // The size counts differently on the two paths. For "SeDebugPrivilege", 16 characters, a
  // capacity of 16 fails and reports 17 with the NUL, while success reports 16 without it.
  if (name == nullptr || *nameSize <= text.size()) {
    *nameSize = static_cast<DWORD>(text.size() + 1);
    return tokenFailed(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(name, text.data(), text.size());
  name[text.size()] = '\0';
  *nameSize = static_cast<DWORD>(text.size());
  return TRUE;
}

// Works in three steps: collect the requested changes, report the previous state, then apply.
// Errors over the previous-state buffer are returned before the third step, so a failed call
// leaves the privileges as they were.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previousState, PDWORD returnLength) {
  const auto object = sim::handleAs<TokenObject>(token);
  if (object == nullptr) return tokenFailed(ERROR_INVALID_HANDLE);
  if ((object->access & TOKEN_ADJUST_PRIVILEGES) == 0) return tokenFailed(ERROR_ACCESS_DENIED);
  // Reporting the previous state reads the token, hence the second right.
  if (previousState != nullptr && (object->access & TOKEN_QUERY) == 0) return tokenFailed(ERROR_ACCESS_DENIED);
  if (!disableAllPrivileges && newState == nullptr) return tokenFailed(ERROR_INVALID_PARAMETER);
  if (const DWORD fault = sim::faultFor("AdjustTokenPrivileges", [] { return std::string(); })) {
    // Windows reports a privilege the account lacks through a succeeding call.
    if (fault == ERROR_NOT_ALL_ASSIGNED) {
      SetLastError(ERROR_NOT_ALL_ASSIGNED);
      return TRUE;
    }
    return tokenFailed(fault);
  }
  try {
    sim::TokenState& state = sim::TokenState::instance();
    // Held from the first check to the last change, so no other thread adjusts in between. The
    // mutex is not recursive: calling processToken() or privilegeEnabled() from here would block
    // forever.
    auto lock = state.lock();
    state.refresh();
    // What each named privilege becomes: enabled, disabled or removed.
    struct Change {
      DWORD luid;
      DWORD attributes;
    };
    std::vector<Change> changes;
    bool notAll = false;
    if (disableAllPrivileges) {
      // newState is ignored in this mode. Attributes of 0 mean disabled but not removed, so the
      // privileges can be enabled again.
      for (const DWORD luid : state.snapshot().enabled) changes.push_back({luid, 0});
    } else {
      for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
        LUID_AND_ATTRIBUTES entry{};
        std::memcpy(&entry,
                    reinterpret_cast<const BYTE*>(newState) + offsetof(TOKEN_PRIVILEGES, Privileges) + i * sizeof(entry),
                    sizeof(entry));
        // An unknown or unheld privilege is skipped and noted; the others in the list still take
        // effect.
        if (entry.Luid.HighPart != 0 || !state.holds(entry.Luid.LowPart)) {
          notAll = true;
          continue;
        }
        changes.push_back({entry.Luid.LowPart, entry.Attributes});
      }
    }
    std::vector<LUID_AND_ATTRIBUTES> previous;
    for (const Change& c : changes) {
      const bool was = state.isEnabled(c.luid);
      // Removal wins when an entry carries both flags.
      const bool wants = (c.attributes & SE_PRIVILEGE_ENABLED) != 0 && (c.attributes & SE_PRIVILEGE_REMOVED) == 0;
      // Only real changes are listed. Enabling a disabled privilege records it with attributes 0,
      // and enabling one that is already on records nothing, so passing the list back as newState
      // restores enabled and disabled states. A removal is recorded too but cannot be undone that
      // way, as holds() then refuses the privilege.
      if (was != wants || (c.attributes & SE_PRIVILEGE_REMOVED) != 0)
        previous.push_back({{c.luid, 0}, was ? SE_PRIVILEGE_ENABLED : 0u});
    }
    if (previousState != nullptr) {
      const auto needed =
          static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) + previous.size() * sizeof(LUID_AND_ATTRIBUTES));
      if (returnLength == nullptr) return tokenFailed(ERROR_INVALID_PARAMETER);
      *returnLength = needed;
      // The needed size is already stored and nothing has been applied, so the caller can repeat
      // the call with a larger buffer.
      if (bufferLength < needed) return tokenFailed(ERROR_INSUFFICIENT_BUFFER);
      putTokenPrivileges(previousState, previous);
    }
    for (const Change& c : changes) {
      if ((c.attributes & SE_PRIVILEGE_REMOVED) != 0) {
        state.remove(c.luid);
      } else {
        state.setEnabled(c.luid, (c.attributes & SE_PRIVILEGE_ENABLED) != 0);
      }
    }
    // The call succeeds even if privileges were skipped, so the last error is set on both
    // outcomes; a caller must read it to tell them apart.
    SetLastError(notAll ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
    return TRUE;
  } catch (const std::exception&) {
    return tokenFailed(ERROR_NO_TOKEN);
  }
}

BOOL CheckTokenMembership(HANDLE token, PSID sidToCheck, LPBOOL isMember) {
  if (isMember == nullptr) return tokenFailed(ERROR_INVALID_PARAMETER);
  if (!IsValidSid(sidToCheck)) return tokenFailed(ERROR_INVALID_SID);
  // A null token stands for the process itself. A real handle is only checked for its type, since
  // it leads to the same state.
  if (token != nullptr && sim::handleAs<TokenObject>(token) == nullptr) return tokenFailed(ERROR_INVALID_HANDLE);
  try {
    const sim::TokenFacts facts = sim::processToken();
    // Membership is decided by comparing texts, so the account facts must spell a SID exactly as
    // sidText() does.
    const std::string wanted = sim::sidText(sidToCheck);
    *isMember = wanted == facts.user || std::find(facts.groups.begin(), facts.groups.end(), wanted) != facts.groups.end();
    return TRUE;
  } catch (const std::exception&) {
    return tokenFailed(ERROR_NO_TOKEN);
  }
}

BOOL IsUserAnAdmin() { return sim::processIsAdministrator() ? TRUE : FALSE; }

}  // namespace win
