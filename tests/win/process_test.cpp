/*
 * Tests the process calls by starting small shell scripts under the simulated drive C: and looking
 * at what they leave behind. writeEcho puts such a script in place, _spawnv or CreateProcessA runs
 * it, and arguments() reads back the arguments it received, while the exit code 7 shows that it
 * ran to its end. Further tests cover the splitting of command lines, the auditpol.exe script,
 * working set limits and console echo. The last one swaps the standard input of the test process
 * itself for a terminal and then for a pipe.
 */
#include "win/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/sim_host.h"
#include "../support/sim_setup.h"
#include "win/console.h"
#include "win/error.h"
#include "win/file.h"
#include "win/handle.h"
#include "win/process_start.h"
#include "win/sim/process/command_line.h"
#include "win/sim/host/host_root.h"

namespace win {
namespace {

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Velun::test::resetSimHost();
    dir_ = sim::driveCRoot() / "ProcessTest";
    // A run that was cut short may have left its files; an old args.txt would pass for the output
    // of a program that never started.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A program under C:\ProcessTest that writes its arguments, one a line, to args.txt.
  void writeEcho(const char* name) {
    const auto path = dir_ / name;
    // The program runs from an open descriptor ($0 is no path of it): the output is named whole.
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir_ / "args.txt").string()
                        << "'\nexit 7\n";
    // A file made by ofstream has no execute permission.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // Empty when the script has not run, since the file is then missing. One line is one argument,
  // so an argument with a line break in it would count as two.
  std::vector<std::string> arguments() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "args.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Waits for a started program without the wait calls: its exit code once it has ended.
  static DWORD exitCodeOf(HANDLE process) {
    DWORD code = STILL_ACTIVE;
    // At most 2000 waits of 5 ms, about 10 seconds. After that STILL_ACTIVE is returned and the
    // caller's comparison with the expected code fails.
    for (int i = 0; i < 2000 && code == STILL_ACTIVE; ++i) {
      EXPECT_TRUE(GetExitCodeProcess(process, &code));
      if (code == STILL_ACTIVE) ::usleep(5000);
    }
    return code;
  }

