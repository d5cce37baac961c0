// Runs a program as a child process and collects what it wrote, for tests that drive tools and
// peers from outside. The child inherits the environment (and so the test's host root).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace Velun::test {

struct ProcessResult {
  int exitCode = -1;  // -1 when it did not end by itself in time or could not start
  std::string out;
  std::string err;
};

ProcessResult runProcess(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
// The same with "NAME=value" entries that replace or add to the inherited environment.
ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::vector<std::string>& environment);

// The test's environment with the "NAME=value" entries in place of the variables they name.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides);

}  // namespace Velun::test
