// Splitting what one read gives into messages: lines, fixed line counts, separators, XML records
// in UTF-8 and UTF-16, the text carried to the next read, and the filter chain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "filewalk/path_entry.h"
#include "logaudit/watch_directive.h"
#include "logaudit/watch_files.h"
#include "logaudit/watch_match.h"
#include "logaudit/xml_match.h"

namespace LogAudit {
namespace {

using Messages = std::vector<std::string>;

// Feeds texts to the matchers as successive reads and checks the messages split off and the text
// left over. splitReads has a factory, such as the ones generic and xml return, make a new matcher
// for each read, so what one read leaves for the next travels only in the carried text of the
// shared WatchPath. The filter test drives one GenericMatch itself: process splits the data,
// applyFilters chooses, and front and pop hand out what passed until front gives null.
std::shared_ptr<WatchPath> somePath() {
  return std::make_shared<WatchPath>(Velun::PathEntry(R"(Z:\nowhere\app.log)"), 0);
}

// Splits the reads one after the other, carrying the rest as the follower does; the messages of
// all reads and the text left at the end.
struct Split {
  Messages messages;
  std::string carried;
};

template <typename MakeMatch>
Split splitReads(const std::vector<std::string>& reads, MakeMatch make, bool finalLast = false) {
  auto path = somePath();
  Split out;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    auto match = make(path);
    // Only the last read can be final, and only if the case asks for it: "a\nlast" then ends with
    // the message "last", where otherwise "last" would be carried.
    match->setFinal(finalLast && i + 1 == reads.size());
    const MatchResult& result = match->process(reads[i], reads[i].size());
    // A read counts as consumed to its last byte even when it ends inside a line or record; the
    // unfinished part is in carried, not left to be read again.
    EXPECT_EQ(result.bytesRead, reads[i].size());
    EXPECT_EQ(result.messageCount, match->messages().size());
    out.messages.insert(out.messages.end(), match->messages().begin(), match->messages().end());
    // Stored before the next matcher is made on the same path. Without it "one\ntw" followed by
    // "o\nthr" could not give "two".
    path->carried = result.carried;
  }
  out.carried = path->carried;
  return out;
}

auto generic(std::int32_t lines, const std::string& pattern = LineEndPattern::DEFAULT, std::uint32_t max = 16384) {
  auto compiled = std::make_shared<const LineEndPattern>(pattern);
  auto directive = std::make_shared<WatchDirective>();
  // Captured by value, so the compiled pattern and the directive outlive this function and are
  // shared by the matchers of all reads.
  return [=](const std::shared_ptr<WatchPath>& path) {
    return std::make_shared<GenericMatch>(compiled, max, directive, path, lines);
  };
}

TEST(GenericMatchTest, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::int32_t lines;
    std::string pattern;
    Messages messages;
    std::string carried;
    bool final = false;
  };
  const std::string def = LineEndPattern::DEFAULT;
  // Line ends inside a message become spaces, and an empty line after the first text counts
  // towards the group: "a\n\nb\n" at three lines is "a", "" and "b", joined as "a  b" with two
  // spaces. An incomplete group is carried with its line end ("d\n"), so that the next read can
  // still count it. The NUL case gives its length, 4, because the literal would otherwise end at
  // the NUL.
  const std::vector<Case> cases = {
      {"CRLF", {"one\r\ntwo\r\n"}, 1, def, {"one", "two"}, ""},
      {"LF with a carried last line", {"one\ntw", "o\nthr"}, 1, def, {"one", "two"}, "thr"},
      {"empty lines give nothing", {"a\n\n\nb\n"}, 1, def, {"a", "b"}, ""},
      {"a line end at the first byte is skipped", {"\nabc\n"}, 1, def, {"abc"}, ""},
      {"NUL ends a line like LF", {std::string("a\0b\n", 4)}, 1, def, {"a", "b"}, ""},
      {"three lines per message", {"a\n\nb\n"}, 3, def, {"a  b"}, ""},
      {"an incomplete group is carried", {"a\nb\n", "c\nd\n"}, 3, def, {"a b c"}, "d\n"},
      {"a skipped first line end does not count", {"\na\nb\n"}, 2, def, {"a b"}, ""},
      {"one space is never a message, two are", {" \n  \n"}, 1, def, {"  "}, ""},
      {"separators", {"rec1;;rec2\nmore END rest"}, 1, "(;;|END)", {"rec1", "rec2 more "}, " rest"},
      {"the rest of a complete file is its last message", {"a\nlast"}, 1, def, {"a", "last"}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Split split = splitReads(c.reads, generic(c.lines, c.pattern), c.final);
    EXPECT_EQ(split.messages, c.messages);
    EXPECT_EQ(split.carried, c.carried);
  }
}

TEST(GenericMatchTest, LongLinesAreCutAtTheMaximumSize) {
  // 40000 is 2 * 16384 + 7232. The second way of reading breaks the line at 30000, inside its
  // second piece, so the sizes agree only if carried text counts towards the limit.
  const std::string line(40000, 'x');
  for (const auto& reads : {std::vector<std::string>{line + "\n"},
                            std::vector<std::string>{line.substr(0, 30000), line.substr(30000) + "\n"}}) {
    const Split split = splitReads(reads, generic(1));
    ASSERT_EQ(split.messages.size(), 3u);
    EXPECT_EQ(split.messages[0].size(), 16384u);
    EXPECT_EQ(split.messages[1].size(), 16384u);
    EXPECT_EQ(split.messages[2].size(), 7232u);
    EXPECT_EQ(split.carried, "");
  }
}

TEST(GenericMatchTest, LineCountOfADirective) {
  WatchDirective d;
  auto with = [&d](std::int32_t code, const std::string& value) {
    d.configure(0, {0, ""}, {0, "1"}, WatchDirective::makeLineType(code, value), R"(C:\logs)", "*.log");
    return linesPerMessageOf(d);
  };
  // The fixed count must be a whole positive number: "+4" is 4, while "3x" and "0" give no count.
  // A separator's text is not read as a number, and its directive counts as one line per message.
  EXPECT_EQ(with(WatchDirective::LINE_SINGLE, "1"), 1);
  EXPECT_EQ(with(WatchDirective::LINE_FIXED, "3"), 3);
  EXPECT_EQ(with(WatchDirective::LINE_FIXED, "+4"), 4);
  EXPECT_EQ(with(WatchDirective::LINE_FIXED, "3x"), std::nullopt);
  EXPECT_EQ(with(WatchDirective::LINE_FIXED, "0"), std::nullopt);
  EXPECT_EQ(with(WatchDirective::LINE_SEPARATOR, "END"), 1);
}

auto xml(std::uint32_t max = 1048576) {
  auto directive = std::make_shared<WatchDirective>();
  return [=](const std::shared_ptr<WatchPath>& path) {
    return std::make_shared<XMLMatchUTF8>("JournalRec", max, directive, path);
  };
}

TEST(XmlMatchTest, RecordsTextBetweenAndCarriedRest) {
  Split split = splitReads({"<JournalRec>one\r\n</JournalRec>  <JournalRec>tw", "o</JournalRec>tail"}, xml());
  EXPECT_EQ(split.messages, (Messages{"<JournalRec>one\r\n</JournalRec>", "<JournalRec>two</JournalRec>"}));
  // Text without an opening is dropped, but for what could begin one.
  split = splitReads({"noise without records <Jour"}, xml());
  EXPECT_TRUE(split.messages.empty());
  // Ten characters are kept, one fewer than "<JournalRec" has, which is the longest tail that
  // could still be an unfinished opening.
  EXPECT_EQ(split.carried, "ords <Jour");
  split = splitReads({"noise <Jour", "nalRec>x</JournalRec>"}, xml());
  EXPECT_EQ(split.messages, (Messages{"<JournalRec>x</JournalRec>"}));
}

TEST(XmlMatchTest, WhatIsCarriedStaysWithinTheMaximumSize) {
  Velun::test::LogCapture log;
  const std::string big(100, 'x');
  // The first read leaves a record open at 112 characters, 12 of tag and 100 of text, over the
  // limit of 64. Its message is the first 64, the tag and 52 x, without a closing tag; the
  // remainder up to the closing is dropped, and the record after it comes out whole.
  const Split split = splitReads({"<JournalRec>" + big, big + "</JournalRec><JournalRec>ok</JournalRec>"}, xml(64));
  ASSERT_EQ(split.messages.size(), 2u);
  EXPECT_EQ(split.messages[0], ("<JournalRec>" + big).substr(0, 64));
  EXPECT_EQ(split.messages[1], "<JournalRec>ok</JournalRec>");
  EXPECT_TRUE(log.contains("Tag contents is greater than the maximum allowed message size"));
}

// The text as UTF-16 bytes of the byte order, with a byte-order mark.
std::string utf16(const std::u16string& text, bool bigEndian) {
  std::string out;
  // The mark goes through the same byte swap as the text, so it comes out as FF FE in little
  // endian and FE FF in big endian.
  for (char16_t unit : u"\uFEFF" + text) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    out += bigEndian ? high : low;
    out += bigEndian ? low : high;
  }
  return out;
}

