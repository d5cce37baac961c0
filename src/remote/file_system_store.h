// The update store on a directory of the host. Names are relative to the root directory (a
// Windows path); nothing here follows a link to a file outside it.
#pragma once

#include <string>
#include <vector>

#include "remote/store.h"

namespace Velun {

class FileSystemStore : public Store {
 public:
  explicit FileSystemStore(std::string root = {}) : root_(std::move(root)) {}

  void setRoot(const std::string& root) { root_ = root; }
  const std::string& root() const { return root_; }

  // True for an existing entry that is not a directory; throws std::filesystem::filesystem_error
  // when the entry cannot be queried.
  bool exists(const std::string& name) override;
  // Throws std::runtime_error "Path Does Not exist: <name>", "Error: <system message>" or
  // "Error opening file store.".
  std::string read(const std::string& name) override;
  void readInto(const std::string& name, const Sink& sink) override;
  // Every regular file below the root at any depth ("sub\file.bin"); empty when the root cannot
  // be walked. Links are not followed.
  std::vector<std::string> list() override;
  // Throws std::runtime_error "File does not exist: <full path>", or the file-system error.
  void remove(const std::string& name) override;
  std::string pathOf(const std::string& name) override { return fullPath(name); }

  // Creates or replaces the file with the bytes: written to a new file of the agent's own (mode
  // 0600, never through a link) and moved into place. Throws std::runtime_error "Error writing
  // file file" or "Error opening file".
  void write(const std::string& name, const std::string& bytes);

  // The Windows path of the name below the root.
  std::string fullPath(const std::string& name) const;

 private:
  std::string root_;
};

}  // namespace Velun
