// The events of log messages in the output formats: the fields of the product's own format, CEF
// and LEEF escaping, one event on one line, and the JSON bodies, built directly and through the
// property tree alike.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <boost/property_tree/ptree.hpp>

#include "../support/delimited_fields.h"
#include "../support/odd_file_names.h"
#include "../support/run_command.h"
#include "events/rendering/json_body.h"
#include "destinations/output_format.h"
#include "logaudit/log_event.h"

namespace LogAudit {
namespace {

Velun::timing::TimePoint eventTime() {
  using namespace std::chrono;
  return time_point_cast<microseconds>(sys_days{2024y / 3 / 15} + 9h + 8min + 7s);
}

Velun::OutputFormat format(std::int32_t type, const std::string& delimiter = "\\x009") {
  Velun::OutputFormat f;
  f.type = type;
  f.deviceProduct = "Velun Agent";
  f.deviceVersion = "5.8.1";
  f.setDelimiter(delimiter);
  return f;
}

std::shared_ptr<Event> event(const std::string& type, const std::string& path, const std::string& message) {
  auto e = std::make_shared<Event>(type, path, message, Event::Criticalities{1, 2, 3, 4, 5, 6}, "10.0.0.5");
  e->setTimestamp(eventTime());
  e->setUseUTC(true);
  return e;
}

TEST(LogEventTest, OwnFormatFields) {
  const auto generic = event("GenericLog", R"(C:\logs\app.log)", "user login failed");
  EXPECT_EQ(generic->format(format(Velun::OutputFormat::VELUN)),
            "10.0.0.5\tGenericLog\t1\t2024-03-15\t09:08:07\tC:\\logs\\app.log\tuser login failed\n");
  EXPECT_EQ(generic->toString(), "2024-03-15|09:08:07|C:\\logs\\app.log|user login failed");
  const auto other = event("MyApp", R"(C:\logs\app.log)", "user login failed");
  EXPECT_EQ(other->format(format(Velun::OutputFormat::VELUN)), "10.0.0.5\tMyApp\t1\tuser login failed\n");

  NCR::Event record(R"(C:\ncr\journal.xml)", "<JournalRec>\r\nx\r\n</JournalRec>", {1, 2, 3, 4, 5, 6}, "10.0.0.5");
  record.setTimestamp(eventTime());
  EXPECT_EQ(record.getSourceName(), "NCRATMLog");
  EXPECT_EQ(record.format(format(Velun::OutputFormat::VELUN)),
            "10.0.0.5\tNCRATMLog\t1\t<JournalRec>  x  </JournalRec>\tC:\\ncr\\journal.xml\n");
}

// A log line or a path holding the destination's delimiter adds no field: it becomes a blank there
// ("_" for a delimiter beginning with a blank), in generic, typed and NCR events alike.
TEST(LogEventTest, NoFieldHoldsTheDestinationsDelimiter) {
  auto fieldCount = [](std::string line, const std::string& delimiter) {
    line.pop_back();
    return Velun::test::splitAtDelimiter(line, delimiter).size();
  };
  const std::string forged = "a\tb|c,d e::f";
  for (const std::string delimiter : {"\x009", "|", ",", " ", "::"}) {
    const std::string d = format(Velun::OutputFormat::VELUN, delimiter).getDelimiter();
    const std::vector<std::pair<std::shared_ptr<Velun::Event>, std::shared_ptr<Velun::Event>>> pairs = {
        {event("GenericLog", "C:\\logs\\" + forged + ".log", forged), event("GenericLog", "C:\\logs\\x.log", "x")},
        {event("IISWebLog", "C:\\logs\\ex.log", forged), event("IISWebLog", "C:\\logs\\ex.log", "x")},
        {std::make_shared<NCR::Event>("C:\\ncr\\" + forged, forged, Event::Criticalities{1, 2, 3, 4, 5, 6}, "10.0.0.5"),
         std::make_shared<NCR::Event>("C:\\ncr\\x", "x", Event::Criticalities{1, 2, 3, 4, 5, 6}, "10.0.0.5")},
    };
    for (const auto& [hostile, plain] : pairs) {
      for (const std::int32_t type : {Velun::OutputFormat::VELUN, Velun::OutputFormat::SYSLOG,
                                      Velun::OutputFormat::SYSLOG_ALT, Velun::OutputFormat::SYSLOG_5424}) {
        const std::string line = hostile->format(format(type, delimiter));
        SCOPED_TRACE("delimiter '" + d + "': " + line);
        EXPECT_EQ(fieldCount(line, d), fieldCount(plain->format(format(type, delimiter)), d));
      }
    }
  }
}

TEST(LogEventTest, CefAndLeefEscapeEveryField) {
  const auto e = event("GenericLog", R"(C:\a|b=c\x.log)", "k=v \\ end\r\nnext\tcol");
  const std::string cef = e->format(format(Velun::OutputFormat::CEF));
  EXPECT_NE(cef.find(R"(|GenericLog|C:\\a\|b=c\\x.log|5|filePath=C:\\a|b\=c\\x.log dvchost=10.0.0.5 msg=k\=v \\ end  next)"),
            std::string::npos)
      << cef;
  EXPECT_EQ(cef.find('\n'), cef.size() - 1);

  const std::string leef = e->format(format(Velun::OutputFormat::LEEF));
  EXPECT_NE(leef.find("GenericLog|URL=GenericLog\tsev=6\tresource=10.0.0.5\tfilePath=C:\\a|b=c\\x.log\tmsg=k=v \\ end  next col"),
            std::string::npos)
      << leef;
  EXPECT_EQ(leef.find('\n'), leef.size() - 1);
}

TEST(LogEventTest, EveryFormatWritesOneLine) {
  // Line breaks in every outside field: the file's path, the message and a custom type's name.
  const std::vector<std::shared_ptr<Event>> events = {
      event("GenericLog", "C:\\logs\\a\r\nb.log", "first\r\nsecond\rthird\nfourth"),
      event("My\r\nApp", "C:\\logs\\a\nb.log", "first\r\nsecond"),
      event("IISWebLog", "C:\\logs\\ex.log",
            "2024-03-15 09:08:07 10.0.0.9 GET /a\r\nb q=1 80 - 10.0.0.20 UA - 200 0 0 15"),
  };
  for (const auto& e : events) {
    for (std::int32_t type = Velun::OutputFormat::VELUN; type <= Velun::OutputFormat::JSON; ++type) {
      const std::string line = e->format(format(type));
      SCOPED_TRACE(std::to_string(type) + ": " + line);
      EXPECT_EQ(line.find('\r'), std::string::npos);
      EXPECT_EQ(line.find('\n'), line.size() - 1);
    }
  }
  NCR::Event record("C:\\ncr\\journal\r\n.xml", "<JournalRec>\r\nx\r\n</JournalRec>", {1, 2, 3, 4, 5, 6}, "10.0.0.5");
  record.setTimestamp(eventTime());
  for (std::int32_t type = Velun::OutputFormat::VELUN; type <= Velun::OutputFormat::JSON; ++type) {
    const std::string line = record.format(format(type));
    SCOPED_TRACE(std::to_string(type) + ": " + line);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

// The followed file's name is shown as integrity events show a name: each byte that is no UTF-8,
// each "<", and, where a line would carry it raw, each control character as "<xNN>". No two files
// read as one (a stray byte against another, a line break against the blank of a real name, a
// "<" against the escape it would pose as), none leaves a control character in a line, and each
// name can be read back to its bytes. The JSON bodies keep the control characters JSON escapes
// by its own rule (DEL, which it leaves raw, is "<x7f>" there too), and are strict JSON.
TEST(LogEventTest, AFilesNameIsShownAsIntegrityEventsShowIt) {
  const auto& names = Velun::test::oddFileNames();
  for (const auto& name : names) EXPECT_EQ(Velun::test::readBackShownName(name.shown), name.file) << name.shown;

  std::string jsonLines;
  for (std::int32_t type = Velun::OutputFormat::VELUN; type <= Velun::OutputFormat::JSON; ++type) {
    std::vector<std::string> lines;
    for (const auto& name : names) {
      lines.push_back(event("GenericLog", "C:\\logs\\" + name.file, "m")->format(format(type)));
    }
    const bool json = type == Velun::OutputFormat::VELUN_V2 || type == Velun::OutputFormat::JSON;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& line = lines[i];
      SCOPED_TRACE("type " + std::to_string(type) + ": " + line);
      for (const char control : {'\x01', '\x1b', '\x7f', '\r', '\xff', '\xfe'}) {
        EXPECT_EQ(line.find(control), std::string::npos);
      }
      EXPECT_EQ(line.find('\n'), line.size() - 1);
      if (json) {
        jsonLines += line;
        continue;
      }
      std::vector<std::string> paths;
      switch (type) {
        case Velun::OutputFormat::CEF:
          paths = {"|C:\\\\logs\\\\" + names[i].shown + "|", "filePath=C:\\\\logs\\\\" + names[i].shown + " "};
          break;
        case Velun::OutputFormat::LEEF:
          paths = {"filePath=C:\\logs\\" + names[i].shown + "\t"};
          break;
        default:
          paths = {"\tC:\\logs\\" + names[i].shown + "\t"};
      }
      for (const auto& path : paths) {
        // In its own line, and in no other.
        for (std::size_t j = 0; j < lines.size(); ++j) {
          EXPECT_EQ(lines[j].find(path) != std::string::npos, i == j) << path;
        }
      }
    }
  }
  const std::string checked = Velun::test::runWithInput(
      "/usr/bin/python3 '" + std::string(VELUN_TEST_SOURCE_DIR) + "/tests/support/strict_json_lines.py'", jsonLines);
  std::istringstream results(checked);
  std::size_t count = 0;
  for (std::string result; std::getline(results, result); ++count) {
    ASSERT_EQ(result.rfind("ok ", 0), 0u) << result;
    const auto source = boost::json::parse(result.substr(3)).at("Event").at("System").at("EventSource").as_string();
    EXPECT_EQ(std::string(source), "C:\\logs\\" + names[count % names.size()].shownJson);
  }
  EXPECT_EQ(count, 2 * names.size()) << checked;
}

TEST(LogEventTest, TreeOfParsedAndPlainTypes) {
  auto tree = [](const std::shared_ptr<Event>& e) {
    const std::string body = e->format(format(Velun::OutputFormat::JSON));
    EXPECT_EQ(body.find('\n'), body.size() - 1);
    return body;
  };
  const std::string generic = tree(event("GenericLog", R"(C:\logs\app.log)", "plain \"text\""));
  EXPECT_NE(generic.find(R"("EventSource":"C:\\logs\\app.log")"), std::string::npos) << generic;
  EXPECT_NE(generic.find(R"("EventString":"plain \"text\"")"), std::string::npos) << generic;

  const std::string custom = tree(event("MyApp", R"(C:\logs\app.log)", "two\r\nlines"));
  EXPECT_EQ(custom.find("EventSource"), std::string::npos);
  EXPECT_NE(custom.find(R"("EventString":"two\r\nlines")"), std::string::npos) << custom;

  // A custom type named like a parser's type is parsed by it.
  const std::string apache =
      tree(event("ApacheLog", R"(C:\logs\access.log)",
                 R"(host.example - frank [10/Oct/2000:13:55:36 -0700] "GET /a.gif HTTP/1.0" 200 2326)"));
  EXPECT_NE(apache.find(R"("Hostname":"host.example")"), std::string::npos) << apache;
  EXPECT_NE(apache.find(R"("ReturnCode":"200")"), std::string::npos) << apache;
}

// The same event rendered through its property tree: what the direct body must equal.
class TreeOnlyEvent : public Event {
 public:
  using Event::Event;

 protected:
  bool fillBody(Velun::JsonBody&) const override { return false; }
};

class DirectEvent : public Event {
 public:
  using Event::Event;
  bool fillsBody() const {
    Velun::JsonBody body;
    return fillBody(body);
  }
};

TEST(LogEventTest, DirectBodiesMatchTheTreeRendering) {
  using namespace std::string_literals;
  struct Case {
    std::string type;
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"GenericLog", R"(C:\logs\app.log)", R"(plain "quoted" \ text / end)"},
      {"GenericLog", "C:\\logs\\a\r\nb\t.log", "ctl \x01\x08\x0c\x1f\x7f tab\tcr\rlf\nnul\0end"s},
      {"MyApp", "C:\\logs\\\xc3\xa9t\xc3\xa9.log", "non-ASCII \xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80, bad \xff\xfe\xc3"},
      {"My.App", R"(C:\logs\dotted.log)", ""},
      {"ApacheLog", R"(C:\logs\access.log)",
       "www.example.test - alice [10/Oct/2023:13:55:36 +0200] \"POST /l\x01gin\x7f HTTP/1.1\" 302 512"},
      {"ApacheLog", R"(C:\logs\access.log)", R"(h.test - - [x] "GET / HTTP/1.0" 200 1 "http://ref/" "agent")"},
      {"IISWebLog", R"(C:\logs\ex.log)",
       "2024-03-15 09:08:07 10.0.0.9 GET /d\xc3\xa9.htm q=\"1\" 80 - 10.0.0.20 Mozilla/5.0+(Windows) - 200 0 0 15"},
      {"IISWebLog", R"(C:\logs\ex.log)", "2024-03-15"},
      {"Exch2013MTLog", R"(C:\logs\mt.log)", "1,2,3"},
      {"ISAFWSLog", R"(C:\logs\fws.log)",
       "10.0.0.3\t2024-03-15\t09:08:07\tTCP\t10.0.0.3:1025\t10.0.0.4:80\tDenied\t0x80074e20\tRule \"1\"\tapp.exe\tInternal"},
      {"SquidProxyLog", R"(C:\logs\squid.log)", "1286536309.586 921 192.168.0.68 TCP_MISS/200 507 POST http://x.test/a -"},
      {"SquidProxyLog", R"(C:\logs\squid.log)",
       "1286536309.586 921 192.168.0.68 TCP_MISS/200 507 POST http://x.test/a - DIRECT/1.2.3.4 text/html extra more"},
      // Repeated names, a dotted name and an empty value stay members of their own.
      {"VMSLog", R"(C:\logs\vms.log)",
       "Alarm on N\xc3\x98" "DE, system id: 1\tName: a\tName: b\tDotted.Name: \"c\"\tEmpty:  "},
      {"VMSLog", R"(C:\logs\vms.log)", "Alarm on N, system id: 1\tName: a\tno colon field"},
  };
  for (const auto& c : cases) {
    for (const bool utc : {false, true}) {
      for (const bool sourceId : {false, true}) {
        const Event::Criticalities criticalities{1, 2, 3, 4, 5, 6};
        auto direct = std::make_shared<DirectEvent>(c.type, c.path, c.message, criticalities, "10.0.0.5");
        auto viaTree = std::make_shared<TreeOnlyEvent>(c.type, c.path, c.message, criticalities, "10.0.0.5");
        EXPECT_TRUE(direct->fillsBody());
        for (const std::shared_ptr<Event>& e : {std::shared_ptr<Event>(direct), std::shared_ptr<Event>(viaTree)}) {
          e->setTimestamp(eventTime());
          e->setUseUTC(utc);
          e->setEventSourceId(sourceId, "src \"1\"");
        }
        for (const auto type : {Velun::OutputFormat::VELUN_V2, Velun::OutputFormat::JSON}) {
          SCOPED_TRACE(c.type + " " + std::to_string(type) + " utc " + std::to_string(utc) + ": " + c.message);
          const std::string line = direct->format(format(type));
          EXPECT_EQ(line, viaTree->format(format(type)));
          EXPECT_NE(line.find("\"Event\""), std::string::npos) << line;
        }
      }
    }
  }
}

}  // namespace
}  // namespace LogAudit