TEST(XmlMatchTest, Utf16InEitherByteOrderAcrossAnyCut) {
  const std::u16string text = u"<JournalRec>caf\u00e9 \U0001F600</JournalRec>\r\n<JournalRec>n\u00e4chste</JournalRec>";
  // The second literal is broken after \xA4 because a hex escape takes in all hex digits that
  // follow, and the c of "chste" is one.
  const Messages expected = {"<JournalRec>caf\xC3\xA9 \xF0\x9F\x98\x80</JournalRec>",
                             "<JournalRec>n\xC3\xA4" "chste</JournalRec>"};
  for (bool bigEndian : {false, true}) {
    const std::string bytes = utf16(text, bigEndian);
    auto directive = std::make_shared<WatchDirective>();
    auto make = [&](const std::shared_ptr<WatchPath>& path) {
      return std::make_shared<basic_xml_locale<char16_t>>("JournalRec", 1048576, directive, path, bigEndian);
    };
    // Every cut: odd bytes and surrogate halves are carried to the next read.
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
      SCOPED_TRACE(std::to_string(cut) + (bigEndian ? " BE" : " LE"));
      const Split split = splitReads({bytes.substr(0, cut), bytes.substr(cut)}, make);
      EXPECT_EQ(split.messages, expected);
    }
  }
}

