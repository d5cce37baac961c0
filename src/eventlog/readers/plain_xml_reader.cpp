// The reader follows the parser step by step on the text it takes: the same character classes
// (the parser's own tables), the same nodes in the same order, text between elements kept as data
// whatever it holds (white space too), closing tags ended by any name. Where the parser would
// decode, skip, read a NUL as the end or refuse, the reader declines instead, so that every such
// text takes the parser's own way. Like the parser's, its loops stop at the terminating NUL.
#include "eventlog/readers/plain_xml_reader.h"

#include <bit>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace Velun {
namespace {

namespace rapidxml = boost::property_tree::detail::rapidxml;
using Tables = rapidxml::internal::lookup_tables<0>;
using XmlDocument = rapidxml::xml_document<char>;
using XmlNode = rapidxml::xml_node<char>;

static_assert(std::endian::native == std::endian::little, "the first byte of a word is its lowest");

unsigned char byteOf(char c) { return static_cast<unsigned char>(c); }

// The bytes each part of the text runs over. A name stops at "<" too, which the parser would take
// in it, and an attribute value at "<" and ">" (besides its quote, a reference and a NUL): with
// "<" only before tags and ">" only after them or in data, the nesting check before the parser
// counts no deeper than the text is, and so refuses none of the texts the reader takes.
struct PlainBytes {
  unsigned char name[256];
  unsigned char value[2][256];  // within '...' and "..."
  PlainBytes() : name(), value() {
    for (int c = 0; c < 256; ++c) {
      name[c] = Tables::lookup_node_name[c] != 0 && c != '<';
      const bool plain = c != '&' && c != '<' && c != '>' && c != '\0';
      value[0][c] = plain && c != '\'';
      value[1][c] = plain && c != '"';
    }
  }
};
const PlainBytes plainBytes;

// Eight bytes at a time: a mark at each byte of the word that equals `byte`; the lowest mark is
// always the first such byte.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
std::uint64_t bytesEqual(std::uint64_t word, char byte) {
  const std::uint64_t x = word ^ (kOnes * byteOf(byte));
  return (x - kOnes) & ~x & (kOnes << 7);
}

#ifdef __SSE2__
// Sixteen bytes at a time: one bit, lowest first, for each byte equal to one of the stops.
__m128i load16(const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
__m128i equal16(__m128i bytes, char byte) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(byte)); }
unsigned marks16(__m128i stops) { return static_cast<unsigned>(_mm_movemask_epi8(stops)); }
#endif

class PlainXmlReader {
 public:
  PlainXmlReader(const std::string& text, XmlDocument& document, int maxDepth)
      : at_(const_cast<char*>(text.c_str())), end_(at_ + text.size()), document_(document), maxDepth_(maxDepth) {}

  bool read() {
    // A byte order mark is the parser's to skip, a NUL inside the text its end. Without a NUL
    // inside, the scans below stop at the terminating one only, and the word scans need not look
    // for one.
    if (byteOf(*at_) == 0xEF || std::memchr(at_, '\0', static_cast<std::size_t>(end_ - at_)) != nullptr) return false;
    for (;;) {
      skipSpace();
      // The end, or a NUL inside the text or any other byte, which the reader leaves alone.
      if (*at_ != '<') return at_ == end_;
      ++at_;
      if (!startOfElement() || !element(document_, 1)) return false;
    }
  }

