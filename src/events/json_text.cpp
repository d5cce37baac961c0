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

void appendJsonEscaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0x20 || c == 0x21 || (c >= 0x23 && c <= 0x2E) || (c >= 0x30 && c <= 0x5B) || c >= 0x5D) {
      out += ch;
      continue;
    }
    switch (ch) {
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
}

void writeCompactJson(const ptree& tree, std::string& out) {
  if (!representable(tree, true)) {
    throw boost::property_tree::json_parser::json_parser_error("ptree contains data that cannot be represented in JSON format",
                                                  std::string(), 0);
  }
  writeNode(tree, true, out);
  out += '\n';
}

}  // namespace Velun
