// Deriving the walk's root, patterns, plain flags and feature bits from a directory filter and a
// file filter, and the checks of those texts.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/log_capture.h"
#include "../support/log_test_files.h"
#include "filewalk/agent_entity.h"
#include "filewalk/file_watch_directive.h"
#include "filewalk/watch_validators.h"
#include "platform/common/wildcard.h"

namespace Velun {
namespace {

TEST(FileWatchDirectiveTest, Derivation) {
  // The first two members are the input, the others what must come out. The "After" texts are the
  // filters as the directive gives them back, which can differ from the input: "C:\logs\app.log"
  // with no file filter is split into "C:\logs" and "app.log".
  struct Case {
    std::string dirFilter;
    std::string fileFilter;
    std::string root;
    std::string dirAfter;
    std::string fileAfter;
    std::uint32_t features;
    std::string dirPattern;  // as a wildcard
    std::string filePattern;
    bool dirPlain;
    bool filePlain;
  };
  // Root and pattern can part ways: "C:\logs\*\app" walks from "C:\logs", the part before the
  // first star, while its pattern keeps the whole text. In "C:\logs\a*b" the pattern shrinks to
  // "C:\logs" too, yet the directory does not count as plain. A relative "logs" gets a leading
  // slash in root and pattern, but not in the filter given back.
  const Case cases[] = {
      {R"(C:\logs)", "*.log", R"(C:\logs)", R"(C:\logs)", "*.log", 0, R"(C:\logs)", "*.log", true, false},
      {R"(C:\logs\app.log)", "", R"(C:\logs)", R"(C:\logs)", "app.log", 0, R"(C:\logs)", "app.log", true, true},
      {R"(C:\logs\*)", "", R"(C:\logs)", R"(C:\logs\*)", "*%*.*", 0x12, R"(C:\logs\*)", "*%*.*", false, false},
      {R"(C:\logs\*\app)", "*.log", R"(C:\logs)", R"(C:\logs\*\app)", "*.log", 0x88, R"(C:\logs\*\app)", "*.log",
       false, false},
      {R"(D:\)", "a.log", R"(D:\)", R"(D:\)", "a.log", 0, R"(D:\)", "a.log", true, true},
      {"logs", "*.txt", "/logs", "logs", "*.txt", 0, "/logs", "*.txt", true, false},
      {R"(C:\logs\app*)", "*.log", R"(C:\logs)", R"(C:\logs\app*)", "*.log", 0, R"(C:\logs\app*)", "*.log", false,
       false},
      {R"(C:\logs\a*b)", "*.log", R"(C:\logs)", R"(C:\logs\a*b)", "*.log", 0, R"(C:\logs)", "*.log", false, false},
      {R"(C:\logs\%\x)", "ex%.log", R"(C:\logs\x)", R"(C:\logs\%\x)", "ex%.log", 0x22, R"(C:\logs\x)", "ex%.log",
       true, false},
      // Server paths keep their leading pair; repeated separators count as one.
      {R"(\\srv\share\logs)", "*.log", R"(\\srv\share\logs)", R"(\\srv\share\logs)", "*.log", 0,
       R"(\\srv\share\logs)", "*.log", true, false},
      {R"(C:\logs\\app)", "*.log", R"(C:\logs\app)", R"(C:\logs\\app)", "*.log", 0, R"(C:\logs\app)", "*.log", true,
       false},
      {R"(C:\\\logs)", "*.log", R"(C:\logs)", R"(C:\\\logs)", "*.log", 0, R"(C:\logs)", "*.log", true, false},
  };
  for (const auto& c : cases) {
    FileWatchDirective d;
    // Passing 0 as the owner's bits means that the features compared below are purely derived
    // ones.
    d.set(0, c.dirFilter, c.fileFilter);
    SCOPED_TRACE(c.dirFilter + " | " + c.fileFilter);
    EXPECT_EQ(d.getRootPath(), c.root);
    EXPECT_EQ(d.getDirFilter(), c.dirAfter);
    EXPECT_EQ(d.getFileFilter(), c.fileAfter);
    EXPECT_EQ(d.getFeatures(), c.features);
    // The expected wildcard goes through the same conversion helper as in the filter tests, so the
    // table can hold readable wildcards.
    EXPECT_EQ(d.getDirPattern(), test::wildcardPattern(c.dirPattern));
    EXPECT_EQ(d.getFilePattern(), test::wildcardPattern(c.filePattern));
    EXPECT_EQ(d.isDirPlain(), c.dirPlain);
    EXPECT_EQ(d.isFilePlain(), c.filePlain);
    // A single file needs both halves plain: "D:\" with "a.log" qualifies, "C:\logs" with "*.log"
    // does not.
    EXPECT_EQ(d.isSingleFile(), c.dirPlain && c.filePlain);
  }
}

TEST(FileWatchDirectiveTest, OwnerBitsPassAndDerivedBitsAdd) {
  FileWatchDirective d;
  d.set(0x41, R"(C:\logs\*)", "*.log");
  // The 0x41 passed in is kept and the trailing "\*" adds 0x10: 0x41 | 0x10 = 0x51.
  EXPECT_EQ(d.getFeatures(), 0x51u);
  d.reset();
  EXPECT_EQ(d.getFeatures(), 0u);
  EXPECT_EQ(d.getDirFilter(), "");
  EXPECT_EQ(d.getRootPath(), R"(C:\logs)");  // reset leaves the root
  EXPECT_EQ(d.getDirPattern(), test::wildcardPattern(""));
}

TEST(FileWatchDirectiveTest, DottedLastComponentIsADirectoryWhenOneExists) {
  test::LogDirectory dir;
  // The folder must exist before set() is called: its name has a dot like a file name, and the
  // folder on disk is what makes it count as a directory.
  std::filesystem::create_directories(dir.native("app.d"));
  FileWatchDirective existing;
  existing.set(0, dir.windowsPath("app.d"), "*.log");
  EXPECT_EQ(existing.getRootPath(), dir.windowsPath("app.d"));
  EXPECT_EQ(existing.getFileFilter(), "*.log");
  EXPECT_TRUE(existing.isDirPlain());

  // No app.log was created, so the last component is taken as the file name and its parent becomes
  // the root.
  FileWatchDirective file(dir.windowsPath("app.log"));
  EXPECT_EQ(file.getRootPath(), dir.windowsPath());
  EXPECT_EQ(file.getFileFilter(), "app.log");
  EXPECT_TRUE(file.isSingleFile());
}

TEST(FileWatchDirectiveTest, EmptyDirectoryFilterDerivesNothing) {
  // The capture has to be in place before set(), which logs the message while it runs.
  test::LogCapture log;
  FileWatchDirective d;
  d.set(0, "", "*.log");
  EXPECT_TRUE(log.contains("No log file or directory specified"));
  // The file filter is stored even so, but no pattern is made from it, and the directive does not
  // pass for a single file.
  EXPECT_EQ(d.getFileFilter(), "*.log");
  EXPECT_EQ(d.getFilePattern(), test::wildcardPattern(""));
  EXPECT_FALSE(d.isSingleFile());
}

TEST(WatchValidatorsTest, FileFilterDirFilterAndSimpleName) {
  // Each value is put to three validators, and the three flags tell which of them must let it
  // through.
  struct Case {
    std::string value;
    bool file;
    bool dir;
    bool simple;
  };
  // The rows set the validators apart: "what?" passes only as a file filter, "a:b" only as a
  // directory filter, and "my app" fails only as a simple name because of its space. An empty
  // value passes all three.
  const Case cases[] = {
      {"a**b", false, true, false},  {"a%b%c", false, true, false}, {"a:b", false, true, false},
      {"a**b*c", true, true, false}, {"*%*.*", true, true, false},  {"ex%.log", true, true, false},
      {"what?", true, false, false}, {"a=b", false, false, false},  {"", true, true, true},
      {"my-app_1.log", true, true, true}, {"my app", true, true, false}, {"C:\\logs", false, true, false},
  };
  // Taking the base class by rvalue reference lets one helper run a temporary of each validator
  // type. A ValidationException means refusal; an exception of another type would escape and fail
  // the test.
  auto passes = [](Validatable&& v, const std::string& value) {
    v.setValue(value);
    try {
      v.validate();
      return true;
    } catch (const ValidationException&) {
      return false;
    }
  };
  for (const auto& c : cases) {
    EXPECT_EQ(passes(FileFilterValidator(), c.value), c.file) << c.value;
    EXPECT_EQ(passes(DirFilterValidator(), c.value), c.dir) << c.value;
    EXPECT_EQ(passes(SimpleFileNameValidator(), c.value), c.simple) << c.value;
  }
  DirFilterValidator dir;
  dir.setValue("a|b");
  try {
    dir.validate();
    // Reached only when validate() does not throw; without it a validator that accepted "a|b"
    // would go unnoticed.
    FAIL();
  } catch (const ValidationException& e) {
    EXPECT_STREQ(e.what(), "Input cannot contain any of '?<>|\"='");
  }
  SimpleFileNameValidator simple;
  simple.setValue("a b");
  try {
    simple.validate();
    FAIL();
  } catch (const ValidationException& e) {
    EXPECT_STREQ(e.what(), "Only alphanumeric characters, underscores, hyphens and periods are allowed");
  }
}

TEST(AgentEntityTest, IdentityAndState) {
  AgentEntity a;
  AgentEntity b;
  EXPECT_NE(a.uuid, b.uuid);
  for (const auto* e : {&a, &b}) {
    ASSERT_EQ(e->uuid.size(), 36u);
    // The 36 characters are groups of 8, 4, 4, 4 and 12 digits joined by hyphens. Index 14
    // (8+1+4+1) opens the third group and holds the version, 4 for a random one; index 19, five
    // further on, opens the fourth and holds the variant, one of 8, 9, a or b.
    EXPECT_EQ(e->uuid[14], '4');
    EXPECT_NE(std::string("89ab").find(e->uuid[19]), std::string::npos);
    EXPECT_EQ(e->state, AgentEntity::STATE_NEW);
  }
  // The state is moved away from new so that the check on the copy can tell a reset from a copied
  // value.
  a.state = AgentEntity::STATE_ACTIVE;
  a.source = "AGP";
  a.readOnly = true;
  // Copying keeps the identity, source and read-only flag, but the copy starts over as new
  // although the original is active.
  const AgentEntity copy(a);
  EXPECT_EQ(copy.uuid, a.uuid);
  EXPECT_EQ(copy.source, "AGP");
  EXPECT_TRUE(copy.readOnly);
  EXPECT_EQ(copy.state, AgentEntity::STATE_NEW);
}

}  // namespace
}  // namespace Velun
