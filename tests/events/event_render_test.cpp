// Every format renders a test event and a heartbeat to its exact line, with and without
// checksum, with every delimiter kind, in local time (TZ=Europe/Berlin) and in UTC.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "../support/log_capture.h"
#include "../support/sample_event.h"
#include "events/queues/cached_event.h"
#include "events/rendering/debug_output.h"
#include "events/rendering/event.h"
#include "events/rendering/heartbeat_event.h"
#include "platform/common/digest.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;
using test::SampleEvent;

// 2024-01-05 12:04:05.123456 UTC, 13:04:05 in Berlin.
const timing::TimePoint fixedTime = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::sys_days{2024y / 1 / 5} + 12h + 4min + 5s) + 123456us;

// The search resumes behind the inserted text, so a replacement that itself contains the searched
// text is not replaced again. The searched text must not be empty: find would match at every
// position and the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// One instant written out as each format shows it in one zone. localMember is a whole JSON member
// with its leading comma, so that an empty string makes it vanish from the pattern without leaving
// a stray comma.
struct Clock {
  bool utc;
  std::string syslog, iso, date, clock, localMember;
};

// These texts hold only while the process runs in the Berlin zone; in January that is one hour
// ahead of UTC, hence +01:00.
const Clock localClock{false, "Jan 05 13:04:05", "2024-01-05T13:04:05.123456+01:00", "05/01/2024", "13:04:05",
                       ",\"LocalTime\":\"2024-01-05T13:04:05.123456+01:00\""};
// With UTC in use the body has no LocalTime member, so localMember is empty.
const Clock utcClock{true, "Jan 05 12:04:05", "2024-01-05T12:04:05.123456Z", "05/01/2024", "12:04:05", ""};

// Fills a pattern's placeholders. With "," and the local clock, "%D%%DATE%%D%%CLOCK%" first
// becomes ",%DATE%,%CLOCK%" and ends as ",05/01/2024,13:04:05". The delimiter goes in first, so a
// delimiter spelling one of the later placeholders would be replaced as well. %UTC% gets the same
// text for both clocks, because SystemTime stays in UTC even for an event shown in local time.
std::string expand(const std::string& pattern, const std::string& delimiter, const Clock& clock) {
  std::string line = replaceAll(pattern, "%D%", delimiter);
  line = replaceAll(line, "%T%", clock.syslog);
  line = replaceAll(line, "%ISO%", clock.iso);
  line = replaceAll(line, "%UTC%", "2024-01-05T12:04:05.123456Z");
  line = replaceAll(line, "%LOCAL%", clock.localMember);
  line = replaceAll(line, "%DATE%", clock.date);
  return replaceAll(line, "%CLOCK%", clock.clock);
}

// The line a checksum adds to the unsummed one (without its line end).
std::string withChecksum(std::int32_t type, const std::string& line, const std::string& delimiter) {
  // The sum covers the complete line as it would read without a checksum, header and the blank
  // after a JSON body included, but not the line end.
  const std::string sum = sha3_512Hex(line).value();
  // CEF and LEEF lines are expected unchanged even when the descriptor asks for a checksum.
  if (type == OutputFormat::CEF || type == OutputFormat::LEEF) return line;
  if (type == OutputFormat::VELUN_V2 || type == OutputFormat::JSON) {
    std::string summed = line;
    // The member lands behind the last one in Data: "C":"x"}}} turns into "C":"x","EventChecksum":
    // "..."}}}. A plain search is enough here, since no value in the table holds braces and
    // TimeCreated and System close with only two. A pattern without "}}}" would make insert throw.
    summed.insert(summed.find("}}}"), ",\"EventChecksum\": \"" + sum + "\"");
    return summed;
  }
  // In the delimited text formats the checksum is one more field at the end; the delimiter in
  // front of it is not part of the summed text.
  return line + delimiter + "EventChecksum=" + sum;
}

// Builds the descriptor the tests start from. Fields not set here, such as the vendor and the
// syslog facility, keep the defaults of OutputFormat, and the expected lines depend on those too.
OutputFormat descriptor(std::int32_t type, const std::string& delimiter, bool checksum) {
  OutputFormat f;
  f.type = type;
  f.deviceProduct = "Velun Agent";
  f.deviceVersion = "5.0";
  f.setDelimiter(delimiter);
  f.checksum = checksum;
  return f;
}

