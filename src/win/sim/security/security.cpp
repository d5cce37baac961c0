// Security identifiers and the account look-ups.
#include "win/security.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "win/error.h"
#include "win/memory.h"
#include "win/sim/accounts/accounts.h"
#include "win/sim/host/faults.h"
#include "win/sim/security/sid.h"
#include "win/sim/host/text.h"

namespace win {

namespace {

// A copy of the bytes in a block the caller releases with LocalFree.
template <typename T>
T* securityLocalCopy(const void* data, std::size_t bytes) {
  // LMEM_FIXED makes the returned handle the address itself, so it can be written to without
  // LocalLock.
  auto* block = static_cast<T*>(LocalAlloc(LMEM_FIXED, bytes));
  if (block != nullptr) std::memcpy(block, data, bytes);
  return block;
}

// Serves both text widths. The SID is checked before anything formats it, and *text is written
// only once the text is ready; it becomes null if the allocation fails.
template <typename Char>
BOOL securitySidToText(PSID sid, Char** text) {
  if (text == nullptr || !IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // Both widths ask for a fault under the W name, so one configured fault covers the A call too. A
  // nonzero result becomes the last error.
  if (const DWORD fault = sim::faultFor("ConvertSidToStringSidW", [sid] { return sim::sidText(sid); })) {
    SetLastError(fault);
    return FALSE;
  }
  // The copy includes the terminator and is sized in bytes: "S-1-5-18" has 8 characters, so the
  // wide block takes 9 * 2 = 18 bytes.
  const std::string narrow = sim::sidText(sid);
  std::basic_string<Char> out;
  if constexpr (sizeof(Char) == 1) {
    out = narrow;
  } else {
    out = sim::utf8To16(narrow);
  }
  *text = securityLocalCopy<Char>(out.c_str(), (out.size() + 1) * sizeof(Char));
  return *text != nullptr ? TRUE : FALSE;
}

// Parsing comes before the fault query, so malformed text gives ERROR_INVALID_SID whatever fault
// is configured. The text is UTF-8 when it comes from the W call.
BOOL securityTextToSid(const std::string& text, PSID* sid) {
  const auto bytes = sim::sidFromText(text);
  if (sid == nullptr || !bytes) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  if (const DWORD fault = sim::faultFor("ConvertStringSidToSidW", [&text] { return text; })) {
    SetLastError(fault);
    return FALSE;
  }
  *sid = securityLocalCopy<BYTE>(bytes->data(), bytes->size());
  return *sid != nullptr ? TRUE : FALSE;
}

// Returns a reference into the account, so the caller must keep the account alive while using it.
template <typename Char>
const std::basic_string<Char>& resolvedName(const sim::ResolvedAccount& account) {
  if constexpr (sizeof(Char) == 1) {
    return account.name;
  } else {
    return account.wideName;
  }
}

template <typename Char>
const std::basic_string<Char>& resolvedDomain(const sim::ResolvedAccount& account) {
  if constexpr (sizeof(Char) == 1) {
    return account.domain;
  } else {
    return account.wideDomain;
  }
}

// Adds the terminator itself, so the buffer needs text.size() + 1 characters; the callers check
// that first.
template <typename Char>
void copyAccountText(const std::basic_string<Char>& text, Char* buffer) {
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
}

// Follows the usual two-call pattern: the sizes hold the capacity in characters on entry. On
// success they return the lengths without the terminator; when a buffer is too small they return
// the required sizes with it.
template <typename Char>
BOOL lookupAccountSidAs(PSID sid, Char* name, DWORD* nameSize, Char* domain, DWORD* domainSize, PSID_NAME_USE use) {
  if (nameSize == nullptr || domainSize == nullptr || !IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (const DWORD fault = sim::faultFor("LookupAccountSidW", [sid] { return sim::sidText(sid); })) {
    SetLastError(fault);
    return FALSE;
  }
  // Held to the end of the function, since the name and domain used below are references into this
  // object.
  std::shared_ptr<const sim::ResolvedAccount> account;
  try {
    account = sim::resolveAccount(sid, GetLengthSid(sid));
  } catch (const std::exception&) {
    account.reset();  // the host database cannot be read: the account is not known
  }
  if (account == nullptr || !account->found) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  const auto& nameText = resolvedName<Char>(*account);
  const auto& domainText = resolvedDomain<Char>(*account);
  // Strictly greater leaves room for the terminator: a 6-character name needs a capacity of at
  // least 7.
  const bool nameFits = *nameSize > nameText.size() && name != nullptr;
  const bool domainFits = *domainSize > domainText.size() && domain != nullptr;
  // Both required sizes are reported even if only one buffer is too small, so a single retry can
  // satisfy both. Neither buffer has been written at this point.
  if (!nameFits || !domainFits) {
    *nameSize = static_cast<DWORD>(nameText.size() + 1);
    *domainSize = static_cast<DWORD>(domainText.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  copyAccountText(nameText, name);
  copyAccountText(domainText, domain);
  *nameSize = static_cast<DWORD>(nameText.size());
  *domainSize = static_cast<DWORD>(domainText.size());
  if (use != nullptr) *use = account->use;
  return TRUE;
}

// The reverse look-up: the account is found by name, its SID text is turned into bytes, and both
// results are copied out together or not at all.
template <typename Char>
BOOL lookupAccountNameAs(const std::string& accountName, PSID sid, LPDWORD sidSize, Char* domain, LPDWORD domainSize,
                       PSID_NAME_USE use) {
  if (sidSize == nullptr || domainSize == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (const DWORD fault = sim::faultFor("LookupAccountNameW", [&accountName] { return accountName; })) {
    SetLastError(fault);
    return FALSE;
  }
  std::optional<sim::NamedAccount> found;
  try {
    found = sim::lookupAccountName(accountName);
  } catch (const std::exception&) {
    found.reset();
  }
  // A name that isn't found and an account whose SID text doesn't parse both end as
  // ERROR_NONE_MAPPED.
  const auto bytes = found ? sim::sidFromText(found->sid) : std::nullopt;
  if (!bytes) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  std::basic_string<Char> domainText;
  if constexpr (sizeof(Char) == 1) {
    domainText = found->account.domain;
  } else {
    domainText = sim::utf8To16(found->account.domain);
  }
  // The two comparisons differ because the SID size counts bytes and has no terminator: a 12-byte
  // SID fits in exactly 12, while a 9-character domain needs 10.
  if (sid == nullptr || *sidSize < bytes->size() || domain == nullptr || *domainSize <= domainText.size()) {
    *sidSize = static_cast<DWORD>(bytes->size());
    *domainSize = static_cast<DWORD>(domainText.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(sid, bytes->data(), bytes->size());
  *sidSize = static_cast<DWORD>(bytes->size());
  copyAccountText(domainText, domain);
  *domainSize = static_cast<DWORD>(domainText.size());
  if (use != nullptr) *use = found->account.use;
  return TRUE;
}

}  // namespace

// The limit is 8, the number of values the signature can carry, not SID_MAX_SUB_AUTHORITIES.
// Values beyond the count are ignored. The block comes from LocalAlloc and is released with
// FreeSid.
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount, DWORD subAuthority0,
                              DWORD subAuthority1, DWORD subAuthority2, DWORD subAuthority3, DWORD subAuthority4,
                              DWORD subAuthority5, DWORD subAuthority6, DWORD subAuthority7, PSID* sid) {
  if (authority == nullptr || sid == nullptr || subAuthorityCount > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (const DWORD fault = sim::faultFor("AllocateAndInitializeSid", [] { return std::string(); })) {
    SetLastError(fault);
    return FALSE;
  }
  const DWORD values[8] = {subAuthority0, subAuthority1, subAuthority2, subAuthority3,
                           subAuthority4, subAuthority5, subAuthority6, subAuthority7};
  auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, GetSidLengthRequired(subAuthorityCount)));
  if (block == nullptr) return FALSE;
  // Must run before the values are copied, because it zeroes the sub-authorities.
  InitializeSid(block, authority, subAuthorityCount);
  std::memcpy(block + 8, values, 4u * subAuthorityCount);
  *sid = block;
  return TRUE;
}

// Pairs with the LocalAlloc in AllocateAndInitializeSid and passes on LocalFree's result, which is
// null on success.
PVOID FreeSid(PSID sid) { return LocalFree(sid); }

// The fixed 8 bytes are the revision, the count and the 6-byte authority; each sub-authority adds
// 4, so two of them give 16.
DWORD GetSidLengthRequired(BYTE subAuthorityCount) { return 8u + 4u * subAuthorityCount; }

// The caller must supply at least GetSidLengthRequired(subAuthorityCount) bytes, as no size is
// passed in to check. The sub-authorities start as zero and can be filled in through
// GetSidSubAuthority.
BOOL InitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount) {
  if (sid == nullptr || authority == nullptr || subAuthorityCount > SID_MAX_SUB_AUTHORITIES) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* bytes = static_cast<BYTE*>(sid);
  bytes[0] = SID_REVISION;
  bytes[1] = subAuthorityCount;
  std::memcpy(bytes + 2, authority->Value, 6);
  std::memset(bytes + 8, 0, 4u * subAuthorityCount);
  return TRUE;
}

BOOL IsValidSid(PSID sid) { return sim::isValidSidBytes(sid) ? TRUE : FALSE; }

DWORD GetLengthSid(PSID sid) { return sim::sidByteLength(sid); }

BOOL EqualSid(PSID sid1, PSID sid2) {
  const DWORD length = GetLengthSid(sid1);
  // Equal lengths are established before the bytes are compared, so memcmp stays inside both SIDs.
  // A zero length counts as not equal, even against another zero length.
  return length != 0 && length == GetLengthSid(sid2) && std::memcmp(sid1, sid2, length) == 0 ? TRUE : FALSE;
}

BOOL CopySid(DWORD destinationLength, PSID destination, PSID source) {
  const DWORD length = GetLengthSid(source);
  // The source is judged first, so an unusable one gives ERROR_INVALID_SID even when the
  // destination is also too small.
  if (length == 0) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  if (destination == nullptr || destinationLength < length) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(destination, source, length);
  return TRUE;
}

// Points into the SID itself, past the revision and count bytes, so writing through the result
// changes the SID.
PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID sid) {
  return sid == nullptr ? nullptr : reinterpret_cast<PSID_IDENTIFIER_AUTHORITY>(static_cast<BYTE*>(sid) + 2);
}

BYTE* GetSidSubAuthorityCount(PSID sid) { return sid == nullptr ? nullptr : static_cast<BYTE*>(sid) + 1; }

// The index is not compared with the count, so the caller must keep it below that. Index 1 gives
// offset 8 + 4 = 12.
DWORD* GetSidSubAuthority(PSID sid, DWORD index) {
  return sid == nullptr ? nullptr : reinterpret_cast<DWORD*>(static_cast<BYTE*>(sid) + 8 + 4 * index);
}

BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text) { return securitySidToText(sid, text); }
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) { return securitySidToText(sid, text); }

BOOL ConvertStringSidToSidA(LPCSTR text, PSID* sid) {
  // Checked here because the call below builds a std::string from the pointer, which must not be
  // null.
  if (text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return securityTextToSid(text, sid);
}

BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
  if (text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return securityTextToSid(sim::utf16To8({text, sim::wideLength(text)}), sid);
}

// The system name is ignored in all four look-up calls; the simulated host's own accounts give the
// answer.
BOOL LookupAccountSidA(LPCSTR /*systemName*/, PSID sid, LPSTR name, LPDWORD nameSize, LPSTR domain, LPDWORD domainSize,
                       PSID_NAME_USE use) {
  return lookupAccountSidAs<char>(sid, name, nameSize, domain, domainSize, use);
}

BOOL LookupAccountSidW(LPCWSTR /*systemName*/, PSID sid, LPWSTR name, LPDWORD nameSize, LPWSTR domain,
                       LPDWORD domainSize, PSID_NAME_USE use) {
  return lookupAccountSidAs<char16_t>(sid, name, nameSize, domain, domainSize, use);
}

BOOL LookupAccountNameA(LPCSTR /*systemName*/, LPCSTR accountName, PSID sid, LPDWORD sidSize, LPSTR domain,
                        LPDWORD domainSize, PSID_NAME_USE use) {
  if (accountName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return lookupAccountNameAs<char>(accountName, sid, sidSize, domain, domainSize, use);
}

BOOL LookupAccountNameW(LPCWSTR /*systemName*/, LPCWSTR accountName, PSID sid, LPDWORD sidSize, LPWSTR domain,
                        LPDWORD domainSize, PSID_NAME_USE use) {
  if (accountName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Converted to UTF-8 so that both widths search with the same form of the name; the char16_t
  // argument only selects how the domain is returned.
  return lookupAccountNameAs<char16_t>(sim::utf16To8({accountName, sim::wideLength(accountName)}), sid, sidSize, domain,
                                     domainSize, use);
}

}  // namespace win
