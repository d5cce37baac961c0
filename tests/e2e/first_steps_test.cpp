// The README's "First steps", run as written on a fresh host: the commands come from the README
// itself, so that they cannot go stale. Its block is split at the "# terminal N:" lines; every
// terminal but the last runs in the background until the end, as it would in a terminal of its
// own (a collector, the agent), and the last one feeds a record. Only the port numbers change:
// the collector's and the console's are chosen at run time, since no port is assumed free.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../destinations/peers.h"
#include "../support/child_process.h"
#include "../support/peer_helpers.h"
#include "agent_harness.h"
#include "sequence_check.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

// The section of README.md under the heading, up to the next heading of its level.
std::string readmeSection(const std::string& heading) {
  const std::string text = test::readFile(std::filesystem::path(VELUN_TEST_SOURCE_DIR) / "README.md");
  const auto begin = text.find("\n## " + heading + "\n");
  if (begin == std::string::npos) return {};
  const auto end = text.find("\n## ", begin + 1);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The scripts of the section's command block, one per "# terminal N:" line, in order.
std::vector<std::string> firstStepsScripts(const std::string& section) {
  std::vector<std::string> scripts;
  std::istringstream lines(section);
  bool inBlock = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("```")) {
      inBlock = !inBlock;
      continue;
    }
    if (!inBlock) continue;
    if (line.starts_with("# terminal ")) scripts.emplace_back();
    if (!scripts.empty()) scripts.back() += line + "\n";
  }
  return scripts;
}

// The number that the pattern's first group finds in the text (empty when none).
std::string firstStepsNumber(const std::string& text, const std::regex& pattern) {
  std::smatch found;
  return std::regex_search(text, found, pattern) ? found[1].str() : std::string();
}

// The text with every whole occurrence of the number replaced by the port.
std::string firstStepsWithPort(const std::string& text, const std::string& number, unsigned short port) {
  return std::regex_replace(text, std::regex("\\b" + number + "\\b"), std::to_string(port));
}

