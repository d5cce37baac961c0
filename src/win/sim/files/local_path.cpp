#include "win/sim/files/local_path.h"

namespace win::sim {

std::string normalLocalPath(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  const bool plain = !raw.empty() && raw.front() == '/' && raw.find("/.") == std::string::npos &&
                     raw.find("//") == std::string::npos;
  std::string normal = plain ? raw : std::filesystem::absolute(path).lexically_normal().native();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

}  // namespace win::sim
