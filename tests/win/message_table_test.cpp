#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "win/error.h"
#include "win/message.h"

namespace win {
namespace {

constexpr DWORD fromSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
constexpr DWORD userDefault = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);

std::string textOf(DWORD code) {
  char buffer[512];
  const DWORD length = FormatMessageA(fromSystem, nullptr, code, userDefault, buffer, sizeof buffer, nullptr);
  return length == 0 ? std::string() : std::string(buffer, length);
}

// The source tree: from the environment when CTest passes it, else from this file's own path.
std::string sourceRoot() {
  if (const char* dir = std::getenv("VELUN_TEST_SOURCE_DIR"); dir != nullptr && *dir != '\0') return dir;
  const std::string self = __FILE__;
  return self.substr(0, self.rfind("/tests/win/"));
}

// Every code the layer names must have a text, or the agent would log an empty reason.
TEST(MessageTableTest, EveryNamedErrorCodeHasAText) {
  std::ifstream header(sourceRoot() + "/src/win/error.h");
  ASSERT_TRUE(header) << sourceRoot();
  std::stringstream content;
  content << header.rdbuf();
  const std::string source = content.str();
  const std::regex constant(R"(inline constexpr DWORD (\w+) = (\d+);)");
  int found = 0;
  for (std::sregex_iterator it(source.begin(), source.end(), constant), end; it != end; ++it, ++found) {
    const std::string text = textOf(static_cast<DWORD>(std::stoul((*it)[2])));
    EXPECT_GT(text.size(), 3u) << (*it)[1];
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << (*it)[1];
  }
  EXPECT_GT(found, 0);
}

TEST(MessageTableTest, ReturnsCharactersWrittenWithTerminator) {
  char narrow[256];
  std::fill(std::begin(narrow), std::end(narrow), 'x');
  const DWORD length = FormatMessageA(fromSystem, nullptr, 10061, userDefault, narrow, sizeof narrow, nullptr);
  ASSERT_GT(length, 2u);
  EXPECT_EQ(narrow[length], '\0');
  EXPECT_EQ(std::string(narrow, length).substr(length - 2), "\r\n");

  WCHAR wide[256];
  EXPECT_EQ(FormatMessageW(fromSystem, nullptr, 10061, 0, wide, 256, nullptr), length);
  EXPECT_EQ(std::u16string(wide, length), std::u16string(narrow, narrow + length));
}

TEST(MessageTableTest, ReportsFailuresThroughLastError) {
  struct Case {
    DWORD flags;
    DWORD code;
    DWORD size;
    DWORD lastError;
  };
  const Case cases[] = {
      {fromSystem, 0xDEADBEEF, 256, ERROR_MR_MID_NOT_FOUND},
      {fromSystem, ERROR_ACCESS_DENIED, 3, ERROR_INSUFFICIENT_BUFFER},
      {FORMAT_MESSAGE_IGNORE_INSERTS, ERROR_ACCESS_DENIED, 256, ERROR_INVALID_PARAMETER},
      {fromSystem | FORMAT_MESSAGE_FROM_HMODULE, ERROR_ACCESS_DENIED, 256, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    char buffer[256];
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(FormatMessageA(c.flags, nullptr, c.code, userDefault, buffer, c.size, nullptr), 0u);
    EXPECT_EQ(GetLastError(), c.lastError) << c.code;
  }
  // Exactly the text and its NUL fit.
  const DWORD needed = static_cast<DWORD>(textOf(ERROR_ACCESS_DENIED).size()) + 1;
  char buffer[256];
  EXPECT_EQ(FormatMessageA(fromSystem, nullptr, ERROR_ACCESS_DENIED, 0, buffer, needed, nullptr), needed - 1);
  EXPECT_EQ(FormatMessageA(fromSystem, nullptr, ERROR_ACCESS_DENIED, 0, buffer, needed - 1, nullptr), 0u);
}

}  // namespace
}  // namespace win
