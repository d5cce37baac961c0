/*
 * Writes a property tree as JSON on a single line. The whole tree is checked before the first
 * character is written, then a recursive writer emits it, passing names and values through one
 * escaping routine. That routine copies eight bytes at once while none needs an escape and falls
 * back to a table lookup per byte otherwise. The two tests are proved equal at compile time.
 */
#include "events/json_text.h"

#include <cstdint>
#include <cstring>

#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Velun {
namespace {

using boost::property_tree::ptree;

// JSON has no place for a node with both a value and members, and the root is written as an
// object, so it may not carry a value either.
bool representable(const ptree& node, bool root) {
  const bool hasValue = !node.data().empty();
  if (root && hasValue) return false;
  if (hasValue && !node.empty()) return false;
  for (const auto& child : node) {
    if (!representable(child.second, false)) return false;
  }
  return true;
}

// True also for a node without members; writeNode has already written such a node as a string by
// then, unless it is the root, which stays an object.
bool isArray(const ptree& node) {
  for (const auto& child : node) {
    if (!child.first.empty()) return false;
  }
  return true;
}

// A leaf is a quoted string even when its value is empty or looks like a number. One named member
// is enough to make the node an object, its unnamed members then getting empty names.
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

// Whether any of the eight bytes needs an escape: a control character, '"', '/' or a backslash.
constexpr bool anyEscapedByte(std::uint64_t bytes) {
  // Subtracting sets a byte's high bit when it was below the limit, and masking with the inverted
  // input discards bytes from 0x80 up: 0x1F - 0x20 leaves 0xFF, a hit, while 0x20 leaves 0. A
  // borrow can reach the next byte only from a byte that already hit, so the answer for the eight
  // together stays exact.
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto anyZero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  const bool control = ((bytes - ones * 0x20) & ~bytes & highs) != 0;
  return control || anyZero(bytes ^ (ones * '"')) || anyZero(bytes ^ (ones * '/')) || anyZero(bytes ^ (ones * '\\'));
}

// The test of eight bytes agrees with the table on every byte.
constexpr bool escapeTestAgreesWithTheTable() {
  for (int c = 0; c < 256; ++c) {
    // Equal results mean disagreement, since one function asks for an escape and the other for
    // none.
    if (anyEscapedByte(0x0101010101010101ULL * static_cast<std::uint64_t>(c)) == plain(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}
static_assert(escapeTestAgreesWithTheTable());

}  // namespace

void throwUnrepresentableJson() {
  throw boost::property_tree::json_parser::json_parser_error("ptree contains data that cannot be represented in JSON format",
                                                             std::string(), 0);
}

char* copyJsonEscaped(char* to, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::size_t at = 0;
  while (at < text.size()) {
    // Eight plain bytes at a time, as most of a record's text is.
    if (at + 8 <= text.size()) {
      std::uint64_t bytes;
      std::memcpy(&bytes, text.data() + at, 8);
      if (!anyEscapedByte(bytes)) {
        std::memcpy(to, &bytes, 8);
        to += 8;
        at += 8;
        continue;
      }
    }
    const char byte = text[at++];
    const auto c = static_cast<unsigned char>(byte);
    if (plainBytes.value[c]) {
      *to++ = byte;
      continue;
    }
    *to++ = '\\';
    switch (c) {
      case '\b': *to++ = 'b'; break;
      case '\f': *to++ = 'f'; break;
      case '\n': *to++ = 'n'; break;
      case '\r': *to++ = 'r'; break;
      case '\t': *to++ = 't'; break;
      case '/':
      case '"':
      case '\\': *to++ = byte; break;
      default:
        *to++ = 'u';
        *to++ = '0';
        *to++ = '0';
        *to++ = hex[c >> 4];
        *to++ = hex[c & 0xF];
    }
  }
  return to;
}

// Grows to the worst case, writes, then trims to the real end. The text must not point into the
// output string, which the first resize may move.
void appendJsonEscaped(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.resize(start + kJsonEscapedGrowth * text.size());
  out.resize(static_cast<std::size_t>(copyJsonEscaped(out.data() + start, text) - out.data()));
}

void writeCompactJson(const ptree& tree, std::string& out) {
  // Checked ahead of any output, so a refused tree leaves the string untouched.
  if (!representable(tree, true)) throwUnrepresentableJson();
  writeNode(tree, true, out);
  // Event::buildBody relies on this closing line end and overwrites it with a space.
  out += '\n';
}

}  // namespace Velun
