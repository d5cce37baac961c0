/*
 * Brings local paths to one normal form, so that they can be compared as text.
 */
#include "win/sim/files/local_path.h"

namespace win::sim {

std::string_view normalLocalPathView(const std::string& path, std::string& storage) {
  // The "/." test also catches names such as "/a/.b"; they merely take the longer way to the same
  // text.
  const bool plain = !path.empty() && path.front() == '/' && path.find("/.") == std::string::npos &&
                     path.find("//") == std::string::npos;
  std::string_view normal = path;
  if (!plain) {
    storage = std::filesystem::absolute(std::filesystem::path(path)).lexically_normal().native();
    normal = storage;
  }
  while (normal.size() > 1 && normal.back() == '/') normal.remove_suffix(1);
  return normal;
}

// Returns a copy because the view may point into the local storage.
std::string normalLocalPath(const std::string& path) {
  std::string storage;
  return std::string(normalLocalPathView(path, storage));
}

}  // namespace win::sim
