// Message modules are loaded as data and stay loaded (a later load only counts up), except
// those of this program itself, which are released after each use.
#include "eventlog/readers/classic_messages.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <vector>

#include "base/logging.h"
#include "win/environment.h"
#include "win/error.h"
#include "win/memory.h"
#include "win/message.h"
#include "win/module.h"
#include "win/registry.h"

namespace Velun {
namespace {

constexpr std::size_t kClassicModuleListLimit = 260;
// FormatMessage numbers inserts up to %99: a text may name any of them.
constexpr std::size_t kClassicInsertSlots = 99;
constexpr const char* kClassicChannel = "Main";

std::string classicLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The program's own file name, lower case, once.
const std::string& classicOwnFileName() {
  static const std::string name = [] {
    char path[win::MAX_PATH + 1] = {};
    const win::DWORD length = win::GetModuleFileNameA(nullptr, path, win::MAX_PATH);
    std::string_view text(path, std::min<win::DWORD>(length, win::MAX_PATH));
    const auto slash = text.find_last_of("\\/");
    if (slash != std::string_view::npos) text.remove_prefix(slash + 1);
    return classicLower(text);
  }();
  return name;
}

void classicRelease(win::HMODULE module, const std::string& path) {
  const std::string& own = classicOwnFileName();
  if (!own.empty() && classicLower(path).find(own) != std::string::npos) win::FreeLibrary(module);
}

win::UniqueHkey classicOpenKey(const std::string& path) {
  win::UniqueHkey key;
  if (win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, win::KEY_QUERY_VALUE, key.put()) !=
      win::ERROR_SUCCESS) {
    key.release();
  }
  return key;
}

// A text value of at most `limit` characters; nothing when it is missing, longer or not text.
std::optional<std::string> classicReadText(win::HKEY key, const char* name, std::size_t limit) {
  std::vector<char> buffer(limit + 1, '\0');
  win::DWORD type = 0;
  win::DWORD size = static_cast<win::DWORD>(limit);
  if (win::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<win::LPBYTE>(buffer.data()), &size) !=
      win::ERROR_SUCCESS) {
    return std::nullopt;
  }
  if (type != win::REG_SZ && type != win::REG_EXPAND_SZ) return std::nullopt;
  const std::string_view text(buffer.data(), std::min<std::size_t>(size, limit));
  return std::string(text.substr(0, text.find('\0')));
}

// Environment variables expanded, at most `limit` characters; the text itself when that fails.
std::string classicExpand(const std::string& text, std::size_t limit) {
  std::vector<char> buffer(limit + 1, '\0');
  const win::DWORD length = win::ExpandEnvironmentStringsA(text.c_str(), buffer.data(), static_cast<win::DWORD>(limit + 1));
  if (length == 0 || length > limit + 1) return text;
  return std::string(buffer.data());
}

std::vector<std::string> classicModulePaths(const std::string& list) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(';', start), list.size());
    if (end > start) paths.push_back(list.substr(start, std::min(end - start, kClassicModuleListLimit)));
    start = end + 1;
  }
  return paths;
}

// The details of a message are read by its lines (a value runs to the end of its line), and a
// line break inside a record's string (a user name holding CR LF and the next label) would start
// a line of the message: within a string it is a blank. The message shown is the same, its line
// breaks being blanks there too.
void classicBlankLineBreaks(std::string& text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
}

void classicAssign(std::string& out, std::string_view text, std::size_t limit) {
  out.assign(text.substr(0, std::min(text.size(), limit)));
}

// One formatting of the message from a module; empty when the module has none.
std::string classicFormat(win::HMODULE module, win::DWORD eventId, const win::DWORD_PTR* arguments) {
  // Not FROM_SYSTEM: a module without the id would yield the system's error text of that number
  // and end the search before the module that has it.
  win::DWORD flags = win::FORMAT_MESSAGE_ALLOCATE_BUFFER | win::FORMAT_MESSAGE_FROM_HMODULE;
  flags |= arguments != nullptr ? win::FORMAT_MESSAGE_ARGUMENT_ARRAY : win::FORMAT_MESSAGE_IGNORE_INSERTS;
  char* text = nullptr;
  const win::DWORD length = win::FormatMessageA(flags, module, eventId, 0x400, reinterpret_cast<win::LPSTR>(&text), 0,
                                                const_cast<win::DWORD_PTR*>(arguments));
  std::string result;
  if (length > 0 && text != nullptr) result.assign(text, length);
  if (text != nullptr) win::LocalFree(text);
  return result;
}

}  // namespace

std::string classicSourceKeyPath(std::string_view logName, std::string_view sourceName) {
  std::string path = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
  path += logName;
  path += '\\';
  path += sourceName;
  if (path.size() > 1023) path.resize(1023);
  return path;
}

