// The stored form of a log watch directive, its check and parse, and the log-type table.
#include <gtest/gtest.h>

#include "../support/log_capture.h"
#include "logaudit/watch_directive.h"
#include "stored_entries_test.h"

namespace LogAudit {
namespace {

using Velun::test::makeTree;

// Parses the text as the value Log1 of the local source.
std::shared_ptr<WatchDirective> parsedDirective(const std::string& text, const std::string& source = "LR") {
  test::StoredEntries stored(source == "LR" ? makeTree({{"Log", "Log1", text}}) : boost::property_tree::ptree(),
                             source == "LR" ? boost::property_tree::ptree() : makeTree({{"Log", "Log1", text}}));
  Velun::Settings::Lock lock(stored.settings);
  Directives list;
  if (!parseDirective(text, stored.settings, lock, "Log", "Log1", list)) return nullptr;
  EXPECT_EQ(list.size(), 1u);
  return list.front();
}

TEST(WatchDirectiveTest, ReadBackFromItsStoredText) {
  struct Case {
    WatchDirective::LogType log;
    WatchDirective::WatchType watch;
    WatchDirective::LineType line;
    std::string dirFilter;
    std::string fileFilter;
    std::uint32_t features;
  };
  const Case cases[] = {
      {{5, ""}, {0, "1"}, {0, "1"}, R"(C:\inetpub\logs\LogFiles\*)", "u_ex%.log", 1},
      {{12, "MyApp"}, {4, "3"}, {1, "5"}, R"(D:\apps\logs)", "*.txt", 0},
      // A quote in a value, even one followed by a field's name, stays inside its field.
      {{0, ""}, {2, "1"}, {2, "x\"watchtype=3watchval=\"9;END"}, R"(C:\logs)", "*.log", 0},
  };
  for (const auto& c : cases) {
    WatchDirective d;
    d.configure(c.features, c.log, c.watch, c.line, c.dirFilter, c.fileFilter);
    d.state = Velun::AgentEntity::STATE_ACTIVE;
    const std::string text = d.toString();
    SCOPED_TRACE(text);
    const auto back = parsedDirective(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->getLogType(), c.log);
    EXPECT_EQ(back->getWatchType(), c.watch);
    EXPECT_EQ(back->getLineType(), c.line);
    EXPECT_EQ(back->getDirFilter(), d.getDirFilter());
    EXPECT_EQ(back->getFileFilter(), d.getFileFilter());
    EXPECT_EQ(back->getFeatures(), d.getFeatures());
    EXPECT_EQ(back->state, Velun::AgentEntity::STATE_ACTIVE);
    EXPECT_EQ(back->uuid, d.uuid);
    EXPECT_EQ(back->source, "LR");
    EXPECT_FALSE(back->readOnly);
    EXPECT_EQ(back->toString(), text);
  }
}

TEST(WatchDirectiveTest, StoredTextAndItsOlderUnescapedForm) {
  WatchDirective d;
  d.configure(0, {0, ""}, {0, "1"}, {2, "a\"b"}, R"(C:\logs)", "*.log");
  d.uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(d.toString(),
            R"(logtype=0logval=""linetype=2lineval="a""b"watchtype=0watchval="1"dirfilter="C:\logs")"
            R"(filefilter="*.log"features=0state=2uuid=0f8fad5b-d9cb-469f-a165-70867728950e)");
  // Texts written before quotes were doubled still read.
  const auto older = parsedDirective(
      R"(logtype=0logval=""linetype=2lineval="a"b"watchtype=0watchval="1"dirfilter="C:\logs"filefilter="*.log"features=0state=1uuid=u1)");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->getLineType().value, "a\"b");
  EXPECT_EQ(older->uuid, "u1");
}

TEST(WatchDirectiveTest, PairsKeepTheirTextOnlyWhereTheCodeUsesIt) {
  auto text = [](const std::string& logType, const std::string& logValue, const std::string& watchType,
                 const std::string& watchValue) {
    return "logtype=" + logType + "logval=\"" + logValue + "\"linetype=0lineval=\"7\"watchtype=" + watchType +
           "watchval=\"" + watchValue + "\"dirfilter=\"C:\\logs\"filefilter=\"*.log\"features=0state=1uuid=u";
  };
  auto d = parsedDirective(text("5", "Ignored", "0", "7"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->getLogType(), (WatchDirective::LogType{5, ""}));
  EXPECT_EQ(d->getWatchType(), (WatchDirective::WatchType{0, "1"}));
  EXPECT_EQ(d->getLineType(), (WatchDirective::LineType{0, "1"}));
  EXPECT_NE(d->toString().find("logval=\"\""), std::string::npos);
  d = parsedDirective(text("12", "MyApp", "4", "7"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->getLogType(), (WatchDirective::LogType{12, "MyApp"}));
  EXPECT_EQ(d->getWatchType(), (WatchDirective::WatchType{4, "7"}));
  EXPECT_EQ(getLogTypeName(d->getLogType()), "MyApp");
}

// A text the module cannot use is said in one WARNING that names its key, what is wrong and the
// value (the text kept apart from the reason); a quiet load (the periodic comparison) says it at
// DEBUG.
TEST(WatchDirectiveTest, RejectedTexts) {
  Velun::test::LogCapture log;
  const std::string good =
      R"(logtype=0logval=""linetype=1lineval="x3"watchtype=0watchval="1"dirfilter="C:\logs"filefilter="*.log"features=0state=1uuid=u)";
  EXPECT_TRUE(parsedDirective(good));  // the line value is not checked
  struct Case {
    std::string from;
    std::string to;
    std::string message;
  };
  const Case cases[] = {
      {R"(logval="")", R"(logval="my app")", R"(logval "my app": Only alphanumeric characters)"},
      {R"(watchval="1")", R"(watchval="one")", R"(watchval "one": Value is not a number)"},
      {R"(dirfilter="C:\logs")", R"(dirfilter="C:\lo?gs")", R"(dirfilter "C:\lo?gs": Input cannot contain)"},
      {R"(filefilter="*.log")", R"(filefilter="*.l:og")", R"(filefilter "*.l:og": The file format you entered is not acceptable)"},
      {"features=0", "features=x", "the value is not in the form of a log directive"},
  };
  for (const auto& c : cases) {
    std::string text = good;
    text.replace(text.find(c.from), c.from.size(), c.to);
    log.clear();
    EXPECT_FALSE(parsedDirective(text)) << text;
    const auto said = log.matching("Log.Log1 : ");
    ASSERT_EQ(said.size(), 1u) << text;
    EXPECT_EQ(said[0].severity, Velun::Severity::warning);
    EXPECT_NE(said[0].message.find(c.message), std::string::npos) << said[0].message;
    const std::string tail = "; the directive is left out, the value \"" + text + "\" is kept as it is";
    EXPECT_EQ(said[0].message.size() - said[0].message.rfind(tail), tail.size()) << said[0].message;
    EXPECT_EQ(said[0].message.find("No match to re"), std::string::npos) << said[0].message;
  }

  std::string formless = good;
  formless.replace(formless.find("features=0"), 10, "features=x");
  test::StoredEntries stored(makeTree({{"Log", "Log1", formless}}), boost::property_tree::ptree());
  stored.settings.setQuietLoads(true);
  Velun::Settings::Lock lock(stored.settings);
  Directives list;
  log.clear();
  EXPECT_FALSE(parseDirective(formless, stored.settings, lock, "Log", "Log1", list));
  const auto quiet = log.matching("Log.Log1 : the value is not in the form of a log directive");
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_EQ(quiet[0].severity, Velun::Severity::debug);
}

// A directive that passes its checks but reads otherwise than an operator may mean (a log type
// the table has not, a file filter that matches nothing) loads as it reads, with one WARNING
// naming the key, the field and the value; DEBUG in the periodic check's quiet load.
TEST(WatchDirectiveTest, ADirectiveThatReadsOtherwiseLoadsWithOneWarning) {
  Velun::test::LogCapture log;
  const std::string good =
      R"(logtype=0logval=""linetype=0lineval="1"watchtype=0watchval="1"dirfilter="C:\logs"filefilter="*.log"features=0state=1uuid=u)";
  const struct {
    std::string from;
    std::string to;
    std::string said;
  } cases[] = {
      {"logtype=0", "logtype=99",
       R"(Log.Log1 : logtype 99 is no log type (0 to 15): its lines are read as a generic log and sent under the source name "None")"},
      {R"(filefilter="*.log")", R"(filefilter="")", R"(Log.Log1 : filefilter is empty: it is read as "*%*.*", which matches only file names that hold a date (six digits))"},
  };
  for (const auto& c : cases) {
    std::string text = good;
    text.replace(text.find(c.from), c.from.size(), c.to);
    log.clear();
    EXPECT_TRUE(parsedDirective(text)) << text;
    const auto said = log.matching("Log.Log1 : ");
    ASSERT_EQ(said.size(), 1u) << text;
    EXPECT_EQ(said[0].severity, Velun::Severity::warning);
    EXPECT_EQ(said[0].message.rfind(c.said, 0), 0u) << said[0].message;
    EXPECT_NE(said[0].message.find("; the directive is loaded as it reads, the value \"" + text + "\" is kept as it is"),
              std::string::npos)
        << said[0].message;
  }
  // Read as written, without a line: the good directive, and one file named by the directory
  // filter with an empty file filter (the file's own name becomes the filter).
  const std::string oneFile =
      R"(logtype=0logval=""linetype=0lineval="1"watchtype=0watchval="1"dirfilter="C:\Logs\m2\app.log"filefilter=""features=0state=1uuid=u)";
  for (const std::string& quiet : {good, oneFile}) {
    log.clear();
    const auto read = parsedDirective(quiet);
    ASSERT_TRUE(read) << quiet;
    EXPECT_TRUE(log.matching("Log.Log1 : ").empty()) << quiet;
  }
  EXPECT_EQ(parsedDirective(oneFile)->getFileFilter(), "app.log");
}

// A directive in another valid form (a log value its type ignores, the older quoting) keeps its
// text until it is edited; toString is the agent's own form.
TEST(WatchDirectiveTest, AnotherValidFormIsWrittenAsItWasRead) {
  const std::string older =
      R"(logtype=5logval="ignored"linetype=0lineval="1"watchtype=0watchval="7"dirfilter="C:\logs"filefilter="*.log"features=0state=1uuid=u)";
  const auto d = parsedDirective(older);
  ASSERT_TRUE(d);
  EXPECT_NE(d->toString(), older);
  EXPECT_EQ(d->textToWrite(), older);
  auto edited = std::make_shared<WatchDirective>(*d);
  edited->configure(0, {5, ""}, {0, "1"}, {0, "1"}, "C:\\other", "*.log");
  EXPECT_EQ(edited->textToWrite(), edited->toString());
}

TEST(WatchDirectiveTest, FromAPolicySourceIsReadOnly) {
  const auto d = parsedDirective(
      R"(logtype=0logval=""linetype=0lineval="1"watchtype=0watchval="1"dirfilter="C:\logs"filefilter="*.log"features=0state=1uuid=u)",
      "AGP");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->source, "AGP");
  EXPECT_TRUE(d->readOnly);
}

TEST(LogTypeTableTest, LookUps) {
  EXPECT_EQ(getLogTypeCode("IISWebLog"), (WatchDirective::LogType{5, ""}));
  EXPECT_EQ(getLogTypeCode("MyApp"), (WatchDirective::LogType{12, "MyApp"}));
  EXPECT_EQ(getLogTypeCode("CustomLog"), (WatchDirective::LogType{12, ""}));
  EXPECT_EQ(getLogTypeName({12, "MyApp"}), "MyApp");
  EXPECT_EQ(getLogTypeName({13, "x"}), "MSDNSServer");
  EXPECT_EQ(getLogTypeName({16, "x"}), "None");
  const auto options = getLogTypeOptions();
  ASSERT_EQ(options.size(), 16u);
  EXPECT_EQ(options.front(), (std::pair<std::string, std::string>{"0", "Generic log format(default)"}));
  EXPECT_EQ(options.back(), (std::pair<std::string, std::string>{"12", "Custom Event log"}));
  EXPECT_EQ(describeLineType({1, "3"}), "Fixed (3)");
  EXPECT_EQ(describeLineType({2, "END"}), "Separator (END)");
  EXPECT_EQ(describeLineType({0, "1"}), "Single Line");
}

}  // namespace
}  // namespace LogAudit
