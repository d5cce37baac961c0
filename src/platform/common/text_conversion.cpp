#include "platform/common/text_conversion.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace Velun {

namespace {

// How many units the text begins with that are ASCII: eight bytes at a time, each unit's bits
// above the seven of ASCII tested at once.
template <class From>
std::size_t asciiPrefix(std::basic_string_view<From> text) {
  constexpr std::size_t perWord = 8 / sizeof(From);
  constexpr std::uint64_t unitMask = sizeof(From) == 1 ? 0x80 : 0xFF80;
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < perWord; ++i) mask |= unitMask << (i * 8 * sizeof(From));
  std::size_t at = 0;
  for (; at + perWord <= text.size(); at += perWord) {
    std::uint64_t units;
    std::memcpy(&units, text.data() + at, 8);
    if ((units & mask) != 0) break;
  }
  while (at < text.size() && static_cast<std::make_unsigned_t<From>>(text[at]) < 0x80) ++at;
  return at;
}

// The ASCII part, which is most of what the system's texts hold (paths, an event record's XML,
// its names), unit for unit, with room for the rest; returns how much of the text that was.
template <class To, class From>
std::size_t copyAsciiPrefix(std::basic_string_view<From> text, std::basic_string<To>& out) {
  const std::size_t ascii = asciiPrefix(text);
  out.reserve(text.size());
  out.resize(ascii);
  To* const copied = out.data();
  for (std::size_t i = 0; i < ascii; ++i) copied[i] = static_cast<To>(text[i]);
  return ascii;
}

constexpr char16_t kEscapeBase = 0xDC00;  // a byte that is no UTF-8 becomes U+DC00 + byte

constexpr bool isHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool isLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
constexpr bool isEscapedByte(char32_t c) { return c >= 0xDC80 && c <= 0xDCFF; }

// The length of the sequence at p when it is valid UTF-8 or a surrogate in the generalised
// three-byte form (lead ED, second byte A0..BF), with its code point; 0 when the byte at p
// starts no such sequence. Overlong forms and values above U+10FFFF are never valid.
std::size_t sequenceAt(const unsigned char* p, const unsigned char* end, char32_t& cp) {
  const unsigned char lead = *p;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char c = p[i];
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  return length;
}

// The UTF-16 of bytes, where the ASCII prefix ends (see the header).
void appendWide(std::string_view text, std::size_t at, std::u16string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
  const auto* const end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
  // Whether the last unit written is a high surrogate read from its three-byte form: a low
  // surrogate written next would pair with it and name another character, so the high one then
  // goes back to being its three bytes.
  bool lastIsLoneHigh = false;
  auto writeLow = [&](char16_t unit) {
    if (lastIsLoneHigh) {
      const char16_t high = out.back();
      out.pop_back();
      out.push_back(kEscapeBase + 0xED);
      out.push_back(static_cast<char16_t>(kEscapeBase + (0xA0 | ((high >> 6) & 0x1F))));
      out.push_back(static_cast<char16_t>(kEscapeBase + (0x80 | (high & 0x3F))));
      lastIsLoneHigh = false;
    }
    out.push_back(unit);
  };
  while (p != end) {
    if (*p < 0x80) {
      out.push_back(*p++);
      lastIsLoneHigh = false;
      continue;
    }
    char32_t cp = 0;
    const std::size_t length = sequenceAt(p, end, cp);
    if (length == 0 || isEscapedByte(cp)) {
      // A byte that is no UTF-8; the three bytes of an escaped one are each taken as such, so
      // that U+DC80..U+DCFF always stand for bytes.
      const std::size_t bytes = length == 0 ? 1 : length;
      for (std::size_t i = 0; i < bytes; ++i) writeLow(static_cast<char16_t>(kEscapeBase + p[i]));
      p += bytes;
      continue;
    }
    p += length;
    if (isLowSurrogate(cp)) {
      writeLow(static_cast<char16_t>(cp));
    } else if (isHighSurrogate(cp)) {
      out.push_back(static_cast<char16_t>(cp));
      lastIsLoneHigh = true;
    } else if (cp > 0xFFFF) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
      lastIsLoneHigh = false;
    } else {
      out.push_back(static_cast<char16_t>(cp));
      lastIsLoneHigh = false;
    }
  }
}

// The bytes of units, where the ASCII prefix ends (see the header).
void appendNarrow(std::u16string_view text, std::size_t at, std::string& out) {
  for (std::size_t i = at; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    if (isHighSurrogate(cp) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (isEscapedByte(cp)) {
      out.push_back(static_cast<char>(cp - kEscapeBase));
      continue;
    }
    // Any other unit, an unpaired surrogate too, in UTF-8's (generalised) form.
    if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    } else {
      if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      }
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::u16string toWide(std::string_view text) {
  std::u16string out;
  const std::size_t ascii = copyAsciiPrefix(text, out);
  if (ascii != text.size()) appendWide(text, ascii, out);
  return out;
}

std::string toNarrow(std::u16string_view text) {
  std::string out;
  const std::size_t ascii = copyAsciiPrefix(text, out);
  if (ascii != text.size()) appendNarrow(text, ascii, out);
  return out;
}

}  // namespace Velun
