/*
 * Turns a stream of bytes into a request with a state machine that takes one byte per step. The
 * header lines are stored as they arrive, and interpretHeader acts on each value when its line
 * ends, which settles how long the body is. After the last body byte finishBody decodes a form or
 * cuts a multipart body into pieces, and each piece goes through a second parser in part mode.
 * Nothing resets a parser, so each request needs a new one, and the same request object must be
 * passed for all of its bytes.
 */
#include "web/server/http/request_parser.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/regex.hpp>

#include "web/server/http/cookie_header.h"
#include "platform/common/random_hex.h"

namespace http::server {

namespace {

bool isChar(int c) { return c >= 0 && c <= 127; }
bool isControl(int c) { return (c >= 0 && c <= 31) || c == 127; }
bool isSpecial(int c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\': case '"':
    case '/': case '[': case ']': case '?': case '=': case '{': case '}': case ' ': case '\t':
      return true;
    default:
      return false;
  }
}
bool isToken(int c) { return isChar(c) && !isControl(c) && !isSpecial(c); }
bool isDigit(int c) { return c >= '0' && c <= '9'; }
// Bytes from 128 up count as text in the target and in header values.
bool isText(int c) { return !isControl(c); }

// More digits than this in a version number cannot be a real version and would overflow.
constexpr int MAX_VERSION_DIGITS = 3;

// METHOD_START must stay 0, the initial value of state_, and HTTP_H to HTTP_SLASH must stay
// consecutive, because consume steps through them by incrementing state_.
enum State : std::int32_t {
  METHOD_START = 0,
  METHOD = 1,
  PATH = 2,
  QUERY_NAME = 3,
  QUERY_VALUE = 4,
  HTTP_H = 5,
  HTTP_T1 = 6,
  HTTP_T2 = 7,
  HTTP_P = 8,
  HTTP_SLASH = 9,
  MAJOR_START = 10,
  MAJOR = 11,
  MINOR_START = 12,
  MINOR = 13,
  REQUEST_LINE_LF = 14,
  HEADER_LINE_START = 15,
  CONTINUATION = 16,
  HEADER_NAME = 17,
  SPACE_AFTER_COLON = 18,
  HEADER_VALUE = 19,
  HEADER_LF = 20,
  HEADERS_END_LF = 21,
  BODY = 22,
};

// Letter case counts: "get" gives 0. An unknown method does not fail the parse, so whoever uses
// the request has to deal with 0.
std::int32_t methodBit(const std::string& name) {
  if (name == "GET") return request::GET;
  if (name == "POST") return request::POST;
  if (name == "PUT") return request::PUT;
  if (name == "DELETE") return request::DELETE;
  return 0;
}

// An unsigned decimal number with an optional sign, a minus wrapping it around; false for an
// empty text or one that is not a number.
bool readContentLength(const std::string& text, std::uint64_t& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  std::uint64_t number = 0;
  for (; i < text.size(); ++i) {
    if (!isDigit(static_cast<unsigned char>(text[i]))) return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    // Anything this large is refused by the size bound anyway; saturate instead of wrapping.
    number = number > (UINT64_MAX - digit) / 10 ? UINT64_MAX : number * 10 + digit;
  }
  value = negative ? static_cast<std::uint64_t>(0) - number : number;
  return true;
}

}  // namespace

// A piece has no request line, so parsing starts at its first header. The length covers headers
// and data together, and remaining_ counts it down to find where the data ends.
request_parser request_parser::forPart(std::uint64_t length) {
  request_parser parser;
  parser.state_ = HEADER_LINE_START;
  parser.remaining_ = length;
  parser.partMode_ = true;
  return parser;
}

bool request_parser::readingBody() const { return state_ == BODY; }

