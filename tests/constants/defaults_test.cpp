#include "constants/defaults.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "constants/settings_names.h"
#include "win/error.h"
#include "win/registry.h"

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
TEST_F(ExecutableDirectory, HeartbeatFileInTheProgramsFolderCacheInTheHostsInstallFolder) {
  const std::string& heartbeatPath = *TEXT_DEFAULT_HEART_BEAT_OUTPUT_PATH;
  ASSERT_FALSE(heartbeatPath.empty());
  EXPECT_EQ(heartbeatPath.find('/'), std::string::npos);
  // The simulated host names the Linux file system as drive Z:.
  const std::filesystem::path program = std::filesystem::canonical("/proc/self/exe");
  std::string expected = "Z:" + program.parent_path().string() + "/";
  for (char& ch : expected) {
    if (ch == '/') ch = '\\';
  }
  EXPECT_EQ(heartbeatPath, expected);

  // The disk cache lies in the install folder of the host: the one its uninstall record names
  // when that is a usable path, else the installer's own; never the program's folder, which
  // hosts may share. A host made fresh has that folder.
  EXPECT_EQ(*TEXT_DEFAULT_CACHE_PATH, "C:\\Program Files\\Velun\\");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "drive_c" / "Program Files" / "Velun"));
  const std::string record = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velun_is1";
  win::UniqueHkey key;
  ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, record.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr,
                                 key.put(), nullptr),
            win::ERROR_SUCCESS);
  const struct {
    std::string value;
    std::string folder;
  } cases[] = {
      {"D:\\Agents\\Velun", "D:\\Agents\\Velun\\"},
      {"D:\\Agents\\Velun\\", "D:\\Agents\\Velun\\"},
      {"Agents\\Velun", "C:\\Program Files\\Velun\\"},
      {"D:\\Two\nLines", "C:\\Program Files\\Velun\\"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(win::RegSetValueExA(key.get(), "InstallLocation", 0, win::REG_SZ,
                                  reinterpret_cast<const win::BYTE*>(c.value.c_str()),
                                  static_cast<win::DWORD>(c.value.size() + 1)),
              win::ERROR_SUCCESS);
    EXPECT_EQ(agentInstallDirectory(), c.folder) << c.value;
  }
}

}  // namespace
}  // namespace Velun
