// The events of log messages in the output formats: the fields of the product's own format, CEF
// and LEEF escaping, one event on one line, and the property tree of the JSON-bodied formats.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "events/output_format.h"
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

}  // namespace
}  // namespace LogAudit
