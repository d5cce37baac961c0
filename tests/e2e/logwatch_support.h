// What the log watch tests share: an agent whose log module, configured in the registry the way
// an administrator does it, follows folders of drive C: and sends to rsyslog over TCP; numbered
// lines written to the followed files; and the numbers that reached rsyslog.
#pragma once

#include <chrono>
#include <ctime>
#include <map>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "../destinations/peers.h"
#include "agent_harness.h"

namespace Velun::e2e {

// A log watch directive as it is stored in the log module's "Log" section: generic log type,
// one line per message, every file of the folder whose name matches the file filter ("%" stands
// for a yymmdd date).
inline std::string logWatchDirective(const std::string& folder, const std::string& files, const std::string& uuid) {
  return "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" + folder +
         "\"filefilter=\"" + files + "\"features=0state=1uuid=" + uuid;
}

// The agent sends to one TCP destination, keeps its disk cache on drive C: and sends no
// heartbeats (only the log module's events reach the collector).
inline bool sendsLogEventsTo(const AgentHost& host, unsigned short port) {
  std::filesystem::create_directories(host.driveC() / "VelunCache");
  return host.setLocal("Network", "Destination1Host", "127.0.0.1") &&
         host.setLocal("Network", "Destination1Port", port) && host.setLocal("Network", "Destination1SocketType", 1u) &&
         host.setLocal("Config", "CachePath", "C:\\VelunCache") && host.setLocal("Config", "HeartBeat", 0u);
}

// A folder below C:\Logs of the host, written the way an application writes its log.
class LogFolder {
 public:
  LogFolder(const AgentHost& host, const std::string& name)
      : native_(host.driveC() / "Logs" / name), windows_("C:\\Logs\\" + name) {
    std::filesystem::create_directories(native_);
  }
  const std::string& windowsPath() const { return windows_; }
  std::string windowsPath(const std::string& file) const { return windows_ + "\\" + file; }
  std::filesystem::path native(const std::string& file) const { return native_ / file; }

  // Appends "<marker> <n>" lines for first..last (creating the file), closed before it returns.
  void appendNumbered(const std::string& file, long first, long last, const std::string& marker = "seq") const {
    std::string text;
    for (long n = first; n <= last; ++n) text += marker + " " + std::to_string(n) + "\n";
    append(file, text);
  }
  void append(const std::string& file, const std::string& text) const {
    std::ofstream out(native(file), std::ios::binary | std::ios::app);
    out << text;
  }

 private:
  std::filesystem::path native_;
  std::string windows_;
};

// The numbers of the "<marker> <n>" lines rsyslog received, in arrival order.
inline std::vector<long> numbersReceived(const test::Rsyslog& rsyslog, const std::string& marker = "seq") {
  const std::regex number("\\b" + marker + " ([0-9]+)\\b");
  std::vector<long> out;
  for (const auto& line : rsyslog.lines()) {
    std::smatch m;
    if (std::regex_search(line, m, number)) out.push_back(std::stol(m[1]));
  }
  return out;
}

// What is wrong with the numbers received against first..last, each once: the missing and the
// repeated ranges and the numbers outside ("" when every number arrived exactly once).
inline std::string logSequenceProblems(const std::vector<long>& received, long first, long last) {
  std::map<long, int> seen;
  for (long n : received) ++seen[n];
  // Runs of numbers for which the test holds, written "a-b" or "a".
  auto ranges = [&](auto holds) {
    std::string text;
    for (long n = first; n <= last; ++n) {
      if (!holds(n)) continue;
      long end = n;
      while (end < last && holds(end + 1)) ++end;
      text += (text.empty() ? "" : ", ") + std::to_string(n) + (end == n ? "" : "-" + std::to_string(end));
      n = end;
    }
    return text;
  };
  auto count = [&](long n) {
    const auto found = seen.find(n);
    return found == seen.end() ? 0 : found->second;
  };
  std::string out;
  if (const auto missing = ranges([&](long n) { return count(n) == 0; }); !missing.empty()) out += "missing " + missing + "; ";
  if (const auto repeated = ranges([&](long n) { return count(n) > 1; }); !repeated.empty()) out += "repeated " + repeated + "; ";
  for (const auto& [n, times] : seen) {
    if (n < first || n > last) out += "not expected " + std::to_string(n) + "; ";
  }
  return out;
}

// The name of the daily log ("ex" yymmdd ".log") of the local day that is the given number of
// days from today (counted on the calendar at noon, so a short or long day does not skip one).
inline std::string dailyLogName(int daysFromToday) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_mday += daysFromToday;
  local.tm_hour = 12;
  local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  const std::time_t day = std::mktime(&local);
  localtime_r(&day, &local);
  char name[32];
  std::strftime(name, sizeof(name), "ex%y%m%d.log", &local);
  return name;
}

}  // namespace Velun::e2e