// The patterns for one format, to be passed through expand; they carry neither checksum nor line
// end, which the test adds.
struct Expected {
  std::int32_t type;
  const char* sample;
  const char* heartbeat;
};

// The CEF and LEEF rows contain no %D%, so their lines must come out the same for every delimiter.
// The two JSON rows use it only in front of the body. In the RFC 5424 header the blank in the
// product name turns into an underscore, while CEF and LEEF keep it.
const Expected expectedLines[] = {
    {OutputFormat::VELUN, "HOST1%D%TestSource%D%0%D%alpha%D%beta gamma%D%x",
     "HOST1%D%AgentHeartBeat%D%%DATE%%D%%CLOCK%%D%Windows%D%5.0.0%D%HeartBeat%D%Mark - alive"},
    {OutputFormat::SYSLOG, "<4>%T% HOST1 TestSource%D%4%D%alpha%D%beta gamma%D%x",
     "<4>%T% HOST1 AgentHeartBeat%D%%DATE%%D%%CLOCK%%D%Windows%D%5.0.0%D%HeartBeat%D%Mark - alive"},
    {OutputFormat::SYSLOG_ALT, "<4>%T% HOST1 TestSource[4]:alpha%D%beta gamma%D%x",
     "<4>%T% HOST1 AgentHeartBeat[]:%DATE%%D%%CLOCK%%D%Windows%D%5.0.0%D%HeartBeat%D%Mark - alive"},
    {OutputFormat::SYSLOG_5424, "<4>1 %ISO% HOST1 Velun_Agent - TestSource - 4%D%alpha%D%beta gamma%D%x",
     "<4>1 %ISO% HOST1 Velun_Agent - AgentHeartBeat - 4%D%%DATE%%D%%CLOCK%%D%Windows%D%5.0.0%D%HeartBeat%D%Mark - alive"},
    {OutputFormat::CEF, "%T% HOST1 CEF:0|Kovarent|Velun Agent|5.0|TestSig|Test Event|0|A=alpha B=beta gamma C=x",
     "%T% HOST1 CEF:0|Kovarent|Velun Agent|5.0|AgentHeartBeat|HeartBeat|0|dvchost=HOST1 msg=Mark - alive"},
    {OutputFormat::LEEF, "%T% HOST1 LEEF:1.0|Kovarent|Velun Agent|5.0|TestSig|A=alpha\tB=beta gamma\tC=x",
     "%T% HOST1 LEEF:1.0|Kovarent|Velun Agent|5.0|AgentHeartBeat|URL=AgentHeartBeat\tsev=1\tresource=HOST1\tmsg=Mark - alive"},
    {OutputFormat::VELUN_V2,
     "HOST1%D%TestSource%D%0%D%{\"Event\":{\"System\":{\"Computer\":\"HOST1\",\"TimeCreated\":{\"SystemTime\":\"%UTC%\"%LOCAL%}},"
     "\"Data\":{\"A\":\"alpha\",\"B\":\"beta gamma\",\"C\":\"x\"}}} ",
     "HOST1%D%AgentHeartBeat%D%0%D%{\"Event\":{\"System\":{\"Computer\":\"HOST1\",\"TimeCreated\":{\"SystemTime\":\"%UTC%\"%LOCAL%}},"
     "\"Data\":{\"AgentName\":\"Windows\",\"AgentVersion\":\"5.0.0\",\"Message\":\"Mark - alive\"}}} "},
    {OutputFormat::JSON,
     "<4>1 %ISO% HOST1 Velun_Agent - TestSource - 4%D%{\"Event\":{\"System\":{\"Computer\":\"HOST1\"},"
     "\"Data\":{\"A\":\"alpha\",\"B\":\"beta gamma\",\"C\":\"x\"}}} ",
     "<4>1 %ISO% HOST1 Velun_Agent - AgentHeartBeat - 4%D%{\"Event\":{\"System\":{\"Computer\":\"HOST1\"},"
     "\"Data\":{\"AgentName\":\"Windows\",\"AgentVersion\":\"5.0.0\",\"Message\":\"Mark - alive\"}}} "},
};

