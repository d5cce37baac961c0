// The directory of the simulated domain: the root object, the domain object (which is also where
// searches start) and one object per directory user, all answered from the domain's state in
// host.db. The searches understood are the three the console's reports make.
#include "win/adsi.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "win/guid.h"
#include "win/sim/host/case_fold.h"
#include "win/sim/system/com_apartment.h"
#include "win/sim/accounts/domain.h"
#include "win/sim/host/faults.h"
#include "win/sim/security/sid.h"
#include "win/sim/host/text.h"

namespace win {

// Opens directory objects by LDAP path and answers property reads and searches on them through the
// COM interfaces in win/adsi.h. ADsOpenObject matches the address against the root, the domain and
// then the users, and hands out a DirectoryObject that carries its own copy of the domain and user
// data. A search runs completely inside ExecuteSearch, which fills an AdsSearch with rows of
// cells; the row and column calls afterwards just move its cursors. The DirectoryObject owns those
// searches, so a handle lasts until CloseSearchHandle or the last Release, whichever comes first.
// Token groups can be read with Get only after GetInfoEx has named them. Column names and values
// are malloc'ed blocks which the caller gives back through FreeColumn or FreeADsMem.
struct AdsSearch {
  struct Cell {
    std::u16string attribute;  // as the caller named it
    ADSTYPE type;
    std::u16string text;
    std::int64_t number = 0;
  };
  std::vector<std::vector<Cell>> rows;
  std::ptrdiff_t current = -1;
  std::size_t column = 0;
};

namespace {

constexpr std::u16string_view kAdsiScheme = u"LDAP://";
// The top bit is clear, so as an HRESULT this counts as success: SUCCEEDED holds, and a caller has
// to look at the status of each preference to find the one that was refused.
constexpr HRESULT S_ADS_ERRORSOCCURRED = 0x00005011;

bool adsiSame(std::u16string_view a, std::u16string_view b) { return sim::equalsIgnoreCase(a, b); }

// Folds A to Z only and leaves other characters as they are. That is enough for the filter
// keywords, which are ASCII, and for the hex digits of escapes; the name inside a filter is
// compared without regard to case later on.
std::u16string adsiLower(std::u16string_view text) {
  std::u16string lower(text);
  for (char16_t& c : lower) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return lower;
}

// Copies the text into a malloc'ed, null-terminated block, or returns null when there is no
// memory. It has to stay malloc, because FreeColumn and FreeADsMem release these blocks with free.
// The length comes from the view, which need not be terminated itself.
LPWSTR adsiAllocText(std::u16string_view text) {
  auto* copy = static_cast<LPWSTR>(std::malloc((text.size() + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size() * sizeof(WCHAR));
  copy[text.size()] = u'\0';
  return copy;
}

// The address of a directory user below the naming context.
std::u16string adsiUserPath(const sim::DirectoryUser& user, const std::string& namingContext) {
  // The result has no scheme: a relative name CN=Bob under DC=a,DC=b gives
  // CN=Bob,CN=Users,DC=a,DC=b. ADsOpenObject compares addresses with this text and fillRows puts
  // the scheme in front of it, so an ADsPath found by a search can be opened as it stands.
  return sim::utf8To16(user.relativeName + ",CN=Users," + namingContext);
}

// A SID as the byte array a variant carries; null for a SID text that does not parse.
SAFEARRAY* adsiSidArray(const std::string& sid) {
  const auto bytes = sim::sidFromText(sid);
  if (!bytes) return nullptr;
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes->size()));
  // A null return also stands for a failed allocation, so callers cannot tell that from a SID text
  // that does not parse.
  if (array != nullptr) std::memcpy(array->pvData, bytes->data(), bytes->size());
  return array;
}

int adsiHexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;  // the filter arrives in lower case
}

// An assertion value with its "\hh" escapes decoded; nothing for a pattern, a nested filter or a
// broken escape, which this directory does not take.
std::optional<std::u16string> adsiFilterValue(std::u16string_view value) {
  std::u16string decoded;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char16_t c = value[i];
    // A bare parenthesis or star would change the structure or meaning of the filter, so the whole
    // value is refused. The same characters written as escapes get through, since the check sees
    // only undecoded input.
    if (c == u'(' || c == u')' || c == u'*') return std::nullopt;
    if (c != u'\\') {
      decoded += c;
      continue;
    }
    // Both digits must lie inside the value: with the backslash at index 3, indices 4 and 5 are
    // needed, so a size of 5 fails and a size of 6 passes.
    if (i + 2 >= value.size()) return std::nullopt;
    const int high = adsiHexDigit(value[i + 1]);
    const int low = adsiHexDigit(value[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For \28 this is 2 * 16 + 8 = 40, the opening parenthesis. The loop's own increment steps
    // over the backslash, and the addition below over the two digits.
    decoded += static_cast<char16_t>(high * 16 + low);
    i += 2;
  }
  if (decoded.empty()) return std::nullopt;
  return decoded;
}

// One class serves all three kinds of object; kind_ decides which interfaces QueryInterface grants
// and which properties Get knows. The destructor is private, so an instance must live on the heap
// and ends through Release.
class DirectoryObject final : public IADsUser, public IDirectorySearch {
 public:
  enum class Kind { root, domain, user };

  // The naming context is computed from domain_, as the parameter has been moved from by then.
  // This relies on domain_ being declared before namingContext_, because members are initialised
  // in the order of declaration.
  DirectoryObject(Kind kind, sim::DomainInfo domain, sim::DirectoryUser user)
      : kind_(kind), domain_(std::move(domain)), user_(std::move(user)),
        namingContext_(sim::namingContextOf(domain_.dnsName)) {}

  HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
    if (ppvObject == nullptr) return E_POINTER;
    *ppvObject = nullptr;
    // Both base interfaces derive from IUnknown, so a cast straight to it would be ambiguous.
    // Going through IADs also gives the same pointer for each IUnknown request, which COM uses to
    // tell whether two interfaces belong to one object.
    if (riid == IID_IUnknown || riid == IID_IADs) {
      *ppvObject = static_cast<IADs*>(this);
    } else if (riid == IID_IADsUser && kind_ == Kind::user) {
      *ppvObject = static_cast<IADsUser*>(this);
    } else if (riid == IID_IDirectorySearch && kind_ == Kind::domain) {
      *ppvObject = static_cast<IDirectorySearch*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    // The decremented value is kept in a local because references_ no longer exists once the
    // object is deleted.
    if (left == 0) delete this;
    return left;
  }

  HRESULT get_Name(BSTR* retval) override {
    if (retval == nullptr) return E_POINTER;
    // The domain is named by the first part of its naming context: DC=a,DC=b gives DC=a. Without a
    // comma, find returns npos and substr keeps the whole text.
    const std::string name = kind_ == Kind::root     ? std::string("rootDSE")
                             : kind_ == Kind::domain ? namingContext_.substr(0, namingContext_.find(','))
                                                     : user_.relativeName;
    *retval = SysAllocString(sim::utf8To16(name).c_str());
    return *retval == nullptr ? E_OUTOFMEMORY : S_OK;
  }

  HRESULT Get(BSTR bstrName, VARIANT* pvProp) override {
    if (bstrName == nullptr || pvProp == nullptr) return E_POINTER;
    VariantInit(pvProp);
    // A nonzero code from faultFor becomes the result of the call in place of the real answer. The
    // lambda supplies the text that goes with the call, here the property name.
    if (const DWORD fault = sim::faultFor("IADs::Get", [&] { return sim::utf16To8(bstrName); }))
      return static_cast<HRESULT>(fault);
    const std::u16string_view name(bstrName);
    if (kind_ == Kind::root && adsiSame(name, u"defaultNamingContext")) return text(namingContext_, pvProp);
    // A negative mixedDomain is reported as a property that is not there, and does not reach the
    // caller as a number.
    if (kind_ == Kind::domain && adsiSame(name, u"ntMixedDomain") && domain_.mixedDomain >= 0) {
      pvProp->vt = VT_I4;
      pvProp->lVal = domain_.mixedDomain;
      return S_OK;
    }
    if (kind_ == Kind::user && adsiSame(name, u"samAccountName")) return text(user_.samAccountName, pvProp);
    // Until GetInfoEx has asked for the token groups, this falls through to
    // E_ADS_PROPERTY_NOT_FOUND, even for a user who has some.
    if (kind_ == Kind::user && adsiSame(name, u"TokenGroups") && tokenGroupsLoaded_) return tokenGroups(pvProp);
    return E_ADS_PROPERTY_NOT_FOUND;
  }

  // Takes an array of variants that each hold a string, the shape ADsBuildVarArrayStr builds.
  // Nothing is fetched here, as the groups came with the user when the object was opened; the call
  // only sets the flag that lets Get return them. An empty array succeeds without effect.
  HRESULT GetInfoEx(VARIANT vProperties, LONG /*lnReserved*/) override {
    if (vProperties.vt != (VT_ARRAY | VT_VARIANT) || vProperties.parray == nullptr) return E_INVALIDARG;
    if (const DWORD fault = sim::faultFor("IADs::GetInfoEx", [] { return std::string(); }))
      return static_cast<HRESULT>(fault);
    const SAFEARRAY& names = *vProperties.parray;
    for (ULONG i = 0; i < names.rgsabound[0].cElements; ++i) {
      const VARIANT& name = static_cast<const VARIANT*>(names.pvData)[i];
      if (name.vt != VT_BSTR || name.bstrVal == nullptr) return E_INVALIDARG;
      if (kind_ == Kind::user && adsiSame(name.bstrVal, u"TokenGroups")) {
        tokenGroupsLoaded_ = true;
      } else {
        return E_ADS_PROPERTY_NOT_FOUND;
      }
    }
    return S_OK;
  }

  // Judges each preference by itself and writes the verdict into the caller's own array, so one
  // bad entry does not stop the rest from being checked. The values are not stored, and
  // ExecuteSearch yields the same rows whatever was set.
  HRESULT SetSearchPreference(PADS_SEARCHPREF_INFO pSearchPrefs, DWORD dwNumPrefs) override {
    if (pSearchPrefs == nullptr && dwNumPrefs != 0) return E_INVALIDARG;
    if (const DWORD fault = sim::faultFor("IDirectorySearch::SetSearchPreference", [] { return std::string(); }))
      return static_cast<HRESULT>(fault);
    HRESULT result = S_OK;
    for (DWORD i = 0; i < dwNumPrefs; ++i) {
      ADS_SEARCHPREF_INFO& preference = pSearchPrefs[i];
      const bool integer = preference.vValue.dwType == ADSTYPE_INTEGER;
      const bool known = preference.dwSearchPref == ADS_SEARCHPREF_SEARCH_SCOPE ||
                         preference.dwSearchPref == ADS_SEARCHPREF_PAGESIZE;
      // The upper bound applies to the search scope alone; for a page size, being an integer is
      // enough. A known preference with a wrong type or scope gets the bad-value status, an
      // unknown one the bad-preference status.
      const bool sound = integer && (preference.dwSearchPref != ADS_SEARCHPREF_SEARCH_SCOPE ||
                                     preference.vValue.Integer <= ADS_SCOPE_SUBTREE);
      preference.dwStatus = !known   ? ADS_STATUS_INVALID_SEARCHPREF
                            : !sound ? ADS_STATUS_INVALID_SEARCHPREFVALUE
                                     : ADS_STATUS_S_OK;
      if (preference.dwStatus != ADS_STATUS_S_OK) result = S_ADS_ERRORSOCCURRED;
    }
    return result;
  }

  // Collects all rows at once, so later changes to the directory do not show up in an open search.
  // The caller's attribute names are copied and need not outlive the call. The new search stands
  // before its first row.
  HRESULT ExecuteSearch(LPWSTR pszSearchFilter, LPWSTR* pAttributeNames, DWORD dwNumberAttributes,
                        PADS_SEARCH_HANDLE phSearchResult) override {
    if (pszSearchFilter == nullptr || phSearchResult == nullptr ||
        (pAttributeNames == nullptr && dwNumberAttributes != 0))
      return E_INVALIDARG;
    *phSearchResult = nullptr;
    if (const DWORD fault = sim::faultFor("IDirectorySearch::ExecuteSearch",
                                          [&] { return sim::utf16To8(pszSearchFilter); }))
      return static_cast<HRESULT>(fault);
    std::vector<std::u16string> attributes;
    for (DWORD i = 0; i < dwNumberAttributes; ++i) {
      if (pAttributeNames[i] == nullptr) return E_INVALIDARG;
      attributes.emplace_back(pAttributeNames[i]);
    }
    auto search = std::make_unique<AdsSearch>();
    // The filter is lowered first because fillRows compares it with lower-case patterns character
    // by character. On refusal the unique_ptr discards the search and the caller's handle stays
    // null.
    if (!fillRows(adsiLower(pszSearchFilter), attributes, *search)) return E_ADS_INVALID_FILTER;
    *phSearchResult = search.get();
    searches_.insert(search.release());
    return S_OK;
  }

  HRESULT GetFirstRow(ADS_SEARCH_HANDLE hSearchResult) override {
    AdsSearch* search = open(hSearchResult);
    if (search == nullptr) return E_INVALIDARG;
    // Going back before the first row lets GetNextRow do the work, so a search can be read again
    // from the start, and an empty one reports S_ADS_NOMORE_ROWS.
    search->current = -1;
    return GetNextRow(hSearchResult);
  }

  HRESULT GetNextRow(ADS_SEARCH_HANDLE hSearchResult) override {
    AdsSearch* search = open(hSearchResult);
    if (search == nullptr) return E_INVALIDARG;
    // The cursor stops one past the last row. With two rows it goes -1, 0, 1, 2 and then stays at
    // 2, so further calls keep reporting the end.
    if (search->current < static_cast<std::ptrdiff_t>(search->rows.size())) ++search->current;
    search->column = 0;
    return search->current < static_cast<std::ptrdiff_t>(search->rows.size()) ? S_OK : S_ADS_NOMORE_ROWS;
  }

  HRESULT GetNextColumnName(ADS_SEARCH_HANDLE hSearchHandle, LPWSTR* ppszColumnName) override {
    AdsSearch* search = open(hSearchHandle);
    if (search == nullptr || ppszColumnName == nullptr) return E_INVALIDARG;
    *ppszColumnName = nullptr;
    const std::vector<AdsSearch::Cell>* row = currentRow(*search);
    if (row == nullptr) return E_FAIL;
    // The column cursor is moved only here and reset by GetNextRow; GetColumn looks columns up by
    // name and leaves it alone.
    if (search->column >= row->size()) return S_ADS_NOMORE_COLUMNS;
    *ppszColumnName = adsiAllocText((*row)[search->column++].attribute);
    return *ppszColumnName == nullptr ? E_OUTOFMEMORY : S_OK;
  }

  HRESULT GetColumn(ADS_SEARCH_HANDLE hSearchResult, LPWSTR szColumnName,
                    PADS_SEARCH_COLUMN pSearchColumn) override {
    AdsSearch* search = open(hSearchResult);
    if (search == nullptr || szColumnName == nullptr || pSearchColumn == nullptr) return E_INVALIDARG;
    // Zeroed before the lookup, so that after E_FAIL or E_ADS_COLUMN_NOT_SET the caller can still
    // pass the column to FreeColumn.
    std::memset(pSearchColumn, 0, sizeof *pSearchColumn);
    const std::vector<AdsSearch::Cell>* row = currentRow(*search);
    if (row == nullptr) return E_FAIL;
    for (const AdsSearch::Cell& cell : *row) {
      if (!adsiSame(cell.attribute, szColumnName)) continue;
      auto* value = static_cast<PADSVALUE>(std::calloc(1, sizeof(ADSVALUE)));
      pSearchColumn->pszAttrName = adsiAllocText(cell.attribute);
      if (value == nullptr || pSearchColumn->pszAttrName == nullptr) {
        // The value is not attached to the column yet, so it has to be freed by itself; FreeColumn
        // then takes care of the name and clears the structure.
        std::free(value);
        FreeColumn(pSearchColumn);
        return E_OUTOFMEMORY;
      }
      value->dwType = cell.type;
      if (cell.type == ADSTYPE_LARGE_INTEGER) {
        value->LargeInteger.QuadPart = cell.number;
      } else {
        value->CaseIgnoreString = adsiAllocText(cell.text);
      }
      pSearchColumn->dwADsType = cell.type;
      pSearchColumn->pADsValues = value;
      pSearchColumn->dwNumValues = 1;
      return S_OK;
    }
    return E_ADS_COLUMN_NOT_SET;
  }

  HRESULT FreeColumn(PADS_SEARCH_COLUMN pSearchColumn) override {
    if (pSearchColumn == nullptr) return E_INVALIDARG;
    for (DWORD i = 0; pSearchColumn->pADsValues != nullptr && i < pSearchColumn->dwNumValues; ++i) {
      // The value is a union: for a large integer the same bytes hold a number, and freeing them
      // as a pointer would corrupt the heap.
      if (pSearchColumn->pADsValues[i].dwType != ADSTYPE_LARGE_INTEGER)
        std::free(pSearchColumn->pADsValues[i].CaseIgnoreString);
    }
    std::free(pSearchColumn->pADsValues);
    std::free(pSearchColumn->pszAttrName);
    // Clearing the pointers and the count makes a second call on the same column harmless.
    std::memset(pSearchColumn, 0, sizeof *pSearchColumn);
    return S_OK;
  }

  HRESULT CloseSearchHandle(ADS_SEARCH_HANDLE hSearchResult) override {
    // Erasing comes first and doubles as the check: a handle this object did not issue, or one
    // already closed, is refused before anything is deleted.
    if (searches_.erase(hSearchResult) == 0) return E_INVALIDARG;
    delete hSearchResult;
    return S_OK;
  }

 private:
  ~DirectoryObject() {
    for (AdsSearch* search : searches_) delete search;
  }

  static HRESULT text(const std::string& value, VARIANT* out) {
    out->bstrVal = SysAllocString(sim::utf8To16(value).c_str());
    if (out->bstrVal == nullptr) return E_OUTOFMEMORY;
    // The type is set only once the string exists, so on failure the variant stays empty, as
    // VariantInit in Get left it.
    out->vt = VT_BSTR;
    return S_OK;
  }

  // One group: its SID's bytes; several: an array of them.
  HRESULT tokenGroups(VARIANT* out) const {
    const std::vector<std::string>& sids = user_.tokenGroups;
    if (sids.empty()) return E_ADS_PROPERTY_NOT_FOUND;
    // A lone group is returned as a plain byte array, not as an array with one element, so readers
    // must look at the variant type before they walk it.
    if (sids.size() == 1) {
      out->parray = adsiSidArray(sids.front());
      if (out->parray == nullptr) return E_FAIL;
      out->vt = VT_ARRAY | VT_UI1;
      return S_OK;
    }
    out->parray = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(sids.size()));
    if (out->parray == nullptr) return E_OUTOFMEMORY;
    out->vt = VT_ARRAY | VT_VARIANT;
    auto* elements = static_cast<VARIANT*>(out->parray->pvData);
    for (std::size_t i = 0; i < sids.size(); ++i) {
      elements[i].parray = adsiSidArray(sids[i]);
      if (elements[i].parray == nullptr) {
        // The outer array already belongs to the variant, so clearing it also releases the SIDs
        // converted so far. The failed element still has its empty type, which is why each type is
        // set after its pointer.
        VariantClear(out);
        return E_FAIL;
      }
      elements[i].vt = VT_ARRAY | VT_UI1;
    }
    return S_OK;
  }

  // Looks the handle up by its address without reading through it, so a stale or foreign one gives
  // null instead of being dereferenced.
  AdsSearch* open(ADS_SEARCH_HANDLE handle) const { return searches_.count(handle) != 0 ? handle : nullptr; }

  // Null before the first GetFirstRow or GetNextRow and again after the last row, which
  // GetNextColumnName and GetColumn report as E_FAIL.
  static const std::vector<AdsSearch::Cell>* currentRow(const AdsSearch& search) {
    if (search.current < 0 || search.current >= static_cast<std::ptrdiff_t>(search.rows.size())) return nullptr;
    return &search.rows[static_cast<std::size_t>(search.current)];
  }

  // The rows of the filter with the asked-for attributes they hold; false for a filter this
  // directory does not understand.
  bool fillRows(const std::u16string& filter, const std::vector<std::u16string>& attributes, AdsSearch& search) const {
    constexpr std::u16string_view userByName = u"(&(objectclass=user)(objectclass=person)(samaccountname=";
    std::optional<std::u16string> wanted;
    bool users = true;
    // The size test keeps prefix and suffix from overlapping and leaves at least one character for
    // the name. The prefix has 56 characters, so a filter for bob has 61, and the next line cuts
    // out 3 from position 56.
    if (filter.starts_with(userByName) && filter.ends_with(u"))") && filter.size() > userByName.size() + 2) {
      wanted = adsiFilterValue(filter.substr(userByName.size(), filter.size() - userByName.size() - 2));
      if (!wanted) return false;
    } else if (filter == u"(&(objectcategory=group))") {
      users = false;
    } else if (filter != u"(&(objectcategory=person)(objectclass=user))") {
      return false;
    }
    const auto cell = [&](std::vector<AdsSearch::Cell>& row, std::u16string_view name, ADSTYPE type,
                          std::u16string text, std::int64_t number) {
      // Attributes nobody asked for are dropped, and a kept cell carries the caller's spelling of
      // the name. Columns follow the order of the cell calls below, not the order of the request.
      for (const std::u16string& attribute : attributes) {
        if (adsiSame(attribute, name)) row.push_back({attribute, type, std::move(text), number});
      }
    };
    if (!users) {
      for (const sim::DirectoryGroup& group : sim::directoryGroups()) {
        std::vector<AdsSearch::Cell>& row = search.rows.emplace_back();
        cell(row, u"samAccountName", ADSTYPE_CASE_IGNORE_STRING, sim::utf8To16(group.samAccountName), 0);
        // An empty description gets no cell, so GetColumn answers E_ADS_COLUMN_NOT_SET for it; a
        // lastLogonTimestamp of 0 is treated the same way below.
        if (!group.description.empty())
          cell(row, u"description", ADSTYPE_CASE_IGNORE_STRING, sim::utf8To16(group.description), 0);
      }
      return true;
    }
    for (const sim::DirectoryUser& user : sim::directoryUsers()) {
      // A name that matches no user leaves the search without rows; that is still a success and
      // not an invalid filter.
      if (wanted && !adsiSame(*wanted, sim::utf8To16(user.samAccountName))) continue;
      std::vector<AdsSearch::Cell>& row = search.rows.emplace_back();
      cell(row, u"ADsPath", ADSTYPE_CASE_IGNORE_STRING,
           std::u16string(kAdsiScheme) + adsiUserPath(user, namingContext_), 0);
      cell(row, u"samAccountName", ADSTYPE_CASE_IGNORE_STRING, sim::utf8To16(user.samAccountName), 0);
      if (user.lastLogonTimestamp != 0)
        cell(row, u"lastLogonTimestamp", ADSTYPE_LARGE_INTEGER, u"",
             static_cast<std::int64_t>(user.lastLogonTimestamp));
    }
    return true;
  }

  // Starts at one for the creator: ADsOpenObject holds that reference until QueryInterface has
  // taken the caller's.
  std::atomic<ULONG> references_{1};
  Kind kind_;
  sim::DomainInfo domain_;
  sim::DirectoryUser user_;
  std::string namingContext_;
  bool tokenGroupsLoaded_ = false;
  // Owning raw pointers: each search in here is deleted either by CloseSearchHandle or by the
  // destructor.
  std::set<AdsSearch*> searches_;
};

}  // namespace

