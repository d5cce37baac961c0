/*
 * Starts a child with its standard output and error on two pipes, and gathers both until they
 * close or the deadline passes. Reading both through one poll loop keeps a child from blocking on
 * a full pipe while the parent waits on the other. Only then is the child reaped and its exit code
 * taken.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

extern char** environ;

namespace Velun::test {

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    // Close-on-exec keeps the original descriptors out of the child; the copies that dup2 makes on
    // 1 and 2 lose the flag and stay open.
    if (::pipe2(fd, O_CLOEXEC) != 0) fd[0] = fd[1] = -1;
  }
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  const auto overridden = [&](const std::string& entry) {
    // Comparing whole names keeps PATH2=x when PATH=y is the override. An entry without "=" counts
    // as a name in full.
    const auto name = entry.substr(0, entry.find('='));
    for (const auto& o : overrides) {
      if (o.substr(0, o.find('=')) == name) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) out.emplace_back(*e);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  return runProcess(argv, timeout, {});
}

ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::vector<std::string>& environment) {
  ProcessResult result;
  Pipe out;
  Pipe err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  std::vector<std::string> envText = environmentWith(environment);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn does not search PATH, so argv must begin with a usable path to the program. The
  // pointer arrays borrow from argv and envText, which must stay unchanged until this call
  // returns.
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;
  // While the parent held a write end, the reads would never see end of file and each run would
  // last until its timeout.
  out.closeEnd(1);
  err.closeEnd(1);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<pollfd, 2> fds{{{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}}};
  std::string* sinks[] = {&result.out, &result.err};
  bool timedOut = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // The cast drops fractions, so 0.4 ms left becomes 0 and counts as timed out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        // End of file or a read error retires this pipe: poll ignores negative descriptors, and
        // the loop ends once both are -1.
        fds[i].fd = -1;
      }
    }
  }
  // The kill must precede waitpid, which would otherwise wait for a child that may never end.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal keeps the -1, as does one that timed out; the output read so far is
  // still returned.
  if (!timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace Velun::test
