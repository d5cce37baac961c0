// A value that a fixed regular expression (Perl syntax) matches as a whole.
#pragma once

#include <boost/regex.hpp>
#include <string>

#include "platform/common/validatable.h"

namespace Velun {

class RegexMatchValidator : public Validatable {
 public:
  // Compiles the pattern; a pattern that does not compile throws boost::regex_error.
  explicit RegexMatchValidator(const std::string& pattern);

  void validate() override;
  // The same test, giving the groups of the match.
  void validateMatch(boost::smatch& results);

 private:
  std::string pattern_;
  boost::regex expression_;
};

}  // namespace Velun
