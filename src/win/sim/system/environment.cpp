/*
 * Keeps one table of environment variables for the whole process and answers the get, set and
 * expand calls from it; the Linux environment of the process is neither read nor changed. Names
 * and values are stored as narrow strings, so the W calls convert on the way in and, for results,
 * on the way out. Each read or write of the table takes the lock on its own. Expanding a text with
 * several variables is therefore not one snapshot: another thread may change a variable between
 * two lookups.
 */
#include "win/environment.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "win/error.h"
#include "win/sim/host/text.h"

namespace win {

namespace {

// Makes "Path" and "PATH" the same key. The casts to unsigned char are needed because toupper is
// undefined for the negative values a plain char can hold.
struct IgnoreCaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::toupper(static_cast<unsigned char>(x)) < std::toupper(static_cast<unsigned char>(y));
    });
  }
};

// Takes the host name up to its first dot, at most 15 characters, in upper case: "web01.lan"
// becomes "WEB01".
std::string computerName() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is held back, so the name is terminated even if it was cut.
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "VELUNHOST";
  std::string name(buf);
  name = name.substr(0, name.find('.'));
  name = name.substr(0, 15);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// The environment a service process of a Windows Server host starts with.
class Environment {
 public:
  Environment() {
    const std::string profile = "C:\\Windows\\system32\\config\\systemprofile";
    // sysconf returns -1 on failure, so the processor count is raised to at least 1.
    vars_ = {{"ALLUSERSPROFILE", "C:\\ProgramData"},
             {"APPDATA", profile + "\\AppData\\Roaming"},
             {"COMPUTERNAME", computerName()},
             {"LOCALAPPDATA", profile + "\\AppData\\Local"},
             {"NUMBER_OF_PROCESSORS", std::to_string(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)))},
             {"OS", "Windows_NT"},
             {"PROCESSOR_ARCHITECTURE", "AMD64"},
             {"ProgramData", "C:\\ProgramData"},
             {"ProgramFiles", "C:\\Program Files"},
             {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
             {"SystemDrive", "C:"},
             {"SystemRoot", "C:\\Windows"},
             {"TEMP", "C:\\Windows\\TEMP"},
             {"TMP", "C:\\Windows\\TEMP"},
             {"USERPROFILE", profile},
             {"windir", "C:\\Windows"}};
  }

  // Returns a copy, so the caller holds nothing inside the map once the lock is released. An empty
  // result means the variable is missing, which differs from one set to an empty string.
  std::optional<std::string> get(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }

  void set(const std::string& name, const std::optional<std::string>& value) {
    std::lock_guard lock(mutex_);
    if (value) {
      // Overwriting keeps the spelling under which the name was first stored.
      vars_[name] = *value;
    } else {
      vars_.erase(name);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, IgnoreCaseLess> vars_;
};

Environment& environment() {
  static Environment env;
  return env;
}

// Works in one pass from left to right, and inserted values are not scanned again. "%OS%-%x" gives
// "Windows_NT-%x" with the initial table: the last "%" has no partner, so the rest is copied as it
// stands.
std::string expand(const std::string& source) {
  std::string out;
  std::size_t i = 0;
  while (i < source.size()) {
    const std::size_t open = source.find('%', i);
    if (open == std::string::npos) {
      out.append(source, i, std::string::npos);
      break;
    }
    out.append(source, i, open - i);
    const std::size_t close = source.find('%', open + 1);
    if (close == std::string::npos) {
      out.append(source, open, std::string::npos);
      break;
    }
    const std::string name = source.substr(open + 1, close - open - 1);
    // The empty name in "%%" is not looked up and takes the same path as an unknown one.
    if (auto value = name.empty() ? std::nullopt : environment().get(name)) {
      out += *value;
      i = close + 1;
    } else {
      // Not a variable: the first "%" stays and the second may open the next name.
      out += '%';
      out += name;
      // With "no" unset, "%no%OS%" writes "%no" and goes on at the second "%", which then opens
      // OS. The loop still advances, as close lies beyond i.
      i = close;
    }
  }
  return out;
}

// Returns the length including the terminator, whether or not anything was written. A text that
// does not fit leaves the buffer untouched.
template <typename Char>
DWORD copyWithTerminator(const std::basic_string<Char>& text, Char* buffer, DWORD size) {
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (buffer != nullptr && size >= needed) {
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
  }
  return needed;
}

}  // namespace

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR buffer, DWORD size) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string wide = sim::utf8To16(expand(sim::utf16To8({source, sim::wideLength(source)})));
  return copyWithTerminator(wide, buffer, size);
}

DWORD ExpandEnvironmentStringsA(LPCSTR source, LPSTR buffer, DWORD size) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return copyWithTerminator(expand(source), buffer, size);
}

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  const auto value = name == nullptr ? std::nullopt : environment().get(name);
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const DWORD needed = copyWithTerminator(*value, buffer, size);
  // Success returns the length without the terminator, failure the size to allocate with it: "C:"
  // gives 2 for a buffer of 3 characters and 3 for a buffer of 2.
  return (buffer != nullptr && size >= needed) ? needed - 1 : needed;
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  const auto value = name == nullptr ? std::nullopt : environment().get(sim::utf16To8({name, sim::wideLength(name)}));
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const DWORD needed = copyWithTerminator(sim::utf8To16(*value), buffer, size);
  return (buffer != nullptr && size >= needed) ? needed - 1 : needed;
}

BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
  if (name == nullptr || *name == '\0' || std::string_view(name).find('=') != std::string_view::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A null value removes the variable, while an empty string keeps it with an empty value.
  environment().set(name, value == nullptr ? std::nullopt : std::optional<std::string>(value));
  return TRUE;
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string narrowName = sim::utf16To8({name, sim::wideLength(name)});
  // Null has to be passed on as null; converted to an empty string, it would set the variable
  // instead of removing it.
  if (value == nullptr) return SetEnvironmentVariableA(narrowName.c_str(), nullptr);
  const std::string narrowValue = sim::utf16To8({value, sim::wideLength(value)});
  return SetEnvironmentVariableA(narrowName.c_str(), narrowValue.c_str());
}

}  // namespace win
