/*
 * Reads a message text once into pieces, plain runs and inserts, and then fills the inserts
 * through a callback. The MessageTemplate constructor does all the parsing and folds escapes and
 * line breaks into plain text, so an expansion only walks the pieces in order. expandMessage
 * builds such a template for a single use. formatNumber stands apart: a callback can use it to
 * print a number by an insert's format.
 */
#include "win/sim/eventlog/message_format.h"

#include <cctype>
#include <cstdio>

namespace win::sim {

namespace {

bool isMessageDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> formatNumber(std::string_view format, std::uint64_t value) {
  std::size_t i = 0;
  std::string spec = "%";
  while (i < format.size() && (format[i] == '-' || format[i] == '+' || format[i] == ' ' || format[i] == '#' ||
                               format[i] == '0')) {
    spec += format[i++];
  }
  for (int part = 0; part < 2; ++part) {
    if (part == 1) {
      if (i >= format.size() || format[i] != '.') break;
      spec += format[i++];
    }
    std::size_t digits = 0;
    // A fourth digit is left over and fails the size check below, so "1234d" gives nothing.
    while (i < format.size() && isMessageDigit(format[i]) && digits < 3) {
      spec += format[i++];
      ++digits;
    }
  }
  std::string_view size = format.substr(i);
  bool wide = false;
  // A size counts only with exactly one letter after it, which keeps "lld" from being taken for
  // "l". I64 and ll print 64 bits; "lu" takes the low 32.
  for (const std::string_view prefix : {"I64", "ll", "I32", "h", "l", "w"}) {
    if (size.starts_with(prefix) && size.size() == prefix.size() + 1) {
      wide = prefix == "I64" || prefix == "ll";
      size.remove_prefix(prefix.size());
      break;
    }
  }
  if (size.size() != 1) return std::nullopt;
  const char conversion = size[0];
  char out[96];
  switch (conversion) {
    case 'd':
    case 'i':
      spec += "lld";
      // Unless wide, the sign comes from the low 32 bits: 0xFFFFFFFF prints as -1 with "d" and as
      // 4294967295 with "u".
      std::snprintf(out, sizeof(out), spec.c_str(),
                    wide ? static_cast<long long>(value) : static_cast<long long>(static_cast<std::int32_t>(value)));
      return std::string(out);
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      spec += "ll";
      spec += conversion;
      std::snprintf(out, sizeof(out), spec.c_str(),
                    wide ? static_cast<unsigned long long>(value)
                         : static_cast<unsigned long long>(static_cast<std::uint32_t>(value)));
      return std::string(out);
    case 'c':
      return std::string(1, static_cast<char>(value & 0xFF));
    default:
      return std::nullopt;
  }
}

MessageTemplate::MessageTemplate(std::string_view text, bool ignoreInserts, bool joinLines) {
  if (ignoreInserts) {
    plain(text);
    return;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain text up to the next insert or line break goes over in one piece.
    std::size_t special = i;
    while (special < text.size() && text[special] != '%' && text[special] != '\r' && text[special] != '\n') ++special;
    if (special > i) {
      plain(text.substr(i, special - i));
      i = special;
      if (i == text.size()) break;
    }
    const char c = text[i];
    // With joinLines a "\r\n" gives one blank: the "\r" is skipped because "\n" follows it, and
    // the "\n" gives the blank.
    if (c == '\r' || c == '\n') {
      if (!joinLines) {
        plain(text.substr(i, 1));
      } else if (c == '\n' || i + 1 >= text.size() || text[i + 1] != '\n') {
        plain(" ");
      }
      continue;
    }
    if (c != '%' || i + 1 >= text.size()) {
      plain(text.substr(i, 1));
      continue;
    }
    const char next = text[++i];
    if (next == '0') break;  // the end of the text, without its line break
    if (isMessageDigit(next)) {
      // Never 0, since %0 has already left the loop; expandWith relies on 0 meaning plain text. A
      // third digit isn't taken: %123 is insert 12 and a plain 3.
      unsigned n = static_cast<unsigned>(next - '0');
      const std::size_t start = i - 1;
      if (i + 1 < text.size() && isMessageDigit(text[i + 1])) n = n * 10 + static_cast<unsigned>(text[++i] - '0');
      std::string_view format = "s";
      if (i + 1 < text.size() && text[i + 1] == '!') {
        // Without a closing mark the format stays "s" and the "!" goes on as plain text.
        const std::size_t close = text.find('!', i + 2);
        if (close != std::string_view::npos) {
          format = text.substr(i + 2, close - i - 2);
          i = close;
        }
      }
      pieces_.push_back({std::string(text.substr(start, i + 1 - start)), n, std::string(format)});
      continue;
    }
    switch (next) {
      case 'n': plain("\r\n"); break;
      case 'r': plain("\r"); break;
      case 't': plain("\t"); break;
      case 'b': plain(" "); break;
      default: plain(text.substr(i, 1)); break;  // %% %. %! and a blank stand for themselves
    }
  }
}

void MessageTemplate::plain(std::string_view text) {
  plainSize_ += text.size();
  // Neighbouring plain runs share one piece, so "a%%b" ends up as the single piece "a%b".
  if (pieces_.empty() || pieces_.back().insert != 0) pieces_.emplace_back();
  pieces_.back().text += text;
}

bool MessageTemplate::expandInto(const InsertSource& insert, std::string& out) const {
  // An empty std::function counts as having no value for the insert, instead of throwing when
  // called.
  return expandWith([&insert](unsigned n, std::string_view format, std::string& to) { return insert && insert(n, format, to); },
                    out);
}

Expanded expandMessage(std::string_view text, const InsertSource& insert, bool ignoreInserts, bool joinLines) {
  const MessageTemplate message(text, ignoreInserts, joinLines);
  Expanded result;
  result.text.reserve(message.plainSize());
  result.unresolved = !message.expandInto(insert, result.text);
  return result;
}

}  // namespace win::sim
