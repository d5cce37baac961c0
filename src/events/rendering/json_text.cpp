#include "events/rendering/json_text.h"

#include <bit>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/utf8_sequence.h"
#include "events/rendering/event_text.h"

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

// Which bytes the writer passes through unchanged on their own: space, "!", "#" to ".", "0" to
// "[", and "]" to DEL. The bytes of other characters go through as they are once their sequence
// proved valid UTF-8 (copyMarked).
constexpr bool plain(unsigned char c) {
  return c == 0x20 || c == 0x21 || (c >= 0x23 && c <= 0x2E) || (c >= 0x30 && c <= 0x5B) || (c >= 0x5D && c < 0x80);
}

struct PlainTable {
  bool value[256];
  constexpr PlainTable() : value() {
    for (int c = 0; c < 256; ++c) value[c] = plain(static_cast<unsigned char>(c));
  }
};
constexpr PlainTable plainBytes;

// The bytes of the word that need an escape (a control character, '"', '/' or a backslash) or a
// look (a byte of a character beyond ASCII), each marked by its high bit; the lowest mark is
// always the first such byte (a false mark only ever follows a true one).
constexpr std::uint64_t escapedBytes(std::uint64_t bytes) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto zeros = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t control = (bytes - ones * 0x20) & ~bytes & highs;
  return control | (bytes & highs) | zeros(bytes ^ (ones * '"')) | zeros(bytes ^ (ones * '/')) |
         zeros(bytes ^ (ones * '\\'));
}

// The test of eight bytes agrees with the table on every byte, wherever it stands in the word.
constexpr bool escapeTestAgreesWithTheTable() {
  for (int c = 0; c < 256; ++c) {
    for (int at = 0; at < 8; ++at) {
      const std::uint64_t word = (0x6161616161616161ULL & ~(0xFFULL << (8 * at))) | static_cast<std::uint64_t>(c) << (8 * at);
      const std::uint64_t expected = plain(static_cast<unsigned char>(c)) ? 0 : 0x80ULL << (8 * at);
      if (escapedBytes(word) != expected) return false;
    }
  }
  return true;
}
static_assert(escapeTestAgreesWithTheTable());

#ifdef __SSE2__
// Sixteen bytes at a time: one bit, lowest first, for each byte that needs an escape or a look
// (unsigned bytes up to 0x1F are those equal to their minimum with 0x1F; a byte beyond ASCII has
// its high bit, which the mask takes as it is).
unsigned escapedBytes16(__m128i bytes) {
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i slash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('/'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  const __m128i marked = _mm_or_si128(_mm_or_si128(control, quote), _mm_or_si128(slash, backslash));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(marked, bytes)));
}

// A text of one to two words as its first and last word, which may overlap, tested in one block;
// false, having written nothing, when a byte of it needs an escape.
template <typename Word>
bool copyPlainEnds(char*& to, const char* from, const char* end) {
  Word head;
  Word tail;
  std::memcpy(&head, from, sizeof head);
  std::memcpy(&tail, end - sizeof tail, sizeof tail);
  __m128i both;
  unsigned used = 0xFFFF;
  if constexpr (sizeof(Word) == 8) {
    both = _mm_set_epi64x(static_cast<long long>(tail), static_cast<long long>(head));
  } else {
    // The block's upper eight bytes are zeros, which would be marked.
    both = _mm_cvtsi64_si128(static_cast<long long>(std::uint64_t{tail} << 32 | head));
    used = 0xFF;
  }
  if ((escapedBytes16(both) & used) != 0) return false;
  const auto size = end - from;
  std::memcpy(to, &head, sizeof head);
  std::memcpy(to + size - sizeof tail, &tail, sizeof tail);
  to += size;
  return true;
}
#endif

// Writes the escape of a byte that needs one; returns the end of what it wrote.
char* copyEscape(char* to, char byte) {
  static constexpr char hex[] = "0123456789ABCDEF";
  const auto c = static_cast<unsigned char>(byte);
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
  return to;
}

