#include "web/server/script_text.h"

#include <cstdint>
#include <cstdio>

namespace Velun {

namespace {

void appendUnit(std::string& out, std::uint32_t unit) {
  char escape[8];
  // Six characters and the terminator fit the buffer because callers pass units of at most 0xFFFF.
  std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(unit));
  out += escape;
}

void appendCodePoint(std::string& out, std::uint32_t code) {
  if (code < 0x10000) {
    appendUnit(out, code);
    return;
  }
  // Beyond 16 bits JavaScript needs a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D
  // give D83D and lower ten bits 0x200 give DE00.
  code -= 0x10000;
  appendUnit(out, 0xD800 + (code >> 10));
  appendUnit(out, 0xDC00 + (code & 0x3FF));
}

bool isPlain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == ',' ||
         c == '.' || c == '_' || c == '-' || c == ':';
}

// One UTF-8 character starting at i; advances i. U+FFFD for a malformed sequence.
std::uint32_t decode(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i++]);
  int extra = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) return lead;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    code = lead & 0x07;
  } else {
    return 0xFFFD;
  }
  for (int k = 0; k < extra; ++k) {
    // The byte that breaks the sequence is not consumed, so the next call starts with it: C3 41
    // gives U+FFFD and then "A".
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0xFFFD;
    code = (code << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  return code > 0x10FFFF ? 0xFFFD : code;
}

}  // namespace

std::string scriptString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (isPlain(c)) {
      out += static_cast<char>(c);
      ++i;
    } else {
      appendCodePoint(out, decode(text, i));
    }
  }
  out += '"';
  return out;
}

}  // namespace Velun
