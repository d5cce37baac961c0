/*
 * Converts between UTF-8 and UTF-16 and measures zero-terminated UTF-16 text. Both conversions go
 * through a code point for each character and leave out malformed input they detect instead of
 * failing or putting a replacement, so a result may be shorter than its input suggests and callers
 * get no sign of it.
 */
#include "win/sim/text.h"

namespace win::sim {

std::u16string utf8To16(std::string_view text) {
  std::u16string out;
  // Enough for any input, since no sequence yields more units than it has bytes.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      ++i;  // a stray continuation or invalid lead byte is skipped
      continue;
    }
    if (i + extra >= text.size()) {
      break;  // truncated sequence at the end
    }
    bool valid = true;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      // Each continuation byte adds six bits: E2 82 AC builds 0x2, 0x82 and then 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!valid) {
      // Steps over the lead byte only, so the byte that broke the sequence is read again as a
      // start of its own: C3 41 still gives "A".
      ++i;
      continue;
    }
    i += extra + 1;
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;  // surrogates are not characters
    if (cp > 0xFFFF) {
      // Splits the 20 bits left after the subtraction into two surrogates: 0x1F600 leaves 0xF600,
      // which gives D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16To8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        // The low surrogate is used up here; otherwise the loop would meet it again as an unpaired
        // one.
        ++i;
      } else {
        continue;  // unpaired high surrogate
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      continue;  // unpaired low surrogate
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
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
  return out;
}

// Counts UTF-16 units, not characters, and gives 0 for null. Other text must end in a zero unit,
// as nothing else stops the loop.
std::size_t wideLength(const char16_t* text) {
  std::size_t n = 0;
  if (text != nullptr) {
    while (text[n] != 0) ++n;
  }
  return n;
}

}  // namespace win::sim
