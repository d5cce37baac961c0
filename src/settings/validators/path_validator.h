// Windows file-system paths: absolute, of the expected kind and, when asked, present on the host.
#pragma once

#include <cstdint>
#include <string>

#include "platform/common/validatable.h"

namespace Velun {

class PathValidator : public Validatable {
 public:
  enum Kind : std::int32_t { FILE = 0, DIRECTORY = 1, FILE_OR_DIRECTORY = 2, FILE_NAME = 3 };
  enum EmptyRule : std::int32_t { EMPTY_ALLOWED = 0, EMPTY_IS_ERROR = 1 };

  // A file, no wildcards, empty allowed, checked on the file system.
  PathValidator();
  PathValidator(std::string value, std::int32_t kind, std::int32_t emptyRule, bool fileSystemCheck);
  // A file or directory, wildcards allowed, empty allowed, checked on the file system.
  explicit PathValidator(std::string value);

  void disableFileSystemCheck() { fileSystemCheck_ = false; }
  // The kind after validate: a file-or-directory path is resolved to one of the two.
  std::int32_t getKind() const { return kind_; }

  void validate() override;

 private:
  void checkFileSystem();

  std::int32_t kind_;
  bool wildcard_;
  std::int32_t emptyRule_;
  bool fileSystemCheck_;
};

}  // namespace Velun
