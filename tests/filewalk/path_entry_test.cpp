// The path order of walks and followed-file sets, the entry record and the byte-order test.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/log_test_files.h"
#include "filewalk/path_entry.h"

namespace Velun {
namespace {

TEST(PathOrder, ComparesRootsThenElementsByCodeUnit) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // The row with a\b against a.b shows why elements are compared whole: "a" is a prefix of "a.b"
  // and so sorts first, while a plain character comparison would put "." (0x2E) before "\" (0x5C)
  // and give the opposite order.
  const Case cases[] = {
      {R"(C:\logs\a.log)", "C:/logs/a.log", 0},
      {R"(C:\logs\\a.log)", R"(C:\logs\a.log)", 0},  // a run of separators is one
      {R"(C:\logs\)", R"(C:\logs)", 0},              // a trailing separator adds nothing
      {R"(C:\logs\Ba.log)", R"(C:\logs\aa.log)", -1}, // upper case before lower case
      {R"(C:logs)", R"(C:\logs)", -1},               // no root directory before one
      {R"(C:\logs)", R"(C:\logs\a)", -1},
      {R"(C:\logs\a\b)", R"(C:\logs\a.b)", -1},      // element by element, not character by character
      {R"(C:\x)", R"(D:\a)", -1},
      {R"(\\srv\share\a)", R"(//srv/share/a)", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(comparePaths(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result exactly, so the order stays consistent
    // whichever side a path is on; equal paths give 0 both ways.
    EXPECT_EQ(comparePaths(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(PathOrder, ParentAndName) {
  struct Case {
    const char* path;
    const char* parent;
    const char* name;
  };
  // A root is its own parent and has an empty name, so code that climbs with parentPath has to
  // stop once the path no longer changes. A bare name has an empty parent.
  const Case cases[] = {
      {R"(C:\logs\a.log)", R"(C:\logs)", "a.log"},
      {R"(C:\a.log)", R"(C:\)", "a.log"},
      {R"(C:\logs\\a.log)", R"(C:\logs)", "a.log"},
      {R"(\\srv\share\x)", R"(\\srv\share)", "x"},
      {"a.log", "", "a.log"},
      {R"(Z:\)", R"(Z:\)", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parentPath(c.path), c.parent) << c.path;
    EXPECT_EQ(fileNameOf(c.path), c.name) << c.path;
  }
  // The separator is added only where the folder does not already end in one, as a drive root
  // does.
  EXPECT_EQ(joinPath(R"(C:\)", "a"), R"(C:\a)");
  EXPECT_EQ(joinPath(R"(C:\logs)", "a"), R"(C:\logs\a)");
}

TEST(TextEncodingTest, ByteOrderMarks) {
  struct Case {
    unsigned char bytes[4];
    TextEncoding expected;
  };
  // FF FE begins two marks, so the next two bytes decide: 00 00 makes it UTF-32LE, 41 00 leaves
  // UTF-16LE. Without a mark, four bytes below 0x80 count as 7-bit, zeros included; a higher byte,
  // as in an incomplete mark, gives unknown.
  const Case cases[] = {
      {{0xEF, 0xBB, 0xBF, 0x41}, ENCODING_UTF8},   {{0xEF, 0xBB, 0x41, 0x41}, ENCODING_UNKNOWN},
      {{0xFF, 0xFE, 0x41, 0x00}, ENCODING_UTF16LE}, {{0xFF, 0xFE, 0x00, 0x00}, ENCODING_UTF32LE},
      {{0xFE, 0xFF, 0x00, 0x41}, ENCODING_UTF16BE}, {{0x00, 0x00, 0xFE, 0xFF}, ENCODING_UTF32BE},
      {{0x00, 0x00, 0xFE, 0x00}, ENCODING_UNKNOWN}, {{0x41, 0x42, 0x43, 0x44}, ENCODING_7BIT},
      {{0x00, 0x41, 0x00, 0x42}, ENCODING_7BIT},    {{0x41, 0xC3, 0xA9, 0x42}, ENCODING_UNKNOWN},
      {{0xFF, 0x41, 0x41, 0x41}, ENCODING_UNKNOWN},
  };
  for (const auto& c : cases) EXPECT_EQ(encodingOfBytes(c.bytes), c.expected) << int(c.bytes[0]) << " " << int(c.bytes[1]);
}

TEST(PathEntryTest, QueriesRefreshesAndDetects) {
  test::LogDirectory dir;
  dir.write("short.log", "abc");
  // The explicit length keeps the final zero byte, at which a plain C string would end.
  dir.write("wide.log", std::string("\xFF\xFE\x41\x00", 4));
  // Three bytes give unknown even though "abc" is plain ASCII.
  EXPECT_EQ(PathEntry(dir.windowsPath("short.log")).detectEncoding(), ENCODING_UNKNOWN);
  EXPECT_EQ(PathEntry(dir.windowsPath("wide.log")).detectEncoding(), ENCODING_UTF16LE);

  PathEntry entry(dir.windowsPath("short.log"));
  EXPECT_EQ(entry.getSize(), 3u);
  EXPECT_FALSE(entry.getError());
  EXPECT_TRUE(entry.isRegularFile());
  EXPECT_FALSE(entry.refresh());
  dir.append("short.log", "def");
  EXPECT_TRUE(entry.refresh());
  EXPECT_EQ(entry.getSize(), 6u);

  std::filesystem::remove(dir.native("short.log"));
  // refresh() returns false for a vanished file just as for an unchanged one; only getError()
  // tells them apart.
  EXPECT_FALSE(entry.refresh());
  EXPECT_TRUE(entry.getError());
  EXPECT_FALSE(entry.isRegularFile());

  PathEntry missing(dir.windowsPath("none.log"));
  EXPECT_TRUE(missing.getError());
  EXPECT_EQ(missing.getSize(), PathEntry::NO_SIZE);
  EXPECT_EQ(missing.getLastWriteTime(), PathEntry::NO_TIME);
}

TEST(PathEntryTest, NewerAndEqual) {
  test::LogDirectory dir;
  dir.write("a.log", "one\n");
  const auto native = dir.native("a.log");
  const auto start = std::filesystem::last_write_time(native);
  // Each entry keeps what it read when constructed, so this one still holds 4 bytes after the
  // append below.
  const PathEntry before(dir.windowsPath("a.log"));
  dir.append("a.log", "two\n");
  // Putting the old time back leaves the size, 8 bytes against 4, as the difference: equals()
  // notices it, isNewerThan() goes by time and does not.
  std::filesystem::last_write_time(native, start);
  const PathEntry grownSameTime(dir.windowsPath("a.log"));
  std::filesystem::last_write_time(native, start + std::chrono::seconds(5));
  const PathEntry grownLater(dir.windowsPath("a.log"));

  EXPECT_FALSE(grownSameTime.isNewerThan(before));
  EXPECT_TRUE(grownLater.isNewerThan(before));
  EXPECT_FALSE(before.equals(grownSameTime));
  EXPECT_TRUE(grownLater.equals(grownLater));
}

}  // namespace
}  // namespace Velun