bool ExpandStrings(const ClassicRecord& record, std::string_view logName, std::string& message) {
  VELUN_LOG(kClassicChannel, trace) << "Inside ExpandStrings";
  message.clear();
  const auto& header = record.header();
  if (header.DataOffset == 0 || header.StringOffset == 0) {
    VELUN_LOG(kClassicChannel, trace) << "ExpandStrings: Event looks to have been corrupted.";
    return false;
  }
  const auto& strings = record.strings();
  const std::string_view fallback = strings.empty() ? std::string_view("N/A") : strings.front();
  const std::string keyPath = classicSourceKeyPath(logName, record.sourceName());
  const win::UniqueHkey key = classicOpenKey(keyPath);
  if (!key) {
    classicAssign(message, fallback, kClassicMessageLimit);
    classicBlankLineBreaks(message);
    VELUN_LOG(kClassicChannel, error) << "Could not open registry data in expandstrings";
    return false;
  }
  const auto moduleList = classicReadText(key.get(), "EventMessageFile", kClassicModuleListLimit);
  if (!moduleList) {
    classicAssign(message, fallback, kClassicMessageLimit);
    classicBlankLineBreaks(message);
    VELUN_LOG(kClassicChannel, error) << "Could not queryvalue in expandstrings";
    return false;
  }

  // The argument table: one text per insertion string (its parameter message where it names
  // one), and empty texts for every further insert a message text may name, so that a text
  // asking for more inserts than the record has never reads past the record's strings.
  std::vector<std::string> texts;
  texts.reserve(strings.size());
  std::string blanked;
  for (const std::string_view insertion : strings) {
    // The record's own text, not the parameter messages of the source's module.
    std::string_view own = insertion;
    if (insertion.find_first_of("\r\n") != std::string_view::npos) {
      blanked.assign(insertion);
      classicBlankLineBreaks(blanked);
      own = blanked;
    }
    auto parameter = GetParameterMsg(own, keyPath);
    texts.push_back(parameter ? std::move(*parameter) : std::string(own));
  }
  std::array<win::DWORD_PTR, kClassicInsertSlots> arguments{};
  static const char kEmpty[] = "";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    arguments[i] = reinterpret_cast<win::DWORD_PTR>(i < texts.size() ? texts[i].c_str() : kEmpty);
  }
  const win::DWORD_PTR* argumentTable = strings.empty() ? nullptr : arguments.data();

  bool formatted = false;
  const std::vector<std::string> paths = classicModulePaths(*moduleList);
  // The full id first, then its low 12 bits: a modern security event id is its older one plus
  // 4096 (4624 and 528), so a module that knows only the older ids still formats the record.
  for (const win::DWORD eventId : {header.EventID, header.EventID & 0xFFFu}) {
    const bool secondTry = eventId != header.EventID;
    for (const std::string& piece : paths) {
      const std::string path = classicExpand(piece, kClassicModuleListLimit);
      const win::HMODULE module = win::LoadLibraryExA(path.c_str(), nullptr, win::DONT_RESOLVE_DLL_REFERENCES);
      if (module == nullptr) {
        VELUN_LOG(kClassicChannel, error) << "LoadLibraryEx failed in expandstrings";
        continue;
      }
      std::string text;
      try {
        text = classicFormat(module, eventId, argumentTable);
      } catch (const std::exception& error) {
        VELUN_LOG(kClassicChannel, error) << "FormatMessage Died - handling catch. Error code : " << error.what();
      }
      classicRelease(module, path);
      if (text.empty()) {
        const win::DWORD error = win::GetLastError();
        if (argumentTable != nullptr) {
          VELUN_LOG(kClassicChannel, debug) << (secondTry ? "FormatMessage failed (with strings) on second try - Event ID was "
                                                          : "FormatMessage failed (with strings) - Event ID was ")
                                            << eventId << ". Error code : " << error;
        } else if (secondTry) {
          VELUN_LOG(kClassicChannel, debug) << "FormatMessage failed (with no strings) on second try - Event ID was "
                                            << eventId;
        } else {
          VELUN_LOG(kClassicChannel, debug) << "FormatMessage failed (with no strings) - Event ID was " << eventId
                                            << "- trying shorter ID";
        }
        VELUN_LOG(kClassicChannel, trace) << "No lpszBuffer";
        continue;
      }
      classicAssign(message, text, kClassicMessageLimit);
      formatted = true;
      break;
    }
    if (formatted || header.EventID == (header.EventID & 0xFFFu)) break;
  }

  if (!message.empty()) return formatted;
  if (!strings.empty()) {
    VELUN_LOG(kClassicChannel, trace) << "ExpandStrings: Nothing in StringBuffer";
    classicAssign(message, strings.front(), kClassicMessageLimit);
    classicBlankLineBreaks(message);
  } else {
    VELUN_LOG(kClassicChannel, trace) << "ExpandStrings: Setting StringBuffer to unknown";
    message = "Unknown";
  }
  return false;
}

