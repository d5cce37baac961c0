#include "events/cached_event.h"

#include <boost/property_tree/ptree.hpp>

namespace Velun {

CachedEvent::CachedEvent(std::string sourceName, std::string hostName, std::string line, bool terminated)
    : Event(std::move(sourceName), std::move(hostName)), line_(std::move(line)), terminated_(terminated) {}

void CachedEvent::formatInto(const OutputFormat&, std::string& out) {
  // The queue's format cannot have changed: it is part of the cache file's name.
  out = line_;
  if (terminated_) out += '\n';
}

void CachedEvent::writeFields(std::string& out, std::string_view) const { out += line_; }

void CachedEvent::writeCEFExtension(std::string& out) const { out += line_; }

void CachedEvent::writeLEEFAttributes(std::string& out) const { out += line_; }

void CachedEvent::fillTree(boost::property_tree::ptree& tree) const { tree.put("Event.Data.Message", line_); }

}  // namespace Velun
