#include "fim/change_text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/utf8_sequence.h"
#include "events/rendering/event_text.h"
#include "fim/schedule/local_zone.h"

namespace FIM {

namespace {

struct ChangeClock {
  int year;
  unsigned month;
  unsigned day;
  long hour;
  long minute;
  long second;
};

ChangeClock changeClockOf(std::int64_t seconds) {
  const std::chrono::sys_seconds time{std::chrono::seconds{seconds}};
  const auto days = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss clock{time - days};
  return {static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
          static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
          static_cast<long>(clock.seconds().count())};
}

}  // namespace

void appendIsoTime(std::string& out, std::int64_t seconds) {
  const ChangeClock c = changeClockOf(seconds);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  out += text;
}

void appendDisplayTime(std::string& out, std::int64_t seconds) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const ChangeClock c = changeClockOf(seconds + Velun::localOffsetAt(seconds));
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%s-%02u %02ld:%02ld:%02ld", c.year, months[(c.month - 1) % 12], c.day, c.hour,
                c.minute, c.second);
  out += text;
}

namespace {

constexpr char kChangeHex[] = "0123456789abcdef";

// The escape of one byte of a name, "<xNN>": "<" cannot be part of a Windows name, so the escape
// never reads as a name or a folder (a backslash escape right after a separator would), and a
// "<" that a name does hold (a registry name, a file on a drive of bytes) is escaped itself.
constexpr char kNameEscapeOpen = '<';

void appendHexByte(std::string& out, unsigned char c) {
  out += kNameEscapeOpen;
  out += 'x';
  out += kChangeHex[c >> 4];
  out += kChangeHex[c & 0x0F];
  out += '>';
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Appends the text with the bytes of each invalid UTF-8 sequence and each "<" escaped and, when
// asked, each control character so too.
void appendBytesShown(std::string& out, std::string_view text, bool controls) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c == kNameEscapeOpen || (controls && isControl(c))) {
        appendHexByte(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++p;
      continue;
    }
    const int length = Velun::utf8SequenceAt(p, end);
    if (length > 0) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
      p += length;
    } else {
      for (int i = 0; i < -length; ++i) appendHexByte(out, *p++);
    }
  }
}

// Whether appendBytesShown would change the text.
bool needsShowing(std::string_view text, bool controls) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    if (*p < 0x80) {
      if (*p == kNameEscapeOpen || (controls && isControl(*p))) return true;
      ++p;
      continue;
    }
    const int length = Velun::utf8SequenceAt(p, end);
    if (length < 0) return true;
    p += length;
  }
  return false;
}

// A name already shown (shownName) with its control characters escaped too, for a path that a
// CEF or LEEF attribute carries: their escapes leave control characters as they are.
std::string_view lineName(std::string_view shown, std::string& scratch) {
  if (std::none_of(shown.begin(), shown.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); })) {
    return shown;
  }
  scratch.clear();
  for (const char c : shown) {
    if (isControl(static_cast<unsigned char>(c))) {
      appendHexByte(scratch, static_cast<unsigned char>(c));
    } else {
      scratch += c;
    }
  }
  return scratch;
}

}  // namespace

void appendEventField(std::string& out, std::string_view text, std::string_view delimiter) {
  const std::size_t start = out.size();
  appendBytesShown(out, text, true);
  Velun::neutraliseDelimiter(out, start, delimiter);
}

std::string_view shownName(std::string_view name, std::string& scratch) {
  if (!needsShowing(name, false)) return name;
  scratch.clear();
  appendBytesShown(scratch, name, false);
  return scratch;
}

void appendChangeCef(std::string& out, std::string_view source, std::string_view action, std::uint32_t criticality,
                     std::string_view objectName, std::string_view host, const std::string& fields) {
  Velun::appendCefEscaped(out, source, true);
  out += '|';
  Velun::appendCefEscaped(out, action, true);
  out += '|';
  Velun::appendDecimal(out, criticality);
  out += "|filePath=";
  std::string scratch;
  Velun::appendCefEscaped(out, lineName(objectName, scratch), false);
  out += " dvchost=";
  Velun::appendCefEscaped(out, host, false);
  out += " msg=";
  Velun::appendCefEscaped(out, fields, false);
}

void appendChangeLeef(std::string& out, std::string_view source, std::uint32_t criticality, std::string_view host,
                      std::string_view objectName, const std::string& fields) {
  Velun::appendLeefHeaderEscaped(out, source);
  out += '|';
  Velun::appendLeefAttribute(out, "URL", source);
  out += "sev=";
  Velun::appendDecimal(out, criticality);
  out += '\t';
  Velun::appendLeefAttribute(out, "resource", host);
  std::string scratch;
  Velun::appendLeefAttribute(out, "filePath", lineName(objectName, scratch));
  out += "msg=";
  // The last attribute: its fields keep their tabs, which the field escape kept out of the names.
  out += fields;
}

}  // namespace FIM
