// The audit-entry repair through the whole program: velun -s and -r over the host's Windows
// folder, the audit entries set and read back with velun-host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent_harness.h"

namespace Velun::e2e {
namespace {

// The SACL lines of velun-host acl show.
std::string auditLines(const AgentHost& host, const std::string& object) {
  const auto shown = host.tool({"acl", "show", object});
  std::string lines;
  std::size_t start = 0;
  while (start < shown.out.size()) {
    const std::size_t end = shown.out.find('\n', start);
    const std::string line = shown.out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A prefix test: rfind from position 0 can only match at the start of the line.
    if (line.rfind("SACL", 0) == 0) lines += line + "\n";
    // An unterminated last line ends the loop here; otherwise npos + 1 would wrap to 0 and the
    // scan would start again without end.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

TEST(JobsAuditRepair, EveryoneBecomesAnonymousLogonAndBackBelowTheWindowsFolder) {
  AgentHost host;
  std::filesystem::create_directories(host.driveC() / "Windows" / "Temp");
  // The temporary stream closes at the end of this statement, so the file exists before the audit
  // entry is set on it.
  std::ofstream(host.driveC() / "Windows" / "Temp" / "repair.txt") << "x";
  const std::string file = "C:\\Windows\\Temp\\repair.txt";
  const auto added = host.tool({"acl", "add-audit", file, "Everyone", "0x10000", "both"});
  ASSERT_EQ(added.exitCode, 0) << added.out << added.err;
  const std::string before = auditLines(host, file);
  // auditLines ignores the tool's exit code and gives an empty string when nothing matches, so
  // this keeps the final comparison from passing on two empty texts.
  ASSERT_NE(before.find("S-1-1-0"), std::string::npos) << before;

  const auto swapped = host.velun({"-s"});
  EXPECT_EQ(swapped.exitCode, 0) << swapped.out << swapped.err;
  EXPECT_NE(swapped.out.find("Fixed: " + file + "\n"), std::string::npos) << swapped.out;
  const std::string after = auditLines(host, file);
  // S-1-5-7 is Anonymous Logon, S-1-1-0 Everyone: the entry must be replaced, not joined by a
  // second.
  EXPECT_NE(after.find("S-1-5-7"), std::string::npos) << after;
  EXPECT_EQ(after.find("S-1-1-0"), std::string::npos) << after;

  const auto back = host.velun({"-R"});
  EXPECT_EQ(back.exitCode, 0) << back.out << back.err;
  // Compares the SACL lines whole, so anything else they show must also come back unchanged.
  EXPECT_EQ(auditLines(host, file), before);
}

}  // namespace
}  // namespace Velun::e2e
