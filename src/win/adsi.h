// The directory service interfaces (activeds, iads): opening a directory object by its address,
// reading its attributes, and searching below it. The simulated directory is that of the domain
// set up with velun-host domain; it understands the searches the console's reports make and
// refuses every other filter (invalid filter, 0x8007203E).
#pragma once

#include "win/com.h"
#include "win/types.h"

namespace win {

// {FD8256D0-FD15-11CE-ABC4-02608C9E7553}
inline constexpr IID IID_IADs = {0xFD8256D0, 0xFD15, 0x11CE, {0xAB, 0xC4, 0x02, 0x60, 0x8C, 0x9E, 0x75, 0x53}};
// {3E37E320-17E2-11CF-ABC4-02608C9E7553}
inline constexpr IID IID_IADsUser = {0x3E37E320, 0x17E2, 0x11CF, {0xAB, 0xC4, 0x02, 0x60, 0x8C, 0x9E, 0x75, 0x53}};
// {109BA8EC-92F0-11D0-A790-00C04FD8D5A8}
inline constexpr IID IID_IDirectorySearch = {0x109BA8EC, 0x92F0, 0x11D0,
                                             {0xA7, 0x90, 0x00, 0xC0, 0x4F, 0xD8, 0xD5, 0xA8}};

inline constexpr DWORD ADS_SECURE_AUTHENTICATION = 0x1;

inline constexpr HRESULT S_ADS_NOMORE_ROWS = 0x00005012;
inline constexpr HRESULT S_ADS_NOMORE_COLUMNS = 0x00005013;
inline constexpr HRESULT E_ADS_BAD_PATHNAME = static_cast<HRESULT>(0x80005000);
inline constexpr HRESULT E_ADS_INVALID_FILTER = static_cast<HRESULT>(0x8007203E);
inline constexpr HRESULT E_ADS_PROPERTY_NOT_FOUND = static_cast<HRESULT>(0x8000500D);
inline constexpr HRESULT E_ADS_COLUMN_NOT_SET = static_cast<HRESULT>(0x80005010);
// No such object on the server; the server is not operational.
inline constexpr HRESULT E_ADS_NO_SUCH_OBJECT = static_cast<HRESULT>(0x80072030);
inline constexpr HRESULT E_ADS_SERVER_DOWN = static_cast<HRESULT>(0x8007203A);

enum ADSTYPE {
  ADSTYPE_INVALID = 0,
  ADSTYPE_DN_STRING = 1,
  ADSTYPE_CASE_EXACT_STRING = 2,
  ADSTYPE_CASE_IGNORE_STRING = 3,
  ADSTYPE_BOOLEAN = 6,
  ADSTYPE_INTEGER = 7,
  ADSTYPE_OCTET_STRING = 8,
  ADSTYPE_LARGE_INTEGER = 10,
};

struct ADS_OCTET_STRING {
  DWORD dwLength;
  LPBYTE lpValue;
};

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  std::int64_t QuadPart;
};

struct ADSVALUE {
  ADSTYPE dwType;
  union {
    LPWSTR DNString;
    LPWSTR CaseIgnoreString;
    DWORD Integer;
    ADS_OCTET_STRING OctetString;
    LARGE_INTEGER LargeInteger;
  };
};
using PADSVALUE = ADSVALUE*;

enum ADS_SEARCHPREF_ENUM {
  ADS_SEARCHPREF_ASYNCHRONOUS = 0,
  ADS_SEARCHPREF_DEREF_ALIASES = 1,
  ADS_SEARCHPREF_SIZE_LIMIT = 2,
  ADS_SEARCHPREF_TIME_LIMIT = 3,
  ADS_SEARCHPREF_ATTRIBTYPES_ONLY = 4,
  ADS_SEARCHPREF_SEARCH_SCOPE = 5,
  ADS_SEARCHPREF_TIMEOUT = 6,
  ADS_SEARCHPREF_PAGESIZE = 7,
};

enum ADS_SCOPEENUM { ADS_SCOPE_BASE = 0, ADS_SCOPE_ONELEVEL = 1, ADS_SCOPE_SUBTREE = 2 };