  std::filesystem::path dir_;
};

TEST_F(ProcessTest, CommandLinesSplitAsWindowsProgramsSplitThem) {
  // Backslashes are special only before a quote: a\\b keeps both. In e\\\"f the first two make one
  // backslash and the third makes the quote a plain character. In "a\\" the pair makes one
  // backslash and the quote still closes. A doubled quote inside quotes gives one quote, and ""
  // alone is an empty argument.
  const struct {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {R"(prog a b)", {"prog", "a", "b"}},
      {R"("C:\Program Files\x.exe" /s)", {"C:\\Program Files\\x.exe", "/s"}},
      {R"(prog /subcategory:"File System" /success:enable)", {"prog", "/subcategory:File System", "/success:enable"}},
      {R"(prog a\\b "c\"d" e\\\"f)", {"prog", "a\\\\b", "c\"d", "e\\\"f"}},
      {R"(prog "a\\" b)", {"prog", "a\\", "b"}},
      {R"(prog "x""y" "")", {"prog", "x\"y", ""}},
      {"  prog\t a  ", {"prog", "a"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.args, sim::splitCommandLine(c.line)) << c.line;
}

TEST_F(ProcessTest, SpawnJoinsTheArgumentsLikeTheCRuntime) {
  writeEcho("echo.exe");
  const char* const argv[] = {"echo.exe", "/set", "/subcategory:\"File System\"", "two words", nullptr};
  // The path has no extension and still finds echo.exe. _P_WAIT makes the call return the
  // program's exit code. argv[0] is the program's name, so it is not among the arguments that the
  // script writes.
  EXPECT_EQ(7, _spawnv(_P_WAIT, "C:\\ProcessTest\\echo", argv));
  // The quotes group; the argument with a blank and no quotes falls apart.
  EXPECT_EQ((std::vector<std::string>{"/set", "/subcategory:File System", "two", "words"}), arguments());

  // Cleared so that ENOENT can only come from the next call.
  errno = 0;
  EXPECT_EQ(-1, _spawnv(_P_WAIT, "C:\\ProcessTest\\missing.exe", argv));
  EXPECT_EQ(ENOENT, errno);
  // The program exists; it is the mode 5 that is refused.
  EXPECT_EQ(-1, _spawnv(5, "C:\\ProcessTest\\echo.exe", argv));
  EXPECT_EQ(EINVAL, errno);
  // The fault is given as a Windows error, but _spawnv reports through errno: ERROR_ACCESS_DENIED
  // becomes EACCES.
  Velun::test::injectFault("_spawnv", ERROR_ACCESS_DENIED);
  EXPECT_EQ(-1, _spawnv(_P_WAIT, "C:\\ProcessTest\\echo.exe", argv));
  EXPECT_EQ(EACCES, errno);
}

TEST_F(ProcessTest, StartedProgramsEndWithTheirExitCode) {
  writeEcho("installer.exe");
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // An array because the parameter is not const. The quoted first word stands for the program and
  // does not reach it as an argument.
  char line[] = "\"installer.exe\" /suppressmsgboxes /upgrade /verysilent";
  ASSERT_TRUE(CreateProcessA("C:\\ProcessTest\\installer.exe", line, nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP,
                             nullptr, "C:\\ProcessTest", &startup, &info));
  // Both handles belong to the caller, so each gets an owner before the first check.
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  EXPECT_EQ(info.dwProcessId, GetProcessId(process.get()));
  EXPECT_EQ(7u, exitCodeOf(process.get()));
  EXPECT_EQ((std::vector<std::string>{"/suppressmsgboxes", "/upgrade", "/verysilent"}), arguments());

  // In the second row the program exists and only the working directory is missing, which has an
  // error of its own.
  const struct {
    const char* application;
    const char* directory;
    DWORD error;
  } failures[] = {
      {"C:\\ProcessTest\\missing.exe", nullptr, ERROR_FILE_NOT_FOUND},
      {"C:\\ProcessTest\\installer.exe", "C:\\ProcessTest\\nowhere", ERROR_DIRECTORY},
  };
  for (const auto& f : failures) {
    EXPECT_FALSE(CreateProcessA(f.application, nullptr, nullptr, nullptr, FALSE, 0, nullptr, f.directory, &startup,
                                &info));
    EXPECT_EQ(f.error, GetLastError()) << f.application;
  }
  // Windows runs what its owner may read: the host gives the file the execute bit, and then
  // finds it is no program.
  std::ofstream(dir_ / "data.exe") << "no program";
  std::filesystem::permissions(dir_ / "data.exe", std::filesystem::perms::owner_read);
  EXPECT_FALSE(
      CreateProcessA("C:\\ProcessTest\\data.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  EXPECT_EQ(ERROR_BAD_EXE_FORMAT, GetLastError());
  // installer.exe started without trouble above, so this failure is the injected one.
  Velun::test::injectFault("CreateProcessA", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(CreateProcessA("C:\\ProcessTest\\installer.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &info));
  EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, GetLastError());
}

TEST_F(ProcessTest, TheSystemFolderHoldsTheAuditPolicyProgram) {
  // The host puts its stand-ins in place before it starts a program.
  const char* const argv[] = {"missing.exe", nullptr};
  // This start fails, but the attempt is enough to put the system folder's programs in place.
  EXPECT_EQ(-1, _spawnv(_P_WAIT, "C:\\ProcessTest\\missing.exe", argv));
  const auto path = sim::driveCRoot() / "Windows" / "system32" / "auditpol.exe";
  ASSERT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_NE(std::filesystem::perms::none,
            std::filesystem::status(path).permissions() & std::filesystem::perms::owner_exec);
  std::ifstream in(path);
  // The extra parentheses around the first iterator keep the line from being read as the
  // declaration of a function.
  const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The quoted $@ hands every argument on as it came, blanks included.
  EXPECT_NE(std::string::npos, script.find("auditpol \"$@\""));
}

TEST_F(ProcessTest, WorkingSetLimitsAreKept) {
  SIZE_T minimum = 0;
  SIZE_T maximum = 0;
  ASSERT_TRUE(GetProcessWorkingSetSize(GetCurrentProcess(), &minimum, &maximum));
  EXPECT_LE(minimum, maximum);
  // Order matters: the first row sets the limits, and each later row must leave them as they are,
  // whether it succeeds or fails. The two refused rows have a minimum above the maximum and a
  // minimum of only 4096 bytes.
  const struct {
    SIZE_T minimum;
    SIZE_T maximum;
    DWORD error;
  } cases[] = {
      {1413120, 10485760, ERROR_SUCCESS},
      {static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1), ERROR_SUCCESS},  // trims, keeps the limits
      {10485760, 1413120, ERROR_INVALID_PARAMETER},
      {4096, 10485760, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    const BOOL done = SetProcessWorkingSetSize(GetCurrentProcess(), c.minimum, c.maximum);
    EXPECT_EQ(c.error == ERROR_SUCCESS, done != FALSE) << c.minimum;
    if (!done) {
      EXPECT_EQ(c.error, GetLastError()) << c.minimum;
    }
    // Read back after failures too, to show that a refused call changes neither limit.
    ASSERT_TRUE(GetProcessWorkingSetSize(GetCurrentProcess(), &minimum, &maximum));
    EXPECT_EQ(1413120u, minimum);
    EXPECT_EQ(10485760u, maximum);
  }
  Velun::test::injectFault("SetProcessWorkingSetSize", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetProcessWorkingSetSize(GetCurrentProcess(), 1413120, 10485760));
  Velun::test::injectFault("GetProcessWorkingSetSize", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(GetProcessWorkingSetSize(GetCurrentProcess(), &minimum, &maximum));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
}

// The console's echo follows the terminal; input that is no terminal has no console mode.
TEST_F(ProcessTest, ConsoleEchoFollowsTheTerminal) {
  // Keeps the real standard input open under another number, so it can be put back at the end.
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, ::grantpt(master));
  // The other end cannot be opened until it has been unlocked.
  ASSERT_EQ(0, ::unlockpt(master));
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(STDIN_FILENO, ::dup2(terminal, STDIN_FILENO));

  // Fetched once and used to the end: the handle has to follow whatever descriptor 0 refers to,
  // first the terminal and later the pipe.
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  ASSERT_TRUE(GetConsoleMode(input, &mode));
  EXPECT_NE(0u, mode & ENABLE_ECHO_INPUT);
  ASSERT_TRUE(SetConsoleMode(input, mode & ~ENABLE_ECHO_INPUT));
  termios settings{};
  ASSERT_EQ(0, ::tcgetattr(terminal, &settings));
  EXPECT_EQ(0u, settings.c_lflag & ECHO);
  // Only the echo may go; the terminal still delivers whole lines.
  EXPECT_NE(0u, settings.c_lflag & ICANON);
  ASSERT_TRUE(SetConsoleMode(input, mode));
  ASSERT_EQ(0, ::tcgetattr(terminal, &settings));
  EXPECT_NE(0u, settings.c_lflag & ECHO);

  int pipes[2];
  ASSERT_EQ(0, ::pipe(pipes));
  ASSERT_EQ(STDIN_FILENO, ::dup2(pipes[0], STDIN_FILENO));
  EXPECT_FALSE(GetConsoleMode(input, &mode));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  // 5 is none of the standard handle numbers.
  EXPECT_EQ(INVALID_HANDLE_VALUE, GetStdHandle(5));

  ::dup2(saved, STDIN_FILENO);
  for (const int fd : {saved, master, terminal, pipes[0], pipes[1]}) ::close(fd);
}

}  // namespace
}  // namespace win
