// The domain reports' use of the domain's directory: the last logon it keeps per account, whether
// the domain reads its groups from it, and the directory method of the group report (groups with
// their descriptions, then every user's token groups).
#include "web/windows/users_directory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/logging.h"
#include "web/windows/windows_velun_agent_web_site.h"
#include "win/security.h"

namespace Velun {

namespace {

constexpr std::u16string_view DIRECTORY_SCHEME = u"LDAP://";
// Bounds both a naming context address, which counts as not fitting beyond this, and the last
// logon filter, which is cut to it.
constexpr std::size_t DIRECTORY_ADDRESS_CHARS = 259;
constexpr std::size_t DIRECTORY_LINE_BYTES = 10240;
constexpr std::size_t DIRECTORY_LINE_FLUSH = 10238;
// This and the description limit are buffer sizes that include a terminator, so a group name keeps
// at most 258 bytes of text.
constexpr std::size_t DIRECTORY_GROUP_NAME_BYTES = 259;
constexpr std::size_t DIRECTORY_DESCRIPTION_BYTES = 1029;
// The most bytes VarToBytes will copy. A SID needs far less, since 15 subordinate authorities come
// to 68 bytes, so a larger count is treated as bad data.
constexpr std::uint32_t DIRECTORY_LARGEST_SID = 16384;
// File times count 100 ns from 1601; this many of them lie before 1970.
constexpr std::int64_t DIRECTORY_EPOCH_FILETIME = 116444736000000000;
constexpr std::int64_t DIRECTORY_FILETIME_PER_SECOND = 10000000;

// A search result handle closed on every path.
class DirectorySearchHandle {
 public:
  explicit DirectorySearchHandle(win::IDirectorySearch& search) : search_(search) {}
  DirectorySearchHandle(const DirectorySearchHandle&) = delete;
  DirectorySearchHandle& operator=(const DirectorySearchHandle&) = delete;
  ~DirectorySearchHandle() {
    // The handle stays null when ExecuteSearch never set one, and then there is nothing to close.
    // The search must outlive this object, so declare it after the reference that holds the
    // search.
    if (handle != nullptr) search_.CloseSearchHandle(handle);
  }
  // Public because ExecuteSearch fills it in through its address.
  win::ADS_SEARCH_HANDLE handle = nullptr;

 private:
  win::IDirectorySearch& search_;
};

// A column freed on every path.
class DirectoryColumn {
 public:
  explicit DirectoryColumn(win::IDirectorySearch& search) : search_(search) { std::memset(&column, 0, sizeof column); }
  DirectoryColumn(const DirectoryColumn&) = delete;
  DirectoryColumn& operator=(const DirectoryColumn&) = delete;
  ~DirectoryColumn() { release(); }
  // Frees the column of an earlier read first, so one object can serve several reads in turn. Only
  // a successful GetColumn is marked as held; after a failure text() gives null and release() does
  // nothing.
  win::HRESULT read(win::ADS_SEARCH_HANDLE handle, const char16_t* name) {
    release();
    const win::HRESULT result = search_.GetColumn(handle, const_cast<win::LPWSTR>(name), &column);
    held_ = win::SUCCEEDED(result);
    return result;
  }
  // The first value's text, when the column has one.
  const char16_t* text() const {
    // The value's type is not checked, so this is for attributes that hold strings. The pointer
    // belongs to the column and is good only until release(), the next read or the end of this
    // object.
    return held_ && column.dwNumValues > 0 && column.pADsValues != nullptr ? column.pADsValues->CaseIgnoreString
                                                                           : nullptr;
  }
  void release() {
    // Clearing the flag afterwards lets release() be called by hand and again by the destructor
    // without freeing the column twice.
    if (held_) search_.FreeColumn(&column);
    held_ = false;
  }
  win::ADS_SEARCH_COLUMN column;