// A terminal's script run by bash, in a process group of its own like a terminal's foreground
// job; what it prints goes to a file. interrupt() is the terminal's Ctrl+C.
class FirstStepsTerminal {
 public:
  FirstStepsTerminal(const std::string& script, const std::vector<std::string>& environment,
                     std::filesystem::path output)
      : output_(std::move(output)) {
    pid_ = spawnAsAShellWould({"/bin/bash", "-e", "-c", script}, environment, output_, true);
  }
  ~FirstStepsTerminal() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    if (!ended_) ::waitpid(pid_, nullptr, 0);
  }
  FirstStepsTerminal(const FirstStepsTerminal&) = delete;
  FirstStepsTerminal& operator=(const FirstStepsTerminal&) = delete;

  std::string output() const { return test::readFile(output_); }
  bool running() {
    if (pid_ <= 0 || ended_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    ended_ = true;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // Ctrl+C to every process of the terminal's job; the script's exit code, -1 when it did not end
  // in time.
  int interrupt(std::chrono::milliseconds timeout = 60s) {
    if (pid_ > 0 && !ended_) ::kill(-pid_, SIGINT);
    return test::waitUntil([this] { return !running(); }, timeout) ? exitCode_ : -1;
  }

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int exitCode_ = -1;
};

bool firstStepsFound(const std::string& program) {
  std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');) {
    if (!dir.empty() && ::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A GET of the URL by curl, which writes the HTTP status; with or without -k.
test::ProcessResult firstStepsGet(const std::string& url, bool acceptAnyCertificate) {
  std::vector<std::string> argv{"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", url};
  if (acceptAnyCertificate) argv.insert(argv.begin() + 1, "-k");
  return test::runProcess(argv, 30s);
}

TEST(FirstSteps, TheReadmesCommandsDeliverALogonRecordToTheCollectorAndTheConsoleAnswers) {
  const std::string section = readmeSection("First steps");
  ASSERT_FALSE(section.empty()) << "README.md has no section \"First steps\"";
  auto scripts = firstStepsScripts(section);
  ASSERT_EQ(scripts.size(), 3u) << section;

  AgentHost host;
  const unsigned short collectorPort = test::freeLoopbackPort();
  const unsigned short consolePort = test::freeLoopbackPort();
  // The section tells where another console port goes: there it goes.
  ASSERT_TRUE(host.setLocal("Remote", "WebPort", static_cast<unsigned>(consolePort)));
  const std::string collectorNumber = firstStepsNumber(section, std::regex("nc -lk 127\\.0\\.0\\.1 (\\d+)"));
  const std::string consoleNumber = firstStepsNumber(section, std::regex("https://127\\.0\\.0\\.1:(\\d+)/"));
  ASSERT_FALSE(collectorNumber.empty() || consoleNumber.empty()) << section;
  for (auto& script : scripts) script = firstStepsWithPort(script, collectorNumber, collectorPort);
  const std::string consoleUrl = "https://127.0.0.1:" + std::to_string(consolePort) + "/";

  // velun and velun-host of this build on the PATH, as the section asks. Where Debian's
  // netcat-openbsd is not installed, a stand-in does what `nc -lk HOST PORT` does.
  test::TemporaryDirectory bin;
  if (!firstStepsFound("nc")) {
    test::writeFile(bin.path() / "nc", std::string("#!/bin/sh\nexec /usr/bin/python3 ") + VELUN_TEST_SOURCE_DIR +
                                           "/tests/e2e/first_steps_nc.py \"$@\"\n");
    std::filesystem::permissions(bin.path() / "nc", std::filesystem::perms::owner_all);
  }
  auto environment = host.environment();
  environment.push_back("PATH=" + std::filesystem::path(velunPath()).parent_path().string() + ":" +
                        std::filesystem::path(hostToolPath()).parent_path().string() + ":" + bin.path().string() + ":" +
                        std::getenv("PATH"));

  FirstStepsTerminal collector(scripts[0], environment, host.root().parent_path() / "terminal1.log");
  ASSERT_TRUE(test::waitUntil([&] { return test::acceptsConnections(collectorPort) || !collector.running(); }, 30s));
  ASSERT_TRUE(collector.running()) << collector.output();
  FirstStepsTerminal agent(scripts[1], environment, host.root().parent_path() / "terminal2.log");

  // The agent reads the log from its newest record on: the feed goes again until it arrives.
  const auto received = [&] {
    const std::string text = collector.output();
    return text.find("\t4624\t") != std::string::npos && text.find("alice") != std::string::npos;
  };
  ASSERT_TRUE(test::probeUntilSeen(
      [&] {
        const auto fed = test::runProcess({"/bin/bash", "-e", "-c", scripts[2]}, 30s, environment);
        EXPECT_EQ(fed.exitCode, 0) << fed.out << fed.err;
        return fed.exitCode == 0 && agent.running();
      },
      received, 120s))
      << "collector:\n" << collector.output() << "\nagent:\n" << agent.output();

  // The console: on the address given, with a certificate no one vouches for, and on loopback
  // only while no password is set.
  EXPECT_TRUE(test::waitUntil([&] { return firstStepsGet(consoleUrl, true).out == "200"; }, 60s)) << agent.output();
  const int curlUntrusted = 60;  // the peer's certificate was not verified
  EXPECT_EQ(firstStepsGet(consoleUrl, false).exitCode, curlUntrusted);
  EXPECT_NE(agent.output().find("the web console answers on 127.0.0.1 only"), std::string::npos) << agent.output();

  EXPECT_EQ(agent.interrupt(), 0) << agent.output();
  EXPECT_NE(agent.output().find("Service stopped"), std::string::npos) << agent.output();
  collector.interrupt();
}

// The first indented block of the section that begins with the line: its lines without their
// indentation, up to the first line that is not indented.
std::string firstStepsIndentedBlock(const std::string& section, const std::string& firstLine) {
  std::istringstream lines(section);
  std::string block;
  bool inBlock = false;
  for (std::string line; std::getline(lines, line);) {
    if (!inBlock && line != "    " + firstLine) continue;
    if (!line.starts_with("    ")) break;
    inBlock = true;
    block += line.substr(4) + "\n";
  }
  return block;
}

// The README's commands for a script's login, run as written against an agent whose console has a
// password: the login gets the session, whose cookie then opens a page behind the login.
TEST(FirstSteps, TheReadmesScriptLogsInToTheConsole) {
  const std::string section = readmeSection("First steps");
  std::string script = firstStepsIndentedBlock(section, "console=https://127.0.0.1:6161");
  ASSERT_NE(script.find("/auth/validate"), std::string::npos) << section;

  AgentHost host;
  const unsigned short consolePort = test::freeLoopbackPort();
  const std::string password = "Scripted-Login-74!";
  ASSERT_TRUE(host.setConsole(consolePort, password));
  script = firstStepsWithPort(script, "6161", consolePort);
  AgentProcess agent(host, {"-c"});
  ASSERT_TRUE(agent.waitForLog("Service started", 60s)) << agent.log();

  test::TemporaryDirectory work;
  auto environment = host.environment();
  environment.push_back("PASSWORD=" + password);
  const auto loggedIn = test::runProcess({"/bin/bash", "-e", "-c", "cd " + work.path().string() + "\n" + script}, 60s,
                                         environment);
  EXPECT_EQ(loggedIn.exitCode, 0) << loggedIn.err;
  const std::string consoleUrl = "https://127.0.0.1:" + std::to_string(consolePort) + "/";
  // The login's redirect goes to the console's first page, which the session's cookie then opens.
  EXPECT_TRUE(loggedIn.out.starts_with(consoleUrl + "\n")) << loggedIn.out;
  EXPECT_NE(loggedIn.out.find("<a href=\"/remote\">Access Configuration</a>"), std::string::npos) << loggedIn.out;
  EXPECT_EQ(agent.countInLog("A login post without the login page's nonce was refused"), 0u) << agent.log();

  // The same commands with a wrong password are sent back to the login page.
  environment.back() = "PASSWORD=wrong";
  const auto refused = test::runProcess({"/bin/bash", "-e", "-c", "cd " + work.path().string() + "\nrm -f jar\n" + script},
                                        60s, environment);
  EXPECT_TRUE(refused.out.starts_with(consoleUrl + "auth/login?failed\n")) << refused.out;
  EXPECT_EQ(agent.stop(SIGINT), 0) << agent.log();
}

}  // namespace
}  // namespace Velun::e2e
