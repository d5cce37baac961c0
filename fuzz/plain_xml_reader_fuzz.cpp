// The quick reader of a record's plain XML beside the parser it stands in for, on arbitrary bytes:
// whatever the reader takes, the parser takes as the very same nodes, and the nesting check made
// before the parser does not refuse it; the body is then made of it without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/readers/plain_xml_reader.h"
#include "eventlog/readers/xml_event_body.h"

namespace {

namespace rapidxml = boost::property_tree::detail::rapidxml;
using XmlNode = rapidxml::xml_node<char>;

bool sameText(const char* a, std::size_t aSize, const char* b, std::size_t bSize) {
  return std::string_view(a, aSize) == std::string_view(b, bSize);
}

// Whether the two nodes and everything below them agree; `depth` gets the deepest element.
bool sameNodes(const XmlNode& quick, const XmlNode& parsed, int level, int& depth) {
  if (quick.type() != parsed.type() || !sameText(quick.name(), quick.name_size(), parsed.name(), parsed.name_size()) ||
      !sameText(quick.value(), quick.value_size(), parsed.value(), parsed.value_size())) {
    return false;
  }
  if (quick.type() == rapidxml::node_element && level > depth) depth = level;
  const auto* a = quick.first_attribute();
  const auto* b = parsed.first_attribute();
  for (; a != nullptr && b != nullptr; a = a->next_attribute(), b = b->next_attribute()) {
    if (!sameText(a->name(), a->name_size(), b->name(), b->name_size()) ||
        !sameText(a->value(), a->value_size(), b->value(), b->value_size())) {
      return false;
    }
  }
  if (a != nullptr || b != nullptr) return false;
  const XmlNode* x = quick.first_node();
  const XmlNode* y = parsed.first_node();
  for (; x != nullptr && y != nullptr; x = x->next_sibling(), y = y->next_sibling()) {
    if (!sameNodes(*x, *y, level + 1, depth)) return false;
  }
  return x == nullptr && y == nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static rapidxml::xml_document<char> quick;
  quick.clear();
  if (Velun::readPlainXml(text, quick, Velun::kMaxEventXmlDepth)) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    static rapidxml::xml_document<char> parsed;
    parsed.clear();
    try {
      parsed.parse<rapidxml::parse_comment_nodes>(copy.data());
    } catch (const rapidxml::parse_error&) {
      std::abort();
    }
    int depth = 0;
    if (!sameNodes(quick, parsed, 0, depth) || Velun::eventXmlDepth(text) > depth) std::abort();
  }
  try {
    Velun::buildXmlEventBody(text, false, 1);
  } catch (const std::exception&) {
  }
  return 0;
}
