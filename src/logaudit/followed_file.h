// The open file behind one followed log file. It stays open between reads, so a file that is
// renamed away or deleted can still be read to its end before the follower turns to the new
// file at the same path; the identity (volume, file index, creation time) tells the two apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "win/handle.h"
#include "win/types.h"

namespace LogAudit {

struct FileIdentity {
  win::DWORD volume = 0;
  std::uint64_t index = 0;
  std::uint64_t creation = 0;
  bool operator==(const FileIdentity&) const = default;
};

class FollowedFile {
 public:
  // Opens the file for reading, shared with its writers and with renames and deletes. False with
  // the Windows error code when it cannot be opened. A file its writer holds without read sharing
  // is held by its facts meanwhile: the next open reads that file, renamed away or deleted since
  // or not.
  bool open(const std::string& path, win::DWORD& error);
  void close();
  // Whether the last open went through the handle held on the file's facts, not by its name.
  bool reopened() const { return reopened_; }
  bool isOpen() const { return static_cast<bool>(handle_); }
  // Whether the file is held, open or by its facts.
  bool isHeld() const { return handle_ || facts_; }
  // The identity of the open file.
  const FileIdentity& identity() const { return identity_; }
  // The size of the open file now; none when it cannot be had.
  std::optional<std::uint64_t> size() const;
  // Appends up to `amount` bytes read at `offset`; false when the read fails.
  bool read(std::uint64_t offset, std::size_t amount, std::string& out) const;

  // The identity of the file the path names now; none when there is none or it cannot be had.
  static std::optional<FileIdentity> identityOf(const std::string& path);
  // The system time now, counted as file times are (100 ns since 1601): what a creation time in
  // an identity is compared with.
  static std::uint64_t systemTime();

 private:
  win::UniqueHandle handle_;
  // The file met while it could not be read (its writer shared none of it).
  win::UniqueHandle facts_;
  bool reopened_ = false;
  FileIdentity identity_;
};

}  // namespace LogAudit