// Timestamp and zone are set explicitly because the expected lines are compared character by
// character.
std::shared_ptr<Event> makeSample(bool utc) {
  auto e = std::make_shared<SampleEvent>("HOST1", SampleEvent::Fields{{"A", "alpha"}, {"B", "beta gamma"}, {"C", "x"}});
  e->setTimestamp(fixedTime);
  e->setUseUTC(utc);
  return e;
}

std::shared_ptr<Event> makeHeartbeat(bool utc, const std::string& message = "Mark - alive") {
  auto e = std::make_shared<HeartBeatEvent>("HOST1", "HeartBeat", "Windows", "5.0.0", message);
  e->setTimestamp(fixedTime);
  e->setUseUTC(utc);
  return e;
}

// Runs 8 formats, 5 delimiters, 2 clocks and 2 checksum settings, 160 combinations, each for both
// events. Every format call gets a new event, so no body stored by an earlier rendering can slip
// into the comparison.
TEST(EventRender, EveryFormatDelimiterClockAndChecksum) {
  const std::string delimiters[] = {"\t", ",", "|", " ", "##"};
  for (const auto& expected : expectedLines) {
    for (const auto& delimiter : delimiters) {
      for (const Clock* clock : {&localClock, &utcClock}) {
        for (const bool checksum : {false, true}) {
          SCOPED_TRACE(formatTypeToString(expected.type) + " delimiter '" + delimiter + "' utc " +
                       std::to_string(clock->utc) + " checksum " + std::to_string(checksum));
          const auto f = descriptor(expected.type, delimiter, checksum);
          const std::string sample = expand(expected.sample, delimiter, *clock);
          const std::string heartbeat = expand(expected.heartbeat, delimiter, *clock);
          EXPECT_EQ(makeSample(clock->utc)->format(f),
                    (checksum ? withChecksum(expected.type, sample, delimiter) : sample) + "\n");
          EXPECT_EQ(makeHeartbeat(clock->utc)->format(f),
                    (checksum ? withChecksum(expected.type, heartbeat, delimiter) : heartbeat) + "\n");
        }
      }
    }
  }
}

// The source identifier is appended as a field before the sum is taken, so the checksum covers it.
// In a JSON body it becomes the last member of Data.
TEST(EventRender, SourceIdentifierComesBeforeTheChecksum) {
  auto e = makeSample(true);
  e->setEventSourceId(true, "src-7");
  const auto line = e->format(descriptor(OutputFormat::VELUN, ",", true));
  const std::string base = "HOST1,TestSource,0,alpha,beta gamma,x,EventSourceId=src-7";
  EXPECT_EQ(line, base + ",EventChecksum=" + sha3_512Hex(base).value() + "\n");

  auto json = makeSample(true);
  json->setEventSourceId(true, "src-7");
  const auto body = json->format(descriptor(OutputFormat::JSON, "\t", false));
  EXPECT_NE(body.find("\"C\":\"x\",\"EventSourceId\":\"src-7\"}}} \n"), std::string::npos) << body;
}

// The number in angle brackets is facility * 8 + severity. With the first criticalities the
// severity is 1, giving <1> for facility 0 and 16 * 8 + 1 = 129 for facility 16; with the second
// set it is 4, giving 132.
TEST(EventRender, PriorityFacilityAndCriticality) {
  auto e = makeSample(true);
  e->setCriticalities({2, 9, 4, 4, 0, 1});
  auto f = descriptor(OutputFormat::SYSLOG, "\t", false);
  EXPECT_EQ(e->format(f).substr(0, 3), "<1>");
  EXPECT_NE(e->format(f).find("TestSource\t9\t"), std::string::npos);
  f.syslogFacility = 16;
  EXPECT_EQ(e->format(f).substr(0, 5), "<129>");
  e->setCriticalities({0, 4, 4, 4, 0, 1});
  EXPECT_EQ(e->format(f).substr(0, 5), "<132>");
  // With this flag a tab follows the source name whatever the delimiter is; the remaining fields
  // are still separated by the comma.
  f.syslogTagTerminator = true;
  f.setDelimiter(",");
  EXPECT_NE(e->format(f).find("TestSource\t4,alpha,beta gamma,x\n"), std::string::npos);
}

