// The whole-process tests' harness: a simulated host of its own for each test, the control tool
// over it, and the agent program run on it as a child process that the test stops with a signal.
//
// A test makes an AgentHost (a fresh host root, removed afterwards), feeds it with host.tool(...)
// (velun-host), starts AgentProcess(host, {"-c"}) and ends it with stop(SIGTERM) or
// stop(SIGINT), which answers the exit code. The agent's log (its standard output and error) is
// kept in a file of the host's directory. Peers (rsyslog and the others of
// tests/destinations/peers.h) run on 127.0.0.1 at ports chosen at run time. A port the test gives
// a listener by number (the console's WebPort: AgentHost sets one of its own; a collector's)
// comes from test::freeLoopbackPort() or test::HeldPort (tests/support/peer_helpers.h), which
// keep out of the kernel's range for outgoing connections.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../support/child_process.h"
#include "../support/peer_helpers.h"

namespace Velun::e2e {

// The programs under test, from the build tree.
std::string velunPath();
std::string hostToolPath();

class AgentHost {
 public:
  AgentHost();
  AgentHost(const AgentHost&) = delete;
  AgentHost& operator=(const AgentHost&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // The console's port (WebPort) the host was made with; setConsole sets another.
  unsigned short consolePort() const { return consolePort_; }
  // The directory of drive C: on this host.
  std::filesystem::path driveC() const { return root_ / "drive_c"; }
  // The environment the host's programs run with: this host root and, when given (a factor in
  // (0, 1]), the agent's time scale.
  std::vector<std::string> environment(double timeScale = 0) const;

  // Runs velun-host on this host.
  test::ProcessResult tool(const std::vector<std::string>& arguments,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Writes a value of the agent's local key (HKLM\SOFTWARE\Kovarent\AuditService\<section>);
  // false (with the tool's answer printed) when velun-host refused.
  bool setLocal(const std::string& section, const std::string& name, const std::string& value) const;
  bool setLocal(const std::string& section, const std::string& name, unsigned value) const;
  // Runs the agent program to its end (for switches that do a job and return).
  test::ProcessResult velun(const std::vector<std::string>& arguments,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // Values of the local key written by one velun-host run (type "sz" or "dword", data as text).
  struct LocalValue {
    std::string section;
    std::string name;
    std::string type;
    std::string data;
  };
  bool setLocal(const std::vector<LocalValue>& values) const;
  // The web console on 127.0.0.1 at the port, behind the password (for the user velun).
  bool setConsole(unsigned short port, const std::string& password) const;
  // Network destination n on 127.0.0.1: the port, the socket type (0 UDP, 1 TCP, 2 TLS) and the
  // output format (0 VELUN .. 7 JSON).
  static std::vector<LocalValue> destinationValues(unsigned n, unsigned short port, unsigned socketType,
                                                   unsigned format = 0);
  bool setDestination(unsigned n, unsigned short port, unsigned socketType, unsigned format = 0) const {
    return setLocal(destinationValues(n, port, socketType, format));
  }
  // The disk cache in the folder VelunCache of drive C:, so that a stop keeps the queues.
  bool cacheOnDriveC() const;
  // Writes the Event elements of the XML text into the channel (velun-host evt write): the first
  // and last record id written, or nothing (with the tool's answer printed).
  struct Written {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
  };
  std::optional<Written> writeEvents(const std::string& channel, const std::string& xml) const;

 private:
  test::TemporaryDirectory directory_;
  std::filesystem::path root_;
  unsigned short consolePort_ = 0;
};

// Starts a program as a shell starts it: default signals, none blocked, input from /dev/null,
// output and errors into `output`; in a process group of its own (a terminal's foreground job)
// when asked. -1 when it cannot be started.
pid_t spawnAsAShellWould(std::vector<std::string> argv, const std::vector<std::string>& environment,
                         const std::filesystem::path& output, bool ownGroup);

// The lines of an agent's log that hold every one of the texts.
std::size_t linesWithAll(const std::string& log, const std::vector<std::string>& texts);

// Writes a successful logon of `user` into the Security log, again and again, until a line of
// `lines` (what a collector got) names it: the reader subscribes a moment after the agent says it
// started and reads only what comes after. False when none came in time.
bool logonUntilSeen(AgentHost& host, const std::string& user,
                    const std::function<std::vector<std::string>()>& lines);

class AgentProcess {
 public:
  // Starts the agent with the arguments on the host; timeScale as for AgentHost::environment.
  // `environment` adds to (or replaces in) the host's environment ("NAME=value" each). The
  // program is this build's velun unless another build's is given.
  AgentProcess(const AgentHost& host, const std::vector<std::string>& arguments, double timeScale = 0,
               const std::vector<std::string>& environment = {}, const std::string& program = velunPath());
  // The same through a launcher: its command line comes first and the agent's after it, and it
  // must exec the agent (which keeps the launcher's process), as a wrapper of an operator's does.
  AgentProcess(const AgentHost& host, const std::vector<std::string>& launcher, const std::vector<std::string>& arguments,
               double timeScale);
  // Kills an agent that is still running (a test that gets here failed already).
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  bool signal(int signalNumber) const;
  // Waits for the end: the exit code, 128 + the signal when a signal ended it, -1 when it did
  // not end in time (it is killed then).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  int stop(int signalNumber, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    signal(signalNumber);
    return wait(timeout);
  }
  // What the agent wrote so far (standard output and error).
  std::string log() const;
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // How many lines of the log hold the text.
  std::size_t countInLog(const std::string& text) const;

 private:
  std::filesystem::path logPath_;
  pid_t pid_ = -1;
  int exitCode_ = -1;
  bool ended_ = false;
};

}  // namespace Velun::e2e
