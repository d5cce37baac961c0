/*
 * Reads and writes settings trees through Boost's JSON parser, turning its exceptions into a
 * logged FormatterException so callers need not know Boost's types.
 */
#include "settings/json_formatter.h"

#include <boost/property_tree/json_parser.hpp>

#include "service/base/logging.h"

namespace Velun {

namespace pt = boost::property_tree;

void JSONFormatter::write(const pt::ptree& tree, std::ostream& stream) {
  try {
    // Boost refuses a node that has both data and children, as JSON has no form for it.
    pt::write_json(stream, tree, true);
  } catch (const pt::ptree_error& error) {
    const std::string message = std::string("JSONFormatter: write: Failed to write json: ") + error.what();
    VELUN_LOG("---", warning) << message;
    throw FormatterException(message);
  }
}

void JSONFormatter::read(pt::ptree& tree, std::istream& stream) {
  try {
    pt::read_json(stream, tree);
  } catch (const pt::ptree_error& error) {
    const std::string message = std::string("JSONFormatter: read: Failed to read json: ") + error.what();
    VELUN_LOG("---", warning) << message;
    throw FormatterException(message);
  }
}

}  // namespace Velun
