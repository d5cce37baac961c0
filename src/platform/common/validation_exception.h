// The failure of one validation: its message is what the operator sees on a rejected form or in
// the log line of a setting that reverts to its default.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace Velun {

class ValidationException : public std::exception {
 public:
  explicit ValidationException(std::string message) : message_(std::move(message)) {}
  ~ValidationException() override = default;

  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace Velun
