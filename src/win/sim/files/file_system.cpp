#include "win/file_system.h"

#include <algorithm>
#include <cctype>

#include "win/sim/files/local_path.h"
#include "win/sim/host/host_root.h"

namespace win {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Windows compares names without regard to case: an existing entry that differs only in case is
// the one meant.
std::filesystem::path appendComponent(const std::filesystem::path& dir, std::string_view name) {
  std::filesystem::path exact = dir / std::string(name);
  std::error_code ec;
  if (std::filesystem::exists(exact, ec)) return exact;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (equalsIgnoreCase(entry, name)) return it->path();
  }
  return exact;
}

// resolveFoldedUnder where names are not folded, built as text: every file the agent opens on Z: comes
// this way, and an open needs the text alone.
std::string resolveExactlyUnder(std::string_view base, std::string_view rest) {
  std::string out;
  out.reserve(base.size() + 1 + rest.size());
  out += base;
  const std::size_t baseLength = out.size();
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSeparator(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !isSeparator(rest[j])) ++j;
    const std::string_view part = rest.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (out.size() > baseLength) out.resize(std::max(baseLength, out.find_last_of('/')));
    } else {
      if (out.empty() || out.back() != '/') out += '/';
      out += part;
    }
    i = j;
  }
  return out;
}

// A ".." never climbs above the drive's root, as on Windows: "C:\..\..\etc" stays on C:.
// Each name is matched against the folder's entries without regard to case.
std::filesystem::path resolveFoldedUnder(std::filesystem::path base, std::string_view rest) {
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSeparator(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !isSeparator(rest[j])) ++j;
    if (j > i) {
      const std::string_view part = rest.substr(i, j - i);
      if (part == ".") {
      } else if (part == "..") {
        if (depth > 0) {
          base = base.parent_path();
          --depth;
        }
      } else {
        base = appendComponent(base, part);
        ++depth;
      }
    }
    i = j;
  }
  return base;
}

std::filesystem::path driveRoot(char letter) {
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
  if (lower == 'z') return "/";
  return sim::hostRoot() / (std::string("drive_") + lower);
}

}  // namespace

namespace sim {

std::string nativePathText(std::string_view windowsPath) {
  if (windowsPath.empty()) return {};
  if (windowsPath.size() >= 2 && std::isalpha(static_cast<unsigned char>(windowsPath[0])) && windowsPath[1] == ':') {
    // Z: is the Linux root, where names are not folded.
    const char letter = windowsPath[0];
    if (std::tolower(static_cast<unsigned char>(letter)) == 'z') return resolveExactlyUnder("/", windowsPath.substr(2));
    return resolveFoldedUnder(driveRoot(letter), windowsPath.substr(2)).native();
  }
  if (isSeparator(windowsPath[0])) {
    // Rooted on the current drive; the process's current drive is the Linux root.
    return resolveExactlyUnder("/", windowsPath);
  }
  std::string relative(windowsPath);
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  return relative;
}

}  // namespace sim

std::filesystem::path toNativePath(std::string_view windowsPath) { return sim::nativePathText(windowsPath); }

std::string toWindowsPath(const std::filesystem::path& nativePath) {
  if (nativePath.empty()) return {};
  const std::filesystem::path c = sim::driveCRoot().lexically_normal();
  const std::filesystem::path p = nativePath.lexically_normal();
  std::string out;
  if (p.is_absolute()) {
    const auto rel = p.lexically_relative(c);
    if (!rel.empty() && *rel.begin() != "..") {
      out = "C:\\" + (rel == "." ? std::string() : rel.generic_string());
    } else {
      out = "Z:" + p.generic_string();
    }
  } else {
    out = p.generic_string();
  }
  for (char& ch : out) {
    if (ch == '/') ch = '\\';
  }
  return out;
}

}  // namespace win
