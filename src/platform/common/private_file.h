// Files the agent creates are its own: they are created with mode 0600 and never opened through
// a symbolic link at their last component, which someone sharing the directory may have planted
// there to make the agent write (or read) another file. New whole files are written beside
// their final name under a name nobody else can have made and then renamed into place.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace Velun {

// Owns one open file descriptor.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
  ~FileDescriptor() { close(); }
  FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  explicit operator bool() const { return descriptor_ >= 0; }
  int get() const { return descriptor_; }
  int release();
  // Closes it; false (errno set) when the system reports a failure, such as a delayed write error.
  bool close();

  // Writes all of the bytes, retrying partial writes; false with errno set when the system
  // refuses more. `written` tells how many went out either way.
  bool writeAll(std::string_view bytes, std::size_t& written) const;

 private:
  int descriptor_ = -1;
};

// Opens the file for appending, creating it with mode 0600 when it is missing. Invalid with
// errno set when it cannot be opened, also when the name is a symbolic link.
FileDescriptor openPrivateForAppend(const std::filesystem::path& path);

// Creates a new, empty file with mode 0600 in the directory of `path`, named after it with a
// suffix of its own, ".tmp." and a number that no file there holds yet. Invalid with errno set
// when none can be made; `created` names the file made.
FileDescriptor createPrivateTemporary(const std::filesystem::path& path, std::filesystem::path& created);

// The content of a file (its first `limit` bytes at most), read without following a symbolic
// link; false with `error` set (ENOENT for a missing file) when it cannot be opened or read.
bool readWithoutFollowing(const std::filesystem::path& path, std::string& text, int& error,
                          std::size_t limit = static_cast<std::size_t>(-1));

// Moves the file to `target` unless a file of that name exists; false with errno set otherwise.
bool renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& target);

}  // namespace Velun
