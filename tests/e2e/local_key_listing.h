// The agent's local key as an operator compares it before and after a run: `velun-host reg list
// -r`, one line per value or subkey, and the lines a run changed or deleted.
#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "agent_harness.h"

namespace Velun::e2e {

inline const std::string LISTED_LOCAL_KEY = "HKLM\\SOFTWARE\\Kovarent\\AuditService";

// The local key as `velun-host reg list -r` shows it, one line per value or subkey.
inline std::vector<std::string> listedLocalKey(const AgentHost& host) {
  std::vector<std::string> lines;
  std::istringstream text(host.tool({"reg", "list", LISTED_LOCAL_KEY, "-r"}).out);
  std::string subkey;
  for (std::string line; std::getline(text, line);) {
    if (!line.empty() && line.front() == '[') {
      subkey = line;
      continue;
    }
    lines.push_back(subkey + " " + line);
  }
  return lines;
}

// The same without the agent's own state (the reading positions of its Status subkey).
inline std::vector<std::string> listedSettings(const AgentHost& host) {
  auto lines = listedLocalKey(host);
  std::erase_if(lines, [](const std::string& line) { return line.find("\\Status] ") != std::string::npos; });
  return lines;
}

// The lines of `before` that `after` lacks: values changed or deleted.
inline std::vector<std::string> lostLines(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::vector<std::string> lost;
  for (const auto& line : before) {
    if (std::find(after.begin(), after.end(), line) == after.end()) lost.push_back(line);
  }
  return lost;
}

inline std::string joinedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

}  // namespace Velun::e2e
