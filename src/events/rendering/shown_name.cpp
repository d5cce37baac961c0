/*
 * Writes names and field texts so that they stay valid UTF-8 and readable, each troublesome byte
 * becoming "<x", two hex digits and ">". One byte walk serves both: a field has its control
 * characters escaped at once and its delimiter neutralised afterwards, while a name keeps them,
 * DEL apart, until lineName escapes them in a second step. shownName and lineName return either
 * their input or a view of the caller's scratch string, so the result lasts only as long as both
 * stay unchanged.
 */
#include "events/rendering/shown_name.h"

#include <algorithm>

#include "base/utf8_sequence.h"
#include "events/rendering/event_text.h"

namespace Velun {

namespace {

constexpr char kShownNameHex[] = "0123456789abcdef";
// Escaped itself, so that a literal "<x0a>" in a text comes out as "<x3c>x0a>" and cannot pass for
// an escaped line feed.
constexpr char kShownNameEscapeOpen = '<';

void appendShownByte(std::string& out, unsigned char c) {
  out += kShownNameEscapeOpen;
  out += 'x';
  out += kShownNameHex[c >> 4];
  out += kShownNameHex[c & 0x0F];
  out += '>';
}

bool isShownControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Whether an ASCII byte is written as its escape. DEL always is: unlike the other control
// characters, a JSON body would carry it raw.
bool escapesAscii(unsigned char c, bool controls, NameEscape escape) {
  return c == kShownNameEscapeOpen || c == 0x7F || (controls && isShownControl(c)) ||
         (escape == NameEscape::BACKSLASH && c == '\\');
}

// Appends the text with the bytes of each invalid UTF-8 sequence, each "<" and what the flags
// ask for escaped.
void appendBytesShown(std::string& out, std::string_view text, bool controls, NameEscape escape) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (escapesAscii(c, controls, escape)) {
        appendShownByte(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++p;
      continue;
    }
    // A positive result is the length of a valid sequence, copied whole; a negative one counts the
    // invalid bytes to escape.
    const int length = utf8SequenceAt(p, end);
    if (length > 0) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
      p += length;
    } else {
      for (int i = 0; i < -length; ++i) appendShownByte(out, *p++);
    }
  }
}

// Whether appendBytesShown would change the text.
bool needsShowing(std::string_view text, bool controls, NameEscape escape) {
  // Has to step through the text as appendBytesShown does: a byte missed here would leave
  // shownName returning the name unescaped.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    if (*p < 0x80) {
      if (escapesAscii(*p, controls, escape)) return true;
      ++p;
      continue;
    }
    const int length = utf8SequenceAt(p, end);
    if (length < 0) return true;
    p += length;
  }
  return false;
}

}  // namespace

void appendEventField(std::string& out, std::string_view text, std::string_view delimiter, NameEscape escape) {
  const std::size_t start = out.size();
  appendBytesShown(out, text, true, escape);
  neutraliseDelimiter(out, start, delimiter);
}

std::string_view shownName(std::string_view name, std::string& scratch, NameEscape escape) {
  if (!needsShowing(name, false, escape)) return name;
  // The name must not lie in scratch, which is emptied before the name is read.
  scratch.clear();
  appendBytesShown(scratch, name, false, escape);
  return scratch;
}

void appendShownName(std::string& out, std::string_view name, NameEscape escape) {
  appendBytesShown(out, name, false, escape);
}

// Leaves "<" alone, since escaping it again would garble the escapes already in the shown name.
// That name must be held outside this scratch.
std::string_view lineName(std::string_view shown, std::string& scratch) {
  if (std::none_of(shown.begin(), shown.end(), [](char c) { return isShownControl(static_cast<unsigned char>(c)); })) {
    return shown;
  }
  scratch.clear();
  for (const char c : shown) {
    if (isShownControl(static_cast<unsigned char>(c))) {
      appendShownByte(scratch, static_cast<unsigned char>(c));
    } else {
      scratch += c;
    }
  }
  return scratch;
}

}  // namespace Velun
