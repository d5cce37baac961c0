/*
 * Gives a test a private host directory, fills it through runs of the host tool and starts the
 * agent on it as a child process. The host's root travels in the environment handed to the tool
 * and to the agent alike, so both work on the same host. An agent's output goes into a log file
 * beside that root, and the waiting methods poll this file or the child's state. The host must
 * outlive its agents, because its directory holds their logs.
 */
#include "agent_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "../destinations/peers.h"
#include "../support/peer_helpers.h"
#include "sequence_check.h"
#include "platform/common/password_auth.h"

namespace Velun::e2e {

namespace {

const std::string LOCAL_KEY = "HKLM\\SOFTWARE\\Kovarent\\AuditService";

// Shared by every host in the test program. A log is opened with O_TRUNC, so a second agent on the
// same host needs a new name: velun-1.log, then velun-2.log.
std::atomic<int> agentRunNumber{0};

}  // namespace

std::string velunPath() { return std::string(VELUN_TEST_BINARY_DIR) + "/src/program/velun"; }

std::string hostToolPath() { return std::string(VELUN_TEST_BINARY_DIR) + "/tools/velun-host/velun-host"; }

// root_ is built from directory_, which is declared before it and so exists already. The root is a
// subdirectory so that logs and events.xml lie beside it, outside the simulated host.
AgentHost::AgentHost() : root_(directory_.path() / "host"), consolePort_(test::freeLoopbackPort()) {
  std::filesystem::create_directory(root_);
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  // Agents of tests that run side by side must not meet on the console's default port.
  setLocal("Remote", "WebPort", static_cast<unsigned>(consolePort_));
}

std::vector<std::string> AgentHost::environment(double timeScale) const {
  std::vector<std::string> env{"VELUN_HOST_ROOT=" + root_.string()};
  if (timeScale > 0) {
    std::ostringstream text;
    text << "VELUN_TIME_SCALE=" << timeScale;
    env.push_back(text.str());
  }
  return env;
}

test::ProcessResult AgentHost::tool(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) const {
  std::vector<std::string> argv{hostToolPath()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return test::runProcess(argv, timeout, environment());
}

bool AgentHost::setLocal(const std::string& section, const std::string& name, const std::string& value) const {
  const auto result = tool({"reg", "set", LOCAL_KEY + "\\" + section, name, "sz", value});
  if (result.exitCode != 0) std::cerr << "velun-host reg set " << section << " " << name << ": " << result.err << "\n";
  return result.exitCode == 0;
}

bool AgentHost::setLocal(const std::string& section, const std::string& name, unsigned value) const {
  const auto result = tool({"reg", "set", LOCAL_KEY + "\\" + section, name, "dword", std::to_string(value)});
  if (result.exitCode != 0) std::cerr << "velun-host reg set " << section << " " << name << ": " << result.err << "\n";
  return result.exitCode == 0;
}

// consolePort() still gives the port chosen at construction after this, so a caller that passes
// another port has to remember it.
bool AgentHost::setConsole(unsigned short port, const std::string& password) const {
  return setLocal({{"Remote", "Allow", "dword", "1"},
                   {"Remote", "WebPort", "dword", std::to_string(port)},
                   {"Remote", "AccessKey", "dword", "1"},
                   {"Remote", "AccessKeyAuth", "sz", PasswordAuth(password).toString()}});
}

test::ProcessResult AgentHost::velun(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) const {
  std::vector<std::string> argv{velunPath()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return test::runProcess(argv, timeout, environment());
}

bool AgentHost::setLocal(const std::vector<LocalValue>& values) const {
  std::vector<std::string> arguments{"reg", "set-values"};
  // Each value adds four arguments after the two command words, so two values make ten.
  for (const auto& v : values) arguments.insert(arguments.end(), {LOCAL_KEY + "\\" + v.section, v.name, v.type, v.data});
  const auto result = tool(arguments);
  if (result.exitCode != 0) std::cerr << "velun-host reg set-values: " << result.err << "\n";
  return result.exitCode == 0;
}

std::vector<AgentHost::LocalValue> AgentHost::destinationValues(unsigned n, unsigned short port, unsigned socketType,
                                                                unsigned format) {
  const std::string prefix = "Destination" + std::to_string(n);
  return {{"Network", prefix + "Host", "sz", "127.0.0.1"},
          {"Network", prefix + "Port", "dword", std::to_string(port)},
          {"Network", prefix + "SocketType", "dword", std::to_string(socketType)},
          {"Network", prefix + "Format", "dword", std::to_string(format)}};
}

bool AgentHost::cacheOnDriveC() const {
  std::filesystem::create_directories(driveC() / "VelunCache");
  return setLocal("Config", "CachePath", "C:\\VelunCache");
}

std::optional<AgentHost::Written> AgentHost::writeEvents(const std::string& channel, const std::string& xml) const {
  const auto file = root_.parent_path() / "events.xml";
  test::writeFile(file, xml);
  const auto result = tool({"evt", "write", channel, file.string()});
  std::filesystem::remove(file);
  // "N records (first-last)"
  Written written;
  char open = 0;
  char dash = 0;
  // Without a '(' the min turns npos into the text's length: the substring is empty and the parse
  // fails, where substr(npos) would throw. From "3 records (5-7)" the stream reads '(', 5, '-' and
  // 7.
  std::istringstream answer(result.out.substr(std::min(result.out.find('('), result.out.size())));
  if (result.exitCode != 0 || !(answer >> open >> written.first >> dash >> written.last) || open != '(' || dash != '-') {
    std::cerr << "velun-host evt write " << channel << ": " << result.out << result.err << "\n";
    return std::nullopt;
  }
  return written;
}

pid_t spawnAsAShellWould(std::vector<std::string> argv, const std::vector<std::string>& environment,
                         const std::filesystem::path& output, bool ownGroup) {
  // posix_spawn takes null-ended arrays of mutable char pointers. They point into argv and
  // envText, so neither may change or go away before the call.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envText = test::environmentWith(environment);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order added: standard output must be the log before standard error is
  // copied from it. The copy shares one file offset, so the two do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The signals a shell gives a program, whatever this process does.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // The action of these two signals cannot be changed, so they stay out of the set to reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownGroup) {
    // Group 0 means a new group whose id is the child's own pid; it takes effect only with the
    // flag below.
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = -1;
  // An error comes back as the result, and pid is unspecified then, hence the reset to -1. PATH is
  // not searched, so args[0] has to be a path.
  if (::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::size_t linesWithAll(const std::string& log, const std::vector<std::string>& texts) {
  std::istringstream lines(log);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    // The texts may stand in any order within the line. With no texts at all, every line counts.
    bool all = true;
    for (const auto& text : texts) all = all && line.find(text) != std::string::npos;
    if (all) ++count;
  }
  return count;
}

AgentProcess::AgentProcess(const AgentHost& host, const std::vector<std::string>& arguments, double timeScale,
                           const std::vector<std::string>& environment, const std::string& program)
    : logPath_(host.root().parent_path() / ("velun-" + std::to_string(++agentRunNumber) + ".log")) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env = host.environment(timeScale);
  env.insert(env.end(), environment.begin(), environment.end());
  // A failed start leaves pid_ at -1: running() and signal() then answer false and wait() gives -1
  // at once.
  pid_ = spawnAsAShellWould(std::move(argv), env, logPath_, false);
}

AgentProcess::AgentProcess(const AgentHost& host, const std::vector<std::string>& launcher,
                           const std::vector<std::string>& arguments, double timeScale)
    : logPath_(host.root().parent_path() / ("velun-" + std::to_string(++agentRunNumber) + ".log")) {
  std::vector<std::string> argv = launcher;
  argv.push_back(velunPath());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // pid_ is the launcher's process until it execs the agent, so a signal sent before that reaches
  // the launcher.
  pid_ = spawnAsAShellWould(std::move(argv), host.environment(timeScale), logPath_, false);
}

AgentProcess::~AgentProcess() {
  // Once the child has been reaped its pid may belong to another process, so ended_ must prevent a
  // further kill.
  if (pid_ <= 0 || ended_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool AgentProcess::running() {
  if (pid_ <= 0 || ended_) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  // WNOHANG gives 0 while the child runs. The call that sees the end also reaps it, so the result
  // is stored for later calls.
  if (done != pid_) return true;
  ended_ = true;
  // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

// An agent that ended unnoticed is still an unreaped child, so its pid cannot be reused and kill
// succeeds: true does not prove that it was alive.
bool AgentProcess::signal(int signalNumber) const { return pid_ > 0 && !ended_ && ::kill(pid_, signalNumber) == 0; }

int AgentProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The state is checked before the deadline, so an agent seen to have ended gives its exit code
  // even with a timeout of zero. Later calls return the same code, or -1 again after a timeout.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      ended_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exitCode_;
}

std::string AgentProcess::log() const { return test::readFile(logPath_); }

bool AgentProcess::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  // Each probe reads the log from its beginning, so text written before the call counts too. To
  // notice a repeat, compare countInLog before and after.
  return test::waitUntil([&] { return log().find(text) != std::string::npos; }, timeout);
}

std::size_t AgentProcess::countInLog(const std::string& text) const {
  std::size_t count = 0;
  for (const auto& line : test::fileLines(logPath_)) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

bool logonUntilSeen(AgentHost& host, const std::string& user,
                    const std::function<std::vector<std::string>()>& lines) {
  const std::string target = "TargetUserName=" + user;
  return test::probeUntilSeen(
      [&] {
        return host.tool({"evt", "template", "Microsoft-Windows-Security-Auditing", "4624", "--write", target})
                   .exitCode == 0;
      },
      [&] {
        for (const auto& line : lines()) {
          // Both must be in the same line, since the user's name alone could come from another
          // event.
          if (line.find("4624") != std::string::npos && line.find(user) != std::string::npos) return true;
        }
        return false;
      });
}

}  // namespace Velun::e2e
