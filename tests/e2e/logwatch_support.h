// What the log watch tests share: an agent whose log module, configured in the registry the way
// an administrator does it, follows folders of drive C: and sends to rsyslog over TCP; numbered
// lines written to the followed files; and the numbers that reached rsyslog.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "../destinations/peers.h"
#include "agent_harness.h"
#include "sequence_check.h"

namespace Velun::e2e {

// A log watch directive as it is stored in the log module's "Log" section: generic log type,
// one line per message, every file of the folder whose name matches the file filter ("%" stands
// for a yymmdd date).
inline std::string logWatchDirective(const std::string& folder, const std::string& files, const std::string& uuid) {
  return "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" + folder +
         "\"filefilter=\"" + files + "\"features=0state=1uuid=" + uuid;
}

// The same directive with a value the module cannot read (watchval "1x"): left out, uuid and all.
inline std::string mistypedDirective(std::string directive) {
  directive.replace(directive.find("watchval=\"1\""), 12, "watchval=\"1x\"");
  return directive;
}

// The agent sends to one TCP destination, keeps its disk cache on drive C: and sends no
// heartbeats (only the log module's events reach the collector).
inline bool sendsLogEventsTo(const AgentHost& host, unsigned short port) {
  return host.setDestination(1, port, 1) && host.cacheOnDriveC() && host.setLocal("Config", "HeartBeat", 0u);
}

// A test on a host whose agent sends its log events to an rsyslog of its own: rsyslog listens
// and the agent is set to send to it before the test's body runs.
class LogWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rsyslog.ready());
    ASSERT_TRUE(sendsLogEventsTo(host, rsyslog.port()));
  }

  AgentHost host;
  test::Rsyslog rsyslog{test::Rsyslog::TCP};
};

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

// Whether the process holds the file open (a descriptor of it leads to the file).
inline bool holdsOpen(pid_t pid, const std::filesystem::path& file) {
  std::error_code error;
  const auto wanted = std::filesystem::weakly_canonical(file, error);
  const std::filesystem::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = std::filesystem::directory_iterator(descriptors, error); !error && it != std::filesystem::directory_iterator();
       it.increment(error)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(it->path(), linkError) == wanted && !linkError) return true;
  }
  return false;
}

// How many of the lines rsyslog received carry a number after the marker.
inline std::size_t numberedReceived(const test::Rsyslog& rsyslog, std::string_view marker = "seq ") {
  const auto lines = rsyslog.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [marker](const std::string& line) { return test::numberAfter(line, marker).has_value(); }));
}

// What arrived of the lines "seq first".."seq last".
inline test::SequenceReport sequenceReceived(const test::Rsyslog& rsyslog, std::uint64_t first, std::uint64_t last) {
  return test::checkSequence(rsyslog.lines(), "seq ", first, last);
}
// Each of them arrived exactly once, and no other numbered line; else what went wrong.
inline testing::AssertionResult receivedExactlyOnce(const test::Rsyslog& rsyslog, std::uint64_t first, std::uint64_t last) {
  const auto report = sequenceReceived(rsyslog, first, last);
  if (report.exact()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << report.describe();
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
