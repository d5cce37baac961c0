/*
 * Three independent helpers: one splits a Cookie header into pairs, one undoes the escapes of a
 * request path, one maps a file extension to a content type. They do not call one another and keep
 * no state between calls. The two parsers write into the caller's object: the cookie map is added
 * to, while the decoded string is emptied first.
 */
#include "web/server/http/cookie_header.h"

#include <array>
#include <utility>

#include "platform/common/random_hex.h"

namespace http::server {

namespace {

// Neither "=", ";" nor the space is accepted, and that is what ends a name run in
// parseCookieHeader.
bool isCookieNameByte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case ',':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

void parseCookieHeader(std::string_view value, std::map<std::string, std::string>& cookies) {
  std::size_t i = 0;
  while (i < value.size()) {
    if (!isCookieNameByte(static_cast<unsigned char>(value[i]))) {
      ++i;
      continue;
    }
    std::size_t nameEnd = i;
    while (nameEnd < value.size() && isCookieNameByte(static_cast<unsigned char>(value[nameEnd]))) ++nameEnd;
    if (nameEnd == value.size() || value[nameEnd] != '=') {
      // No shorter name inside the run can be followed by "=" either.
      i = nameEnd;
      continue;
    }
    // In "a=1; b=2" the first value ends at index 3; the ";" and the space are then skipped as
    // non-name bytes. The last value has no ";" and runs to the end.
    std::size_t valueEnd = value.find(';', nameEnd + 1);
    if (valueEnd == std::string_view::npos) valueEnd = value.size();
    cookies[std::string(value.substr(i, nameEnd - i))] = std::string(value.substr(nameEnd + 1, valueEnd - nameEnd - 1));
    i = valueEnd;
  }
}

bool url_decode(const std::string& in, std::string& out) {
  // The input and output must be different strings, or this would empty the input.
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      // Exactly two hexadecimal digits: a sign, blanks or a single digit are not an escape.
      if (i + 2 >= in.size()) return false;
      const int high = Velun::hexDigitValue(in[i + 1]);
      const int low = Velun::hexDigitValue(in[i + 2]);
      if (high < 0 || low < 0) return false;
      // "%41" gives 4 * 16 + 1 = 65, "A"; the loop's own step then passes the second digit.
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (in[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(in[i]);
    }
  }
  return true;
}

std::string extension_to_type(const std::string& extension) {
  static const std::array<std::pair<const char*, const char*>, 11> types = {{
      {"gif", "image/gif"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"jpg", "image/jpeg"},
      {"png", "image/png"},
      {"json", "application/json"},
      {"css", "text/css"},
      {"ico", "image/x-icon"},
      {"ttf", "application/x-font-ttf"},
      {"js", "application/javascript"},
      {"svg", "image/svg+xml"},
  }};
  for (const auto& [ext, type] : types) {
    if (extension == ext) return type;
  }
  return "text/plain";
}

}  // namespace http::server
