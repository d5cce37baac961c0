/*
 * Converts between UTF-8 and UTF-16 and treats malformed input in two ways. The plain conversions
 * drop whatever is not valid, while fileNameTo8() keeps unpaired surrogates, so that names
 * differing only in those stay distinct. Both directions to UTF-8 copy the ASCII beginning first
 * and decode only from there on.
 */
#include "win/sim/host/text.h"

namespace win::sim {

// Needs i < n. Moves i forward by at least one even on failure, so a caller's loop always ends; cp
// means something only when the result is true.
bool decodeUtf8(const unsigned char* s, std::size_t n, std::size_t& i, char32_t& cp) {
  const unsigned char c = s[i];
  std::size_t extra = 0;
  char32_t min = 0;
  if (c < 0x80) {
    cp = c;
    ++i;
    return true;
  }
  // C0 and C1 are not accepted as first bytes, since they could only begin overlong forms of
  // ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
    cp = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    cp = c & 0x0F;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return false;
  }
  std::size_t k = 1;
  for (; k <= extra; ++k) {
    if (i + k >= n || (s[i + k] & 0xC0) != 0x80) break;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  // Skips only the bytes that fitted, so the one that broke the sequence is read afresh: in E2 82
  // 41 the first two are dropped and 41 is still decoded as "A".
  if (k <= extra) {
    i += k;
    return false;
  }
  i += extra + 1;
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
  return cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

std::u16string utf8To16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    if (!decodeUtf8(bytes, text.size(), i, cp)) continue;
    if (cp > 0xFFFF) {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

namespace {

// UTF-8 of a code point below U+110000 (a surrogate in the generalised form).
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The units' ASCII beginning, one unit one byte, with room for the rest: every path the agent
// opens comes this way, and nearly all are ASCII.
std::size_t asciiStart(std::u16string_view text, std::string& out) {
  std::size_t ascii = 0;
  while (ascii < text.size() && text[ascii] < 0x80) ++ascii;
  // One byte per unit is only a starting size; other characters can make the string grow.
  out.reserve(text.size());
  out.resize(ascii);
  for (std::size_t i = 0; i < ascii; ++i) out[i] = static_cast<char>(text[i]);
  return ascii;
}

}  // namespace

std::string utf16To8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = asciiStart(text, out); i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra step of i passes over the
        // low half.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
      } else {
        continue;  // unpaired high surrogate
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      continue;  // unpaired low surrogate
    }
    appendUtf8(out, cp);
  }
  return out;
}

std::string fileNameTo8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = asciiStart(text, out); i < text.size(); ++i) {
    char32_t cp = text[i];
    // Pairs are tested first, so a low surrogate in DC80 to DCFF stands for a raw byte only when
    // no high one precedes it.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
      // DCE9 becomes the single byte E9. Other unpaired surrogates fall through to the three-byte
      // form, D800 giving ED A0 80.
      out.push_back(static_cast<char>(cp - 0xDC00));
      continue;
    }
    appendUtf8(out, cp);
  }
  return out;
}

// A null pointer counts as empty text.
std::size_t wideLength(const char16_t* text) {
  std::size_t n = 0;
  if (text != nullptr) {
    while (text[n] != 0) ++n;
  }
  return n;
}

}  // namespace win::sim
