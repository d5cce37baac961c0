/*
 * Tests how FormatMessage finds, fills and returns texts from its three sources: the system's
 * table, a string given by the caller and the message table of a loaded module. The system part
 * reads the error constants out of the layer's own headers and asks for the text of each. The
 * module part writes messages through sim::messages and reads them back, either by a module handle
 * or directly by path through sim::modules. Failures are told by a return of 0, with the reason in
 * GetLastError.
 */
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "win/error.h"
#include "win/memory.h"
#include "win/message.h"
#include "win/module.h"
#include "win/sim/eventlog/message_store.h"
#include "win/sim/system/module_table.h"

namespace win {
namespace {

// Inserts are ignored because these calls pass no arguments: a system text that contains %1 comes
// back with the %1 in it instead of failing.
constexpr DWORD fromSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
constexpr DWORD userDefault = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);

// The system's text for a code with its closing line break, or an empty string when the call
// writes nothing.
std::string textOf(DWORD code) {
  char buffer[512];
  const DWORD length = FormatMessageA(fromSystem, nullptr, code, userDefault, buffer, sizeof buffer, nullptr);
  return length == 0 ? std::string() : std::string(buffer, length);
}

// The source tree: from the environment when CTest passes it, else from this file's own path.
std::string sourceRoot() {
  // A variable that is set but empty counts as not set.
  if (const char* dir = std::getenv("VELUN_TEST_SOURCE_DIR"); dir != nullptr && *dir != '\0') return dir;
  const std::string self = __FILE__;
  // Cuts at the last "/tests/win/": "/a/tests/win/b.cpp" gives "/a".
  return self.substr(0, self.rfind("/tests/win/"));
}

// Every code the layer names must have a text, or the agent would log an empty reason.
TEST(MessageTableTest, EveryNamedErrorCodeHasAText) {
  std::ifstream header(sourceRoot() + "/src/win/error.h");
  ASSERT_TRUE(header) << sourceRoot();
  std::stringstream content;
  content << header.rdbuf();
  const std::string source = content.str();
  // Group 1 is the name, group 2 the value. Only decimal values on one line with exactly this
  // spacing match; a constant written in another way is not checked.
  const std::regex constant(R"(inline constexpr DWORD (\w+) = (\d+);)");
  int found = 0;
  for (std::sregex_iterator it(source.begin(), source.end(), constant), end; it != end; ++it, ++found) {
    const std::string text = textOf(static_cast<DWORD>(std::stoul((*it)[2])));
    // More than 3 characters means that there is something besides the two of the line break.
    EXPECT_GT(text.size(), 3u) << (*it)[1];
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << (*it)[1];
  }
  // Guards the pattern itself: if the header's style changed and nothing matched, the loop above
  // would pass without a check.
  EXPECT_GT(found, 0);
  // The facilities that keep error codes of their own.
  const std::regex errorCode(R"(inline constexpr DWORD ((?:ERROR|RPC)_\w+) = (\d+);)");
  for (const char* facility : {"synch.h", "evt.h", "eventlog.h", "module.h"}) {
    std::ifstream file(sourceRoot() + "/src/win/" + facility);
    std::stringstream text;
    text << file.rdbuf();
    const std::string codes = text.str();
    // Counted for each header, so one in which nothing matches fails under its own name.
    int named = 0;
    for (std::sregex_iterator it(codes.begin(), codes.end(), errorCode), end; it != end; ++it, ++named) {
      EXPECT_GT(textOf(static_cast<DWORD>(std::stoul((*it)[2]))).size(), 3u) << (*it)[1];
    }
    EXPECT_GT(named, 0) << facility;
  }
}

TEST(MessageTableTest, ReturnsCharactersWrittenWithTerminator) {
  char narrow[256];
  // With the buffer full of 'x', a NUL at narrow[length] can only come from the call.
  std::fill(std::begin(narrow), std::end(narrow), 'x');
  const DWORD length = FormatMessageA(fromSystem, nullptr, 10061, userDefault, narrow, sizeof narrow, nullptr);
  ASSERT_GT(length, 2u);
  EXPECT_EQ(narrow[length], '\0');
  EXPECT_EQ(std::string(narrow, length).substr(length - 2), "\r\n");

  WCHAR wide[256];
  // The wide form takes its size in characters, hence 256 and not sizeof. The comparison below
  // widens the narrow text char by char, which is right for ASCII only.
  EXPECT_EQ(FormatMessageW(fromSystem, nullptr, 10061, 0, wide, 256, nullptr), length);
  EXPECT_EQ(std::u16string(wide, length), std::u16string(narrow, narrow + length));
}

TEST(MessageTableTest, ReportsFailuresThroughLastError) {
  // One failing call and the error it must leave. In order: a code without a text, a buffer of 3
  // characters, no source flag at all, and two sources at once.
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
      {fromSystem | FORMAT_MESSAGE_FROM_STRING, ERROR_ACCESS_DENIED, 256, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    char buffer[256];
    // Cleared first, so that an error left by the previous case cannot pass for this one's.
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

TEST(MessageTableTest, FillsInsertsFromAnArgumentArray) {
  const std::u16string wideArg = u"w\u00e9de";
  // In the first row %% gives a percent sign, %n a line break, and %0 ends the message, so "tail"
  // is dropped. With inserts ignored every sequence stays as written, even %% and %n. The width
  // mask turns the line breaks of the source into blanks, also the one at the end, while %n still
  // breaks the line.
  const struct {
    const char* text;
    DWORD flags;
    const char* expected;
  } cases[] = {
      {"%1 and %2!d! and %3!08lx!%%%n%0tail", 0, "a and -7 and 0000beef%\r\n"},
      {"[%4!S!] [%1!-4s!|] %b%t%.%!", 0, "[w\xC3\xA9" "de] [a   |]  \t.!"},
      {"%1 stays %% %n", FORMAT_MESSAGE_IGNORE_INSERTS, "%1 stays %% %n"},
      {"line one\r\nline two%nthree\r\n", FORMAT_MESSAGE_MAX_WIDTH_MASK, "line one line two\r\nthree "},
  };
  const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>("a"), static_cast<DWORD_PTR>(-7), 0xBEEF,
                            reinterpret_cast<DWORD_PTR>(wideArg.c_str())};
  for (const auto& c : cases) {
    char buffer[256];
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | c.flags, c.text, 0, 0,
                                   buffer, sizeof buffer, const_cast<DWORD_PTR*>(args));
    EXPECT_EQ(std::string(c.expected), std::string(buffer, n)) << c.text;
  }
  // The wide form takes wide strings for "%n", and can allocate the result.
  const DWORD_PTR wideArgs[] = {reinterpret_cast<DWORD_PTR>(u"x\u00e9")};
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer parameter carries the address of this pointer.
  // The caller then owns the text and gives it back with LocalFree, which returns null on success.
  char16_t* allocated = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                 u"<%1>", 0, 0, reinterpret_cast<LPWSTR>(&allocated), 0, const_cast<DWORD_PTR*>(wideArgs));
  ASSERT_NE(nullptr, allocated);
  EXPECT_EQ(u"<x\u00e9>", std::u16string(allocated, n));
  EXPECT_EQ(nullptr, LocalFree(allocated));
  // An insert without arguments cannot be filled.
  char buffer[64];
  EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_STRING, "%1", 0, 0, buffer, sizeof buffer, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(MessageTableTest, ModulesServeTheMessageTablesTheHostKeeps) {
  // The load below spells the path in other case and still has to find this module.
  sim::messages::setMessage("C:\\Windows\\System32\\velunmsgtest.dll", 0x40000064, "Hello %1.\r\n");
  HMODULE module = LoadLibraryExA("c:\\windows\\system32\\VELUNMSGTEST.DLL", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(nullptr, module);
  EXPECT_EQ(module, LoadLibraryA("velunmsgtest.dll"));  // the same module, counted twice
  const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>("there")};
  char buffer[128];
  const DWORD fromModule = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY;
  DWORD n = FormatMessageA(fromModule, module, 0x40000064, 0x400, buffer, sizeof buffer, const_cast<DWORD_PTR*>(args));
  EXPECT_EQ("Hello there.\r\n", std::string(buffer, n));
  // The module has a message table, only not this id. A module without any table gives
  // ERROR_RESOURCE_TYPE_NOT_FOUND instead, as wevtapi.dll shows below.
  EXPECT_EQ(0u, FormatMessageA(fromModule, module, 1, 0, buffer, sizeof buffer, nullptr));
  EXPECT_EQ(ERROR_MR_MID_NOT_FOUND, GetLastError());
  // The id is not in the module, so with both source flags the search goes on to the system's
  // table.
  n = FormatMessageA(fromModule | FORMAT_MESSAGE_FROM_SYSTEM, module, ERROR_ACCESS_DENIED, 0, buffer, sizeof buffer, nullptr);
  EXPECT_EQ(textOf(ERROR_ACCESS_DENIED), std::string(buffer, n));
  HMODULE library = LoadLibraryA("wevtapi.dll");
  EXPECT_EQ(0u, FormatMessageA(fromModule, library, 1, 0, buffer, sizeof buffer, nullptr));
  EXPECT_EQ(ERROR_RESOURCE_TYPE_NOT_FOUND, GetLastError());
  EXPECT_TRUE(FreeLibrary(library));
  EXPECT_TRUE(FreeLibrary(module));
  // Balances the second load. The count is now zero, so the handle is no longer valid for
  // formatting or for another FreeLibrary.
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(0u, FormatMessageA(fromModule, module, 0x40000064, 0, buffer, sizeof buffer, const_cast<DWORD_PTR*>(args)));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_FALSE(FreeLibrary(module));
}

// Event records are formatted through the host's modules many times over: a module changed or
// removed through the host is seen at the next look-up.
TEST(MessageTableTest, ModuleLookUpsSeeChangesThroughTheHost) {
  const std::string path = "C:\\Windows\\System32\\velunmsgchange.dll";
  sim::messages::setMessage(path, 7, "first");
  // Looked up before the change on purpose: a text remembered from here would show in the check
  // after the second setMessage.
  EXPECT_EQ("first", sim::modules::messageAt(path, 7).value_or(""));
  EXPECT_EQ("first", sim::modules::messageAt("velunmsgchange.dll", 7).value_or(""));
  sim::messages::setMessage(path, 7, "second");
  EXPECT_EQ("second", sim::modules::messageAt(path, 7).value_or(""));
  // The given list becomes the whole table: id 7 is gone although only id 8 was named.
  sim::messages::replaceModule(path, {{8, "other"}});
  EXPECT_FALSE(sim::modules::messageAt(path, 7).has_value());
  EXPECT_EQ("other", sim::modules::messageAt(path, 8).value_or(""));
  sim::messages::removeModule(path);
  EXPECT_FALSE(sim::modules::messageAt(path, 8).has_value());
}

}  // namespace
}  // namespace win
