#include "win/file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>

#include "../support/sim_host.h"
#include "win/error.h"
#include "win/file_io.h"
#include "win/handle.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/host_facts.h"
#include "win/file_system.h"
#include "win/sim/host/host_root.h"
#include "win/sim/host/text.h"

namespace win {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Velun::test::resetSimHost();
    dir_ = std::filesystem::temp_directory_path() / ("velun-file-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string windowsPath(const std::string& name) const { return "Z:" + (dir_ / name).string(); }

  static UniqueHandle open(const std::string& path, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return UniqueHandle(
        CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr));
  }

  std::filesystem::path dir_;
};

TEST_F(FileTest, FactsOfARealFile) {
  std::ofstream(dir_ / "access.log") << "0123456789";
  struct stat status {};
  ASSERT_EQ(0, ::stat((dir_ / "access.log").c_str(), &status));

  const UniqueHandle file = open(windowsPath("access.log"));
  ASSERT_TRUE(file);
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(file.get(), &info));
  EXPECT_EQ(10u, info.nFileSizeLow);
  EXPECT_EQ(0u, info.nFileSizeHigh);
  EXPECT_EQ(status.st_ino, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow);
  EXPECT_EQ(FILE_ATTRIBUTE_ARCHIVE, info.dwFileAttributes);
  const std::uint64_t written =
      (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime;
  EXPECT_EQ(static_cast<std::uint64_t>(status.st_mtime), written / 10000000 - 11644473600ull);
  EXPECT_EQ(1u, info.nNumberOfLinks);
}

TEST_F(FileTest, AttributesFollowTheFile) {
  std::ofstream(dir_ / ".hidden") << "x";
  std::ofstream(dir_ / "readonly") << "x";
  ::chmod((dir_ / "readonly").c_str(), 0444);
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(open(windowsPath(".hidden")).get(), &info));
  EXPECT_EQ(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN, info.dwFileAttributes);
  ASSERT_TRUE(GetFileInformationByHandle(open(windowsPath("readonly")).get(), &info));
  EXPECT_EQ(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, info.dwFileAttributes);
  ASSERT_TRUE(GetFileInformationByHandle(open("Z:" + dir_.string(), FILE_FLAG_BACKUP_SEMANTICS).get(), &info));
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, info.dwFileAttributes);
}

