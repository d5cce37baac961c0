#include "fim/registry_observer.h"

#include <algorithm>

#include <boost/regex.hpp>

#include "fim/error_text.h"
#include "platform/common/text_conversion.h"
#include "win/error.h"

namespace Velun {

namespace {

// How often one value or subkey is read again because it grew while it was read.
constexpr int kRegistryReadAttempts = 16;

std::unique_ptr<boost::regex> registryPattern(const std::string& text) {
  return std::make_unique<boost::regex>(text, boost::regex_constants::perl);
}

bool registryMatches(const std::string& text, const boost::regex& pattern) {
  try {
    return boost::regex_match(text, pattern);
  } catch (const std::exception&) {
    return false;
  }
}

// Whether the value's text is a reading of its data (a string, or a number of its exact size)
// rather than its bytes taken two at a time.
bool hasTextForm(win::DWORD type, win::DWORD length) {
  switch (type) {
    case win::REG_SZ:
    case win::REG_EXPAND_SZ:
    case win::REG_MULTI_SZ: return true;
    case win::REG_DWORD: return length == 4;
    case win::REG_QWORD: return length == 8;
    default: return false;
  }
}

std::string registryFailure(const std::string& what, const std::string& key, win::LSTATUS code) {
  return what + " " + (key.empty() ? std::string("(starting key)") : key) + ": " + FIM::errorText(
                                                                                      static_cast<std::uint32_t>(code));
}

}  // namespace

std::uint32_t registryTypeCode(win::DWORD registryType) {
  switch (registryType) {
    case win::REG_DWORD: return 1;
    case win::REG_SZ: return 2;
    case win::REG_QWORD: return 3;
    case win::REG_BINARY: return 4;
    case win::REG_MULTI_SZ: return 5;
    case win::REG_EXPAND_SZ: return 6;
    default: return 0;
  }
}

RegistryPathRecorder::~RegistryPathRecorder() = default;

RegistryFilter::RegistryFilter(const std::string& keyPattern, const std::string& inclusions,
                               const std::string& exclusions)
    : key_(registryPattern(keyPattern)), inclusions_(registryPattern(inclusions)) {
  if (!exclusions.empty()) exclusions_ = registryPattern(exclusions);
}

RegistryFilter::~RegistryFilter() = default;

bool RegistryFilter::acceptKey(const std::string& relativePath) const {
  return registryMatches(relativePath, *key_) && !(exclusions_ && registryMatches(relativePath, *exclusions_));
}

bool RegistryFilter::acceptValue(const std::string& name) const {
  return registryMatches(name, *inclusions_) && !(exclusions_ && registryMatches(name, *exclusions_));
}

WinRegistryObserver::WinRegistryObserver(win::HKEY rootKey, std::string keyPath, std::shared_ptr<RegistryFilter> filter,
                                         bool recursive)
    : WinRegistry(rootKey, std::string()), recursive_(recursive), keyPath_(std::move(keyPath)), filter_(std::move(filter)) {}

WinRegistryObserver::~WinRegistryObserver() = default;

WinRegistryObserver::Result WinRegistryObserver::scan(RegistryPathRecorder& recorder, std::string& error) {
  const std::u16string path = toWide(keyPath_);
  win::UniqueHkey key;
  const win::LSTATUS opened =
      win::RegOpenKeyExW(getRoot(), path.empty() ? nullptr : path.c_str(), 0, win::KEY_READ, key.put());
  if (opened != win::ERROR_SUCCESS) {
    error = registryFailure("Cannot open", keyPath_, opened);
    return Result::START_KEY_UNAVAILABLE;
  }
  std::u16string base = toWide(rootKeyName(getRoot())) + u"\\";
  if (!path.empty()) base += path + u"\\";
  return walk(key.get(), base, keyPath_, recorder, error);
}

WinRegistryObserver::Result WinRegistryObserver::walk(win::HKEY key, const std::u16string& base,
                                                      const std::string& relative, RegistryPathRecorder& recorder,
                                                      std::string& error) {
  win::DWORD subKeys = 0, maxSubKeyLength = 0, values = 0, maxValueNameLength = 0, maxValueLength = 0;
  const win::LSTATUS info = win::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &maxSubKeyLength, nullptr,
                                                  &values, &maxValueNameLength, &maxValueLength, nullptr, nullptr);
  if (info != win::ERROR_SUCCESS) {
    error = registryFailure("Cannot query", relative, info);
    return Result::FAILED;
  }
  std::u16string name(static_cast<std::size_t>(maxValueNameLength) + 1, u'\0');
  std::string data(std::max<win::DWORD>(maxValueLength, 1), '\0');
  int attempts = 0;
  for (win::DWORD index = 0;;) {
    if (!isRunning()) return Result::STOPPED;
    win::DWORD nameLength = static_cast<win::DWORD>(name.size());
    win::DWORD dataLength = static_cast<win::DWORD>(data.size());
    win::DWORD type = 0;
    const win::LSTATUS status = win::RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &type,
                                                   reinterpret_cast<win::LPBYTE>(data.data()), &dataLength);
    if (status == win::ERROR_NO_MORE_ITEMS) break;
    if (status == win::ERROR_MORE_DATA && ++attempts < kRegistryReadAttempts) {
      // The value grew since the key's information was read: larger buffers, the same index.
      if (name.size() <= win::REG_MAX_VALUE_NAME_LENGTH) {
        name.resize(std::min<std::size_t>(name.size() * 2, win::REG_MAX_VALUE_NAME_LENGTH + 1));
      }
      data.resize(std::max<std::size_t>(static_cast<std::size_t>(dataLength), data.size() * 2));
      continue;
    }
    if (status != win::ERROR_SUCCESS) {
      error = registryFailure("Cannot read the values of", relative, status);
      return Result::FAILED;
    }
    attempts = 0;
    ++index;
    const std::u16string valueName(name.data(), nameLength);
    if (!filter_->acceptValue(toNarrow(valueName))) continue;
    RegistryValue value;
    // A value gone since it was listed, or that cannot be read now, is not recorded.
    if (!getValueTextW(key, valueName, value.data)) continue;
    value.type = registryTypeCode(type);
    value.path = base + valueName;
    value.nameLength = valueName.size();
    if (dataLength % 2 != 0 && !hasTextForm(type, dataLength)) {
      value.oddByte = static_cast<unsigned char>(data[dataLength - 1]);
    }
    if (!recorder.record(value)) return Result::STOPPED;
  }
  if (!recursive_) return isRunning() ? Result::COMPLETE : Result::STOPPED;

  std::vector<std::u16string> children;
  children.reserve(subKeys);
  std::u16string child(static_cast<std::size_t>(maxSubKeyLength) + 1, u'\0');
  attempts = 0;
  for (win::DWORD index = 0;;) {
    win::DWORD length = static_cast<win::DWORD>(child.size());
    const win::LSTATUS status =
        win::RegEnumKeyExW(key, index, child.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status == win::ERROR_NO_MORE_ITEMS) break;
    if (status == win::ERROR_MORE_DATA && ++attempts < kRegistryReadAttempts) {
      child.resize(std::min<std::size_t>(child.size() * 2, win::REG_MAX_KEY_NAME_LENGTH + 1));
      continue;
    }
    if (status != win::ERROR_SUCCESS) {
      error = registryFailure("Cannot list the subkeys of", relative, status);
      return Result::FAILED;
    }
    attempts = 0;
    ++index;
    children.emplace_back(child.data(), length);
  }
  for (const auto& childName : children) {
    if (!isRunning()) return Result::STOPPED;
    const std::string narrow = toNarrow(childName);
    const std::string childRelative = relative.empty() ? narrow : relative + "\\" + narrow;
    if (!filter_->acceptKey(childRelative)) continue;
    win::UniqueHkey subKey;
    const win::LSTATUS opened = win::RegOpenKeyExW(key, childName.c_str(), 0, win::KEY_READ, subKey.put());
    // A subkey deleted since it was listed is simply gone; any other failure leaves the scan blind
    // to a part of the tree.
    if (opened == win::ERROR_FILE_NOT_FOUND) continue;
    if (opened != win::ERROR_SUCCESS) {
      error = registryFailure("Cannot open", childRelative, opened);
      return Result::FAILED;
    }
    const Result result = walk(subKey.get(), base + childName + u"\\", childRelative, recorder, error);
    if (result != Result::COMPLETE) return result;
  }
  return isRunning() ? Result::COMPLETE : Result::STOPPED;
}

}  // namespace Velun
