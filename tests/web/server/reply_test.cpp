/*
 * Checks how a reply turns its fields into HTTP text: status line, default bodies, header order,
 * cookies, caching, JSON content and the frame option. Both helpers call serialize_headers first;
 * one joins the returned pieces into a single string, the other reads the names left in
 * outHeaders. The tests set fields on a reply, serialise it and compare the outcome with literal
 * HTTP lines.
 */
#include "web/server/http/reply.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include "base/timing.h"

namespace http::server {
namespace {

std::string wire(reply& rep) {
  std::string text;
  for (std::string_view piece : rep.serialize_headers()) text.append(piece);
  return text;
}

std::vector<std::string> headerNames(reply& rep) {
  std::vector<std::string> names;
  rep.serialize_headers();
  for (const header& h : rep.outHeaders) names.push_back(h.name);
  return names;
}

TEST(ReplyTest, StatusLinesAndBodies) {
  struct Case {
    const char* name;
    reply rep;
    std::string expected;
  };
  reply tls;
  tls.secure = true;
  reply plain;
  reply teapot = reply::make_stock_reply(418);
  reply ok = reply::make_stock_reply(200);
  reply redirected;
  redirected.redirect("/auth/login");
  const std::string body301 =
      "<html><head><title>Moved Permanently</title></head><body><h1>301 Moved Permanently</h1></body></html>";
  const std::string body500 =
      "<html><head><title>Internal Server Error</title></head><body><h1>500 Internal Server Error</h1></body></html>";
  const std::string body302 =
      "<html><head><title>Moved Temporarily</title></head><body><h1>302 Moved Temporarily</h1></body></html>";
  // The table holds copies, so serialising c.rep leaves plain and teapot untouched for the checks
  // after the loop. With no status set, a secure reply comes out as 500 and one in the clear as
  // 301.
  Case cases[] = {
      {"fresh reply on TLS", tls, "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n"},
      {"fresh reply in the clear", plain,
       "HTTP/1.0 301 Moved Permanently\r\nContent-Length: " + std::to_string(body301.size()) + "\r\n"},
      {"unknown code", teapot,
       "HTTP/1.0 500 Internal Server Error\r\nContent-Length: " + std::to_string(body500.size()) + "\r\n"},
      {"stock 200", ok, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n"},
      {"redirect", redirected,
       "HTTP/1.0 302 Moved Temporarily\r\nContent-Length: " + std::to_string(body302.size()) +
           "\r\nLocation: /auth/login\r\n"},
  };
  for (Case& c : cases) {
    const std::string text = wire(c.rep);
    // Compares only as many characters as the expected text has, so headers after that prefix may
    // vary.
    EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << c.name;
  }
  // The unknown code stays in status, though the status line and body fall back to 500.
  EXPECT_EQ(teapot.status, 418);
  EXPECT_NE(wire(plain).find(body301), std::string::npos);
}

TEST(ReplyTest, HeaderOrderCookiesAndRefresh) {
  reply rep;
  rep.secure = true;
  rep.status = 200;
  // The last value is the expiry time: 0 is written as 01-Jan-1970, the epoch.
  rep.cookies.push_back({"Windows", "abc", "/", 0});
  rep.headers.push_back({"X-Extra", "1"});
  rep.setRefresh("/eventlogAutoRefresh");
  EXPECT_EQ(headerNames(rep),
            (std::vector<std::string>{"Content-Length", "Strict-Transport-Security", "X-Frame-Options", "Cache-Control",
                                      "Pragma", "Expires", "X-Content-Type-Options", "X-XSS-Protection",
                                      "Set-Cookie", "Refresh", "X-Extra", "Content-Type"}));
  const std::string text = wire(rep);
  EXPECT_NE(text.find("Set-Cookie: Windows=abc; Path=/; Expires=Thu, 01-Jan-1970 00:00:00 GMT; secure; HTTPOnly; "
                      "SameSite=Strict\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("Refresh: 15;url=/eventlogAutoRefresh\r\n"), std::string::npos);
  EXPECT_NE(text.find("X-Frame-Options: deny\r\n"), std::string::npos);
  EXPECT_NE(text.find("Content-Type: text/html; charset=utf-8\r\n\r\n"), std::string::npos);

  reply clear;
  clear.status = 200;
  clear.cookies.push_back({"N", "V", "/", 0});
  // Without secure on the reply, the same cookie line has no "secure" attribute.
  EXPECT_NE(wire(clear).find("Set-Cookie: N=V; Path=/; Expires=Thu, 01-Jan-1970 00:00:00 GMT; HTTPOnly; SameSite=Strict"),
            std::string::npos);
}

TEST(ReplyTest, CacheableReplyAndJson) {
  // 86400 seconds is one day after the epoch, so the 60 seconds of cacheSeconds give an Expires of
  // 02-Jan-1970 00:01:00.
  Velun::timing::setNowSource([] { return Velun::timing::TimePoint(std::chrono::seconds(86400)); });
  reply rep;
  rep.status = 200;
  rep.cacheSeconds = 60;
  const std::string text = wire(rep);
  Velun::timing::setNowSource({});
  EXPECT_NE(text.find("Cache-Control: max-age=60\r\nExpires: Fri, 02-Jan-1970 00:01:00 GMT\r\n"), std::string::npos);
  EXPECT_EQ(text.find("Pragma"), std::string::npos);

  boost::property_tree::ptree tree;
  tree.put("a", "1");
  reply json;
  json.setJson(tree);
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.contentType, "application/json; charset=utf-8");
  EXPECT_NE(json.content.find("\"a\": \"1\""), std::string::npos);

  frame_options options("https://x");
  options.mode = 1;
  EXPECT_EQ(options.value(), "sameorigin");
  // A mode without a meaning of its own, here 7, yields the strictest answer, deny.
  options.mode = 7;
  EXPECT_EQ(options.value(), "deny");
}

}  // namespace
}  // namespace http::server
