// Checks of the texts of a watch directive before it is accepted.
#pragma once

#include <string>

#include "settings/validators/regex_match_validator.h"
#include "platform/common/validatable.h"

namespace Velun {

// File-name characters only (letters, digits, ".", "_", "-"); the empty value passes.
class SimpleFileNameValidator : public RegexMatchValidator {
 public:
  SimpleFileNameValidator();
  void validate() override;
  void validateMatch(boost::smatch& results);
};

// None of ?<>|"= in a directory filter; the empty value passes.
class DirFilterValidator : public Validatable {
 public:
  DirFilterValidator();
  void validate() override;

 private:
  std::string forbidden_;
};

// A file filter: none of <>:"\/|=, at most one "%", and not one run of two or more "*" as its
// only asterisks.
class FileFilterValidator : public Validatable {
 public:
  void validate() override;
};

}  // namespace Velun