TEST(FilterChainTest, FirstDecidingFilterWinsAndOnlyActiveFiltersCount) {
  auto filter = [](Filter::MatchType type, const std::string& text, std::int32_t state, bool regex = false) {
    auto f = std::make_shared<Filter>();
    f->matchType = type;
    f->matchText = text;
    f->useRegex = regex;
    f->state = state;
    f->compile();
    return f;
  };
  // Order and state decide here. "keep secret" matches two active filters, and the exclusion
  // stands first; "drop keep" passes because the filter on "drop" is off; "new only" is left out
  // because a filter in the new state does not count.
  const Filters filters = {
      filter(Filter::EXCLUDE, "*drop*", Velun::AgentEntity::STATE_OFF),
      filter(Filter::INCLUDE, "*new*", Velun::AgentEntity::STATE_NEW),
      filter(Filter::EXCLUDE, "*secret*", Velun::AgentEntity::STATE_ACTIVE),
      filter(Filter::INCLUDE, "^(x+x+)+y$", Velun::AgentEntity::STATE_ACTIVE, true),
      filter(Filter::INCLUDE, "*keep*", Velun::AgentEntity::STATE_ACTIVE),
  };
  Velun::test::LogCapture log;
  auto path = somePath();
  GenericMatch match(std::make_shared<const LineEndPattern>(LineEndPattern::DEFAULT), 16384,
                     std::make_shared<WatchDirective>(), path, 1);
  // Sixty x with no y after them: the nested repeats of "^(x+x+)+y$" can divide the run in
  // exponentially many ways before failing. The line is in the data twice, so the single log entry
  // expected below stands for two failures.
  const std::string runaway(60, 'x');
  const std::string data = "keep secret\nkeep this\nnew only\ndrop keep\nother\n" + runaway + "\n" + runaway + "\n";
  match.process(data, data.size());
  ASSERT_TRUE(match.applyFilters(filters));
  Messages kept;
  std::vector<std::shared_ptr<const Filter>> by;
  bool remaining = true;
  while (const PassedMessage* m = match.front()) {
    // The message and its filter are copied before pop, which removes the entry m points to.
    kept.push_back(m->message);
    by.push_back(m->filter);
    match.pop(remaining);
  }
  // remaining starts as true, so the false comes from pop, which reports through it that nothing
  // is left after the last message.
  EXPECT_FALSE(remaining);
  // A filter the engine cannot finish does not lose the message: it goes on unfiltered, and the
  // failure is logged once.
  EXPECT_EQ(kept, (Messages{"keep this", "drop keep", runaway, runaway}));
  EXPECT_EQ(by[0], filters[4]);
  // A message forwarded because its filter could not finish still names that filter.
  EXPECT_EQ(by[2], filters[3]);
  EXPECT_EQ(log.matching("message forwarded unfiltered").size(), 1u);
}

}  // namespace
}  // namespace LogAudit