enum ADS_STATUSENUM { ADS_STATUS_S_OK = 0, ADS_STATUS_INVALID_SEARCHPREF = 1, ADS_STATUS_INVALID_SEARCHPREFVALUE = 2 };

struct ADS_SEARCHPREF_INFO {
  ADS_SEARCHPREF_ENUM dwSearchPref;
  ADSVALUE vValue;
  ADS_STATUSENUM dwStatus;
};
using PADS_SEARCHPREF_INFO = ADS_SEARCHPREF_INFO*;

struct AdsSearch;
using ADS_SEARCH_HANDLE = AdsSearch*;
using PADS_SEARCH_HANDLE = ADS_SEARCH_HANDLE*;

struct ADS_SEARCH_COLUMN {
  LPWSTR pszAttrName;
  ADSTYPE dwADsType;
  PADSVALUE pADsValues;
  DWORD dwNumValues;
  HANDLE hReserved;
};
using PADS_SEARCH_COLUMN = ADS_SEARCH_COLUMN*;

// A directory object.
class IADs : public IUnknown {
 public:
  // The relative name ("CN=Alice Example"), freed with SysFreeString.
  virtual HRESULT get_Name(BSTR* retval) = 0;
  // An attribute's value from the object's cache: VT_BSTR, VT_I4, or an array for a value of
  // several parts; E_ADS_PROPERTY_NOT_FOUND when it has none (or it was not loaded).
  virtual HRESULT Get(BSTR bstrName, VARIANT* pvProp) = 0;
  // Loads the named attributes (a VT_ARRAY of VT_VARIANT holding VT_BSTR names) into the cache.
  virtual HRESULT GetInfoEx(VARIANT vProperties, LONG lnReserved) = 0;

 protected:
  ~IADs() = default;
};

class IADsUser : public IADs {
 protected:
  ~IADsUser() = default;
};

class IDirectorySearch : public IUnknown {
 public:
  virtual HRESULT SetSearchPreference(PADS_SEARCHPREF_INFO pSearchPrefs, DWORD dwNumPrefs) = 0;
  virtual HRESULT ExecuteSearch(LPWSTR pszSearchFilter, LPWSTR* pAttributeNames, DWORD dwNumberAttributes,
                                PADS_SEARCH_HANDLE phSearchResult) = 0;
  // S_OK with a row, S_ADS_NOMORE_ROWS after the last.
  virtual HRESULT GetFirstRow(ADS_SEARCH_HANDLE hSearchResult) = 0;
  virtual HRESULT GetNextRow(ADS_SEARCH_HANDLE hSearchResult) = 0;
  // The next attribute the row holds (freed with FreeADsMem); S_ADS_NOMORE_COLUMNS after the last.
  virtual HRESULT GetNextColumnName(ADS_SEARCH_HANDLE hSearchHandle, LPWSTR* ppszColumnName) = 0;
  // E_ADS_COLUMN_NOT_SET when the row has no such attribute; freed with FreeColumn.
  virtual HRESULT GetColumn(ADS_SEARCH_HANDLE hSearchResult, LPWSTR szColumnName, PADS_SEARCH_COLUMN pSearchColumn) = 0;
  virtual HRESULT FreeColumn(PADS_SEARCH_COLUMN pSearchColumn) = 0;
  virtual HRESULT CloseSearchHandle(ADS_SEARCH_HANDLE hSearchResult) = 0;

 protected:
  ~IDirectorySearch() = default;
};

// Opens "LDAP://rootDSE", "LDAP://<naming context>" or an object's address for the interface;
// the thread must have joined an apartment (CO_E_NOTINITIALIZED).
HRESULT ADsOpenObject(LPCWSTR lpszPathName, LPCWSTR lpszUserName, LPCWSTR lpszPassword, DWORD dwReserved,
                      REFIID riid, void** ppObject);
BOOL FreeADsMem(LPVOID pMem);
// A VT_ARRAY of VT_VARIANT holding the names as VT_BSTR.
HRESULT ADsBuildVarArrayStr(LPWSTR* lppPathNames, DWORD dwPathNames, VARIANT* pVar);

}  // namespace win
