// The start of a verified installer: the file is opened, its digests are taken through that open
// handle and compared with the release's, and the program is started while the handle is held,
// so what runs is what was checked.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Velun {

struct InstallerStart {
  std::string application;  // Windows path of the installer
  std::string commandLine;
  std::string directory;    // working directory
};

// Throws std::runtime_error when the installer cannot be read or its digests differ from the
// expected ones (kind to lower-case hexadecimal digest); returns the Windows error code of a
// failed start, 0 when it started.
std::uint32_t startVerifiedInstaller(const InstallerStart& start, const std::map<std::uint32_t, std::string>& expected);

}  // namespace Velun
