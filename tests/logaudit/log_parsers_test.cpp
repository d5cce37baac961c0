// One line of each known log format, written from the formats' public descriptions, parsed into
// its fields; lines that do not fit fall back to the whole text.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include "../support/log_capture.h"
#include "logaudit/log_parsers.h"

namespace LogAudit {
namespace {

namespace pt = boost::property_tree;

// Expects the type to have a parser: parseLogMessage returns true even for a line that does not
// fit, so true alone does not mean that fields were found. EXPECT is used because an ASSERT cannot
// stand in a function that returns a value.
pt::ptree parse(const std::string& type, const std::string& message) {
  pt::ptree tree;
  EXPECT_TRUE(parseLogMessage(type, message, tree)) << type;
  return tree;
}

std::string field(const pt::ptree& tree, const std::string& path) { return tree.get<std::string>(path, "<none>"); }

// The names of the children of Event.Data, in order.
std::vector<std::string> names(const pt::ptree& tree) {
  std::vector<std::string> out;
  // Without Event.Data the list stays empty. Just the direct children count, so a nested group
  // such as Request is one name, and a repeated name appears as often as it occurs.
  const auto data = tree.get_child_optional("Event.Data");
  if (data) {
    for (const auto& [name, value] : *data) out.push_back(name);
  }
  return out;
}

// Writes the separator before each part but the first, so empty parts keep their column: "a", ""
// and "b" with a comma give "a,,b".
std::string joined(const std::vector<std::string>& parts, char separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(1, separator) : "") + parts[i];
  return out;
}

TEST(LogParsersTest, OneLineOfEachFormat) {
  struct Case {
    std::string type;
    std::string line;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const std::vector<std::string> exchange2007 = {
      "2008-03-04T10:11:12.123Z", "10.1.1.1", "CLIENT1", "10.1.1.2", "MBX1", "08C85A3B", "Default MBX1",
      "SMTP", "RECEIVE", "1234", "<msg1@example.test>", "", "bob@example.test", "250", "2048", "1", "",
      "", "Hello", "alice@example.test", "alice@example.test", "", "Incoming", "", "", "", ""};
  std::vector<std::string> exchange2013 = exchange2007;
  exchange2013.erase(exchange2013.begin() + 11);  // a line without the network message id
  // Each case checks a selection of fields. SquidProxyLog appears twice because one type covers
  // two layouts with different field names: clientaddress for the line that begins with a numeric
  // time, clientAddress for the one with a bracketed date. For VMSLog the names after the header
  // come from the line itself, so "Username: SYSTEM" becomes a field Username.
  const std::vector<Case> cases = {
      {"ApacheLog", R"(www.example.test - alice [10/Oct/2023:13:55:36 +0200] "POST /login HTTP/1.1" 302 512)",
       {{"Event.Data.Hostname", "www.example.test"}, {"Event.Data.User", "alice"},
        {"Event.Data.Request.Time", "10/Oct/2023:13:55:36 +0200"}, {"Event.Data.Request.Type", "POST"},
        {"Event.Data.Request.Resource", "/login"}, {"Event.Data.Request.Protocol", "HTTP/1.1"},
        {"Event.Data.ReturnCode", "302"}, {"Event.Data.ObjectSize", "512"}}},
      {"ExchMTLog",
       "2003-1-2,10:11:12 GMT,10.0.0.1,client,partner,server,10.0.0.2,bob@x.test,1019,id1,0,0,2048,1,"
       "2003-1-2 10:11:12 GMT,0,Version: 6.0,-,Subject line,alice@x.test",
       {{"Event.Data.client-ip", "10.0.0.1"}, {"Event.Data.subject", "Subject line"},
        {"Event.Data.sender-address", "alice@x.test"}}},
      {"Exch2008MTLog", joined(exchange2007, ','),
       {{"Event.Data.date-time", "2008-03-04T10:11:12.123Z"}, {"Event.Data.unknown", ""},
        {"Event.Data.recipient-address", "bob@example.test"}, {"Event.Data.directionality", "Incoming"}}},
      {"Exch2013MTLog", joined(exchange2013, ','),
       {{"Event.Data.network-message-id", ""}, {"Event.Data.recipient-address", "bob@example.test"},
        {"Event.Data.message-subject", "Hello"}}},
      {"IISWebLog",
       "2024-03-15 09:08:07 10.0.0.9 GET /default.htm q=1 80 - 10.0.0.20 Mozilla/5.0+(Windows) - 200 0 0 15",
       {{"Event.Data.Date", "2024-03-15"}, {"Event.Data.ServerAddr", "10.0.0.9"}, {"Event.Data.URL", "/default.htm"},
        {"Event.Data.clientAddr", "10.0.0.20"}, {"Event.Data.Field:2", "-"}, {"Event.Data.ReturnCode", "200"}}},
      {"ISAFWSLog", "10.0.0.3\t2024-03-15\t09:08:07\tTCP\t10.0.0.3:1025\t10.0.0.4:80\tDenied\t0x80074e20\tRule 1\tapp.exe\tInternal",
       {{"Event.Data.clientAddr", "10.0.0.3"}, {"Event.Data.action", "Denied"}, {"Event.Data.interface", "Internal"}}},
      {"ISAWebLog",
       "10.0.0.5\tanonymous\tMozilla/4.0\tY\t2024-03-15\t09:08:07\tw3proxy\tPROXY1\t-\twww.example.test\t10.0.0.6\t80\t"
       "15\t512\t2048\thttp\tTCP\tGET\thttp://www.example.test/\ttext/html\tInet\t200\t0",
       {{"Event.Data.ClientIP", "10.0.0.5"}, {"Event.Data.AuthenticationStatus", "Y"},
        {"Event.Data.ServiceName", "w3proxy"}, {"Event.Data.Transport", "TCP"}, {"Event.Data.Mimetype", "text/html"},
        {"Event.Data.CacheInfo", "0"}}},
      {"MSProxySvr",
       "10.0.0.7\tDOMAIN\\bob\tIE/6.0\t-\t15/03/2024\t09:08:07\tw3proxy\tPROXY\t-\t-\t-\t80\t10\t200\t4000\thttp\tTCP\t"
       "GET\thttp://x.test/\ttext/html\tRule\t200\t-",
       {{"Event.Data.clientaddress", "10.0.0.7"}, {"Event.Data.url", "http://x.test/"}, {"Event.Data.null3", "-"}}},
      {"SMTPSvcLog",
       "2024-03-15 09:08:07 10.0.0.8 - SMTPSVC1 MAIL1 10.0.0.1 25 HELO - +client 250 0 100 20 0 SMTP - - - -",
       {{"Event.Data.clientip", "10.0.0.8"}, {"Event.Data.method", "HELO"}, {"Event.Data.status", "250"}}},
      {"SquidProxyLog", "1286536309.586 921 192.168.0.68 TCP_MISS/200 507 POST http://x.test/a - DIRECT/1.2.3.4 text/html",
       {{"Event.Data.datetime", "1286536309.586"}, {"Event.Data.clientaddress", "192.168.0.68"},
        {"Event.Data.url", "http://x.test/a"}, {"Event.Data.type", "text/html"}}},
      {"SquidProxyLog", R"(192.168.0.68 - bob [15/Mar/2024:09:08:07 +0100] "GET http://x.test/ HTTP/1.1" 200 1024 TCP_MISS:DIRECT)",
       {{"Event.Data.clientAddress", "192.168.0.68"}, {"Event.Data.request", "GET http://x.test/ HTTP/1.1"},
        {"Event.Data.data", "TCP_MISS:DIRECT"}}},
      {"VMSLog", "Security alarm on NODE1, system id: 1234\tAuditable event: Login failure\tUsername: SYSTEM",
       {{"Event.Data.Hostname", "NODE1"}, {"Event.Data.System ID", "1234"},
        {"Event.Data.Auditable event", "Login failure"}, {"Event.Data.Username", "SYSTEM"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const pt::ptree tree = parse(c.type, c.line);
    // EventString is where the fallback puts the whole line, so its absence shows that the parser
    // really split this one.
    EXPECT_EQ(field(tree, "Event.Data.EventString"), "<none>");
    for (const auto& [path, value] : c.fields) EXPECT_EQ(field(tree, path), value) << path;
  }
}

TEST(LogParsersTest, IisNamesByContent) {
  const std::string line =
      "2024-03-15 09:08:07 10.0.0.9 GET /default.htm q=1 80 - 10.0.0.20 Mozilla/5.0+(Windows) - 200 0 0 15";
  // Fifteen values give fifteen names, in line order. The first address is ServerAddr and the
  // second clientAddr; q=1 and 80 get no name of their own and become Field:0 and Field:1. The "-"
  // before the client address is the User, while the one after the agent is Field:2. The numbers
  // 0, 0 and 15 after the return code are counted separately, as AField:0 to AField:2.
  EXPECT_EQ(names(parse("IISWebLog", line)),
            (std::vector<std::string>{"Date", "Time", "ServerAddr", "Protocol", "URL", "Field:0", "Field:1", "User",
                                      "clientAddr", "Agent", "Field:2", "ReturnCode", "AField:0", "AField:1",
                                      "AField:2"}));
  std::string withReferrer = line;
  // The search includes the closing bracket of the agent, so it skips the earlier "-" of the user.
  // The four characters found are replaced so that the URL stands where Field:2 was, and its
  // content alone now makes it the Referrer.
  withReferrer.replace(withReferrer.find(") - "), 4, ") http://ref.test/ ");
  const auto tree = parse("IISWebLog", withReferrer);
  EXPECT_EQ(field(tree, "Event.Data.Referrer"), "http://ref.test/");
}

TEST(LogParsersTest, MalformedAndShortLinesFallBackToTheWholeText) {
  // Created before the loop, so that it gathers the records of all the cases for the checks at the
  // end.
  Velun::test::LogCapture log;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ApacheLog", R"(h.test - - [x] "GET / HTTP/1.0" 200 1 "http://ref/" "agent")"},  // combined, not common
      {"ExchMTLog", "a,b,\"subject, with comma\",c"},
      {"Exch2013MTLog", "1,2,3"},
      {"IISWebLog", "2024-03-15"},
      {"IISWebLog", "2024-03-15 09:08:07 W3SVC1"},
      {"IISWebLog", ""},
      {"ISAFWSLog", "a\tb"},
      {"ISAWebLog", "a\tb\tc"},
      {"ISAWebLog", "a\t2024-03-15\tc\td\te"},
      // A date written with slashes, as such a log writes it (no backslash before each slash).
      {"ISAWebLog", "a\t03/15/2024\tc\td\te"},
      {"MSProxySvr", "a\tb"},
      {"SMTPSvcLog", "a b c"},
      {"SquidProxyLog", "1.2 3 4"},
      {"SquidProxyLog", "not squid at all"},
      {"VMSLog", "no header here\tName: x"},
      {"VMSLog", "Alarm on N, system id: 1\tno colon field"},
  };
  for (const auto& [type, line] : cases) {
    SCOPED_TRACE(type + ": " + line);
    const pt::ptree tree = parse(type, line);
    EXPECT_EQ(field(tree, "Event.Data.EventString"), line);
    // EventString must be the sole child, so a parser that gives up halfway may not leave behind
    // the fields it had already named.
    EXPECT_EQ(names(tree), std::vector<std::string>{"EventString"});
  }
  EXPECT_TRUE(log.contains("Failed to match apache common format specification"));
  EXPECT_TRUE(log.contains("IIS: Malformed event"));
  // Exactly one record over all sixteen lines: a further case that starts to log this, or one that
  // logs it twice, fails here.
  EXPECT_EQ(log.matching("Couldnt parse field").size(), 1u);
}

// A type without a parser returns false, unlike a line that does not fit. The lookup minds case,
// so "apachelog" is not ApacheLog. Both calls share one tree, and the last check shows that
// neither wrote to it.
TEST(LogParsersTest, TypesWithoutAParser) {
  pt::ptree tree;
  EXPECT_FALSE(parseLogMessage("GenericLog", "x", tree));
  EXPECT_FALSE(parseLogMessage("apachelog", "x", tree));
  EXPECT_TRUE(tree.empty());
}

}  // namespace
}  // namespace LogAudit