// For a type outside the known formats, the delimiter and the checksum request have no effect: the
// values are joined by "|" and no line end is added.
TEST(EventRender, UnknownTypeGivesTheTextForm) {
  auto f = descriptor(9, "\t", true);
  EXPECT_EQ(makeSample(true)->format(f), "alpha|beta gamma|x");
  EXPECT_EQ(makeHeartbeat(true)->format(f), "Mark - alive");
}

TEST(EventRender, TimeTexts) {
  auto e = makeSample(false);
  EXPECT_EQ(e->getDateTimeString(" "), "2024-01-05 13:04:05");
  EXPECT_EQ(e->getSyslogTimestamp(), "Jan 05 13:04:05");
  // 22:00 UTC plus two hours is midnight of the next day, so the date has to move along with the
  // hour.
  e->setTimestamp(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::sys_days{2024y / 7 / 1} + 22h));
  EXPECT_EQ(e->getIsoTimestamp(), "2024-07-02T00:00:00+02:00") << "summer time, no fraction at a whole second";
  e->setUseUTC(true);
  EXPECT_EQ(e->getIsoTimestamp(), "2024-07-01T22:00:00Z");
}

// POSIX zone strings count hours west of UTC as positive, so "XST+05:30" lies behind UTC: 12:04:05
// minus 5:30 gives 06:34:05 with offset -05:30.
TEST(EventRender, NegativeOffsetZone) {
  const char* saved = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv. The pointer is
  // afterwards used only to tell an unset variable from an empty one.
  const std::string previous = saved ? saved : "";
  setenv("TZ", "XST+05:30", 1);
  tzset();
  auto e = makeSample(false);
  const auto iso = e->getIsoTimestamp();
  // The text has been rendered by now, so the zone can be put back before the check. Both the
  // variable and tzset are needed, or later tests would run in the wrong zone.
  if (saved) setenv("TZ", previous.c_str(), 1); else unsetenv("TZ");
  tzset();
  EXPECT_EQ(iso, "2024-01-05T06:34:05.123456-05:30");
}

// CR and LF in any field never split an event: every line format stays one line.
TEST(EventRender, LineBreaksNeverSplitALine) {
  // The loop counts through the type values, so it relies on the formats being numbered without
  // gaps from VELUN to JSON.
  for (std::int32_t type = OutputFormat::VELUN; type <= OutputFormat::JSON; ++type) {
    SCOPED_TRACE(formatTypeToString(type));
    auto e = std::make_shared<SampleEvent>("HO\r\nST", SampleEvent::Fields{{"A", "one\ntwo"}, {"B", "three\r\nfour"}},
                                           "Src\nName");
    e->setEventSourceId(true, "id\r\n");
    auto heartbeat = makeHeartbeat(true, "first\r\nsecond\nthird");
    for (const bool checksum : {false, true}) {
      // The delimiter is itself a line break here, and it must not show up within the line either.
      auto f = descriptor(type, "\n", checksum);
      for (const auto& line : {e->format(f), heartbeat->format(f)}) {
        // The first CR or LF has to be the last character, which leaves room for exactly one line
        // end.
        EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 1) << line;
      }
    }
  }
}

// The two parts of a CEF line have different rules. In the header "|" and "\" are escaped and "="
// stays; in the extension "=" and "\" are escaped and "|" stays. The host appears in both:
// ho\|st=1 in front, ho|st\=1 as dvchost. A line break becomes a blank in either part.
TEST(EventRender, CefEscaping) {
  auto e = std::make_shared<HeartBeatEvent>("ho|st=1", "Kind|x", "Windows", "5", "a=b\\c|d\ne");
  e->setTimestamp(fixedTime);
  e->setUseUTC(true);
  auto f = descriptor(OutputFormat::CEF, "\t", true);
  f.deviceVendor = "Ven|dor";
  f.deviceProduct = "Pro\\duct";
  EXPECT_EQ(e->format(f),
            "Jan 05 12:04:05 ho\\|st=1 CEF:0|Ven\\|dor|Pro\\\\duct|5.0|AgentHeartBeat|Kind\\|x|0|"
            "dvchost=ho|st\\=1 msg=a\\=b\\\\c|d e\n");
  // The second argument selects the header rules when true and the extension rules when false.
  EXPECT_EQ(escapeCefValue("a|b=c\\d\re", true), "a\\|b=c\\\\d e");
  EXPECT_EQ(escapeCefValue("a|b=c\\d\re", false), "a|b\\=c\\\\d e");
}

