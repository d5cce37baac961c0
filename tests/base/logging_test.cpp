/*
 * Checks the logging filter and the text of an agent log line. The level tests pass a
 * specification or a single level to the filter, then log a probe record and look in a capture for
 * it, so they judge the filter by its effect and not by what it stores. The filter outlives a
 * test, so several tests end by opening it to trace again. The format tests build Boost.Log
 * records by hand and compare the whole formatted line.
 */
#include "base/logging.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/core.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <regex>

#include "../support/log_capture.h"
#include "base/agent_log_formatter.h"

namespace Velun {
namespace {

using test::LogCapture;

// Which of a channel/severity probe passes the current filter.
bool passes(const char* channel, Severity severity) {
  // The capture must exist before the probe is logged. It ends with the call, so an earlier probe
  // cannot satisfy a later check.
  LogCapture capture(true);
  VELUN_LOG_AT(channel, severity) << "probe";
  return capture.contains("probe");
}

// A specification counts verbosity upwards while Severity counts importance upwards, so 0 to 4 map
// to 5 minus the number: "3" gives severity 2, info. Outside that range the table expects debug
// for 8 and trace for 9, 10 and -1.
TEST(LoggingLevels, NumbersMapToSeverities) {
  struct Case {
    const char* spec;
    Severity expected;
  } cases[] = {{"3", Severity::info},   {"-1", Severity::trace}, {"10", Severity::trace}, {"+2", Severity::warning},
               {"4", Severity::debug},  {"8", Severity::debug},  {"0", Severity::fatal},  {"9", Severity::trace},
               {"1", Severity::error}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    ASSERT_TRUE(setLoggingLevels(c.spec));
    EXPECT_TRUE(passes("Any", c.expected));
    // Both sides of the threshold are probed: for "3", info (2) must pass and debug (1) must not.
    // Trace is the lowest severity, so nothing below it can be probed.
    if (c.expected != Severity::trace) {
      EXPECT_FALSE(passes("Any", static_cast<Severity>(static_cast<int>(c.expected) - 1)));
    }
  }
}

TEST(LoggingLevels, SeverityNamesAreLowerCaseOnly) {
  LogCapture capture;
  EXPECT_TRUE(setLoggingLevels("debug"));
  EXPECT_TRUE(passes("Settings", Severity::debug));
  EXPECT_FALSE(passes("Settings", Severity::trace));
  for (const char* bad : {"Debug", "DEBUG", ""}) {
    LogCapture c2(true);
    EXPECT_FALSE(setLoggingLevels(bad)) << bad;
    const auto invalid = c2.matching("Invalid logging level given:");
    ASSERT_EQ(invalid.size(), 1u) << bad;
    EXPECT_EQ(invalid[0].channel, "Logging");
    EXPECT_EQ(invalid[0].severity, Severity::fatal);
    // rfind from position 0 can match only at the start, so this is a prefix check. For "Debug"
    // the message must begin "Invalid logging level given:Debugbad lexical cast", value and reason
    // joined without a space.
    EXPECT_EQ(invalid[0].message.rfind(std::string("Invalid logging level given:") + bad + "bad lexical cast", 0), 0u);
  }
}

TEST(LoggingLevels, ChannelPairsDropOtherChannels) {
  ASSERT_TRUE(setLoggingLevels("Main:debug,Service:trace"));
  EXPECT_TRUE(passes("Main", Severity::debug));
  EXPECT_FALSE(passes("Main", Severity::trace));
  EXPECT_TRUE(passes("Service", Severity::trace));
  // Logging stays open at info though the specification does not name it, while the unlisted
  // Settings loses even its fatal records.
  EXPECT_TRUE(passes("Logging", Severity::info));
  EXPECT_FALSE(passes("Settings", Severity::fatal));
  // A global level ignores the entries; a later channel call brings them all back.
  setLoggingLevel("", Severity::warning);
  EXPECT_TRUE(passes("Settings", Severity::warning));
  EXPECT_FALSE(passes("Main", Severity::debug));
  // Setting one channel ends the global level: the Main entry from the first specification counts
  // again, and Settings, which has no entry, is closed once more.
  setLoggingLevel("Other", Severity::error);
  EXPECT_TRUE(passes("Main", Severity::debug));
  EXPECT_FALSE(passes("Settings", Severity::fatal));
  setLoggingLevel("", Severity::trace);
}

TEST(LoggingLevels, TextBetweenPairsIsIgnoredAndBadPairStops) {
  ASSERT_TRUE(setLoggingLevels("Alpha:debug;x Beta:info"));
  EXPECT_TRUE(passes("Alpha", Severity::debug));
  EXPECT_TRUE(passes("Beta", Severity::info));
  EXPECT_FALSE(passes("Beta", Severity::debug));

  setLoggingLevel("", Severity::trace);
  LogCapture capture(true);
  // Pairs take effect from left to right until one fails: Gamma is already set when "verbose" is
  // refused, and Eps is not reached. A false result therefore does not promise an unchanged
  // filter.
  EXPECT_FALSE(setLoggingLevels("Gamma:debug,Delta:verbose,Eps:trace"));
  EXPECT_TRUE(capture.contains("Invalid logging level given:verbosebad lexical cast"));
  EXPECT_TRUE(passes("Gamma", Severity::debug));
  EXPECT_FALSE(passes("Eps", Severity::trace));
  setLoggingLevel("", Severity::trace);
}

// A colon without a single channel:severity pair names no level: refused, filter untouched.
TEST(LoggingLevels, ColonWithoutValidPairIsRefusedAndChangesNothing) {
  for (const char* text : {"Main:5", ":", "Main:"}) {
    // Warning is a known starting level: a stricter filter afterwards would stop the warning
    // probe, a looser one would let the info probe through.
    setLoggingLevel("", Severity::warning);
    LogCapture capture(true);
    EXPECT_FALSE(setLoggingLevels(text)) << text;
    EXPECT_TRUE(capture.contains(std::string("Invalid logging level given:") + text)) << text;
    EXPECT_FALSE(capture.contains("Setting logging level to Logging")) << text;
    EXPECT_TRUE(passes("Main", Severity::warning)) << text;
    EXPECT_FALSE(passes("Main", Severity::info)) << text;
  }
  setLoggingLevel("", Severity::trace);
}

TEST(LoggingLevels, ConfirmationNamesChannelAndNumber) {
  LogCapture capture;
  setLoggingLevel("", Severity::info);
  // The confirmation shows the Severity value, not the number a specification would use: info is 2
  // here, but "3" selects it in a specification.
  EXPECT_TRUE(capture.contains("Setting logging level to 2"));
  setLoggingLevel("", Severity::trace);
  setLoggingLevel("Main", Severity::debug);
  EXPECT_TRUE(capture.contains("Setting logging level to Main:1"));
  setLoggingLevel("", Severity::trace);
}

TEST(LoggingNames, UpperAndLowerCaseNames) {
  EXPECT_EQ(severityName(Severity::warning), "WARNING");
  EXPECT_EQ(severityName(5), "FATAL");
  // Out of range the two functions differ: severityName falls back to TRACE, severityText prints
  // the number itself.
  EXPECT_EQ(severityName(17), "TRACE");
  EXPECT_EQ(severityText(4), "error");
  EXPECT_EQ(severityText(9), "9");
}

TEST(AgentLogFormat, LineFormatAndMissingAttributes) {
  namespace logging = boost::log;
  logging::attribute_set attrs;
  attrs.insert("Channel", logging::attributes::constant<std::string>("Main"));
  attrs.insert("Severity", logging::attributes::constant<logging::trivial::severity_level>(logging::trivial::warning));
  attrs.insert("TimeStamp", logging::attributes::constant<boost::posix_time::ptime>(
                                boost::posix_time::time_from_string("2026-12-13 07:40:12.250000")));
  LogCapture capture;  // a sink, so that the core opens records
  logging::record rec = [&] {
    logging::attribute_set a2 = attrs;
    auto core = logging::core::get();
    return core->open_record(a2);
  }();
  std::ostringstream out;
  ASSERT_TRUE(rec);
  {
    // The message must go in before lock(), which moves the contents into the view and leaves the
    // record empty.
    rec.attribute_values().insert("Message", logging::attributes::make_attribute_value(std::string("hello")));
    formatAgentLogRecord(logging::record_view(rec.lock()), out, "Windows", "5.0.0");
    EXPECT_EQ(out.str(), "[Windows 5.0.0][2026-Dec-13 07:40:12.250000][Main][warning] hello");
  }
}

// Text from outside (a certificate's name, a collector's reply, a cache line) reaches messages as
// it came: the formatter escapes its control characters and the bytes that are no UTF-8, once, so
// no record forges a line and the log stays text.
TEST(AgentLogFormat, ControlCharactersOfTheMessageAreEscapedOnce) {
  namespace logging = boost::log;
  LogCapture capture;
  const std::pair<std::string, std::string> cases[] = {
      {"CN=collector\r\n[Windows 5.0.0][2026-Dec-13 07:40:12][SSL][fatal] forged",
       "CN=collector\\r\\n[Windows 5.0.0][2026-Dec-13 07:40:12][SSL][fatal] forged"},
      {"tab\tbell\x07" "escape\x1b[31mdel\x7f", "tab\\tbell\\x07escape\\x1b[31mdel\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"next line\xC2\x85" "csi\xC2\x9B", "next line\\u0085csi\\u009b"},
      {"C:\\Windows\\Temp caf\xC3\xA9 \\n stays", "C:\\Windows\\Temp caf\xC3\xA9 \\n stays"},
      // Bytes that are no UTF-8 (a file name's, a binary value's) keep the log a text file.
      {"bad\xFFname \xE4\xB8\xAD cut\xE4\xB8", "bad\\xffname \xE4\xB8\xAD cut\\xe4\\xb8"},
      {"surrogate\xED\xB3\xBF overlong\xC0\xAF big\xF4\x90\x80\x80 \xF0\x9F\x98\x80",
       "surrogate\\xed\\xb3\\xbf overlong\\xc0\\xaf big\\xf4\\x90\\x80\\x80 \xF0\x9F\x98\x80"},
  };
  for (const auto& [message, shown] : cases) {
    logging::attribute_set attributes;
    attributes.insert("Channel", logging::attributes::constant<std::string>("SSL"));
    attributes.insert("Severity",
                      logging::attributes::constant<logging::trivial::severity_level>(logging::trivial::debug));
    logging::record rec = logging::core::get()->open_record(attributes);
    ASSERT_TRUE(rec);
    rec.attribute_values().insert("Message", logging::attributes::make_attribute_value(message));
    std::ostringstream out;
    formatAgentLogRecord(logging::record_view(rec.lock()), out, "Windows", "5.0.0");
    // These records carry no TimeStamp: its brackets stay, but empty, so the later fields keep
    // their places.
    EXPECT_EQ(out.str(), "[Windows 5.0.0][][SSL][debug] " + shown);
  }
}

}  // namespace
}  // namespace Velun
