/*
 * Looks up logs, channels and event sources in the registry store and creates the log files their
 * settings name. The public lookups lock and refresh the store, walk down from HKEY_LOCAL_MACHINE
 * and hand back copied strings and numbers, so no key pointer outlives the lock. File work is kept
 * outside the lock: ensureLogFile picks the path under it and calls touchLogFile after releasing
 * it. logFileWritten instead relies on the lock its caller holds and only returns a path.
 */
#include "win/sim/eventlog/event_channels.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "win/environment.h"
#include "win/error.h"
#include "win/file_system.h"
#include "win/registry.h"
#include "win/sim/host/case_fold.h"
#include "win/sim/host/host_root.h"
#include "win/sim/registry/registry_calls.h"
#include "win/sim/registry/registry_store.h"
#include "win/sim/host/text.h"

namespace win::sim {

namespace {

using registry::Key;
using registry::KeyId;
using registry::Store;

// Under the store's lock: the key at a path below HKEY_LOCAL_MACHINE, or null.
Key* channelKeyAt(Store& store, std::string_view path) {
  std::vector<std::u16string> names;
  if (registry::splitPath(utf8To16(path), names) != ERROR_SUCCESS) return nullptr;
  const KeyId id = store.find(store.top(u"HKEY_LOCAL_MACHINE"), names);
  return id == 0 ? nullptr : store.key(id);
}

// Takes a REG_DWORD, widened, or a REG_QWORD. A missing value, another type or too few bytes gives
// nothing, so the caller's default stands.
std::optional<std::uint64_t> channelNumber(Store& store, Key& key, std::u16string_view name) {
  const registry::Value* v = store.findValue(key, name);
  if (v == nullptr) return std::nullopt;
  if (v->type == REG_DWORD && v->data.size() >= 4) {
    DWORD d = 0;
    std::memcpy(&d, v->data.data(), 4);
    return d;
  }
  if (v->type == REG_QWORD && v->data.size() >= 8) {
    std::uint64_t q = 0;
    std::memcpy(&q, v->data.data(), 8);
    return q;
  }
  return std::nullopt;
}

std::string channelText(Store& store, Key& key, std::u16string_view name) {
  const registry::Value* v = store.findValue(key, name);
  if (v == nullptr || !registry::isTextType(v->type)) return {};
  // Dividing by two drops an odd last byte: 5 bytes give 2 characters. Only terminators at the end
  // are stripped below; one in the middle stays in the text.
  std::u16string wide(reinterpret_cast<const char16_t*>(v->data.data()), v->data.size() / 2);
  while (!wide.empty() && wide.back() == u'\0') wide.pop_back();
  return utf16To8(wide);
}

std::string expandChannelPath(const std::string& path) {
  char buffer[1024];
  const DWORD n = ExpandEnvironmentStringsA(path.c_str(), buffer, sizeof(buffer));
  // The count includes the terminator and exceeds the buffer when the result did not fit. A result
  // of 1023 characters returns 1024 and is used; a longer one leaves the path unexpanded.
  return n > 0 && n <= sizeof(buffer) ? std::string(buffer) : path;
}

}  // namespace

std::optional<ChannelConfig> findChannel(std::string_view name) {
  // The name becomes part of a key path, so a backslash would reach a deeper key. A slash is
  // allowed, as channel names contain it.
  if (name.empty() || name.find('\\') != std::string_view::npos) return std::nullopt;
  Store& store = Store::instance();
  auto lock = store.lock();
  store.refresh();
  ChannelConfig config;
  Key* log = channelKeyAt(store, std::string(kEventLogKey) + "\\" + std::string(name));
  Key* channel = channelKeyAt(store, std::string(kChannelsKey) + "\\" + std::string(name));
  if (log == nullptr && channel == nullptr) return std::nullopt;
  Key* primary = log != nullptr ? log : channel;
  config.name = utf16To8(primary->name);
  config.classicLog = log != nullptr;
  if (channel != nullptr) {
    // A channel key without a usable Type counts as an admin channel.
    config.type = static_cast<std::uint32_t>(channelNumber(store, *channel, u"Type").value_or(kChannelAdmin));
    if (const auto size = channelNumber(store, *channel, u"MaxSize")) config.maxSize = *size;
    // A channel's Retention is a flag: 1 keeps every record.
    if (channelNumber(store, *channel, u"Retention").value_or(0) != 0) config.retention = ChannelConfig::kKeepAll;
  }
  // Read after the channel's key so that the log's values win. A missing MaxSize keeps the
  // channel's or the default size, while a missing Retention sets 0 even if the channel's flag
  // asked to keep everything.
  if (log != nullptr) {
    if (const auto size = channelNumber(store, *log, u"MaxSize")) config.maxSize = *size;
    config.retention = static_cast<std::uint32_t>(channelNumber(store, *log, u"Retention").value_or(0));
  }
  return config;
}

std::string logOfSource(std::string_view source) {
  const auto files = sourceFiles(source);
  return files ? files->log : std::string("Application");
}

std::optional<SourceFiles> sourceFiles(std::string_view source) {
  if (source.empty() || source.find('\\') != std::string_view::npos) return std::nullopt;
  Store& store = Store::instance();
  auto lock = store.lock();
  store.refresh();
  Key* logs = channelKeyAt(store, kEventLogKey);
  if (logs == nullptr) return std::nullopt;
  // Copied: looking into a log's key may load more keys into the store's cache.
  const std::vector<std::u16string> names = store.subkeys(*logs);
  const std::u16string wanted = utf8To16(source);
  // The first log with a subkey of this name ends the search, even when its message-file values
  // are missing; those come back as empty strings.
  for (const std::u16string& logName : names) {
    Key* key = channelKeyAt(store, std::string(kEventLogKey) + "\\" + utf16To8(logName) + "\\" + utf16To8(wanted));
    if (key == nullptr) continue;
    SourceFiles files;
    files.log = utf16To8(logName);
    files.eventMessageFile = channelText(store, *key, u"EventMessageFile");
    files.categoryMessageFile = channelText(store, *key, u"CategoryMessageFile");
    files.parameterMessageFile = channelText(store, *key, u"ParameterMessageFile");
    return files;
  }
  return std::nullopt;
}

void ensureLogFile(const ChannelConfig& channel) {
  std::string file;
  {
    Store& store = Store::instance();
    auto lock = store.lock();
    store.refresh();
    if (Key* log = channelKeyAt(store, std::string(kEventLogKey) + "\\" + channel.name)) file = channelText(store, *log, u"File");
  }
  if (file.empty()) {
    // Windows names a channel's file after the channel, "/" written as "%4".
    std::string base;
    // A channel named Sample/Operational gets the file Sample%4Operational.evtx.
    for (const char c : channel.name) base += c == '/' ? std::string("%4") : std::string(1, c);
    file = "%SystemRoot%\\System32\\Winevt\\Logs\\" + base + ".evtx";
  }
  touchLogFile(file);
}

void touchLogFile(const std::string& windowsPath) {
  const std::filesystem::path native = toNativePath(expandChannelPath(windowsPath)).lexically_normal();
  // Both paths are normalised first, so ".." parts are resolved before the comparison. With the
  // root /srv/host, /srv/other/a.evtx becomes ../other/a.evtx and is refused; an empty result
  // means no relative path exists.
  const std::filesystem::path inRoot = native.lexically_relative(hostRoot().lexically_normal());
  if (!native.is_absolute() || inRoot.empty() || *inRoot.begin() == "..") return;
  std::error_code ec;
  if (std::filesystem::exists(native, ec)) return;
  std::filesystem::create_directories(native.parent_path(), ec);
  // Append mode leaves the content alone if the file has appeared since the check. Failures here
  // and in making the directories are not reported.
  std::ofstream(native, std::ios::app).close();
}

std::string logFileWritten(Store& store, Key& key, std::u16string_view valueName) {
  if (!equalsIgnoreCase(valueName, u"File")) return {};
  Key* logs = channelKeyAt(store, kEventLogKey);
  // Only a direct child of the EventLog key is a log. A source's key lies one level deeper, so a
  // File value there gives an empty result.
  if (logs == nullptr || key.parent != logs->id) return {};
  std::string file = channelText(store, key, u"File");
  // A reader stops at the first terminator; so does the file the service makes.
  file.resize(std::min(file.size(), file.find('\0')));
  return file;
}

}  // namespace win::sim
