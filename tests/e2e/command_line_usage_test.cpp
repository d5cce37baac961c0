// A command line the program cannot follow, or a request for help, is answered with the usage
// before any simulated host exists: neither the host root given nor the default one under the
// user's home is made.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/child_process.h"
#include "../support/peer_helpers.h"
#include "agent_harness.h"

namespace Velun::e2e {
namespace {

TEST(CommandLineUsage, AnUnknownSwitchOrAHelpRequestGetsTheUsageAndMakesNoHost) {
  const struct {
    std::vector<std::string> arguments;
    int exitCode;
    const char* error;  // the unrecognised-option line, or null for a help request
  } cases[] = {
      {{"--bogus"}, 87, "ERROR: Unrecognised option '--bogus'"},
      {{"-h"}, 0, nullptr},
      {{"--help"}, 0, nullptr},
      {{"-c", "-?"}, 0, nullptr},
      {{"-c", "-d", "8", "help"}, 87, "ERROR: Unrecognised option 'help'"},
      {{"-d9", "-X"}, 87, "ERROR: Unrecognised option '-X'"},
      {{"-E"}, 87, "ERROR: Unrecognised option '-E'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front() + " ... " + c.arguments.back());
    test::TemporaryDirectory home;
    const auto givenRoot = home.path() / "given-host";
    std::vector<std::string> argv{velunPath()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    // Once with a host root given, once with the default one under HOME.
    for (const std::string& root : {givenRoot.string(), std::string()}) {
      const auto result =
          test::runProcess(argv, std::chrono::seconds(60), {"HOME=" + home.path().string(), "VELUN_HOST_ROOT=" + root});
      EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
      EXPECT_NE(result.out.find("Usage: velun"), std::string::npos) << result.out;
      EXPECT_NE(result.out.find("-c "), std::string::npos) << result.out;
      if (c.error != nullptr) {
        EXPECT_EQ(result.out.rfind(c.error, 0), 0u) << result.out;
      } else {
        EXPECT_EQ(result.out.find("ERROR"), std::string::npos) << result.out;
      }
    }
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "something was made under " << home.path();
  }
}

}  // namespace
}  // namespace Velun::e2e
