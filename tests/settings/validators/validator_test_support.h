// Runs one validator over one value for the validator tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/common/validatable.h"

namespace Velun::test {

// The validation message, or nothing when the value passes.
inline std::optional<std::string> validationMessage(Validatable& validator, const std::string& value) {
  validator.setValue(value);
  try {
    validator.validate();
    return std::nullopt;
  } catch (const ValidationException& e) {
    return std::string(e.what());
  }
}

inline std::optional<std::string> validationMessage(Validatable&& validator, const std::string& value) {
  return validationMessage(validator, value);
}

inline bool startsWith(const std::optional<std::string>& message, const std::string& prefix) {
  return message && message->rfind(prefix, 0) == 0;
}

// A scratch directory removed with the object, named as a Windows path on drive Z: (the Linux
// file system).
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velun-validators-XXXXXX").string();
    native_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~ScratchDirectory() {
    std::error_code error;
    std::filesystem::remove_all(native_, error);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& native() const { return native_; }
  // "Z:" and the native path with backslashes, followed by the relative part.
  std::string windowsPath(const std::string& relative = "") const {
    std::string path = "Z:" + native_.string();
    if (!relative.empty()) path += "/" + relative;
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return path;
  }

 private:
  std::filesystem::path native_;
};

}  // namespace Velun::test