 private:
  win::IDirectorySearch& search_;
  bool held_ = false;
};

// Only casts; no string is allocated, so the result must never go to SysFreeString.
win::BSTR directoryName(const char16_t* text) { return const_cast<win::BSTR>(text); }

// The directory user lines go out in pieces when a line grows long; the first piece of each
// line leaves out the relative name's attribute type ("CN=").
class DirectoryUserLine {
 public:
  explicit DirectoryUserLine(std::string& report) : report_(report) {}
  void start(const std::string& head) {
    // The head is cut to 10239 bytes at most, which leaves room for a terminator in the line size.
    line_ = usersCut(head, DIRECTORY_LINE_BYTES);
    first_ = true;
  }
  std::size_t size() const { return line_.size(); }
  void add(const std::string& text) { line_ += text; }
  void write() {
    // For a first piece "CN=Ann\tStaff\n" the report gets "Ann\tStaff\n"; later pieces are
    // appended whole. The minimum matters for a line shorter than three bytes, because append
    // throws when its start lies past the end of the text.
    report_.append(line_, first_ ? std::min<std::size_t>(3, line_.size()) : 0);
    line_.clear();
    first_ = false;
  }

 private:
  std::string& report_;
  std::string line_;
  bool first_ = true;
};

// What the row loop does after a user: go on to the next row, or end the whole listing.
enum class DirectoryRowEnd { next, stop };

// Whether the bytes hold a whole SID (its header says how long it is), so that it is never read
// past what the directory sent.
bool directorySidFits(const void* bytes, std::size_t size) {
  // Byte 1 of a SID counts its subordinate authorities, each 4 bytes long after an 8-byte head. A
  // SID with five of them needs 8 + 4 * 5 = 28 bytes. The test for 8 bytes comes first so that
  // byte 1 is there to be read.
  return bytes != nullptr && size >= 8 && size >= 8u + 4u * static_cast<const std::uint8_t*>(bytes)[1];
}

// Adds a group name to the user's line, writing the line first when it would grow too long.
void directoryAddGroup(DirectoryUserLine& line, const std::string& name, bool& firstName) {
  // SidToName gives an empty string for a SID it cannot translate; such a group is left out
  // without leaving a stray comma.
  if (name.empty()) return;
  // With 10220 bytes waiting, a name of 18 bytes reaches 10238 and sends the line out first. The
  // comma is added after that, so the next piece starts with it and the pieces join into one
  // unbroken list in the report.
  if (name.size() + line.size() >= DIRECTORY_LINE_FLUSH) line.write();
  if (!firstName) line.add(",");
  line.add(name);
  firstName = false;
}

// The token groups of one user; a failure code ends the listing.
DirectoryRowEnd directoryUserGroups(win::IADs& user, const std::string& name, DirectoryUserLine& line,
                                    win::HRESULT& failure) {
  VELUN_LOG("Main", debug) << "Alloc vTokenGroups?";
  win::VariantHolder names;
  char16_t tokenGroups[] = u"TokenGroups";
  win::LPWSTR attribute = tokenGroups;
  // GetInfoEx takes the attribute names as a variant array, even for a single name.
  failure = win::ADsBuildVarArrayStr(&attribute, 1, &names.value);
  if (win::FAILED(failure)) {
    VELUN_LOG("Main", debug) << "DGWin2k: Couldnt buildvararraystr.";
    return DirectoryRowEnd::stop;
  }
  // TokenGroups is computed by the directory on request and is not part of the ordinary attribute
  // load. It has to be asked for by name here, or the Get below would not find it in the object's
  // cache.
  failure = user.GetInfoEx(names.value, 0);
  VELUN_LOG("Main", debug) << "Free vTokenGroups";
  win::VariantClear(&names.value);
  if (win::FAILED(failure)) {
    VELUN_LOG("Main", debug) << "DGWin2k: Couldnt getinfoex.";
    return DirectoryRowEnd::stop;
  }
  VELUN_LOG("Main", debug) << "DGWin2k: Getting tokengroups.";
  VELUN_LOG("Main", debug) << "Alloc vtokengroups again?";
  win::VariantHolder groups;
  failure = user.Get(directoryName(tokenGroups), &groups.value);
  if (win::FAILED(failure)) {
    VELUN_LOG("Main", debug) << "DGWin2k: Could not get tokengroups.";
    return DirectoryRowEnd::stop;
  }
  failure = win::S_OK;
  bool firstName = true;
  void* data = nullptr;
  // Several groups arrive as an array of variants, each holding one SID as a byte array. A single
  // group arrives as the byte array itself, which the next branch handles.
  if (groups.value.vt == (win::VT_ARRAY | win::VT_VARIANT)) {
    VELUN_LOG("Main", debug) << "DGWin2k: Acquire access to safe array of VARIANTs.";
    failure = win::SafeArrayAccessData(groups.value.parray, &data);
    if (win::FAILED(failure)) {
      VELUN_LOG("Main", debug) << "DGWin2k: Couldn't SafeArrayAccessData.";
      // Returning before line.write() drops the waiting text, so a user whose groups cannot be
      // reached gets no line at all, not even the name.
      return DirectoryRowEnd::stop;
    }
    const win::SAFEARRAYBOUND bound = groups.value.parray->rgsabound[0];
    VELUN_LOG("Main", debug) << "DGWin2k: about to loop through sids. lbound is " << bound.lLbound << " nosids is "
                             << bound.cElements;
    const auto* elements = static_cast<const win::VARIANT*>(data);
    // Counts from 0 whatever the lower bound is, because SafeArrayAccessData points at the first
    // element.
    for (win::ULONG i = 0; i < bound.cElements; ++i) {
      VELUN_LOG("Main", debug) << "Alloc pSID";
      std::uint8_t* sid = nullptr;
      std::uint32_t size = 0;
      // On success the bytes are a copy that this loop must free. A failure ends only this user's
      // list: the names gathered so far are still written below and the listing goes on with the
      // next user.
      if (win::FAILED(WindowsVelunAgentWebSite::VarToBytes(&elements[i], &sid, &size))) {
        VELUN_LOG("Main", debug) << "DGWin2k: VarToBytes bugged out. The UserName is " << name;
        break;
      }
      if (directorySidFits(sid, size)) directoryAddGroup(line, WindowsVelunAgentWebSite::SidToName(sid), firstName);
      if (sid != nullptr) {
        VELUN_LOG("Main", debug) << "Releasing pSID";
        std::free(sid);
      }
    }
  } else if (groups.value.vt == (win::VT_ARRAY | win::VT_UI1)) {
    VELUN_LOG("Main", debug) << "DGWin2k: Acquiring access to a single user group SID.";
    failure = win::SafeArrayAccessData(groups.value.parray, &data);
    if (win::FAILED(failure)) {
      VELUN_LOG("Main", debug) << "DGWin2k: Couldn't SafeArrayAccessData.";
      return DirectoryRowEnd::stop;
    }
    // An element size of 1 makes the element count a byte count, which is what the SID check
    // needs.
    if (groups.value.parray->cbElements == 1 && directorySidFits(data, groups.value.parray->rgsabound[0].cElements))
      directoryAddGroup(line, WindowsVelunAgentWebSite::SidToName(data), firstName);
  } else {
    VELUN_LOG("Main", debug) << "DGWin2k: Couldn't resolve groups for user " << name
                             << ". Unhandled variant type: " << groups.value.vt;
    // An unexpected type skips this user without a line but does not end the listing, as failure
    // is still S_OK.
    return DirectoryRowEnd::next;
  }
  VELUN_LOG("Main", debug) << "Releasing pArray";
  // Both array branches come here with the data still locked. It has to be unlocked before the
  // variant is cleared, since a locked array cannot be destroyed.
  win::SafeArrayUnaccessData(groups.value.parray);
  // A user for whom no group name was found still gets a line: the name, a tab and the line end.
  line.add("\n");
  line.write();
  VELUN_LOG("Main", debug) << "Releasing vTokenGroups";
  return DirectoryRowEnd::next;
}

// One row of the user search: the user's line, or a failure code that ends the listing.
DirectoryRowEnd directoryUserRow(win::IDirectorySearch& search, win::ADS_SEARCH_HANDLE handle, std::string& report,
                                 win::HRESULT& failure) {
  failure = win::S_OK;
  win::ComRef<win::IADs> user;
  {
    DirectoryColumn path(search);
    // A row without a usable path is skipped, so one odd entry does not end the listing. The
    // column lives until the end of this block because the open call below still reads its text.
    if (win::FAILED(path.read(handle, u"ADsPath")) || path.text() == nullptr) return DirectoryRowEnd::next;
    VELUN_LOG("Main", debug) << "Alloc pADsUser";
    // The user object itself is opened because the directory computes token groups only for a
    // single object, not across a subtree search. IADsUser derives from IADs, so the plain IADs
    // reference can hold it.
    if (win::FAILED(usersOpenDirectory(path.text(), win::IID_IADsUser, user.put())) || !user)
      return DirectoryRowEnd::next;
  }
  VELUN_LOG("Main", debug) << "Alloc username";
  win::BSTR relative = nullptr;
  if (win::FAILED(user->get_Name(&relative)) || relative == nullptr) {
    VELUN_LOG("Main", debug) << "DGWin2k: Could not get Name.";
    return DirectoryRowEnd::next;
  }
  // The relative name comes with its attribute type, as in "CN=Ann". It is copied here so that the
  // system string can be freed before the groups are read; the line drops the first three
  // characters when it is written.
  const std::string name = usersAnsiText(relative);
  DirectoryUserLine line(report);
  line.start(name + "\t");
  VELUN_LOG("Main", debug) << "Free username";
  win::SysFreeString(relative);
  const DirectoryRowEnd end = directoryUserGroups(*user, name, line, failure);
  VELUN_LOG("Main", debug) << "Releasing PADSUser";
  return end;
}

}  // namespace

UsersComApartment::UsersComApartment() : joined_(win::CoInitializeEx(nullptr, win::COINIT_MULTITHREADED)) {}

// COM objects taken during the report must be released before this runs, so declare the apartment
// ahead of any references.
UsersComApartment::~UsersComApartment() {
  if (joined_ == win::S_OK || joined_ == win::S_FALSE) win::CoUninitialize();
}

win::HRESULT usersOpenDirectory(const std::u16string& address, const win::IID& iid, void** object) {
  // With no user name and password given, the bind uses the credentials of the calling thread.
  return win::ADsOpenObject(address.c_str(), nullptr, nullptr, win::ADS_SECURE_AUTHENTICATION, iid, object);
}

// Callers must check read first and then fits. A failed read leaves address empty and fits false.
UsersNamingContext usersNamingContext(win::IADs& root) {
  UsersNamingContext context;
  win::VariantHolder value;
  char16_t attribute[] = u"defaultNamingContext";
  context.read = root.Get(attribute, &value.value);
  if (win::FAILED(context.read)) return context;
  if (value.value.vt != win::VT_BSTR || value.value.bstrVal == nullptr) {
    // The read itself worked but gave something other than a string, so a failure code is set for
    // callers that test only read.
    context.read = win::DISP_E_BADVARTYPE;
    return context;
  }
  context.address = std::u16string(DIRECTORY_SCHEME) + value.value.bstrVal;
  context.fits = context.address.size() <= DIRECTORY_ADDRESS_CHARS;
  return context;
}

// Must be called before ExecuteSearch to have an effect on that search. Paging matters for large
// domains: without it the server's own limit on one answer would cut the list short.
win::HRESULT usersSearchPreferences(win::IDirectorySearch& search) {
  win::ADS_SEARCHPREF_INFO preferences[2]{};
  preferences[0].dwSearchPref = win::ADS_SEARCHPREF_SEARCH_SCOPE;
  preferences[0].vValue.dwType = win::ADSTYPE_INTEGER;
  preferences[0].vValue.Integer = win::ADS_SCOPE_SUBTREE;
  preferences[1].dwSearchPref = win::ADS_SEARCHPREF_PAGESIZE;
  preferences[1].vValue.dwType = win::ADSTYPE_INTEGER;
  preferences[1].vValue.Integer = 1000;
  return search.SetSearchPreference(preferences, 2);
}

// The account name goes into the filter escaped, so that no name can widen or change the search.
std::uint32_t usersDirectoryLastLogon(win::IDirectorySearch& search, const std::u16string& account,
                                      std::uint32_t current) {
  // The search preferences are not set here, so the caller decides the scope before passing the
  // search in.
  std::u16string filter = u"(&(objectclass=user)(objectclass=person)(samaccountname=";
  for (const char16_t c : account) {
    if (c == u'*' || c == u'(' || c == u')' || c == u'\\' || c == u'\0') {
      static constexpr char16_t hex[] = u"0123456789abcdef";
      // Writes a backslash and two hex digits: "a*b" becomes "a\2ab", as '*' is 0x2A. The
      // characters listed above all lie below 0x80, so c >> 4 stays inside the digit table; keep
      // that in mind when adding one.
      filter += {u'\\', hex[c >> 4], hex[c & 0xF]};
    } else {
      filter += c;
    }
  }
  filter = (filter + u"))").substr(0, DIRECTORY_ADDRESS_CHARS);
  char16_t attribute[] = u"lastLogonTimestamp";
  win::LPWSTR attributes[] = {attribute};
  DirectorySearchHandle result(search);
  if (win::FAILED(search.ExecuteSearch(filter.data(), attributes, 1, &result.handle))) return current;
  // On a fresh search GetNextRow moves to the first row. Only that row is looked at, and no match
  // leaves the caller's value as it was.
  if (search.GetNextRow(result.handle) != win::S_OK) return current;
  // Declared after the search handle, so it is destroyed first and the column is freed while the
  // search is still open.
  DirectoryColumn column(search);
  // The value is a union, so its type is checked before LargeInteger is read. A missing attribute
  // or another type keeps the current value.
  if (win::FAILED(column.read(result.handle, attribute)) || column.column.dwNumValues == 0 ||
      column.column.pADsValues == nullptr || column.column.pADsValues->dwType != win::ADSTYPE_LARGE_INTEGER)
    return current;
  // A time before 1970 cannot be written and would wrap to a late one: it is not taken.
  const std::int64_t stamp = column.column.pADsValues->LargeInteger.QuadPart;
  if (stamp < DIRECTORY_EPOCH_FILETIME) return current;
  // A stamp of 133000000000000000 leaves 16555264000000000 past the epoch, which is 1655526400
  // seconds. Parts of a second are dropped.
  const std::int64_t seconds = (stamp - DIRECTORY_EPOCH_FILETIME) / DIRECTORY_FILETIME_PER_SECOND;
  // Limited to the largest 32-bit value before the cast, as a far later time would otherwise wrap
  // round to an early one.
  const auto value = static_cast<std::uint32_t>(std::min<std::int64_t>(seconds, UINT32_MAX));
  // The later time wins, so the directory can move a logon forward but never back.
  return std::max(value, current);
}

void usersLogSearchFailure(win::HRESULT result) {
  if (result == win::E_ADS_INVALID_FILTER) {
    VELUN_LOG("Main", debug) << "Could not execute query. An invalid filter was specified.";
  } else {
    // The cast prints the code as an unsigned number; failure codes are negative as HRESULT.
    VELUN_LOG("Main", debug) << "Query failed to run. HRESULT: " << static_cast<std::uint32_t>(result);
  }
}

namespace {

// The groups of the directory, one "name<TAB>description" line each.
void directoryGroupLines(win::IDirectorySearch& search, std::string& report) {
  char16_t nameAttribute[] = u"samaccountname";
  char16_t descriptionAttribute[] = u"description";
  win::LPWSTR attributes[] = {nameAttribute, descriptionAttribute};
  char16_t filter[] = u"(&(objectCategory=group))";
  DirectorySearchHandle result(search);
  win::HRESULT step = search.ExecuteSearch(filter, attributes, 2, &result.handle);
  std::size_t rows = 0;
  if (win::SUCCEEDED(step)) {
    // Running out of rows is reported by a success code other than S_OK, so the loop ends on it
    // and the failure test below stays false.
    for (step = search.GetFirstRow(result.handle); step == win::S_OK; step = search.GetNextRow(result.handle)) {
      ++rows;
      std::string name;
      // Stands in for a description that is absent or empty, so the second field is never blank.
      std::string description = "-";
      for (;;) {
        win::LPWSTR column = nullptr;
        // The end of the columns is also a success code, hence the comparison with S_OK rather
        // than a test for failure. ADSI allocates each column name, and it must go back through
        // FreeADsMem.
        if (search.GetNextColumnName(result.handle, &column) != win::S_OK) {
          if (column != nullptr) win::FreeADsMem(column);
          break;
        }
        DirectoryColumn value(search);
        if (win::SUCCEEDED(value.read(result.handle, column)) && value.text() != nullptr) {
          const std::u16string_view columnName(column);
          // Columns are told apart by name, not by position. The comparison is case-sensitive and
          // uses the same arrays that made the request.
          if (columnName == nameAttribute) name = usersAnsiText(value.text(), DIRECTORY_GROUP_NAME_BYTES);
          if (columnName == descriptionAttribute) {
            description = usersAnsiText(value.text(), DIRECTORY_DESCRIPTION_BYTES);
            if (description.empty()) description = "-";
          }
        }
        // Done by hand so that the column is freed before its name; the destructor alone would run
        // after FreeADsMem.
        value.release();
        win::FreeADsMem(column);
      }
      report += name + "\t" + description + "\n";
    }
  }
  if (win::FAILED(step)) {
    usersLogSearchFailure(step);
  } else if (rows == 0 || step == win::S_FALSE) {
    VELUN_LOG("Main", debug) << "No user object could be found";
  }
}

}  // namespace

void usersDirectoryGroups(std::string& report) {
  win::ComRef<win::IADs> root;
  // Without the root nothing is added to the report, not even the separator.
  if (win::FAILED(usersOpenDirectory(u"LDAP://rootDSE", win::IID_IADs, root.put())) || !root) return;
  const UsersNamingContext context = usersNamingContext(*root);
  // A failed read of the context, or a failed bind below, only leaves out the groups: the
  // separator and the user listing still follow. An address that is too long, or refused search
  // preferences, ends the report here.
  if (win::SUCCEEDED(context.read)) {
    if (!context.fits) return;
    win::ComRef<win::IDirectorySearch> search;
    if (win::FAILED(usersOpenDirectory(context.address, win::IID_IDirectorySearch, search.put())) || !search) {
      VELUN_LOG("Main", debug) << "Could not execute query. Could not bind to the container.";
    } else {
      if (win::FAILED(usersSearchPreferences(*search))) return;
      directoryGroupLines(*search, report);
    }
  }
  // The context holds its own copy of the address and DGWin2k opens the root again, so this
  // reference is no longer needed.
  root.reset();
  report += "\n-\n\n";
  // The result is ignored, so when the user listing cannot start the report simply ends with the
  // separator.
  WindowsVelunAgentWebSite::DGWin2k(report);
}

// True only when ntMixedDomain is read as a 32-bit integer of 0, the value of a domain in native
// mode, whatever the method's name suggests. A value of 1, another type and any failed step all
// give false, so false alone does not tell a mixed domain from an unreachable directory.
bool WindowsVelunAgentWebSite::ADIsMixedMode() {
  VELUN_LOG("Main", debug) << "ADIsMixedMode";
  win::ComRef<win::IADs> root;
  if (win::FAILED(usersOpenDirectory(u"LDAP://rootDSE", win::IID_IADs, root.put())) || !root) return false;
  const UsersNamingContext context = usersNamingContext(*root);
  if (win::FAILED(context.read) || !context.fits) return false;
  root.reset();
  win::ComRef<win::IADs> domain;
  if (win::FAILED(usersOpenDirectory(context.address, win::IID_IADs, domain.put())) || !domain) return false;
  win::VariantHolder mixed;
  char16_t attribute[] = u"ntMixedDomain";
  return win::SUCCEEDED(domain->Get(attribute, &mixed.value)) && mixed.value.vt == win::VT_I4 &&
         mixed.value.lVal == 0;
}

// False means that the listing stopped before its search was run. Once ExecuteSearch has been
// tried the result is true, even if the search failed or ended early, and the lines already added
// stay in the report.
bool WindowsVelunAgentWebSite::DGWin2k(std::string& report) {
  VELUN_LOG("Main", debug) << "DGWin2k: Inside ShowDomainUserGroupsWin2k.";
  win::ComRef<win::IADs> root;
  if (win::FAILED(usersOpenDirectory(u"LDAP://rootDSE", win::IID_IADs, root.put())) || !root) {
    VELUN_LOG("Main", debug) << "DGWin2k: Could not open RootDSE.";
    return false;
  }
  VELUN_LOG("Main", debug) << "DGWin2k: Grabbed RootDSE.";
  const UsersNamingContext context = usersNamingContext(*root);
  if (win::FAILED(context.read)) return false;
  VELUN_LOG("Main", debug) << "DGWin2k: Grabbed defaultNamingContext.";
  if (!context.fits) {
    VELUN_LOG("Main", debug) << "DGWin2k: Tiny buffer. Out of here.";
    return false;
  }
  win::ComRef<win::IDirectorySearch> search;
  if (win::FAILED(usersOpenDirectory(context.address, win::IID_IDirectorySearch, search.put())) || !search) {
    VELUN_LOG("Main", debug) << "Could not execute query. Could not bind to the container.";
    return false;
  }
  VELUN_LOG("Main", debug) << "DGWin2k: Opened object.";
  if (win::FAILED(usersSearchPreferences(*search))) {
    VELUN_LOG("Main", debug) << "DGWin2k: Could not setsearchpreference.";
    return false;
  }
  char16_t pathAttribute[] = u"ADsPath";
  char16_t nameAttribute[] = u"samAccountName";
  win::LPWSTR attributes[] = {pathAttribute, nameAttribute};
  // Both conditions are needed: computer accounts also have the class user, and contacts also have
  // the category person.
  char16_t filter[] = u"(&(objectCategory=person)(objectClass=user))";
  // Declared after the search reference, so the handle is closed before the search is released.
  DirectorySearchHandle result(*search);
  win::HRESULT step = search->ExecuteSearch(filter, attributes, 2, &result.handle);
  std::size_t rows = 0;
  if (win::SUCCEEDED(step)) {
    for (step = search->GetFirstRow(result.handle); step == win::S_OK; step = search->GetNextRow(result.handle)) {
      // Counted before the row is handled, so users that are skipped count too and zero means that
      // the search found no rows.
      ++rows;
      win::HRESULT failure = win::S_OK;
      if (directoryUserRow(*search, result.handle, report, failure) == DirectoryRowEnd::stop) {
        // The user's failure takes the place of the search result so that it is logged after the
        // loop. E_FAIL stands in when no failure code was set, so that a stop is never taken for a
        // success.
        step = win::FAILED(failure) ? failure : win::E_FAIL;
        break;
      }
    }
  }
  if (win::FAILED(step)) usersLogSearchFailure(step);
  if (rows == 0 || step == win::S_FALSE) VELUN_LOG("Main", debug) << "No user object could be found";
  return true;
}

// The SID must be whole, since its length is not known here; callers check it with
// directorySidFits first. An empty string means that it could not be translated.
std::string WindowsVelunAgentWebSite::SidToName(const void* sid) {
  VELUN_LOG("Main", debug) << "Attempting SID translation to group name";
  char name[512];
  char domain[513];
  win::DWORD nameSize = sizeof name;
  win::DWORD domainSize = sizeof domain;
  win::SID_NAME_USE use = win::SidTypeUnknown;
  // With no system named, the lookup starts on the local machine. The domain buffer is passed
  // along but its content is dropped, so groups of the same name in two domains look alike in the
  // report.
  if (sid == nullptr ||
      !win::LookupAccountSidA(nullptr, const_cast<void*>(sid), name, &nameSize, domain, &domainSize, &use))
    return {};
  return std::string(name, strnlen(name, sizeof name));
}

// On success the caller owns *bytes and must release it with std::free. On failure *bytes is null,
// if bytes was given, and *size is left unchanged.
std::int32_t WindowsVelunAgentWebSite::VarToBytes(const win::VARIANT* value, std::uint8_t** bytes,
                                                  std::uint32_t* size) {
  if (bytes != nullptr) *bytes = nullptr;
  // The array flag is tested before parray is used, because the variant is a union and parray
  // means something only for arrays. The element size is checked separately below.
  if (size == nullptr || bytes == nullptr || value == nullptr || (value->vt & win::VT_ARRAY) == 0 ||
      value->parray == nullptr)
    return win::E_FAIL;
  const win::SAFEARRAYBOUND bound = value->parray->rgsabound[0];
  VELUN_LOG("Main", debug) << "Variant.vt: " << value->vt;
  VELUN_LOG("Main", debug) << "rgsabound is OK: cElements: " << bound.cElements << " , lLbound: " << bound.lLbound;
  if (bound.cElements == 0) VELUN_LOG("Main", debug) << "cSize is going to fail";
  VELUN_LOG("Main", debug) << "cSize(ptr) is OK: " << bound.cElements;
  VELUN_LOG("Main", debug) << "cSize is OK: " << bound.cElements;
  // Only a byte array is copied byte for byte: any other element size would read past its data.
  if (bound.cElements == 0 || bound.cElements > DIRECTORY_LARGEST_SID || value->parray->cbElements != 1) {
    VELUN_LOG("Main", debug) << "Size: " << bound.cElements << " is just plain silly. Must be a corruption. Exiting";
    return win::E_FAIL;
  }
  // Allocated before the array is locked, so a failed allocation leaves no lock behind. Freeing a
  // null pointer does nothing, so one path serves both failures.
  auto* copy = static_cast<std::uint8_t*>(std::malloc(bound.cElements));
  void* data = nullptr;
  if (copy == nullptr || win::FAILED(win::SafeArrayAccessData(value->parray, &data))) {
    std::free(copy);
    return win::E_FAIL;
  }
  // The count was checked to lie between 1 and 16384 with one-byte elements, so it is the exact
  // byte length of both blocks.
  std::memcpy(copy, data, bound.cElements);
  win::SafeArrayUnaccessData(value->parray);
  *bytes = copy;
  *size = bound.cElements;
  return win::S_OK;
}

}  // namespace Velun
