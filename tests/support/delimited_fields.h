// The fields of a delimited line as a collector finds them when it splits the line at the
// delimiter from the left, as a text split does.
#pragma once

#include <string>
#include <vector>

namespace Velun::test {

inline std::vector<std::string> splitAtDelimiter(const std::string& line, const std::string& delimiter) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t at = line.find(delimiter); at != std::string::npos; at = line.find(delimiter, start)) {
    fields.push_back(line.substr(start, at - start));
    start = at + delimiter.size();
  }
  fields.push_back(line.substr(start));
  return fields;
}

}  // namespace Velun::test
