/*
 * Answers Windows calls on SIDs, process tokens, account names and file ownership from what the
 * simulated host reports. SIDs travel in two forms, text from the account layer and packed bytes
 * for callers, and the helpers at the top convert between them and copy results into LocalAlloc
 * blocks that the caller frees. A token must be opened first: OpenProcessToken stores the
 * account's SID and the requested access in a handle object, and GetTokenInformation later reads
 * both back. GetSecurityInfo turns the owner of an open file into a self-relative descriptor and
 * hands out pointers into it.
 */
#include "win/security.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "win/error.h"
#include "win/file_system.h"
#include "win/memory.h"
#include "win/process.h"
#include "win/sim/accounts.h"
#include "win/sim/faults.h"
#include "win/sim/file_object.h"
#include "win/sim/handle_object.h"
#include "win/sim/sid.h"
#include "win/sim/text.h"

namespace win {

namespace {

// The state behind a token handle. It is filled once by OpenProcessToken, and GetTokenInformation
// finds it again through the handle.
struct TokenObject : HandleObject {
  // Kept as requested; GetTokenInformation refuses to answer unless it contains TOKEN_QUERY.
  DWORD access = 0;
  sim::SidBytes user;
};

// A copy of the bytes in a block the caller releases with LocalFree.
template <typename T>
T* localCopy(const void* data, std::size_t bytes) {
  // LMEM_FIXED makes the returned handle a plain pointer, so the block can be written and handed
  // out directly.
  auto* block = static_cast<T*>(LocalAlloc(LMEM_FIXED, bytes));
  if (block != nullptr) std::memcpy(block, data, bytes);
  return block;
}

// Char selects the narrow or wide result. A null output pointer is reported with the same error as
// a bad SID.
template <typename Char>
BOOL sidToText(PSID sid, Char** text) {
  if (text == nullptr || !IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  const std::string narrow = sim::sidText(sid);
  std::basic_string<Char> out;
  // The branch is settled at compile time, because only one of the two assignments compiles for a
  // given Char.
  if constexpr (sizeof(Char) == 1) {
    out = narrow;
  } else {
    out = sim::utf8To16(narrow);
  }
  *text = localCopy<Char>(out.c_str(), (out.size() + 1) * sizeof(Char));
  // The output is null after a failed allocation, so the caller has nothing to release in that
  // case.
  return *text != nullptr ? TRUE : FALSE;
}

// Shared by the narrow and wide parsers, which must reject null text first because a std::string
// cannot be built from it.
BOOL textToSid(const std::string& text, PSID* sid) {
  const auto bytes = sim::sidFromText(text);
  if (sid == nullptr || !bytes) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  *sid = localCopy<BYTE>(bytes->data(), bytes->size());
  return *sid != nullptr ? TRUE : FALSE;
}

// Copies the text when it fits with its NUL (size then becomes its length), else reports the
// size needed including the NUL.
template <typename Char>
bool putAccountText(const std::basic_string<Char>& text, Char* buffer, DWORD* size) {
  // The comparison is strict to leave room for the NUL: a five-character name needs a size of at
  // least 6.
  const bool fits = buffer != nullptr && *size > text.size();
  if (fits) {
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
  }
  return fits;
}

// Sizes count characters of type Char, not bytes. With the name "alice", a *nameSize of 5 fails
// and is changed to 6, while 6 succeeds and is changed to 5, the length without the NUL. Both
// sizes are always updated together, whether the buffers fit or not.
template <typename Char, typename Convert>
BOOL lookupAccountSid(PSID sid, Char* name, DWORD* nameSize, Char* domain, DWORD* domainSize, PSID_NAME_USE use,
                      Convert convert) {
  if (nameSize == nullptr || domainSize == nullptr || !IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Runs after the SID check, so the text describing the call is made from a valid SID. A zero
  // result means that no fault is set and the lookup goes on.
  if (const DWORD fault = sim::faultFor("LookupAccountSidW", [sid] { return sim::sidText(sid); })) {
    SetLastError(fault);
    return FALSE;
  }
  std::optional<sim::AccountRecord> account;
  try {
    account = sim::lookupAccount(sim::sidText(sid));
  } catch (const std::exception&) {
    account.reset();  // the host database cannot be read: the account is not known
  }
  if (!account) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  // Conversion comes before measuring because lengths differ by encoding: an accented letter can
  // take two UTF-8 bytes but one UTF-16 unit.
  const std::basic_string<Char> nameText = convert(account->name);
  const std::basic_string<Char> domainText = convert(account->domain);
  const bool nameFits = *nameSize > nameText.size() && name != nullptr;
  const bool domainFits = *domainSize > domainText.size() && domain != nullptr;
  // Both buffers must fit before either is written, so a failed call leaves no half-filled result.
  // One short buffer makes the call report both sizes, which lets the caller retry once.
  if (!nameFits || !domainFits) {
    *nameSize = static_cast<DWORD>(nameText.size() + 1);
    *domainSize = static_cast<DWORD>(domainText.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  putAccountText(nameText, name, nameSize);
  putAccountText(domainText, domain, domainSize);
  *nameSize = static_cast<DWORD>(nameText.size());
  *domainSize = static_cast<DWORD>(domainText.size());
  if (use != nullptr) *use = account->use;
  return TRUE;
}

// Conversion step for the narrow lookup, which passes the host's text through as it is; the wide
// lookup supplies a UTF-16 conversion instead.
std::string identity(const std::string& text) { return text; }

// A self-relative security descriptor: the 20-byte header (revision 1, control, the offsets of
// owner, group, SACL and DACL) followed by the owner and group SIDs.
PSECURITY_DESCRIPTOR selfRelativeDescriptor(const sim::SidBytes* owner, const sim::SidBytes* group) {
  constexpr std::size_t header = 20;
  const std::size_t size = header + (owner ? owner->size() : 0) + (group ? group->size() : 0);
  // LPTR zeroes the block, so the offset of a part that is not supplied stays 0, which
  // sidInDescriptor reads as absent.
  auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, size));
  if (block == nullptr) return nullptr;
  block[0] = 1;
  const WORD control = SE_SELF_RELATIVE;
  std::memcpy(block + 2, &control, sizeof(control));
  // Tracks where the next SID goes. A 28-byte owner lands at 20 and moves the group to 48; without
  // an owner the group itself starts at 20.
  DWORD offset = header;
  if (owner) {
    std::memcpy(block + 4, &offset, sizeof(offset));
    std::memcpy(block + offset, owner->data(), owner->size());
    offset += static_cast<DWORD>(owner->size());
  }
  if (group) {
    std::memcpy(block + 8, &offset, sizeof(offset));
    std::memcpy(block + offset, group->data(), group->size());
  }
  return block;
}

// The result points into the descriptor block, so it lives only as long as that block and must not
// be freed by itself.
PSID sidInDescriptor(PSECURITY_DESCRIPTOR descriptor, std::size_t offsetField) {
  DWORD offset = 0;
  std::memcpy(&offset, static_cast<BYTE*>(descriptor) + offsetField, sizeof(offset));
  return offset == 0 ? nullptr : static_cast<BYTE*>(descriptor) + offset;
}

}  // namespace

BOOL IsValidSid(PSID sid) { return sim::isValidSidBytes(sid) ? TRUE : FALSE; }

// EqualSid and CopySid take a length of 0 to mean that the argument is not a usable SID.
DWORD GetLengthSid(PSID sid) { return sim::sidByteLength(sid); }

BOOL EqualSid(PSID sid1, PSID sid2) {
  const DWORD length = GetLengthSid(sid1);
  // The test for zero keeps two invalid SIDs from comparing equal, and memcmp runs only once both
  // lengths agree, so it stays within both SIDs.
  return length != 0 && length == GetLengthSid(sid2) && std::memcmp(sid1, sid2, length) == 0 ? TRUE : FALSE;
}

// The source is checked before the destination, so a bad SID is reported as such even when the
// buffer is also too small.
BOOL CopySid(DWORD destinationLength, PSID destination, PSID source) {
  const DWORD length = GetLengthSid(source);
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

BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text) { return sidToText(sid, text); }
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) { return sidToText(sid, text); }

BOOL ConvertStringSidToSidA(LPCSTR text, PSID* sid) {
  if (text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return textToSid(text, sid);
}

BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
  if (text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return textToSid(sim::utf16To8({text, sim::wideLength(text)}), sid);
}

// Only the current process can be opened. The output handle is written on success alone; on the
// failure paths the unique_ptr destroys the unregistered object.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (const DWORD fault = sim::faultFor("OpenProcessToken", [] { return std::string(); })) {
    SetLastError(fault);
    return FALSE;
  }
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  auto object = std::make_unique<TokenObject>();
  object->access = desiredAccess;
  try {
    // The account's SID is resolved here, once, so later queries on the token do not depend on the
    // host lookup. Text that does not parse and a thrown exception both end as ERROR_NO_TOKEN.
    auto sid = sim::sidFromText(sim::processAccountSid());
    if (!sid) {
      SetLastError(ERROR_NO_TOKEN);
      return FALSE;
    }
    object->user = std::move(*sid);
  } catch (const std::exception&) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  *token = sim::registerHandle(std::move(object));
  return TRUE;
}

// Meant to be called twice: the size needed is stored before the buffer is checked, so a first
// call with a null buffer fails but tells the caller how much to allocate.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information, DWORD length,
                         PDWORD returnLength) {
  const auto object = sim::handleAs<TokenObject>(token);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((object->access & TOKEN_QUERY) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if ((informationClass != TokenUser && informationClass != TokenOwner) || returnLength == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // TOKEN_USER and TOKEN_OWNER both begin with the SID pointer; the SID follows them.
  const DWORD structure = informationClass == TokenUser ? sizeof(TOKEN_USER) : sizeof(PSID);
  // On a 64-bit build TOKEN_USER takes 16 bytes, so a 28-byte SID needs 44 in all; TokenOwner
  // needs 8 + 28 = 36.
  const DWORD needed = structure + static_cast<DWORD>(object->user.size());
  *returnLength = needed;
  if (information == nullptr || length < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* bytes = static_cast<BYTE*>(information);
  // Clears the attributes field and padding of TOKEN_USER, which nothing below fills in.
  std::memset(bytes, 0, structure);
  std::memcpy(bytes + structure, object->user.data(), object->user.size());
  // The stored pointer refers to the SID inside the caller's own buffer. Copying the buffer
  // elsewhere leaves the copy pointing at the original.
  PSID sid = bytes + structure;
  std::memcpy(bytes, &sid, sizeof(sid));
  return TRUE;
}

BOOL LookupAccountSidA(LPCSTR /*systemName*/, PSID sid, LPSTR name, LPDWORD nameSize, LPSTR domain, LPDWORD domainSize,
                       PSID_NAME_USE use) {
  return lookupAccountSid<char>(sid, name, nameSize, domain, domainSize, use, identity);
}

BOOL LookupAccountSidW(LPCWSTR /*systemName*/, PSID sid, LPWSTR name, LPDWORD nameSize, LPWSTR domain,
                       LPDWORD domainSize, PSID_NAME_USE use) {
  return lookupAccountSid<char16_t>(sid, name, nameSize, domain, domainSize, use,
                                    [](const std::string& text) { return sim::utf8To16(text); });
}

// Returns its error code directly instead of through SetLastError. The owner and group results
// point into the returned descriptor, so they stay valid until the caller frees that with
// LocalFree.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo, PSID* owner,
                      PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* securityDescriptor) {
  const auto file = sim::handleAs<sim::FileObject>(handle);
  if (objectType != SE_FILE_OBJECT || file == nullptr) return ERROR_INVALID_HANDLE;
  if (const DWORD fault = sim::faultFor("GetSecurityInfo", [file] { return toWindowsPath(file->path); })) return fault;
  // Access lists are refused outright, so the descriptor built below carries an owner and a group
  // at most.
  if ((securityInfo & (DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION)) != 0) return ERROR_NOT_SUPPORTED;
  if ((securityInfo & OWNER_SECURITY_INFORMATION) != 0 && owner == nullptr && securityDescriptor == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  struct stat status {};
  // Asking through the open descriptor gives the owner of the file actually opened, even if its
  // path has since been renamed or replaced.
  if (::fstat(file->fd, &status) != 0) return ERROR_ACCESS_DENIED;
  std::optional<sim::SidBytes> ownerSid;
  std::optional<sim::SidBytes> groupSid;
  try {
    if ((securityInfo & OWNER_SECURITY_INFORMATION) != 0)
      ownerSid = sim::sidFromText(sim::ownerSidOfUser(status.st_uid));
    // The group is the same for every file; the host's group id is not consulted.
    if ((securityInfo & GROUP_SECURITY_INFORMATION) != 0) groupSid = sim::sidFromText(sim::machineNoneGroupSid());
  } catch (const std::exception&) {
    return ERROR_ACCESS_DENIED;
  }
  PSECURITY_DESCRIPTOR descriptor =
      selfRelativeDescriptor(ownerSid ? &*ownerSid : nullptr, groupSid ? &*groupSid : nullptr);
  if (descriptor == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // A part that was not requested has offset 0 in the descriptor, so its output becomes null.
  if (owner != nullptr) *owner = sidInDescriptor(descriptor, 4);
  if (group != nullptr) *group = sidInDescriptor(descriptor, 8);
  if (dacl != nullptr) *dacl = nullptr;
  if (sacl != nullptr) *sacl = nullptr;
  if (securityDescriptor != nullptr) {
    *securityDescriptor = descriptor;
  } else {
    // Without a descriptor pointer the caller could not release it; Windows requires one when
    // owner or group is asked for.
    LocalFree(descriptor);
    if (owner != nullptr) *owner = nullptr;
    if (group != nullptr) *group = nullptr;
    return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

}  // namespace win
