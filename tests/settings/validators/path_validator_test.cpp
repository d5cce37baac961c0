/*
 * Checks the path validator in two stages: the shape of the text alone, then the path against what
 * exists on disk. Disk tests work in a scratch directory whose paths are handed over in Windows
 * form, and the last test uses drive paths that a drive map resolves. Expected messages usually
 * end with the path that was refused, so the tests also fix which path is reported.
 */
#include "settings/validators/path_validator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "validator_test_support.h"

namespace Velun {
namespace {

using test::validationMessage;

TEST(PathValidatorTest, ShapeRulesWithoutTheFileSystem) {
  // The final false turns off the look at the disk, so none of these paths has to exist.
  PathValidator directory("", PathValidator::DIRECTORY, PathValidator::EMPTY_IS_ERROR, false);
  EXPECT_EQ(validationMessage(directory, ""), "No path is specified : ");
  EXPECT_EQ(validationMessage(directory, "logs\\app"), "logs\\app is not absolute, only absolute paths are supported");
  // A leading separator or a drive letter is enough to count as absolute, so even "C:relative"
  // passes.
  for (const char* good : {"C:\\logs", "\\logs", "D:/logs/", "\\\\server\\share\\logs", "C:relative"})
    EXPECT_EQ(validationMessage(directory, good), std::nullopt) << good;

  PathValidator file("", PathValidator::FILE, PathValidator::EMPTY_ALLOWED, false);
  EXPECT_EQ(validationMessage(file, ""), std::nullopt);
  EXPECT_EQ(validationMessage(file, "C:\\logs\\app.log"), std::nullopt);
  // Each of these ends without a usable file name: a trailing separator, a dot entry, a bare drive
  // or root, or only a server name.
  for (const char* bad : {"C:\\logs\\", "C:\\logs\\.", "C:\\logs\\..", "C:", "C:\\", "\\\\server"})
    EXPECT_EQ(validationMessage(file, bad), std::string("Path does not include a file name:") + bad) << bad;
  EXPECT_EQ(validationMessage(file, "app.log"), "app.log is not absolute, only absolute paths are supported");

  // A file name alone is enough for the file-name kind; an empty value goes on to that check.
  PathValidator name("", PathValidator::FILE_NAME, 2, true);
  EXPECT_EQ(validationMessage(name, "app.log"), std::nullopt);
  EXPECT_EQ(validationMessage(name, "logs\\"), "Path does not include a file name:logs\\");
  EXPECT_EQ(validationMessage(name, ""), "Path does not include a file name:");
}

class PathValidatorOnDiskTest : public ::testing::Test {
 protected:
  // Creates one directory and one file, and leaves "missing" absent on purpose. The temporary
  // stream closes at the end of its statement, so the file is complete before a test looks at it.
  void SetUp() override {
    std::filesystem::create_directories(scratch.native() / "sub");
    std::ofstream(scratch.native() / "app.log") << "x";
  }

  // Googletest builds a new fixture object for each test, so this member is constructed anew each
  // time.
  test::ScratchDirectory scratch;
};

TEST_F(PathValidatorOnDiskTest, KindAgainstWhatExists) {
  const std::string dir = scratch.windowsPath("sub");
  const std::string file = scratch.windowsPath("app.log");
  const std::string missing = scratch.windowsPath("missing");
  // Builds a new validator on each call, so no state from one check reaches the next.
  const auto check = [](std::int32_t kind, const std::string& value) {
    return validationMessage(PathValidator("", kind, PathValidator::EMPTY_IS_ERROR, true), value);
  };
  EXPECT_EQ(check(PathValidator::FILE, file), std::nullopt);
  EXPECT_EQ(check(PathValidator::FILE, dir), "Invalid path, path is a directory:" + dir);
  EXPECT_EQ(check(PathValidator::FILE, missing), std::nullopt);  // a file still to be written
  // Here the parent is absent too. A new file is accepted only where its directory already exists.
  EXPECT_EQ(check(PathValidator::FILE, scratch.windowsPath("missing/app.log")),
            "Invalid path, parent directory for file does not exist:" + scratch.windowsPath("missing/app.log"));
  EXPECT_EQ(check(PathValidator::DIRECTORY, dir), std::nullopt);
  EXPECT_EQ(check(PathValidator::DIRECTORY, file), "Invalid path, path is a file:" + file);
  // Unlike a file, a directory must already exist.
  EXPECT_EQ(check(PathValidator::DIRECTORY, missing), "Directory path does not exist:" + missing);
  // The directory exists, yet the trailing separator fails the shape rule first, so the message is
  // about the file name and not about finding a directory.
  EXPECT_EQ(check(PathValidator::FILE, scratch.windowsPath("sub/")), "Path does not include a file name:" +
                                                                          scratch.windowsPath("sub/"));
}

// Built without a kind, the validator settles on one while validating, so getKind is read only
// after validate. What exists decides: "sub" gives DIRECTORY and "app.log" gives FILE. With
// nothing at the path the result is DIRECTORY, even for a name like "new.log".
TEST_F(PathValidatorOnDiskTest, EitherKindIsResolved) {
  PathValidator onDirectory(scratch.windowsPath("sub"));
  EXPECT_NO_THROW(onDirectory.validate());
  EXPECT_EQ(onDirectory.getKind(), PathValidator::DIRECTORY);
  PathValidator onFile(scratch.windowsPath("app.log"));
  EXPECT_NO_THROW(onFile.validate());
  EXPECT_EQ(onFile.getKind(), PathValidator::FILE);
  PathValidator onMissing(scratch.windowsPath("new.log"));
  EXPECT_NO_THROW(onMissing.validate());
  EXPECT_EQ(onMissing.getKind(), PathValidator::DIRECTORY);
}

TEST_F(PathValidatorOnDiskTest, WildcardPathsAreCheckedUpToTheirFirstWildcardDirectory) {
  // The first wildcard is directly below the scratch directory, so no directory matching it has to
  // exist.
  EXPECT_EQ(validationMessage(PathValidator(""), scratch.windowsPath("*/app*.log")), std::nullopt);
  EXPECT_EQ(validationMessage(PathValidator(""), scratch.windowsPath("sub/*.log")), std::nullopt);
  // The reported path stops right after the first star: "missing/ab*c/x/app.log" is cut to
  // "missing/ab*". Its parent, "missing", is what does not exist.
  const std::string cut = scratch.windowsPath("missing/ab*");
  EXPECT_EQ(validationMessage(PathValidator(""), scratch.windowsPath("missing/ab*c/x/app.log")),
            "Invalid path, parent directory for file does not exist:" + cut);
}

// Needs a host whose drive map gives C: the Windows folders named here. The lower-case drive and
// upper-case folder in the second check show that letter case does not matter.
TEST(PathValidatorHostDriveTest, DrivePathsAreCheckedThroughTheDriveMap) {
  const auto check = [](std::int32_t kind, const std::string& value) {
    return validationMessage(PathValidator("", kind, PathValidator::EMPTY_IS_ERROR, true), value);
  };
  EXPECT_EQ(check(PathValidator::DIRECTORY, "C:\\Windows\\system32\\LogFiles"), std::nullopt);
  EXPECT_EQ(check(PathValidator::DIRECTORY, "c:\\WINDOWS\\Temp"), std::nullopt);
  EXPECT_EQ(check(PathValidator::FILE, "C:\\Windows\\Temp\\new.log"), std::nullopt);
  EXPECT_EQ(check(PathValidator::DIRECTORY, "C:\\NoSuchFolder"), "Directory path does not exist:C:\\NoSuchFolder");
}

}  // namespace
}  // namespace Velun
