// The directory side of the domain reports: the thread's apartment, the root and naming context
// of the domain's directory, the last logon the directory keeps for an account, and the group
// listing of the directory method. Used by the users pages only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "win/adsi.h"
#include "win/com.h"

namespace Velun {

// Text cut so that it fits a buffer of that many bytes with its terminator, never inside a
// character.
std::string usersCut(std::string text, std::size_t bufferBytes);
// UTF-16 text of the system in the ANSI code page, cut to that buffer (0 bytes: no limit).
std::string usersAnsiText(const char16_t* text, std::size_t bufferBytes = 0);

// Joins the thread to the multithreaded apartment for a report; leaves it again only when the
// join counted (S_OK or S_FALSE), as a thread of another model must not be left.
class UsersComApartment {
 public:
  UsersComApartment();
  UsersComApartment(const UsersComApartment&) = delete;
  UsersComApartment& operator=(const UsersComApartment&) = delete;
  ~UsersComApartment();

 private:
  win::HRESULT joined_;
};

// "LDAP://rootDSE", opened for IADs with secure authentication.
win::HRESULT usersOpenDirectory(const std::u16string& address, const win::IID& iid, void** object);

// The root's naming context as an address ("LDAP://DC=corp,..."), with what reading it gave.
struct UsersNamingContext {
  win::HRESULT read = win::E_FAIL;
  bool fits = false;  // "LDAP://" and the context fit in 259 characters
  std::u16string address;
};
UsersNamingContext usersNamingContext(win::IADs& root);

// Subtree, pages of 1000.
win::HRESULT usersSearchPreferences(win::IDirectorySearch& search);

// The account's lastLogonTimestamp in seconds since 1970 when the directory has one above
// `current`, else `current`.
std::uint32_t usersDirectoryLastLogon(win::IDirectorySearch& search, const std::u16string& account,
                                      std::uint32_t current);

// The directory method of the domain group report: the groups with their descriptions, the
// separator, and every user's token groups.
void usersDirectoryGroups(std::string& report);

// Logs why a directory search ended on a failure code.
void usersLogSearchFailure(win::HRESULT result);

}  // namespace Velun
