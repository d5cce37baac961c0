// A message longer than the limit is cut between two UTF-8 characters: the character the limit
// falls inside begins the next piece, whether the line comes whole, over several reads, as a
// multi-line message or as an XML record; bytes that are no UTF-8 are cut at the limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filewalk/path_entry.h"
#include "logaudit/watch_directive.h"
#include "logaudit/watch_files.h"
#include "logaudit/watch_match.h"
#include "logaudit/xml_match.h"

namespace LogAudit {
namespace {

const std::string kCutCjk = "\xE4\xB8\xAD";       // three bytes
const std::string kCutEmoji = "\xF0\x9F\x98\x80";  // four bytes

TEST(MessageCut, TheCutFallsBetweenCharacters) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::size_t cut;
  };
  const Case cases[] = {
      {"abcdef", 4, 4},
      {"ab", 4, 2},
      {"a" + kCutCjk + kCutCjk, 4, 4},      // after a whole character
      {"a" + kCutCjk + kCutCjk, 3, 1},      // inside the first, after its second byte
      {"a" + kCutCjk + kCutCjk, 2, 1},      // after its lead
      {"ab" + kCutEmoji, 5, 2},             // inside a four-byte character
      {kCutCjk + kCutCjk, 2, 2},            // nothing before the character: cut where it is
      {"ab\x80\x80\x80\x80", 4, 4},         // continuation bytes without a lead
      {"a\xFF\x80\x80", 2, 2},              // a byte that leads nothing
      {"a" + kCutCjk + "\x80\x80", 4, 4},   // a stray continuation after a whole character
  };
  for (const Case& c : cases) EXPECT_EQ(characterCut(c.text, c.limit), c.cut) << c.text << " " << c.limit;
}

// A 21,000-byte line of three-byte characters at a limit of 16,384 bytes, read whole and in reads
// of 4,096 bytes: the pieces begin with whole characters and rejoin to the line.
TEST(MessageCut, ALongLineIsPiecesOfWholeCharacters) {
  std::string line = "seq 2 ";
  while (line.size() < 21000) line += kCutCjk;
  const std::string data = line + "\n";
  for (const std::size_t readSize : {data.size(), std::size_t{4096}}) {
    auto directive = std::make_shared<WatchDirective>();
    auto path = std::make_shared<WatchPath>(Velun::PathEntry(R"(Z:\nowhere\app.log)"), 0);
    auto pattern = std::make_shared<const LineEndPattern>(LineEndPattern::DEFAULT);
    std::vector<std::string> messages;
    for (std::size_t at = 0; at < data.size(); at += readSize) {
      GenericMatch match(pattern, 16384, directive, path, 1);
      const std::string read = data.substr(at, readSize);
      const auto& result = match.process(read, read.size());
      messages.insert(messages.end(), match.messages().begin(), match.messages().end());
      path->carried = result.carried;
    }
    ASSERT_EQ(messages.size(), 2u) << readSize;
    std::string rejoined;
    for (const auto& message : messages) {
      EXPECT_LE(message.size(), 16384u);
      EXPECT_NE(static_cast<unsigned char>(message.front()) & 0xC0, 0x80) << "begins inside a character";
      rejoined += message;
    }
    EXPECT_EQ(rejoined, line) << readSize;
  }
}

TEST(MessageCut, AnXmlRecordIsTruncatedBetweenCharacters) {
  std::string record = "<Rec>";
  while (record.size() < 100) record += kCutCjk;
  record += "</Rec>";
  auto directive = std::make_shared<WatchDirective>();
  auto path = std::make_shared<WatchPath>(Velun::PathEntry(R"(Z:\nowhere\journal.xml)"), 0);
  XMLMatchUTF8 match("Rec", 51, directive, path);
  match.process(record, record.size());
  ASSERT_EQ(match.messages().size(), 1u);
  EXPECT_EQ(match.messages()[0], record.substr(0, 5 + 3 * 15));
}

// A UTF-16 journal's record holding surrogates without their partners: they are left out, and
// the message is UTF-8 (a pair is its one character).
TEST(MessageCut, AUtf16RecordLeavesOutSurrogatesWithoutPartners) {
  const std::u16string units =
      u"<Rec>a" + std::u16string(1, char16_t(0xDC80)) + u"b" + std::u16string(1, char16_t(0xD800)) + u"c\U0001F600</Rec>";
  std::string bytes;
  for (const char16_t unit : units) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  auto directive = std::make_shared<WatchDirective>();
  auto path = std::make_shared<WatchPath>(Velun::PathEntry(R"(Z:\nowhere\journal.xml)"), 0);
  basic_xml_locale<char16_t> match("Rec", 1048576, directive, path);
  match.process(bytes, bytes.size());
  ASSERT_EQ(match.messages().size(), 1u);
  EXPECT_EQ(match.messages()[0], "<Rec>abc" + kCutEmoji + "</Rec>");
}

}  // namespace
}  // namespace LogAudit