request_parser::result_type request_parser::consume(request& req, char input) {
  const int c = static_cast<unsigned char>(input);
  // The old count is compared, so the 131073rd byte still passes (131072 is not above the limit)
  // and the next one is refused.
  if (consumed_++ > MAX_REQUEST_BYTES) return bad;
  // Counted before the state is handled, so remaining_ is already 0 while a piece's last byte is
  // processed. Outside part mode it stays 0 throughout.
  if (remaining_ > 0) --remaining_;

  switch (state_) {
    case METHOD_START:
      if (!isToken(c)) return bad;
      methodName_.push_back(input);
      state_ = METHOD;
      return indeterminate;
    case METHOD:
      if (c == ' ') {
        req.method = methodBit(methodName_);
        state_ = PATH;
        return indeterminate;
      }
      if (!isToken(c)) return bad;
      methodName_.push_back(input);
      return indeterminate;
    case PATH:
      if (c == ' ') {
        state_ = HTTP_H;
      } else if (c == '?') {
        // The first "?" goes into uri alone; path ends before it and query begins after it.
        req.uri.push_back(input);
        state_ = QUERY_NAME;
      } else if (isText(c)) {
        req.path.push_back(input);
        req.uri.push_back(input);
      } else {
        return bad;
      }
      return indeterminate;
    case QUERY_NAME:
      if (c == ' ') {
        state_ = HTTP_H;
      } else if (c == '=') {
        req.query.push_back(input);
        req.uri.push_back(input);
        state_ = QUERY_VALUE;
      } else if (isText(c)) {
        pendingName_.push_back(input);
        req.query.push_back(input);
        req.uri.push_back(input);
      } else {
        return bad;
      }
      return indeterminate;
    case QUERY_VALUE:
      if (c == ' ') {
        if (!pendingName_.empty() && !pendingValue_.empty()) req.queryParameters[pendingName_] = pendingValue_;
        state_ = HTTP_H;
      } else if (c == '&') {
        // Names and values are stored as received, without percent-decoding. A repeated name
        // replaces the earlier value: "a=1&a=2&" leaves a with "2".
        req.queryParameters[pendingName_] = pendingValue_;
        pendingName_.clear();
        pendingValue_.clear();
        req.query.push_back(input);
        req.uri.push_back(input);
        state_ = QUERY_NAME;
      } else if (isText(c)) {
        pendingValue_.push_back(input);
        req.query.push_back(input);
        req.uri.push_back(input);
      } else {
        return bad;
      }
      return indeterminate;
    case HTTP_H:
    case HTTP_T1:
    case HTTP_T2:
    case HTTP_P: {
      // The state's distance from HTTP_H picks the expected letter, for example HTTP_T2 gives
      // index 2, the second "T". Incrementing past HTTP_P lands on HTTP_SLASH.
      static constexpr char expected[] = "HTTP";
      if (c != expected[state_ - HTTP_H]) return bad;
      ++state_;
      return indeterminate;
    }
    case HTTP_SLASH:
      if (c != '/') return bad;
      req.httpVersionMajor = 0;
      req.httpVersionMinor = 0;
      versionDigits_ = 0;
      state_ = MAJOR_START;
      return indeterminate;
    case MAJOR_START:
    case MAJOR:
      // The dot is accepted only in MAJOR, so at least one digit must come first. MINOR treats its
      // carriage return the same way, and each number gets its own digit count.
      if (state_ == MAJOR && c == '.') {
        versionDigits_ = 0;
        state_ = MINOR_START;
        return indeterminate;
      }
      if (!isDigit(c) || ++versionDigits_ > MAX_VERSION_DIGITS) return bad;
      req.httpVersionMajor = req.httpVersionMajor * 10 + (c - '0');
      state_ = MAJOR;
      return indeterminate;
    case MINOR_START:
    case MINOR:
      if (state_ == MINOR && c == '\r') {
        state_ = REQUEST_LINE_LF;
        return indeterminate;
      }
      if (!isDigit(c) || ++versionDigits_ > MAX_VERSION_DIGITS) return bad;
      req.httpVersionMinor = req.httpVersionMinor * 10 + (c - '0');
      state_ = MINOR;
      return indeterminate;
    case REQUEST_LINE_LF:
      if (c != '\n') return bad;
      state_ = HEADER_LINE_START;
      return indeterminate;
    case HEADER_LINE_START:
      if (c == '\r') {
        state_ = HEADERS_END_LF;
      } else if (!req.headers.empty() && (c == ' ' || c == '\t')) {
        state_ = CONTINUATION;
      } else if (isToken(c)) {
        req.headers.push_back(header{});
        req.headers.back().name.push_back(input);
        state_ = HEADER_NAME;
      } else {
        return bad;
      }
      return indeterminate;
    case CONTINUATION:
      if (c == '\r') {
        state_ = HEADER_LF;
      } else if (c == ' ' || c == '\t') {
      } else if (isText(c)) {
        // The folded text is joined without a space, and the whole value is interpreted again at
        // the line's end. A Content-Length of "1" continued by "2" is read first as 1 and then as
        // 12, and is refused as two differing lengths.
        req.headers.back().value.push_back(input);
        state_ = HEADER_VALUE;
      } else {
        return bad;
      }
      return indeterminate;
    case HEADER_NAME:
      if (c == ':') {
        state_ = SPACE_AFTER_COLON;
      } else if (isToken(c)) {
        req.headers.back().name.push_back(input);
      } else {
        return bad;
      }
      return indeterminate;
    case SPACE_AFTER_COLON:
      // Exactly one space must follow the colon: "Name:value" is refused, while a second space
      // becomes part of the value.
      if (c != ' ') return bad;
      state_ = HEADER_VALUE;
      return indeterminate;
    case HEADER_VALUE:
      if (c == '\r') {
        // An oversized length is refused here, before any body byte is read, which also bounds the
        // memory reserved at the end of the headers.
        if (interpretHeader(req) == bad || contentLength_ > MAX_REQUEST_BYTES) return bad;
        state_ = HEADER_LF;
      } else if (isText(c)) {
        req.headers.back().value.push_back(input);
      } else {
        return bad;
      }
      return indeterminate;
    case HEADER_LF:
      if (c != '\n') return bad;
      state_ = HEADER_LINE_START;
      return indeterminate;
    case HEADERS_END_LF:
      if (c != '\n') return bad;
      // One of the two counts is always 0: contentLength_ in part mode, remaining_ otherwise. A
      // request without a body must finish on this byte, since BODY would wait for another one.
      // finishBody still runs, so a multipart content type with an empty body ends as bad.
      if (contentLength_ == 0 && remaining_ == 0) return partMode_ ? good : finishBody(req);
      req.content.reserve(contentLength_);
      state_ = BODY;
      return indeterminate;
    case BODY:
      req.content.push_back(input);
      ++bodyCount_;
      // For the 10-byte piece "A: b", two line ends and "xy", remaining_ is 2 when the headers end
      // and reaches 0 at "y", which completes the part.
      if (bodyCount_ >= contentLength_ && remaining_ == 0) return partMode_ ? good : finishBody(req);
      return indeterminate;
    default:
      return bad;
  }
}