// A tab separates LEEF attributes, so a tab inside a value becomes a blank, as does a CR, while
// "=" is left alone. In the header "|" is escaped.
TEST(EventRender, LeefEscaping) {
  auto e = std::make_shared<HeartBeatEvent>("host", "HeartBeat", "Windows", "5", "x=y\ttab\rcr");
  e->setTimestamp(fixedTime);
  e->setUseUTC(true);
  auto f = descriptor(OutputFormat::LEEF, "\t", false);
  f.deviceProduct = "Pro|duct";
  EXPECT_EQ(e->format(f), "Jan 05 12:04:05 host LEEF:1.0|Kovarent|Pro\\|duct|5.0|AgentHeartBeat|URL=AgentHeartBeat\t"
                          "sev=1\tresource=host\tmsg=x=y tab cr\n");
  // The helper closes its attribute with a tab, whereas the rendered line above ends without one.
  EXPECT_EQ(leefAttribute("k", "v\tw"), "k=v w\t");
}

// Empty header fields are written as "-", so the number of fields before the message stays
// constant.
TEST(EventRender, Rfc5424HeaderFields) {
  auto e = std::make_shared<SampleEvent>("", SampleEvent::Fields{{"A", "a"}}, "");
  e->setTimestamp(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::sys_days{2024y / 1 / 5} + 12h));
  e->setUseUTC(true);
  auto f = descriptor(OutputFormat::SYSLOG_5424, "\t", false);
  f.deviceProduct = "";
  EXPECT_EQ(e->format(f), "<4>1 2024-01-05T12:00:00Z - - - - - 4\ta\n");

  auto wide = std::make_shared<SampleEvent>("my host\xc3\xa9", SampleEvent::Fields{{"A", "a"}},
                                            std::string(40, 'S'));
  wide->setTimestamp(e->getTimestamp());
  wide->setUseUTC(true);
  f.deviceProduct = std::string(60, 'P');
  f.syslogVersion = "x";
  // A blank and each byte outside ASCII become "_", so the two-byte character at the end of the
  // host gives two of them. The product is cut to 48 characters and the source name to 32, and the
  // unusable version "x" is written as 1.
  EXPECT_EQ(wide->format(f), "<4>1 2024-01-05T12:00:00Z my_host__ " + std::string(48, 'P') + " - " +
                                 std::string(32, 'S') + " - 4\ta\n");
}

// The checksum member is added to the body's object itself, wherever braces stand in values.
// The checksum member goes directly before the first "}}}" of the line, wherever it stands, with
// the checksum of the line without it; a line without "}}}" goes without a checksum.
TEST(EventRender, JsonChecksumGoesBeforeTheFirstTripleBrace) {
  // An event whose body has a chosen depth: nested puts Message under Event.Data, so three objects
  // close together, otherwise only two do. An empty message leaves the tree empty and yields {}.
  struct Body : SampleEvent {
    Body(std::string message, bool nested) : SampleEvent("HOST1", SampleEvent::Fields{}), message_(std::move(message)), nested_(nested) {}
    void fillTree(boost::property_tree::ptree& tree) const override {
      if (!message_.empty()) tree.put(nested_ ? "Event.Data.Message" : "Event.Message", message_);
    }
    // Rendered through the tree above.
    bool fillBody(JsonBody&) const override { return false; }
    std::string message_;
    bool nested_;
  };
  const std::string head = "<4>1 2024-01-05T12:04:05.123456Z HOST1 Velun_Agent - TestSource - 4\t";
  struct Case {
    const char* name;
    std::string message;
    bool nested;
    std::string body;      // the body as written without a checksum
    std::size_t insertAt;  // where the member goes in the line; npos: no member
  };
  // In the nested bodies 28 characters stand before the value. Adding the quoted value gives the
  // position of the closing braces: 28 + 3 for "x", 28 + 7 for "a}}}b" and 28 + 8 for the one with
  // the escaped quote. Braces inside a string are passed over.
  const Case cases[] = {
      {"after the last member", "x", true, R"({"Event":{"Data":{"Message":"x"}}} )", head.size() + 31},
      // A "}}}" inside a string closes nothing: the member there would break the value and the JSON.
      {"at the first that closes objects", "a}}}b", true, R"({"Event":{"Data":{"Message":"a}}}b"}}} )", head.size() + 35},
      {"after an escaped quote", "q\"}}}", true, R"({"Event":{"Data":{"Message":"q\"}}}"}}} )", head.size() + 36},
      {"only inside a string", "a}}}", false, R"({"Event":{"Message":"a}}}"}} )", std::string::npos},
      {"two levels only", "x", false, R"({"Event":{"Message":"x"}} )", std::string::npos},
      {"no members", "", false, "{} ", std::string::npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = std::make_shared<Body>(c.message, c.nested);
    event->setTimestamp(fixedTime);
    event->setUseUTC(true);
    const std::string unsummed = head + c.body;
    const std::string line = event->format(descriptor(OutputFormat::JSON, "\t", true));
    // Without a place for the member the line goes out unsummed, although the descriptor asked for
    // a checksum.
    if (c.insertAt == std::string::npos) {
      EXPECT_EQ(line, unsummed + "\n");
      continue;
    }
    std::string expected = unsummed;
    expected.insert(c.insertAt, ",\"EventChecksum\": \"" + sha3_512Hex(unsummed).value() + "\"");
    EXPECT_EQ(line, expected + "\n");
  }
}

