// How a test executable ends: 0 when every test it ran passed, 1 when one failed, and this code
// when none failed but one was skipped. CTest reports such a suite as skipped (SKIP_RETURN_CODE),
// while a failure beside a skipped test still fails its suite.
#pragma once

#include <string>

namespace Velun::test {

inline constexpr int kTestsSkippedExit = 77;

// The reason a skipped test gave, from the output of the executable that ran it: the line after
// the first "Skipped" line; empty when none skipped.
inline std::string skipReasonIn(const std::string& output) {
  const std::string mark = ": Skipped\n";
  const std::size_t at = output.find(mark);
  if (at == std::string::npos) return {};
  const std::size_t from = at + mark.size();
  return output.substr(from, output.find('\n', from) - from);
}

}  // namespace Velun::test