// Runs at the end of a value, on the last header stored. Names match in any letter case; headers
// not listed here are simply kept in the list. A repeated content type or authorization replaces
// the earlier one.
request_parser::result_type request_parser::interpretHeader(request& req) {
  const header& last = req.headers.back();
  const std::string name = boost::algorithm::to_lower_copy(last.name);
  // A part's data runs to the end of its piece, whatever length its headers claim.
  if (name == "content-length" && !partMode_) {
    std::uint64_t length = 0;
    if (!readContentLength(last.value, length)) return bad;
    // Two lengths that differ leave the end of the body to a guess, and a later request on the
    // same connection with it: refused.
    if (contentLengthSeen_ && length != contentLength_) return bad;
    contentLengthSeen_ = true;
    contentLength_ = length;
  } else if (name == "content-type") {
    req.contentType = last.value;
  } else if (name == "cookie") {
    parseCookieHeader(last.value, req.cookies);
  } else if (name == "authorization") {
    req.authorization = last.value;
  } else if (name == "transfer-encoding" && !partMode_) {
    // No transfer coding is understood: a chunked body read as the next request would let a
    // client smuggle one past whatever sits in front of the console.
    return bad;
  }
  return indeterminate;
}

// Only a multipart body can fail here. Other kinds, JSON included, stay as raw bytes in content.
// Parts never come this way, so a multipart body nested in a part is not split.
request_parser::result_type request_parser::finishBody(request& req) {
  if (req.isFormUrlEncoded()) {
    decodeFormBody(req.content, req.postParameters);
    return good;
  }
  if (req.isMultipart()) return splitMultipart(req) ? good : bad;
  return good;
}

