// The normal form of a local path, asked for every file whose facts or security are read.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace win::sim {

// The path made absolute and lexically normal, without a trailing separator (the root keeps
// its own). A path that is absolute and has no "." or ".." component or doubled separator (the
// form the layer's path translation gives) is taken as it is, without being parsed.
std::string normalLocalPath(const std::string& path);
// The same form as a view: of the path's own text when it already has that form, else of
// `storage`, which then holds it.
std::string_view normalLocalPathView(const std::string& path, std::string& storage);

// The local path of a Windows path as text (what toNativePath gives, without parsing it into a
// path's components, which an open does not need).
std::string nativePathText(std::string_view windowsPath);

}  // namespace win::sim
