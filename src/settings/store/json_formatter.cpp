#include "settings/store/json_formatter.h"

#include <istream>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/property_tree/json_parser.hpp>

#include "base/logging.h"

namespace Velun {

namespace pt = boost::property_tree;

namespace {

[[noreturn]] void refuseDocument(const std::string& reason) {
  const std::string message = "JSONFormatter: read: Failed to read json: " + reason;
  VELUN_LOG("---", warning) << message;
  throw FormatterException(message);
}

// The text of the stream, or a refusal when it holds more than the limit.
std::string readBounded(std::istream& stream, std::size_t limit) {
  std::string text;
  char chunk[16384];
  while (stream.read(chunk, sizeof chunk) || stream.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(stream.gcount()));
    if (text.size() > limit) refuseDocument("the document is larger than " + std::to_string(limit) + " bytes");
  }
  return text;
}

// The parser descends once per nesting level and every tree built from a document is copied
// and printed recursively: the nesting and the length of every name and value are checked
// first, over the raw text. Empty when the text is within its bounds.
std::string outOfBounds(std::string_view text, std::size_t maxDepth, std::size_t maxToken) {
  std::size_t depth = 0;
  std::size_t token = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '"') {
        inString = false;
        token = 0;
        continue;
      }
      if (c == '\\') ++i;
    } else {
      switch (c) {
        case '"':
          inString = true;
          token = 0;
          continue;
        case '{':
        case '[':
          if (++depth > maxDepth) return "the document is nested deeper than " + std::to_string(maxDepth) + " levels";
          token = 0;
          continue;
        case '}':
        case ']':
          if (depth > 0) --depth;
          [[fallthrough]];
        case ',':
        case ':':
        case ' ':
        case '\t':
        case '\r':
        case '\n':
          token = 0;
          continue;
        default:
          break;
      }
    }
    if (++token > maxToken) return "a name or value is longer than " + std::to_string(maxToken) + " bytes";
  }
  return {};
}

}  // namespace

void JSONFormatter::write(const pt::ptree& tree, std::ostream& stream) {
  try {
    pt::write_json(stream, tree, true);
  } catch (const pt::ptree_error& error) {
    const std::string message = std::string("JSONFormatter: write: Failed to write json: ") + error.what();
    VELUN_LOG("---", warning) << message;
    throw FormatterException(message);
  }
}

void JSONFormatter::read(pt::ptree& tree, std::istream& stream) {
  const std::string text = readBounded(stream, MAX_DOCUMENT_BYTES);
  if (const std::string reason = outOfBounds(text, maxDepth_, MAX_TEXT_BYTES); !reason.empty()) refuseDocument(reason);
  std::istringstream bounded(text);
  try {
    pt::read_json(bounded, tree);
  } catch (const pt::ptree_error& error) {
    refuseDocument(error.what());
  }
}

}  // namespace Velun