// The first rendering stores the body, so the source identifier has to be set before it. The
// checksum goes into the finished line and not into the stored body, which is why the second,
// unsummed line is free of it.
TEST(EventRender, BodiesAreBuiltOnceAndSharedByDestinations) {
  auto e = makeSample(true);
  const auto summed = e->format(descriptor(OutputFormat::VELUN_V2, "\t", true));
  e->setEventSourceId(true, "later");  // no longer reaches the stored body
  const auto plain = e->format(descriptor(OutputFormat::VELUN_V2, "\t", false));
  EXPECT_EQ(plain.find("later"), std::string::npos);
  EXPECT_NE(summed.find("EventChecksum"), std::string::npos);
  EXPECT_EQ(plain.find("EventChecksum"), std::string::npos);
}

TEST(EventRender, DebugOutputLogsUnsummedJsonLines) {
  test::LogCapture capture;
  debugOutputEnabled = true;
  auto e = makeSample(true);
  const auto plain = e->format(descriptor(OutputFormat::VELUN_V2, "\t", false));
  e->format(descriptor(OutputFormat::VELUN_V2, "\t", true));
  // The flag is global, so it is cleared before the checks: ASSERT_EQ leaves the test on failure
  // and would otherwise keep debug output on for the tests that follow.
  debugOutputEnabled = false;
  const auto records = capture.records();
  // Two lines were rendered but one record is expected, equal to the plain line with its line end;
  // the summed rendering adds none.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].channel, "---");
  EXPECT_EQ(records[0].severity, Severity::debug);
  EXPECT_EQ(records[0].message, plain);
}

// An event read back from the disk cache delivers its line as saved, with a line end only when
// the saved rendering had one, whatever the format asked for.
TEST(EventRender, CachedEventDeliversItsLineAsSaved) {
  struct Case {
    std::string line;
    bool terminated;
    std::string delivered;
  };
  const std::string longLine(499, 'e');
  const Case cases[] = {
      {"short", true, "short\n"},
      {"short", false, "short"},
      {"", true, "\n"},
      {"", false, ""},
      {longLine, true, longLine + "\n"},
      {longLine, false, longLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.size());
    SCOPED_TRACE(c.terminated);
    CachedEvent event("source", "host", c.line, c.terminated);
    // The buffer starts with old text to show that formatInto replaces its content instead of
    // appending.
    std::string out = "previous";
    // A syslog format is requested, yet no priority, time or host may be put in front of the saved
    // line.
    event.formatInto(descriptor(OutputFormat::SYSLOG, "\t", false), out);
    EXPECT_EQ(out, c.delivered);
    EXPECT_EQ(event.line(), c.line);
    EXPECT_EQ(event.getSourceName(), "source");
    EXPECT_EQ(event.getHostname(), "host");
  }
}

}  // namespace
}  // namespace Velun
