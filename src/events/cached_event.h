// An event read back from the disk cache: it delivers exactly the line it was saved as, in the
// format of the queue that saved it, and keeps the source name of the event it came from.
#pragma once

#include <string>

#include "events/event.h"

namespace Velun {

class CachedEvent : public Event {
 public:
  // `line` is the rendered line without its line end; `terminated` says whether the rendering
  // ended with one (every format of the table does).
  CachedEvent(std::string sourceName, std::string hostName, std::string line, bool terminated = true);

  void formatInto(const OutputFormat& descriptor, std::string& out) override;
  std::string toString() const override { return line_; }
  bool isRegularEvent() const override { return false; }

  const std::string& getLine() const { return line_; }

 protected:
  void writeFields(std::string& out, std::string_view delimiter) const override;
  void writeCEFExtension(std::string& out) const override;
  void writeLEEFAttributes(std::string& out) const override;
  void fillTree(boost::property_tree::ptree& tree) const override;

 private:
  std::string line_;
  bool terminated_;
};

}  // namespace Velun
