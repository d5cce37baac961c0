/*
 * Finds the program's own folder, reads the install folder from the uninstall record in the
 * registry, and numbers the settings sections. The folder lookup and the map builder also serve as
 * factories of lazy constants, which call them on first use rather than at start-up. Section
 * lookup goes through that lazy map, while each call that reads the install folder queries the
 * registry again.
 */
#include "constants/defaults.h"

#include <boost/locale/encoding_utf.hpp>
#include <algorithm>
#include <initializer_list>
#include <utility>

#include "win/module.h"
#include "win/error.h"
#include "win/registry.h"

namespace Velun {

namespace {

// Long paths are read in full rather than cut at MAX_PATH, which would name the wrong folder.
constexpr win::DWORD kLongestModulePath = 32768;

std::u16string moduleFileName() {
  std::u16string buffer(win::MAX_PATH, u'\0');
  for (;;) {
    const win::DWORD size = static_cast<win::DWORD>(buffer.size());
    const win::DWORD written = win::GetModuleFileNameW(nullptr, buffer.data(), size);
    if (written == 0) return {};
    // A result that fills the buffer means the name was cut, so the size doubles from 260 to 520
    // and onward; 33280 is the last size tried.
    if (written < size) {
      buffer.resize(written);
      return buffer;
    }
    if (size >= kLongestModulePath) return {};
    buffer.resize(static_cast<std::size_t>(size) * 2);
  }
}

}  // namespace

std::string directoryOfModulePath(std::u16string_view modulePath) {
  const auto slash = modulePath.find_last_of(u'\\');
  if (slash == std::u16string_view::npos) return {};
  return boost::locale::conv::utf_to_utf<char>(modulePath.data(), modulePath.data() + slash + 1);
}

std::string executableDirectory() { return directoryOfModulePath(moduleFileName()); }

InstallLocation readInstallLocation() {
  InstallLocation location;
  const std::string path = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velun_is1";
  win::UniqueHkey key;
  location.status = win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, win::KEY_READ, key.put());
  if (location.status != win::ERROR_SUCCESS) return location;
  // Tells a record that would not open from one whose value could not be read, since status
  // carries either error.
  location.recordOpened = true;
  char folder[1024] = {};
  // Holding one byte back keeps the array terminated; a value over 1023 bytes fails with
  // ERROR_MORE_DATA and leaves text empty.
  win::DWORD size = sizeof(folder) - 1;
  location.status = win::RegQueryValueExA(key.get(), "InstallLocation", nullptr, &location.type,
                                          reinterpret_cast<win::LPBYTE>(folder), &size);
  if (location.status != win::ERROR_SUCCESS) return location;
  // The value need not end with a NUL.
  const std::size_t length = std::min<std::size_t>(size, sizeof(folder) - 1);
  location.text.assign(folder, std::find(folder, folder + length, '\0'));
  return location;
}

SectionMap makeSectionMap() {
  const std::initializer_list<std::pair<const std::string&, std::uint8_t>> pairs = {
      {SECTION_CONFIG, 1},         {SECTION_NETWORK, 2},       {SECTION_OBJECTIVE, 3},
      {SECTION_ADV_OBJECTIVE, 4},  {SECTION_FAM, 5},           {SECTION_RAM, 6},
      {SECTION_LOG, 7},            {SECTION_FILTER, 8},        {SECTION_REMOTE, 9},
      {SECTION_VDQ, 10},           {SECTION_CERTIFICATE, 11},  {SECTION_STATE, 12},
      {REGPATH_REMOTE_SUFFIX, 13}, {SECTION_SETUP, 14},        {SECTION_SERVICE, 15}};
  SectionMap map;
  // emplace keeps the first number of a name given twice.
  for (const auto& [name, number] : pairs) map.emplace(name, number);
  return map;
}

std::uint8_t sectionNumber(std::string_view section) {
  // The map's transparent comparison takes the string_view as it is, without building a
  // std::string.
  const auto found = MAP_SECTIONS->find(section);
  return found == MAP_SECTIONS->end() ? SECTION_NUMBER_UNKNOWN : found->second;
}

}  // namespace Velun