 private:
  void skipSpace() { at_ = skipAll(Tables::lookup_whitespace, at_); }
  void skipName() { at_ = skipAll(plainBytes.name, at_); }
  // Past the bytes the table marks, from `at`. A local pointer: the table's bytes may alias the
  // reader's position, which a loop over at_ itself would store at every byte.
  static char* skipAll(const unsigned char* table, char* at) {
    while (table[byteOf(*at)] != 0) ++at;
    return at;
  }
  // The name of an end tag, most often the element's own, which is then passed at once: its bytes
  // are name bytes, so the name ends where the element's does when the next byte is none.
  void skipEndName(const XmlNode& element) {
    const std::size_t size = element.name_size();
    // The element's name stands before the reader, so eight bytes from it lie within the text too.
    if (size <= 8 && end_ - at_ >= 8) {
      std::uint64_t here;
      std::uint64_t own;
      std::memcpy(&here, at_, sizeof here);
      std::memcpy(&own, element.name(), sizeof own);
      const std::uint64_t bytes = size == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * size)) - 1;
      if (((here ^ own) & bytes) == 0 && plainBytes.name[byteOf(at_[size])] == 0) {
        at_ += size;
        return;
      }
    }
    skipName();
  }
  // Moves the reader by whole blocks to the first of the four bytes (one may be given twice);
  // false when what is left is too short for a block, for a byte loop to finish.
  bool skipBlocksTo(char a, char b, char c, char d) {
#ifdef __SSE2__
    for (; end_ - at_ >= 16; at_ += 16) {
      const __m128i bytes = load16(at_);
      const unsigned stops = marks16(_mm_or_si128(_mm_or_si128(equal16(bytes, a), equal16(bytes, b)),
                                                  _mm_or_si128(equal16(bytes, c), equal16(bytes, d))));
      if (stops != 0) {
        at_ += std::countr_zero(stops);
        return true;
      }
    }
#endif
    for (; end_ - at_ >= 8; at_ += 8) {
      std::uint64_t word;
      std::memcpy(&word, at_, sizeof word);
      const std::uint64_t stops = bytesEqual(word, a) | bytesEqual(word, b) | bytesEqual(word, c) | bytesEqual(word, d);
      if (stops != 0) {
        at_ += std::countr_zero(stops) / 8;
        return true;
      }
    }
    return false;
  }
  // Data up to the next "<", "&" or NUL.
  void skipData() {
    if (!skipBlocksTo('<', '&', '<', '&')) at_ = skipAll(Tables::lookup_text_pure_no_ws, at_);
  }
  // An attribute value up to its quote or a byte the reader declines.
  void skipValue(char quote) {
    if (!skipBlocksTo('<', '>', quote, '&')) at_ = skipAll(plainBytes.value[quote == '"' ? 1 : 0], at_);
  }

  // After "<": an element, not a "<!" or "<?" node (an empty name is refused by element()).
  bool startOfElement() const { return *at_ != '!' && *at_ != '?'; }

  // The element whose name starts at the reader, appended to the parent.
  bool element(XmlNode& parent, int depth) {
    if (depth > maxDepth_) return false;
    char* const name = at_;
    skipName();
    if (at_ == name) return false;
    XmlNode* const node = document_.allocate_node(rapidxml::node_element);
    node->name(name, static_cast<std::size_t>(at_ - name));
    parent.append_node(node);
    skipSpace();
    if (!attributes(*node)) return false;
    if (*at_ == '/') {
      if (at_[1] != '>') return false;
      at_ += 2;
      return true;
    }
    if (*at_ != '>') return false;
    ++at_;
    return contents(*node, depth);
  }

  bool attributes(XmlNode& node) {
    while (Tables::lookup_attribute_name[byteOf(*at_)] != 0) {
      char* const name = at_;
      at_ = skipAll(Tables::lookup_attribute_name, at_ + 1);
      const auto nameSize = static_cast<std::size_t>(at_ - name);
      skipSpace();
      if (*at_ != '=') return false;
      ++at_;
      skipSpace();
      const char quote = *at_;
      if (quote != '\'' && quote != '"') return false;
      char* const value = ++at_;
      skipValue(quote);
      if (*at_ != quote) return false;
      // Names and values set after the allocation: the allocation measures a text given with size
      // 0 up to a NUL.
      auto* const attribute = document_.allocate_attribute();
      attribute->name(name, nameSize);
      attribute->value(value, static_cast<std::size_t>(at_ - value));
      node.append_attribute(attribute);
      ++at_;
      skipSpace();
    }
    return true;
  }

  // What follows the start tag up to and with the end tag: data, child elements.
  bool contents(XmlNode& node, int depth) {
    for (;;) {
      if (*at_ != '<') {
        // Data up to the next tag; the parser decodes references and stops at a NUL.
        char* const value = at_;
        skipData();
        if (*at_ != '<' || at_ == value) return false;
        const auto size = static_cast<std::size_t>(at_ - value);
        XmlNode* const data = document_.allocate_node(rapidxml::node_data);
        data->value(value, size);
        node.append_node(data);
        // The element's value is its first data, as the parser sets it.
        if (node.value_size() == 0) node.value(value, size);
      }
      ++at_;
      if (*at_ == '/') {
        // The end tag, whatever name it gives.
        ++at_;
        skipEndName(node);
        skipSpace();
        if (*at_ != '>') return false;
        ++at_;
        return true;
      }
      if (!startOfElement() || !element(node, depth + 1)) return false;
    }
  }

  // The text ends with a NUL at end_ (a std::string's terminator), which stops every loop.
  char* at_;
  char* const end_;
  XmlDocument& document_;
  const int maxDepth_;
};

}  // namespace

bool readPlainXml(const std::string& text, XmlDocument& document, int maxDepth) {
  return PlainXmlReader(text, document, maxDepth).read();
}

}  // namespace Velun
