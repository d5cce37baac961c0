// An event read back from the disk cache: it delivers exactly the line it was saved as, in the
// format of the queue that saved it, and keeps the source name of the event it came from.
#pragma once

#include <string>
#include <string_view>

#include "events/rendering/event.h"

namespace Velun {

class CachedEvent : public Event {
 public:
  // `line` is the rendered line without its line end; `terminated` says whether the rendering
  // ended with one (every format of the table does). The line is copied once, into a text of
  // exactly its size.
  CachedEvent(std::string sourceName, std::string hostName, std::string_view line, bool terminated = true);

  void formatInto(const OutputFormat& descriptor, std::string& out) override;
  std::string toString() const override { return std::string(line()); }
  bool isRegularEvent() const override { return false; }

  // The line without its line end.
  std::string_view line() const;

 protected:
  void writeFields(std::string& out, std::string_view delimiter) const override;
  void writeCEFExtension(std::string& out) const override;
  void writeLEEFAttributes(std::string& out) const override;
  void fillTree(boost::property_tree::ptree& tree) const override;
  bool fillBody(JsonBody& body) const override;

 private:
  // The line as delivered, with its line end when it had one: a line itself never ends in
  // one, so the text tells both apart without a flag of its own (an event in the queue costs
  // what it carries).
  std::string text_;
};

}  // namespace Velun
