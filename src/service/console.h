// The operator's console as the service core knows it. The program gives the service its console
// (the web console); the core sets it up at each start of its components, stops it at the
// shutdown and posts on it what the operator must see, and knows nothing more of it.
#pragma once

#include <string>

namespace Velun {

class Console {
 public:
  virtual ~Console() = default;

  // A fresh console at each start of the components; what fails leaves the agent without one.
  virtual void setup() = 0;
  // Stops the console when it serves (its server, then its site); otherwise changes nothing.
  virtual void stop() = 0;
  // Whether it serves now.
  virtual bool running() const = 0;
  // Shows the text as an error notice, once, in place of the notices that do not last; false
  // when there is no console to show it.
  virtual bool postErrorNotice(const std::string& text) = 0;
  // Takes the error notices down; false when there is no console.
  virtual bool clearErrorNotices() = 0;
};

}  // namespace Velun
