/*
 * Keeps a settings document in a string stream, which a formatter parses or refills.
 */
#include "settings/store/buffer_source.h"

#include <boost/property_tree/ptree.hpp>

#include "settings/store/formatter.h"

namespace Velun {

BufferSource::BufferSource(Formatter& formatter) : formatter_(&formatter) {}

bool BufferSource::read(boost::property_tree::ptree& tree, int /*readMode*/) {
  formatter_->read(tree, buffer_);
  return true;
}

bool BufferSource::write(const boost::property_tree::ptree& tree) {
  // Formatted apart from the buffer, which is replaced only after the formatter returns.
  std::ostringstream text;
  formatter_->write(tree, text);
  setText(text.str());
  return true;
}

void BufferSource::setText(const std::string& text) {
  buffer_.str(text);
  // Drops the end-of-file or failure state left by an earlier read, which would make the seeks
  // fail.
  buffer_.clear();
  buffer_.seekg(0);
  buffer_.seekp(0, std::ios::end);
}

}  // namespace Velun
