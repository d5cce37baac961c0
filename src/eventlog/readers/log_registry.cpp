/*
 * Turns log names into a comparable or status-key form and reads or adjusts the registry behind
 * them. The functions share no state: registrySubkeys opens and closes its own key, while
 * clearRetention works on a key its caller has opened. Registry failures are logged rather than
 * thrown.
 */
#include "eventlog/readers/log_registry.h"

#include <algorithm>
#include <cctype>

#include "platform/common/system_error.h"
#include "base/logging.h"
#include "win/error.h"
#include "win/registry.h"

namespace Velun {

bool sameLogName(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal takes b's length on trust.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string logTypeNameFor(std::string_view name) {
  std::string typeName = "LOG_TYPE_";
  // "Directory Service" gives "LOG_TYPE_DIRECTORY_SERVICE".
  for (const char c : name) typeName += c == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return typeName;
}

std::optional<std::vector<std::string>> registrySubkeys(const char* path, const char* channel) {
  win::UniqueHkey key;
  const win::LSTATUS status = win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, path, 0, win::KEY_READ, key.put());
  if (status != win::ERROR_SUCCESS) {
    key.release();
    VELUN_LOG(channel, fatal) << "CRITICAL ERROR: Cannot open registry [" << path << "] - openkey failed : Error code : "
                             << status;
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (win::DWORD index = 0;; ++index) {
    char name[261] = {};
    // The call overwrites size with the name's length, so it is reset for each subkey.
    win::DWORD size = 260;
    // Any failure ends the list, keeping the names found so far; a key without subkeys gives an
    // empty vector, not nullopt.
    if (win::RegEnumKeyExA(key.get(), index, name, &size, nullptr, nullptr, nullptr, nullptr) != win::ERROR_SUCCESS) {
      break;
    }
    names.emplace_back(name, std::min<win::DWORD>(size, 260));
  }
  return names;
}

// The key needs both query and set-value access; KEY_READ alone would make the write fail.
void clearRetention(win::HKEY key, const std::string& logName, std::uint32_t leaveRetention) {
  win::DWORD retention = 0;
  win::DWORD size = sizeof retention;
  const win::LSTATUS read =
      win::RegQueryValueExA(key, "Retention", nullptr, nullptr, reinterpret_cast<win::LPBYTE>(&retention), &size);
  if (read != win::ERROR_SUCCESS) {
    // A missing value is not logged: it counts as 0, so nothing is written.
    if (read != win::ERROR_FILE_NOT_FOUND) {
      VELUN_LOG("Main", debug) << "Cannot check log retention settings - queryvalueex failed for log: " << logName << ":"
                               << formatSystemError(static_cast<std::uint32_t>(read));
    }
    retention = 0;
  }
  VELUN_LOG("Main", trace) << "Log retention settings are set to " << retention << "  for log " << logName;
  // A retention of 604800 is overwritten only when leaveRetention is 0.
  if (leaveRetention != 0 || retention == 0) return;
  const win::DWORD zero = 0;
  const win::LSTATUS written =
      win::RegSetValueExA(key, "Retention", 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&zero), sizeof zero);
  if (written != win::ERROR_SUCCESS) {
    VELUN_LOG("Main", error) << "Cannot set log retention settings - regsetvalueex failed for log " << logName << ":"
                             << formatSystemError(static_cast<std::uint32_t>(written));
  }
}

}  // namespace Velun
