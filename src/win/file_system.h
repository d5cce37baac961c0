// Where the files named by Windows paths live. Every file operation of the agent passes its
// Windows path through here before it opens, lists or removes anything.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace win {

// The local file-system path of a Windows path ("C:\Windows\Temp\x.log", "Z:\var\log\syslog").
// Forward slashes are accepted as separators. A path on a drive the host does not have, or a
// relative path, maps below the current directory of the process as Windows would resolve it
// against the current drive; an empty text maps to the empty path.
std::filesystem::path toNativePath(std::string_view windowsPath);

// The Windows path of a local file-system path (the inverse of toNativePath): a path under a
// mapped drive's directory is named on that drive, any other absolute path on "Z:".
std::string toWindowsPath(const std::filesystem::path& nativePath);

}  // namespace win
