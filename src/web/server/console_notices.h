// What the service asks of the web console's site: to show an operator a notice, or to clear the
// notices of one level. The site implements it with its notification area; level 4 shows as a
// critical notice labelled "Error".
#pragma once

#include <string>

namespace Velun {

class ConsoleNotices {
 public:
  virtual ~ConsoleNotices() = default;

  // Removes the notices not marked as lasting, then adds the text at the level.
  virtual void addOnce(const std::string& text, int level) = 0;
  // Removes the notices of the level.
  virtual void remove(int level) = 0;
};

}  // namespace Velun
