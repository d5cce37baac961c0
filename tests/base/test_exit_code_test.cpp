// How a test executable ends, as CTest reads it (tests/support/test_exit.h): a skipped test makes
// its suite read as skipped only while nothing failed, so a failure is never hidden behind a skip.
// The executable runs itself again with probes that act only in that run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../support/child_process.h"
#include "../support/test_exit.h"

namespace Velun::test {
namespace {

bool testExitProbing() { return std::getenv("VELUN_TEST_EXIT_PROBE") != nullptr; }

TEST(TestExitCodeTest, ProbeSkips) {
  if (testExitProbing()) GTEST_SKIP() << "a probe that cannot run here";
}

TEST(TestExitCodeTest, ProbeFails) {
  if (testExitProbing()) ADD_FAILURE() << "a probe that fails";
}

TEST(TestExitCodeTest, ASkipReadsAsSkippedOnlyWhileNothingFailed) {
  if (testExitProbing()) return;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const struct {
    const char* filter;
    int exitCode;
  } cases[] = {{"TestExitCodeTest.ProbeSkips", kTestsSkippedExit},
               {"TestExitCodeTest.Probe*", 1},
               {"TestExitCodeTest.ProbeFails", 1},
               {"TestExitCodeTest.ASkip*", 0}};
  for (const auto& c : cases) {
    const ProcessResult result =
        runProcess({self, std::string("--gtest_filter=") + c.filter}, std::chrono::seconds(60), {"VELUN_TEST_EXIT_PROBE=1"});
    EXPECT_EQ(result.exitCode, c.exitCode) << c.filter << "\n" << result.out << result.err;
    if (c.exitCode == kTestsSkippedExit) {
      EXPECT_EQ(skipReasonIn(result.out), "a probe that cannot run here");
    }
  }
}

}  // namespace
}  // namespace Velun::test
