/*
 * Feeds raw request text to the request parser and checks the verdict, the fields it fills and
 * where it stops. The parse helper plays the connection: it cuts the text into reads, hands them
 * to one parser and one request, and ends at the first good or bad result. Later tests cover query
 * strings, pipelining, size bounds, form and multipart bodies, and then the URL decoding, file
 * type and cookie functions directly.
 */
#include "web/server/http/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/server/http/cookie_header.h"

namespace http::server {
namespace {

// The result starts as indeterminate, so text that runs out before a verdict, empty text included,
// is reported as needing more.
struct Parsed {
  request_parser::result_type result = request_parser::indeterminate;
  request req;
  std::size_t consumed = 0;
};

// Feeds the text in reads of `chunk` bytes, as a connection would, stopping at the first result.
Parsed parse(const std::string& text, std::size_t chunk = 8192) {
  // Parser and request live across all reads, because the state between two pieces is kept in
  // them.
  Parsed parsed;
  request_parser parser;
  for (std::size_t at = 0; at < text.size(); at += chunk) {
    const std::string piece = text.substr(at, chunk);
    const auto [result, end] = parser.parse(parsed.req, piece.begin(), piece.end());
    // The end iterator points into piece, which dies with this round, so it is turned into an
    // offset in the whole text. With reads of 7, stopping 3 bytes into the second read gives 7 + 3
    // = 10.
    parsed.consumed = at + static_cast<std::size_t>(end - piece.begin());
    if (result != request_parser::indeterminate) {
      parsed.result = result;
      return parsed;
    }
  }
  return parsed;
}

constexpr auto GOOD = request_parser::good;
constexpr auto BAD = request_parser::bad;
constexpr auto MORE = request_parser::indeterminate;

TEST(RequestParserTest, RequestTable) {
  struct Case {
    const char* name;
    std::string text;
    request_parser::result_type result;
  };
  // Sized to land on the bound: 16 bytes of request line, 3 for the header name, 131050 of value
  // and 4 for the closing line ends make 131073, the most a request may hold. The row with 40 more
  // bytes goes over it.
  const std::string big(131050, 'x');
  const Case cases[] = {
      {"plain GET", "GET /status HTTP/1.1\r\nHost: a\r\n\r\n", GOOD},
      {"lower-case method is kept as unknown", "get / HTTP/1.0\r\n\r\n", GOOD},
      {"no space after the colon", "GET / HTTP/1.1\r\nHost:a\r\n\r\n", BAD},
      {"tab in the request line", "GET\t/ HTTP/1.1\r\n\r\n", BAD},
      {"bare LF line end", "GET / HTTP/1.1\n\r\n", BAD},
      {"bare LF after a header", "GET / HTTP/1.1\r\nHost: a\n\r\n", BAD},
      {"control byte in the target", std::string("GET /a\x01 HTTP/1.1\r\n\r\n"), BAD},
      {"version without minor", "GET / HTTP/1\r\n\r\n", BAD},
      {"version with letters", "GET / HTTP/x.1\r\n\r\n", BAD},
      {"three-part version", "GET / HTTP/1.1.1\r\n\r\n", BAD},
      {"overlong version number", "GET / HTTP/1111111111111.1\r\n\r\n", BAD},
      {"wrong protocol name", "GET / HTTQ/1.1\r\n\r\n", BAD},
      {"only the request line so far", "GET / HTTP/1.1\r\n", MORE},
      {"body shorter than its length", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", MORE},
      {"length that is not a number", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", BAD},
      {"empty length", "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", BAD},
      {"negative length wraps beyond the bound", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", BAD},
      {"two lengths that differ", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", BAD},
      {"two equal lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\na", GOOD},
      {"length above the bound", "POST / HTTP/1.1\r\nContent-Length: 131073\r\n\r\n", BAD},
      {"length at the bound", "POST / HTTP/1.1\r\nContent-Length: 131072\r\n\r\n", MORE},
      {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", BAD},
      {"any transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 0\r\n\r\n", BAD},
      {"oversized header block", "GET / HTTP/1.1\r\nX: " + big + "\r\n\r\n", GOOD},
      {"header block beyond the bound", "GET / HTTP/1.1\r\nX: " + big + std::string(40, 'y') + "\r\n\r\n", BAD},
      {"multipart boundary in quotes",
       "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=\"b\"\r\nContent-Length: 3\r\n\r\nabc", BAD},
  };
  for (const Case& c : cases) {
    // Reads of 1 byte split each line end and number across calls, and 7 cuts at uneven places.
    // The verdict must not depend on where a read ends. At 8192 the short texts arrive whole,
    // while the 131073-byte one takes 17 reads, the last of a single byte.
    for (const std::size_t chunk : {std::size_t{8192}, std::size_t{1}, std::size_t{7}}) {
      EXPECT_EQ(parse(c.text, chunk).result, c.result) << c.name << " in reads of " << chunk;
    }
  }
}

TEST(RequestParserTest, RequestLineQueryAndHeaders) {
  // The header indexes used below follow the order sent here: 0 is CONTENT-TYPE, 1 Cookie, 2
  // X-Long and 3 Authorization. Lookups such as contentType ignore the case of the name.
  const Parsed p = parse("GET /status?a=1&b=2 HTTP/1.1\r\nCONTENT-TYPE: text/x\r\nCookie: w=1; S=abc; e=\r\n"
                         "X-Long: one\r\n two\r\nAuthorization: Basic q\r\n\r\n");
  ASSERT_EQ(p.result, GOOD);
  EXPECT_EQ(p.req.method, request::GET);
  EXPECT_EQ(p.req.path, "/status");
  EXPECT_EQ(p.req.uri, "/status?a=1&b=2");
  EXPECT_EQ(p.req.query, "a=1&b=2");
  EXPECT_EQ(p.req.queryParameters, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(p.req.httpVersionMajor, 1);
  EXPECT_EQ(p.req.httpVersionMinor, 1);
  EXPECT_EQ(p.req.contentType, "text/x");
  EXPECT_EQ(p.req.headers[0].name, "CONTENT-TYPE") << "names are kept as sent";
  EXPECT_EQ(p.req.headers[2].value, "onetwo") << "a continuation line is appended";
  EXPECT_EQ(p.req.cookies, (std::map<std::string, std::string>{{"w", "1"}, {"S", "abc"}, {"e", ""}}));
  EXPECT_EQ(p.req.authorization, "Basic q");

  struct Query {
    const char* target;
    std::map<std::string, std::string> parameters;
  };
  // A name runs up to the next '=', so "a&b=1" is one parameter named "a&b". An empty value is
  // kept in the middle of the query but dropped at its end, text without '=' gives nothing, and
  // percent codes stay undecoded.
  const Query queries[] = {
      {"/x?a&b=1", {{"a&b", "1"}}},
      {"/x?a=1&b=", {{"a", "1"}}},
      {"/x?a=&b=1", {{"a", ""}, {"b", "1"}}},
      {"/x?flag", {}},
      {"/x?a=%41", {{"a", "%41"}}},
  };
  for (const Query& q : queries) {
    const Parsed parsed = parse(std::string("GET ") + q.target + " HTTP/1.0\r\n\r\n");
    ASSERT_EQ(parsed.result, GOOD) << q.target;
    EXPECT_EQ(parsed.req.queryParameters, q.parameters) << q.target;
    EXPECT_EQ(parsed.req.path, "/x");
  }
}

TEST(RequestParserTest, PipelinedRequestsEndWhereTheFirstEnds) {
  const std::string first = "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz";
  const std::string second = "GET /b HTTP/1.1\r\n\r\n";
  const Parsed p = parse(first + second);
  ASSERT_EQ(p.result, GOOD);
  EXPECT_EQ(p.req.content, "xyz");
  // The parser must not swallow bytes past the body: the first request is 42 bytes long, and the
  // second parse starts exactly there.
  EXPECT_EQ(p.consumed, first.size()) << "the rest is the next request";
  const Parsed next = parse((first + second).substr(p.consumed));
  ASSERT_EQ(next.result, GOOD);
  EXPECT_EQ(next.req.path, "/b");
}

TEST(RequestParserTest, BodyBounds) {
  EXPECT_EQ(parse("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n").req.content, "");
  // One byte more than the declared length is sent; the body ends at the length and the "b" is
  // left over.
  const Parsed one = parse("POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nab");
  EXPECT_EQ(one.result, GOOD);
  EXPECT_EQ(one.req.content, "a");
  // The whole request may hold 131073 bytes; the next byte makes it bad.
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 131072\r\n\r\n";
  // The head takes 43 bytes, so 131030 body bytes fill the request to its bound. The declared
  // 131072 are not reached yet, hence the result is still indeterminate.
  const std::string fits = head + std::string(131073 - head.size(), 'b');
  EXPECT_EQ(parse(fits).result, MORE);
  EXPECT_EQ(parse(fits + "b").result, BAD);
}

TEST(RequestParserTest, FormBodies) {
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  // Pairs are compared in body order. '+' and percent codes are decoded, but a broken code such as
  // %zz or %4 stays as text instead of failing the request. A last piece without '=' is dropped,
  // whereas "x&" gives a pair with an empty name, and "a=b=c" comes out as name "b" with value
  // "ac".
  const Case cases[] = {
      {"a=1+2&b=%3d&c", {{"a", "1 2"}, {"b", "="}}},
      {"x&y=2", {{"", "x"}, {"y", "2"}}},
      {"n=%e2%82%ac&m=%zz&o=%4", {{"n", "\xe2\x82\xac"}, {"m", "%zz"}, {"o", "%4"}}},
      {"a=b=c", {{"b", "ac"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const Parsed p = parse("POST /f HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded; charset=utf-8\r\n"
                           "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    ASSERT_EQ(p.result, GOOD) << c.body;
    EXPECT_EQ(p.req.postParameters, c.pairs) << c.body;
  }
}

TEST(RequestParserTest, MultipartParts) {
  // The line end before a delimiter belongs to the delimiter, so the first part's data ends at
  // "line two", while the line end inside it is kept.
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\n"
      "line one\r\nline two\r\n--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n--XyZ--\r\n";
  const std::string head = "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: ";
  const Parsed p = parse(head + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(p.result, GOOD);
  ASSERT_EQ(p.req.parts.size(), 2u);
  EXPECT_EQ(p.req.parts[0].name, "file");
  EXPECT_EQ(p.req.parts[0].filename, "a.txt");
  EXPECT_EQ(p.req.parts[0].contentType, "text/plain");
  EXPECT_EQ(p.req.parts[0].data, "line one\r\nline two");
  EXPECT_EQ(p.req.parts[1].name, "note");
  EXPECT_EQ(p.req.parts[1].filename, "");
  EXPECT_EQ(p.req.parts[1].data, "hi");

  // A part whose disposition is not form-data makes the whole request bad.
  const std::string badDisposition = "--XyZ\r\nContent-Disposition: attachment\r\n\r\nx\r\n--XyZ--";
  EXPECT_EQ(parse(head + std::to_string(badDisposition.size()) + "\r\n\r\n" + badDisposition).result, BAD);
  // A part that claims a huge length reserves no more than its piece holds, and a nested
  // multipart part is data, not split again.
  const std::string claims = "--XyZ\r\nContent-Disposition: form-data; name=\"n\"\r\nContent-Length: 131072\r\n"
                             "Content-Type: multipart/form-data; boundary=XyZ\r\n\r\nabc\r\n--XyZ--";
  const Parsed nested = parse(head + std::to_string(claims.size()) + "\r\n\r\n" + claims);
  ASSERT_EQ(nested.result, GOOD);
  ASSERT_EQ(nested.req.parts.size(), 1u);
  EXPECT_EQ(nested.req.parts[0].data, "abc");
  EXPECT_LT(nested.req.parts[0].data.capacity(), 1000u);
}

TEST(RequestParserTest, UrlDecodeAndTypes) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  };
  // Unlike form bodies, a broken percent code fails the whole decode. The rows with a space or '+'
  // after '%' guard against number parsers that skip blanks or accept a sign. Decoding does not
  // resolve dots: "/%2e%2E" becomes "/..".
  const Case cases[] = {
      {"/a%20b+c", true, "/a b c"}, {"/a%2", false, nullptr}, {"/a%zz", false, nullptr},
      {"/a%4g", false, nullptr},    {"/%2e%2E", true, "/.."},  {"/a%", false, nullptr},
      {"/a% 4", false, nullptr},    {"/a%+4", false, nullptr}, {"", true, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(url_decode(c.in, out), c.ok) << c.in;
    // Rows that fail carry a null out, which must not be compared with a string.
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
  // The lookup is case-sensitive, so "HTML" gets the plain text fallback.
  EXPECT_EQ(extension_to_type("HTML"), "text/plain");
  EXPECT_EQ(extension_to_type("json"), "application/json");
  EXPECT_EQ(extension_to_type("html"), "text/html; charset=utf-8");
}

TEST(RequestParserTest, CookieHeaderMatchesLikeTheNamePattern) {
  std::map<std::string, std::string> cookies;
  // A repeated name keeps its last value, a value runs to the next ';' with its spaces, and the
  // first '=' splits, so d is "e=f". A space cannot be part of a name, which leaves "name" from
  // "bad name=5"; "junk" has no '=' and is skipped.
  parseCookieHeader("a=1; b=2;c= x y ;junk; d=e=f; a=3; `q|~=4; bad name=5", cookies);
  EXPECT_EQ(cookies, (std::map<std::string, std::string>{
                         {"a", "3"}, {"b", "2"}, {"c", " x y "}, {"d", "e=f"}, {"`q|~", "4"}, {"name", "5"}}));
}

}  // namespace
}  // namespace http::server
