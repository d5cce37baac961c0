#include "events/queues/cached_event.h"

#include <boost/property_tree/ptree.hpp>

#include "events/rendering/json_body.h"

namespace Velun {

CachedEvent::CachedEvent(std::string sourceName, std::string hostName, std::string_view line, bool terminated)
    : Event(std::move(sourceName), std::move(hostName)) {
  // Sized to the text in one allocation: a queued event carries no spare capacity.
  text_.reserve(line.size() + (terminated ? 1 : 0));
  text_.assign(line);
  if (terminated) text_ += '\n';
}

std::string_view CachedEvent::line() const {
  std::string_view text(text_);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

void CachedEvent::formatInto(const OutputFormat&, std::string& out) {
  // The queue's format cannot have changed: it is part of the cache file's name.
  out = text_;
}

void CachedEvent::writeFields(std::string& out, std::string_view) const { out += line(); }

void CachedEvent::writeCEFExtension(std::string& out) const { out += line(); }

void CachedEvent::writeLEEFAttributes(std::string& out) const { out += line(); }

void CachedEvent::fillTree(boost::property_tree::ptree& tree) const { tree.put("Event.Data.Message", std::string(line())); }

bool CachedEvent::fillBody(JsonBody& body) const {
  body.put("Event.Data.Message", line());
  return true;
}

}  // namespace Velun
