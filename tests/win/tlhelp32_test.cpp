/*
 * Checks process snapshots against real processes: a child forked by the test, and the test
 * program itself. snapshotEntries takes a new snapshot on each call and walks it to its end, so a
 * test that waits for a change has to call it again. The other tests cover wrong record sizes, a
 * closed handle and an injected failure.
 */
#include "win/tlhelp32.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../support/sim_host.h"
#include "../support/sim_setup.h"
#include "win/error.h"
#include "win/handle.h"
#include "win/process.h"

namespace win {
namespace {

std::vector<PROCESSENTRY32> snapshotEntries() {
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  EXPECT_TRUE(snapshot);
  std::vector<PROCESSENTRY32> entries;
  PROCESSENTRY32 entry{};
  // Must be set before the walk: a size that is one byte short is refused with ERROR_BAD_LENGTH.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32First(snapshot.get(), &entry); more; more = Process32Next(snapshot.get(), &entry)) {
    entries.push_back(entry);
  }
  // Process32Next gives FALSE both at the end and on failure; only this error tells that the list
  // was complete.
  EXPECT_EQ(ERROR_NO_MORE_FILES, GetLastError());
  return entries;
}

class Tlhelp32Test : public ::testing::Test {
 protected:
  void SetUp() override { Velun::test::resetSimHost(); }
};

TEST_F(Tlhelp32Test, SnapshotListsRunningProgramsWithExeNames) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The child has replaced its image once /proc shows the new program.
  bool found = false;
  PROCESSENTRY32 seen{};
  for (int attempt = 0; attempt < 200 && !found; ++attempt) {
    for (const PROCESSENTRY32& entry : snapshotEntries()) {
      if (entry.th32ProcessID == static_cast<DWORD>(child) && std::strcmp(entry.szExeFile, "sleep.exe") == 0) {
        found = true;
        // Copied, because the vector that holds the entry is a temporary and ends with the loop.
        seen = entry;
      }
    }
    if (!found) ::usleep(10000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked only after the child has been killed and reaped, so a failed search leaves no process
  // behind.
  ASSERT_TRUE(found);
  EXPECT_EQ(GetCurrentProcessId(), seen.th32ParentProcessID);
  EXPECT_GE(seen.cntThreads, 1u);

  bool self = false;
  for (const PROCESSENTRY32& entry : snapshotEntries()) {
    if (entry.th32ProcessID == GetCurrentProcessId()) self = std::strcmp(entry.szExeFile, "win_test.exe") == 0;
  }
  EXPECT_TRUE(self);
}

TEST_F(Tlhelp32Test, WideEntriesAndMisuse) {
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W wide{};
  wide.dwSize = sizeof(wide);
  ASSERT_TRUE(Process32FirstW(snapshot.get(), &wide));
  EXPECT_NE(0, wide.szExeFile[0]);

  PROCESSENTRY32 narrow{};
  narrow.dwSize = sizeof(narrow) - 1;
  EXPECT_FALSE(Process32First(snapshot.get(), &narrow));
  EXPECT_EQ(ERROR_BAD_LENGTH, GetLastError());

  // Keeps the bare value, since the UniqueHandle gives it up on reset.
  const HANDLE closed = snapshot.get();
  snapshot.reset();
  narrow.dwSize = sizeof(narrow);
  EXPECT_FALSE(Process32Next(closed, &narrow));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST_F(Tlhelp32Test, InjectedFailureGivesAnInvalidHandle) {
  Velun::test::injectFault("CreateToolhelp32Snapshot", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, GetLastError());
  // The injected fault is used up by one call, so the next snapshot succeeds.
  UniqueHandle next(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  EXPECT_TRUE(next);
}

}  // namespace
}  // namespace win