HRESULT ADsOpenObject(LPCWSTR lpszPathName, LPCWSTR /*lpszUserName*/, LPCWSTR /*lpszPassword*/, DWORD /*dwReserved*/,
                      REFIID riid, void** ppObject) {
  if (ppObject == nullptr) return E_POINTER;
  *ppObject = nullptr;
  if (lpszPathName == nullptr) return E_INVALIDARG;
  if (!comInitialised()) return CO_E_NOTINITIALIZED;
  const std::u16string_view path(lpszPathName);
  if (path.size() < kAdsiScheme.size() || !adsiSame(path.substr(0, kAdsiScheme.size()), kAdsiScheme))
    return E_ADS_BAD_PATHNAME;
  if (const DWORD fault = sim::faultFor("ADsOpenObject", [&] { return sim::utf16To8(path); }))
    return static_cast<HRESULT>(fault);
  const auto domain = sim::domainInfo();
  // A host without a domain, or a domain whose directory flag is off, looks like an unreachable
  // server and not like a missing object.
  if (!domain || !domain->directory) return E_ADS_SERVER_DOWN;
  const std::u16string_view address = path.substr(kAdsiScheme.size());
  const std::string namingContext = sim::namingContextOf(domain->dnsName);
  DirectoryObject* object = nullptr;
  if (adsiSame(address, u"rootDSE")) {
    object = new DirectoryObject(DirectoryObject::Kind::root, *domain, {});
  } else if (adsiSame(address, sim::utf8To16(namingContext))) {
    object = new DirectoryObject(DirectoryObject::Kind::domain, *domain, {});
  } else {
    for (sim::DirectoryUser& user : sim::directoryUsers()) {
      if (adsiSame(address, adsiUserPath(user, namingContext))) {
        // The user is moved out of the list being walked, so the loop has to end here.
        object = new DirectoryObject(DirectoryObject::Kind::user, *domain, std::move(user));
        break;
      }
    }
  }
  if (object == nullptr) return E_ADS_NO_SUCH_OBJECT;
  const HRESULT result = object->QueryInterface(riid, ppObject);
  // Gives up the creator's reference. If QueryInterface refused the interface, this was the last
  // one and the object is deleted; otherwise the caller's reference keeps it alive.
  object->Release();
  return result;
}

BOOL FreeADsMem(LPVOID pMem) {
  std::free(pMem);
  return 1;
}

HRESULT ADsBuildVarArrayStr(LPWSTR* lppPathNames, DWORD dwPathNames, VARIANT* pVar) {
  if (pVar == nullptr || (lppPathNames == nullptr && dwPathNames != 0)) return E_INVALIDARG;
  VariantInit(pVar);
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, dwPathNames);
  if (array == nullptr) return E_OUTOFMEMORY;
  // From here on the variant owns the array, so a single VariantClear on failure releases it
  // together with the strings already stored.
  pVar->vt = VT_ARRAY | VT_VARIANT;
  pVar->parray = array;
  auto* elements = static_cast<VARIANT*>(array->pvData);
  for (DWORD i = 0; i < dwPathNames; ++i) {
    elements[i].bstrVal = SysAllocString(lppPathNames[i]);
    if (elements[i].bstrVal == nullptr) {
      VariantClear(pVar);
      return E_OUTOFMEMORY;
    }
    // Set after the string is in place, so that a cleanup part way through does not take an
    // unfilled element for a string.
    elements[i].vt = VT_BSTR;
  }
  return S_OK;
}

}  // namespace win
