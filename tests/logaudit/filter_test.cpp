// The stored form of a log filter, its parse and its test of a message.
#include <gtest/gtest.h>

#include "../support/log_capture.h"
#include "logaudit/filter.h"
#include "stored_entries_test.h"

namespace LogAudit {
namespace {

using Velun::test::makeTree;

// Puts the text into a settings store as Filter1 and runs the parser on it under the settings
// lock, which parseFilter takes as an argument. A refused text gives null, so callers check the
// pointer before they read a field.
std::shared_ptr<Filter> parsedFilter(const std::string& text) {
  test::StoredEntries stored(makeTree({{"Filter", "Filter1", text}, {"Network", "SyslogPriority", "3"}}));
  Velun::Settings::Lock lock(stored.settings);
  Filters list;
  if (!parseFilter(text, stored.settings, lock, "Filter", "Filter1", list)) return nullptr;
  return list.front();
}

TEST(FilterTest, ReadBackFromItsStoredText) {
  struct Case {
    Filter::Criticalities criticality;
    std::int32_t matchType;
    std::string matchText;
    bool useRegex;
  };
  // The third pattern holds quotes and the stored form's own keys. A parser that ended the match
  // at the first quote followed by regex= would cut it after "hi" and take the flag, state and
  // uuid from inside the pattern.
  const Case cases[] = {
      {{1, 6, 6, 6, 3, 3}, Filter::INCLUDE, "*", false},
      {{4, 2, 3, 5, 10, 9}, Filter::EXCLUDE, "*password*", false},
      {{0, 4, 4, 4, 0, 1}, Filter::INCLUDE, R"(^user \d+ said "hi"regex=1state=1uuid=x.*$)", true},
  };
  for (const auto& c : cases) {
    Filter f;
    f.criticality = c.criticality;
    f.matchType = c.matchType;
    f.matchText = c.matchText;
    f.useRegex = c.useRegex;
    f.state = Velun::AgentEntity::STATE_ACTIVE;
    const std::string text = f.toString();
    SCOPED_TRACE(text);
    const auto back = parsedFilter(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->criticality, c.criticality);
    EXPECT_EQ(back->matchType, c.matchType);
    EXPECT_EQ(back->matchText, c.matchText);
    EXPECT_EQ(back->useRegex, c.useRegex);
    EXPECT_EQ(back->state, Velun::AgentEntity::STATE_ACTIVE);
    EXPECT_EQ(back->uuid, f.uuid);
    EXPECT_EQ(back->toString(), text);
  }
  // Pins the literal text, since a round trip alone would miss a change made alike in the writer
  // and the parser. EXCLUDE is written as match!=, and the quote in a"b is doubled.
  Filter exclude;
  exclude.matchType = Filter::EXCLUDE;
  exclude.matchText = "a\"b";
  exclude.uuid = "u";
  EXPECT_EQ(exclude.toString(), "criticality=0,4,4,4,0,1,0,0,0,0match!=\"a\"\"b\"regex=0state=2uuid=u");
}

TEST(FilterTest, TextsThatAreSkipped) {
  Velun::test::LogCapture log;
  // A last criticality of two digits is not the stored form: dropped without a word.
  EXPECT_FALSE(parsedFilter("criticality=1,6,6,6,3,10match=\"*\"regex=0state=1uuid=u"));
  // Has to run before the next parse, whose refusal is logged.
  for (const auto& record : log.records()) EXPECT_NE(record.channel, "---") << record.message;
  // The form is right but the pattern leaves its group and bracket open, so the filter is refused
  // and the log names the pattern.
  EXPECT_FALSE(parsedFilter("criticality=1,6,6,6,3,3match=\"([\"regex=1state=1uuid=u"));
  EXPECT_TRUE(log.contains("Failed to compile regular expression: (["));
  // Fewer than six numbers: the set's defaults stand in.
  const auto few = parsedFilter("criticality=3match=\"*\"regex=0state=1uuid=u");
  ASSERT_TRUE(few);
  EXPECT_EQ(few->criticality[0], 3u);
  // The older form, quotes not doubled.
  const auto older = parsedFilter(R"(criticality=1,6,6,6,3,3match="say "hi""regex=0state=1uuid=u)");
  ASSERT_TRUE(older);
  // In hi""regex=0 the first quote belongs to the text and the second closes it; the pair must not
  // be read as one escaped quote.
  EXPECT_EQ(older->matchText, "say \"hi\"");
}

TEST(FilterTest, Decisions) {
  // compile() comes last, once the type, text and regex flag are set.
  auto make = [](Filter::MatchType type, const std::string& text, bool regex) {
    Filter f;
    f.matchType = type;
    f.matchText = text;
    f.useRegex = regex;
    f.compile();
    return f;
  };
  EXPECT_EQ(make(Filter::INCLUDE, "*", false).match("anything at all"), Filter::Decision::KEEP);
  EXPECT_EQ(make(Filter::INCLUDE, "*", false).match(""), Filter::Decision::KEEP);
  EXPECT_EQ(make(Filter::EXCLUDE, "*debug*", false).match("a debug line"), Filter::Decision::DROP);
  // A miss is UNDECIDED for either type: an EXCLUDE filter that does not match does not vote KEEP.
  EXPECT_EQ(make(Filter::EXCLUDE, "*debug*", false).match("an error line"), Filter::Decision::UNDECIDED);
  EXPECT_EQ(make(Filter::INCLUDE, "err.r", true).match("error"), Filter::Decision::KEEP);
  EXPECT_EQ(make(Filter::INCLUDE, "err", true).match("error"), Filter::Decision::UNDECIDED);  // whole message
  EXPECT_EQ(make(Filter::INCLUDE, "a.c", false).match("abc"), Filter::Decision::UNDECIDED);   // "." is literal
  // A copy has to match without a compile() of its own.
  Filter copy(make(Filter::EXCLUDE, "*x*", false));
  EXPECT_EQ(copy.match("x"), Filter::Decision::DROP);
  EXPECT_EQ(copy.state, Velun::AgentEntity::STATE_NEW);
}

}  // namespace
}  // namespace LogAudit