TEST_F(FileTest, OpenFailuresCarryWindowsCodes) {
  struct Case {
    std::string path;
    DWORD access;
    DWORD disposition;
    DWORD flags;
    DWORD error;
  };
  const Case cases[] = {
      {windowsPath("missing.log"), GENERIC_READ, OPEN_EXISTING, 0, ERROR_FILE_NOT_FOUND},
      {windowsPath("missing\\x.log"), GENERIC_READ, OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
      {windowsPath("*.log"), GENERIC_READ, OPEN_EXISTING, 0, ERROR_INVALID_NAME},
      {"Z:" + dir_.string(), GENERIC_READ, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},  // a directory
      {windowsPath("new.log"), GENERIC_WRITE, CREATE_ALWAYS, 0, ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    const HANDLE handle =
        CreateFileA(c.path.c_str(), c.access, FILE_SHARE_READ, nullptr, c.disposition, c.flags, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, handle) << c.path;
    EXPECT_EQ(c.error, GetLastError()) << c.path;
  }
}

// The attributes of a path without a handle: the same as an open file's, or the reason there is
// nothing to open.
TEST_F(FileTest, AttributesOfAPath) {
  std::ofstream(dir_ / "present.log") << "x";
  std::ofstream(dir_ / ".hidden") << "x";
  const struct {
    std::string path;
    DWORD attributes;
    DWORD error;
  } cases[] = {
      {windowsPath("present.log"), FILE_ATTRIBUTE_ARCHIVE, ERROR_SUCCESS},
      {windowsPath(".hidden"), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN, ERROR_SUCCESS},
      {"Z:" + dir_.string(), FILE_ATTRIBUTE_DIRECTORY, ERROR_SUCCESS},
      {windowsPath("missing.log"), INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
      {windowsPath("missing\\x.log"), INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
      {windowsPath("*.log"), INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
      {"", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SetLastError(ERROR_INVALID_FUNCTION);
    EXPECT_EQ(c.attributes, GetFileAttributesA(c.path.c_str())) << c.path;
    if (c.error != ERROR_SUCCESS) {
      EXPECT_EQ(c.error, GetLastError()) << c.path;
    }
    EXPECT_EQ(c.attributes, GetFileAttributesW(sim::utf8To16(c.path).c_str())) << c.path;
  }
  // Drive C: is the host's own folder, matched without regard to case.
  const auto onC = sim::driveCRoot() / "Windows" / "Temp" / "attributes.log";
  std::filesystem::create_directories(onC.parent_path());
  std::ofstream(onC) << "x";
  EXPECT_EQ(FILE_ATTRIBUTE_ARCHIVE, GetFileAttributesA("c:\\WINDOWS\\temp\\attributes.log"));
  std::filesystem::remove(onC);
}

TEST_F(FileTest, VolumeSerials) {
  DWORD serial = 0;
  ASSERT_TRUE(GetVolumeInformationA("c:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(sim::hostFactNumber("VolumeSerial"), serial);

  // A file on drive C: is on the system volume.
  std::ofstream(sim::driveCRoot() / "Windows" / "velun.txt") << "x";
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(open("C:\\Windows\\velun.txt").get(), &info));
  EXPECT_EQ(serial, info.dwVolumeSerialNumber);

  EXPECT_FALSE(GetVolumeInformationA("c:", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(ERROR_INVALID_NAME, GetLastError());
  EXPECT_FALSE(GetVolumeInformationA("q:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
  char fileSystem[16];
  ASSERT_TRUE(GetVolumeInformationA("Z:\\", nullptr, 0, &serial, nullptr, nullptr, fileSystem, sizeof(fileSystem)));
  EXPECT_STREQ("NTFS", fileSystem);
}

// A writer beside the host that holds its file without read sharing (an exclusive flock): opens
// for the data are refused as sharing faults while it does, an open for the facts is not, and
// such a handle reopens for reading, once the file is shared again, the file it met, under
// whatever name it has by then.
TEST_F(FileTest, AFileHeldWithoutReadSharingRefusesItsDataNotItsFacts) {
  std::ofstream(dir_ / "app.log") << "met";
  const int writer = ::open((dir_ / "app.log").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  EXPECT_FALSE(open(windowsPath("app.log")));
  EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
  const UniqueHandle facts(CreateFileA(windowsPath("app.log").c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(facts);
  EXPECT_FALSE(UniqueHandle(ReOpenFile(facts.get(), GENERIC_READ, FILE_SHARE_READ, 0)));
  EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
  std::filesystem::rename(dir_ / "app.log", dir_ / "app.log.1");
  std::ofstream(dir_ / "app.log") << "new";
  ::close(writer);
  const UniqueHandle reading(ReOpenFile(facts.get(), GENERIC_READ, FILE_SHARE_READ, 0));
  ASSERT_TRUE(reading);
  char text[8] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(reading.get(), text, sizeof(text), &got, nullptr));
  EXPECT_EQ(std::string(text, got), "met");
}

TEST_F(FileTest, AFaultOnTheFactsAloneLeavesTheDataReadable) {
  std::ofstream(dir_ / "app.log") << "met";
  sim::addFault({0, "CreateFileW.facts", windowsPath("app.log"), ERROR_ACCESS_DENIED, 0, 0});
  EXPECT_FALSE(UniqueHandle(CreateFileA(windowsPath("app.log").c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, 0, nullptr)));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_TRUE(open(windowsPath("app.log")));
  sim::clearFaults();
}

TEST_F(FileTest, HandlesCloseOnce) {
  std::ofstream(dir_ / "a") << "x";
  const HANDLE handle = CreateFileA(windowsPath("a").c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, handle);
  EXPECT_TRUE(CloseHandle(handle));
  EXPECT_FALSE(CloseHandle(handle));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  EXPECT_FALSE(GetFileInformationByHandle(handle, &info));
}

// A path climbs no higher than its drive's root, as Windows resolves it: whatever a setting or a
// document names on C: stays on C:.
TEST(PathTranslation, DotDotStopsAtTheDrivesRoot) {
  const std::filesystem::path c = win::sim::driveCRoot();
  const std::pair<const char*, std::filesystem::path> cases[] = {
      {"C:\\..\\..\\etc\\passwd", c / "etc" / "passwd"},
      {"C:\\Windows\\..\\..\\..\\x", c / "x"},
      {"C:/../../../../../../etc/shadow", c / "etc" / "shadow"},
      {"C:\\Windows\\Temp\\..\\x.log", c / "Windows" / "x.log"},
      {"C:..\\x", c / "x"},
      {"Z:\\..\\..\\etc\\hosts", "/etc/hosts"},
      {"\\..\\tmp\\x", "/tmp/x"},
  };
  for (const auto& [windows, native] : cases) EXPECT_EQ(toNativePath(windows), native) << windows;
}

// Only the shortest form of a character is UTF-8: an overlong "/" (C0 AF) or "." (C0 AE), a
// surrogate or a value beyond U+10FFFF is no character at all.
TEST(Utf8To16, RefusesOverlongAndOutOfRangeForms) {
  using win::sim::utf8To16;
  const std::pair<std::string, std::u16string> cases[] = {
      {"a\xC0\xAF" "b", u"ab"},
      {"\xC0\xAE\xC0\xAE", u""},
      {"\xE0\x80\xAF", u""},
      {"\xF0\x80\x80\xAF", u""},
      {"\xED\xA0\x80", u""},
      {"\xF4\x90\x80\x80", u""},
      {"\xF8\x88\x80\x80\x80", u""},
      {"G\xC3\xBC\xC3\x9F\xE2\x82\xAC\xF0\x9F\x98\x80", u"G\u00FC\u00DF\u20AC\U0001F600"},
  };
  for (const auto& [utf8, expected] : cases) EXPECT_EQ(utf8To16(utf8), expected) << utf8;
}

// ASCII goes through one unit to one byte; from the first wider unit on, each character takes its
// UTF-8 form and a surrogate without its partner is left out.
TEST(Utf16To8, AsciiThenWiderCharactersAndUnpairedSurrogates) {
  using win::sim::utf16To8;
  const std::pair<std::u16string, std::string> cases[] = {
      {u"", ""},
      {u"Z:\\tmp\\a.txt", "Z:\\tmp\\a.txt"},
      {u"ab\u00FCc", "ab\xC3\xBC" "c"},
      {u"x\u20AC\U0001F600y", "x\xE2\x82\xAC\xF0\x9F\x98\x80y"},
      {std::u16string(u"a") + char16_t(0xD800) + u"b", "ab"},
      {std::u16string(1, char16_t(0xDC00)) + u"z", "z"},
      {std::u16string(u"\u00E9") + char16_t(0xD83D), "\xC3\xA9"},
  };
  for (const auto& [utf16, expected] : cases) EXPECT_EQ(utf16To8(utf16), expected) << expected;
}

// A file name is bytes on this host: a byte that is no UTF-8 comes as the lone surrogate
// U+DC00 + byte and opens that byte's name; any other lone surrogate takes its three-byte form.
TEST(FileNameTo8, EscapedBytesBecomeTheBytesAgain) {
  using win::sim::fileNameTo8;
  const auto units = [](std::initializer_list<char16_t> list) { return std::u16string(list); };
  const std::pair<std::u16string, std::string> cases[] = {
      {u"Z:\\tmp\\a.txt", "Z:\\tmp\\a.txt"},
      {u"bad" + units({0xDCFF}) + u"name", "bad\xFFname"},
      {units({0xDCED, 0xDCB3, 0xDCBF}), "\xED\xB3\xBF"},
      {units({0xDC80, 0xDCC3, 0xDCA9}), "\x80\xC3\xA9"},
      {units({u'a', 0xD800, u'b', 0xDC00, 0xDD00}), "a\xED\xA0\x80" "b\xED\xB0\x80\xED\xB4\x80"},
      {units({0xD83D, 0xDE00, 0x20AC}), "\xF0\x9F\x98\x80\xE2\x82\xAC"},
  };
  for (const auto& [utf16, expected] : cases) EXPECT_EQ(fileNameTo8(utf16), expected) << expected;
}

// Two files whose names are no UTF-8, one of them the three-byte form of the other's escape:
// each opens by its own units, and neither by a name that leaves its odd bytes out.
TEST_F(FileTest, ANameThatIsNoUtf8OpensByItsOwnUnits) {
  std::ofstream(dir_ / "bad\xFFname.log") << "one";
  std::ofstream(dir_ / "bad\xED\xB3\xBFname.log") << "three";
  std::ofstream(dir_ / "badname.log") << "other";
  const std::u16string folder = sim::utf8To16(windowsPath(""));
  const auto units = [](std::initializer_list<char16_t> list) { return std::u16string(list); };
  const std::pair<std::u16string, std::string> cases[] = {
      {folder + u"bad" + units({0xDCFF}) + u"name.log", "one"},
      {folder + u"bad" + units({0xDCED, 0xDCB3, 0xDCBF}) + u"name.log", "three"},
  };
  for (const auto& [name, content] : cases) {
    EXPECT_EQ(GetFileAttributesW(name.c_str()), FILE_ATTRIBUTE_ARCHIVE) << content;
    const UniqueHandle file(
        CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file) << content;
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(file.get(), &info));
    EXPECT_EQ(info.nFileSizeLow, content.size());
  }
  const std::u16string lone = folder + u"bad" + units({0xDCFE}) + u"name.log";
  EXPECT_EQ(GetFileAttributesW(lone.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace win
