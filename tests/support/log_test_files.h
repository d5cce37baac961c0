// Files the tests of the log module and of the file walk write and follow: a temporary directory
// named by its Windows path (on drive Z:, which the platform layer maps to the local file system),
// and appends that a writer process would make.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "peer_helpers.h"
#include "platform/common/wildcard.h"
#include "win/file_system.h"

namespace Velun::test {

// The anchored expression of a wildcard pattern, as the watch directives derive them.
inline std::string wildcardPattern(const std::string& wildcard) { return wildcardToRegex(wildcard, false); }

class LogDirectory {
 public:
  // The directory's Windows path ("Z:\tmp\velun-test-...").
  std::string windowsPath() const { return win::toWindowsPath(directory_.path()); }
  std::string windowsPath(const std::string& relative) const {
    std::string out = windowsPath() + "\\" + relative;
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
    return out;
  }
  std::filesystem::path native(const std::string& relative = {}) const {
    return relative.empty() ? directory_.path() : directory_.path() / relative;
  }
  // Appends the text to the file, creating it (and its directories) when needed.
  void append(const std::string& relative, const std::string& text) const {
    const auto path = native(relative);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::app);
    file << text;
  }
  void write(const std::string& relative, const std::string& text) const {
    const auto path = native(relative);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
  }

 private:
  TemporaryDirectory directory_;
};

}  // namespace Velun::test
