// The control tool as these tests run it: velun-host with the given arguments, to its end.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "../support/child_process.h"

namespace Velun::test {

inline ProcessResult hostTool(std::vector<std::string> args,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  args.insert(args.begin(), VELUN_HOST_PROGRAM);
  return runProcess(args, timeout);
}

}  // namespace Velun::test
