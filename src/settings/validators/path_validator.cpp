/*
 * Validates Windows paths in two stages. The text is examined first, by splitting it into root,
 * parent and last component with helpers that accept both "\" and "/". If that passes and the file
 * system check is on, the path is looked up on the host, and for a missing one its parent
 * directory is looked up too. Validation can change the object: a wildcard path may be shortened
 * and the kind may be resolved.
 */
#include "settings/validators/path_validator.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "win/file_system.h"

namespace Velun {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Length of the root name: a drive ("C:") or a network server ("\\server").
std::size_t rootNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
    return 2;
  // Exactly two leading separators make a server name: "\\srv\share" gives 5, while three
  // separators in a row give no root name.
  if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    std::size_t end = 2;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    return end;
  }
  return 0;
}

// Root name and the separators right after it.
std::size_t rootLength(std::string_view path) {
  std::size_t end = rootNameLength(path);
  while (end < path.size() && isSeparator(path[end])) ++end;
  return end;
}

bool hasRoot(std::string_view path) { return rootLength(path) > 0; }

// The last component; empty when the path ends with a separator or is a root alone.
std::string_view fileName(std::string_view path) {
  // The scan stops at the root, so "C:\a.txt" gives "a.txt" and "C:\" gives an empty name.
  const std::size_t root = rootLength(path);
  std::size_t begin = path.size();
  while (begin > root && !isSeparator(path[begin - 1])) --begin;
  return path.substr(begin);
}

// Everything before the last component, without trailing separators but keeping the root.
std::string_view parentPath(std::string_view path) {
  // "C:\a\b" gives "C:\a", "C:\a" gives "C:\", and "C:\a\" gives "C:\a". A root is returned as its
  // own parent.
  const std::size_t root = rootLength(path);
  if (root == path.size()) return path;
  std::size_t end = path.size();
  if (isSeparator(path[end - 1])) {
    while (end > root && isSeparator(path[end - 1])) --end;
    return path.substr(0, std::max(end, root));
  }
  while (end > root && !isSeparator(path[end - 1])) --end;
  while (end > root && isSeparator(path[end - 1])) --end;
  return path.substr(0, end);
}

// Windows refuses these characters in names; such a path exists nowhere.
bool hasInvalidNameCharacter(std::string_view path) {
  // The root name is skipped, so the "?" in a "\\?\" prefix does not count as invalid.
  return path.substr(rootNameLength(path)).find_first_of("*?\"<>|") != std::string_view::npos;
}

enum class Presence { missing, directory, other };

Presence presenceOf(std::string_view windowsPath, std::error_code& error) {
  error.clear();
  if (hasInvalidNameCharacter(windowsPath)) return Presence::missing;
  const auto status = std::filesystem::status(win::toNativePath(windowsPath), error);
  if (error) {
    // A path that is not there is an ordinary answer, so its error is cleared. Other errors stay
    // set, and callers must test the error before they use the returned presence.
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) error.clear();
    return Presence::missing;
  }
  if (status.type() == std::filesystem::file_type::not_found) return Presence::missing;
  return status.type() == std::filesystem::file_type::directory ? Presence::directory : Presence::other;
}

}  // namespace

PathValidator::PathValidator() : kind_(FILE), wildcard_(false), emptyRule_(EMPTY_ALLOWED), fileSystemCheck_(true) {}

PathValidator::PathValidator(std::string value, std::int32_t kind, std::int32_t emptyRule, bool fileSystemCheck)
    : Validatable(std::move(value)), kind_(kind), wildcard_(false), emptyRule_(emptyRule),
      fileSystemCheck_(fileSystemCheck) {}

PathValidator::PathValidator(std::string value)
    : Validatable(std::move(value)), kind_(FILE_OR_DIRECTORY), wildcard_(true), emptyRule_(EMPTY_ALLOWED),
      fileSystemCheck_(true) {}

void PathValidator::validate() {
  if (value_.empty()) {
    if (emptyRule_ == EMPTY_ALLOWED) return;
    if (emptyRule_ == EMPTY_IS_ERROR) throw ValidationException("No path is specified : ");
  }
  if (wildcard_) {
    // A pattern is checked up to its first wildcard directory.
    if (parentPath(value_).find('*') != std::string_view::npos) value_.resize(value_.find('*') + 1);
  }
  // Taken only after the resize above, because the view points into value_.
  const std::string_view name = fileName(value_);
  // A bare file name needs no root and is never looked up.
  if (kind_ == FILE_NAME) {
    if (name.empty()) throw ValidationException("Path does not include a file name:" + value_);
    return;
  }
  if (kind_ == FILE && (name.empty() || name == "." || name == ".."))
    throw ValidationException("Path does not include a file name:" + value_);
  if ((kind_ == FILE || kind_ == DIRECTORY || kind_ == FILE_OR_DIRECTORY) && !hasRoot(value_))
    throw ValidationException(value_ + " is not absolute, only absolute paths are supported");
  if (fileSystemCheck_) checkFileSystem();
}

void PathValidator::checkFileSystem() {
  std::error_code error;
  const auto fail = [this, &error] {
    throw ValidationException("Failed validating path: " + value_ + " :" + error.message());
  };
  const Presence presence = presenceOf(value_, error);
  if (error) fail();
  // A missing path resolves to DIRECTORY. Without wildcards it is then refused just below; with
  // them it goes on to the parent check.
  if (kind_ == FILE_OR_DIRECTORY) kind_ = presence == Presence::other ? FILE : DIRECTORY;
  if (presence == Presence::missing) {
    if (kind_ == DIRECTORY && !wildcard_) throw ValidationException("Directory path does not exist:" + value_);
    const std::string_view parent = parentPath(value_);
    // A root is its own parent, so there is no directory above it to look up.
    if (!parent.empty() && parent != value_) {
      const Presence parentPresence = presenceOf(parent, error);
      if (error) fail();
      if (parentPresence != Presence::directory)
        throw ValidationException("Invalid path, parent directory for file does not exist:" + value_);
    }
    // A missing file is accepted as long as its parent directory exists.
    return;
  }
  if (kind_ == FILE && presence == Presence::directory)
    throw ValidationException("Invalid path, path is a directory:" + value_);
  if (kind_ == DIRECTORY && presence != Presence::directory)
    throw ValidationException("Invalid path, path is a file:" + value_);
}

}  // namespace Velun
