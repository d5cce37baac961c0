#include "remote/file_system_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "win/file_system.h"

namespace Velun {

namespace fs = std::filesystem;

namespace {

bool isAbsoluteWindowsPath(const std::string& path) {
  return (path.size() >= 2 && path[1] == ':') || path.rfind("\\\\", 0) == 0;
}

std::string joined(const std::string& root, const std::string& name) {
  if (root.empty()) return name;
  if (root.back() == '\\') return root + name;
  return root + "\\" + name;
}

}  // namespace

std::string FileSystemStore::fullPath(const std::string& name) const {
  std::string copy = name;
  for (char& c : copy) {
    if (c == '/') c = '\\';
  }
  if (!copy.empty() && copy.front() == '\\') {
    // A leading separator never makes the name absolute: exactly one separator joins them.
    return !root_.empty() && root_.back() == '\\' ? joined(root_, copy.substr(1)) : root_ + copy;
  }
  if (isAbsoluteWindowsPath(copy)) return copy;
  return joined(root_, copy);
}

bool FileSystemStore::exists(const std::string& name) {
  std::error_code error;
  const fs::file_status status = fs::status(win::toNativePath(fullPath(name)), error);
  if (status.type() == fs::file_type::not_found) return false;
  if (error) throw fs::filesystem_error("status", win::toNativePath(fullPath(name)), error);
  return status.type() != fs::file_type::directory;
}

void FileSystemStore::readInto(const std::string& name, const Sink& sink) {
  const fs::path native = win::toNativePath(fullPath(name));
  std::error_code error;
  const fs::file_status status = fs::status(native, error);
  if (status.type() == fs::file_type::not_found) throw std::runtime_error("Path Does Not exist: " + name);
  if (error) throw std::runtime_error("Error: " + error.message());
  std::ifstream file;
  try {
    if (status.type() == fs::file_type::directory) throw std::ios_base::failure("a directory");
    file.exceptions(std::ios::failbit | std::ios::badbit);
    file.open(native, std::ios::binary);
    file.exceptions(std::ios::badbit);
    std::array<char, 1 << 16> buffer;
    while (file.read(buffer.data(), buffer.size()) || file.gcount() > 0) {
      sink(std::string_view(buffer.data(), static_cast<std::size_t>(file.gcount())));
      if (file.eof()) break;
    }
  } catch (const std::ios_base::failure&) {
    throw std::runtime_error("Error opening file store.");
  }
}

std::string FileSystemStore::read(const std::string& name) {
  std::string content;
  readInto(name, [&content](std::string_view bytes) { content.append(bytes); });
  return content;
}

std::vector<std::string> FileSystemStore::list() {
  std::vector<std::string> names;
  const fs::path native = win::toNativePath(root_);
  std::error_code error;
  fs::recursive_directory_iterator walk(native, fs::directory_options::skip_permission_denied, error);
  if (error) return names;
  const std::string prefix = native.string();
  for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    if (error) {
      // The rest of the directory in which the walk failed is skipped.
      walk.pop(error);
      if (error || walk == fs::recursive_directory_iterator()) break;
    }
    std::error_code statusError;
    const fs::file_status status = walk->symlink_status(statusError);
    if (statusError && status.type() != fs::file_type::not_found) {
      throw fs::filesystem_error("status", walk->path(), statusError);
    }
    if (status.type() != fs::file_type::regular) continue;
    std::string relative = walk->path().string().substr(prefix.size());
    if (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    for (char& c : relative) {
      if (c == '/') c = '\\';
    }
    names.push_back(relative);
  }
  return names;
}

void FileSystemStore::remove(const std::string& name) {
  const std::string path = fullPath(name);
  std::error_code error;
  const bool removed = fs::remove(win::toNativePath(path), error);
  if (error) throw fs::filesystem_error("remove", win::toNativePath(path), error);
  if (!removed) throw std::runtime_error("File does not exist: " + path);
}

void FileSystemStore::write(const std::string& name, const std::string& bytes) {
  const fs::path target = win::toNativePath(fullPath(name));
  std::random_device random;
  const fs::path temporary = target.string() + ".tmp-" + std::to_string(random());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("Error opening file");
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool closed = ::close(fd) == 0;
  if (written != bytes.size() || !closed || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw std::runtime_error("Error writing file file");
  }
}

}  // namespace Velun