// Writes what the byte at `from` starts, which a test marked: its escape, or the characters
// beyond ASCII that follow from it, each valid sequence as it is and each invalid one as U+FFFD
// (three bytes, within the room of an escape), so that the text is valid UTF-8 whatever it held.
// Returns the end of what it wrote and moves `from` past what it took.
char* copyMarked(char* to, const char*& from, const char* end) {
  if (static_cast<unsigned char>(*from) < 0x80) return copyEscape(to, *from++);
  const auto* p = reinterpret_cast<const unsigned char*>(from);
  const auto* const last = reinterpret_cast<const unsigned char*>(end);
  while (p != last && *p >= 0x80) {
    const int length = utf8SequenceAt(p, last);
    if (length > 0) {
      std::memcpy(to, p, static_cast<std::size_t>(length));
      to += length;
      p += length;
    } else {
      std::memcpy(to, "\xEF\xBF\xBD", 3);
      to += 3;
      p -= length;
    }
  }
  from = reinterpret_cast<const char*>(p);
  return to;
}

}  // namespace

void throwUnrepresentableJson() {
  throw boost::property_tree::json_parser::json_parser_error("ptree contains data that cannot be represented in JSON format",
                                                             std::string(), 0);
}

char* copyJsonEscaped(char* to, std::string_view text) {
  const char* from = text.data();
  const char* const end = from + text.size();
  // Sixteen, then eight bytes at a time, as most of a record's text is plain: the block goes out
  // whole, and where a byte of it needs an escape, the bytes before it stand and the escape is
  // written over the rest. The memory has room for that: six times what is left, at least as
  // much as the block.
#ifdef __SSE2__
  while (end - from >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
    const unsigned marks = escapedBytes16(bytes);
    if (marks == 0) {
      to += 16;
      from += 16;
      continue;
    }
    const int plainBefore = std::countr_zero(marks);
    from += plainBefore;
    to = copyMarked(to + plainBefore, from, end);
  }
  // The last few bytes of a longer text as the block that ends with them, when it is all plain
  // (as with the word below); of a shorter one, as its first and last eight (or four) bytes, which
  // may overlap, tested in one block.
  if (from != end && text.size() >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
    if (escapedBytes16(bytes) == 0) {
      const auto left = end - from;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + left - 16), bytes);
      return to + left;
    }
  } else if (end - from >= 8) {
    if (copyPlainEnds<std::uint64_t>(to, from, end)) return to;
  } else if (end - from >= 4) {
    if (copyPlainEnds<std::uint32_t>(to, from, end)) return to;
  }
#endif
  while (end - from >= 8) {
    std::uint64_t bytes;
    std::memcpy(&bytes, from, 8);
    std::memcpy(to, &bytes, 8);
    const std::uint64_t marks = escapedBytes(bytes);
    if (marks == 0) {
      to += 8;
      from += 8;
      continue;
    }
    const int plainBefore = std::countr_zero(marks) / 8;
    from += plainBefore;
    to = copyMarked(to + plainBefore, from, end);
  }
  // The last few bytes of a longer text as the word that ends with them, when it is all plain: its
  // bytes before them went out unchanged just before, and are written again alike.
  if (from != end && text.size() >= 8) {
    std::uint64_t bytes;
    std::memcpy(&bytes, end - 8, 8);
    if (escapedBytes(bytes) == 0) {
      const auto left = end - from;
      std::memcpy(to + left - 8, &bytes, 8);
      return to + left;
    }
  }
  while (from != end) {
    if (plainBytes.value[static_cast<unsigned char>(*from)]) {
      *to++ = *from++;
    } else {
      to = copyMarked(to, from, end);
    }
  }
  return to;
}

void appendJsonEscaped(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.resize(start + kJsonEscapedGrowth * text.size());
  out.resize(static_cast<std::size_t>(copyJsonEscaped(out.data() + start, text) - out.data()));
}

void writeCompactJson(const ptree& tree, std::string& out) {
  if (!representable(tree, true)) throwUnrepresentableJson();
  writeNode(tree, true, out);
  out += '\n';
}

}  // namespace Velun