std::optional<std::string> GetParameterMsg(std::string_view insertion, const std::string& keyPath) {
  if (insertion.find("%%") == std::string_view::npos) return std::string(insertion);
  if (insertion.size() < 3 || keyPath.empty()) return std::nullopt;
  const win::UniqueHkey key = classicOpenKey(keyPath);
  if (!key) {
    VELUN_LOG(kClassicChannel, error) << "Could not open key in getparametermsg";
    return std::nullopt;
  }
  const auto file = classicReadText(key.get(), "ParameterMessageFile", 1023);
  if (!file) {
    VELUN_LOG(kClassicChannel, error) << "Could not regqueryvalueex in getparametermsg";
    return std::nullopt;
  }
  const std::string path = classicExpand(*file, 1023);
  const win::HMODULE module = win::LoadLibraryExA(path.c_str(), nullptr, win::DONT_RESOLVE_DLL_REFERENCES);
  if (module == nullptr) return std::nullopt;

  constexpr std::size_t resultLimit = 1025;
  std::string result;
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t at = 0;
  while (at < insertion.size() && result.size() < resultLimit) {
    // Only "%%" directly followed by digits names a parameter message.
    if (insertion.compare(at, 2, "%%") == 0 && at + 2 < insertion.size() && isDigit(insertion[at + 2])) {
      std::size_t end = at + 2;
      unsigned long long number = 0;
      while (end < insertion.size() && isDigit(insertion[end]) && number <= 0xFFFFFFFFull) {
        number = number * 10 + static_cast<unsigned>(insertion[end] - '0');
        ++end;
      }
      if (number != 0 && number <= 0xFFFFFFFFull) {
        char text[1024];
        const win::DWORD length =
            win::FormatMessageA(win::FORMAT_MESSAGE_FROM_HMODULE | win::FORMAT_MESSAGE_IGNORE_INSERTS, module,
                                static_cast<win::DWORD>(number), 0, text, sizeof text, nullptr);
        if (length == 0) {
          classicRelease(module, path);
          return std::nullopt;
        }
        result.append(text, std::min<std::size_t>(length, resultLimit - result.size()));
        at = end;
        continue;
      }
    }
    result += insertion[at++];
  }
  classicRelease(module, path);
  return result;
}

bool GetCategoryString(const ClassicRecord& record, std::string_view logName, std::string_view sourceName,
                       std::string& category) {
  category = "None";
  const win::WORD number = record.header().EventCategory;
  if (number == 0) {
    VELUN_LOG(kClassicChannel, trace) << "The current event has no category string.";
    return false;
  }
  std::optional<std::string> moduleList;
  if (const win::UniqueHkey key = classicOpenKey(classicSourceKeyPath(logName, sourceName))) {
    moduleList = classicReadText(key.get(), "CategoryMessageFile", kClassicModuleListLimit);
    if (!moduleList) {
      VELUN_LOG(kClassicChannel, trace) << "Could not query Source categorymessagefile, returning just the ID";
      category = std::to_string(number);
      return true;
    }
  } else {
    VELUN_LOG(kClassicChannel, debug)
        << "Could not open specific Event Source Registry Key, attempting to open generic categorymessagefile";
    const win::UniqueHkey generic = classicOpenKey(classicSourceKeyPath(logName, logName));
    if (!generic) {
      VELUN_LOG(kClassicChannel, error) << "Could not open eventlog category string registry information";
      return false;
    }
    moduleList = classicReadText(generic.get(), "CategoryMessageFile", kClassicModuleListLimit);
    if (!moduleList) {
      VELUN_LOG(kClassicChannel, error) << "Could not query categorymessagefile.";
      return false;
    }
  }
  // Every module is asked; a later one that knows the category has the last word.
  for (const std::string& path : classicModulePaths(classicExpand(*moduleList, kClassicModuleListLimit))) {
    const win::HMODULE module = win::LoadLibraryExA(path.c_str(), nullptr, win::DONT_RESOLVE_DLL_REFERENCES);
    if (module == nullptr) {
      VELUN_LOG(kClassicChannel, error) << "LoadLibraryEx failed for " << path;
      continue;
    }
    // Only the module's own texts: a category number is no system error code.
    char text[261];
    const win::DWORD length = win::FormatMessageA(win::FORMAT_MESSAGE_FROM_HMODULE | win::FORMAT_MESSAGE_IGNORE_INSERTS,
                                                  module, number, 0x400, text, sizeof text, nullptr);
    if (length > 0) {
      classicAssign(category, std::string_view(text, length), kClassicCategoryLimit);
    } else {
      VELUN_LOG(kClassicChannel, error) << "Could not format message";
    }
    classicRelease(module, path);
  }
  category.resize(std::min(category.size(), category.find_first_of("\r\n")));
  return true;
}

}  // namespace Velun
