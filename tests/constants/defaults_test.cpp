#include "constants/defaults.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "constants/settings_names.h"

namespace Velun {

const std::string* sectionConfigInSettingsNamesTest();

namespace {

TEST(Defaults, ProgramHoldsOneInstanceOfEachConstant) {
  EXPECT_EQ(sectionConfigInSettingsNamesTest(), &SECTION_CONFIG);
}

TEST(Defaults, TextDefaultsWithParticularValues) {
  EXPECT_EQ(TEXT_DEFAULT_DELIMITER, std::string(1, '\t'));
  EXPECT_EQ(TEXT_DEFAULT_DESTINATION_CERT_PREFERENCE, "ANY");
  EXPECT_EQ(TEXT_DEFAULT_DESTINATION_CERT_PREFERENCE_VDQ, "STRICT");
  EXPECT_EQ(TEXT_DEFAULT_RESTRICT_IP, "127.0.0.1");
  EXPECT_EQ(TEXT_DEFAULT_MASTER_CONFIG_NAME, "");
  EXPECT_EQ(TEXT_DEFAULT_MASTER_CONFIG_ERROR, "Master config not applied");
  EXPECT_EQ(TEXT_DEFAULT_MASTER_CONFIG_VERSION, "0.0.0");
}

TEST(Defaults, SectionNumbers) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"Config", 1},  {"Remote", 9},  {"VDQ", 10},   {"State", 12},    {"Setup", 14},
      {"Service", 15}, {"remote", 16}, {"Status", 16}, {"", 16},        {"Remote ", 16},
  };
  for (const auto& [section, number] : cases) EXPECT_EQ(sectionNumber(section), number) << section;

  EXPECT_EQ(MAP_SECTIONS->size(), 14u);
  for (const auto& [name, number] : *MAP_SECTIONS) EXPECT_NE(number, 13) << name;
}

TEST(Defaults, LogLevelsSkipFourToSeven) {
  std::vector<int> numbers;
  for (const auto& [number, name] : MAP_LOG_LEVELS) numbers.push_back(number);
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3, 8, 9}));
  EXPECT_EQ(MAP_LOG_LEVELS.at(8), "Debug");
  EXPECT_EQ(MAP_LOG_LEVELS.at(9), "Trace");
}

TEST(Defaults, DirectoryOfModulePathKeepsTheLastBackslash) {
  EXPECT_EQ(directoryOfModulePath(u"C:\\A\\B\\agent.exe"), "C:\\A\\B\\");
  EXPECT_EQ(directoryOfModulePath(u"C:\\agent.exe"), "C:\\");
  EXPECT_EQ(directoryOfModulePath(u"C:\\Pr\u00fcfung\\agent.exe"), "C:\\Pr\xc3\xbc" "fung\\");
  EXPECT_EQ(directoryOfModulePath(u"agent.exe"), "");
  EXPECT_EQ(directoryOfModulePath(u""), "");
}

// Reading the program's file name goes through the simulated host, so it gets a root of its own.
class ExecutableDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velun-constants-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("VELUN_HOST_ROOT", pattern, 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::filesystem::path root_;
};

// Each host root is made once per process: one test.
TEST_F(ExecutableDirectory, HeartbeatFileAndCacheLieInTheHostsProgramFolder) {
  // The simulated host reports the program in its own install folder on its drive C:, where it
  // keeps a link to the program's file; what the agent keeps beside its program is the host's.
  const std::string& heartbeatPath = *TEXT_DEFAULT_HEART_BEAT_OUTPUT_PATH;
  EXPECT_EQ(heartbeatPath, "C:\\Program Files\\Velun\\");
  EXPECT_EQ(*TEXT_DEFAULT_CACHE_PATH, heartbeatPath);
  const std::filesystem::path program = std::filesystem::canonical("/proc/self/exe");
  const std::filesystem::path installed = root_ / "drive_c" / "Program Files" / "Velun" / program.filename();
  ASSERT_TRUE(std::filesystem::is_symlink(installed));
  EXPECT_EQ(std::filesystem::canonical(installed), program);
}

}  // namespace
}  // namespace Velun
