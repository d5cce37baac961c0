#include "events/json_text.h"

#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Velun {
namespace {

using boost::property_tree::ptree;

bool representable(const ptree& node, bool root) {
  const bool hasValue = !node.data().empty();
  if (root && hasValue) return false;
  if (hasValue && !node.empty()) return false;
  for (const auto& child : node) {
    if (!representable(child.second, false)) return false;
  }
  return true;
}

bool isArray(const ptree& node) {
  for (const auto& child : node) {
    if (!child.first.empty()) return false;
  }
  return true;
}

void writeNode(const ptree& node, bool root, std::string& out) {
  if (!root && node.empty()) {
    out += '"';
    appendJsonEscaped(out, node.data());
    out += '"';
    return;
  }
  const bool array = !root && isArray(node);
  out += array ? '[' : '{';
  bool first = true;
  for (const auto& [name, child] : node) {
    if (!first) out += ',';
    first = false;
    if (!array) {
      out += '"';
      appendJsonEscaped(out, name);
      out += "\":";
    }
    writeNode(child, false, out);
  }
  out += array ? ']' : '}';
}

}  // namespace

namespace {

// Which bytes the writer passes through unchanged: space, "!", "#" to ".", "0" to "[", and
// "]" on (UTF-8 sequences included).
constexpr bool plain(unsigned char c) {
  return c == 0x20 || c == 0x21 || (c >= 0x23 && c <= 0x2E) || (c >= 0x30 && c <= 0x5B) || c >= 0x5D;
}

struct PlainTable {
  bool value[256];
  constexpr PlainTable() : value() {
    for (int c = 0; c < 256; ++c) value[c] = plain(static_cast<unsigned char>(c));
  }
};
constexpr PlainTable plainBytes;

}  // namespace

void throwUnrepresentableJson() {
  throw boost::property_tree::json_parser::json_parser_error("ptree contains data that cannot be represented in JSON format",
                                                             std::string(), 0);
}

void appendJsonEscaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (plainBytes.value[c]) continue;
    // Runs of plain bytes go in one append.
    out.append(text.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '/': out += "\\/"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(text.data() + start, text.size() - start);
}

void writeCompactJson(const ptree& tree, std::string& out) {
  if (!representable(tree, true)) throwUnrepresentableJson();
  writeNode(tree, true, out);
  out += '\n';
}

}  // namespace Velun