// Characters collect in text until "=" moves them to name, and "&" or the end of the body emits
// the pair: "a=1+2&b=%41" gives a with "1 2" and b with "A". Pairs keep their order and
// duplicates, and an empty body adds none.
void decodeFormBody(const std::string& body, std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string name;
  std::string text;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    switch (c) {
      case ' ':
        break;
      case '+':
        text.push_back(' ');
        break;
      case '%': {
        const int high = i + 1 < body.size() ? Velun::hexDigitValue(body[i + 1]) : -1;
        const int low = i + 2 < body.size() ? Velun::hexDigitValue(body[i + 2]) : -1;
        if (high >= 0 && low >= 0) {
          text.push_back(static_cast<char>(high * 16 + low));
          i += 2;
        } else {
          // An incomplete escape stays literal, and the characters after it are handled on their
          // own, so "100%" is kept unchanged.
          text.push_back('%');
        }
        break;
      }
      case '=':
        std::swap(name, text);
        break;
      case '&':
        pairs.emplace_back(std::move(name), std::move(text));
        // A moved-from string has an unspecified value, so both are cleared before the next pair
        // collects into them.
        name.clear();
        text.clear();
        break;
      default:
        text.push_back(c);
    }
  }
  if (!name.empty()) pairs.emplace_back(std::move(name), std::move(text));
}

namespace {

// Where the next separator starts and where the piece after it begins: an optional CR LF, "--"
// and the boundary, then optionally "--", an optional CR and an optional LF.
bool findSeparator(const std::string& content, const std::string& marker, std::size_t from, std::size_t& start,
                   std::size_t& end) {
  const std::size_t found = content.find(marker, from);
  if (found == std::string::npos) return false;
  start = found;
  // The line break before the marker belongs to the separator, not to the data. It counts only if
  // it lies at or after from, so start never falls before the current piece. With marker "--b",
  // the text "x", CR LF, "--b", CR LF gives start 1 and end 8.
  if (found >= from + 2 && content.compare(found - 2, 2, "\r\n") == 0) start = found - 2;
  end = found + marker.size();
  if (content.compare(end, 2, "--") == 0) end += 2;
  if (end < content.size() && content[end] == '\r') ++end;
  if (end < content.size() && content[end] == '\n') ++end;
  return true;
}

bool addPart(request& req, const std::string& piece) {
  // The piece is parsed into a request of its own, so its headers and content type do not
  // overwrite those of the outer request.
  request partRequest;
  request_parser parser = request_parser::forPart(piece.size());
  parser.parse(partRequest, piece.begin(), piece.end());
  request_part part;
  for (const header& h : partRequest.headers) {
    if (h.name == "Content-Type") part.contentType = h.value;
    if (h.name == "Content-Disposition") part.contentDisposition = h.value;
    if (h.name == "Content-Transfer-Encoding") part.contentTransferEncoding = h.value;
  }
  // The whole disposition must match: a non-empty name, then optionally a non-empty filename. A
  // piece without this header leaves an empty text, which does not match and makes the request
  // bad. The expression is built once and only read afterwards, so pool threads can share it.
  static const boost::regex disposition("form-data; name=\"([^\"]+)\"(?:; filename=\"([^\"]+)\"){0,1}$");
  boost::smatch match;
  if (!boost::regex_match(part.contentDisposition, match, disposition)) return false;
  part.name = match[1];
  if (match[2].matched) part.filename = match[2];
  part.data = std::move(partRequest.content);
  req.parts.push_back(std::move(part));
  return true;
}

}  // namespace

// Stricter than isMultipart: the content type must match in full, so a quoted boundary or a
// further parameter is refused. On failure, parts added before the faulty piece remain in the
// request.
bool splitMultipart(request& req) {
  static const boost::regex type("multipart/form-data; boundary=([-a-zA-Z_0-9]+)");
  boost::smatch match;
  if (!boost::regex_match(req.contentType, match, type)) return false;
  const std::string marker = "--" + match[1].str();
  const std::string& content = req.content;
  std::size_t pieceStart = 0;
  bool added = false;
  while (true) {
    std::size_t start = 0;
    std::size_t end = 0;
    const bool more = findSeparator(content, marker, pieceStart, start, end);
    const std::size_t pieceEnd = more ? start : content.size();
    // Nothing lies before a separator that opens the body or after one that ends it, and such
    // empty pieces are skipped. A body with no separator at all is tried as one piece.
    if (pieceEnd > pieceStart) {
      if (!addPart(req, content.substr(pieceStart, pieceEnd - pieceStart))) return false;
      added = true;
    }
    if (!more) break;
    // end lies past the marker just found, so each round moves forward and the loop ends.
    pieceStart = end;
  }
  return added;
}

}  // namespace http::server
