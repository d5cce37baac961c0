// The installer start: digests taken through the open file, and the program started from that
// same file even when its name was given to another file in between.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/peer_helpers.h"
#include "../support/sim_host.h"
#include "console_standin.h"
#include "platform/common/digest.h"
#include "platform/common/hash_types.h"
#include "remote/installer.h"
#include "win/access_rights.h"
#include "win/error.h"
#include "win/file.h"
#include "win/handle.h"
#include "win/process_start.h"
#include "win/file_system.h"

namespace Velun {
namespace {

namespace fs = std::filesystem;

class InstallerStartTest : public ::testing::Test {
 protected:
  // The tests use two kinds of name: the code under test gets Windows names such as C:\inst, while
  // the test's own file calls need the native path that toNativePath gives for them.
  void SetUp() override {
    test::resetSimHost();
    fs::create_directories(win::toNativePath("C:\\inst"));
  }
  // A script that writes its name and arguments to the record.
  std::string script(const std::string& name) const {
    // The escaped "$@" stays unexpanded until the script runs, so the record shows the arguments
    // the started program really got.
    return "#!/bin/sh\necho " + name + " \"$@\" > '" + record().string() + "'\n";
  }
  fs::path record() const { return directory.path() / "record"; }
  std::string recorded() const {
    // The shell creates the record when it opens the redirection, before echo writes to it, so
    // waiting for existence alone could read an empty file.
    test::eventually([&] { return fs::exists(record()) && !test::readFile(record()).empty(); });
    return test::readFile(record());
  }

  test::TemporaryDirectory directory;
};

TEST_F(InstallerStartTest, StartsOnlyWhatMatchesTheDigests) {
  const std::string content = script("installer");
  test::writeFile(win::toNativePath("C:\\inst\\setup.exe"), content);
  const InstallerStart start{"C:\\inst\\setup.exe", "\"setup.exe\" /upgrade /verysilent", "C:\\inst"};
  // The refused start comes first, while no record exists yet; a record on the next line could
  // then only come from a program started in spite of the wrong digest.
  EXPECT_THROW(startVerifiedInstaller(start, {{hashTypeSha512, sha512Hex("something else")}}), std::runtime_error);
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(startVerifiedInstaller(start, {{hashTypeSha256, sha256Hex(content)}, {hashTypeSha512, sha512Hex(content)}}), 0u);
  // The quoted "setup.exe" at the head of the command line is the program's own name and not an
  // argument, so only the two switches follow the script's name.
  EXPECT_EQ(recorded(), "installer /upgrade /verysilent\n");
}

TEST_F(InstallerStartTest, HeldFileIsWhatRuns) {
  const fs::path path = win::toNativePath("C:\\inst\\setup.exe");
  test::writeFile(path, script("checked"));
  // The handle has to stay open across the rename and the start: it is what ties the name to the
  // file that was checked.
  win::UniqueHandle held(win::CreateFileW(u"C:\\inst\\setup.exe", win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                          win::OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);
  // Someone puts another file under the name after the check.
  test::writeFile(directory.path() / "planted", script("planted"));
  // Renaming replaces the directory entry and leaves the opened file's content alone. It works
  // only within one file system, so the temporary directory and the simulated drive must share
  // one.
  fs::rename(directory.path() / "planted", path);
  char commandLine[] = "\"setup.exe\" /x";
  win::STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  win::PROCESS_INFORMATION process{};
  ASSERT_TRUE(win::CreateProcessA("C:\\inst\\setup.exe", commandLine, nullptr, nullptr, win::FALSE,
                                  win::CREATE_NEW_PROCESS_GROUP, nullptr, "C:\\inst", &startup, &process));
  // Both handles belong to the caller after a successful start; closing them does not end the
  // process.
  win::CloseHandle(process.hThread);
  win::CloseHandle(process.hProcess);
  EXPECT_EQ(recorded(), "checked /x\n");
}

TEST_F(InstallerStartTest, MissingProgramIsReported) {
  char commandLine[] = "\"none.exe\"";
  win::STARTUPINFOA startup{};
  win::PROCESS_INFORMATION process{};
  EXPECT_FALSE(win::CreateProcessA("C:\\inst\\none.exe", commandLine, nullptr, nullptr, win::FALSE, 0, nullptr, nullptr,
                                   &startup, &process));
  // Error 2 is the Windows code for a file that was not found.
  EXPECT_EQ(win::GetLastError(), 2u);
}

}  // namespace
}  // namespace Velun
